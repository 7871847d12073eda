// floor_pack: the least that recpack's reading and writing cost. Reads the
// listing from standard input in the pieces recpack reads (fgets, 1023
// bytes), and at each line that starts with "}" writes the next record of
// the guide file with one fwrite; at the guide-type line, its byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "map_file.h"
#include "listing_forms.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: floor_pack guide-file < listing\n", stderr);
    return 2;
  }
  record_source records(map_file(argv[1]));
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
