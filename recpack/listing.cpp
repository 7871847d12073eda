#include "listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report.h"
#include "shown_text.h"

namespace {

// The listing is read through a buffer of its own, in large reads; lines are
// taken from it in the pieces a line read of 1022 characters would give.
constexpr size_t piece_most = LINE_PIECE;
constexpr size_t input_capacity = size_t{64} * 1024;

struct listing_input {
  int fd = STDIN_FILENO;
  const char* name = "standard input";
  std::array<char, input_capacity> bytes;
  size_t at = 0;
  size_t end = 0;
  // Where the next zero byte stands, at or after at, or end when none does:
  // zero bytes are rare, so the buffer is searched for them once per read,
  // not once per line.
  size_t next_zero = 0;
  bool at_end = false;
};
listing_input input;

void find_next_zero(size_t from) {
  const char* start = input.bytes.data() + from;
  const void* zero = std::memchr(start, '\0', input.end - from);
  input.next_zero = zero ? from + static_cast<size_t>(static_cast<const char*>(zero) - start) : input.end;
}

// The line that the dispatch is handling, numbered, in a copy of its own:
// its handlers read it while the string reader reads on through the input
// buffer, and a parse error names it as read.
kept_line current;
size_t current_size = 0;

[[noreturn]] void read_error(int error) {
  std::fprintf(stderr, "recpack: %s: %s\n", input.name, std::strerror(error));
  std::exit(1);
}

// Moves what is left to the front and reads more behind it; false once the
// input has ended.
bool fill_input() {
  if (input.at_end) return false;
  std::memmove(input.bytes.data(), input.bytes.data() + input.at, input.end - input.at);
  input.end -= input.at;
  input.next_zero -= input.at;
  input.at = 0;
  for (;;) {
    const size_t old_end = input.end;
    const ssize_t got = read(input.fd, input.bytes.data() + old_end, input.bytes.size() - old_end);
    if (got > 0) {
      input.end += static_cast<size_t>(got);
      if (input.next_zero == old_end) find_next_zero(old_end);
      return true;
    }
    if (got == 0) {
      input.at_end = true;
      return false;
    }
    if (errno != EINTR) read_error(errno);
  }
}

// The piece at the front of the input: size characters of it, or through
// the line feed found among them. It is cut when it holds 1022 characters
// and does not end in a line feed, as a line read would leave it; its text
// ends before its line feed or its first zero byte.
void cut_piece(size_t size, const char* newline, listing_line& piece) {
  const char* start = input.bytes.data() + input.at;
  const size_t length = newline ? static_cast<size_t>(newline - start) + 1 : size;
  const size_t before_zero = input.next_zero - input.at;
  input.at += length;
  piece.raw = {start, length};
  piece.whole = newline || length < piece_most;
  if (input.next_zero < input.at) {
    piece.text = {start, before_zero};
    find_next_zero(input.at);
  } else {
    piece.text = {start, newline ? length - 1 : length};
  }
}

const char* newline_within(size_t size) {
  return static_cast<const char*>(std::memchr(input.bytes.data() + input.at, '\n', size));
}

// A piece that may go on past the size characters read so far, which hold
// no line feed. False at the end of the input.
bool take_piece_reading_on(size_t size, listing_line& piece) {
  const char* newline = nullptr;
  while (!newline && size < piece_most && fill_input()) {
    size = std::min(input.end - input.at, piece_most);
    newline = newline_within(size);
  }
  if (size == 0) return false;
  cut_piece(size, newline, piece);
  return true;
}

// The next piece: through the next line feed, or 1022 characters, or what is
// left before the end of the input; it stays in the input buffer until the
// next read. A piece already read whole is found with one search.
bool take_piece(listing_line& piece) {
  const size_t size = std::min(input.end - input.at, piece_most);
  const char* newline = newline_within(size);
  if (!newline && size < piece_most) return take_piece_reading_on(size, piece);
  cut_piece(size, newline, piece);
  return true;
}

// Whether the line of a piece cut at a read's most goes on past it: a line
// of exactly 1022 characters leaves only its line feed for the next read.
bool cut_line_goes_on() {
  if (input.at == input.end && !fill_input()) return false;
  return input.bytes[input.at] != '\n';
}

// Whether the last piece checked was cut right after a carriage return: a
// line feed alone then ends that line with both.
bool cut_after_carriage_return = false;

char reason_text[256];

[[noreturn]] void report(int64_t number, const char* raw, const char* reason) {
  std::fprintf(stderr, "parse error at line %lld: %s\n\t%s\n", static_cast<long long>(number), reason, raw);
  std::exit(1);
}

}  // namespace

void open_listing(const char* path) {
  if (!path || std::strcmp(path, "-") == 0) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_errno(path, errno);
    std::exit(1);
  }
  input.fd = fd;
  input.name = path;
}

bool next_listing_line(listing_line& line) {
  listing_line piece;
  if (!take_piece(piece)) return false;
  ++current.number;
  char* const copy = current.raw.data();
  current_size = piece.raw.size();
  std::memcpy(copy, piece.raw.data(), current_size);
  copy[current_size] = '\0';
  line = {{copy, piece.text.size()}, {copy, current_size}, piece.whole};
  return true;
}

bool read_string_piece(listing_line& piece) { return take_piece(piece); }

int64_t current_line_number() { return current.number; }

void keep_current_line(kept_line& kept) {
  kept.number = current.number;
  std::memcpy(kept.raw.data(), current.raw.data(), current_size + 1);
}

void parse_error(const char* reason) { report(current.number, current.raw.data(), reason); }

void parse_error_at(const kept_line& line, const char* reason) {
  report(line.number, line.raw.data(), reason);
}

// Control characters are shown as escapes: a carriage return or a tab
// printed as it is would not be seen in the message.
const char* quote_reason(std::string_view before, std::string_view text, std::string_view after) {
  constexpr size_t longest = 40;
  char shown[shown_size(longest)];
  show_text(text.substr(0, std::min(text.size(), longest)), shown, sizeof shown);
  std::snprintf(reason_text, sizeof reason_text, "%.*s \"%s%s\" %.*s", static_cast<int>(before.size()),
                before.data(), shown, text.size() > longest ? "..." : "", static_cast<int>(after.size()),
                after.data());
  return reason_text;
}

void check_piece(const listing_line& piece) {
  const size_t line_feed = piece.raw.ends_with('\n') ? 1 : 0;
  if (piece.text.size() + line_feed != piece.raw.size()) parse_error("zero byte in the line");
  if (piece.raw.ends_with("\r\n") || (piece.raw == "\n" && cut_after_carriage_return))
    parse_error("carriage return before the line feed");
  cut_after_carriage_return = !piece.whole && piece.raw.ends_with('\r');
}

void check_line_ends(bool whole) {
  if (!whole && cut_line_goes_on()) parse_error("line longer than 1022 characters");
}

int32_t read_plain_number(std::string_view text) {
  const plain_decimal number = read_plain_decimal(text);
  if (number.form == plain_form::not_plain)
    parse_error(quote_reason("number", text, "is not a plain decimal"));
  if (number.form == plain_form::out_of_range)
    parse_error(quote_reason("number", text, "is outside the signed 32-bit range"));
  return number.value;
}

int32_t read_plain_byte(std::string_view text) {
  const plain_decimal number = read_plain_decimal(text);
  if (number.form == plain_form::not_plain)
    parse_error(quote_reason("number", text, "is not a plain decimal"));
  if (number.form == plain_form::out_of_range || number.value < 0 || number.value > 255)
    parse_error(quote_reason("number", text, "is outside 0 to 255"));
  return number.value;
}
