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
  cursor(std::span<const uint8_t> bytes, size_t position) : bytes_(bytes), position_(position) {}

  size_t position() const { return position_; }
  size_t bytes_left() const { return bytes_.size() - position_; }
  bool at_zero() const { return bytes_left() > 0 && bytes_[position_] == 0; }

  [[nodiscard, gnu::always_inline]] bool read_byte(uint8_t& byte) {
    if (bytes_left() == 0) return false;
    byte = bytes_[position_++];
    return true;
  }

  // Most numbers of a guide file are small: the one-byte form is taken
  // inline, on its own, and the general reading out of the way.
  [[nodiscard, gnu::always_inline]] bool read_int(int32_t& value) {
    if (bytes_left() > 0 && in_one_byte_form(bytes_[position_])) [[likely]] {
      value = one_byte_value(bytes_[position_++]);
      return true;
    }
    return read_wider_int(value);
  }

  [[nodiscard]] bool read_bytes(int64_t count, std::span<const uint8_t>& bytes) {
    if (count < 0 || static_cast<uint64_t>(count) > bytes_left()) return false;
    bytes = bytes_.subspan(position_, static_cast<size_t>(count));
    position_ += bytes.size();
    return true;
  }

  // The bytes read since an earlier position.
  std::span<const uint8_t> bytes_since(size_t from) const { return bytes_.subspan(from, position_ - from); }

 private:
  [[gnu::always_inline]] bool read_wider_int(int32_t& value) {
    const int size = decode_int(bytes_.subspan(position_), value);
    position_ += static_cast<size_t>(size);
    return size != 0;
  }

  std::span<const uint8_t> bytes_;
  size_t position_;
};

}  // namespace guidefile
