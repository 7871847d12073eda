#include "listing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The handlers never change the line they are given, so the line as read
// serves as its own raw copy for the error messages.
int64_t line_num = 0;
const char* line_ptr = "";

line_read read_piece(char (&buffer)[LINE_BUFFER]) { return read_line_piece(buffer, LINE_BUFFER - 1, stdin); }

[[noreturn]] void report(int64_t number, const char* raw, const char* reason) {
  std::fprintf(stderr, "parse error at line %lld: %s\n\t%s\n", static_cast<long long>(number), reason, raw);
  std::exit(1);
}

}  // namespace

void open_listing(const char* path) { (void)path; }

bool next_listing_line(char (&buffer)[LINE_BUFFER], listing_line& line) {
  const line_read read = read_piece(buffer);
  if (read == line_read::none) return false;
  ++line_num;
  line_ptr = buffer;
  std::string_view text(buffer, std::strlen(buffer));
  if (text.ends_with('\n')) text.remove_suffix(1);
  line = {text, read == line_read::whole};
  return true;
}

line_read read_string_piece(char (&piece)[LINE_BUFFER]) { return read_piece(piece); }

void keep_current_line(kept_line& kept) {
  kept.number = line_num;
  std::memcpy(kept.raw.data(), line_ptr, std::strlen(line_ptr) + 1);
}

void parse_error(const char* reason) { report(line_num, line_ptr, reason); }

void parse_error_at(const kept_line& line, const char* reason) {
  report(line.number, line.raw.data(), reason);
}
