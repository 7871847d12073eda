// floor_walk: floor_dump plus the least that recdump must read. Walks the
// guide file record by record and item by item with the library's own
// record walk, taking every tag, integer and string length but naming and
// formatting nothing, and for each line the walk reaches writes the next
// line of the listing as floor_dump does. Its time above floor_dump's is
// what reading the file costs before a single character is formatted.
//
// With -b the lines leave as recdump's do outside a terminal, in blocks of
// 256 KiB or more that end at line ends, written straight from the mapped
// listing. With -n nothing is written and the listing is not read: the walk
// alone, the least that recdump costs before it names, formats or writes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "guidefile/decoder.h"
#include "map_file.h"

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

// Each event the walk hands on stands for one line of the listing.
struct line_per_event : guidefile::walk_events {
  listing_lines& out;

  explicit line_per_event(listing_lines& lines) : out(lines) {}
  void record(int, uint8_t, int32_t, int32_t) { out.put(); }
  void int_item(const guidefile::item_head&, int32_t) { out.put(); }
  void string_item(const guidefile::item_head&, std::span<const uint8_t>) { out.put(); }
  void link_item(const guidefile::item_head&, int32_t, int32_t) { out.put(); }
  void link_item(const guidefile::item_head&, int32_t, int32_t, int32_t) { out.put(); }
  void file_item(const guidefile::item_head&, const guidefile::attached_file&) { out.put(); }
  void subrecord(uint8_t, int32_t) { out.put(); }
  void subrecord_end() { out.put(); }
  void record_end(bool, int64_t, int32_t) { out.put_with_empty_line(); }
};

// No names are looked up: a schema that names nothing will do.
guidefile::schema no_names;

// Every record, each to its end; false at the first that cannot be walked.
template <typename Sink>
bool walk_all(std::span<const uint8_t> guide, Sink& sink) {
  for (size_t offset = guidefile::FIRST_RECORD; offset < guide.size();) {
    const guidefile::record_result walked = guidefile::decode_record(guide, offset, no_names, sink);
    if (walked.fault != guidefile::walk_fault::none) return false;
    offset = walked.next;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view how = argc == 4 ? argv[1] : "";
  if (argc != 3 && how != "-b" && how != "-n") {
    std::fputs("usage: floor_walk [-b | -n] guide-file listing\n", stderr);
    return 2;
  }
  const std::span<const uint8_t> guide = map_file(argv[argc - 2]);
  const size_t block = how == "-n" ? 0 : how == "-b" ? size_t{256} << 10 : 1;
  listing_lines out(block == 0 ? std::span<const uint8_t>() : map_file(argv[argc - 1]), block);
  if (guide.empty()) return 0;
  out.put_with_empty_line();
  // With nothing to write, the walk hands its events to no one at all.
  guidefile::walk_events no_one;
  line_per_event sink(out);
  if (block == 0 ? walk_all(guide, no_one) : walk_all(guide, sink)) return 0;
  std::fputs("floor_walk: a record cannot be walked to its end\n", stderr);
  return 1;
}
