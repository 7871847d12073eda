#include "json_view.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "dump_options.h"
#include "extract.h"
#include "guidefile/decoder.h"
#include "guidefile/format.h"
#include "guidefile/grown_buffer.h"
#include "guidefile/schema.h"
#include "guidefile/varint.h"
#include "json_text.h"
#include "listing_printer.h"
#include "output.h"
#include "report.h"
#include "schema_file.h"
#include "walks.h"

using namespace guidefile;

namespace {

// One line of JSON, put together before it leaves: a record's line leaves
// only once its walk ends exactly at its length, and is given up for its
// raw bytes otherwise. Room is asked for before each piece, and the pieces
// are then written without a test.
class json_line {
 public:
  void clear() { at_ = begin(); }
  std::span<const char> text() const { return {begin(), static_cast<size_t>(at_ - begin())}; }

  // Makes room for n more bytes, and slack for the padded copies below.
  void room(size_t n) {
    const size_t used = static_cast<size_t>(at_ - begin());
    const size_t need = used + n + NAME_PADDING;
    if (need > buffer_.capacity()) {
      size_t grown = buffer_.capacity() < 4096 ? 4096 : buffer_.capacity();
      while (grown < need) grown *= 2;
      if (!buffer_.grow_to(grown)) {
        report_errno("recdump", ENOMEM);
        end_run();
      }
      at_ = begin() + used;
    }
  }

  template <size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void text(std::string_view t) {
    std::memcpy(at_, t.data(), t.size());
    at_ += t.size();
  }
  // A schema name, which may be read 16 bytes at a time past its end.
  void padded(std::string_view t) {
    for (size_t i = 0; i < t.size(); i += output::piece) std::memcpy(at_ + i, t.data() + i, output::piece);
    at_ += t.size();
  }
  template <typename Int>
  void decimal(Int n) {
    at_ = output::write_decimal(at_, n);
  }
  void byte(char c) { *at_++ = c; }
  char*& at() { return at_; }

  // The most bytes a number and a key or two around it take.
  static constexpr size_t field_room = 64;

 private:
  char* begin() const { return reinterpret_cast<char*>(buffer_.data()); }

  grown_buffer buffer_;
  char* at_ = nullptr;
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

// Whether every name of the schema can stand between quotes as it is, so
// that names are copied without a look at their bytes.
bool every_name_plain(const schema& names) {
  for (const std::string_view type : names.types())
    if (!json_text::plain_text(type)) return false;
  for (const attr_row& row : names.attrs())
    for (const attr_def& slot : row)
      if (!json_text::plain_text(slot.name)) return false;
  return true;
}

class json_record_sink : public walk_events {
 public:
  static constexpr bool notes_integer_forms = true;

  json_record_sink(const schema& names, json_line& line, bool verbose, bool save_files)
      : schema_(names),
        line_(line),
        names_plain_(every_name_plain(names)),
        verbose_(verbose),
        saves_(save_files) {}

  bool sound() const { return sound_; }
  int64_t consumed() const { return consumed_; }

