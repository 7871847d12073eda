// floor_dump: the least that recdump's line-buffered output costs. Maps a
// listing and writes it to standard output with one write(2) per line; the
// record closing line and the guide-type line leave together with the empty
// line that follows them, as they do from recdump.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "map_file.h"
#include "guidefile/listing_forms.h"

using namespace guidefile;

namespace {

bool joins_empty_line(std::string_view line) { return line == "}\n" || line.starts_with(GUIDE_TYPE_WORDS); }

void put(std::string_view chunk) {
  if (write(1, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
    std::perror("floor_dump: standard output");
    _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: floor_dump listing\n", stderr);
    return 2;
  }
  const std::span<const uint8_t> all = map_file(argv[1]);
  const char* p = reinterpret_cast<const char*>(all.data());
  const char* end = p + all.size();
  while (p < end) {
    auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl + 1 : end;
    if (stop < end && *stop == '\n' && joins_empty_line({p, static_cast<size_t>(stop - p)})) ++stop;
    put({p, static_cast<size_t>(stop - p)});
    p = stop;
  }
  return 0;
}
