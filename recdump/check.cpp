#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extract.h"
#include "format.h"
#include "listing_forms.h"
#include "listing_line.h"
#include "readback.h"
#include "report.h"
#include "save_path.h"
#include "varint.h"

namespace {

const char* guide_path = "";
bool exact = true;

// Where the walk is, for the messages: the record, and the item's attribute
// name while an item's values are read. One message per line at most: the
// first thing found that the line cannot carry.
int64_t record_offset = 0;
std::optional<std::string_view> item_name;
bool in_subrecord = false;
bool line_reported = false;

std::string formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void say(int64_t offset, std::optional<std::string_view> attr, const std::string& reason) {
  exact = false;
  before_message();
  const auto at = static_cast<unsigned long long>(offset);
  if (attr) {
    std::fprintf(stderr, "%s: record at 0x%llx: %.*s: %s\n", guide_path, at, static_cast<int>(attr->size()),
                 attr->data(), reason.c_str());
  } else {
    std::fprintf(stderr, "%s: record at 0x%llx: %s\n", guide_path, at, reason.c_str());
  }
}

// A break of the current line: the first one is named, any further one only
// counts.
[[gnu::format(printf, 1, 2)]] void line_breaks(const char* format, ...) {
  exact = false;
  if (line_reported) return;
  line_reported = true;
  va_list args;
  va_start(args, format);
  say(record_offset, item_name, formatted(format, args));
  va_end(args);
}

// A break that belongs to a schema entry, named once, at its first use.
[[gnu::format(printf, 1, 2)]] void entry_breaks(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say(record_offset, item_name, formatted(format, args));
  va_end(args);
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02x", text.empty() ? "" : " ", byte);
    text += pair;
  }
  return text;
}

std::string quoted(std::string_view name) { return std::string("\"").append(name).append("\""); }

// ---- schema entries: whether each name reads back as its own number

enum class entry_state : uint8_t { unknown, fine, broken };

constexpr size_t type_uses = 3;
std::array<std::array<entry_state, type_uses>, MAX_TYPES> type_entries{};
std::array<std::array<entry_state, TAG_MAX_ATTR + 1>, MAX_TYPES> attr_entries{};

const char* use_word(type_use where) {
  switch (where) {
    case type_use::record: return "record";
    case type_use::subrecord: return "subrecord";
    case type_use::link: return "link";
  }
  return "";
}

const char* line_word(line_kind kind) {
  switch (kind) {
    case line_kind::skipped: return "comments";
    case line_kind::guide_type: return "guide-type lines";
    case line_kind::record_end: return "record closing lines";
    case line_kind::subrecord: return "subrecord lines";
    case line_kind::item: return "item lines";
    case line_kind::subrecord_end: return "subrecord closing lines";
    case line_kind::record: return "record lines";
  }
  return "";
}

void report_type_entry(int type, type_use where) {
  const name_readback read = read_back_type(type, where);
  const std::string name = quoted(types[static_cast<size_t>(type)]);
  const char* use = use_word(where);
  if (read.read_as != line_of(where)) {
    entry_breaks("type %d %s: recpack takes %s lines of this name for %s", type, name.c_str(), use,
                 line_word(read.read_as));
  } else if (read.name_read != types[static_cast<size_t>(type)]) {
    entry_breaks("type %d %s: recpack reads the name in %s lines as %s", type, name.c_str(), use,
                 quoted(read.name_read).c_str());
  } else {
    entry_breaks("type %d %s: type %d has the same name, and recpack packs it as %d", type, name.c_str(),
                 read.number_read, read.number_read);
  }
}

// A schema entry is judged, and reported when broken, at its first use; a
// broken one breaks the round trip at every use.
template <typename Reads_back, typename Report>
void check_entry(entry_state& state, Reads_back reads_back, Report report) {
  if (state == entry_state::unknown) {
    state = reads_back() ? entry_state::fine : entry_state::broken;
    if (state == entry_state::broken) report();
  }
  if (state == entry_state::broken) exact = false;
}

void check_type_entry(int type, type_use where) {
  check_entry(
      type_entries[static_cast<size_t>(type)][static_cast<size_t>(where)],
      [&] { return type_reads_back(type, where); }, [&] { report_type_entry(type, where); });
}

void report_attr_entry(int type, int attr) {
  const name_readback read = read_back_attr(type, attr);
  if (read.name_read != attrs[static_cast<size_t>(type)][static_cast<size_t>(attr)].name) {
    entry_breaks("attribute %d of type %d: recpack reads the name as %s", attr, type,
                 quoted(read.name_read).c_str());
  } else {
    entry_breaks("attribute %d of type %d: attribute %d has the same name, and recpack packs it as %d", attr,
                 type, read.number_read, read.number_read);
  }
}