  void record_begins(size_t offset) {
    line_.clear();
    line_.room(json_line::field_room);
    line_.literal("{");
    if (verbose_) {
      line_.literal("\"offset\":");
      line_.decimal(static_cast<int64_t>(offset));
      line_.byte(',');
    }
    odd_forms_ = 0;
    sound_ = false;
    in_subrecord_ = false;
  }
  void integer_form(std::span<const uint8_t> bytes, int32_t, int_field what) {
    forms_[static_cast<size_t>(what)] = bytes;
    odd_forms_ |= 1u << static_cast<unsigned>(what);
  }
  void record_type(int32_t value) { type_value_ = value; }
  void record(int type, uint8_t header, int32_t first, int32_t second) {
    line_.room(4 * json_line::field_room);
    line_.literal("\"type\":");
    line_.decimal(type_value_);
    width(int_field::record_type);
    type_name(",\"type_name\":\"", byte_type_name(type));
    line_.room(4 * json_line::field_room);
    line_.literal(",\"header\":");
    line_.decimal(int32_t{header});
    line_.literal(",\"first\":");
    line_.decimal(first);
    width(int_field::first_header);
    line_.literal(",\"second\":");
    line_.decimal(second);
    width(int_field::second_header);
    line_.literal(",\"items\":[");
    first_item_ = true;
  }
  void int_item(const item_head& item, int32_t value) {
    item_start(item);
    line_.literal(",\"int\":");
    line_.decimal(value);
    width(int_field::value);
    line_.byte('}');
  }
  void string_item(const item_head& item, std::span<const uint8_t> text) {
    item_start(item);
    line_.room(json_text::escaped_room(text.size()) + json_line::field_room);
    char* const key = line_.at();
    line_.literal(",\"string\":\"");
    if (char* end = json_text::escape_into(line_.at(), text)) {
      line_.at() = end;
    } else {
      line_.at() = key;
      line_.literal(",\"bytes\":\"");
      line_.at() = json_text::base64_into(line_.at(), text);
    }
    line_.byte('"');
    width(int_field::string_length);
    line_.byte('}');
    saves_.string_item(text);
  }
  void link_item(const item_head& item, int32_t type, int32_t number) {
    link_start(item, type, number);
    line_.byte('}');
  }
  void link_item(const item_head& item, int32_t type, int32_t number, int32_t subnumber) {
    link_start(item, type, number);
    line_.room(2 * json_line::field_room);
    line_.literal(",\"subnumber\":");
    line_.decimal(subnumber);
    width(int_field::link_subnumber);
    line_.byte('}');
  }
  void file_item(const item_head& item, const attached_file& file) {
    item_start(item);
    line_.room(json_text::base64_size(file.contents.size()) + 6 * json_line::field_room);
    const bool odd_form_bytes = (odd_forms_ & 1u << static_cast<unsigned>(int_field::file_form)) != 0;
    if (file.form != file_form_for(file.block_count) || odd_form_bytes) {
      line_.literal(",\"form\":");
      line_.decimal(file.form);
      width(int_field::file_form);
    }
    line_.literal(",\"block_size\":");
    line_.decimal(file.block_size);
    width(int_field::block_size);
    if (file_form_has_count(file.form)) {
      line_.literal(",\"block_count\":");
      line_.decimal(file.block_count);
      width(int_field::block_count);
    }
    line_.literal(",\"file\":\"");
    line_.at() = json_text::base64_into(line_.at(), file.contents);
    line_.literal("\"}");
    saves_.file_item(file);
  }
  void subrecord(uint8_t type, int32_t number) {
    line_.room(json_line::field_room);
    if (in_subrecord_) {
      line_.literal("]},{\"type\":");
    } else {
      line_.literal("],\"subrecords\":[{\"type\":");
      in_subrecord_ = true;
    }
    line_.decimal(int32_t{type});
    type_name(",\"type_name\":\"", byte_type_name(type));
    line_.room(json_line::field_room);
    line_.literal(",\"number\":");
    line_.decimal(number);
    width(int_field::subrecord_integer);
    line_.literal(",\"items\":[");
    first_item_ = true;
  }
  void record_end(bool terminated, int64_t consumed, int32_t length) {
    sound_ = consumed == length;
    consumed_ = consumed;
    line_.room(json_line::field_room);
    if (in_subrecord_) {
      line_.literal("]}]");
    } else {
      line_.literal("],\"subrecords\":[]");
    }
    if (!terminated) line_.literal(",\"terminated\":false");
    line_.literal("}\n");
  }

 private:
  std::string_view byte_type_name(int type) const {
    if (type < MAX_TYPES) return schema_.types()[static_cast<size_t>(type)];
    return unknown_byte_name(static_cast<uint8_t>(type));
  }

  // A name that cannot stand in JSON as the schema spells it (it is not
  // UTF-8) is left out: the number says it all.
  void type_name(std::string_view key, std::string_view name) {
    if (names_plain_) {
      line_.room(name.size() + json_line::field_room);
      line_.text(key);
      line_.padded(name);
      line_.byte('"');
      return;
    }
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    line_.room(json_text::escaped_room(name.size()) + json_line::field_room);
    char* const start = line_.at();
    line_.text(key);
    if (char* end = json_text::escape_into(line_.at(), bytes)) {
      line_.at() = end;
      line_.byte('"');
    } else {
      line_.at() = start;
    }
  }

