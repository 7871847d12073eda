/*
 * Writes a signed integer in the first form wide enough for its magnitude, or else as a marker
 * byte and all 32 bits, highest byte first.
 */
#include "varint.h"

int encode_int(int32_t v, std::span<uint8_t, MAX_INT_SIZE> out) {
  const uint32_t bits = static_cast<uint32_t>(v);
  // Negating as unsigned keeps INT32_MIN defined: its magnitude is 2147483648, which takes five
  // bytes.
  const uint32_t magnitude = v < 0 ? 0u - bits : bits;

  // Each wider form spends one more leading one bit and holds 7 more value bits.
  static constexpr struct {
    uint32_t max_magnitude;
    uint8_t marker;
  } forms[] = {{63, 0x00}, {8191, 0x80}, {1048575, 0xC0}, {134217727, 0xE0}};

  for (int extra = 0; extra < 4; ++extra) {
    if (magnitude > forms[extra].max_magnitude) continue;
    const int value_bits = 7 * (extra + 1);
    // For -100, extra is 1 and w is 0x3F9C in 14 bits, giving bytes 0xBF 0x9C.
    const uint32_t w = bits & ((1u << value_bits) - 1);
    out[0] = static_cast<uint8_t>(forms[extra].marker | (w >> (8 * extra)));
    for (int i = 1; i <= extra; ++i)
      out[static_cast<size_t>(i)] = static_cast<uint8_t>(w >> (8 * (extra - i)));
    return extra + 1;
  }
  out[0] = 0xF0;
  for (int i = 1; i <= 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * (4 - i)));
  return 5;
}