void check_attr_entry(int type, int attr) {
  check_entry(
      attr_entries[static_cast<size_t>(type)][static_cast<size_t>(attr)],
      [&] { return attr_reads_back(type, attr); }, [&] { report_attr_entry(type, attr); });
}

// ---- attached files: what each name holds as -f goes along

// What stands under a name in the folder, from a look before its first use,
// then as the walk's saves and renames change it.
enum class held : uint8_t { nothing, saved, other_file, folder, link, special, not_regular, unreachable };

struct file_reader {
  int64_t offset;
  std::string_view attr;
};

struct name_entry {
  held what = held::nothing;
  std::string why;                    // why a save fails, when it does
  std::span<const uint8_t> contents;  // what a save or a rename left, when saved
  // The file items that recpack reads from this name: all must find their own bytes.
  bool read = false;
  std::span<const uint8_t> expected;
  std::optional<file_reader> last_reader;
  const char* lost = nullptr;  // how the bytes went, when a rename took them
  bool reported = false;
};

std::unordered_map<std::string, name_entry> names;

struct identity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool is(const struct stat& st) const { return known && st.st_dev == device && st.st_ino == inode; }
};
identity guide_file, standard_output, schema_file;

identity identity_of(int status, const struct stat& st) {
  return status == 0 ? identity{true, st.st_dev, st.st_ino} : identity{};
}

std::string key_of(std::string_view path, const save_path& parts) {
  if (path.empty() || parts.outside) return std::string(path);
  std::string key;
  for (const std::string& folder : parts.folders) key += folder + "/";
  return key + parts.leaf;
}

name_entry unreachable(std::string why) {
  name_entry entry;
  entry.what = held::unreachable;
  entry.why = std::move(why);
  return entry;
}

name_entry holding(held what, const char* why) {
  name_entry entry;
  entry.what = what;
  entry.why = why;
  return entry;
}

