// The plain dump of records on a worker, in a unit of its own: built beside
// the walks in order, it would take from them what the compiler inlines.
#include "walk.h"

using namespace guidefile;

namespace record_walk {

int64_t decode_record_in_chunk(std::span<const uint8_t> file, int64_t offset, chunk_lines& lines) {
  worker_lines = &lines;
  return decode_record<walk::dump_chunk>(file, offset);
}

}  // namespace record_walk
