#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"
#include "progress.h"
#include "report.h"
#include "truncation.h"

using namespace guidefile;

namespace output {

namespace {

bool exiting = false;
// What flush_at is while no line is partly out.
size_t flush_at_each_line_end = 1;

[[noreturn]] void output_failed(int error) {
  // What could not be written is given up, so that nothing tries again.
  pending_size = 0;
  whole_lines_end.store(0, std::memory_order_relaxed);
  // A stop signal that waited for the line, such as the SIGPIPE of the
  // write that failed, ends the run here.
  if (line_partly_out) line_left_in_parts();
  // Not before_message, which would flush the listing again.
  clear_progress();
  std::fprintf(stderr, "recdump: standard output: %s\n", std::strerror(error));
  // Inside exit already, the run may only end at once.
  if (exiting) _exit(1);
  end_run();
}

// A stop signal that comes during a write takes effect once the bytes are
// out and no longer pending, so that they are neither cut short nor written
// twice. The rest of the buffer, an unfinished line, moves to its start.
int write_pending_through(size_t end) {
  defer_stop_signals();
  // Almost always one write takes it all; the rest is the slow path's.
  const ssize_t written = write(STDOUT_FILENO, pending.data(), end);
  int error = 0;
  if (written != static_cast<ssize_t>(end)) {
    const size_t done = written > 0 ? static_cast<size_t>(written) : 0;
    error = write_all(STDOUT_FILENO, {reinterpret_cast<const uint8_t*>(pending.data()) + done, end - done});
  }
  if (error == 0) {
    if (end != pending_size) std::memmove(pending.data(), pending.data() + end, pending_size - end);
    pending_size -= end;
    whole_lines_end.store(0, std::memory_order_relaxed);
  }
  allow_stop_signals();
  return error;
}

void flush_at_exit() {
  exiting = true;
  flush_listing();
}

// In the stop-signal handler: the whole lines pending, and nothing else.
void write_whole_lines_at_stop() {
  const size_t end = whole_lines_end.load(std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_acquire);
  (void)write_all(STDOUT_FILENO, {reinterpret_cast<const uint8_t*>(pending.data()), end});
}

}  // namespace

void line_leaves_in_parts() {
  if (line_partly_out) return;
  line_partly_out = true;
  flush_at = 0;
  defer_stop_signals();
}

void line_left_in_parts() {
  line_partly_out = false;
  flush_at = flush_at_each_line_end;
  allow_stop_signals();
}

void flush_at_line_end() {
  if (line_partly_out) {
    line_left_in_parts();
    if (pending_size < flush_at) return;
  }
  flush_pending();
}

void flush_pending() {
  if (const int error = write_pending_through(pending_size)) output_failed(error);
}

void write_out(const char* data, size_t size) {
  defer_stop_signals();
  const int error = write_all(STDOUT_FILENO, {reinterpret_cast<const uint8_t*>(data), size});
  allow_stop_signals();
  if (error == 0) return;
  // Only such text is written from outside the pending buffer: bytes that
  // cannot be read there were cut short under the walk.
  if (error == EFAULT) guide_changed();
  output_failed(error);
}

}  // namespace output

void write_pending_at_stop() { output::write_whole_lines_at_stop(); }

void start_listing(bool line_buffered) {
  using namespace output;
  const bool each_line = line_buffered || isatty(STDOUT_FILENO) == 1;
  flush_at_each_line_end = each_line ? 1 : blocks_at_once;
  flush_at = flush_at_each_line_end;
  if (!each_line) widen_pipe(STDOUT_FILENO);
  std::atexit(flush_at_exit);
  before_each_message(flush_listing);
}

bool lines_leave_in_blocks() { return output::flush_at_each_line_end == output::blocks_at_once; }

// A short run of lines joins those pending, so that lines still leave in
// blocks; a long one leaves as it is, once those pending are out.
void write_lines(std::span<const char> lines) {
  using namespace output;
  if (lines.size() < blocks_at_once) {
    std::memcpy(pending.data() + pending_size, lines.data(), lines.size());
    pending_size += lines.size();
    end_line();
    return;
  }
  flush_listing();
  write_out(lines.data(), lines.size());
}

void flush_listing() {
  const size_t end = output::whole_lines_end.load(std::memory_order_relaxed);
  if (end == 0) return;
  if (const int error = output::write_pending_through(end)) output::output_failed(error);
}
