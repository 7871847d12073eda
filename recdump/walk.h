// The record walk: how the records of a guide file become the lines of its
// listing. recdump.cpp builds it for the walks in the file's order (the
// plain dump, the guard, and the two at once); walk_chunk.cpp builds the
// plain dump once more for the workers, in a unit of its own, so that the
// compiler inlines into each walk as much as it would were it the only one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "check.h"
#include "chunked_walk.h"
#include "guidefile/cursor.h"
#include "extract.h"
#include "guidefile/format.h"
#include "guidefile/listing_forms.h"
#include "output.h"
#include "schema_file.h"
#include "guidefile/varint.h"

namespace record_walk {

using namespace guidefile;

// What the walks read and keep, set and read by recdump.cpp as well.
extern int verbose;
extern bool save_files;
// The record being decoded, as the record-position line names it.
extern int64_t record_offset;
// The value of the latest string item anywhere in the file: it names the
// attached files that follow it. A view into the mapping, which outlives it.
extern std::optional<std::string_view> last_string;

// A record of the plain dump on a worker, its lines into lines.
int64_t decode_record_in_chunk(std::span<const uint8_t> file, int64_t offset, chunk_lines& lines);

// The walk itself is each unit's own, so that the compiler inlines it into
// its callers as it would a function of the unit.
namespace {

// What the decoder prints: the listing's lines, then its own diagnostics,
// which are no part of the listing.
namespace format {
constexpr line_format guide_type = listing_form::guide_type;
constexpr line_format record = listing_form::record;
constexpr line_format record_item_indent = listing_form::record_item_indent;
constexpr line_format subrecord = listing_form::subrecord;
constexpr line_format subrecord_item_indent = listing_form::subrecord_item_indent;
constexpr line_format int_item = listing_form::int_item;
constexpr line_format string_item = listing_form::string_item;
constexpr line_format link_item_with_subnumber = listing_form::link_item_with_subnumber;
constexpr line_format link_item = listing_form::link_item;
constexpr line_format file_item = listing_form::file_item;
constexpr line_format subrecord_end = listing_form::subrecord_end;
constexpr line_format record_end = listing_form::record_end;
constexpr line_format line_goes_on = "";

constexpr line_format record_position = "\n# Record at 0x%x of size %d\n";
constexpr line_format tag_prefix = "[%02x:%d/%d] ";
constexpr line_format kind_mismatch = "BAD ATTRIBUTE %d ";
constexpr line_format decoded_length = "ERROR: decoded %d bytes (should be %d)\n";
constexpr line_format walk_stopped = "ERROR: record at 0x%x: %s\n";
}  // namespace format

inline padded_text type_name(int64_t type, unknown_name_buffer& buffer) {
  if (type >= 0 && type < MAX_TYPES) return {loaded_schema().types()[static_cast<size_t>(type)]};
  return {unknown_name(static_cast<uint32_t>(type), buffer)};
}

// Types past the tables have no schema: their attributes are unnamed ints.
inline const attr_def& attr_slot(int type, int attr) {
  return loaded_schema().attr(type, attr);
}

inline std::string_view up_to_zero(std::span<const uint8_t> text) {
  const auto* chars = reinterpret_cast<const char*>(text.data());
  const void* zero = std::memchr(chars, 0, text.size());
  return {chars, zero ? static_cast<size_t>(static_cast<const char*>(zero) - chars) : text.size()};
}

// The walk is built four times. The plain dump prints the listing and saves
// the attached files, with no test of -c to pay for on any line. The guard
// judges each line as it prints it; with -f, whose saves change the folder
// that the guard looks at, it judges on a pass of its own once the saves are
// done, and prints nothing there. A worker of a plain dump spread over
// threads puts one chunk's lines into its own buffer, and keeps none of the
// state that goes from one record to the next: that is for the walks in the
// file's order.
enum class walk { dump, guard, dump_and_guard, dump_chunk };
constexpr bool prints(walk how) { return how != walk::guard; }
constexpr bool checks(walk how) { return how == walk::guard || how == walk::dump_and_guard; }
constexpr bool in_order(walk how) { return how != walk::dump_chunk; }

// Where the worker on this thread puts its chunk's lines.
inline thread_local chunk_lines* worker_lines = nullptr;

// The guard counts the lines that the walk prints, so that each of its
// reasons can name its line of the listing. Of the texts a line is made of,
// only a string's value can hold a line feed: names come from the schema
// file's lines, which end at one. Strings seldom hold a line feed, so most
// take one search that finds none.
inline int64_t line_feeds(std::string_view text) {
  if (text.empty()) return 0;
  int64_t count = 0;
  const char* const end = text.data() + text.size();
  for (const char* at = text.data();
       (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))); ++at)
    ++count;
  return count;
}
constexpr int64_t line_feeds(padded_text) { return 0; }
constexpr int64_t line_feeds(int64_t) { return 0; }

