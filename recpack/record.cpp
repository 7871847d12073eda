#include "record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "chunked_pack.h"
#include "guidefile/decimal.h"
#include "guidefile/fields.h"
#include "guidefile/format.h"
#include "grown_buffer.h"
#include "listing.h"
#include "guidefile/listing_line.h"
#include "output.h"
#include "schema_file.h"
#include "guidefile/varint.h"

using namespace guidefile;

namespace {

// Each thread that packs has its own, a worker's for its chunk.
thread_local int32_t rtype = 0;

// Whether a record is open, and the line that opened it, for the report of
// a record never closed.
thread_local bool is_open = false;
kept_line record_start;  // the packing in order's: a worker's records are closed

// The line of the first guide-type byte written, 0 while there is none.
int64_t guide_type_line = 0;
int64_t record_before_guide_type = 0;

// Whether the current record's last subrecord is open or has had its
// closing line: only a subrecord line or the record's closing line should
// follow that, as an item line would still land in the subrecord.
enum class subrecord_state { none, open, closed };
thread_local subrecord_state subrecord = subrecord_state::none;

// The packing in order's record block.
grown_buffer record_space;

// On a worker, the bytes of the records packed into its chunk's buffer.
thread_local size_t chunk_packed = 0;

// ---- with -c, the framing lines as printed

// What stands before the words: before "words", valid until the next call.
const char* before_quoted(std::string_view words) {
  static thread_local char what[48];
  std::snprintf(what, sizeof what, "before \"%.*s\"", static_cast<int>(words.size()), words.data());
  return what;
}

// With -c, only indentation may stand before the words that make the line
// what it is; the reason is put together only for a line refused.
[[noreturn]] void refuse_indentation(std::string_view before, std::string_view words) {
  std::string_view text = before;
  skip_space(text);
  if (!text.empty()) parse_error(quote_reason("text", text, before_quoted(words)));
  parse_error(quote_reason("indentation", before, "is not blanks and tabs"));
}

// Without -c, what stands before is passed over.
[[gnu::cold]] void warn_indentation(std::string_view before, std::string_view words) {
  std::string_view text = before;
  skip_space(text);
  if (!text.empty()) {
    warn_guess("text \"%s\" before \"%.*s\" ignored", quoted(text).text, static_cast<int>(words.size()),
               words.data());
  } else {
    warn_guess("indentation \"%s\" is not blanks and tabs: skipped", quoted(before).text);
  }
}

// What stands before the words, which only indentation should: -c refuses
// anything else, and the lenient reading passes it over and says so.
template <bool strict>
void judge_indentation(std::string_view before, std::string_view words) {
  if (is_indentation(before)) [[likely]]
    return;
  if constexpr (strict) {
    refuse_indentation(before, words);
  } else {
    warn_indentation(before, words);
  }
}

std::string_view before_subrecord_marker(std::string_view line) {
  return text_first(line, line.find(SUBRECORD_MARKER));
}

// A record or subrecord line ends in " {" after its last number.
std::string_view before_opening_brace(std::string_view text, const char* reason) {
  if (!text.ends_with(" {")) parse_error(reason);
  text.remove_suffix(2);
  return text;
}

// The record line's numbers between single slashes, the last one up to the
// " {": the lenient split would pass over a leading "/", an empty field and
// a fifth field. There are three slashes at least, as the lenient split
// found four fields.
void split_record_exactly(std::string_view line, std::string_view (&numbers)[3]) {
  if (line.starts_with('/')) parse_error("record line begins with \"/\"");
  std::string_view rest = before_opening_brace(line, "record line does not end in \" {\"");
  rest.remove_prefix(rest.find('/') + 1);
  for (std::string_view& number : std::span(numbers).first(2)) {
    const size_t slash = rest.find('/');
    number = text_first(rest, slash);
    rest.remove_prefix(slash + 1);
  }
  numbers[2] = rest;
}

// Without -c, a record line whose fields do not stand between single
// slashes, the last one up to its end: the lenient split passes over a
// leading "/", an empty field and a fifth field.
bool fields_between_single_slashes(std::string_view line, const record_line_fields& parts) {
  const char* end = line.data() + line.size();
  return parts.name.data() == line.data() && parts.numbers[0].data() == parts.name.end() + 1 &&
         parts.numbers[1].data() == parts.numbers[0].end() + 1 &&
         parts.numbers[2].data() == parts.numbers[1].end() + 1 && parts.numbers[2].end() == end;
}

[[gnu::cold]] void warn_record_line(std::string_view line, const record_line_fields& parts) {
  warn_guess("record line \"%s\" packed as %s/%d/%d/%d", quoted(line).text, quoted(parts.name).text,
             read_decimal(parts.numbers[0]) & 0xFF, read_decimal(parts.numbers[1]),
             read_decimal(parts.numbers[2]));
}

std::string_view without_opening_brace(std::string_view text) {
  const size_t size = text.size();
  if (size >= 2 && text[size - 1] == '{' && text[size - 2] == ' ') text.remove_suffix(2);
  return text;
}

}  // namespace

