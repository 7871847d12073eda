// Listing output. Each line leaves the process in one write the moment it is
// complete, as on a line-buffered stream, but without printf's cost: formats
// use printf's notation (%s, %d, %x, %02x) and are taken apart at compile
// time, so printing a line is a few copies into the pending line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

template <size_t N>
struct line_format {
  char text[N];
  constexpr line_format(const char (&s)[N]) {  // NOLINT: formats are written as plain literals
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace output {

constexpr size_t capacity = size_t{64} * 1024;
inline std::array<char, capacity> pending;
inline size_t pending_size = 0;

void write_out(const char* data, size_t size);
void put_long(std::string_view text);

inline void flush_pending() {
  write_out(pending.data(), pending_size);
  pending_size = 0;
}

// Most of what a line holds is a few characters long: names, separators,
// digits. Copying such text with two fixed-size moves that may overlap, and
// that never touch a byte outside the text, spares a call to memcpy.
inline void copy_text(char* to, const char* from, size_t size) {
  if (size >= 8 && size <= 16) {
    uint64_t head = 0;
    uint64_t tail = 0;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + size - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
  } else if (size >= 4 && size < 8) {
    uint32_t head = 0;
    uint32_t tail = 0;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
  } else if (size < 4) {
    for (size_t i = 0; i < size; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, size);
  }
}

inline void put(std::string_view text) {
  if (capacity - pending_size < text.size()) return put_long(text);
  copy_text(pending.data() + pending_size, text.data(), text.size());
  pending_size += text.size();
}

inline size_t decimal_digits(uint64_t n) {
  size_t digits = 1;
  for (; n >= 10000; n /= 10000) digits += 4;
  return digits + (n >= 10) + (n >= 100) + (n >= 1000);
}

inline void put_decimal(int64_t n) {
  // Two digits at a time: numbers are on most lines of a listing.
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  constexpr size_t most = sizeof "-9223372036854775808" - 1;
  if (capacity - pending_size < most) flush_pending();
  uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char* p = pending.data() + pending_size;
  if (n < 0) *p++ = '-';
  char* end = p + decimal_digits(magnitude);
  pending_size = static_cast<size_t>(end - pending.data());
  for (; magnitude >= 100; magnitude /= 100) {
    const size_t pair = 2 * (magnitude % 100);
    *--end = pairs[pair + 1];
    *--end = pairs[pair];
  }
  if (magnitude >= 10) {
    *--end = pairs[2 * magnitude + 1];
    *--end = pairs[2 * magnitude];
  } else {
    *--end = static_cast<char>('0' + magnitude);
  }
}

inline void put_hex(uint64_t n, size_t min_digits) {
  char digits[16];
  char* const end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n != 0);
  while (static_cast<size_t>(end - p) < min_digits) *--p = '0';
  put({p, static_cast<size_t>(end - p)});
}

// What %x shows of a signed 32-bit value is its own bits, as with printf.
inline uint64_t hex_bits(int64_t n) { return static_cast<uint64_t>(n); }
inline uint64_t hex_bits(int32_t n) { return static_cast<uint32_t>(n); }

template <line_format F, size_t At>
void put_rest() {
  constexpr std::string_view rest = F.view().substr(At);
  static_assert(rest.find('%') == std::string_view::npos, "a conversion without its value");
  if constexpr (!rest.empty()) put(rest);
}

template <line_format F, size_t At, typename First, typename... Rest>
void put_rest(First first, Rest... rest) {
  constexpr std::string_view text = F.view();
  constexpr size_t percent = text.find('%', At);
  static_assert(percent != std::string_view::npos, "a value without its conversion");
  if constexpr (percent > At) put(text.substr(At, percent - At));
  constexpr size_t width = text.substr(percent + 1, 2) == "02" ? 2 : 0;
  constexpr size_t conversion = percent + 1 + width;
  constexpr char kind = text[conversion];
  if constexpr (kind == 's') {
    put(first);
  } else if constexpr (kind == 'd') {
    put_decimal(first);
  } else {
    static_assert(kind == 'x', "only %s, %d, %x and %02x are known");
    put_hex(hex_bits(first), width);
  }
  put_rest<F, conversion + 1>(rest...);
}

}  // namespace output

template <line_format F, typename... Args>
void emit(Args... args) {
  output::put_rest<F, 0>(args...);
  if constexpr (F.view().ends_with('\n')) output::flush_pending();
}

// Forgets the unfinished line, so that a walk that stops leaves whole lines only.
inline void drop_partial_line() { output::pending_size = 0; }
