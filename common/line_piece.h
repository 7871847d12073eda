// Text read in pieces of a fixed most, as fgets reads it, telling a piece
// cut at that most from one that ends its line. A piece is its text up to its
// first zero byte, so the text alone cannot tell a line that holds one from
// a line cut short.
#pragma once

#include <cstddef>
#include <cstdio>

enum class line_read { none, whole, cut };  // none: end of the input, or a read error

// Reads as fgets(buffer, size, in) does; a piece of size - 1 characters that
// does not end in a line feed is cut.
inline line_read read_line_piece(char* buffer, int size, std::FILE* in) {
  // fgets stores nothing past the zero after the last character it takes, so
  // a mark in the place of a full read's zero shows whether it came to the most.
  const auto full = static_cast<size_t>(size) - 1;
  buffer[full] = '\n';
  if (std::fgets(buffer, size, in) == nullptr) return line_read::none;
  return buffer[full] == '\0' && buffer[full - 1] != '\n' ? line_read::cut : line_read::whole;
}
