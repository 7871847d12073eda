#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::array<char, 64 * 1024> pending;
size_t pending_size = 0;

void write_out(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "recdump: standard output: %s\n", std::strerror(errno));
      std::exit(1);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void flush_pending() {
  write_out(pending.data(), pending_size);
  pending_size = 0;
}

void put(std::string_view text) {
  if (pending_size + text.size() > pending.size()) {
    // Only a line longer than the buffer leaves in several writes.
    flush_pending();
    if (text.size() > pending.size()) return write_out(text.data(), text.size());
  }
  std::memcpy(pending.data() + pending_size, text.data(), text.size());
  pending_size += text.size();
}

void put_decimal(int64_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (n < 0) *--p = '-';
  put({p, static_cast<size_t>(end - p)});
}

void put_hex(uint64_t n, size_t min_digits) {
  char digits[16];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n);
  while (static_cast<size_t>(end - p) < min_digits) *--p = '0';
  put({p, static_cast<size_t>(end - p)});
}

}  // namespace

void emit_args(std::string_view format, std::initializer_list<out_arg> args) {
  const out_arg* arg = args.begin();
  size_t at = 0;
  while (at < format.size()) {
    const size_t percent = std::min(format.find('%', at), format.size());
    put(format.substr(at, percent - at));
    if (percent == format.size()) break;

    size_t min_digits = 0;
    at = percent + 1;
    if (format.substr(at, 2) == "02") {
      min_digits = 2;
      at += 2;
    }
    switch (format[at++]) {
      case 's': put(arg->text()); break;
      case 'd': put_decimal(arg->number()); break;
      case 'x': put_hex(arg->hex(), min_digits); break;
    }
    ++arg;
  }
  if (format.ends_with('\n')) flush_pending();
}

void drop_partial_line() { pending_size = 0; }
