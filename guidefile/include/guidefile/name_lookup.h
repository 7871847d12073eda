// Names to numbers, as a reader of a listing needs them: a listing names
// types and attributes, a guide file carries their numbers.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "guidefile/schema.h"

namespace guidefile {

// The first 16 bytes of a name as two words, zero past its end, and its
// length: two names are the same exactly when their keys are, and for names
// of up to 16 bytes the key is the whole name.
struct name_key {
  uint64_t low = 0;
  uint64_t high = 0;
  size_t size = 0;

  bool operator==(const name_key&) const = default;
  static constexpr size_t whole_up_to = 16;
};

// Made with loads of fixed size that stay within the name, as the name
// often stands last before the end of its text.
inline name_key key_of(std::string_view name) {
  const auto word = [&name](size_t at, size_t count) {
    uint64_t w = 0;
    for (size_t i = 0; i < count; ++i) w |= uint64_t{static_cast<uint8_t>(name[at + i])} << (8 * i);
    return w;
  };
  const auto word8 = [&name](size_t at) {
    uint64_t w = 0;
    std::memcpy(&w, name.data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
  };
  const auto word4 = [&name](size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, name.data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return uint64_t{w};
  };
  const size_t n = name.size();
  name_key key;
  key.size = n;
  // Names of four to eight bytes and of nine to sixteen are each made one
  // way, as a listing's names of either kind follow one another in no
  // pattern.
  if (n > name_key::whole_up_to) {
    key.low = word8(0);
    key.high = word8(8);
  } else if (n > 8) {
    // The last eight bytes, less those that the first word holds.
    key.low = word8(0);
    key.high = word8(n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    // The first four bytes and the last four, which overlap where n < 8.
    key.low = word4(0) | word4(n - 4) << (8 * (n - 4));
  } else {
    key.low = word(0, n);
  }
  return key;
}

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
    const entry* found = find(type_index_, name, [this](size_t t) { return schema_.types()[t]; });
    return found ? found->slot : -1;
  }

  struct attr_found {
    int number;  // MAX_ATTRS where the type has no such attribute
    int32_t kind;
  };
  // The lowest attribute number of type whose name is exactly name, and its kind.
  attr_found find_attr(int type, std::string_view name) {
    const auto t = static_cast<size_t>(type);
    if (!attr_index_made_[t]) [[unlikely]]
      make_attr_index(t);
    const attr_row& row = schema_.attrs()[t];
    const entry* found = find(attr_indexes_[t], name, [&row](size_t a) { return row[a].name; });
    return found ? attr_found{found->slot, found->kind} : attr_found{MAX_ATTRS, KIND_INT};
  }
  // The lowest attribute number of type whose name is exactly name, or MAX_ATTRS.
  int attr_number(int type, std::string_view name) { return find_attr(type, name).number; }
  void index_every_name();

  const schema& names() const { return schema_; }

  static constexpr size_t index_places = 512;  // more than twice the slots: short probes

  // A name's place in an index of its first 16 bytes and its length.
  static size_t place_of(const name_key& key) {
    const uint64_t mixed = (key.low ^ std::rotl(key.high, 29) ^ key.size) * 0x9E3779B97F4A7C15u;
    return static_cast<size_t>(mixed >> (64 - 9));
  }

 private:
  // An entered name, its key kept beside its slot: a lookup that finds its
  // key needs to look at the schema's text only for a name past 16 bytes.
  struct entry {
    uint64_t low;
    uint64_t high;
    uint32_t size;
    int16_t slot;
    int8_t kind;
    bool holds(const name_key& key) const { return low == key.low && high == key.high && size == key.size; }
  };
  struct index {
    std::array<entry, index_places> places;
  };
  static constexpr int16_t no_slot = -1;

  // The entry at the end of the name's probe, or null where it is not entered.
  template <typename Name_of>
  static const entry* find(const index& in, std::string_view name, Name_of name_of) {
    static_assert(index_places == size_t{1} << 9);
    const name_key key = key_of(name);
    for (size_t place = place_of(key);; place = (place + 1) & (index_places - 1)) {
      const entry& e = in.places[place];
      if (e.slot == no_slot) return nullptr;
      if (e.holds(key) && (key.size <= name_key::whole_up_to || name_of(static_cast<size_t>(e.slot)) == name))
        return &e;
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
