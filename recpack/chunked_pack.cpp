#include "chunked_pack.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "data_files.h"
#include "findings.h"
#include "helper_threads.h"
#include "listing.h"
#include "ordered_chunks.h"
#include "output.h"
#include "pack_ahead.h"
#include "schema_file.h"

using namespace guidefile;

namespace {

// Chunks read ahead of the one the packing in order stands in, at most.
constexpr size_t slots = ordered_chunks::most_slots;
// A chunk is at most this many bytes of the listing. The records packed
// from plain lines are never longer than their lines, but attached files
// are, so the records' buffer is larger; a record that outgrows it is given
// up.
constexpr size_t chunk_capacity = size_t{256} << 10;
constexpr size_t output_capacity = size_t{1} << 20;
// From a pipe, this much of the listing is packed in order before threads
// start; a shorter listing, from a pipe or a file, starts none.
constexpr uint64_t least_chunked_size = uint64_t{512} << 10;

// A stretch of a chunk's records that its worker packed: from where it took
// a record to begin, up to the first it gave up. The worker goes on at the
// next line that looks like the start of a record, in a stretch of its own.
struct stretch {
  size_t start = 0;         // in the chunk
  chunk_progress progress;  // from start
  size_t output_at = 0;     // where its records begin in the chunk's output
};
constexpr size_t most_stretches = 256;

struct alignas(64) chunk {
  uint64_t number = 0;  // in the listing's order, from 0
  size_t size = 0;      // bytes of the listing in it
  bool ends_listing = false;
  int read_error = 0;  // the error that ended the listing's reading after its bytes
  size_t stretch_count = 0;
  std::array<stretch, most_stretches> stretches;
};

// Fixed in size and never on the heap; untouched pages cost nothing.
std::array<chunk, slots> chunks;
std::array<std::array<char, chunk_capacity + chunk_padding>, slots> chunk_input;
std::array<std::array<uint8_t, output_capacity>, slots> chunk_output;

ordered_chunks ring;

const chunk_format* format = nullptr;

// Where a record seems to begin: behind a record's closing line, a "}"
// alone on its line, and any empty lines after it. Only a guess, which the
// packing in order checks before it takes a worker's records.
bool closes_record(std::span<const char> bytes, size_t brace) {
  return brace > 0 && brace + 1 < bytes.size() && bytes[brace] == '}' && bytes[brace - 1] == '\n' &&
         bytes[brace + 1] == '\n';
}

size_t after_closing_line(std::span<const char> bytes, size_t brace) {
  size_t at = brace + 2;
  while (at < bytes.size() && bytes[at] == '\n') ++at;
  return at;
}

// ---- the reader

// Where a chunk of the listing ends: where the last record in it seems to
// begin; else after the last line feed; else, a line longer than a chunk,
// at its end.
size_t listing_cut_point(std::span<const char> bytes, bool listing_ends) {
  if (listing_ends) return bytes.size();
  size_t last_line_end = 0;
  for (size_t end = bytes.size(); end > 0;) {
    const auto* line_feed = static_cast<const char*>(memrchr(bytes.data(), '\n', end));
    if (line_feed == nullptr) break;
    const auto at = static_cast<size_t>(line_feed - bytes.data());
    if (last_line_end == 0) last_line_end = at + 1;
    if (at > 0 && closes_record(bytes, at - 1)) return after_closing_line(bytes, at - 1);
    end = at;
  }
  return last_line_end != 0 ? last_line_end : bytes.size();
}

bool more_at_once(int fd) {
  pollfd listing{fd, POLLIN, 0};
  return poll(&listing, 1, 0) == 1 && (listing.revents & POLLIN) != 0;
}

// Reads the listing into chunks, each once its slot is free. What a read
// brings is cut at once, so that a listing arriving slowly is packed as it
// comes; the bytes past the cut begin the next chunk.
void read_listing() {
  const int fd = listing_descriptor();
  size_t carried = 0;
  for (uint64_t n = 0;; ++n) {
    if (!ring.wait_for_slot(n)) return;
    chunk& c = chunks[ring.slot_of(n)];
    char* const bytes = chunk_input[ring.slot_of(n)].data();
    if (carried > 0)
      std::memcpy(bytes, chunk_input[ring.slot_of(n - 1)].data() + chunks[ring.slot_of(n - 1)].size, carried);
    size_t size = carried;
    c.number = n;
    c.ends_listing = false;
    c.read_error = 0;
    c.stretch_count = 0;
    for (;;) {
      const ssize_t got = read(fd, bytes + size, chunk_capacity - size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        c.ends_listing = true;
        c.read_error = got < 0 ? errno : 0;
        break;
      }
      size += static_cast<size_t>(got);
      if (size == chunk_capacity) break;
      // Read on while more is there at once; a chunk that ends no line is
      // read on from in any case.
      if (std::memchr(bytes + size - static_cast<size_t>(got), '\n', static_cast<size_t>(got)) &&
          !more_at_once(fd))
        break;
    }
    c.size = format->cut_point({bytes, size}, c.ends_listing);
    carried = size - c.size;
    ring.give();
    if (c.ends_listing) return ring.producing_over();
  }
}

// ---- what a worker may read ahead

// A worker opens an attached file only where the packing in order is certain
// to open it too: in the first stretch of its chunk, up to the first record
// it gives up, and only once the packing in order has come to the chunk
// between records and takes that stretch. Then every line before the chunk
// has packed, and the lines of the stretch before the file item are plain,
// as the packing in order reads them. Anywhere else a line before it may be
// refused and the run in order stop short of the file, so the worker gives
// the record up, without waiting, and the packing in order reads the file
// in its turn.
class chunks_reached {
 public:
  // The packing in order has come to chunk n, and takes the chunk's first
  // stretch as it begins the chunk, or reads the chunk itself.
  void come_to(uint64_t n, bool takes_first_stretch) {
    reached_.store((n + 1) << 1 | (takes_first_stretch ? 1 : 0), std::memory_order_release);
  }

