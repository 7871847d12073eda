// floor_pack: the least that recpack's reading and writing cost. Reads the
// listing from standard input in the pieces recpack reads (fgets, 1023
// bytes), and at each line that starts with "}" writes the next record of
// the guide file with one fwrite; at the guide-type line, its byte.
//
// With -m the listing comes in reads of 256 KiB and each line is found with
// one memchr, the guide file leaving through a 128 KiB buffer, as recpack
// reads and writes: the least that a reader which finds every line costs,
// before it tells one line from another or packs a byte.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "guidefile/listing_forms.h"
#include "map_file.h"

using namespace guidefile;

namespace {

class record_source {
 public:
  explicit record_source(std::span<const uint8_t> guide) : guide_(guide) {}

  void write_guide_type() {
    if (!guide_.empty()) std::fputc(guide_[0], stdout);
  }

  void write_next_record() {
    if (at_ + 4 > guide_.size()) return;
    const uint8_t* p = guide_.data() + at_;
    size_t n = 4 + (size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | size_t{p[3]});
    if (n > guide_.size() - at_) return;
    std::fwrite(p, 1, n, stdout);
    at_ += n;
  }

 private:
  std::span<const uint8_t> guide_;
  size_t at_ = 1;
};

// What a line's start tells: the end of a record, or the guide-type line.
void at_line(record_source& records, std::string_view line) {
  if (line.starts_with('}')) {
    records.write_next_record();
  } else if (line.starts_with(GUIDE_TYPE_WORDS)) {
    records.write_guide_type();
  }
}

// Each line found with one search in large reads; false on a read error.
bool find_lines(record_source& records) {
  static char input[size_t{256} << 10];
  static char output[size_t{128} << 10];
  std::setvbuf(stdout, output, _IOFBF, sizeof output);
  size_t left = 0;
  ssize_t got = 0;
  while ((got = read(STDIN_FILENO, input + left, sizeof input - left)) > 0) {
    const char* at = input;
    const char* const end = input + left + static_cast<size_t>(got);
    for (const char* newline;
         (newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at))));
         at = newline + 1)
      at_line(records, {at, static_cast<size_t>(newline - at)});
    left = static_cast<size_t>(end - at);
    std::memmove(input, at, left);
  }
  // A last line without a line feed is a line too.
  if (left != 0) at_line(records, {input, left});
  return got == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool one_search = argc == 3 && std::string_view(argv[1]) == "-m";
  if (argc != 2 && !one_search) {
    std::fputs("usage: floor_pack [-m] guide-file < listing\n", stderr);
    return 2;
  }
  record_source records(map_file(argv[argc - 1]));
  if (one_search) return find_lines(records) && std::fflush(stdout) == 0 ? 0 : 1;
  char line[1024];
  bool line_start = true;  // the later pieces of a long line are string text
  while (std::fgets(line, 1023, stdin)) {
    if (line_start && line[0] == '}')
      records.write_next_record();
    else if (line_start && std::string_view(line).starts_with(GUIDE_TYPE_WORDS))
      records.write_guide_type();
    size_t n = std::strlen(line);
    line_start = n > 0 && line[n - 1] == '\n';
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
