#include "listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "progress.h"
#include "report.h"

using namespace guidefile;

namespace {

// The listing is read through a buffer of its own, in large reads (fewer
// system calls and page-cache walks than smaller ones); lines are
// taken from it in the pieces a line read of 1022 characters would give.
constexpr size_t piece_most = LINE_PIECE;
constexpr size_t input_capacity = size_t{256} * 1024;

struct listing_input {
  listing_feed feed = nullptr;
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
  // Where the line that the dispatch is handling stands. It stays there,
  // unmoved, until the next line is taken: its handlers read it while the
  // string reader reads on, and a parse error names it as read.
  size_t line_at = 0;
  size_t line_end = 0;
  uint64_t bytes_read = 0;   // from the descriptor
  uint64_t bytes_taken = 0;  // as lines, here or by the workers of a packing in chunks
  int error = 0;             // of the read that failed
};
listing_input input;

void find_next_zero(size_t from) {
  const char* start = input.bytes.data() + from;
  const void* zero = std::memchr(start, '\0', input.end - from);
  input.next_zero = zero ? from + static_cast<size_t>(static_cast<const char*>(zero) - start) : input.end;
}

[[noreturn]] void read_error(int error) {
  before_message();
  std::fprintf(stderr, "recpack: %s: %s\n", input.name, std::strerror(error));
  std::exit(1);
}

ssize_t read_more(char* into, size_t room) {
  if (input.feed != nullptr) return input.feed({into, room});
  const ssize_t got = read(input.fd, into, room);
  if (got > 0) input.bytes_read += static_cast<uint64_t>(got);
  return got;
}

// The room that the bytes not yet taken move into before a read: the whole
// buffer, or the larger side of the current line, which is never moved.
struct free_room {
  size_t from;
  size_t to;
};

free_room room_for_reading() {
  const size_t before_line = input.line_at;
  const size_t after_line = input.bytes.size() - input.line_end;
  if (input.line_at == input.line_end) return {0, input.bytes.size()};
  if (before_line > after_line) return {0, input.line_at};
  return {input.line_end, input.bytes.size()};
}

// Moves what is left to the start of the room for reading and reads more
// behind it; false once the input has ended, or with error set when a
// read failed. What is left is always less
// than a piece, and either side of the line has room for many.
bool fill_input() {
  if (input.at_end) return false;
  const free_room room = room_for_reading();
  const size_t left = input.end - input.at;
  std::memmove(input.bytes.data() + room.from, input.bytes.data() + input.at, left);
  input.next_zero = input.next_zero - input.at + room.from;
  input.at = room.from;
  input.end = room.from + left;
  for (;;) {
    const size_t old_end = input.end;
    const ssize_t got = read_more(input.bytes.data() + old_end, room.to - old_end);
    if (got > 0) {
      input.end += static_cast<size_t>(got);
      if (input.next_zero == old_end) find_next_zero(old_end);
      return true;
    }
    if (got == 0) {
      input.at_end = true;
      return false;
    }
    if (errno != EINTR) {
      input.error = errno;
      return false;
    }
  }
}

const char* newline_within(size_t size) {
  return static_cast<const char*>(std::memchr(input.bytes.data() + input.at, '\n', size));
}

// Reads on while the piece at the front may go on past what has been read:
// its size characters so far hold no line feed. False at the end of the
// input, with nothing left.
bool read_on_for_piece(size_t& size, const char*& newline) {
  while (!newline && size < piece_most && fill_input()) {
    size = std::min(input.end - input.at, piece_most);
    newline = newline_within(size);
  }
  return size != 0;
}

// The next piece: through the next line feed, or 1022 characters, or what is
// left before the end of the input; it stays in the input buffer until the
// next read. A piece already read whole is found with one search. It is cut
// when it holds 1022 characters and does not end in a line feed, as a line
// read would leave it; its text ends before its line feed or its first zero
// byte.
bool take_piece(listing_piece& piece) {
  size_t size = std::min(input.end - input.at, piece_most);
  const char* newline = newline_within(size);
  if (!newline && size < piece_most && !read_on_for_piece(size, newline)) return false;

  const char* start = input.bytes.data() + input.at;
  const size_t length = newline ? static_cast<size_t>(newline - start) + 1 : size;
  const size_t before_zero = input.next_zero - input.at;
  input.at += length;
  input.bytes_taken += length;
  note_progress(input.bytes_taken);
  piece.raw = {start, length};
  piece.whole = newline || length < piece_most;
  if (input.next_zero < input.at) {
    piece.text = {start, before_zero};
    find_next_zero(input.at);
  } else {
    piece.text = {start, newline ? length - 1 : length};
  }
  return true;
}

read_on answer_at_end() { return input.error != 0 ? read_on::cannot : read_on::no; }

class reading_on final : public listing_source {
 public:
  read_on next_piece(listing_piece& piece) override { return take_piece(piece) ? read_on::yes : answer_at_end(); }

  // A line of exactly LINE_PIECE characters leaves only its line feed for
  // the next read.
  read_on cut_line_goes_on() override {
    if (input.at == input.end && !fill_input()) return answer_at_end();
    return input.bytes[input.at] != '\n' ? read_on::yes : read_on::no;
  }
};
reading_on read_on_source;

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

bool next_listing_line(listing_piece& line) {
  if (!take_piece(line)) {
    if (input.error != 0) listing_read_failed();
    return false;
  }
  input.line_at = static_cast<size_t>(line.raw.data() - input.bytes.data());
  input.line_end = input.line_at + line.raw.size();
  return true;
}

listing_source& listing_read_on() { return read_on_source; }
void listing_read_failed() { read_error(input.error); }
void feed_listing_from(listing_feed feed) { input.feed = feed; }
ssize_t read_listing(std::span<char> into) { return read_more(into.data(), into.size()); }
bool listing_drained() { return input.at == input.end; }
uint64_t listing_bytes_read() { return input.bytes_read; }
void listing_taken_elsewhere(size_t bytes) {
  input.bytes_taken += bytes;
  note_progress(input.bytes_taken);
}
int listing_descriptor() { return input.fd; }
const char* listing_name() { return input.name; }