template <walk how, line_format F, typename... Args>
void print(Args... args) {
  constexpr auto format_line_feeds = static_cast<int64_t>(std::count(F.text, F.text + F.view().size(), '\n'));
  if constexpr (checks(how)) check_lines((format_line_feeds + ... + line_feeds(args)));
  if constexpr (!in_order(how)) {
    emit_into<F>(*worker_lines, args...);
  } else if constexpr (prints(how)) {
    emit<F>(args...);
  }
}

template <walk how>
int32_t grab_int(cursor& at, int_field what) {
  if constexpr (checks(how)) {
    const int64_t from = at.position();
    const int32_t value = at.grab_int();
    const std::span<const uint8_t> bytes = at.bytes_since(from);
    if (!read_in_writer_form(static_cast<int>(bytes.size()), bytes[0], value)) check_int(bytes, value, what);
    return value;
  } else {
    return at.grab_int();
  }
}

template <walk how>
std::span<const uint8_t> grab_string(cursor& at) {
  const int32_t length = grab_int<how>(at, int_field::string_length);
  if (length < 0) decode_error("negative string length");
  return at.grab_bytes(length);
}

template <walk how, line_format start>
void decode_string_item(cursor& at, padded_text name) {
  const std::span<const uint8_t> bytes = grab_string<how>(at);
  if constexpr (checks(how)) check_string(bytes, name.text.size());
  const std::string_view text = up_to_zero(bytes);
  if constexpr (in_order(how)) last_string = text;
  print<how, joined<start, format::string_item>()>(name, text);
  if constexpr (prints(how) && in_order(how)) {
    if (save_files) rename_tmpfile(text);
  }
}

template <walk how, line_format start>
void decode_link_item(cursor& at, padded_text name) {
  const int32_t link_type = grab_int<how>(at, int_field::link_type);
  if constexpr (checks(how)) check_link_type(link_type);
  const int32_t link_number = grab_int<how>(at, int_field::link_number);
  unknown_name_buffer wide_name;
  if (link_number == 1) {
    const int32_t subnumber = grab_int<how>(at, int_field::link_subnumber);
    print<how, joined<start, format::link_item_with_subnumber>()>(name, type_name(link_type, wide_name), link_number,
                                                                  subnumber);
  } else {
    print<how, joined<start, format::link_item>()>(name, type_name(link_type, wide_name), link_number);
  }
}

template <walk how, line_format start>
void decode_file_item(cursor& at, padded_text name, int64_t record_end) {
  const int32_t form = grab_int<how>(at, int_field::file_form);
  const int32_t block_size = grab_int<how>(at, int_field::block_size);
  const int32_t block_count = form == 2 ? grab_int<how>(at, int_field::block_count) : 1;
  const int64_t size = int64_t{block_count} * block_size;
  if (size < 0) decode_error("negative file size");
  const std::span<const uint8_t> contents = at.grab_bytes(size);
  if constexpr (checks(how)) check_file(form, block_count, contents, last_string);
  print<how, joined<start, format::file_item>()>(name, block_count, block_size);
  if constexpr (prints(how) && in_order(how)) {
    // A reader of the listing sees how far the walk has come during a long save.
    if (save_files) {
      flush_listing();
      save_file(last_string.value_or(TMPFILE_NAME), contents, at.position() <= record_end);
    }
  }
}

template <walk how, line_format start>
void decode_value(cursor& at, int32_t kind, padded_text name, int64_t record_end) {
  switch (kind) {
    case KIND_INT:
      print<how, joined<start, format::int_item>()>(name, grab_int<how>(at, int_field::value));
      break;
    case KIND_STRING: decode_string_item<how, start>(at, name); break;
    case KIND_OBJECT: decode_link_item<how, start>(at, name); break;
    case KIND_FILE: decode_file_item<how, start>(at, name, record_end); break;
  }
}

