#include "listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace {

// The listing is read through a buffer of its own, in large reads; lines are
// taken from it in the pieces a line read of 1022 characters would give.
constexpr size_t piece_most = LINE_BUFFER - 2;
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

// The handlers never change the line they are given, so the line as read
// serves as its own raw copy for the error messages.
int64_t line_num = 0;
const char* line_ptr = "";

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

// The next piece: through the next line feed, or 1022 characters, or what is
// left before the end of the input; it stays in the input buffer until the
// next read. It is cut when it holds 1022 characters and does not end in a
// line feed, as a line read would leave it. text is the piece up to its
// first zero byte.
line_read take_piece(std::string_view& piece, std::string_view& text) {
  const auto newline_within = [](size_t span) {
    return static_cast<const char*>(std::memchr(input.bytes.data() + input.at, '\n', span));
  };
  size_t span = std::min(input.end - input.at, piece_most);
  const char* newline = newline_within(span);
  // The piece may go on past what has been read so far.
  while (!newline && span < piece_most && fill_input()) {
    span = std::min(input.end - input.at, piece_most);
    newline = newline_within(span);
  }
  if (span == 0) {
    piece = text = {};
    return line_read::none;
  }

  const char* start = input.bytes.data() + input.at;
  const size_t length = newline ? static_cast<size_t>(newline - start) + 1 : span;
  piece = {start, length};
  text = piece.substr(0, std::min(length, input.next_zero - input.at));
  input.at += length;
  if (input.next_zero < input.at) find_next_zero(input.at);
  return length == piece_most && !newline ? line_read::cut : line_read::whole;
}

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

bool next_listing_line(char (&buffer)[LINE_BUFFER], listing_line& line) {
  std::string_view piece;
  std::string_view read_text;
  const line_read read = take_piece(piece, read_text);
  if (read == line_read::none) return false;
  ++line_num;
  std::memcpy(buffer, piece.data(), piece.size());
  buffer[piece.size()] = '\0';
  line_ptr = buffer;
  std::string_view text(buffer, read_text.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  line = {text, read == line_read::whole};
  return true;
}

line_read read_string_piece(std::string_view& text) {
  std::string_view piece;
  return take_piece(piece, text);
}

void keep_current_line(kept_line& kept) {
  kept.number = line_num;
  std::memcpy(kept.raw.data(), line_ptr, std::strlen(line_ptr) + 1);
}

void parse_error(const char* reason) { report(line_num, line_ptr, reason); }

void parse_error_at(const kept_line& line, const char* reason) {
  report(line.number, line.raw.data(), reason);
}
