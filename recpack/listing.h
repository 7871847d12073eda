// The listing as recpack reads it from standard input: lines taken at most
// 1022 characters at a time, the current line's number and text, and
// parse_error, which names them when a line cannot be packed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "line_piece.h"
#include "listing_line.h"

// A read passes a limit of one less than the buffer, as the lines have always
// been read: at most LINE_PIECE characters, and a longer line comes in pieces.
constexpr int LINE_BUFFER = static_cast<int>(LINE_PIECE) + 2;

struct listing_line {
  std::string_view text;  // up to its first zero byte, without the line feed
  bool whole;             // read up to its line feed, or to the end of the input
};

// Reads the next line into the dispatch's buffer, counts it, and makes it
// the line that a parse error names, until the next call. False at the end
// of the input.
bool next_listing_line(char (&buffer)[LINE_BUFFER], listing_line& line);

// Reads a further piece of a string value, from the same stream: it is not
// counted, and a parse error still names the item line that began the string.
line_read read_string_piece(char (&piece)[LINE_BUFFER]);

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
