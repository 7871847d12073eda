// The record buffer: one record is built here until its closing line, since
// its length comes first in the guide file.

#include <cstdlib>
#include <cstring>
#include <limits>

#include "decimal.h"
#include "recpack.h"
#include "schema.h"
#include "varint.h"

int32_t rtype = 0;

namespace {

uint8_t* buf = nullptr;
int32_t buf_len = 0;
int32_t buf_alloc = 0;

constexpr int32_t length_field = 4;

// Where the open record began, for the report of a record never closed.
bool is_open = false;
int64_t record_line = 0;
char record_raw[LINE_BUFFER];

void open_record() {
  is_open = true;
  record_line = line_num;
  std::memcpy(record_raw, line_ptr, std::strlen(line_ptr) + 1);
}

}  // namespace

bool record_open() { return is_open; }

void buf_needed(int64_t len) {
  if (buf_len + len <= buf_alloc) return;
  const int64_t capacity = int64_t{buf_alloc} + len + 4096;
  if (capacity > std::numeric_limits<int32_t>::max()) parse_error("unable to allocate buffer space");
  auto* grown = static_cast<uint8_t*>(std::realloc(buf, static_cast<size_t>(capacity)));
  if (!grown) parse_error("unable to allocate buffer space");
  buf = grown;
  buf_alloc = static_cast<int32_t>(capacity);
}

void push_byte(int b) {
  buf_needed(1);
  buf[buf_len++] = static_cast<uint8_t>(b);
}

void push_int(int32_t v) {
  buf_needed(MAX_INT_SIZE);
  buf_len += encode_int(v, std::span<uint8_t, MAX_INT_SIZE>(buf + buf_len, MAX_INT_SIZE));
}

void push_mem(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  buf_needed(static_cast<int64_t>(bytes.size()));
  std::memcpy(buf + buf_len, bytes.data(), bytes.size());
  buf_len += static_cast<int32_t>(bytes.size());
}

void start_record(std::string_view line) {
  fields split(line, '/');
  std::string_view name;
  std::string_view numbers[3];
  if (!split.next(name) || !split.next(numbers[0]) || !split.next(numbers[1]) || !split.next(numbers[2])) {
    parse_error("bad record start");
  }
  const int type = match_type(name);
  if (type < 0) parse_error("unknown record type");
  if (is_open) parse_error("record line inside an open record");

  rtype = type;
  buf_len = 0;
  buf_needed(length_field);
  buf_len = length_field;
  open_record();
  push_byte(read_decimal(numbers[0]));
  push_int(type);
  push_int(read_decimal(numbers[1]));
  push_int(read_decimal(numbers[2]));
}

void start_subrecord(std::string_view line) {
  constexpr std::string_view marker = "Subrecord ";
  std::string_view text = line;
  text.remove_prefix(line.find(marker) + marker.size());
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) parse_error("bad subrecord");
  const int type = match_type({text.data(), slash});
  if (type < 0) parse_error("bad subrecord type");
  rtype = type;
  if (!is_open) parse_error("subrecord outside a record");

  push_byte(0);
  push_byte(type);
  text.remove_prefix(slash + 1);
  push_int(read_decimal(text));
}

// A subrecord has no end mark: items after its closing line still belong to it.
void end_subrecord() {}

void end_record() {
  if (!is_open) parse_error("record end outside a record");
  push_byte(0);
  const auto length = static_cast<uint32_t>(buf_len - length_field);
  for (int i = 0; i < length_field; ++i)
    buf[i] = static_cast<uint8_t>(length >> (8 * (length_field - 1 - i)));
  write_output({buf, static_cast<size_t>(buf_len)});
  is_open = false;
}

void end_of_listing() {
  if (is_open) parse_error_at(record_line, record_raw, "record not closed at end of input");
}
