#include "listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunked_pack.h"
#include "report.h"
#include "shown_text.h"
#include "warnings.h"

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
  uint64_t bytes_read = 0;  // from the descriptor
};
listing_input input;

void find_next_zero(size_t from) {
  const char* start = input.bytes.data() + from;
  const void* zero = std::memchr(start, '\0', input.end - from);
  input.next_zero = zero ? from + static_cast<size_t>(static_cast<const char*>(zero) - start) : input.end;
}

// The current line, numbered, as the dispatch was given it.
int64_t line_num = 0;
listing_line current{};

[[noreturn]] void read_error(int error) {
  std::fprintf(stderr, "recpack: %s: %s\n", input.name, std::strerror(error));
  std::exit(1);
}

ssize_t read_more(char* into, size_t room) {
  if (input.feed != nullptr) return static_cast<ssize_t>(input.feed({into, room}));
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
// behind it; false once the input has ended. What is left is always less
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
    if (errno != EINTR) read_error(errno);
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
bool take_piece(listing_line& piece) {
  size_t size = std::min(input.end - input.at, piece_most);
  const char* newline = newline_within(size);
  if (!newline && size < piece_most && !read_on_for_piece(size, newline)) return false;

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

thread_local char reason_text[256];

warning_limit warnings;
int64_t warned_line = 0;

// A line as a report names it: as read, up to its first zero byte.
std::string_view shown_line(const listing_line& line) {
  const size_t line_feed = line.raw.ends_with('\n') ? 1 : 0;
  return line.text.size() + line_feed == line.raw.size() ? line.raw : line.text;
}

[[noreturn]] void report(int64_t number, std::string_view raw, const char* reason) {
  report_warnings_not_shown();
  std::fprintf(stderr, "parse error at line %lld: %s\n\t%.*s\n", static_cast<long long>(number), reason,
               static_cast<int>(raw.size()), raw.data());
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
  if (!take_piece(line)) return false;
  ++line_num;
  input.line_at = static_cast<size_t>(line.raw.data() - input.bytes.data());
  input.line_end = input.line_at + line.raw.size();
  current = line;
  return true;
}

bool read_string_piece(listing_line& piece) { return take_piece(piece); }

int64_t current_line_number() { return line_num; }

void keep_current_line(kept_line& kept) {
  kept.number = line_num;
  const std::string_view shown = shown_line(current);
  std::memcpy(kept.raw.data(), shown.data(), shown.size());
  kept.raw[shown.size()] = '\0';
}

void parse_error(const char* reason) {
  give_up_if_ahead();
  report(line_num, shown_line(current), reason);
}

void parse_error_at(const kept_line& line, const char* reason) {
  give_up_if_ahead();
  report(line.number, line.raw.data(), reason);
}

void feed_listing_from(listing_feed feed) { input.feed = feed; }
void listing_read_error(int error) { read_error(error); }
bool listing_drained() { return input.at == input.end; }
uint64_t listing_bytes_read() { return input.bytes_read; }
void count_lines_packed_ahead(int64_t lines) { line_num += lines; }

// Control characters are shown as escapes: a carriage return or a tab
// printed as it is would not be seen in the message.
quoted::quoted(std::string_view from) {
  constexpr size_t longest = 40;
  static_assert(sizeof text >= shown_size(longest) + 3);
  const size_t shown = show_text(text_first(from, longest), text, shown_size(longest));
  if (shown < from.size()) std::strcat(text, "...");
}

const char* quote_reason(std::string_view before, std::string_view text, std::string_view after) {
  const quoted shown(text);
  std::snprintf(reason_text, sizeof reason_text, "%.*s \"%s\" %.*s", static_cast<int>(before.size()),
                before.data(), shown.text, static_cast<int>(after.size()), after.data());
  return reason_text;
}

const char* not_beginning_with(std::string_view what, std::string_view words) {
  std::snprintf(reason_text, sizeof reason_text, "%.*s does not begin with \"%.*s\"",
                static_cast<int>(what.size()), what.data(), static_cast<int>(words.size()), words.data());
  return reason_text;
}

void warn_guess(const char* format, ...) {
  give_up_if_ahead();
  if (warned_line == line_num) return;
  warned_line = line_num;
  if (!warnings.take()) return;
  char text[512];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  std::fprintf(stderr, "recpack: line %lld: %s\n", static_cast<long long>(line_num), text);
}

// Said of the whole output, it is shown whatever came before it.
void warn_listing(const char* text) {
  report_warnings_not_shown();
  std::fprintf(stderr, "recpack: %s\n", text);
}

void report_warnings_not_shown() { warnings.report_rest("recpack"); }

int32_t read_unusual_number(std::string_view text) {
  const decimal read = scan_decimal(text);
  if (!takes_all_as_digits(text, read) || !read.in_range)
    warn_guess("number \"%s\" packed as %d", quoted(text).text, read.value);
  return read.value;
}

int32_t read_unusual_byte(std::string_view text) {
  const decimal read = scan_decimal(text);
  if (!takes_all_as_digits(text, read) || !read.in_range || read.value < 0 || read.value > 255)
    warn_guess("number \"%s\" packed as %d", quoted(text).text, read.value & 0xFF);
  return read.value;
}

bool line_goes_on(bool whole) {
  if (whole) return false;
  // Whether it goes on is read from the input, which a worker does not read.
  give_up_if_ahead();
  return cut_line_goes_on();
}

void warn_string_piece(const listing_line& piece) {
  const size_t line_feed = piece.raw.ends_with('\n') ? 1 : 0;
  if (piece.text.size() + line_feed != piece.raw.size()) {
    warn_guess("zero byte in the line: the rest of the line is dropped");
  } else if (piece.raw.ends_with("\r\n")) {
    warn_guess("carriage return before the line feed: kept as part of the line");
  }
}

void warn_piece(const listing_line& piece) {
  if (piece.text.starts_with('#')) {
    if (line_goes_on(piece.whole))
      warn_guess("line longer than 1022 characters: the rest is read as a line of its own");
    return;
  }
  warn_string_piece(piece);
  if (classify_line(piece.text) != line_kind::item && line_goes_on(piece.whole))
    warn_guess("line longer than 1022 characters: the rest is read as a line of its own");
}

int listing_descriptor() { return input.fd; }

void check_piece(const listing_line& piece) {
  // A plain piece ends its line, so nothing carries over to the next.
  if (piece_is_plain(piece) && !cut_after_carriage_return) return;
  const size_t line_feed = piece.raw.ends_with('\n') ? 1 : 0;
  if (piece.text.size() + line_feed != piece.raw.size()) parse_error("zero byte in the line");
  if (piece.raw.ends_with("\r\n") || (piece.raw == "\n" && cut_after_carriage_return))
    parse_error("carriage return before the line feed");
  cut_after_carriage_return = !piece.whole && piece.raw.ends_with('\r');
}

void check_line_ends(bool whole) {
  if (line_goes_on(whole)) parse_error("line longer than 1022 characters");
}

int32_t read_unusual_plain_number(std::string_view text) {
  const plain_decimal number = read_plain_decimal(text);
  if (number.form == plain_form::not_plain)
    parse_error(quote_reason("number", text, "is not a plain decimal"));
  if (number.form == plain_form::out_of_range)
    parse_error(quote_reason("number", text, "is outside the signed 32-bit range"));
  return number.value;
}

int32_t read_unusual_plain_byte(std::string_view text) {
  const plain_decimal number = read_plain_decimal(text);
  if (number.form == plain_form::not_plain)
    parse_error(quote_reason("number", text, "is not a plain decimal"));
  if (number.form == plain_form::out_of_range || number.value < 0 || number.value > 255)
    parse_error(quote_reason("number", text, "is outside 0 to 255"));
  return number.value;
}
