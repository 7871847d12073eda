#include "guide_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dump_options.h"
#include "extract.h"
#include "progress.h"
#include "report.h"
#include "truncation.h"

namespace {

std::span<const uint8_t> mapped;
bool streamed = false;
int64_t stream_total = -1;
bool keeping_every_byte = false;
stream_window stream;

// The guide file as the messages name it: read errors as perror names a
// path, standard input as recdump's own.
struct input_name {
  std::string_view path;   // for a read error
  std::string_view shown;  // for a mapping failure, after "recdump: "
};

input_name name;

[[noreturn]] void input_error(int error) {
  report_errno(name.path, error);
  end_run();
}

// An empty input holds no guide file, however it comes: it fails as an
// empty file fails to map. Standard output keeps its one line; standard
// error says which input and why.
[[noreturn]] void mmap_failed(std::string_view reason) {
  if (!options.json) std::fputs("mmap failed\n", stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "recdump: %.*s: %.*s\n", static_cast<int>(name.shown.size()), name.shown.data(),
               static_cast<int>(reason.size()), reason.data());
  end_run();
}

constexpr std::string_view EMPTY_INPUT = "empty file";

// Pipes, FIFOs and character devices cannot be mapped.
bool is_stream(const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); }

void start_stream(int fd) {
  if (!stream.open(fd)) input_error(ENOMEM);
  stream_total = bytes_left_to_read(fd);
  streamed = true;
  if (!guide_reaches(0)) mmap_failed(EMPTY_INPUT);
}

void open_input(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) input_error(errno);
  // The identity kept is that of what is read: a FIFO's own names are
  // refused as save targets, while the file behind a pipe is never known.
  keep_guide_file(st);
  if (is_stream(st)) return start_stream(fd);
  if (S_ISDIR(st.st_mode)) mmap_failed(std::strerror(EISDIR));
  // A file given on standard input is read from where its offset stands, as
  // a pipe would be; the rare file not at its start is read, not mapped.
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset > 0) return start_stream(fd);
  if (st.st_size <= 0) mmap_failed(EMPTY_INPUT);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) mmap_failed(std::strerror(errno));
  watch_size(fd);
  mapped = {static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size)};
}

}  // namespace

void open_guide_file(const char* operand, bool keep_every_byte) {
  keeping_every_byte = keep_every_byte;
  // The operand "-" is standard input, whatever file or pipe it is.
  if (std::string_view(operand) == "-") {
    name = {"recdump: standard input", "standard input"};
    return open_input(STDIN_FILENO);
  }
  name = {operand, operand};
  const int fd = open(operand, O_RDONLY | O_CLOEXEC);
  if (fd < 0) input_error(errno);
  open_input(fd);
}

bool guide_streamed() { return streamed; }
stream_window& guide_stream() { return stream; }

int64_t guide_total() { return streamed ? stream_total : static_cast<int64_t>(mapped.size()); }

int64_t guide_end() { return streamed ? INT64_MAX : static_cast<int64_t>(mapped.size()); }

std::span<const uint8_t> guide_bytes() { return streamed ? stream.bytes() : mapped; }

bool guide_reaches(size_t offset) {
  if (!streamed) return offset < mapped.size();
  const bool reached = stream.hold_up_to(offset + 1);
  if (stream.error() != 0) guide_read_failed();
  return reached;
}

void walked_up_to(size_t offset) {
  if (streamed && !keeping_every_byte) stream.forget_before(offset);
}

void guide_read_failed() { input_error(stream.error()); }
