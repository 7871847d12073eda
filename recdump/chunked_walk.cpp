#include "chunked_walk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>

#include "guide_input.h"
#include "guidefile/format.h"
#include "helper_threads.h"
#include "ordered_chunks.h"
#include "output.h"
#include "progress.h"
#include "truncation.h"

using namespace guidefile;

namespace {

// Chunks cut ahead of the one whose lines leave next, each with its buffer.
constexpr size_t slots = ordered_chunks::most_slots;
// A chunk holds records of this many bytes, or the one record more that
// reaches past it. Its lines are seldom more than five times as long; a
// chunk whose lines outgrow the buffer is given up where they do.
constexpr int64_t chunk_bytes = int64_t{64} << 10;
constexpr size_t lines_capacity = size_t{512} << 10;
// A smaller file is walked before the workers would have started.
constexpr size_t least_chunked_size = size_t{1} << 20;

// Each on a cache line of its own, as each is written by its own worker.
struct alignas(64) chunk {
  int64_t from = 0;     // the length field of its first record
  int64_t to = 0;       // the offset after its last record
  int64_t done_to = 0;  // where its worker stopped: to, or a record it gave up
  int64_t last = 0;     // the length field of the last record it decoded
  size_t kept = 0;      // the size of the lines of the records done
  chunk_lines lines{};
  std::span<const uint8_t> bytes;  // what its worker may read: the file, or a stream's bytes in when it was cut
};

// Fixed in size and never on the heap; untouched pages cost nothing.
std::array<chunk, slots> chunks;
std::array<std::array<char, lines_capacity>, slots> lines_space;

ordered_chunks ring;
// The records before it are all in chunks, once the cutting is over.
int64_t cut_to = 0;

std::span<const uint8_t> walked;
chunk_record_decoder decode_in_worker = nullptr;

// On whichever thread it runs, a record that cannot be put together there
// gives the chunk up from that record on: one that does not decode, whose
// lines outgrow the buffer, that ends past the chunk (the file was written
// over since it was cut), or whose bytes fault.
void decode_chunk(size_t slot, size_t /*worker*/) {
  chunk& c = chunks[slot];
  sigjmp_buf fault;
  sigjmp_buf* const bus_errors = return_from_bus_errors_to(&fault);
  c.kept = 0;
  c.done_to = c.from;
  // The chunk is not on this stack, so it holds what the loop last stored
  // when a record faults.
  if (sigsetjmp(fault, 1) == 0) {
    chunk_lines out{c.lines.data, 0, c.lines.capacity};
    while (c.done_to < c.to) {
      const int64_t record = c.done_to;
      const int64_t next = decode_in_worker(c.bytes, record, out);
      if (next == RECORD_GIVEN_UP || next > c.to) break;
      c.done_to = next;
      c.last = record;
      c.kept = out.size;
    }
  }
  c.lines.size = c.kept;
  return_from_bus_errors_to(bus_errors);
}

// Whole records from offset on, a chunk's worth or to the end of the file.
// A length field cut short, a length that leads past the end, or a fault
// while reading one stops the cutting there: that record and those after it
// are the walk in order's, which says what is wrong.
int64_t cut_chunk(int64_t from, bool& lengths_lead_on) {
  const auto size = static_cast<int64_t>(walked.size());
  sigjmp_buf fault;
  sigjmp_buf* const before = return_from_bus_errors_to(&fault);
  volatile int64_t at = from;
  if (sigsetjmp(fault, 1) == 0) {
    const int64_t reach = std::min(size, from + chunk_bytes);
    for (int64_t line = from; line < reach; line += 64) __builtin_prefetch(walked.data() + line);
    while (at - from < chunk_bytes && size - at >= int64_t{RECORD_LENGTH_SIZE}) {
      const int64_t length =
          read_record_length(walked.subspan(static_cast<size_t>(at)).first<RECORD_LENGTH_SIZE>());
      if (length < 0 || length > size - at - int64_t{RECORD_LENGTH_SIZE}) break;
      at = at + int64_t{RECORD_LENGTH_SIZE} + length;
    }
    lengths_lead_on = at - from >= chunk_bytes;
  } else {
    lengths_lead_on = false;
  }
  return_from_bus_errors_to(before);
  return at;
}

// The same for a stream, read on as the lengths lead; a read that fails
// stops the cutting, and the walk in order reports it.
int64_t cut_streamed_chunk(int64_t from, bool& lengths_lead_on) {
  stream_window& stream = guide_stream();
  int64_t at = from;
  const auto held_to = [&stream](int64_t end) { return stream.hold_up_to(static_cast<size_t>(end)); };
  while (at - from < chunk_bytes && held_to(at + int64_t{RECORD_LENGTH_SIZE})) {
    const int64_t length =
        read_record_length(stream.bytes().subspan(static_cast<size_t>(at)).first<RECORD_LENGTH_SIZE>());
    if (length < 0 || !held_to(at + int64_t{RECORD_LENGTH_SIZE} + length)) break;
    at += int64_t{RECORD_LENGTH_SIZE} + length;
  }
  lengths_lead_on = at - from >= chunk_bytes;
  return at;
}

// The cutter is the first to read each page of a mapped guide file, one
// length on most of them: were they faulted in one by one, that would be
// most of its time. So it maps them ahead of itself in runs, where the
// system can; a page it cannot map faults later, when it is read.
void map_ahead(int64_t& mapped_to, int64_t offset) {
  constexpr int64_t run = int64_t{1} << 20;
  const auto size = static_cast<int64_t>(walked.size());
  if (offset + run / 2 < mapped_to || mapped_to >= size) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uint8_t* const from = walked.data() + mapped_to;
  const uint8_t* const start = from - (reinterpret_cast<uintptr_t>(from) & (page - 1));
  const int64_t end = std::min(size, mapped_to + run);
  (void)madvise(const_cast<uint8_t*>(start), static_cast<size_t>(walked.data() + end - start),
                MADV_POPULATE_READ);
  mapped_to = end;
}

// Cuts chunks as long as the lengths lead on, each once its slot is free.
// The lengths lead from one record to the next through the whole file, so
// following them is a chain of reads that would hold up the thread that
// writes.
void cut() {
  const bool streamed = guide_streamed();
  const int64_t size = guide_end();
  int64_t offset = cut_to;
  int64_t mapped_to = offset;
  uint64_t n = 0;
  for (bool lengths_lead_on = true; lengths_lead_on && offset < size;) {
    if (!ring.wait_for_slot(n)) return;
    if (!streamed) map_ahead(mapped_to, offset);
    const int64_t end = streamed ? cut_streamed_chunk(offset, lengths_lead_on) : cut_chunk(offset, lengths_lead_on);
    if (end > offset) {
      chunk& c = chunks[ring.slot_of(n++)];
      c.from = offset;
      c.to = end;
      c.bytes = streamed ? guide_stream().bytes() : walked;
      ring.give();
    }
    offset = end;
  }
  cut_to = offset;
  ring.producing_over();
}

// Once the chunks are over, when the cutter is done too.
void stop_threads() { ring.stop(true); }

// At exit, from wherever the run ends: a worker may still be on a chunk that
// will never be written, and must not outlive what it reads. The cutter of
// a stream may wait in a read that returns only once the writer sends more,
// if ever, and is left there.
void stop_threads_at_exit() { ring.stop(!guide_streamed()); }

// A worker for each CPU to spare, less the one the cutter takes; the thread
// that writes decodes too while it waits.
bool start_threads() {
  const size_t workers = std::max(spare_cpus(), size_t{2}) - 1;
  std::atexit(stop_threads_at_exit);
  return ring.start(workers, slots, {cut, decode_chunk});
}

}  // namespace