// The capacity grows by the request and 4096 bytes more, from the old
// capacity: few allocations for a run of many records. Out of the way of
// the appenders, which find room nearly always.
void record_buffer::grow(int64_t len) {
  give_up_if_ahead();
  const int64_t wanted = static_cast<int64_t>(record_space.capacity()) + len + 4096;
  if (wanted > std::numeric_limits<int32_t>::max() || !record_space.grow_to(static_cast<size_t>(wanted)))
    parse_error("unable to allocate buffer space");
  record_buffer::bytes = record_space.data();
  record_buffer::capacity = record_space.capacity();
}

void start_packing_ahead(std::span<uint8_t> output) {
  rtype = 0;
  is_open = false;
  subrecord = subrecord_state::none;
  chunk_packed = 0;
  record_buffer::bytes = output.data();
  record_buffer::capacity = output.size();
  record_buffer::length = 0;
}

size_t records_packed() { return chunk_packed; }

int current_type() { return rtype; }
void take_current_type(int type) { rtype = type; }
bool record_open() { return is_open; }
bool subrecord_closed() { return subrecord == subrecord_state::closed; }
int64_t guide_type_line_number() { return guide_type_line; }
int64_t first_record_line_number() { return record_before_guide_type; }

void push_mem(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  buf_needed(static_cast<int64_t>(bytes.size()));
  std::memcpy(record_buffer::bytes + record_buffer::length, bytes.data(), bytes.size());
  record_buffer::length += static_cast<int32_t>(bytes.size());
}

std::span<uint8_t> push_room(int64_t len) {
  buf_needed(len);
  return {record_buffer::bytes + record_buffer::length, static_cast<size_t>(len)};
}

void push_filled(size_t count) { record_buffer::length += static_cast<int32_t>(count); }

template <bool strict>
void start_record(std::string_view line, [[maybe_unused]] bool whole) {
  if constexpr (strict) check_line_ends(whole);
  record_line_fields parts;
  if (!split_record_line(line, parts)) parse_error("bad record start");
  const int type = schema_names().type_number(parts.name);
  if (type < 0) parse_error("unknown record type");
  if (is_open) parse_error("record line inside an open record");
  if constexpr (strict) {
    if (guide_type_line == 0) parse_error("no guide-type line before the first record");
    // A record line as printed has the fields the lenient split found, the
    // last one up to its " {"; any other is split again, to say what is wrong.
    if (fields_between_single_slashes(line, parts) && parts.numbers[2].ends_with(" {")) [[likely]] {
      parts.numbers[2].remove_suffix(2);
    } else {
      split_record_exactly(line, parts.numbers);
    }
  } else {
    // Workers start only once the guide-type line is read: it is not theirs.
    if (!packing_ahead && guide_type_line == 0 && record_before_guide_type == 0)
      record_before_guide_type = current_line_number();
    if (!fields_between_single_slashes(line, parts)) [[unlikely]]
      warn_record_line(line, parts);
    parts.numbers[2] = without_opening_brace(parts.numbers[2]);
  }
  subrecord = subrecord_state::none;

  rtype = type;
  record_buffer::length = 0;
  buf_needed(RECORD_LENGTH_SIZE);
  record_buffer::length = RECORD_LENGTH_SIZE;
  is_open = true;
  if (!packing_ahead) keep_current_line(record_start);
  push_byte(read_byte<strict>(parts.numbers[0]));
  push_int(type);
  push_int(read_number<strict>(parts.numbers[1]));
  push_int(read_number<strict>(parts.numbers[2]));
}

