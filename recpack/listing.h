// The listing as recpack reads it: lines taken at most 1022 characters at a
// time, the current line's number and text, and parse_error, which names
// them when a line cannot be packed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "line_piece.h"

// A read takes at most two less than the buffer: the 1022 characters that
// listings have always been read in, and the zero after them. A longer line
// comes in pieces.
constexpr int LINE_BUFFER = 1024;

// Reads the listing from path, or from standard input when path is null or
// "-". A file that cannot be opened ends the run with status 1.
void open_listing(const char* path);

struct listing_line {
  std::string_view text;  // up to its first zero byte, without the line feed
  bool whole;             // read up to its line feed, or to the end of the input
};

// Makes the file at path the listing that the lines are read from; nullptr
// or "-" keeps standard input.
void open_listing(const char* path);

// Reads the next line into the dispatch's buffer, counts it, and makes it
// the line that a parse error names, until the next call. False at the end
// of the input; a read error ends the run with status 1.
bool next_listing_line(char (&buffer)[LINE_BUFFER], listing_line& line);

// Reads a further piece of a string value, from the same input: it is not
// counted, and a parse error still names the item line that began the
// string. text is the piece up to its first zero byte, line feed included,
// valid until the next read.
line_read read_string_piece(std::string_view& text);

// A line kept for a report made after later lines have been read.
struct kept_line {
  int64_t number = 0;
  std::array<char, LINE_BUFFER> raw{};
};
void keep_current_line(kept_line& kept);

// Ends the run with status 1, naming the current line (or a kept one) and
// its text as read.
[[noreturn]] void parse_error(const char* reason);
[[noreturn]] void parse_error_at(const kept_line& line, const char* reason);
