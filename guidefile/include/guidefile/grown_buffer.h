// A heap block that only grows, by as much as its owner decides, and is kept
// for reuse: a run of many records or strings makes few allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace guidefile {

class grown_buffer {
 public:
  grown_buffer() = default;
  grown_buffer(const grown_buffer&) = delete;
  grown_buffer& operator=(const grown_buffer&) = delete;
  ~grown_buffer() { std::free(data_); }

  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

  // Makes the block hold capacity bytes, its content kept; false when the
  // memory cannot be had, the block then as it was.
  bool grow_to(size_t capacity) {
    if (capacity <= capacity_) return true;
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
    if (!grown) return false;
    data_ = grown;
    capacity_ = capacity;
    return true;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace guidefile