  // On a worker: whether the packing in order has come to chunk n and takes
  // its first stretch.
  bool first_stretch_taken(uint64_t n) const {
    return reached_.load(std::memory_order_acquire) == ((n + 1) << 1 | 1);
  }

 private:
  std::atomic<uint64_t> reached_{0};
};
chunks_reached reached;

bool first_stretch_taken(uint64_t n) { return reached.first_stretch_taken(n); }

// ---- the workers

// Where the next record of the listing seems to begin after the record at from.
size_t next_listing_record(std::span<const char> input, size_t from) {
  for (size_t brace = from; brace < input.size(); ++brace) {
    const void* found = std::memchr(input.data() + brace, '}', input.size() - brace);
    if (found == nullptr) break;
    brace = static_cast<size_t>(static_cast<const char*>(found) - input.data());
    if (closes_record(input, brace)) return after_closing_line(input, brace);
  }
  return input.size();
}

void pack_chunk(size_t worker, chunk& c, std::span<const char> input, std::span<uint8_t> output) {
  // A zero byte ends what may be packed ahead: its line is not plain.
  if (const void* zero = std::memchr(input.data(), '\0', input.size()))
    input = input.first(static_cast<size_t>(static_cast<const char*>(zero) - input.data()));
  size_t output_at = 0;
  for (size_t from = 0; from < input.size() && c.stretch_count < most_stretches;) {
    stretch& s = c.stretches[c.stretch_count];
    s.start = from;
    s.progress = chunk_progress{};
    s.output_at = output_at;
    format->pack_stretch(worker, c.number, from == 0, input.subspan(from), output.subspan(output_at),
                         s.progress);
    if (s.progress.taken > 0) ++c.stretch_count;
    output_at += s.progress.packed;
    from = format->next_record_start(input, from + s.progress.taken);
  }
}

void pack_slot(size_t slot, size_t worker) {
  pack_chunk(worker, chunks[slot], {chunk_input[slot].data(), chunks[slot].size}, chunk_output[slot]);
}

// At exit, from wherever the run ends: a worker may still be on a chunk that
// will never be written, and must not outlive what it reads. The reader is
// waited for only once it has read the whole listing; before, it may wait
// in a read that never returns.
void stop_threads(bool reader_done) {
  ring.stop(reader_done);
  if (format != nullptr) format->workers_stopped();
}

void stop_threads_at_exit() { stop_threads(false); }

// Stop signals are left to the thread that packs in order, whose handler
// removes a -o file under way. Returns whether the reader and a worker run.
// The reader mostly waits, on the listing or for a free slot: a worker for
// each CPU to spare. Two slots for each worker and two more keep every
// worker busy: a slot costs page faults the first time it is filled, and
// their freeing at exit.
bool start_threads() {
  const size_t wanted = std::min(spare_cpus(), ordered_chunks::most_workers);
  std::atexit(stop_threads_at_exit);
  return ring.start(wanted, std::min(slots, 2 * wanted + 2), {read_listing, pack_slot});
}

// ---- the packing in order

// The chunk the packing in order is fed from, how much of it it has had,
// and where the next stretch of it that may be taken from its worker
// begins, or the chunk's end.
uint64_t feeding = 0;
size_t fed = 0;
bool feeding_begun = false;
size_t next_stretch = 0;
size_t boundary = 0;

// Where the chunk's stretch k begins, or its end when there is none: a chunk
// no worker took has none.
size_t stretch_start(const chunk& c, size_t k) { return k < c.stretch_count ? c.stretches[k].start : c.size; }

// Before the packing in order reads a chunk: its worker's stretches, once
// the worker is done; none if no worker has taken it, which none now will.
// The worker learns first whether its first stretch is taken.
void begin_chunk(uint64_t n, bool takes_first_stretch) {
  reached.come_to(n, takes_first_stretch);
  // Always given: the reader's last chunk ends the listing, and no chunk is
  // asked for after that one.
  (void)ring.wait_done(n, ordered_chunks::untaken::leave_unworked);
  const chunk& c = chunks[ring.slot_of(n)];
  feeding = n;
  fed = 0;
  next_stretch = 0;
  boundary = stretch_start(c, 0);
  feeding_begun = true;
}

void pass_stretch() { boundary = stretch_start(chunks[ring.slot_of(feeding)], ++next_stretch); }

// Gives the packing in order the chunk's bytes up to the next stretch that
// may be taken: a stretch it reaches while it cannot take it is passed over.
ssize_t feed(std::span<char> into) {
  if (!feeding_begun) begin_chunk(0, false);
  for (;;) {
    const chunk& c = chunks[ring.slot_of(feeding)];
    if (fed < boundary) {
      const size_t count = std::min(into.size(), boundary - fed);
      std::memcpy(into.data(), chunk_input[ring.slot_of(feeding)].data() + fed, count);
      fed += count;
      return static_cast<ssize_t>(count);
    }
    if (boundary < c.size) {
      pass_stretch();
      continue;
    }
    if (c.read_error != 0) {
      errno = c.read_error;
      return -1;
    }
    if (c.ends_listing) return 0;
    ring.release(feeding);
    begin_chunk(feeding + 1, false);
  }
}

// Whether the packing in order stands between records where a stretch that
// a worker packed begins, every byte fed taken: in the chunk, or at its end
// where the next chunk begins.
bool at_stretch() {
  if (!feeding_begun || fed != boundary) return false;
  const chunk& c = chunks[ring.slot_of(feeding)];
  if (boundary == 0 || (boundary == c.size && c.ends_listing)) return false;
  if (chunk_input[ring.slot_of(feeding)][boundary - 1] != '\n') return false;
  return format->between_records();
}

// The stretch's records, from its worker: what the packing in order would
// have made of the lines it took.
void take_stretch() {
  if (boundary == chunks[ring.slot_of(feeding)].size) {
    ring.release(feeding);
    begin_chunk(feeding + 1, true);
    const chunk& next = chunks[ring.slot_of(feeding)];
    if (next.stretch_count == 0 || next.stretches[0].start != 0) return;
  }
  const chunk& c = chunks[ring.slot_of(feeding)];
  const stretch& s = c.stretches[next_stretch];
  const chunk_progress& done = s.progress;
  // Its records leave as the packing in order writes them, so that the
  // output's writes, and where a failed one stands among the warnings, are
  // those of a run on one CPU.
  write_guide_records(std::span(chunk_output[ring.slot_of(feeding)]).subspan(s.output_at, done.packed));
  fed = s.start + done.taken;
  format->take_over(done);
  pass_stretch();
}

// ---- the listing's rules

guidefile::encoder* in_order = nullptr;

// Each worker's packer, made in place on its first chunk and destroyed by
// hand once the workers have stopped: an object on a stack with a
// destructor would bring in the C++ runtime's exception support, and the
// emergency pool it takes from the heap at start-up.
// Each on cache lines of its own, as each is written on every line by its
// own worker.
struct alignas(64) packer_space {
  alignas(packer_ahead) unsigned char bytes[sizeof(packer_ahead)];
  bool made = false;
};
std::array<packer_space, ordered_chunks::most_workers + 1> packers;

packer_ahead& packer_of(size_t worker) {
  packer_space& space = packers[worker];
  if (!space.made) {
    new (space.bytes) packer_ahead;
    space.made = true;
  }
  return *std::launder(reinterpret_cast<packer_ahead*>(space.bytes));
}

void pack_listing_stretch(size_t worker, uint64_t chunk, bool first, std::span<const char> lines,
                          std::span<uint8_t> space, chunk_progress& progress) {
  packer_ahead& packer = packer_of(worker);
  if (first) {
    packer.read_files_ahead_if(first_stretch_taken, chunk);
  } else {
    packer.read_no_files_ahead();
  }
  packer.pack_stretch(lines, space, progress);
}

bool listing_between_records() {
  return listing_drained() && !in_order->record_open() && in_order->guide_type_line() != 0;
}

void take_listing_over(const chunk_progress& done) {
  settle(*in_order, in_order->take_over(done.lines, done.type, done.packed > 0, done.latest));
  listing_taken_elsewhere(done.taken);
}

void destroy_packers() {
  for (packer_space& space : packers) {
    if (!space.made) continue;
    std::launder(reinterpret_cast<packer_ahead*>(space.bytes))->~packer_ahead();
    space.made = false;
  }
}

constexpr chunk_format listing_format{listing_cut_point,       next_listing_record, pack_listing_stretch,
                                      listing_between_records, take_listing_over,   destroy_packers};

}  // namespace

