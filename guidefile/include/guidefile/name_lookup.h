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
  int type_number(std::string_view name);
  // The lowest attribute number of type whose name is exactly name, or MAX_ATTRS.
  int attr_number(int type, std::string_view name);
  void index_every_name();

  const schema& names() const { return schema_; }

  static constexpr size_t index_places = 512;  // more than twice the slots: short probes

 private:
  struct index {
    std::array<uint16_t, index_places> slots;
  };

  const schema& schema_;
  index type_index_;
  std::array<index, MAX_TYPES> attr_indexes_;
  // Apart from the indexes, so that a program that makes no index never
  // touches their pages.
  bool type_index_made_ = false;
  std::array<bool, MAX_TYPES> attr_index_made_{};
};

}  // namespace guidefile
