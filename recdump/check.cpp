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
#include "guidefile/format.h"
#include "guidefile/listing_forms.h"
#include "guidefile/listing_line.h"
#include "guidefile/readback.h"
#include "guidefile/varint.h"
#include "report.h"
#include "save_path.h"
#include "schema_file.h"

using namespace guidefile;

namespace {

const char* guide_path = "";
bool round_trip_holds = true;

// Where the walk is, for the messages: the record, and the item's attribute
// name while an item's values are read. One message per line at most: the
// first thing found that the line cannot carry.
int64_t judged_record = 0;
std::optional<std::string_view> item_name;
bool in_subrecord = false;
bool line_reported = false;
int64_t lines_printed = 0;

std::string formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void say(int64_t offset, int64_t line, std::optional<std::string_view> attr, const std::string& reason) {
  round_trip_holds = false;
  before_message();
  const auto at = static_cast<unsigned long long>(offset);
  const auto line_number = static_cast<long long>(line);
  if (attr) {
    std::fprintf(stderr, "%s: record at 0x%llx (listing line %lld): %s: %s\n", guide_path, at, line_number,
                 shown(*attr).c_str(), reason.c_str());
  } else {
    std::fprintf(stderr, "%s: record at 0x%llx (listing line %lld): %s\n", guide_path, at, line_number,
                 reason.c_str());
  }
}

// A break of the current line: the first one is named, any further one only
// counts.
[[gnu::format(printf, 1, 2)]] void line_breaks(const char* format, ...) {
  round_trip_holds = false;
  if (line_reported) return;
  line_reported = true;
  va_list args;
  va_start(args, format);
  say(judged_record, lines_printed + 1, item_name, formatted(format, args));
  va_end(args);
}

// A break that belongs to a schema entry, named once, at its first use.
[[gnu::format(printf, 1, 2)]] void entry_breaks(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say(judged_record, lines_printed + 1, item_name, formatted(format, args));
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

// Appended piece by piece: g++'s optimised build sees an overlapping copy
// in the chain of + that is not there.
std::string quoted(std::string_view name) {
  std::string text(1, '"');
  text += shown(name);
  text += '"';
  return text;
}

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
  const name_readback read = read_back_type(schema_names(), type, where);
  const std::string name = quoted(loaded_schema().types()[static_cast<size_t>(type)]);
  const char* use = use_word(where);
  if (read.read_as != line_of(where)) {
    entry_breaks("type %d %s: recpack takes %s lines of this name for %s", type, name.c_str(), use,
                 line_word(read.read_as));
  } else if (read.name_read() != loaded_schema().types()[static_cast<size_t>(type)]) {
    entry_breaks("type %d %s: recpack reads the name in %s lines as %s", type, name.c_str(), use,
                 quoted(read.name_read()).c_str());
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
  if (state == entry_state::broken) round_trip_holds = false;
}

void check_type_entry(int type, type_use where) {
  check_entry(
      type_entries[static_cast<size_t>(type)][static_cast<size_t>(where)],
      [&] { return type_reads_back(schema_names(), type, where); }, [&] { report_type_entry(type, where); });
}

void report_attr_entry(int type, int attr) {
  const name_readback read = read_back_attr(schema_names(), type, attr);
  if (read.name_read() !=
      loaded_schema().attrs()[static_cast<size_t>(type)][static_cast<size_t>(attr)].name) {
    entry_breaks("attribute %d of type %d: recpack reads the name as %s", attr, type,
                 quoted(read.name_read()).c_str());
  } else {
    entry_breaks("attribute %d of type %d: attribute %d has the same name, and recpack packs it as %d", attr,
                 type, read.number_read, read.number_read);
  }
}

void check_attr_entry(int type, int attr) {
  check_entry(
      attr_entries[static_cast<size_t>(type)][static_cast<size_t>(attr)],
      [&] { return attr_reads_back(schema_names(), type, attr); }, [&] { report_attr_entry(type, attr); });
}

// ---- attached files: what each name holds as -f goes along

struct file_reader {
  int64_t offset;
  int64_t line;
  std::string_view attr;
};

struct name_entry {
  // What stands under the name and around it, from a look at the folder
  // before its first use, then as the walk's saves and renames change it.
  name_facts facts;
  bool holds_contents = false;        // a save, or the rename of a saved file, left contents there
  std::span<const uint8_t> contents;  // those contents
  // The file items that recpack reads from this name: all must find their own bytes.
  bool read = false;
  std::span<const uint8_t> expected;
  std::optional<file_reader> last_reader;
  const char* lost = nullptr;  // how the bytes went, when a rename took them
  bool reported = false;
};

std::unordered_map<std::string, name_entry> names;

// A folder on the way that the walk has already changed, as the walk left it.
std::optional<name_facts> folder_trouble(const std::string& folder) {
  const auto known = names.find(folder);
  if (known == names.end()) return std::nullopt;
  const name_facts& there = known->second.facts;
  if (there.refusal != nullptr || there.error != 0) return there;
  name_facts trouble;
  if (!there.exists) {
    trouble.error = ENOENT;
  } else if (S_ISLNK(there.st.st_mode)) {
    trouble.refusal = REFUSED_LINK;
  } else if (!S_ISDIR(there.st.st_mode)) {
    trouble.error = ENOTDIR;
  } else {
    return std::nullopt;
  }
  return trouble;
}

// The first look at a name: the folders on the way as the walk has left
// them, then the folder itself as it is.
name_facts look_at(std::string_view path, const save_path& parts) {
  if (!path.empty() && !parts.outside) {
    std::string folder;
    for (const std::string& part : parts.folders) {
      folder += folder.empty() ? part : "/" + part;
      if (std::optional<name_facts> trouble = folder_trouble(folder)) return *trouble;
    }
  }
  return look_at_name_before_saves(path);
}

struct named_entry {
  const std::string* key;
  name_entry* entry;
};

named_entry entry_for(std::string_view path) {
  const save_path parts = split_save_path(path);
  std::string key = save_key(path, parts);
  auto at = names.find(key);
  if (at == names.end()) {
    name_entry entry;
    entry.facts = look_at(path, parts);
    at = names.emplace(std::move(key), entry).first;
  }
  return {&at->first, &at->second};
}

bool goes_through(const save_plan& plan) {
  return plan.step == save_step::create || plan.step == save_step::replace;
}

// What the folder holds under a name once a save or a rename has put a
// file there with the plan's owner and bits.
void put_file(name_facts& facts, const save_plan& plan) {
  facts.exists = true;
  facts.identity_known = false;  // a new file, which the folder does not hold yet
  facts.own = nullptr;
  facts.st.st_mode = S_IFREG | plan.mode;
  facts.st.st_uid = plan.owner;
  const bool writable = geteuid() == 0 || (plan.owner == geteuid() && (plan.mode & S_IWUSR) != 0);
  facts.write_error = writable ? 0 : EACCES;
}

// What a rename does to the facts of both names; the folders stay as they are.
void move_what_stands(name_facts& from, name_facts& to) {
  to.exists = true;
  to.identity_known = from.identity_known;
  to.st = from.st;
  to.own = from.own;
  to.write_error = from.write_error;
  to.empty_folder = from.empty_folder;
  from.exists = false;
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A save of contents under the latest string value, or under the waiting
// name before the first string item; only the former is read back.
void save(std::string_view path, std::span<const uint8_t> contents, bool read_back) {
  name_entry& entry = *entry_for(path).entry;
  const save_plan plan = plan_save(entry.facts);
  if (!goes_through(plan)) {
    if (read_back) {
      // Written into, a named pipe or a device gives recpack other bytes, if any.
      const char* why = plan.step == save_step::in_place ? "it is not a regular file" : plan.why;
      line_breaks("the attached file cannot be saved as %s: %s", quoted(path).c_str(), why);
      entry.reported = true;
    }
    return;
  }
  put_file(entry.facts, plan);
  entry.holds_contents = true;
  entry.contents = contents;
  entry.lost = nullptr;
  if (!read_back) return;
  if (!plan.readable_back) {
    line_breaks("the attached file is saved as %s with the permission bits %04o: recpack cannot read it back",
                quoted(path).c_str(), static_cast<unsigned>(plan.mode));
    entry.reported = true;
  }
  if (entry.read && !same_bytes(entry.expected, contents)) {
    line_breaks(
        "the attached file is saved as %s over the other bytes of the file item of record 0x%llx (%s): "
        "recpack reads these for both",
        quoted(path).c_str(), static_cast<unsigned long long>(entry.last_reader->offset),
        shown(entry.last_reader->attr).c_str());
    entry.reported = true;
  }
  if (!entry.read) entry.expected = contents;
  entry.read = true;
  entry.last_reader = file_reader{judged_record, lines_printed + 1, item_name.value_or("")};
}

name_entry* waiting = nullptr;  // the entry of TMPFILE_NAME while something stands there

void note_waiting() {
  name_entry& entry = *entry_for(TMPFILE_NAME).entry;
  waiting = entry.facts.exists && entry.facts.own == nullptr ? &entry : nullptr;
}

// Every string item gives what waits under TMPFILE_NAME its own name.
void rename_waiting(std::string_view path) {
  const named_entry target = entry_for(path);
  name_entry& to = *target.entry;
  if (target.entry == waiting) return;
  const save_plan plan = plan_save(to.facts, &waiting->facts);
  if (!goes_through(plan)) return;
  if (to.read) to.lost = "a later string item renames another file over it";
  if (waiting->read) waiting->lost = "a later string item renames it away";
  move_what_stands(waiting->facts, to.facts);
  to.holds_contents = waiting->holds_contents;
  to.contents = waiting->contents;
  waiting->holds_contents = false;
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

std::string unknown_name_of(int32_t number) {
  unknown_name_buffer buffer;
  return std::string(unknown_name(static_cast<uint32_t>(number), buffer));
}

void begin_line() {
  line_reported = false;
  item_name.reset();
}

}  // namespace

void check_start(const char* path) {
  guide_path = path;
  remember_first_looks();
  note_waiting();
}

void check_lines(int64_t count) { lines_printed += count; }

void check_record(int64_t offset) {
  judged_record = offset;
  in_subrecord = false;
  begin_line();
}

void check_record_type(int32_t value) {
  if (value < 0 || value > 0xFF) {
    line_breaks("record type %d: the listing keeps only its low 8 bits, %d", value, record_type_of(value));
  } else if (value >= MAX_TYPES) {
    line_breaks("record type %d is past the schema tables: recpack cannot read its name %s back", value,
                unknown_name_of(value).c_str());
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
                unknown_name_of(type).c_str());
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
                unknown_name_of(type).c_str());
  } else {
    check_type_entry(type, type_use::link);
  }
}

void check_file(int32_t form, int32_t block_count, std::span<const uint8_t> contents,
                std::optional<std::string_view> name) {
  if (form != SINGLE_BLOCK_FORM && form != COUNTED_BLOCKS_FORM) {
    line_breaks("file form %d: recpack writes form 1 for a single block and 2 for any other count", form);
  } else if (form != file_form_for(block_count)) {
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
    if (entry.holds_contents && same_bytes(entry.contents, entry.expected)) continue;
    lost.emplace_back(&key, &entry);
  }
  std::sort(lost.begin(), lost.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->last_reader->offset, *a.first) <
           std::tie(b.second->last_reader->offset, *b.first);
  });
  for (const auto& [key, entry] : lost) {
    const char* how = entry->lost ? entry->lost : "other bytes replace it";
    say(entry->last_reader->offset, entry->last_reader->line, entry->last_reader->attr,
        "the attached file saved as " + quoted(*key) + " does not keep these bytes: " + how);
  }
  return round_trip_holds;
}
