#include "guidefile/varint.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "guide.h"
#include "random.h"

using namespace guidefile;

namespace {

// Reads bytes both as the end of a file and with more of the file after
// them, which the reader takes in one load; the two readings must agree.
int decoded(const std::string& bytes, int32_t& value) {
  // The added bytes are not zero, so any that leaked into the value would show. They would also
  // complete a form that is cut short, so decoded() only suits whole forms.
  const std::string followed = bytes + std::string(8, '\xAA');
  int32_t value_followed = 0;
  const int size_followed =
      decode_int({reinterpret_cast<const uint8_t*>(followed.data()), followed.size()}, value_followed);
  const int size = decode_int({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, value);
  EXPECT_EQ(size_followed, size) << "followed by more bytes";
  // With size 0 nothing was read, so there are no values to compare.
  if (size != 0) {
    EXPECT_EQ(value_followed, value) << "followed by more bytes";
  }
  return size;
}

struct worked_value {
  int32_t value;
  const char* hex;
};

// The writer's form for every width, both signs, and the edges between widths.
const worked_value worked_values[] = {
    {0, "00"},
    {1, "01"},
    {-1, "7F"},
    {63, "3F"},
    {-63, "41"},
    {64, "80 40"},
    {-64, "BF C0"},
    {199, "80 C7"},
    {8191, "9F FF"},
    {-8191, "A0 01"},
    {8192, "C0 20 00"},
    {-8192, "DF E0 00"},
    {131072, "C2 00 00"},
    {1048575, "CF FF FF"},
    {-1048576, "EF F0 00 00"},
    {134217727, "E7 FF FF FF"},
    {-134217727, "E8 00 00 01"},
    {134217728, "F0 08 00 00 00"},
    {-134217728, "F0 F8 00 00 00"},
    {2147483647, "F0 7F FF FF FF"},
    {-2147483648, "F0 80 00 00 00"},
};

TEST(IntegerForm, WritesWorkedValues) {
  for (const auto& [value, hex] : worked_values) EXPECT_EQ(integer(value), hex_bytes(hex)) << value;
}

TEST(IntegerForm, ReadsWorkedValuesBackWithTheirSize) {
  for (const auto& [value, hex] : worked_values) {
    const std::string bytes = hex_bytes(hex);
    int32_t read = 0;
    EXPECT_EQ(decoded(bytes, read), static_cast<int>(bytes.size())) << hex;
    EXPECT_EQ(read, value) << hex;
  }
}

TEST(IntegerForm, ReadsFormsTheWriterNeverProduces) {
  // The first three are values in a form the writer passes over, such as -64 in one byte. In the
  // others the low bits of the first byte do not change the value, and F8 and up have one or two
  // bytes to skip: F9 AA 11 22 33 44 reads as 11223344.
  const worked_value read_only[] = {
      {-64, "40"},
      {-8192, "A0 00"},
      {-1, "F0 FF FF FF FF"},
      {0x11223344, "F3 11 22 33 44"},
      {0x11223344, "F7 11 22 33 44"},
      {0x11223344, "F9 AA 11 22 33 44"},
      {0x11223344, "FB AA 11 22 33 44"},
      {0x11223344, "FC AA BB 11 22 33 44"},
      {0x11223344, "FF AA BB 11 22 33 44"},
  };
  for (const auto& [value, hex] : read_only) {
    const std::string bytes = hex_bytes(hex);
    int32_t read = 0;
    EXPECT_EQ(decoded(bytes, read), static_cast<int>(bytes.size())) << hex;
    EXPECT_EQ(read, value) << hex;
  }
}

// The shortcut that readers take for the one-byte form gives what the
// general reading gives, for every first byte, and takes no other byte.
TEST(IntegerForm, OneByteShortcutAgreesWithTheGeneralReading) {
  // An int counter, because a uint8_t would wrap to 0 after 255 and never end the loop.
  for (int b = 0; b <= 255; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    // Seven bytes in all, the length of the longest form, so no first byte fails for want of more.
    const std::string bytes = std::string(1, static_cast<char>(byte)) + std::string(6, '\0');
    int32_t read = 0;
    const bool one_byte = decoded(bytes, read) == 1;
    EXPECT_EQ(in_one_byte_form(byte), one_byte) << b;
    if (one_byte) {
      EXPECT_EQ(one_byte_value(byte), read) << b;
    }
  }
  // The table checks the shortcut's values independently of decode_int.
  for (const auto& [value, hex] : worked_values) {
    const std::string bytes = hex_bytes(hex);
    if (bytes.size() == 1) {
      EXPECT_EQ(one_byte_value(static_cast<uint8_t>(bytes[0])), value) << hex;
    }
  }
}

// The guard's quick tests of an integer just read, the general one and the
// one-byte form's, say what writing the writer's form out and comparing it
// says, for every first byte whatever follows it: the one-byte -64, a wide
// form of a small value and the padding of the five-byte form are all told
// apart.
TEST(IntegerForm, QuickWriterFormTestAgreesWithTheFormWrittenOut) {
  for (int b = 0; b <= 255; ++b) {
    for (const char* rest :
         {"00 00 00 00 00 00", "FF FF FF FF FF FF", "5A C3 00 81 7F 01", "00 00 00 3F 00 00"}) {
      const std::string bytes = std::string(1, static_cast<char>(b)) + hex_bytes(rest);
      int32_t read = 0;
      const int size = decoded(bytes, read);
      ASSERT_GT(size, 0) << b;
      const std::span<const uint8_t> taken(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<size_t>(size));
      EXPECT_EQ(read_in_writer_form(size, taken[0], read), in_writer_form(taken, read)) << b << " " << rest;
      if (size == 1) {
        EXPECT_EQ(in_writer_one_byte_form(read), in_writer_form(taken, read)) << b;
      }
    }
  }
  for (const auto& [value, hex] : worked_values) {
    const std::string bytes = hex_bytes(hex);
    EXPECT_TRUE(read_in_writer_form(static_cast<int>(bytes.size()), static_cast<uint8_t>(bytes[0]), value))
        << hex;
  }
}

// The same at the edges of the writer's forms, in every width that holds
// the value: where the writer's choice changes, one off either way.
TEST(IntegerForm, QuickWriterFormTestAgreesAtTheEdgesOfEveryWidth) {
  for (const int32_t edge : integer_edges) {
    for (const int64_t near : {int64_t{edge} - 1, int64_t{edge}, int64_t{edge} + 1}) {
      if (near < INT32_MIN || near > INT32_MAX) continue;
      const auto value = static_cast<int32_t>(near);
      const auto bits = static_cast<uint32_t>(value);
      std::vector<std::vector<uint8_t>> forms;
      for (int width = 1; width <= 4; ++width) {
        const int64_t half = int64_t{1} << (7 * width - 1);
        if (value < -half || value >= half) continue;
        static constexpr uint8_t markers[] = {0x00, 0x80, 0xC0, 0xE0};
        const uint32_t low = bits & ((1u << (7 * width)) - 1);
        std::vector<uint8_t> form{static_cast<uint8_t>(markers[width - 1] | low >> (8 * (width - 1)))};
        for (int i = width - 2; i >= 0; --i) form.push_back(static_cast<uint8_t>(low >> (8 * i)));
        forms.push_back(form);
      }
      for (const std::vector<uint8_t>& head : {std::vector<uint8_t>{0xF0}, std::vector<uint8_t>{0xF1},
                                               std::vector<uint8_t>{0xF8, 0x00}, std::vector<uint8_t>{0xFC, 0, 0}}) {
        std::vector<uint8_t> form = head;
        for (int shift = 24; shift >= 0; shift -= 8) form.push_back(static_cast<uint8_t>(bits >> shift));
        forms.push_back(form);
      }
      for (const std::vector<uint8_t>& form : forms) {
        int32_t read = 0;
        ASSERT_EQ(decode_int(form, read), static_cast<int>(form.size())) << value;
        ASSERT_EQ(read, value);
        EXPECT_EQ(read_in_writer_form(static_cast<int>(form.size()), form[0], read), in_writer_form(form, read))
            << value << " in " << form.size() << " bytes";
      }
    }
  }
}

TEST(IntegerForm, RefusesToReadPastTheBytesGiven) {
  // Each is one byte short of what its first byte calls for: 80 needs two bytes, FC needs seven.
  // decode_int is called directly, as decoded() would supply the rest.
  for (const char* hex :
       {"", "80", "C0 00", "E0 00 00", "F0 00 00 00", "F8 00 00 00 00", "FC 00 00 00 00 00"}) {
    const std::string bytes = hex_bytes(hex);
    int32_t read = 12345;
    EXPECT_EQ(decode_int({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, read), 0) << hex;
  }
}

TEST(IntegerForm, EveryValueRoundTripsInTheShortestForm) {
  std::vector<int32_t> values;
  // The last value of each width, and its negative, with two neighbours on either side. The sums
  // are 64-bit so that those beyond int32_t can be dropped instead of overflowing.
  for (int64_t edge : {63LL, 8191LL, 1048575LL, 134217727LL, 2147483647LL}) {
    for (int64_t d = -2; d <= 2; ++d) {
      for (int64_t v : {edge + d, -edge + d}) {
        if (v >= INT32_MIN && v <= INT32_MAX) values.push_back(static_cast<int32_t>(v));
      }
    }
  }
  // Unsigned arithmetic wraps, giving the same scattered values on every run.
  for (uint32_t x = 1; x != 0; x = x * 2654435761u + 12345u) {
    values.push_back(static_cast<int32_t>(x));
    if (values.size() > 100000) break;
  }
  for (const int32_t v : values) {
    const std::string bytes = integer(v);
    // Widened before the sign changes, since -2147483648 has no positive counterpart in 32 bits.
    const int64_t magnitude = v < 0 ? -int64_t{v} : v;
    const size_t expected = magnitude <= 63          ? 1
                            : magnitude <= 8191      ? 2
                            : magnitude <= 1048575   ? 3
                            : magnitude <= 134217727 ? 4
                                                     : 5;
    // ASSERT stops at the first bad value rather than reporting up to 100000 of them.
    ASSERT_EQ(bytes.size(), expected) << v;
    int32_t read = 0;
    ASSERT_EQ(decoded(bytes, read), static_cast<int>(expected));
    ASSERT_EQ(read, v);
  }
}

}  // namespace
