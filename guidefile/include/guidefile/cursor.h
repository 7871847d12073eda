// A read position in a run of bytes that can never pass its end: every
// reader checks the bytes left before it takes any. A read that would pass
// the end takes nothing, leaves the position where it was, and says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "guidefile/varint.h"

namespace guidefile {

class cursor {
 public:
  cursor(std::span<const uint8_t> bytes, size_t position)
      : begin_(bytes.data()), at_(bytes.data() + position), end_(bytes.data() + bytes.size()) {}

  size_t position() const { return static_cast<size_t>(at_ - begin_); }
  const uint8_t* here() const { return at_; }
  size_t bytes_left() const { return static_cast<size_t>(end_ - at_); }
  bool at_zero() const { return at_ != end_ && *at_ == 0; }

  [[nodiscard, gnu::always_inline]] bool read_byte(uint8_t& byte) {
    if (at_ == end_) return false;
    byte = *at_++;
    return true;
  }

  // The one-byte form alone; takes nothing where the next integer is wider.
  [[nodiscard, gnu::always_inline]] bool read_small_int(int32_t& value) {
    if (at_ == end_ || !in_one_byte_form(*at_)) return false;
    value = one_byte_value(*at_++);
    return true;
  }

  // Most numbers of a guide file are small: the one-byte form is taken
  // inline, on its own. A wider one takes one load of eight bytes wherever
  // that many are left, which is everywhere but at the very end.
  [[nodiscard, gnu::always_inline]] bool read_int(int32_t& value) {
    if (read_small_int(value)) [[likely]]
      return true;
    if (bytes_left() >= sizeof(uint64_t)) [[likely]] {
      int size = 0;
      value = int_from_word(load_word(at_), size);
      at_ += size;
      return true;
    }
    const int_read near_end = read_int_near_end(at_, bytes_left());
    value = near_end.value;
    at_ += near_end.size;
    return near_end.size != 0;
  }

  [[nodiscard, gnu::always_inline]] bool read_bytes(int64_t count, std::span<const uint8_t>& bytes) {
    if (count < 0 || static_cast<uint64_t>(count) > bytes_left()) return false;
    bytes = {at_, static_cast<size_t>(count)};
    at_ += count;
    return true;
  }

 private:
  struct int_read {
    int32_t value;
    int size;  // 0 where the bytes end before the integer does
  };
  // Out of the way, and given no reference into the walk: a reader that
  // took the position's address would keep it in memory, not in a register,
  // on every read.
  [[gnu::noinline]] static int_read read_int_near_end(const uint8_t* at, size_t left) {
    int_read read{};
    read.size = decode_int({at, left}, read.value);
    return read;
  }

  const uint8_t* begin_;
  const uint8_t* at_;
  const uint8_t* end_;
};

}  // namespace guidefile