// What a folder on the way is, as the walk has left it or as it was found.
std::optional<name_entry> folder_trouble(const std::string& folder) {
  const auto known = names.find(folder);
  if (known != names.end()) {
    switch (known->second.what) {
      case held::folder: return std::nullopt;
      case held::nothing: return unreachable(std::strerror(ENOENT));
      case held::link: return unreachable(REFUSED_LINK);
      default: return unreachable(std::strerror(ENOTDIR));
    }
  }
  struct stat st {};
  if (fstatat(AT_FDCWD, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unreachable(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return unreachable(REFUSED_LINK);
  if (!S_ISDIR(st.st_mode)) return unreachable(std::strerror(ENOTDIR));
  return std::nullopt;
}

// The first look at a name, before the walk saves anything under it: -f's
// own refusals first, then what the folder holds there.
name_entry look_at(std::string_view path, const save_path& parts) {
  if (path.empty()) return unreachable("the name is empty");
  if (parts.outside) return unreachable(REFUSED_OUTSIDE);
  std::string folder;
  for (const std::string& part : parts.folders) {
    folder += folder.empty() ? part : "/" + part;
    if (std::optional<name_entry> trouble = folder_trouble(folder)) return std::move(*trouble);
  }
  const std::string full = folder.empty() ? parts.leaf : folder + "/" + parts.leaf;
  struct stat st {};
  if (fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return unreachable(std::strerror(errno));
    if (faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return unreachable(std::strerror(errno));
    return {};
  }
  if (S_ISLNK(st.st_mode)) return holding(held::link, REFUSED_LINK);
  if (S_ISDIR(st.st_mode)) return holding(held::folder, "it is a folder");
  if (guide_file.is(st)) return holding(held::special, REFUSED_GUIDE_FILE);
  if (standard_output.is(st)) return holding(held::special, REFUSED_LISTING);
  if (schema_file.is(st)) return holding(held::special, REFUSED_SCHEMA_FILE);
  if (!S_ISREG(st.st_mode)) return holding(held::not_regular, "it is not a regular file");
  if (faccessat(AT_FDCWD, full.c_str(), W_OK, AT_EACCESS) != 0) return unreachable(std::strerror(errno));
  return holding(held::other_file, "");
}

struct named_entry {
  const std::string* key;
  name_entry* entry;
};

named_entry entry_for(std::string_view path) {
  const save_path parts = split_save_path(path);
  std::string key = key_of(path, parts);
  auto at = names.find(key);
  if (at == names.end()) at = names.emplace(std::move(key), look_at(path, parts)).first;
  return {&at->first, &at->second};
}

bool can_save(const name_entry& entry) {
  return entry.what == held::nothing || entry.what == held::saved || entry.what == held::other_file;
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A save of contents under the latest string value, or under the waiting
// name before the first string item; only the former is read back.
void save(std::string_view path, std::span<const uint8_t> contents, bool read_back) {
  name_entry& entry = *entry_for(path).entry;
  if (!can_save(entry)) {
    if (read_back) {
      line_breaks("the attached file cannot be saved as %s: %s", quoted(path).c_str(), entry.why.c_str());
      entry.reported = true;
    }
    return;
  }
  entry.what = held::saved;
  entry.contents = contents;
  entry.lost = nullptr;
  if (!read_back) return;
  if (entry.read && !same_bytes(entry.expected, contents)) {
    line_breaks(
        "the attached file is saved as %s over the other bytes of the file item of record 0x%llx (%.*s): "
        "recpack reads these for both",
        quoted(path).c_str(), static_cast<unsigned long long>(entry.last_reader->offset),
        static_cast<int>(entry.last_reader->attr.size()), entry.last_reader->attr.data());
    entry.reported = true;
  }
  if (!entry.read) entry.expected = contents;
  entry.read = true;
  entry.last_reader = file_reader{record_offset, item_name.value_or("")};
}

name_entry* waiting = nullptr;  // the entry of TMPFILE_NAME while something stands there

void note_waiting() {
  name_entry& entry = *entry_for(TMPFILE_NAME).entry;
  const bool moves =
      entry.what != held::nothing && entry.what != held::special && entry.what != held::unreachable;
  waiting = moves ? &entry : nullptr;
}

// Every string item gives what waits under TMPFILE_NAME its own name.
void rename_waiting(std::string_view path) {
  const named_entry target = entry_for(path);
  name_entry& to = *target.entry;
  if (target.entry == waiting) return;
  switch (to.what) {
    case held::nothing: break;
    case held::saved:
    case held::other_file:
    case held::not_regular:
      if (waiting->what == held::folder) return;
      break;
    default: return;
  }
  if (to.read) to.lost = "a later string item renames another file over it";
  if (waiting->read) waiting->lost = "a later string item renames it away";
  to.what = waiting->what;
  to.contents = waiting->contents;
  to.why = waiting->why;
  waiting->what = held::nothing;
  waiting->contents = {};
  waiting = nullptr;
}

const char* field_word(int_field what) {
  switch (what) {
    case int_field::record_type: return "record type";
    case int_field::first_header: return "first header integer";
    case int_field::second_header: return "second header integer";
    case int_field::value: return "value";
    case int_field::string_length: return "string length";
    case int_field::link_type: return "link type";
    case int_field::link_number: return "link number";
    case int_field::link_subnumber: return "link subnumber";
    case int_field::file_form: return "file form";
    case int_field::block_size: return "block size";
    case int_field::block_count: return "block count";
    case int_field::subrecord_integer: return "subrecord integer";
  }
  return "";
}

void begin_line() {
  line_reported = false;
  item_name.reset();
}

}  // namespace

void check_start(const char* path, const struct stat& guide) {
  guide_path = path;
  guide_file = identity_of(0, guide);
  struct stat st {};
  standard_output = identity_of(fstat(STDOUT_FILENO, &st), st);
  schema_file = identity_of(stat(schema_path(), &st), st);
  note_waiting();
}

void check_record(int64_t offset) {
  record_offset = offset;
  in_subrecord = false;
  begin_line();
}

void check_record_type(int32_t value) {
  if (value < 0 || value > 0xFF) {
    line_breaks("record type %d: the listing keeps only its low 8 bits, %d", value, value & 0xFF);
  } else if (value >= MAX_TYPES) {
    line_breaks("record type %d is past the schema tables: recpack cannot read its name %s back", value,
                std::string(unknown_name(static_cast<uint32_t>(value))).c_str());
  } else {
    check_type_entry(value, type_use::record);
  }
}

void check_int(std::span<const uint8_t> bytes, int32_t value, int_field what) {
  if (in_writer_form(bytes, value)) return;
  std::array<uint8_t, MAX_INT_SIZE> form{};
  const auto size = static_cast<size_t>(encode_int(value, form));
  line_breaks("the %s %d is stored as %s; recpack writes %s", field_word(what), value, hex(bytes).c_str(),
              hex(std::span(form).first(size)).c_str());
}

void check_subrecord(int type) {
  begin_line();
  in_subrecord = true;
  if (type >= MAX_TYPES) {
    line_breaks("subrecord type %d is past the schema tables: recpack cannot read its name %s back", type,
                std::string(unknown_name(static_cast<uint32_t>(type))).c_str());
  } else {
    check_type_entry(type, type_use::subrecord);
  }
}

void check_item(int type, int attr, int32_t tag_kind, const attr_def& slot) {
  begin_line();
  item_name = slot.name;
  if (tag_kind != slot.kind) {
    line_breaks(
        "stored as %s, but the schema gives the attribute kind %s: recpack refuses the BAD ATTRIBUTE line",
        KIND_WORDS[tag_kind].data(), KIND_WORDS[slot.kind].data());
  }
  if (type < MAX_TYPES) check_attr_entry(type, attr);
}

void check_string(std::span<const uint8_t> text, size_t name_size) {
  const size_t line_prefix = string_text_column(in_subrecord, name_size);
  const std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
  const size_t zero = chars.find('\0');
  const size_t line_feed = chars.find('\n');
  if (zero != std::string_view::npos) {
    line_breaks(
        "a zero byte at position %zu of a string of %zu bytes: the listing shows the text only up to it",
        zero, chars.size());
  } else if (line_feed != std::string_view::npos) {
    const size_t brace = chars.substr(0, line_feed).find(STRING_CLOSE);
    if (brace != std::string_view::npos) {
      line_breaks(
          "a line feed at position %zu of a string of %zu bytes, after a \"}\" at position %zu: recpack "
          "ends the string there",
          line_feed, chars.size(), brace);
    } else {
      line_breaks("a line feed at position %zu of a string of %zu bytes: recpack joins the lines without it",
                  line_feed, chars.size());
    }
  } else if (line_prefix < LINE_PIECE) {
    const size_t marker = chars.substr(0, LINE_PIECE - line_prefix).find(SUBRECORD_MARKER);
    if (marker != std::string_view::npos) {
      line_breaks("the string holds \"%.*s\" at position %zu: recpack takes its line for a subrecord line",
                  static_cast<int>(SUBRECORD_MARKER.size()), SUBRECORD_MARKER.data(), marker);
    }
  }
  if (waiting) rename_waiting(chars.substr(0, zero));
}

void check_link_type(int32_t type) {
  if (type < 0 || type >= MAX_TYPES) {
    line_breaks("link type %d is past the schema tables: recpack cannot read its name %s back", type,
                std::string(unknown_name(static_cast<uint32_t>(type))).c_str());
  } else {
    check_type_entry(type, type_use::link);
  }
}

void check_file(int32_t form, int32_t block_count, std::span<const uint8_t> contents,
                std::optional<std::string_view> name) {
  if (form != 1 && form != 2) {
    line_breaks("file form %d: recpack writes form 1 for a single block and 2 for any other count", form);
  } else if (form == 2 && block_count == 1) {
    line_breaks("file form 2 with a block count of 1: recpack writes form 1");
  }
  if (!name) {
    line_breaks("a file item before any string item: recpack has no name to read its file from");
    save(TMPFILE_NAME, contents, false);
  } else {
    save(*name, contents, true);
  }
  note_waiting();
}

void check_record_end(bool terminated, int64_t consumed, int32_t length) {
  begin_line();
  if (consumed != length) {
    line_breaks("the record decodes to %lld bytes, not to its length %d", static_cast<long long>(consumed),
                length);
  } else if (!terminated) {
    line_breaks("the record has no terminator: recpack adds one");
  }
}

void check_walk_stopped(const char* reason) {
  begin_line();
  line_breaks("the walk stops here (%s): the listing ends before the file does", reason);
}

bool check_finish() {
  // In file order, whatever the table's order.
  std::vector<std::pair<const std::string*, const name_entry*>> lost;
  for (const auto& [key, entry] : names) {
    if (!entry.read || entry.reported) continue;
    if (entry.what == held::saved && same_bytes(entry.contents, entry.expected)) continue;
    lost.emplace_back(&key, &entry);
  }
  std::sort(lost.begin(), lost.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->last_reader->offset, *a.first) <
           std::tie(b.second->last_reader->offset, *b.first);
  });
  for (const auto& [key, entry] : lost) {
    const char* how = entry->lost ? entry->lost : "other bytes replace it";
    say(entry->last_reader->offset, entry->last_reader->attr,
        "the attached file saved as " + quoted(*key) + " does not keep these bytes: " + how);
  }
  return exact;
}
