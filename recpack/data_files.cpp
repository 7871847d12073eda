#include "data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_identity.h"
#include "listing.h"

using guidefile::file_access;

namespace {

// A worker reads a file only where a read at another moment gives the same
// bytes: a regular file that is neither the output, which grows as the
// packing in order writes it, nor the listing. An empty regular file may be
// one of the system's, whose reads are not a file's contents. Only a
// regular file is read ahead: opening a named pipe or a device could be
// seen by another process, and a read of it taken back by none. Set before
// the workers start.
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

const char* data_files::name_ahead(std::string_view name) {
  if (name.size() >= name_.size()) return nullptr;
  std::memcpy(name_.data(), name.data(), name.size());
  name_[name.size()] = '\0';
  struct stat st {};
  if (stat(name_.data(), &st) != 0 || !may_read_ahead(st)) return nullptr;
  return name_.data();
}

// In order, the encoder's name is followed by a zero byte.
file_access data_files::open(std::string_view name, int& error) {
  const char* path = read_ahead_ ? name_ahead(name) : name.data();
  if (path == nullptr) return file_access::declined;
  // O_NONBLOCK: a named pipe without a writer must not stall the packing.
  fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) return file_access::done;
  error = errno;
  return read_ahead_ ? file_access::declined : file_access::failed;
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
