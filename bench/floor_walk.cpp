// floor_walk: floor_dump plus the least that recdump must read. Walks the
// guide file record by record and item by item with recdump's own checked
// cursor, taking every tag, integer and string length but naming and
// formatting nothing, and for each line the walk reaches writes the next
// line of the listing as floor_dump does. Its time above floor_dump's is
// what reading the file costs before a single character is formatted.
//
// With -b the lines leave as recdump's do outside a terminal, in blocks of
// 64 KiB or more that end at line ends, written straight from the mapped
// listing. With -n nothing is written and the listing is not read: the walk
// alone, the least that recdump costs before it names, formats or writes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "guidefile/cursor.h"
#include "map_file.h"

using namespace guidefile;

namespace {

// The listing's lines, each written as floor_dump writes it.
class listing_lines {
 public:
  // block: lines leave once this much is pending; 0 for no output at all.
  listing_lines(std::span<const uint8_t> all, size_t block)
      : at_(reinterpret_cast<const char*>(all.data())),
        end_(at_ + all.size()),
        written_(at_),
        block_(block) {}
  ~listing_lines() { write_out(); }

  void put() {
    if (block_ != 0) put_through(next_line_end());
  }
  void put_with_empty_line() {
    if (block_ == 0) return;
    const char* stop = next_line_end();
    put_through(stop < end_ ? stop + 1 : stop);
  }

 private:
  const char* next_line_end() const {
    const void* newline = std::memchr(at_, '\n', static_cast<size_t>(end_ - at_));
    return newline ? static_cast<const char*>(newline) + 1 : end_;
  }
  void put_through(const char* stop) {
    at_ = stop;
    if (static_cast<size_t>(at_ - written_) >= block_) write_out();
  }
  void write_out() {
    const auto size = static_cast<size_t>(at_ - written_);
    if (size != 0 && write(STDOUT_FILENO, written_, size) != static_cast<ssize_t>(size)) {
      std::perror("floor_walk: standard output");
      _exit(1);
    }
    written_ = at_;
  }

  const char* at_;
  const char* end_;
  const char* written_;  // the lines before it have left
  size_t block_;         // lines leave once this much is pending
};

void skip_item(cursor& at, uint8_t tag) {
  switch (tag & 3) {
    case 0: at.grab_int(); break;
    case 1: at.grab_bytes(at.grab_int()); break;
    case 2:
      at.grab_int();
      if (at.grab_int() == 1) at.grab_int();
      break;
    case 3: {
      const int32_t form = at.grab_int();
      const int32_t block_size = at.grab_int();
      const int32_t block_count = form == 2 ? at.grab_int() : 1;
      at.grab_bytes(int64_t{block_count} * block_size);
      break;
    }
  }
}

void walk_record(cursor at, int64_t end, listing_lines& out) {
  at.grab_byte();
  for (int i = 0; i < 3; ++i) at.grab_int();
  out.put();
  while (at.position() < end) {
    const uint8_t tag = at.grab_byte();
    if (tag != 0) {
      skip_item(at, tag);
      out.put();
    } else if (at.position() < end) {
      at.grab_byte();
      at.grab_int();
      out.put();
      while (at.position() < end && !at.at_zero()) {
        skip_item(at, at.grab_byte());
        out.put();
      }
      out.put();
    }
  }
  out.put_with_empty_line();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view how = argc == 4 ? argv[1] : "";
  if (argc != 3 && how != "-b" && how != "-n") {
    std::fputs("usage: floor_walk [-b | -n] guide-file listing\n", stderr);
    return 2;
  }
  const std::span<const uint8_t> guide = map_file(argv[argc - 2]);
  const size_t block = how == "-n" ? 0 : how == "-b" ? size_t{64} << 10 : 1;
  listing_lines out(block == 0 ? std::span<const uint8_t>() : map_file(argv[argc - 1]), block);
  if (guide.empty()) return 0;
  out.put_with_empty_line();
  for (size_t offset = 1; guide.size() - offset >= 4;) {
    const uint8_t* field = guide.data() + offset;
    const size_t length = size_t{field[0]} << 24 | size_t{field[1]} << 16 | size_t{field[2]} << 8 | field[3];
    offset += 4;
    if (length > guide.size() - offset) decode_error("record runs past the end of the file");
    walk_record(cursor(guide, static_cast<int64_t>(offset)), static_cast<int64_t>(offset + length), out);
    offset += length;
  }
  return 0;
}
