#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "file_identity.h"
#include "guidefile/format.h"
#include "io.h"
#include "listing.h"
#include "report.h"

using namespace guidefile;

namespace {

const char* output_name = "standard output";

// The new file while it is being written; removed at any exit before it is
// renamed into place, so a failed run leaves the folder as it found it. A
// path of a fixed size: recpack makes no use of the C++ runtime's strings.
std::array<char, PATH_MAX> temporary{};

[[noreturn]] void report(const char* reason) {
  before_message();
  std::fprintf(stderr, "recpack: %s: %s\n", output_name, reason);
  std::exit(1);
}

void remove_temporary() {
  if (temporary[0] != '\0') unlink(temporary.data());
}

bool is_the_listing(const struct stat& st) { return identity_of_descriptor(listing_descriptor()).is(st); }

// The mode of the file it replaces, or what a newly created file would get.
mode_t mode_for(const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) report("not a regular file");
    if (is_the_listing(st)) report("the listing being read");
    return st.st_mode & 0777;
  }
  if (errno != ENOENT) output_error(errno);
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// ".NAME.XXXXXX" beside NAME: the same folder, so the rename stays within
// one file system. A long NAME is cut so that the temporary name stays
// within the longest a name may be.
void make_temporary_pattern(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  constexpr size_t added = sizeof ".." - 1 + sizeof "XXXXXX" - 1;
  const size_t name_size = std::min(path.size() - name_at, size_t{NAME_MAX} - added);
  const int length =
      std::snprintf(temporary.data(), temporary.size(), "%.*s.%.*s.XXXXXX", static_cast<int>(name_at),
                    path.data(), static_cast<int>(name_size), path.data() + name_at);
  if (length < 0 || static_cast<size_t>(length) >= temporary.size()) output_error(ENAMETOOLONG);
}

// The guide file goes out through a buffer of its own, in large writes:
// records are small, and a write for each, or for each few KiB, would cost
// more than packing them. Into a regular file each write costs the file
// system a fixed toll besides its bytes: writes of 1 MiB take a fifth less
// time than writes of 128 KiB. Untouched, the buffer's pages cost nothing.
constexpr size_t output_capacity = size_t{1} << 20;
struct guide_output {
  std::array<uint8_t, output_capacity> bytes;
  size_t used = 0;
  bool exit_flush_registered = false;
};
guide_output guide;

// Writes all of bytes, through short writes; a failed write ends the run.
void write_out(std::span<const uint8_t> bytes) {
  if (const int error = write_all(STDOUT_FILENO, bytes)) output_error(error);
}

// The buffer is empty before its bytes are written, so that an exit on a
// failed write does not write them again.
void write_buffered() {
  const std::span<const uint8_t> pending(guide.bytes.data(), guide.used);
  guide.used = 0;
  write_out(pending);
}

// What is buffered and then the bytes that follow it, as one write.
void write_buffered_with(std::span<const uint8_t> following) {
  const std::span<const uint8_t> pending(guide.bytes.data(), guide.used);
  guide.used = 0;
  if (const int error = write_all(STDOUT_FILENO, pending, following)) output_error(error);
}

void buffer(std::span<const uint8_t> bytes) {
  std::memcpy(guide.bytes.data() + guide.used, bytes.data(), bytes.size());
  guide.used += bytes.size();
}

// What was packed before the run ended stays written, as records closed
// before an error reach the output. Quietly: the run ends with status 1
// anyway, and a -o file is removed.
void flush_at_exit() {
  if (temporary[0] != '\0' || guide.used == 0) return;
  const std::span<const uint8_t> pending(guide.bytes.data(), guide.used);
  guide.used = 0;
  (void)write_all(STDOUT_FILENO, pending);
}

void flush_at_exit_once() {
  if (guide.exit_flush_registered) return;
  std::atexit(flush_at_exit);
  guide.exit_flush_registered = true;
}

}  // namespace

void write_guide(std::span<const uint8_t> bytes) {
  flush_at_exit_once();
  if (bytes.size() > guide.bytes.size() - guide.used) {
    write_buffered();
    if (bytes.size() >= guide.bytes.size()) return write_out(bytes);
  }
  buffer(bytes);
}

// Each record goes as write_guide would send it. A run of records that the
// buffer would take and then write out with what it holds leaves from where
// it stands, in that one write, instead of being copied in first.
void write_guide_records(std::span<const uint8_t> records) {
  flush_at_exit_once();
  size_t joining = 0;
  while (joining < records.size()) {
    const std::span<const uint8_t> next = records.subspan(joining);
    const size_t size =
        RECORD_LENGTH_SIZE + static_cast<size_t>(read_record_length(next.first<RECORD_LENGTH_SIZE>()));
    if (size <= guide.bytes.size() - guide.used - joining) {
      joining += size;
      continue;
    }
    write_buffered_with(records.first(joining));
    records = next;
    joining = 0;
    if (size >= guide.bytes.size()) {
      write_out(records.first(size));
      records = records.subspan(size);
    }
  }
  buffer(records);
}

void flush_guide() { write_buffered(); }

void output_to_file(const char* path) {
  output_name = path;
  const mode_t mode = mode_for(path);
  make_temporary_pattern(path);
  hold_stop_signals();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    temporary[0] = '\0';
    output_error(errno);
  }
  remove_on_stop_signal(AT_FDCWD, temporary.data());
  release_stop_signals();
  std::atexit(remove_temporary);
  if (fchmod(fd, mode) != 0) output_error(errno);
  if (fd != STDOUT_FILENO) {
    if (dup2(fd, STDOUT_FILENO) < 0) output_error(errno);
    close(fd);
  }
}

void output_error(int error) { report(std::strerror(error)); }

bool writes_to_file() { return temporary[0] != '\0'; }

void commit_output() {
  if (temporary[0] == '\0') return;
  if (fsync(STDOUT_FILENO) != 0) output_error(errno);
  if (std::rename(temporary.data(), output_name) != 0) output_error(errno);
  remove_on_stop_signal(AT_FDCWD, nullptr);
  temporary[0] = '\0';
}
