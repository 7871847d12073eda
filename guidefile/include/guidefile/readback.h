// What recpack reads back from the lines recdump prints for a schema name:
// which kind of line it takes the line for, which name it finds there, and
// which number that name leads to. A name packs again as its own number only
// when all three agree with what was printed.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "guidefile/listing_line.h"
#include "guidefile/name_lookup.h"

namespace guidefile {

// Where a type name stands in a listing.
enum class type_use { record, subrecord, link };

struct name_readback {
  line_kind read_as;  // the kind of line recpack takes the printed line for
  int number_read;    // the number that name leads to: -1 (types) or MAX_ATTRS (attributes) for none

  // The name recpack finds in it, when it is the expected kind.
  std::string_view name_read() const { return {name_text.data(), name_size}; }

  // A schema name is one field of a schema line, so it fits.
  std::array<char, SCHEMA_LINE_PIECE> name_text{};
  size_t name_size = 0;
};

// The kind of line that a type name printed there stands in.
line_kind line_of(type_use where);

name_readback read_back_type(name_lookup& lookup, int type, type_use where);
name_readback read_back_attr(name_lookup& lookup, int type, int attr);

// Whether a type name printed in that place packs as the same type number.
bool type_reads_back(name_lookup& lookup, int type, type_use where);
bool attr_reads_back(name_lookup& lookup, int type, int attr);

}  // namespace guidefile
