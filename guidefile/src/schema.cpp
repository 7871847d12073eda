/*
 * Holds the type and attribute names and kinds read from a schema file, with an "Unknown#" name
 * for slots the file leaves out. A schema_reader empties the schema when made, takes the text
 * through read_line, and needs finish at the end to fill the empty names and put the rows in
 * place. Names are views, either into a constant block or into heap blocks that last only until
 * forget.
 */
#include "guidefile/schema.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "guidefile/decimal.h"
#include "guidefile/fields.h"

namespace guidefile {

namespace {

constexpr int unknown_names = 256;  // every number a byte can name
constexpr size_t unknown_name_length = sizeof "Unknown#00" - 1;

// Every filled-in name comes from one block: 40,000 empty slots share 256 names.
struct unknown_block {
  // Names stand end to end, 10 characters each: number 31 starts at 310 and ends in "1f". The zero
  // bytes after the last name keep a read running up to NAME_PADDING past it inside the array.
  std::array<char, unknown_names * unknown_name_length + NAME_PADDING> text{};
  constexpr unknown_block() {
    constexpr std::string_view prefix = "Unknown#";
    constexpr std::string_view hex = "0123456789abcdef";
    for (size_t n = 0; n < unknown_names; ++n) {
      const size_t at = n * unknown_name_length;
      for (size_t i = 0; i < prefix.size(); ++i) text[at + i] = prefix[i];
      text[at + 8] = hex[n >> 4];
      text[at + 9] = hex[n & 15];
    }
  }
};

constexpr unknown_block unknown;

// Attribute numbers pick from the 256 shared names directly, so MAX_ATTRS must not exceed that.
constexpr attr_row unnamed_row_of_names() {
  attr_row row;
  for (size_t a = 0; a < MAX_ATTRS; ++a)
    row[a] = {{&unknown.text[a * unknown_name_length], unknown_name_length}, KIND_INT};
  return row;
}

constexpr attr_row unnamed_row = unnamed_row_of_names();

constexpr int32_t no_kind = -1;

int32_t kind_of(std::string_view word) {
  for (int32_t kind = KIND_INT; kind <= KIND_FILE; ++kind)
    if (word == KIND_WORDS[kind]) return kind;
  return no_kind;
}

// Splits at runs of blanks and tabs; returns how many of the fields were found.
size_t split_fields(std::string_view line, std::array<std::string_view, 5>& found) {
  fields split(line, " \t");
  size_t count = 0;
  while (count < found.size() && split.next(found[count])) ++count;
  return count;
}

// A number out of range is given as written, not as the reading cuts it.
bool table_number(std::string_view field, int slots, size_t& number, std::string_view& written) {
  const decimal n = scan_decimal(field);
  if (n.value >= 0 && n.value < slots) {
    number = static_cast<size_t>(n.value);
    return true;
  }
  written = text_first(field, n.length);
  skip_space(written);
  return false;
}

}  // namespace

const attr_row& unnamed_attr_row() { return unnamed_row; }

std::string_view unknown_byte_name(uint8_t n) {
  return {&unknown.text[n * unknown_name_length], unknown_name_length};
}

// From 256 up the view points into buffer and lasts only as long as it does: 300 gives
// "Unknown#12c".
std::string_view unknown_name(uint32_t n, unknown_name_buffer& buffer) {
  if (n < unknown_names) return unknown_byte_name(static_cast<uint8_t>(n));
  const int length = std::snprintf(buffer.text.data(), buffer.text.size(), "Unknown#%02x", n);
  return {buffer.text.data(), static_cast<size_t>(length)};
}

// Copies of the file's names, in blocks of the heap.
struct schema::name_block {
  name_block* next;
  size_t used;
  char text[16384 + NAME_PADDING];
};

schema::schema() {
  for (size_t t = 0; t < MAX_TYPES; ++t) types_[t] = unknown_byte_name(static_cast<uint8_t>(t));
}

schema::~schema() { forget(); }

// Valid only once row_used_[type] is set; before that the space holds no constructed row.
attr_row& schema::own_row(size_t type) {
  return *std::launder(reinterpret_cast<attr_row*>(row_space_[type]));
}

void schema::forget() {
  while (names_) {
    name_block* next = names_->next;
    std::free(names_);
    names_ = next;
  }
  // Left empty rather than "Unknown#", because read_line takes an empty name as a sign that the
  // type is still to be named.
  for (size_t t = 0; t < MAX_TYPES; ++t) types_[t] = {};
  attrs_.rows_.fill(&unnamed_row);
  row_used_ = {};
}

schema_reader::schema_reader(schema& into) : into_(into) { into_.forget(); }

schema_finding schema_reader::read_line(std::string_view line) {
  if (line.empty() || line[0] < '0' || line[0] > '9') return {};
  // Fields split only at blanks and tabs, so a line feed left on would cling to the kind word and
  // match no kind.
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::array<std::string_view, 5> field;
  if (split_fields(line, field) < field.size()) return {schema_fault::fewer_fields, {}, KIND_INT};

  size_t t = 0;
  size_t a = 0;
  std::string_view written;
  // Both numbers are checked before anything is stored, so a line refused for them leaves the
  // schema as it was.
  if (!table_number(field[0], MAX_TYPES, t, written))
    return {schema_fault::type_out_of_range, written, KIND_INT};
  if (!table_number(field[2], MAX_ATTRS, a, written))
    return {schema_fault::attribute_out_of_range, written, KIND_INT};

  schema& s = into_;
  if (!s.row_used_[t]) {
    new (s.row_space_[t]) attr_row{};
    s.row_used_[t] = true;
  }
  // The first line of a type settles its name, whereas a repeated attribute takes the name of its
  // last line.
  if (s.types_[t].empty() && !s.keep_name(field[1], s.types_[t]))
    return {schema_fault::out_of_memory, {}, KIND_INT};
  attr_def& slot = s.own_row(t)[a];
  if (!s.keep_name(field[3], slot.name)) return {schema_fault::out_of_memory, {}, KIND_INT};
  const int32_t kind = kind_of(field[4]);
  // The attribute already has its new name here but keeps its former kind, which the finding
  // reports.
  if (kind == no_kind) return {schema_fault::unknown_kind, field[4], slot.kind};
  slot.kind = kind;
  return {};
}

void schema_reader::finish() {
  schema& s = into_;
  for (size_t t = 0; t < MAX_TYPES; ++t) {
    if (s.types_[t].empty()) s.types_[t] = unknown_byte_name(static_cast<uint8_t>(t));
    if (!s.row_used_[t]) continue;
    attr_row& row = s.own_row(t);
    for (size_t a = 0; a < MAX_ATTRS; ++a) {
      if (row[a].name.empty()) row[a].name = unnamed_row[a].name;
    }
    // Until now the table gave the shared row for this type, so a row with empty names is not
    // reached through it.
    s.attrs_.rows_[t] = &row;
  }
}

bool schema::keep_name(std::string_view name, std::string_view& kept) {
  // With 16380 of the 16384 usable bytes taken, a name of 5 starts a new block and the last 4 stay
  // idle.
  if (!names_ || sizeof names_->text - NAME_PADDING - names_->used < name.size()) {
    auto* block = static_cast<name_block*>(std::malloc(sizeof(name_block)));
    if (!block) return false;
    block->next = names_;
    block->used = 0;
    std::memset(block->text, 0, sizeof block->text);
    // Earlier blocks stay linked and do not move, so views given out before remain good.
    names_ = block;
  }
  char* copy = names_->text + names_->used;
  std::memcpy(copy, name.data(), name.size());
  names_->used += name.size();
  kept = {copy, name.size()};
  return true;
}

}  // namespace guidefile