bool worth_chunking() { return spare_cpus() > 0; }

// What is left of the input in a regular file is known at once; from a
// pipe, enough of it to be worth the threads has to be read first.
bool known_to_be_long() {
  struct stat st {};
  const int fd = listing_descriptor();
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= 0 && static_cast<uint64_t>(st.st_size - at) >= least_chunked_size;
}

bool read_enough_to_chunk() { return listing_bytes_read() >= least_chunked_size; }

bool start_packing_in_chunks(const chunk_format& how) {
  format = &how;
  schema_names().index_every_name();
  if (!start_threads()) return false;
  feed_listing_from(feed);
  return true;
}

bool take_stretch_if_at_one() {
  if (!at_stretch()) return false;
  take_stretch();
  return true;
}

void stop_packing_in_chunks() { stop_threads(true); }

void pack_in_chunks(guidefile::encoder& encoder, bool (*pack_next_line)(guidefile::encoder&)) {
  // A short listing is packed before threads would have started. From a
  // longer one, the reader reads on behind the bytes read so far.
  if (!known_to_be_long()) {
    while (!read_enough_to_chunk()) {
      if (!pack_next_line(encoder)) return;
    }
  }
  in_order = &encoder;
  note_files_not_read_ahead();
  if (!start_packing_in_chunks(listing_format)) {
    while (pack_next_line(encoder)) {
    }
    return;
  }
  for (;;) {
    if (!take_stretch_if_at_one() && !pack_next_line(encoder)) break;
  }
  stop_packing_in_chunks();
}
