// Listing output. Lines are put together in a pending buffer without
// printf's cost: formats use printf's notation (%s, %d, %x, %02x) and are
// taken apart at compile time, so printing a line is a few copies. Where a
// person or a live reader may be watching (a terminal, or --line-buffered),
// each line leaves in one write the moment it is complete; anywhere else the
// lines leave in blocks of a block's size or more, each ending at the end of
// a line, so that output cut short for any reason holds whole lines only.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "guidefile/schema.h"

template <size_t N>
struct line_format {
  char text[N];
  constexpr line_format(const char (&s)[N]) {  // NOLINT: formats are written as plain literals
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  // By index, not through string_view::find: g++ cannot evaluate that at
  // compile time once the null-pointer sanitizers are on.
  constexpr size_t find(char c, size_t from) const {
    for (size_t i = from; i + 1 < N; ++i)
      if (text[i] == c) return i;
    return std::string_view::npos;
  }
};

// Two forms as one, the second's text behind the first's: a line and what
// comes before it on the line are put together with one test of room.
template <line_format Head, line_format Tail>
constexpr auto joined() {
  constexpr size_t head = Head.view().size();
  constexpr size_t tail = Tail.view().size();
  char text[head + tail + 1]{};
  for (size_t i = 0; i < head; ++i) text[i] = Head.text[i];
  for (size_t i = 0; i < tail; ++i) text[head + i] = Tail.text[i];
  return line_format<head + tail + 1>(text);
}

// Text that may be read in whole 16-byte pieces past its end, as the names
// of the schema tables may: most are shorter than 16, so one copy does.
struct padded_text {
  std::string_view text;
};

namespace output {

// A line that fits a block is held until it is complete; a longer one
// leaves in pieces of a block.
constexpr size_t block = size_t{64} * 1024;
// Lines leave once this much is pending at the end of a line: a write costs
// the system much the same whatever its size, so fewer of them leave more
// at a time. The buffer holds as much again, so that a line that fits a
// block, or a run of whole lines shorter than this, always fits behind the
// lines pending.
constexpr size_t blocks_at_once = 4 * block;
constexpr size_t capacity = 2 * blocks_at_once;
inline std::array<char, capacity> pending;
inline size_t pending_size = 0;
// The end of the whole lines pending, where the unfinished line begins. Read
// by the stop-signal handler, which writes the whole lines: each line's bytes
// are in place before this moves past them.
inline std::atomic<size_t> whole_lines_end = 0;
// Whether part of the unfinished line has left already, as part of a line
// too long for a block may have. Until it ends, the stop signals wait, so
// that a stop finishes the line instead of cutting it.
inline bool line_partly_out = false;
// Lines leave once this much is pending at the end of a line: blocks_at_once,
// or with 1 each line as soon as it is complete. While a line is partly out it
// is 0, so that the end of that line takes the way out of line below, which
// lets the stop signals through again: the end of every other line pays for
// no test of its own.
inline size_t flush_at = 1;

// Writes what is pending, whole lines and any piece of a long line alike;
// a write that fails ends the run.
void flush_pending();
void write_out(const char* data, size_t size);

// Before the first part of a line leaves, and once the line has ended.
void line_leaves_in_parts();
void line_left_in_parts();
// At the end of a line, once flush_at is reached.
void flush_at_line_end();

inline void end_line() {
  std::atomic_signal_fence(std::memory_order_release);
  whole_lines_end.store(pending_size, std::memory_order_relaxed);
  if (pending_size >= flush_at) flush_at_line_end();
}

// Most of what a line holds is a few characters long: names, separators,
// digits. Copying such text as two words that may overlap, and that never
// touch a byte outside the text, spares a call to memcpy.
template <typename Word>
void copy_two_words(char* to, const char* from, size_t size) {
  Word head = 0;
  Word tail = 0;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
}

inline char* write_text(char* to, std::string_view text) {
  const size_t size = text.size();
  if (size >= 8 && size <= 16) {
    copy_two_words<uint64_t>(to, text.data(), size);
  } else if (size >= 4 && size < 8) {
    copy_two_words<uint32_t>(to, text.data(), size);
  } else if (size < 4) {
    for (size_t i = 0; i < size; ++i) to[i] = text[i];
  } else {
    std::memcpy(to, text.data(), size);
  }
  return to + size;
}

template <typename Unsigned>
size_t decimal_digits(Unsigned n) {
  size_t digits = 1;
  for (; n >= 10000; n /= 10000) digits += 4;
  return digits + (n >= 10) + (n >= 100) + (n >= 1000);
}

constexpr size_t most_digits = sizeof "-9223372036854775808" - 1;

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits are put together as the bytes of a word, the first one lowest, and
// stored eight at a time: in place, no byte-wide store is read back whole.
inline uint64_t two_digits(uint32_t n) {
  const char* pair = digit_pairs + 2 * size_t{n};
  return uint64_t{static_cast<uint8_t>(pair[0])} | uint64_t{static_cast<uint8_t>(pair[1])} << 8;
}

inline void store_digits(char* to, uint64_t digits) {
  if constexpr (std::endian::native == std::endian::big) digits = __builtin_bswap64(digits);
  std::memcpy(to, &digits, sizeof digits);
}

// The digits of a 32-bit magnitude of 100 or more. Their count follows no
// pattern from one number of a guide file to the next, so every count takes
// the same steps, with no branch to guess: all ten digits a magnitude can
// have are put together, and the leading zeros shifted out. Writes sixteen
// bytes, inside the room a number takes.
inline char* write_wide_decimal(char* to, uint32_t magnitude) {
  static constexpr uint32_t powers[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};
  // A magnitude of b bits has b * 1233 / 4096 digits (1233 / 4096 being
  // just below log10 of 2), or one more once it reaches the next power of ten.
  const auto bits = static_cast<uint32_t>(std::bit_width(magnitude));
  uint32_t digits = (bits * 1233) >> 12;
  digits += magnitude >= powers[digits];
  const uint32_t last_eight = magnitude % 100000000;
  const uint32_t high = last_eight / 10000;
  const uint32_t low = last_eight % 10000;
  const uint64_t eight = two_digits(high / 100) | two_digits(high % 100) << 16 | two_digits(low / 100) << 32 |
                         two_digits(low % 100) << 48;
  // The ten digits: the first eight in head, the last two in tail.
  const uint64_t head = two_digits(magnitude / 100000000) | eight << 16;
  const uint64_t tail = eight >> 48;
  const uint32_t zeros = 8 * (10 - digits);  // 0 to 56 bits
  store_digits(to, head >> zeros | (tail << 8) << (56 - zeros));
  store_digits(to + 8, tail >> zeros);
  return to + digits;
}

// Numbers are on most lines of a listing, and most are 32-bit values, whose
// digits come from 32-bit arithmetic, cheaper than 64-bit. Most have one or
// two digits, in no order: those go without a branch that could guess wrong,
// as does the sign. May write one byte past the digits, inside the room a
// number takes.
template <typename Int>
[[gnu::always_inline]] inline char* write_decimal(char* to, Int n) {
  static_assert(std::is_signed_v<Int>);
  using Unsigned = std::make_unsigned_t<Int>;
  const auto bits = static_cast<Unsigned>(n);
  Unsigned magnitude = n < 0 ? static_cast<Unsigned>(0 - bits) : bits;
  *to = '-';
  to += n < 0;
  if (magnitude < 100) {
    const size_t one_digit = magnitude < 10;
    std::memcpy(to, digit_pairs + 2 * magnitude + one_digit, 2);
    return to + 2 - one_digit;
  }
  if constexpr (sizeof(Unsigned) == 4) return write_wide_decimal(to, magnitude);
  char* const end = to + decimal_digits(magnitude);
  char* at = end;
  for (; magnitude >= 100; magnitude /= 100) {
    at -= 2;
    std::memcpy(at, digit_pairs + 2 * static_cast<size_t>(magnitude % 100), 2);
  }
  if (magnitude >= 10) {
    std::memcpy(at - 2, digit_pairs + 2 * magnitude, 2);
  } else {
    at[-1] = static_cast<char>('0' + magnitude);
  }
  return end;
}

inline char* write_hex(char* to, uint64_t n, size_t min_digits) {
  size_t digits = 1;
  for (uint64_t rest = n >> 4; rest != 0; rest >>= 4) ++digits;
  if (digits < min_digits) digits = min_digits;
  char* const end = to + digits;
  for (char* at = end; at != to; n >>= 4) *--at = "0123456789abcdef"[n & 15];
  return end;
}

// What %x shows of a signed 32-bit value is its own bits, as with printf.
inline uint64_t hex_bits(int64_t n) { return static_cast<uint64_t>(n); }
inline uint64_t hex_bits(int32_t n) { return static_cast<uint32_t>(n); }

constexpr size_t piece = 16;
static_assert(guidefile::NAME_PADDING >= piece);

inline char* write_text(char* to, padded_text padded) {
  for (size_t i = 0; i < padded.text.size(); i += piece) std::memcpy(to + i, padded.text.data() + i, piece);
  return to + padded.text.size();
}

inline size_t room_for(std::string_view text) { return text.size(); }
inline size_t room_for(padded_text padded) { return padded.text.size() + piece; }
inline size_t room_for(int64_t) { return most_digits; }
inline size_t room_for(int32_t) { return most_digits; }

// A line that fits the pending buffer is put together in place, with one
// test of the room it needs.
struct fitting_line {
  char* at;
  void text(std::string_view t) { at = write_text(at, t); }
  void text(padded_text t) { at = write_text(at, t); }
  template <typename Int>
  void decimal(Int n) {
    at = write_decimal(at, +n);  // a byte as the int it promotes to
  }
  void hex(uint64_t n, size_t min_digits) { at = write_hex(at, n, min_digits); }
};

// A longer line goes piece by piece, and so leaves in several writes.
struct long_line {
  void text(std::string_view t) {
    if (block - pending_size < t.size()) {
      line_leaves_in_parts();
      flush_pending();
    }
    if (t.size() > block) return write_out(t.data(), t.size());
    pending_size = static_cast<size_t>(write_text(pending.data() + pending_size, t) - pending.data());
  }
  void text(padded_text t) { text(t.text); }
  template <typename Int>
  void decimal(Int n) {
    char digits[most_digits];
    text({digits, static_cast<size_t>(write_decimal(digits, +n) - digits)});
  }
  void hex(uint64_t n, size_t min_digits) {
    char digits[most_digits];
    text({digits, static_cast<size_t>(write_hex(digits, n, min_digits) - digits)});
  }
};

template <line_format F, size_t At, typename Line>
void put_rest(Line& line) {
  constexpr std::string_view rest = F.view().substr(At);
  static_assert(F.find('%', At) == std::string_view::npos, "a conversion without its value");
  if constexpr (!rest.empty()) line.text(rest);
}

template <line_format F, size_t At, typename Line, typename First, typename... Rest>
void put_rest(Line& line, First first, Rest... rest) {
  constexpr std::string_view text = F.view();
  constexpr size_t percent = F.find('%', At);
  static_assert(percent != std::string_view::npos, "a value without its conversion");
  if constexpr (percent > At) line.text(text.substr(At, percent - At));
  constexpr size_t width = text.substr(percent + 1, 2) == "02" ? 2 : 0;
  constexpr size_t conversion = percent + 1 + width;
  constexpr char kind = text[conversion];
  if constexpr (kind == 's') {
    line.text(first);
  } else if constexpr (kind == 'd') {
    line.decimal(first);
  } else {
    static_assert(kind == 'x', "only %s, %d, %x and %02x are known");
    line.hex(hex_bits(first), width);
  }
  put_rest<F, conversion + 1>(line, rest...);
}

}  // namespace output

// Chooses how the lines leave, once at start-up: line by line on a
// terminal or when asked, in blocks anywhere else. Whatever is pending
// leaves at exit, before every message on standard error and when a stop
// signal ends the run.
void start_listing(bool line_buffered);

// Writes the whole lines pending, keeping an unfinished line back: before a
// message on standard error, a save, or the guard's pass.
void flush_listing();

// For install_stop_signals: the whole lines pending, written from a handler.
void write_pending_at_stop();

// Whether lines leave in blocks, not each on its own.
bool lines_leave_in_blocks();

// Whole lines put together elsewhere, as a worker does, leave behind those
// pending, as if each had been printed here.
void write_lines(std::span<const char> lines);

namespace output {
// Out of line, so that what is left of emit, the path of nearly every line,
// is small enough to be inlined where the line is printed.
template <line_format F, typename... Args>
[[gnu::noinline]] void emit_long_line(Args... args) {
  // The whole lines pending leave first; the line goes on behind its start.
  flush_listing();
  long_line line;
  // What is left of the line is pending, and leaves once it ends.
  put_rest<F, 0>(line, args...);
}
}  // namespace output

template <line_format F, typename... Args>
void emit(Args... args) {
  using namespace output;
  const size_t room = F.view().size() + (size_t{0} + ... + room_for(args));
  const size_t line_so_far = pending_size - whole_lines_end.load(std::memory_order_relaxed);
  if (room <= block - line_so_far) [[likely]] {
    fitting_line line{pending.data() + pending_size};
    put_rest<F, 0>(line, args...);
    pending_size = static_cast<size_t>(line.at - pending.data());
  } else {
    emit_long_line<F>(args...);
  }
  if constexpr (F.view().ends_with('\n')) end_line();
}

// Forgets the unfinished line, so that a walk that stops leaves whole lines
// only. A line of which a part has left already is ended instead, so that
// what follows stands on a line of its own.
inline void drop_partial_line() {
  output::pending_size = output::whole_lines_end.load(std::memory_order_relaxed);
  if (!output::line_partly_out) return;
  output::pending[output::pending_size++] = '\n';
  output::end_line();
}
