// The packing of a large input, spread over the CPUs there are to spare. A
// reader cuts the input into chunks where a record seems to begin; workers
// pack each chunk's records into buffers of their own, and the thread that
// started the run writes them in the input's order.
//
// A worker only ever packs. At the first record it cannot pack on its own
// (one that would warn or fail, a line that is not plain, an attached file
// it may not read ahead, a string over more than its line, a record that
// outgrows its buffer) it gives the chunk up from that record on, and the
// packing in order reads the rest itself, exactly as a run without workers
// would: its warnings, its errors, its status and the records before them
// are that run's. The packing in order also takes whole chunks whenever it
// does not stand between records where one begins, so a worker's guess
// about where records begin is never trusted: it is checked.
//
// The listing and the JSON Lines of recpack --json are packed so, each by
// the rules of its own format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "guidefile/encoder.h"
#include "pack_ahead.h"

// Whether the input may be packed in chunks: there is a CPU to spare.
bool worth_chunking();

// Packs the whole listing: pack_in_order packs its next line in order with
// in_order, and is false at the end of the listing; wherever the packing in
// order stands between records where a worker's stretch begins, that
// stretch's records are taken instead. Returns at the end of the listing.
void pack_in_chunks(guidefile::encoder& in_order, bool (*pack_in_order)(guidefile::encoder&));

// ---- for another format's packing in chunks

// What a format tells the packing in chunks.
struct chunk_format {
  // Where a chunk of the bytes read ends, the rest beginning the next:
  // where the last record in them seems to begin, or at their end when the
  // input ends there.
  size_t (*cut_point)(std::span<const char> bytes, bool input_ends);
  // Where the next record seems to begin after the bytes at from.
  size_t (*next_record_start)(std::span<const char> input, size_t from);
  // On a worker: packs the records of lines, which begin where a record
  // seems to, into space, noting the progress after each. first: the
  // stretch is the first of its chunk.
  void (*pack_stretch)(size_t worker, uint64_t chunk, bool first, std::span<const char> lines,
                       std::span<uint8_t> space, chunk_progress& progress);
  // Whether the packing in order stands between records, every byte it was
  // given taken.
  bool (*between_records)();
  // The packing in order goes on after a stretch's lines as though it had
  // packed them itself.
  void (*take_over)(const chunk_progress& done);
  // Once the workers have stopped: what each of them kept may go.
  void (*workers_stopped)();
};

// A chunk's bytes may be read this far past its end, as a parser that
// reads in wide words does.
constexpr size_t chunk_padding = 64;

// Whether what is left of the input is known to be long enough for threads
// to pay; else whether enough of it has been read.
bool known_to_be_long();
bool read_enough_to_chunk();

// Starts the reader and the workers; from then on the packing in order
// reads the input's bytes through the chunks. False when no thread could
// be started: the packing in order reads on as it did.
bool start_packing_in_chunks(const chunk_format& format);
// Where the packing in order stands between records where a worker's
// stretch begins, takes its records and is true.
bool take_stretch_if_at_one();
// At the end of the input.
void stop_packing_in_chunks();
