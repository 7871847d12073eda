/*
 * Reserves a large inaccessible address range and fills it from a descriptor on demand, each byte
 * at its stream offset. hold_up_to has make_room open pages for writing, reads into them and
 * publishes the new size; forget_before gives back pages the walk has passed. open comes first, as
 * both work within its range.
 */
#include "stream_window.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Room is made, and pages given back, in runs of this size: a system call
// each, seldom.
constexpr size_t room_step = size_t{1} << 20;
constexpr size_t forget_step = size_t{4} << 20;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t round_up(size_t n, size_t step) { return n % step == 0 ? n : n + (step - n % step); }

}  // namespace

bool stream_window::open(int fd) {
  // Address space alone, which costs no memory; a system that allows less
  // (a limit, a memory checker) gets a smaller window.
  for (size_t size = size_t{1} << 40; size >= room_step * 64; size /= 2) {
    void* space = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) continue;
    fd_ = fd;
    start_ = static_cast<uint8_t*>(space);
    reserved_ = size;
    return true;
  }
  return false;
}

bool stream_window::make_room(size_t end) {
  if (end <= usable_to_) return true;
  const size_t to = std::min(round_up(end, room_step), reserved_);
  // True only once the whole reservation is usable, so a stream that outgrows the window ends in
  // EFBIG.
  if (to <= usable_to_) {
    error_ = EFBIG;
    return false;
  }
  if (mprotect(start_ + usable_to_, to - usable_to_, PROT_READ | PROT_WRITE) != 0) {
    error_ = errno;
    return false;
  }
  usable_to_ = to;
  return true;
}

bool stream_window::hold_up_to(size_t end) {
  if (size_.load(std::memory_order_acquire) >= end) return true;
  const std::lock_guard<std::mutex> one_reader(reading_);
  size_t size = size_.load(std::memory_order_relaxed);
  while (size < end && !ended() && error() == 0) {
    // Asking for at most one step past size keeps hold_all's SIZE_MAX from overflowing in
    // round_up.
    if (!make_room(std::min(end, size + room_step))) break;
    const ssize_t got = read(fd_, start_ + size, usable_to_ - size);
    if (got == 0) ended_.store(true, std::memory_order_release);
    // EINTR leaves error_ at zero, so the loop reads again.
    if (got < 0 && errno != EINTR) error_ = errno;
    if (got > 0) {
      size += static_cast<size_t>(got);
      // Stored after the bytes are in, so a thread that loads this size in bytes() sees them too.
      size_.store(size, std::memory_order_release);
    }
  }
  return size >= end;
}

void stream_window::forget_before(size_t offset) {
  if (offset < forgotten_to_ + forget_step) return;
  // With 4096-byte pages, offset 5000000 rounds down to 4997120: the page holding offset stays
  // readable.
  const size_t to = offset - offset % page_size();
  uint8_t* const from = start_ + forgotten_to_;
  (void)madvise(from, to - forgotten_to_, MADV_DONTNEED);
  (void)mprotect(from, to - forgotten_to_, PROT_NONE);
  forgotten_to_ = to;
}
