#include "record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "decimal.h"
#include "format.h"
#include "grown_buffer.h"
#include "listing.h"
#include "listing_line.h"
#include "schema.h"
#include "varint.h"

namespace {

grown_buffer buf;
int32_t buf_len = 0;
int32_t rtype = 0;

// Whether a record is open, and the line that opened it, for the report of
// a record never closed.
bool is_open = false;
kept_line record_start;

[[noreturn]] void output_error() {
  std::fprintf(stderr, "recpack: standard output: %s\n", std::strerror(errno));
  std::exit(1);
}

void write_output(std::span<const uint8_t> bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) output_error();
}

}  // namespace

int current_type() { return rtype; }
bool record_open() { return is_open; }

// The capacity grows by the request and 4096 bytes more, from the old
// capacity: few allocations for a run of many records.
void buf_needed(int64_t len) {
  if (buf_len + len <= static_cast<int64_t>(buf.capacity())) return;
  const int64_t capacity = static_cast<int64_t>(buf.capacity()) + len + 4096;
  if (capacity > std::numeric_limits<int32_t>::max() || !buf.grow_to(static_cast<size_t>(capacity)))
    parse_error("unable to allocate buffer space");
}

void push_byte(int b) {
  buf_needed(1);
  buf.data()[buf_len++] = static_cast<uint8_t>(b);
}

void push_int(int32_t v) {
  buf_needed(MAX_INT_SIZE);
  buf_len += encode_int(v, std::span<uint8_t, MAX_INT_SIZE>(buf.data() + buf_len, MAX_INT_SIZE));
}

void push_mem(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  buf_needed(static_cast<int64_t>(bytes.size()));
  std::memcpy(buf.data() + buf_len, bytes.data(), bytes.size());
  buf_len += static_cast<int32_t>(bytes.size());
}

void start_record(std::string_view line) {
  record_line_fields parts;
  if (!split_record_line(line, parts)) parse_error("bad record start");
  const int type = match_type(parts.name);
  if (type < 0) parse_error("unknown record type");
  if (is_open) parse_error("record line inside an open record");

  rtype = type;
  buf_len = 0;
  buf_needed(RECORD_LENGTH_SIZE);
  buf_len = RECORD_LENGTH_SIZE;
  is_open = true;
  keep_current_line(record_start);
  push_byte(read_decimal(parts.numbers[0]));
  push_int(type);
  push_int(read_decimal(parts.numbers[1]));
  push_int(read_decimal(parts.numbers[2]));
}

void start_subrecord(std::string_view line) {
  subrecord_line_fields parts;
  if (!split_subrecord_line(line, parts)) parse_error("bad subrecord");
  const int type = match_type(parts.name);
  if (type < 0) parse_error("bad subrecord type");
  rtype = type;
  if (!is_open) parse_error("subrecord outside a record");

  push_byte(0);
  push_byte(type);
  push_int(read_decimal(parts.number));
}

// A subrecord has no end mark: items after its closing line still belong to it.
void end_subrecord() {}

void end_record() {
  if (!is_open) parse_error("record end outside a record");
  push_byte(0);
  write_record_length(record_length_field(buf.data(), RECORD_LENGTH_SIZE),
                      static_cast<uint32_t>(buf_len - static_cast<int32_t>(RECORD_LENGTH_SIZE)));
  write_output({buf.data(), static_cast<size_t>(buf_len)});
  is_open = false;
}

void end_of_listing() {
  if (is_open) parse_error_at(record_start, "record not closed at end of input");
}

void write_guide_type(int32_t value) {
  if (std::putchar(value & 0xFF) == EOF) output_error();
}

void finish_output() {
  if (std::fflush(stdout) != 0) output_error();
}
