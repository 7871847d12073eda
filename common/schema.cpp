#include "schema.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal.h"
#include "fields.h"
#include "line_piece.h"
#include "report.h"
#include "shown_text.h"
#include "warnings.h"

std::array<std::string_view, MAX_TYPES> types;
attr_table attrs;

namespace {

constexpr int schema_read_limit = 200;  // a read takes at most 199 characters
constexpr int unknown_names = 256;      // every number a byte can name
constexpr size_t unknown_name_length = sizeof "Unknown#00" - 1;

// Every filled-in name comes from one block: 40,000 empty slots share 256 names.
struct unknown_block {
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

constexpr attr_row unnamed_row_of_names() {
  attr_row row;
  for (size_t a = 0; a < MAX_ATTRS; ++a) {
    row[a] = {{&unknown.text[a * unknown_name_length], unknown_name_length}, KIND_INT};
  }
  return row;
}

constexpr attr_row unnamed_row = unnamed_row_of_names();

// What the schema file gives: its rows, in static storage that is touched only
// for the types it names, and copies of its names, in blocks of the heap.
std::array<attr_row, MAX_TYPES> schema_rows;
std::array<bool, MAX_TYPES> row_used;

struct name_block {
  name_block* next;
  size_t used;
  char text[16384 + NAME_PADDING];
};
name_block* names = nullptr;

// match_type and match_attr look names up in an index made on the first
// lookup of its table or row, so a tool that only prints names makes none.
// An index maps a name's hash to slot numbers, probing on from a taken place;
// slots are entered in ascending order and a name already entered is not
// entered again, so the index finds the first slot of each name, as a walk
// in number order would. The first one wins because a listing names a number
// by its name alone: when the schema gives one name to several numbers, the
// lowest of them is the one the name packs as.
constexpr size_t index_places = 512;  // more than twice the slots: short probes
static_assert(index_places == size_t{1} << 9);
constexpr uint16_t no_slot = 0xFFFF;

struct name_index {
  std::array<uint16_t, index_places> slots;
};
name_index type_index;
std::array<name_index, MAX_TYPES> attr_indexes;
// Apart from the indexes, so that forgetting them touches none of their
// pages: a tool that makes no index never takes those pages from the system.
bool type_index_made = false;
std::array<bool, MAX_TYPES> attr_index_made{};

// From the length and the first and last two characters, which tell most
// names apart, the filled-in ones among them, without a walk over the text.
size_t name_hash(std::string_view name) {
  const size_t n = name.size();
  const auto at = [&](size_t i) { return i < n ? uint32_t{static_cast<uint8_t>(name[i])} : 0u; };
  const uint32_t key = static_cast<uint32_t>(n) << 24 ^ at(0) << 16 ^ at(n - 2) << 8 ^ at(n - 1);
  return (key * 0x9E3779B1u) >> (32 - 9);
}

template <typename Name_of>
size_t find_in_index(const name_index& index, std::string_view name, Name_of name_of) {
  for (size_t place = name_hash(name);; place = (place + 1) & (index_places - 1)) {
    const uint16_t slot = index.slots[place];
    if (slot == no_slot || name_of(slot) == name) return place;
  }
}

template <typename Name_of>
const name_index& made_index(name_index& index, bool& made, size_t slots, Name_of name_of) {
  if (!made) {
    index.slots.fill(no_slot);
    for (size_t slot = 0; slot < slots; ++slot) {
      uint16_t& place = index.slots[find_in_index(index, name_of(slot), name_of)];
      if (place == no_slot) place = static_cast<uint16_t>(slot);
    }
    made = true;
  }
  return index;
}

// The first slot named exactly name, or slots when there is none.
template <typename Name_of>
size_t first_named(name_index& index, bool& made, size_t slots, std::string_view name, Name_of name_of) {
  const name_index& ready = made_index(index, made, slots, name_of);
  const uint16_t slot = ready.slots[find_in_index(ready, name, name_of)];
  return slot == no_slot ? slots : slot;
}

const char* chosen_path = nullptr;

// The load under way: its file and how it tells of what it guessed.
const char* loading_path = "";
schema_reporting reporting{"", false};
warning_limit warnings;

void forget_name_indexes() {
  type_index_made = false;
  attr_index_made = {};
}

[[noreturn]] void schema_error(const char* path, int64_t line, const char* reason) {
  before_message();
  std::fprintf(stderr, "%s:%lld: %s\n", path, static_cast<long long>(line), reason);
  std::exit(1);
}

std::string_view keep_name(const char* path, std::string_view name) {
  if (!names || sizeof names->text - NAME_PADDING - names->used < name.size()) {
    auto* block = static_cast<name_block*>(std::malloc(sizeof(name_block)));
    if (!block) {
      report_errno(path, ENOMEM);
      std::exit(1);
    }
    *block = {names, 0, {}};
    names = block;
  }
  char* copy = names->text + names->used;
  std::memcpy(copy, name.data(), name.size());
  names->used += name.size();
  return {copy, name.size()};
}

void forget_names() {
  while (names) {
    name_block* next = names->next;
    std::free(names);
    names = next;
  }
}

constexpr int32_t no_kind = -1;

int32_t kind_of(std::string_view word) {
  for (int32_t kind = KIND_INT; kind <= KIND_FILE; ++kind)
    if (word == KIND_WORDS[kind]) return kind;
  return no_kind;
}

void warn(int64_t line, const char* text) {
  if (!reporting.faults_end_run && !warnings.take()) return;
  std::fprintf(stderr, "%s: %s:%lld: %s\n", reporting.tool, loading_path, static_cast<long long>(line), text);
  if (reporting.faults_end_run) std::exit(1);
}

// A schema saved with carriage-return line ends has one at the end of every
// kind word, and each of its attributes silently stays int.
void warn_unknown_kind(int64_t line, std::string_view word, int32_t kept) {
  char shown[shown_size(schema_read_limit)];
  show_text(word, shown, sizeof shown);
  char kept_text[32];
  if (kept == KIND_INT) {
    std::snprintf(kept_text, sizeof kept_text, "stays int");
  } else {
    std::snprintf(kept_text, sizeof kept_text, "keeps kind %.*s", static_cast<int>(KIND_WORDS[kept].size()),
                  KIND_WORDS[kept].data());
  }
  char text[sizeof shown + 128];
  std::snprintf(text, sizeof text, "kind \"%s\"%s is not string, int, object or file: the attribute %s",
                shown, word.ends_with('\r') ? " (a carriage return ends it)" : "", kept_text);
  warn(line, text);
}

// Splits at runs of blanks and tabs; returns how many of the fields were found.
size_t split_fields(std::string_view line, std::array<std::string_view, 5>& found) {
  fields split(line, " \t");
  size_t count = 0;
  while (count < found.size() && split.next(found[count])) ++count;
  return count;
}

// A number out of range is shown as written, not as the reading cuts it.
size_t table_number(const char* path, int64_t line, std::string_view field, const char* what, int slots) {
  const decimal n = scan_decimal(field);
  if (n.value < 0 || n.value >= slots) {
    std::string_view written = field.substr(0, n.length);
    skip_space(written);
    char shown[shown_size(schema_read_limit)];
    show_text(written, shown, sizeof shown);
    char reason[sizeof shown + 64];
    std::snprintf(reason, sizeof reason, "%s number %s is outside 0 to %d", what, shown, slots - 1);
    schema_error(path, line, reason);
  }
  return static_cast<size_t>(n.value);
}

void define(const char* path, int64_t line_number, std::string_view line) {
  std::array<std::string_view, 5> field;
  if (split_fields(line, field) < field.size()) schema_error(path, line_number, "fewer than five fields");

  const size_t t = table_number(path, line_number, field[0], "type", MAX_TYPES);
  const size_t a = table_number(path, line_number, field[2], "attribute", MAX_ATTRS);
  if (types[t].empty()) types[t] = keep_name(path, field[1]);
  row_used[t] = true;
  attr_def& slot = schema_rows[t][a];
  slot.name = keep_name(path, field[3]);
  const int32_t kind = kind_of(field[4]);
  if (kind == no_kind) {
    warn_unknown_kind(line_number, field[4], slot.kind);
  } else {
    slot.kind = kind;
  }
}

void fill_gaps() {
  for (size_t t = 0; t < MAX_TYPES; ++t) {
    if (types[t].empty()) types[t] = unknown_name(static_cast<uint32_t>(t));
    if (!row_used[t]) continue;
    for (size_t a = 0; a < MAX_ATTRS; ++a) {
      if (schema_rows[t][a].name.empty()) schema_rows[t][a].name = unnamed_row[a].name;
    }
  }
}

}  // namespace

std::string_view unknown_name(uint32_t n) {
  if (n < unknown_names) return {&unknown.text[n * unknown_name_length], unknown_name_length};
  // Only link types reach past a byte; their name is printed at once, so one
  // buffer that the next call overwrites is enough, one for each thread that
  // prints.
  static thread_local char wide_name[sizeof "Unknown#ffffffff" + NAME_PADDING];
  const int length = std::snprintf(wide_name, sizeof wide_name, "Unknown#%02x", n);
  return {wide_name, static_cast<size_t>(length)};
}

const attr_row& unnamed_attr_row() { return unnamed_row; }

const char* schema_path() {
  if (chosen_path) return chosen_path;
  const char* path = std::getenv("KAPLO_SCHEMA");
  return path ? path : "schema.txt";
}

void choose_schema_path(const char* path) { chosen_path = path; }

int match_type(std::string_view name) {
  const auto name_of = [](size_t slot) { return types[slot]; };
  const size_t t = first_named(type_index, type_index_made, MAX_TYPES, name, name_of);
  return t == MAX_TYPES ? -1 : static_cast<int>(t);
}

int match_attr(int type, std::string_view name) {
  const attr_row& row = attrs[static_cast<size_t>(type)];
  const auto name_of = [&row](size_t slot) { return row[slot].name; };
  return static_cast<int>(first_named(attr_indexes[static_cast<size_t>(type)],
                                      attr_index_made[static_cast<size_t>(type)], MAX_ATTRS, name, name_of));
}

void index_every_name() {
  (void)match_type({});
  for (int type = 0; type < MAX_TYPES; ++type) (void)match_attr(type, {});
}

namespace {
file_identity schema_file;  // of the latest load
}  // namespace

const file_identity& loaded_schema_file() { return schema_file; }

void load_schema(const char* path, const schema_reporting& how) {
  loading_path = path;
  reporting = how;
  for (size_t t = 0; t < MAX_TYPES; ++t) {
    if (row_used[t]) schema_rows[t] = {};
  }
  types = {};
  row_used = {};
  forget_names();
  forget_name_indexes();

  FILE* file = std::fopen(path, "r");
  if (!file) {
    report_errno(path, errno);
    std::exit(1);
  }
  schema_file = identity_of_descriptor(fileno(file));
  char buffer[schema_read_limit];
  int64_t line_number = 0;
  bool at_line_start = true;
  for (line_read read; (read = read_line_piece(buffer, sizeof buffer, file)) != line_read::none;) {
    if (at_line_start) ++line_number;
    at_line_start = read == line_read::whole;
    std::string_view line(buffer);
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    if (line.ends_with('\n')) line.remove_suffix(1);
    define(path, line_number, line);
  }
  // A read error must not pass for the end of the file: the schema would
  // load short, and every name it lost would print as Unknown#.
  if (std::ferror(file)) {
    report_errno(path, errno);
    std::exit(1);
  }
  std::fclose(file);
  char prefix[PATH_MAX + 64];
  std::snprintf(prefix, sizeof prefix, "%s: %s", reporting.tool, path);
  warnings.report_rest(prefix);
  fill_gaps();
  for (size_t t = 0; t < MAX_TYPES; ++t) attrs.rows_[t] = row_used[t] ? &schema_rows[t] : &unnamed_row;
}
