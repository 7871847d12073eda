// Names to numbers, as a reader of a listing needs them: a listing names
// types and attributes, a guide file carries their numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guidefile/schema.h"

namespace guidefile {

// The lookups of one schema, which must outlive it. Each index is made on
// the first lookup that needs it, so a program that only prints names makes
// none; once index_every_name has made them all, lookups only read, and
// threads may share the object.
//
// When the schema gives one name to several numbers, the lowest of them is
// the one the name leads to: a listing names a number by its name alone.
class name_lookup {
 public:
  explicit name_lookup(const schema& names) : schema_(names) {}

  // The lowest type number whose name is exactly name, or -1.
  int type_number(std::string_view name) {
    if (!type_index_made_) [[unlikely]]
      make_type_index();
    const size_t slot = find(type_index_, name, [this](size_t t) { return schema_.types()[t]; });
    return slot == no_slot ? -1 : static_cast<int>(slot);
  }
  // The lowest attribute number of type whose name is exactly name, or MAX_ATTRS.
  int attr_number(int type, std::string_view name) {
    const auto t = static_cast<size_t>(type);
    if (!attr_index_made_[t]) [[unlikely]]
      make_attr_index(t);
    const attr_row& row = schema_.attrs()[t];
    const size_t slot = find(attr_indexes_[t], name, [&row](size_t a) { return row[a].name; });
    return slot == no_slot ? MAX_ATTRS : static_cast<int>(slot);
  }
  void index_every_name();

  const schema& names() const { return schema_; }

  static constexpr size_t index_places = 512;  // more than twice the slots: short probes

 private:
  struct index {
    std::array<uint16_t, index_places> slots;
  };
  static constexpr uint16_t no_slot = 0xFFFF;

  // From the length and the first and last two characters, which tell most
  // names apart, the filled-in ones among them, without a walk over the text.
  static size_t name_hash(std::string_view name) {
    const size_t n = name.size();
    const auto at = [&](size_t i) { return i < n ? uint32_t{static_cast<uint8_t>(name[i])} : 0u; };
    const uint32_t key = static_cast<uint32_t>(n) << 24 ^ at(0) << 16 ^ at(n - 2) << 8 ^ at(n - 1);
    return (key * 0x9E3779B1u) >> (32 - 9);
  }

  // The slot at the end of the name's probe, no_slot where it is not entered.
  template <typename Name_of>
  static size_t find(const index& in, std::string_view name, Name_of name_of) {
    static_assert(index_places == size_t{1} << 9);
    for (size_t place = name_hash(name);; place = (place + 1) & (index_places - 1)) {
      const uint16_t slot = in.slots[place];
      if (slot == no_slot || name_of(slot) == name) return slot;
    }
  }

  // Out of the way of the lookups, which make an index once.
  [[gnu::noinline]] void make_type_index();
  [[gnu::noinline]] void make_attr_index(size_t type);

  const schema& schema_;
  index type_index_;
  std::array<index, MAX_TYPES> attr_indexes_;
  // Apart from the indexes, so that a program that makes no index never
  // touches their pages.
  bool type_index_made_ = false;
  std::array<bool, MAX_TYPES> attr_index_made_{};
};

}  // namespace guidefile
