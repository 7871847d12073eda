#include "data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_identity.h"
#include "listing.h"

using guidefile::file_access;

namespace {

// A worker reads a file only where a read at another moment gives the same
// bytes: a regular file that is neither the output, which grows as the
// packing in order writes it, nor the listing. An empty regular file may be
// one of the system's, whose reads are not a file's contents. Only a
// regular file is opened ahead: opening a named pipe or a device could be
// seen by another process (a writer waiting on a pipe goes on), and an
// open taken back by none. Set before the workers start.
file_identity output_file;
file_identity listing_file;

bool may_read_ahead(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 && !output_file.is(st) && !listing_file.is(st);
}

}  // namespace

void note_files_not_read_ahead() {
  output_file = identity_of_descriptor(STDOUT_FILENO);
  listing_file = identity_of_descriptor(listing_descriptor());
}

void data_files::read_ahead_if(certainty certain, uint64_t chunk) {
  ahead_ = ahead::ask;
  certain_ = certain;
  chunk_ = chunk;
}

void data_files::read_nothing_ahead() { ahead_ = ahead::no; }

bool data_files::certain_to_be_opened() {
  if (ahead_ == ahead::ask) ahead_ = certain_(chunk_) ? ahead::yes : ahead::no;
  return ahead_ == ahead::yes;
}

const char* data_files::name_ahead(std::string_view name) {
  if (name.size() >= name_.size()) return nullptr;
  std::memcpy(name_.data(), name.data(), name.size());
  name_[name.size()] = '\0';
  return name_.data();
}

// The name is looked at without opening what it names (O_PATH), and only a
// file that may be read ahead is opened, through the descriptor that looked
// at it: a name swapped over between the two cannot bring in another file.
// Where the system gives no such way, the file is left to the packing in
// order.
file_access data_files::open_ahead(const char* path) {
  const int looked_at = ::open(path, O_PATH | O_CLOEXEC);
  if (looked_at < 0) return file_access::declined;
  struct stat st {};
  if (fstat(looked_at, &st) == 0 && may_read_ahead(st)) {
    std::array<char, 32> through{};
    std::snprintf(through.data(), through.size(), "/proc/self/fd/%d", looked_at);
    fd_ = ::open(through.data(), O_RDONLY | O_CLOEXEC);
  }
  ::close(looked_at);
  return fd_ >= 0 ? file_access::done : file_access::declined;
}

// In order, the encoder's name is followed by a zero byte.
file_access data_files::open(std::string_view name, int& error) {
  if (read_ahead_) {
    const char* path = certain_to_be_opened() ? name_ahead(name) : nullptr;
    return path != nullptr ? open_ahead(path) : file_access::declined;
  }
  // O_NONBLOCK: a named pipe without a writer must not stall the packing.
  fd_ = ::open(name.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) return file_access::done;
  error = errno;
  return file_access::failed;
}

file_access data_files::size(int64_t& size, int& error) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error = errno;
    return read_ahead_ ? file_access::declined : file_access::failed;
  }
  if (read_ahead_ && !may_read_ahead(st)) return file_access::declined;
  size = st.st_size;
  return file_access::done;
}

file_access data_files::read(std::span<uint8_t> into, size_t& filled, int& error) {
  filled = 0;
  while (filled < into.size()) {
    const ssize_t got = ::read(fd_, into.data() + filled, into.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return file_access::failed;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return file_access::done;
}

void data_files::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}
