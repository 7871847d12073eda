// Text from a guide file, a listing or a schema file as a message shows it:
// control characters become escapes, so that a name cannot end a message
// line early, forge another one, or steer the terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

// Writes the shown form of text into out, at most size - 1 characters and a
// terminating zero; a control character is written whole or not at all.
// Returns how many characters of text were shown.
inline size_t show_text(std::string_view text, char* out, size_t size) {
  size_t at = 0;
  size_t taken = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    char escape[5] = {c, '\0'};
    if (c == '\t' || c == '\r') {
      escape[0] = '\\';
      escape[1] = c == '\t' ? 't' : 'r';
      escape[2] = '\0';
    } else if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    }
    const std::string_view piece(escape);
    if (size == 0 || size - 1 - at < piece.size()) break;
    for (const char e : piece) out[at++] = e;
    ++taken;
  }
  if (size > 0) out[at] = '\0';
  return taken;
}

// The room show_text needs for the whole of text: four characters each at most.
constexpr size_t shown_size(size_t text_size) { return 4 * text_size + 1; }
