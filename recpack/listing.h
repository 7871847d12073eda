// The listing as recpack reads it: lines taken at most 1022 characters at a
// time, the current line's number and text, and parse_error, which names
// them when a line cannot be packed.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "guidefile/decimal.h"
#include "guidefile/listing_line.h"

using namespace guidefile;

// A read passes a limit of one less than the buffer, as the lines have always
// been read: at most LINE_PIECE characters, and a longer line comes in pieces.
constexpr int LINE_BUFFER = static_cast<int>(LINE_PIECE) + 2;

// Reads the listing from path, or from standard input when path is null or
// "-". A file that cannot be opened ends the run with status 1.
void open_listing(const char* path);

// Where the listing's bytes come from when the chunks of a packing spread
// over threads hold them: feed copies the next of them into into, and gives
// 0 at the end of the listing. It reports a read error of the listing with
// listing_read_error.
using listing_feed = size_t (*)(std::span<char> into);
void feed_listing_from(listing_feed feed);
[[noreturn]] void listing_read_error(int error);
// Whether every byte fed so far has been taken as lines.
bool listing_drained();
// How many bytes have been read from the listing's descriptor by its reader.
uint64_t listing_bytes_read();
// The lines of a worker's chunk, taken over by the packing in order.
void count_lines_packed_ahead(int64_t lines);

struct listing_line {
  std::string_view text;  // up to its first zero byte, without the line feed
  std::string_view raw;   // the piece as read, zero bytes and line feed included
  bool whole;             // read up to its line feed, or to the end of the input
};

// Reads the next line, counts it, and makes it the line that a parse error
// names; the line stays valid until the next call, further string pieces
// read in between included. False at the end of the input; a read error
// ends the run with status 1.
bool next_listing_line(listing_line& line);

// Reads a further piece of a string value, from the same input: it is not
// counted, and a parse error still names the item line that began the
// string. The piece is valid until the next read; false at the end of the
// input.
bool read_string_piece(listing_line& piece);

// The number of the current line, as a parse error gives it.
int64_t current_line_number();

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

// Text of the listing as a message quotes it: control characters escaped,
// and cut short with "..." when long, as the line is there to be read.
struct quoted {
  explicit quoted(std::string_view text);
  char text[4 * 40 + 4];
};

// A reason that names the text at fault: before "text" after. The reason
// is valid until the next call.
const char* quote_reason(std::string_view before, std::string_view text, std::string_view after);

// The reason for a line that lacks the words its form begins with:
// what does not begin with "words". Valid until the next call.
const char* not_beginning_with(std::string_view what, std::string_view words);
// ---- what the lenient reading took on a guess

// Says on standard error what the current line was packed as, where the
// lenient reading changed, dropped or joined what it says: "recpack: line
// N: ...". One warning a line, the first found; only the first ten are
// shown, and report_warnings_not_shown counts the rest.
[[gnu::cold]] void warn_guess(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A warning about the output as a whole, with no line, after the count of
// the warnings not shown.
void warn_listing(const char* text);
void report_warnings_not_shown();

// The lenient reading of a number, and of a one-byte field's number, which
// keeps its low 8 bits; a text that is not a plain decimal in range gets a
// warning with the value packed.
[[gnu::cold]] int32_t read_unusual_number(std::string_view text);
[[gnu::cold]] int32_t read_unusual_byte(std::string_view text);

// Nearly every number of a listing is a short plain decimal in its field's
// range, read inline; any other goes to the full reading, out of the way.
template <int32_t (*full_reading)(std::string_view), int32_t low, int32_t high>
int32_t read_short_number(std::string_view text) {
  int32_t value = 0;
  if (read_short_plain_decimal(text, value) && value >= low && value <= high) [[likely]]
    return value;
  return full_reading(text);
}
constexpr int32_t INT_LOW = std::numeric_limits<int32_t>::min();
constexpr int32_t INT_HIGH = std::numeric_limits<int32_t>::max();

inline int32_t read_lenient_number(std::string_view text) {
  return read_short_number<read_unusual_number, INT_LOW, INT_HIGH>(text);
}
inline int32_t read_lenient_byte(std::string_view text) {
  return read_short_number<read_unusual_byte, 0, 255>(text);
}

// Whether a piece was cut by a read and its line goes on past it: the rest
// is then read as a line of its own.
bool line_goes_on(bool whole);
// A piece that is not its line's whole text and line feed, as printed:
// the text after a zero byte is dropped, a carriage return stays part of the
// line, and the rest of a long line is read as a line of its own (but a
// string's, whose reader takes it). A comment line is layout, whatever it
// holds but its length.
[[gnu::cold]] void warn_piece(const listing_line& piece);
// The same of a further piece of a string.
[[gnu::cold]] void warn_string_piece(const listing_line& piece);
// A piece cut by a read has no line feed.
inline bool piece_is_plain(const listing_line& piece) {
  const size_t size = piece.text.size();
  return piece.raw.size() == size + 1 && piece.raw[size] == '\n' &&
         (size == 0 || piece.text[size - 1] != '\r');
}

// The descriptor the listing is read from, to tell it apart from the output.
int listing_descriptor();

// ---- the strict reading of recpack -c, which refuses every line whose
// meaning the lenient reading would change, drop or guess

// Refuses a piece that holds a zero byte, or that ends its line with a
// carriage return before the line feed. Every piece read, the string
// reader's too, comes here in turn.
void check_piece(const listing_line& piece);

// Refuses a line that a read has cut and that goes on past it: the rest
// would be read as a line of its own. Only a string reads on to its line's end.
void check_line_ends(bool whole);

// A number that is exactly an optional "-" and digits within the signed
// 32-bit range, and a one-byte field's number within 0 to 255; anything
// else is refused, naming it. The short form nearly every number has is
// read here; the rest by the full reading, out of its way.
[[gnu::cold]] int32_t read_unusual_plain_number(std::string_view text);
[[gnu::cold]] int32_t read_unusual_plain_byte(std::string_view text);

inline int32_t read_plain_number(std::string_view text) {
  return read_short_number<read_unusual_plain_number, INT_LOW, INT_HIGH>(text);
}
inline int32_t read_plain_byte(std::string_view text) {
  return read_short_number<read_unusual_plain_byte, 0, 255>(text);
}

// The lenient reading, or with -c the strict one.
template <bool strict>
int32_t read_number(std::string_view text) {
  if constexpr (strict) {
    return read_plain_number(text);
  } else {
    return read_lenient_number(text);
  }
}
template <bool strict>
int32_t read_byte(std::string_view text) {
  if constexpr (strict) {
    return read_plain_byte(text);
  } else {
    return read_lenient_byte(text);
  }
}

// Indentation is blanks and tabs; the lenient reading skips other white
// space there too.
inline bool is_indentation(std::string_view text) {
  for (const char c : text)
    if (c != '\t' && c != ' ') return false;
  return true;
}
