/*
 * Builds guide files from the inside out: items are joined into a body, framed puts the length
 * before it, and guide_of sets the guide type byte before the records. Integers go through the
 * library's own encode_int, so they take the writer's form. The functions share no state and check
 * no sizes against each other, which lets a test put together inconsistent files too.
 */
#include "guide.h"

#include <array>

#include "guidefile/varint.h"

using namespace guidefile;

// Any character that is not a hexadecimal digit is skipped, even inside a pair, and a last digit
// without a partner is dropped.
std::string hex_bytes(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (const char c : hex) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

std::string framed(std::string_view body) {
  const auto length = static_cast<uint32_t>(body.size());
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(length >> shift & 0xFF);
  bytes += body;
  return bytes;
}

std::string record(std::string_view body_hex) { return framed(hex_bytes(body_hex)); }

uint32_t length_field(std::string_view guide, size_t at) {
  uint32_t length = 0;
  // at throws when fewer than four bytes are left; the cast keeps bytes from 80 up from being
  // sign-extended.
  for (size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(guide.at(at + i));
  return length;
}

std::string integer(int32_t v) {
  std::array<uint8_t, MAX_INT_SIZE> out{};
  const int size = encode_int(v, out);
  return {reinterpret_cast<const char*>(out.data()), static_cast<size_t>(size)};
}

std::string string_item(char tag, std::string_view text) {
  return tag + integer(static_cast<int32_t>(text.size())) + std::string(text);
}

// content goes in as given, even when its size is not block_count times block_size.
std::string file_item(char tag, int32_t block_count, int32_t block_size, std::string_view content) {
  std::string bytes(1, tag);
  bytes += integer(block_count == 1 ? 1 : 2);
  bytes += integer(block_size);
  if (block_count != 1) bytes += integer(block_count);
  bytes += content;
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    if (!hex.empty()) hex += ' ';
    // Without the cast a byte from 80 up could be negative and index before digits.
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

std::string plain_record(int type, std::string_view items) {
  return framed(std::string(1, '\0') + integer(type) + integer(0) + integer(0) + std::string(items) + '\0');
}

std::string guide_of(const std::vector<std::string>& records) {
  std::string bytes = hex_bytes("02");
  for (const std::string& record : records) bytes += record;
  return bytes;
}
