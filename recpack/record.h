// The record buffer and its framing: a record is built here until its
// closing line, since its length comes first in the guide file; and the
// guide file's bytes on standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "guidefile/varint.h"

using namespace guidefile;

// The type whose attributes item lines name: that of the record being built,
// or of the subrecord begun last within it. Between records, that of the
// last one; the packing in order takes it over from a worker's chunk.
int current_type();
void take_current_type(int type);
bool record_open();
// With -c: whether a subrecord's closing line has come since the subrecord
// line, so that an item line would land in that subrecord.
bool subrecord_closed();

// The record being built, from its length field on, on this thread. Its
// appenders are on the path of every line, so they are inline here. The
// packing in order builds it in a block of its own that grows; a worker
// builds it in place in its chunk's buffer, which does not.
namespace record_buffer {
inline thread_local uint8_t* bytes = nullptr;
inline thread_local size_t capacity = 0;
inline thread_local int32_t length = 0;
// Makes room for len more bytes, or ends the run when there is no memory.
[[gnu::cold]] void grow(int64_t len);
}  // namespace record_buffer

inline void buf_needed(int64_t len) {
  if (record_buffer::length + len > static_cast<int64_t>(record_buffer::capacity)) [[unlikely]]
    record_buffer::grow(len);
}

inline void push_byte(int b) {
  buf_needed(1);
  record_buffer::bytes[record_buffer::length++] = static_cast<uint8_t>(b);
}

inline void push_int(int32_t v) {
  buf_needed(MAX_INT_SIZE);
  record_buffer::length += encode_int(
      v, std::span<uint8_t, MAX_INT_SIZE>(record_buffer::bytes + record_buffer::length, MAX_INT_SIZE));
}

void push_mem(std::span<const uint8_t> bytes);
// Room for len more bytes, to be filled in place; push_filled then appends
// the first count of them.
std::span<uint8_t> push_room(int64_t len);
void push_filled(size_t count);

// The framing lines; whole: whether the line was read whole, up to its line
// feed. strict: the reading of recpack -c, which also refuses what the
// lenient reading would change, drop or guess.
template <bool strict>
void start_record(std::string_view line, bool whole);
template <bool strict>
void start_subrecord(std::string_view line, bool whole);
template <bool strict>
void end_subrecord(std::string_view line, bool whole);
template <bool strict>
void end_record(std::string_view line, bool whole);
// A record still open when the listing ends is an error. A listing without
// a guide-type line gives no guide file: refused, with status 1, when the
// run is to check the listing or to put a guide file in place, else a warning.
void end_of_listing(bool refuse_no_guide_type);

// A worker starts each chunk between records, with no type named yet, and
// packs the chunk's records one after another into output, where they
// stay; records_packed is the size of those done.
void start_packing_ahead(std::span<uint8_t> output);
size_t records_packed();

// The guide-type byte, written where its line stands among the records.
void write_guide_type(int32_t value);
// The line of the first guide-type byte written, 0 while there is none.
int64_t guide_type_line_number();
// The line of the first record begun before any guide-type line, or 0.
int64_t first_record_line_number();
// Flushes standard output and puts a -o file in place; a failed write ends
// the run with status 1.
void finish_output();
