/*
 * Keeps one line of progress text on the terminal, redrawn in place behind a carriage return.
 * start_progress sets the total and the clock marks and lowers next_look from its maximum; from
 * then on note_progress calls look once the count reaches it, and look moves the mark on and draws
 * if enough time has passed. shown_columns holds how much of the terminal line is taken, so that
 * draw can blank out a longer predecessor and a signal handler can wipe the line even in the
 * middle of a draw.
 */
#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint64_t look_every = uint64_t{256} << 10;  // bytes
constexpr int64_t second = 1'000'000'000;             // nanoseconds
constexpr int64_t show_after = second;
constexpr int64_t redraw_every = second / 4;

bool turned_off = false;
bool started = false;
const char* tool_name = "";
int64_t total_bytes = -1;
int64_t run_start = 0;
int64_t stretch_start = 0;
int64_t last_draw = 0;

// The columns the line takes on the terminal, 0 while none is shown: the
// handler clears that many.
constexpr size_t line_most = 120;
volatile sig_atomic_t shown_columns = 0;
constexpr std::array<char, line_most + 2> blank_line = [] {
  std::array<char, line_most + 2> line{};
  line.fill(' ');
  line.front() = '\r';
  line.back() = '\r';
  return line;
}();

int64_t clock_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * second + now.tv_nsec;
}

void write_to_terminal(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    size -= static_cast<size_t>(written);
  }
}

// Text put together in a buffer of a fixed size, cut where it is full.
struct text_out {
  char* to;
  size_t room;
  size_t size = 0;

  [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int added = std::vsnprintf(to + size, room - size, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so the sum is held to room - 1,
    // the place of the closing zero; a negative return adds nothing. room must be at least 1.
    size = std::min(room - 1, size + static_cast<size_t>(std::max(added, 0)));
  }

  // "999 B", "1.2 kB", "12 MB", "250 GB": two or three digits, decimal units.
  void add_size(double bytes) {
    constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    size_t unit = 0;
    // The bound is where rounding would add a digit: 999,600 bytes become 999.6 kB, which would
    // print as "1000 kB", so they go on to 0.9996 and print as "1.0 MB".
    while (bytes >= 999.5 && unit + 1 < std::size(units)) {
      bytes /= 1000;
      ++unit;
    }
    if (unit > 0 && bytes < 9.95) {
      add("%.1f %s", bytes, units[unit]);
    } else {
      add("%.0f %s", bytes, units[unit]);
    }
  }
};

void draw(uint64_t done, int64_t now) {
  char line[line_most + 1];
  text_out out{line, sizeof line};
  out.add("\r%s: ", tool_name);
  const auto seconds = static_cast<double>(std::max<int64_t>(now - stretch_start, 1)) / second;
  size_t size = out.size + progress_text(line + out.size, sizeof line - out.size, done, total_bytes,
                                         static_cast<double>(done) / seconds);
  const size_t columns = size - 1;
  // A shorter line covers the rest of the longer one before it.
  const auto before = static_cast<size_t>(shown_columns);
  for (; size - 1 < before && size < sizeof line - 1; ++size) line[size] = ' ';
  // A signal during the write clears whichever of the two is on the terminal.
  shown_columns = static_cast<sig_atomic_t>(std::max(before, columns));
  write_to_terminal(line, size);
  shown_columns = static_cast<sig_atomic_t>(columns);
  last_draw = now;
}

void finish_progress() {
  // With the mark at its maximum, work noted later during exit does not bring the line back.
  progress::next_look = UINT64_MAX;
  clear_progress();
}

bool watched_on_terminal() { return isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) != 1; }

}  // namespace

void progress::look(uint64_t done) {
  next_look = done + look_every;
  const int64_t now = clock_now();
  if (now - run_start >= show_after && now - last_draw >= redraw_every) draw(done, now);
}

void turn_progress_off() { turned_off = true; }

void start_progress(const char* tool, int64_t total) {
  if (turned_off) return;
  const int64_t now = clock_now();
  if (!started) {
    if (!watched_on_terminal()) return;
    started = true;
    run_start = now;
    tool_name = tool;
    std::atexit(finish_progress);
  }
  total_bytes = total;
  stretch_start = now;
  // Counts as a draw, so a later stretch shows its first line no sooner than a quarter second in.
  last_draw = now;
  progress::next_look = look_every;
}

int64_t bytes_left_to_read(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // An offset beyond the end also gives -1; one right at the end gives 0, which progress_text
  // treats as unknown too.
  return at >= 0 && at <= st.st_size ? st.st_size - at : -1;
}

void clear_progress() {
  if (shown_columns == 0) return;
  clear_progress_from_handler();
}

void clear_progress_from_handler() {
  const auto columns = static_cast<size_t>(shown_columns);
  if (columns == 0) return;
  shown_columns = 0;
  // The interrupted code may be about to read errno, which a failed write here would change.
  const int error = errno;
  write_to_terminal(blank_line.data(), columns + 1);
  write_to_terminal(&blank_line.back(), 1);
  errno = error;
}

size_t progress_text(char* to, size_t room, uint64_t done, int64_t total, double bytes_per_second) {
  text_out out{to, room};
  out.add_size(static_cast<double>(done));
  if (total > 0) {
    out.add(" of ");
    out.add_size(static_cast<double>(total));
    // A file that grows while it is read can pass its total, so the share stops at 100%. The cast
    // drops the fraction: 999 of 1000 shows 99%.
    const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    out.add(" (%d%%)", static_cast<int>(share * 100));
  }
  out.add(", ");
  out.add_size(bytes_per_second);
  out.add("/s");
  return out.size;
}
