// The guide file's small fixed layouts, each written here once: the record
// length that frames every record, and the tag byte before every item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace guidefile {

constexpr int32_t KIND_INT = 0;
constexpr int32_t KIND_STRING = 1;
constexpr int32_t KIND_OBJECT = 2;
constexpr int32_t KIND_FILE = 3;

// The kinds' words in the schema file, by kind.
constexpr std::string_view KIND_WORDS[] = {"int", "string", "object", "file"};

// Every record begins with the count of its bytes after this field,
// big-endian, read as a signed 32-bit number.
constexpr size_t RECORD_LENGTH_SIZE = 4;
using record_length_field = std::span<uint8_t, RECORD_LENGTH_SIZE>;

inline int32_t read_record_length(std::span<const uint8_t, RECORD_LENGTH_SIZE> field) {
  uint32_t length = 0;
  for (const uint8_t byte : field) length = length << 8 | byte;
  return static_cast<int32_t>(length);
}

inline void write_record_length(record_length_field field, uint32_t length) {
  for (size_t i = 0; i < RECORD_LENGTH_SIZE; ++i)
    field[i] = static_cast<uint8_t>(length >> (8 * (RECORD_LENGTH_SIZE - 1 - i)));
}

// The tag byte: attribute number times 4 plus kind. Six bits are left for the
// attribute, and a tag of zero would be the zero marker that opens a
// subrecord, so attribute 0 cannot carry an int.
constexpr int TAG_MAX_ATTR = 63;

constexpr uint8_t make_tag(int attr, int32_t kind) { return static_cast<uint8_t>(attr << 2 | kind); }
constexpr int tag_attr(uint8_t tag) { return tag >> 2; }
constexpr int32_t tag_kind(uint8_t tag) { return tag & 3; }

// A zero byte where a tag would stand ends the record when it is the
// record's last byte, and opens a subrecord anywhere else.
constexpr uint8_t ZERO_MARKER = 0;

// Of a record type only its low 8 bits count; a subrecord's type is one byte.
constexpr int record_type_of(int32_t value) { return value & 0xFF; }

// A link carries a subnumber exactly when its link number is 1.
constexpr bool link_has_subnumber(int32_t link_number) { return link_number == 1; }

// An attached file's form: 1 for a single block, which stores no count; 2
// for any other count, stored after the block size. A reader takes any
// other form as form 1.
constexpr int32_t SINGLE_BLOCK_FORM = 1;
constexpr int32_t COUNTED_BLOCKS_FORM = 2;
constexpr int32_t file_form_for(int32_t block_count) {
  return block_count == 1 ? SINGLE_BLOCK_FORM : COUNTED_BLOCKS_FORM;
}
constexpr bool file_form_has_count(int32_t form) { return form == COUNTED_BLOCKS_FORM; }

}  // namespace guidefile
