// The lenient decimal reading shared by the schema file and the listing:
// optional white space, optional sign, digits; stops at the first other
// character; no digits reads as 0; out of range reads as the nearest end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace guidefile {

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
  bool in_range;  // the digits' value needed no cut to the nearest end
};

// Inline: the listing holds a number on most of its lines. Past the range
// the magnitude stays just beyond it, as no further digit can bring it back.
inline decimal scan_decimal(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = begin;
  while (at != end && is_space(*at)) ++at;
  bool negative = false;
  if (at != end && (*at == '+' || *at == '-')) negative = *at++ == '-';

  constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  const char* const first_digit = at;
  int64_t magnitude = 0;
  for (; at != end && static_cast<unsigned char>(*at - '0') < 10; ++at)
    magnitude = std::min(magnitude * 10 + (*at - '0'), limit + 1);
  if (at == first_digit) return {0, 0, false, true};
  const auto length = static_cast<size_t>(at - begin);
  if (negative) return {static_cast<int32_t>(-std::min(magnitude, limit)), length, true, magnitude <= limit};
  return {static_cast<int32_t>(std::min(magnitude, limit - 1)), length, true, magnitude < limit};
}

inline int32_t read_decimal(std::string_view text) { return scan_decimal(text).value; }

// The form nearly every number of a listing has: an optional "-" and at
// most SHORT_DECIMAL_DIGITS digits, which no value of the signed 32-bit
// range passes.
constexpr size_t SHORT_DECIMAL_DIGITS = 9;

// Reads that form at the start of text, up to the first character that is
// not a digit; returns the characters it takes, or 0 where text does not
// begin so (no digit, or one digit too many).
inline size_t scan_short_plain_decimal(std::string_view text, int32_t& value) {
  if (text.empty()) return 0;
  // Without a branch, as the signs of a listing's numbers follow no pattern.
  const bool negative = text[0] == '-';
  const size_t first_digit = negative ? 1 : 0;
  const auto is_digit = [&text](size_t at) { return static_cast<unsigned char>(text[at] - '0') < 10; };
  const size_t most = std::min(text.size(), first_digit + SHORT_DECIMAL_DIGITS);
  int32_t magnitude = 0;
  size_t at = first_digit;
  for (; at < most && is_digit(at); ++at) magnitude = magnitude * 10 + (text[at] - '0');
  if (at == first_digit || (at < text.size() && is_digit(at))) return 0;
  value = negative ? -magnitude : magnitude;
  return at;
}

// The same form as the whole of text; false for any other text, which the
// full reading then takes. The text's size gives the count of digits, so
// all the form's places are read from the last digit back whatever the count,
// each place past the first digit as a leading zero: a loop that ended at
// the count would take a branch that the varying widths of a listing's
// numbers make hard to foretell.
inline bool read_short_plain_decimal(std::string_view text, int32_t& value) {
  constexpr size_t places = SHORT_DECIMAL_DIGITS;
  if (text.empty()) return false;
  const bool negative = text[0] == '-';
  const size_t digits = text.size() - (negative ? 1 : 0);
  if (digits == 0 || digits > places) return false;
  const char* const last = text.data() + text.size() - 1;
  uint32_t magnitude = 0;
  uint32_t weight = 1;
  bool all_digits = true;
  for (size_t place = 0; place < places; ++place) {
    const bool is_digit_place = place < digits;
    const uint32_t digit = static_cast<uint8_t>(*(last - (is_digit_place ? place : 0))) - uint32_t{'0'};
    all_digits &= !is_digit_place || digit < 10;
    magnitude += is_digit_place ? digit * weight : 0;
    weight *= 10;
  }
  if (!all_digits) return false;
  value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
  return true;
}

// The strict reading of recpack -c: exactly an optional "-" and decimal
// digits, nothing before or after them, and a value within the signed 32-bit
// range. Whatever it takes, the lenient reading takes to the same value.
enum class plain_form { number, not_plain, out_of_range };

struct plain_decimal {
  int32_t value;
  plain_form form;
};

// The lenient reading of text, read, took the whole text, with nothing
// before the digits but a "-".
inline bool takes_all_as_digits(std::string_view text, const decimal& read) {
  return read.has_digits && read.length == text.size() && text[0] != '+' && !is_space(text[0]);
}

inline plain_decimal read_plain_decimal(std::string_view text) {
  const decimal read = scan_decimal(text);
  if (!takes_all_as_digits(text, read)) return {0, plain_form::not_plain};
  if (!read.in_range) return {0, plain_form::out_of_range};
  return {read.value, plain_form::number};
}

}  // namespace guidefile
