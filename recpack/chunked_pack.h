// The lenient packing of a large listing, spread over the CPUs there are to
// spare. A reader cuts the listing into chunks where a record's closing line
// ends; workers pack each chunk's records into buffers of their own, and the
// thread that started the run writes them in the listing's order.
//
// A worker only ever packs. At the first record it cannot pack on its own
// (one that would warn or fail, a line that is not plain, an attached file,
// a string over more than its line, a record that outgrows its buffer) it
// gives the chunk up from that record on, and the packing in order reads
// the rest itself, exactly as a run without workers would: its warnings,
// its errors, its status and the records before them are that run's. The
// packing in order also takes whole chunks whenever it does not stand
// between records where one begins, so a worker's guess about where records
// begin is never trusted: it is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Set on the threads that pack chunks ahead of the packing in order.
inline thread_local bool packing_ahead = false;

// A worker gives up its chunk from the record under way.
[[noreturn]] void give_up_chunk();

// What would report, warn, or read past its line gives a worker's chunk up.
inline void give_up_if_ahead() {
  if (packing_ahead) give_up_chunk();
}

// Where a worker stopped in its chunk: every record before it is packed and
// the packing in order goes on from there, given what the worker's lines
// changed of the state that goes from one record to the next.
struct chunk_progress {
  size_t taken = 0;         // bytes of the chunk: whole records and the lines between them
  int64_t lines = 0;        // lines in them
  size_t packed = 0;        // bytes of the records packed from them
  int type = 0;             // the type named last, as an item line outside a record looks it up
  std::string_view latest;  // the last string value read in them, as it stands in the chunk
};

// Packs a chunk's lines in order, each plain and whole, noting the progress
// after each record and giving up where a line cannot be packed ahead.
using chunk_packer = void (*)(std::span<const char> chunk, chunk_progress& progress);

// Whether the listing may be packed in chunks: there is a CPU to spare.
bool worth_chunking();

// Packs the whole listing: pack_in_order packs its next line in order, and
// is false at the end of the listing; wherever the packing in order stands
// between records where a worker's stretch begins, that stretch's records
// are taken instead. Returns at the end of the listing.
void pack_in_chunks(chunk_packer pack_ahead, bool (*pack_in_order)());