  void item_start(const item_head& item) {
    line_.room(json_line::field_room);
    if (first_item_) {
      line_.literal("{\"attr\":");
      first_item_ = false;
    } else {
      line_.literal(",{\"attr\":");
    }
    line_.decimal(int32_t{item.attr});
    type_name(",\"name\":\"", item.slot->name);
    line_.room(4 * json_line::field_room);
  }

  void link_start(const item_head& item, int32_t type, int32_t number) {
    item_start(item);
    line_.room(2 * json_line::field_room);
    line_.literal(",\"link_type\":");
    line_.decimal(type);
    width(int_field::link_type);
    unknown_name_buffer wide;
    const std::string_view name = type >= 0 && type < MAX_TYPES
                                      ? schema_.types()[static_cast<size_t>(type)]
                                      : unknown_name(static_cast<uint32_t>(type), wide);
    type_name(",\"link_name\":\"", name);
    line_.room(2 * json_line::field_room);
    line_.literal(",\"number\":");
    line_.decimal(number);
    width(int_field::link_number);
  }

  // The width of an integer stored in another form than the writer's, and
  // the padding of a 5- to 7-byte form where it is not all zero bits. Within
  // the room its value's piece asked for.
  void width(int_field what) {
    const unsigned bit = 1u << static_cast<unsigned>(what);
    if ((odd_forms_ & bit) == 0) [[likely]]
      return;
    odd_forms_ &= ~bit;
    const std::span<const uint8_t> bytes = forms_[static_cast<size_t>(what)];
    line_.text(width_key(what));
    line_.decimal(static_cast<int32_t>(bytes.size()));
    if (bytes.size() > 4 && !plain_padding(bytes)) {
      line_.text(width_key(what).substr(0, width_key(what).size() - 8));
      line_.literal("_padding\":\"");
      line_.at() = json_text::hex_into(line_.at(), bytes.first(bytes.size() - 4));
      line_.byte('"');
    }
  }

  const schema& schema_;
  json_line& line_;
  bool names_plain_;
  bool verbose_;
  bool sound_ = false;
  int64_t consumed_ = 0;
  bool in_subrecord_ = false;
  bool first_item_ = true;
  int32_t type_value_ = 0;
  unsigned odd_forms_ = 0;
  std::array<std::span<const uint8_t>, 12> forms_{};
  file_saves saves_;
};

json_line line;

void emit_line() { write_lines(line.text()); }

// A stretch that the walk cannot take apart, as its bytes; why, when it
// stops the walk or does not add up to its length.
void raw_line(std::span<const uint8_t> bytes, size_t offset, std::string_view why) {
  line.clear();
  line.room(json_text::base64_size(bytes.size()) + why.size() + 2 * json_line::field_room);
  line.literal("{");
  if (options.verbose > 0) {
    line.literal("\"offset\":");
    line.decimal(static_cast<int64_t>(offset));
    line.byte(',');
  }
  line.literal("\"raw\":\"");
  line.at() = json_text::base64_into(line.at(), bytes);
  line.literal("\",\"fault\":\"");
  line.text(why);
  line.literal("\"}\n");
  emit_line();
}

}  // namespace

void dump_json(std::span<const uint8_t> file) {
  const schema& names = loaded_schema();
  line.clear();
  line.room(json_line::field_room);
  line.literal("{\"guide_type\":");
  line.decimal(int32_t{file[0]});
  line.literal("}\n");
  emit_line();
  json_record_sink sink(names, line, options.verbose > 0, options.save_files);
  size_t offset = FIRST_RECORD;
  while (offset < file.size()) {
    const record_result walked = decode_record(file, offset, names, sink);
    const size_t at = offset + RECORD_LENGTH_SIZE;
    if (walked.fault != walk_fault::none) {
      raw_line(file.subspan(offset), at, walk_fault_text(walked.fault));
      end_run();
    }
    if (sink.sound()) {
      emit_line();
    } else {
      char why[64];
      const int size =
          std::snprintf(why, sizeof why, "decoded %lld bytes (should be %lld)",
                        static_cast<long long>(sink.consumed()), static_cast<long long>(walked.next - at));
      raw_line(file.subspan(offset, walked.next - offset), at, {why, static_cast<size_t>(size)});
    }
    offset = walked.next;
  }
}

void json_walk_stopped(const char* reason) {
  flush_listing();
  before_message();
  std::fprintf(stderr, "recdump: %s\n", reason);
  end_run();
}
