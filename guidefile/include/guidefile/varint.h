// The variable-length signed integer that carries every number of a guide
// file but the record length. Both halves live here: the writer's form and
// the reader, which also accepts first bytes the writer never produces.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace guidefile {

constexpr int MAX_INT_SIZE = 5;  // the writer never needs more

// The writer's forms, narrowest first: each wider one spends one more leading
// one bit and holds 7 more value bits. Past the last, five bytes.
struct int_form {
  uint32_t max_magnitude;
  uint8_t marker;
};
inline constexpr int_form writer_forms[] = {{63, 0x00}, {8191, 0x80}, {1048575, 0xC0}, {134217727, 0xE0}};
constexpr uint8_t WIDEST_MARKER = 0xF0;

// Without a branch, as the signs of a guide file's numbers follow no pattern.
constexpr uint32_t magnitude_of(int32_t v) {
  const uint32_t bits = static_cast<uint32_t>(v);
  const uint32_t sign = 0u - (bits >> 31);
  return (bits ^ sign) - sign;
}

// Bytes the writer's form of v takes, by its magnitude alone: 1 to 5. The
// forms are narrowest first, so the size is one more than the count of forms
// too narrow for it; counted without a branch, as the widths of a guide
// file's numbers follow no pattern.
constexpr int writer_size(int32_t v) {
  const uint32_t magnitude = magnitude_of(v);
  int size = 1;
  for (const int_form& form : writer_forms) size += magnitude > form.max_magnitude;
  return size;
}

// Writes v in the shortest form its magnitude allows; returns 1 to 5.
inline int encode_int(int32_t v, std::span<uint8_t, MAX_INT_SIZE> out) {
  const uint32_t bits = static_cast<uint32_t>(v);
  // Most numbers take the one-byte form, without the walk over the wider ones.
  if (magnitude_of(v) <= writer_forms[0].max_magnitude) {
    out[0] = static_cast<uint8_t>(writer_forms[0].marker | (bits & 0x7F));
    return 1;
  }
  const int size = writer_size(v);
  if (size < MAX_INT_SIZE) {
    const int extra = size - 1;
    const int value_bits = 7 * size;
    const uint32_t w = bits & ((1u << value_bits) - 1);
    out[0] = static_cast<uint8_t>(writer_forms[extra].marker | (w >> (8 * extra)));
    for (int i = 1; i <= extra; ++i)
      out[static_cast<size_t>(i)] = static_cast<uint8_t>(w >> (8 * (extra - i)));
    return size;
  }
  out[0] = WIDEST_MARKER;
  for (int i = 1; i <= 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * (4 - i)));
  return MAX_INT_SIZE;
}

// Whether bytes, which read as value, are exactly what the writer makes of value.
inline bool in_writer_form(std::span<const uint8_t> bytes, int32_t value) {
  std::array<uint8_t, MAX_INT_SIZE> form{};
  const auto size = static_cast<size_t>(encode_int(value, form));
  return bytes.size() == size && std::memcmp(bytes.data(), form.data(), size) == 0;
}

// By the width read, the magnitudes the writer gives that width, from the
// floor on: a look-up in place of counting the forms too narrow.
struct magnitudes_of_width {
  uint32_t floor;
  uint32_t count;  // 0 for the widths the writer never makes
};
inline constexpr auto writer_magnitudes = [] {
  std::array<magnitudes_of_width, 8> by_size{};
  uint32_t floor = 0;
  for (size_t size = 1; size <= MAX_INT_SIZE; ++size) {
    const uint64_t past = size < MAX_INT_SIZE ? uint64_t{writer_forms[size - 1].max_magnitude} + 1 : uint64_t{1} << 32;
    by_size[size] = {floor, static_cast<uint32_t>(past - floor)};
    floor = static_cast<uint32_t>(past);
  }
  return by_size;
}();

// What in_writer_form tells, for an integer just read from size bytes, without writing the
// form out: every form the reader takes up to four bytes wide keeps its value
// in the very bits the writer's form of that width uses, so only the width
// can differ there; a five-byte form has padding bits the writer leaves zero.
constexpr bool read_in_writer_form(int size, uint8_t first_byte, int32_t value) {
  const magnitudes_of_width& forms = writer_magnitudes[static_cast<size_t>(size) & 7];
  return magnitude_of(value) - forms.floor < forms.count && (size < MAX_INT_SIZE || first_byte == WIDEST_MARKER);
}

// Bytes an integer occupies as read, from its first byte alone: 1 to 7.
inline int int_size(uint8_t first_byte) {
  const int ones = std::countl_one(first_byte);
  return (ones > 6 ? 6 : ones) + 1;
}

// The one-byte form, first bytes 0x00 to 0x7F, a 7-bit two's-complement
// value: most numbers of a guide file are small, so a reader takes this form
// on its own, before the general one.
constexpr bool in_one_byte_form(uint8_t first_byte) { return first_byte < 0x80; }
// Its sign is bit 6, brought to the top and back with an arithmetic shift:
// the signs of a guide file's numbers follow no pattern, and a branch on
// them would be guessed wrong.
constexpr int32_t one_byte_value(uint8_t byte) { return static_cast<int32_t>(uint32_t{byte} << 25) >> 25; }
// Whether value, read from the one-byte form, is in the writer's form: all
// but the one whose magnitude the writer gives two bytes.
constexpr bool in_writer_one_byte_form(int32_t value) {
  return magnitude_of(value) <= writer_forms[0].max_magnitude;
}

// The integer whose first byte is the highest of word, which holds at
// least as many bytes as that byte announces: its value, and its size
// (1 to 7) through size. The widths of a guide file's integers follow no
// pattern, so every width takes the same steps, with no loop over the bytes
// and no branch but that of the widths past four bytes, which are rare.
[[gnu::always_inline]] inline int32_t int_from_word(uint64_t word, int& size) {
  size = int_size(static_cast<uint8_t>(word >> 56));
  const auto bits = static_cast<uint32_t>(word >> (64 - 8 * size));
  // The value is always the last four bytes; anything before them is padding.
  if (size > 4) [[unlikely]]
    return static_cast<int32_t>(bits);
  // The value is the low 7 × size bits: shifting the marker bits out at the
  // top and back again brings the value's sign along.
  const int marker_bits = 32 - 7 * size;
  return static_cast<int32_t>(bits << marker_bits) >> marker_bits;
}

// The first eight bytes at from, the first one highest.
inline uint64_t load_word(const uint8_t* from) {
  uint64_t word = 0;
  std::memcpy(&word, from, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Reads the integer at the start of in; returns the bytes it occupies
// (1 to 7), or 0 when in holds fewer bytes than its first byte announces.
inline int decode_int(std::span<const uint8_t> in, int32_t& value) {
  if (in.empty()) return 0;
  const int announced = int_size(in[0]);
  if (in.size() < static_cast<size_t>(announced)) return 0;
  // Near the end of in, the bytes there are read into a word of zeros.
  std::array<uint8_t, sizeof(uint64_t)> bytes{};
  std::memcpy(bytes.data(), in.data(), std::min(in.size(), bytes.size()));
  int size = 0;
  value = int_from_word(load_word(bytes.data()), size);
  return size;
}

}  // namespace guidefile
