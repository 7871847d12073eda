// The plain dump of a large guide file, spread over the CPUs there are to
// spare. Records carry their length, so the file is cut into chunks of whole
// records without decoding them; workers put each chunk's lines together in
// buffers of their own, and the lines leave in the file's order from the
// thread that started the walk.
//
// A worker only ever formats. At the first record it cannot put together on
// its own (one that does not decode, a fault of the mapping, lines that
// outgrow its buffer) it gives the chunk up from that record on, and the
// walk in order decodes the rest of the chunk itself, exactly as a walk
// without workers would: its messages, its status and the whole lines
// before them are that walk's. Nothing a worker does is seen but its lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A worker's lines, in a buffer fixed in size.
struct chunk_lines {
  char* data;
  size_t size;
  size_t capacity;
};

// On a worker: decodes the record whose length field stands at offset, its
// lines into lines, and returns the offset after it, or RECORD_GIVEN_UP for
// a record it cannot put together alone.
constexpr int64_t RECORD_GIVEN_UP = -1;
using chunk_record_decoder = int64_t (*)(std::span<const uint8_t> file, int64_t offset, chunk_lines& lines);
int64_t decode_record_in_chunk(std::span<const uint8_t> file, int64_t offset, chunk_lines& lines);
// Decodes the records from the one at from on, up to to, printing them;
// returns the offset after the last one, which is to unless the file
// changed since it was cut.
using records_decoder = int64_t (*)(std::span<const uint8_t> file, int64_t from, int64_t to);

// Whether a walk of the file is worth spreading: there is a CPU to spare,
// and records enough to keep more than one busy.
bool worth_chunking(std::span<const uint8_t> file);

// Walks the records from the one at offset to the end of the file. Returns
// once every line is out, with the offset of the last record's length
// field when a worker decoded it, or -1 when the walk in order did; or ends
// the run as the walk in order does.
int64_t walk_in_chunks(std::span<const uint8_t> file, int64_t offset, chunk_record_decoder in_worker,
                       records_decoder in_order);
