#include "truncation.h"

#include <sys/stat.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>

#include "thread_own.h"

namespace {

// Where a bus error goes on the thread that walks in order; on a worker, to
// the chunk under way.
sigjmp_buf walk_start;
int watched_fd = -1;
uintptr_t mapped_from = 0;
uintptr_t mapped_to = 0;

// A bus error can only come from the walk's own reads: the decoder copies
// from the mapping with plain loads, memchr and memcpy alone, and hands it to
// the system only through write, which fails instead. So no lock is held and
// nothing is half changed where it strikes, and the walk may be left for
// good. A bus error anywhere else is a fault of the program: with the handler
// gone, it strikes again and ends the process as it always has.
void on_bus_error(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (address >= mapped_from && address < mapped_to && this_threads_fault_return() != nullptr)
    siglongjmp(*this_threads_fault_return(), 1);
  signal(SIGBUS, SIG_DFL);
}

void catch_bus_errors() {
  struct sigaction on_fault {};
  on_fault.sa_sigaction = on_bus_error;
  on_fault.sa_flags = SA_SIGINFO;
  sigemptyset(&on_fault.sa_mask);
  sigaction(SIGBUS, &on_fault, nullptr);
}

}  // namespace

void walk_watched(std::span<const uint8_t> file, void (*walk)(std::span<const uint8_t>)) {
  mapped_from = reinterpret_cast<uintptr_t>(file.data());
  mapped_to = mapped_from + file.size();
  if (sigsetjmp(walk_start, 1) != 0) guide_changed();
  this_threads_fault_return() = &walk_start;
  catch_bus_errors();
  walk(file);
}

sigjmp_buf* return_from_bus_errors_to(sigjmp_buf* to) {
  sigjmp_buf* const before = this_threads_fault_return();
  this_threads_fault_return() = to;
  return before;
}

void watch_size(int fd) { watched_fd = fd; }

bool guide_file_shrank() {
  struct stat st {};
  return watched_fd >= 0 && fstat(watched_fd, &st) == 0 &&
         static_cast<uint64_t>(st.st_size) < mapped_to - mapped_from;
}

void guide_changed() { stop_walk(GUIDE_CHANGED); }
