#include "json_view.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "chunked_walk.h"
#include "dump_options.h"
#include "extract.h"
#include "guidefile/decoder.h"
#include "guidefile/format.h"
#include "guide_input.h"
#include "guidefile/grown_buffer.h"
#include "guidefile/schema.h"
#include "guidefile/varint.h"
#include "json_text.h"
#include "listing_printer.h"
#include "output.h"
#include "progress.h"
#include "report.h"
#include "schema_file.h"
#include "walks.h"

using namespace guidefile;

namespace {

// Where a line's next bytes go, held apart from the line so that it stays
// in a register: a pointer kept in memory would be read back after each
// store of bytes, which may alias it.
struct json_writer {
  char* at;

  template <size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(at, text, N - 1);
    at += N - 1;
  }
  void text(std::string_view t) {
    std::memcpy(at, t.data(), t.size());
    at += t.size();
  }
  // A piece of json_names, which may be read 64 bytes at a time past its
  // end: nearly all are shorter, and take one copy with no branch to guess.
  void padded(std::string_view t) {
    std::memcpy(at, t.data(), 64);
    for (size_t i = 64; i < t.size(); i += 64) [[unlikely]]
      std::memcpy(at + i, t.data() + i, 64);
    at += t.size();
  }
  template <typename Int>
  [[gnu::always_inline]] void decimal(Int n) {
    at = output::write_decimal(at, n);
  }
  void byte(char c) { *at++ = c; }

};

// One line of JSON, put together before it leaves: a record's line leaves
// only once its walk ends exactly at its length, and is given up for its
// raw bytes otherwise. It is put together in place behind the lines
// pending, sparing a copy, and moves to a buffer of its own only when it
// outgrows them. Room is asked for before each piece, and the pieces are
// then written without a test.
class json_line {
 public:
  json_line() = default;
  // A line put together by a worker, behind the lines of its chunk.
  explicit json_line(chunk_lines& chunk) : chunk_(&chunk) {}

  void clear() {
    using namespace output;
    if (chunk_ != nullptr) {
      in_pending_ = true;
      start_ = at_ = chunk_->data + chunk_->size;
      limit_ = chunk_->data + chunk_->capacity - slack;
      return;
    }
    pending_size = whole_lines_end.load(std::memory_order_relaxed);
    in_pending_ = true;
    start_ = at_ = pending.data() + pending_size;
    limit_ = pending.data() + capacity - slack;
  }
  std::span<const char> text() const { return {start_, static_cast<size_t>(at_ - start_)}; }
  size_t size() const { return static_cast<size_t>(at_ - start_); }
  // Where the byte at offset stands now: the line may have moved.
  char* at(size_t offset) const { return start_ + offset; }

  // Makes room for n more bytes, and slack for the padded copies below.
  void room(size_t n) {
    if (n > static_cast<size_t>(limit_ - at_)) [[unlikely]]
      grow(n);
  }

  // A worker's line that outgrew its chunk is the walk in order's to write.
  bool outgrew_chunk() const { return chunk_ != nullptr && !in_pending_; }

  void emit() {
    if (chunk_ != nullptr) {
      chunk_->size = static_cast<size_t>(at_ - chunk_->data);
      return;
    }
    if (in_pending_) {
      output::pending_size = static_cast<size_t>(at_ - output::pending.data());
      output::end_line();
    } else {
      write_lines(text());
    }
  }

  // A save may write the lines pending, and move the unfinished one, this
  // one, to the start of the buffer.
  template <typename Call>
  void around_flush(Call call) {
    if (!in_pending_) return call();
    output::pending_size = static_cast<size_t>(at_ - output::pending.data());
    call();
    start_ = output::pending.data() + output::whole_lines_end.load(std::memory_order_relaxed);
    at_ = output::pending.data() + output::pending_size;
  }

  // A writer for n more bytes, which hands its end back through done.
  json_writer writer(size_t n) {
    room(n);
    return {at_};
  }
  void done(json_writer w) { at_ = w.at; }

  // The most bytes a number and a key or two around it take.
  static constexpr size_t field_room = 64;

 private:
  // For the padded copies.
  static constexpr size_t slack = 64;

