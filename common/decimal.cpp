/*
 * Reads a leading decimal number from text, holds it to the signed 32-bit range and reports how
 * many characters it took.
 */
#include "decimal.h"

#include <limits>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

decimal scan_decimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  const size_t first_digit = i;
  int64_t magnitude = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // Once magnitude reaches limit, further digits are still taken but not added, so it peaks at
    // 2147483647 * 10 + 9, well within 64 bits.
    if (magnitude < limit) magnitude = magnitude * 10 + (text[i] - '0');
  }
  if (i == first_digit) return {0, 0, false};

  if (negative) {
    magnitude = magnitude > limit ? limit : magnitude;
    return {static_cast<int32_t>(-magnitude), i, true};
  }
  magnitude = magnitude > limit - 1 ? limit - 1 : magnitude;
  return {static_cast<int32_t>(magnitude), i, true};
}
