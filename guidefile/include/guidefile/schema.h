// The schema: names and kinds for the type and attribute numbers that a
// guide file carries. A schema is read once from the lines of a schema file
// and does not change after, so any number of readers may share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guidefile/format.h"

namespace guidefile {

constexpr int MAX_TYPES = 200;
constexpr int MAX_ATTRS = 200;

// Every name of a schema is followed by at least this many bytes that may be
// read: a printer may copy a name in whole 16-byte pieces, which is quicker
// than a copy of the exact length, and most names are shorter than one piece.
constexpr size_t NAME_PADDING = 16;

struct attr_def {
  std::string_view name;
  int32_t kind = KIND_INT;
};

using attr_row = std::array<attr_def, MAX_ATTRS>;

// The row of a type that the schema gives no attribute: every attribute an
// int named "Unknown#%02x" with its number.
const attr_row& unnamed_attr_row();

// "Unknown#%02x" of n: the name of a number that has no name of its own.
// Names of numbers below 256 are constants; a wider one is written into
// buffer, and the name is valid as long as buffer is.
struct unknown_name_buffer {
  std::array<char, sizeof "Unknown#ffffffff" + NAME_PADDING> text{};
};
std::string_view unknown_name(uint32_t n, unknown_name_buffer& buffer);
// The same, for a number known to be below 256.
std::string_view unknown_byte_name(uint8_t n);

class schema_reader;

// attrs[t][a] is the slot of attribute a of type t. Rows of types that the
// schema gives no attribute are all alike, so they share one row.
class attr_table {
 public:
  attr_table() { rows_.fill(&unnamed_attr_row()); }
  const attr_row& operator[](size_t type) const { return *rows_[type]; }

  class iterator {
   public:
    explicit iterator(const attr_row* const* at) : at_(at) {}
    const attr_row& operator*() const { return **at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const attr_row* const* at_;
  };
  iterator begin() const { return iterator(rows_.data()); }
  iterator end() const { return iterator(rows_.data() + rows_.size()); }

 private:
  friend class schema;
  friend class schema_reader;
  std::array<const attr_row*, MAX_TYPES> rows_{};
};

// The tables of one schema. A new schema names every slot by its number,
// every attribute an int; a schema_reader fills it from a schema file's
// lines. The rows are held in the object itself, and only those of types the
// file names are ever written: a schema in static storage takes pages only
// for what its file gives.
class schema {
 public:
  schema();
  schema(const schema&) = delete;
  schema& operator=(const schema&) = delete;
  ~schema();

  const std::array<std::string_view, MAX_TYPES>& types() const { return types_; }
  const attr_table& attrs() const { return attrs_; }

  // The slot of attribute attr of any type: types past the tables have no
  // schema, and their attributes are unnamed ints.
  const attr_def& attr(int type, int attr) const {
    const attr_row& row =
        type >= 0 && type < MAX_TYPES ? attrs_[static_cast<size_t>(type)] : unnamed_attr_row();
    return row[static_cast<size_t>(attr)];
  }

 private:
  friend class schema_reader;
  struct name_block;

  attr_row& own_row(size_t type);
  // Keeps a copy of name; false when there is no memory for it.
  bool keep_name(std::string_view name, std::string_view& kept);
  void forget();

  std::array<std::string_view, MAX_TYPES> types_;
  attr_table attrs_;
  std::array<bool, MAX_TYPES> row_used_{};
  name_block* names_ = nullptr;
  // Raw, so that making a schema writes none of it; a row is made here when
  // the file first names its type.
  alignas(attr_row) unsigned char row_space_[MAX_TYPES][sizeof(attr_row)];
};

// What a definition line held that the reader could not take as it stands.
enum class schema_fault : uint8_t {
  none,
  fewer_fields,
  type_out_of_range,       // text: the type number as written
  attribute_out_of_range,  // text: the attribute number as written
  unknown_kind,            // text: the kind word; the slot keeps kept_kind
  out_of_memory,
};

struct schema_finding {
  schema_fault fault = schema_fault::none;
  std::string_view text;
  int32_t kept_kind = KIND_INT;

  // Every fault but an unknown kind leaves the line untaken, and a schema
  // without it would name its numbers wrongly: reading stops.
  bool ends_reading() const { return fault != schema_fault::none && fault != schema_fault::unknown_kind; }
};

// Fills a schema from the lines of a schema file, one at a time, then
// finish(). A line is a definition when its first character is a digit;
// every other line is passed over. Reading into a schema empties it first.
class schema_reader {
 public:
  explicit schema_reader(schema& into);
  // line: the text of one line, its line feed included or not.
  schema_finding read_line(std::string_view line);
  // Names every slot the lines left empty by its number.
  void finish();

 private:
  schema& into_;
};

// The most characters of a schema line that one read takes: a longer line
// comes in pieces, each read as a line of its own.
constexpr size_t SCHEMA_LINE_PIECE = 199;

}  // namespace guidefile