  [[gnu::noinline]] void grow(size_t n) {
    const size_t used = static_cast<size_t>(at_ - start_);
    const size_t need = used + n + slack;
    if (need > buffer_.capacity()) {
      size_t grown = buffer_.capacity() < 4096 ? 4096 : buffer_.capacity();
      while (grown < need) grown *= 2;
      if (!buffer_.grow_to(grown)) {
        report_errno("recdump", ENOMEM);
        end_run();
      }
    }
    char* const moved = reinterpret_cast<char*>(buffer_.data());
    if (in_pending_) {
      std::memcpy(moved, start_, used);
      in_pending_ = false;
    }
    start_ = moved;
    at_ = moved + used;
    limit_ = moved + buffer_.capacity() - slack;
  }

  chunk_lines* chunk_ = nullptr;
  grown_buffer buffer_;
  bool in_pending_ = false;
  char* start_ = nullptr;
  char* at_ = nullptr;
  char* limit_ = nullptr;
};

constexpr std::string_view width_key(int_field what) {
  switch (what) {
    case int_field::record_type: return ",\"type_width\":";
    case int_field::first_header: return ",\"first_width\":";
    case int_field::second_header: return ",\"second_width\":";
    case int_field::value: return ",\"int_width\":";
    case int_field::string_length: return ",\"length_width\":";
    case int_field::link_type: return ",\"link_type_width\":";
    case int_field::link_number: return ",\"number_width\":";
    case int_field::link_subnumber: return ",\"subnumber_width\":";
    case int_field::file_form: return ",\"form_width\":";
    case int_field::block_size: return ",\"block_size_width\":";
    case int_field::block_count: return ",\"block_count_width\":";
    case int_field::subrecord_integer: return ",\"number_width\":";
  }
  return "";
}

