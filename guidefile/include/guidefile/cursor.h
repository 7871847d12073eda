// A read position in the mapped guide file that can never pass the file's
// end: every reader checks the bytes left before it takes any, and a read
// that would pass the end stops the walk through decode_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "guidefile/varint.h"

// The report that ends a walk which cannot go on, given by the program before
// its walk, on each thread that walks; it does not return. recdump's keeps
// the lines printed so far, drops an unfinished one and names the current
// record and the reason; its workers give their chunk up instead. A program
// that gives none gets the reason on standard error and status 1.
using decode_error_report = void (*)(const char* reason);

inline decode_error_report& decode_error_reporter() {
  static thread_local decode_error_report report = nullptr;
  return report;
}

[[noreturn]] inline void decode_error(const char* reason) {
  if (const decode_error_report report = decode_error_reporter()) report(reason);
  std::fprintf(stderr, "%s\n", reason);
  std::exit(1);
}

class cursor {
 public:
  cursor(std::span<const uint8_t> file, int64_t position)
      : file_(file), position_(static_cast<size_t>(position)) {}

  int64_t position() const { return static_cast<int64_t>(position_); }
  bool at_zero() const { return bytes_left() > 0 && file_[position_] == 0; }

  uint8_t grab_byte() {
    need(1);
    return file_[position_++];
  }

  int32_t grab_int() {
    if (bytes_left() > 0 && guidefile::in_one_byte_form(file_[position_])) return guidefile::one_byte_value(file_[position_++]);
    int32_t value = 0;
    const int size = guidefile::decode_int(file_.subspan(position_), value);
    if (size == 0) past_end();
    position_ += static_cast<size_t>(size);
    return value;
  }

  // The bytes read since an earlier position.
  std::span<const uint8_t> bytes_since(int64_t from) const {
    return file_.subspan(static_cast<size_t>(from), position_ - static_cast<size_t>(from));
  }

  std::span<const uint8_t> grab_bytes(int64_t count) {
    if (count < 0 || static_cast<uint64_t>(count) > bytes_left()) past_end();
    const auto bytes = file_.subspan(position_, static_cast<size_t>(count));
    position_ += bytes.size();
    return bytes;
  }

 private:
  size_t bytes_left() const { return file_.size() - position_; }
  void need(size_t count) const {
    if (count > bytes_left()) past_end();
  }
  [[noreturn]] static void past_end() { decode_error("runs past the end of the file"); }

  std::span<const uint8_t> file_;
  size_t position_;
};
