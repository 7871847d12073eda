// What the encoder's units share: the listing reader, the error report, the
// record buffer with its framing, and the item encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "line_piece.h"

// Listing lines are read at most 1022 characters at a time; a longer line
// comes in pieces, all but the last of them cut.
constexpr int LINE_BUFFER = 1024;
line_read read_listing_line(char (&line)[LINE_BUFFER]);

// The line being handled: its number among the lines read and its text as read.
extern int64_t line_num;
extern const char* line_ptr;

// Ends the run with status 1, naming the current line and its raw text.
[[noreturn]] void parse_error(const char* reason);
[[noreturn]] void parse_error_at(int64_t line, const char* raw, const char* reason);

int match_type(std::string_view name);
int match_attr(int type, std::string_view name);

// The fields of text between separators: runs of the separator count as one
// and no field is empty.
class fields {
 public:
  fields(std::string_view text, char separator) : rest_(text), separator_(separator) {}

  bool next(std::string_view& field) {
    size_t start = 0;
    while (start < rest_.size() && rest_[start] == separator_) ++start;
    if (start == rest_.size()) return false;
    size_t end = start + 1;
    while (end < rest_.size() && rest_[end] != separator_) ++end;
    field = {rest_.data() + start, end - start};
    rest_.remove_prefix(end);
    return true;
  }

 private:
  std::string_view rest_;
  char separator_;
};

// The record buffer and its framing.
extern int32_t rtype;
bool record_open();
void push_byte(int b);
void push_int(int32_t v);
void push_mem(std::span<const uint8_t> bytes);
void buf_needed(int64_t len);
void start_record(std::string_view line);
void start_subrecord(std::string_view line);
void end_subrecord();
void end_record();
void end_of_listing();

// Writes to standard output; a failed write ends the run with status 1.
void write_output(std::span<const uint8_t> bytes);

// line_ended: whether the line was read whole, up to its line feed.
void add_item(std::string_view line, bool line_ended);