// The bytes before an integer's last four in its 5- to 7-byte forms, when
// they are not the ones the narrowest first byte of that width gives, all
// other bits zero.
bool plain_padding(std::span<const uint8_t> bytes) {
  static constexpr uint8_t first[] = {0xF0, 0xF8, 0xFC};
  const size_t pad = bytes.size() - 4;
  if (bytes[0] != first[pad - 1]) return false;
  for (size_t i = 1; i < pad; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// A name as a key and its value, or nothing where the name cannot stand in
// JSON as the schema spells it (it is not UTF-8): the number says it all.
void append_name(std::string& to, std::string_view key, std::string_view name) {
  std::string body(json_text::escaped_room(name.size()), '\0');
  const char* end = json_text::escape_into(body.data(), {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  if (!end) return;
  to += key;
  to.append(body.data(), static_cast<size_t>(end - body.data()));
  to += '"';
}

// The names with the keys around them, put together once for each type and
// attribute: the schema does not change during a run.
class json_names {
 public:
  // Each piece may be read this many bytes at a time past its end.
  static constexpr size_t padding = 64;

  explicit json_names(const schema& names) {
    for (size_t type = 0; type < 256; ++type) {
      const std::string_view name =
          type < MAX_TYPES ? names.types()[type] : unknown_byte_name(static_cast<uint8_t>(type));
      record_[type] = add([&](std::string& to) {
        append_name(to, ",\"type_name\":\"", name);
        to += ",\"header\":";
      });
      subrecord_[type] = add([&](std::string& to) {
        append_name(to, ",\"type_name\":\"", name);
        to += ",\"number\":";
      });
      if (type < MAX_TYPES) {
        link_[type] = add([&](std::string& to) {
          append_name(to, ",\"link_name\":\"", name);
          to += ",\"number\":";
        });
      }
    }
    add_items(names);
  }

  std::string_view record(int type) const { return view(record_[static_cast<size_t>(type)]); }
  std::string_view subrecord(uint8_t type) const { return view(subrecord_[type]); }
  std::string_view link(int32_t type) const { return view(link_[static_cast<size_t>(type)]); }
  // ,{"attr":N,"name":"NAME"
  std::string_view item(int type, int attr) const {
    return view(items_[static_cast<size_t>(type)][static_cast<size_t>(attr)]);
  }

 private:
  struct piece {
    uint32_t at;
    uint32_t size;
  };
  using item_row = std::array<piece, 64>;

  std::string_view view(piece p) const { return {text_.data() + p.at, p.size}; }

  template <typename Build>
  piece add(Build build) {
    const size_t at = text_.size();
    build(text_);
    const size_t size = text_.size() - at;
    text_.append(padding, ' ');
    return {static_cast<uint32_t>(at), static_cast<uint32_t>(size)};
  }

  // Types without attributes of their own share one row of the schema, and
  // so one row here.
  void add_items(const schema& names) {
    std::vector<std::pair<const attr_def*, size_t>> built;
    for (size_t type = 0; type < 256; ++type) {
      const attr_def* const slots = &names.attr(static_cast<int>(type), 0);
      size_t row = built.size();
      for (const auto& [first, index] : built)
        if (first == slots) row = index;
      if (row == built.size()) {
        rows_.emplace_back();
        built.emplace_back(slots, row);
        for (int attr = 0; attr < 64; ++attr) {
          rows_.back()[static_cast<size_t>(attr)] = add([&](std::string& to) {
            to += ",{\"attr\":";
            to += std::to_string(attr);
            append_name(to, ",\"name\":\"", names.attr(static_cast<int>(type), attr).name);
          });
        }
      }
      item_row_of_[type] = row;
    }
    for (size_t type = 0; type < 256; ++type) items_[type] = rows_[item_row_of_[type]].data();
  }

  std::string text_;
  std::array<piece, 256> record_{};
  std::array<piece, 256> subrecord_{};
  std::array<piece, MAX_TYPES> link_{};
  std::vector<item_row> rows_;
  std::array<size_t, 256> item_row_of_{};
  std::array<const piece*, 256> items_{};
};

class json_record_sink : public walk_events {
 public:
  static constexpr bool notes_integer_forms = true;

  json_record_sink(const json_names& names, json_line& line, bool verbose, bool save_files)
      : line_(line),
        names_(names),
        verbose_(verbose),
        saving_(save_files),
        saves_(save_files) {}

  bool sound() const { return sound_; }
  int64_t consumed() const { return consumed_; }

  void record_begins(size_t offset) {
    line_.clear();
    json_writer w = line_.writer(json_line::field_room);
    w.literal("{");
    if (verbose_) {
      w.literal("\"offset\":");
      w.decimal(static_cast<int64_t>(offset));
      w.byte(',');
    }
    line_.done(w);
    odd_forms_ = 0;
    sound_ = false;
    in_subrecord_ = false;
  }
  void integer_form(std::span<const uint8_t> bytes, int32_t, int_field what) {
    forms_[static_cast<size_t>(what)] = bytes;
    odd_forms_ |= 1u << static_cast<unsigned>(what);
  }
  void record_type(int32_t value) { type_value_ = value; }
  // The item's name is looked up as soon as its tag is read, so that the
  // loads are done by the time its value's line needs it.
  void item(const item_head& item) { item_name_ = names_.item(item.type, item.attr); }
  void record(int type, uint8_t header, int32_t first, int32_t second) {
    const std::string_view head = names_.record(type);
    json_writer w = line_.writer(head.size() + 8 * json_line::field_room);
    w.literal("\"type\":");
    w.decimal(type_value_);
    width(w, int_field::record_type);
    w.padded(head);
    w.decimal(int32_t{header});
    w.literal(",\"first\":");
    w.decimal(first);
    width(w, int_field::first_header);
    w.literal(",\"second\":");
    w.decimal(second);
    width(w, int_field::second_header);
    w.literal(",\"items\":");
    line_.done(w);
    items_open_ = line_.size();
  }
  [[gnu::always_inline]] void int_item(const item_head&, int32_t value) {
    json_writer w = item_start(2 * json_line::field_room);
    w.literal(",\"int\":");
    w.decimal(value);
    width(w, int_field::value);
    w.byte('}');
    line_.done(w);
  }
  void string_item(const item_head&, std::span<const uint8_t> text) {
    json_writer w = item_start(json_text::escaped_room(text.size()) + 2 * json_line::field_room);
    char* const key = w.at;
    w.literal(",\"string\":\"");
    if (char* end = json_text::escape_into(w.at, text)) {
      w.at = end;
    } else {
      w.at = key;
      w.literal(",\"bytes\":\"");
      w.at = json_text::base64_into(w.at, text);
    }
    w.byte('"');
    width(w, int_field::string_length);
    w.byte('}');
    line_.done(w);
    if (saving_) line_.around_flush([&] { saves_.string_item(text); });
  }
  void link_item(const item_head&, int32_t type, int32_t number) {
    json_writer w = link_start(type, number, 0);
    w.byte('}');
    line_.done(w);
  }
  void link_item(const item_head&, int32_t type, int32_t number, int32_t subnumber) {
    json_writer w = link_start(type, number, 2 * json_line::field_room);
    w.literal(",\"subnumber\":");
    w.decimal(subnumber);
    width(w, int_field::link_subnumber);
    w.byte('}');
    line_.done(w);
  }
  void file_item(const item_head&, const attached_file& file) {
    json_writer w = item_start(json_text::base64_size(file.contents.size()) + 6 * json_line::field_room);
    const bool odd_form_bytes = (odd_forms_ & 1u << static_cast<unsigned>(int_field::file_form)) != 0;
    if (file.form != file_form_for(file.block_count) || odd_form_bytes) {
      w.literal(",\"form\":");
      w.decimal(file.form);
      width(w, int_field::file_form);
    }
    w.literal(",\"block_size\":");
    w.decimal(file.block_size);
    width(w, int_field::block_size);
    if (file_form_has_count(file.form)) {
      w.literal(",\"block_count\":");
      w.decimal(file.block_count);
      width(w, int_field::block_count);
    }
    w.literal(",\"file\":\"");
    w.at = json_text::base64_into(w.at, file.contents);
    w.literal("\"}");
    line_.done(w);
    if (saving_) line_.around_flush([&] { saves_.file_item(file); });
  }
  void subrecord(uint8_t type, int32_t number) {
    const std::string_view head = names_.subrecord(type);
    json_writer w = line_.writer(head.size() + 2 * json_line::field_room);
    close_items(w);
    if (in_subrecord_) {
      w.literal("},{\"type\":");
    } else {
      w.literal(",\"subrecords\":[{\"type\":");
      in_subrecord_ = true;
    }
    w.decimal(int32_t{type});
    w.padded(head);
    w.decimal(number);
    width(w, int_field::subrecord_integer);
    w.literal(",\"items\":");
    line_.done(w);
    items_open_ = line_.size();
  }
  void record_end(bool terminated, int64_t consumed, int32_t length) {
    sound_ = consumed == length;
    consumed_ = consumed;
    json_writer w = line_.writer(json_line::field_room);
    close_items(w);
    if (in_subrecord_) {
      w.literal("}]");
    } else {
      w.literal(",\"subrecords\":[]");
    }
    if (!terminated) w.literal(",\"terminated\":false");
    w.literal("}\n");
    line_.done(w);
  }

 private:
  // The item's attribute and name, with room for more bytes behind them.
  // Every item begins with a comma, the first one's where the list's
  // bracket goes: close_items puts the bracket there.
  json_writer item_start(size_t more) {
    json_writer w = line_.writer(item_name_.size() + more);
    w.padded(item_name_);
    return w;
  }

  // Ends a list of items, which opened at items_open_: over the first
  // item's comma, or in place where the list is empty.
  void close_items(json_writer& w) {
    char* const open = line_.at(items_open_);
    *open = '[';
    w.at += w.at == open;
    w.byte(']');
  }

  json_writer link_start(int32_t type, int32_t number, size_t more) {
    const bool named = type >= 0 && type < MAX_TYPES;
    const std::string_view head = named ? names_.link(type) : std::string_view{};
    json_writer w = item_start(head.size() + 4 * json_line::field_room + more);
    w.literal(",\"link_type\":");
    w.decimal(type);
    width(w, int_field::link_type);
    if (named) {
      w.padded(head);
    } else {
      unknown_name_buffer wide;
      w.literal(",\"link_name\":\"");
      w.text(unknown_name(static_cast<uint32_t>(type), wide));
      w.literal("\",\"number\":");
    }
    w.decimal(number);
    width(w, int_field::link_number);
    return w;
  }

  // The width of an integer stored in another form than the writer's, and
  // the padding of a 5- to 7-byte form where it is not all zero bits. Within
  // the room its value's piece asked for. Inline, so that the writer stays
  // in a register on the path of nearly every integer.
  [[gnu::always_inline]] void width(json_writer& w, int_field what) {
    const unsigned bit = 1u << static_cast<unsigned>(what);
    if ((odd_forms_ & bit) == 0) [[likely]]
      return;
    odd_forms_ &= ~bit;
    w.at = odd_width(w.at, forms_[static_cast<size_t>(what)], what);
  }

  [[gnu::noinline]] static char* odd_width(char* at, std::span<const uint8_t> bytes, int_field what) {
    json_writer w{at};
    w.text(width_key(what));
    w.decimal(static_cast<int32_t>(bytes.size()));
    if (bytes.size() > 4 && !plain_padding(bytes)) {
      w.text(width_key(what).substr(0, width_key(what).size() - 8));
      w.literal("_padding\":\"");
      w.at = json_text::hex_into(w.at, bytes.first(bytes.size() - 4));
      w.byte('"');
    }
    return w.at;
  }

  json_line& line_;
  const json_names& names_;
  bool verbose_;
  bool saving_;
  bool sound_ = false;
  int64_t consumed_ = 0;
  bool in_subrecord_ = false;
  size_t items_open_ = 0;
  int32_t type_value_ = 0;
  std::string_view item_name_;
  unsigned odd_forms_ = 0;
  std::array<std::span<const uint8_t>, 12> forms_{};
  file_saves saves_;
};

json_line line;

void emit_line() { line.emit(); }

// A stretch that the walk cannot take apart, as its bytes; why, when it
// stops the walk or does not add up to its length.
void raw_line(std::span<const uint8_t> bytes, size_t offset, std::string_view why) {
  line.clear();
  json_writer w = line.writer(json_text::base64_size(bytes.size()) + why.size() + 2 * json_line::field_room);
  w.literal("{");
  if (options.verbose > 0) {
    w.literal("\"offset\":");
    w.decimal(static_cast<int64_t>(offset));
    w.byte(',');
  }
  w.literal("\"raw\":\"");
  w.at = json_text::base64_into(w.at, bytes);
  w.literal("\",\"fault\":\"");
  w.text(why);
  w.literal("\"}\n");
  line.done(w);
  emit_line();
}


// The names of the schema loaded, put together once and shared by every thread.
const json_names& names_in_json() {
  static const json_names names(loaded_schema());
  return names;
}

// The records from the one at from on, up to to or the end of the guide
// file; returns the offset after the last.
int64_t json_records_in_order(std::span<const uint8_t> file, int64_t from, int64_t to) {
  const schema& names = loaded_schema();
  json_record_sink sink(names_in_json(), line, options.verbose > 0, options.save_files);
  auto offset = static_cast<size_t>(from);
  while (static_cast<int64_t>(offset) < to && guide_reaches(offset)) {
    walked_up_to(offset);
    const record_result walked = read_record(file, offset, names, sink);
    const size_t at = offset + RECORD_LENGTH_SIZE;
    if (walked.fault != walk_fault::none) {
      if (guide_streamed()) guide_stream().hold_all();
      if (guide_stream().error() != 0) guide_read_failed();
      raw_line(guide_bytes().subspan(offset), at, walk_fault_text(walked.fault));
      end_run();
    }
    if (sink.sound()) {
      emit_line();
    } else {
      char why[64];
      const int size =
          std::snprintf(why, sizeof why, "decoded %lld bytes (should be %lld)",
                        static_cast<long long>(sink.consumed()), static_cast<long long>(walked.next - at));
      raw_line(guide_bytes().subspan(offset, walked.next - offset), at, {why, static_cast<size_t>(size)});
    }
    offset = walked.next;
    note_progress(offset);
  }
  return static_cast<int64_t>(offset);
}

// On a worker: a record's line into its chunk, or RECORD_GIVEN_UP for one
// whose bytes are carried raw, or whose line outgrows the chunk.
int64_t json_record_in_chunk(std::span<const uint8_t> file, int64_t offset, chunk_lines& lines) {
  json_line own(lines);
  json_record_sink sink(names_in_json(), own, options.verbose > 0, false);
  const record_result walked = decode_record(file, static_cast<size_t>(offset), loaded_schema(), sink);
  if (walked.fault != walk_fault::none || !sink.sound() || own.outgrew_chunk()) return RECORD_GIVEN_UP;
  own.emit();
  return static_cast<int64_t>(walked.next);
}

}  // namespace

void dump_json(std::span<const uint8_t> file) {
  line.clear();
  json_writer w = line.writer(json_line::field_room);
  w.literal("{\"guide_type\":");
  w.decimal(int32_t{file[0]});
  w.literal("}\n");
  line.done(w);
  emit_line();
  // Saves go in the file's order, and where each line leaves at once there
  // is nothing to gain.
  if (!options.save_files && lines_leave_in_blocks() && worth_chunking(file)) {
    names_in_json();
    walk_in_chunks(file, int64_t{FIRST_RECORD}, json_record_in_chunk, json_records_in_order);
  } else {
    json_records_in_order(file, int64_t{FIRST_RECORD}, guide_end());
  }
}

void json_walk_stopped(const char* reason) {
  flush_listing();
  before_message();
  std::fprintf(stderr, "recdump: %s\n", reason);
  end_run();
}