bool worth_chunking(std::span<const uint8_t> file) {
  if (spare_cpus() == 0) return false;
  return guide_streamed() ? guide_reaches(least_chunked_size) : file.size() >= least_chunked_size;
}

int64_t walk_in_chunks(std::span<const uint8_t> file, int64_t offset, chunk_record_decoder in_worker,
                       records_decoder in_order) {
  walked = file;
  decode_in_worker = in_worker;
  cut_to = offset;
  for (size_t slot = 0; slot < slots; ++slot)
    chunks[slot].lines = {lines_space[slot].data(), 0, lines_capacity};
  // The last record a worker decoded, while no record after it was walked
  // in order, which names its own.
  int64_t last = -1;
  // Where the walk in order goes on once no chunk is left to write.
  int64_t resume = -1;
  if (start_threads()) {
    for (uint64_t n = 0; ring.wait_done(n, ordered_chunks::untaken::work_here); ++n) {
      const chunk& c = chunks[ring.slot_of(n)];
      write_lines({c.lines.data, c.lines.size});
      note_progress(static_cast<uint64_t>(c.done_to));
      if (c.done_to > c.from) last = c.last;
      if (c.done_to < c.to) {
        last = -1;
        // Lengths that no longer lead where they led the cutter: the file
        // was written over, and the chunks after this one are of no use.
        if (const int64_t reached = in_order(file, c.done_to, c.to); reached != c.to) {
          resume = reached;
          break;
        }
      }
      walked_up_to(static_cast<size_t>(c.to));
      ring.release(n);
    }
  }
  stop_threads();
  if (resume < 0) resume = cut_to;
  const int64_t size = guide_end();
  if (resume < size && guide_reaches(static_cast<size_t>(resume))) {
    in_order(file, resume, size);
    last = -1;
  }
  return last;
}
