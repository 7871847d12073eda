// Listing output. Each line leaves the process in one write the moment it is
// complete, as on a line-buffered stream, but without printf's cost. Formats
// use printf's notation, limited to what the listing needs: %s, %d, %x, %02x.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

class out_arg {
 public:
  out_arg(std::string_view text) : text_(text) {}
  out_arg(int32_t n) : number_(n), hex_(static_cast<uint32_t>(n)) {}
  out_arg(uint8_t n) : number_(n), hex_(n) {}
  out_arg(int64_t n) : number_(n), hex_(static_cast<uint64_t>(n)) {}

  std::string_view text() const { return text_; }
  int64_t number() const { return number_; }
  uint64_t hex() const { return hex_; }

 private:
  std::string_view text_;
  int64_t number_ = 0;
  uint64_t hex_ = 0;  // what %x shows: a 32-bit value's own bits, as printf does
};

void emit_args(std::string_view format, std::initializer_list<out_arg> args);

template <typename... Args>
void emit(std::string_view format, Args... args) {
  emit_args(format, {out_arg(args)...});
}

// Forgets the unfinished line, so that a walk that stops leaves whole lines only.
void drop_partial_line();