// Most item lines are the indent, the name and the value: those are put
// together as one line. The rare ones with more between the indent and the
// name go piece by piece.
template <walk how, line_format indent>
void decode_item(cursor& at, int type, uint8_t tag, int64_t record_end) {
  const int attr = tag_attr(tag);
  const int32_t kind = tag_kind(tag);
  const attr_def& slot = attr_slot(type, attr);
  if constexpr (checks(how)) check_item(type, attr, kind, slot);
  const padded_text name{slot.name};
  if (verbose < 2 && kind == slot.kind) return decode_value<how, indent>(at, kind, name, record_end);

  print<how, indent>();
  if (verbose >= 2) print<how, format::tag_prefix>(tag, int32_t{attr}, kind);
  if (kind != slot.kind) print<how, format::kind_mismatch>(slot.kind);
  decode_value<how, format::line_goes_on>(at, kind, name, record_end);
}

template <walk how>
void decode_subrecord(cursor& at, int64_t record_end) {
  const uint8_t type = at.grab_byte();
  if constexpr (checks(how)) check_subrecord(type);
  const int32_t number = grab_int<how>(at, int_field::subrecord_integer);
  unknown_name_buffer unused;
  print<how, format::subrecord>(type_name(type, unused), number);
  while (at.position() < record_end && !at.at_zero()) {
    const uint8_t tag = at.grab_byte();
    decode_item<how, format::subrecord_item_indent>(at, type, tag, record_end);
  }
  print<how, format::subrecord_end>();
}

template <walk how>
void prog_decode(cursor at, int32_t length) {
  const int64_t start = at.position();
  const int64_t end = start + length;
  const uint8_t header = at.grab_byte();
  const int32_t type_value = grab_int<how>(at, int_field::record_type);
  if constexpr (checks(how)) check_record_type(type_value);
  const int type = type_value & 0xFF;
  const int32_t first = grab_int<how>(at, int_field::first_header);
  const int32_t second = grab_int<how>(at, int_field::second_header);
  unknown_name_buffer unused;
  print<how, format::record>(type_name(type, unused), header, first, second);

  [[maybe_unused]] bool terminated = false;
  while (at.position() < end) {
    const uint8_t tag = at.grab_byte();
    if (tag != 0) {
      decode_item<how, format::record_item_indent>(at, type, tag, end);
    } else if (at.position() < end) {
      decode_subrecord<how>(at, end);
    } else if constexpr (checks(how)) {
      terminated = true;
    }
  }
  const int64_t consumed = at.position() - start;
  if constexpr (checks(how)) check_record_end(terminated, consumed, length);
  if (consumed != length) print<how, format::decoded_length>(consumed, int64_t{length});
  print<how, format::record_end>();
}

// The record whose length field stands at offset; returns the offset after
// it. Always inline, into the loop that walks records: the compiler would
// otherwise keep it apart, and inline much less into it.
template <walk how>
[[gnu::always_inline]] inline int64_t decode_record(std::span<const uint8_t> file, int64_t offset) {
  if constexpr (in_order(how)) record_offset = offset + int64_t{RECORD_LENGTH_SIZE};
  if constexpr (checks(how)) check_record(record_offset);
  if (file.size() - static_cast<size_t>(offset) < RECORD_LENGTH_SIZE)
    decode_error("length field runs past the end of the file");
  const int32_t length =
      read_record_length(file.subspan(static_cast<size_t>(offset)).first<RECORD_LENGTH_SIZE>());
  offset += int64_t{RECORD_LENGTH_SIZE};
  if (verbose >= 1) print<how, format::record_position>(offset, length);
  if (length < 0) decode_error("negative record length");
  if (length > static_cast<int64_t>(file.size()) - offset) decode_error("runs past the end of the file");
  prog_decode<how>(cursor(file, offset), length);
  return offset + length;
}

// The records from the one at from on, up to to. One function for each
// walk, whatever part of the file it walks, as the compiler inlines the
// walk of a record into its only caller.
template <walk how>
void decode_records(std::span<const uint8_t> file, int64_t from, int64_t to) {
  for (int64_t offset = from; offset < to;) offset = decode_record<how>(file, offset);
}

template <walk how>
void guide_decode(std::span<const uint8_t> file) {
  print<how, format::guide_type>(file[0]);
  decode_records<how>(file, 1, static_cast<int64_t>(file.size()));
}

}  // namespace
}  // namespace record_walk