template <bool strict>
void start_subrecord(std::string_view line, [[maybe_unused]] bool whole) {
  if constexpr (strict) {
    check_line_ends(whole);
    judge_indentation<strict>(before_subrecord_marker(line), SUBRECORD_MARKER);
  }
  subrecord_line_fields parts;
  if (!split_subrecord_line(line, parts)) parse_error("bad subrecord");
  if constexpr (!strict) judge_indentation<strict>(before_subrecord_marker(line), SUBRECORD_MARKER);
  const int type = schema_names().type_number(parts.name);
  if (type < 0) parse_error("bad subrecord type");
  rtype = type;
  if (!is_open) parse_error("subrecord outside a record");

  push_byte(0);
  push_byte(type);
  std::string_view number = parts.number;
  if constexpr (strict) {
    number = before_opening_brace(number, "subrecord line does not end in \" {\"");
  } else {
    number = without_opening_brace(number);
  }
  subrecord = subrecord_state::open;
  push_int(read_number<strict>(number));
}

// A subrecord has no end mark: items after its closing line still belong to it.
template <bool strict>
void end_subrecord(std::string_view line, [[maybe_unused]] bool whole) {
  if constexpr (strict) check_line_ends(whole);
  judge_indentation<strict>(text_first(line, line.size() - 1), std::string_view(&CLOSING_MARK, 1));
  if constexpr (strict) {
    if (subrecord != subrecord_state::open) parse_error("subrecord closing line with no subrecord open");
  } else {
    if (subrecord != subrecord_state::open) [[unlikely]]
      warn_guess("subrecord closing line with no subrecord open: ignored");
  }
  if (subrecord == subrecord_state::open) subrecord = subrecord_state::closed;
}

template <bool strict>
void end_record([[maybe_unused]] std::string_view line, [[maybe_unused]] bool whole) {
  if constexpr (strict) {
    check_line_ends(whole);
    if (line.size() > 1) parse_error(quote_reason("text", text_from(line, 1), "after \"}\""));
  }
  if (!is_open) parse_error("record end outside a record");
  if (!strict && line.size() > 1) [[unlikely]]
    warn_guess("text \"%s\" after \"}\" ignored", quoted(text_from(line, 1)).text);
  push_byte(0);
  write_record_length(
      record_length_field(record_buffer::bytes, RECORD_LENGTH_SIZE),
      static_cast<uint32_t>(record_buffer::length - static_cast<int32_t>(RECORD_LENGTH_SIZE)));
  if (packing_ahead) {
    // The record stays where it was built; the next begins behind it.
    const auto size = static_cast<size_t>(record_buffer::length);
    chunk_packed += size;
    record_buffer::bytes += size;
    record_buffer::capacity -= size;
  } else {
    write_guide({record_buffer::bytes, static_cast<size_t>(record_buffer::length)});
  }
  is_open = false;
  subrecord = subrecord_state::none;
}

template void start_record<false>(std::string_view line, bool whole);
template void start_record<true>(std::string_view line, bool whole);
template void start_subrecord<false>(std::string_view line, bool whole);
template void start_subrecord<true>(std::string_view line, bool whole);
template void end_subrecord<false>(std::string_view line, bool whole);
template void end_subrecord<true>(std::string_view line, bool whole);
template void end_record<false>(std::string_view line, bool whole);
template void end_record<true>(std::string_view line, bool whole);

void end_of_listing(bool refuse_no_guide_type) {
  if (is_open) parse_error_at(record_start, "record not closed at end of input");
  if (guide_type_line != 0) return;
  constexpr const char* no_guide_type = "no guide-type line: the output is not a guide file";
  if (!refuse_no_guide_type) return warn_listing(no_guide_type);
  report_warnings_not_shown();
  std::fprintf(stderr, "recpack: %s\n", no_guide_type);
  std::exit(1);
}

void write_guide_type(int32_t value) {
  if (guide_type_line == 0) guide_type_line = current_line_number();
  const auto byte = static_cast<uint8_t>(value & 0xFF);
  write_guide({&byte, 1});
}

void finish_output() {
  flush_guide();
  commit_output();
}
