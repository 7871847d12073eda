// The record buffer and its framing: a record is built here until its
// closing line, since its length comes first in the guide file; and the
// guide file's bytes on standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The type whose attributes item lines name: that of the record being built,
// or of the subrecord begun last within it.
int current_type();
bool record_open();

void buf_needed(int64_t len);
void push_byte(int b);
void push_int(int32_t v);
void push_mem(std::span<const uint8_t> bytes);
// Room for len more bytes, to be filled in place; push_filled then appends
// the first count of them.
std::span<uint8_t> push_room(int64_t len);
void push_filled(size_t count);

void start_record(std::string_view line);
void start_subrecord(std::string_view line);
void end_subrecord();
void end_record();
// A record still open when the listing ends is an error.
void end_of_listing();

// The guide-type byte, written where its line stands among the records.
void write_guide_type(int32_t value);
// Flushes standard output and puts a -o file in place; a failed write ends
// the run with status 1.
void finish_output();
