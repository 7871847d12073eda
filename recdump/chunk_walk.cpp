// The record walk of a worker, in a unit of its own: the compiler inlines
// into it as much as it would were it the only walk, and the walks in order
// keep what it would take from them.
#include "chunked_walk.h"
#include "dump_options.h"
#include "guidefile/decoder.h"
#include "listing_printer.h"
#include "schema_file.h"

int64_t decode_record_in_chunk(std::span<const uint8_t> file, int64_t offset, chunk_lines& lines) {
  listing_printer<chunk_output> sink(chunk_output{lines}, loaded_schema(), options.verbose);
  const guidefile::record_result walked =
      guidefile::decode_record(file, static_cast<size_t>(offset), loaded_schema(), sink);
  if (walked.fault != guidefile::walk_fault::none || sink.out.outgrown) return RECORD_GIVEN_UP;
  return static_cast<int64_t>(walked.next);
}
