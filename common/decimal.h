// The lenient decimal reading shared by the schema file and the listing:
// optional white space, optional sign, digits; stops at the first other
// character; no digits reads as 0; out of range reads as the nearest end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// White space as the POSIX locale has it.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline void skip_space(std::string_view& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  text.remove_prefix(i);
}

struct decimal {
  int32_t value;
  size_t length;  // characters taken, white space and sign included
  bool has_digits;
};

decimal scan_decimal(std::string_view text);

inline int32_t read_decimal(std::string_view text) { return scan_decimal(text).value; }
