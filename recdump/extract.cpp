#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report.h"
#include "save_path.h"

namespace {

bool failed = false;

// The guide file being read is never written over nor renamed: it is mapped,
// so cutting it short would end the walk with a bus error, and it is the one
// file whose loss the listing cannot make good.
dev_t guide_device = 0;
ino_t guide_inode = 0;
bool guide_known = false;

bool is_guide_file(const struct stat& st) {
  return guide_known && st.st_dev == guide_device && st.st_ino == guide_inode;
}

constexpr char guide_refusal[] = "refused: the guide file being read";

void report(std::string_view path, const char* reason) {
  report_error(path, reason);
  failed = true;
}

// An open folder at or below the current directory, and the name within it.
struct location {
  int dir = AT_FDCWD;
  std::string leaf;

  location() = default;
  location(const location&) = delete;
  location& operator=(const location&) = delete;
  location(location&& other) noexcept : dir(other.dir), leaf(std::move(other.leaf)) { other.dir = AT_FDCWD; }
  ~location() {
    if (dir != AT_FDCWD) close(dir);
  }
};

bool is_symlink(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Walks to the folder that holds path one component at a time, refusing to
// leave the current directory or to pass through a symbolic link. Reports
// why and gives nothing when it refuses; quiet says whether a folder that
// cannot be opened is reported too.
std::optional<location> locate(std::string_view path, bool quiet) {
  save_path parts = split_save_path(path);
  location at;
  at.leaf = std::move(parts.leaf);
  if (parts.outside) {
    report(path, "refused: outside the current directory");
    return std::nullopt;
  }

  // A folder is only passed through, which takes leave to search it, not to list it.
  for (const std::string& folder : parts.folders) {
    const int next = openat(at.dir, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      if (is_symlink(at.dir, folder)) {
        report(path, "refused: symbolic link");
      } else if (!quiet) {
        report(path, std::strerror(error));
      }
      return std::nullopt;
    }
    if (at.dir != AT_FDCWD) close(at.dir);
    at.dir = next;
  }
  return at;
}

// Returns 0 or the errno of the write that failed.
int write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return 0;
}

// A named pipe whose reader goes away fails the save, not the whole run.
int write_all_unsignalled(int fd, std::span<const uint8_t> bytes) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const int error = write_all(fd, bytes);
  sigaction(SIGPIPE, &before, nullptr);
  return error;
}

// What stops a save once its file is open; null when every byte is in.
const char* write_contents(int fd, std::span<const uint8_t> bytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (is_guide_file(st)) return guide_refusal;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::strerror(errno);
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) return std::strerror(errno);
  if (const int error = write_all_unsignalled(fd, bytes)) return std::strerror(error);
  return nullptr;
}

}  // namespace

void keep_guide_file(const struct stat& guide) {
  guide_device = guide.st_dev;
  guide_inode = guide.st_ino;
  guide_known = true;
}

void save_file(std::string_view path, std::span<const uint8_t> bytes) {
  const std::optional<location> at = locate(path, false);
  if (!at) return;
  // O_NONBLOCK for the open alone: a named pipe without a reader must not
  // stall the listing, but one with a reader takes every byte. No O_TRUNC
  // before the file is known not to be the guide file.
  const int fd =
      openat(at->dir, at->leaf.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    report(path, is_symlink(at->dir, at->leaf) ? "refused: symbolic link" : std::strerror(error));
    return;
  }
  const char* trouble = write_contents(fd, bytes);
  if (close(fd) != 0 && trouble == nullptr) trouble = std::strerror(errno);
  if (trouble != nullptr) report(path, trouble);
}

void rename_tmpfile(std::string_view path) {
  struct stat st {};
  if (fstatat(AT_FDCWD, TMPFILE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const std::optional<location> at = locate(path, true);
  if (!at) return;
  struct stat target {};
  if (fstatat(at->dir, at->leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) return report(path, "refused: symbolic link");
    if (is_guide_file(target)) return report(path, guide_refusal);
  }
  // A rename that fails loses nothing: the file stays under its waiting name.
  (void)renameat(AT_FDCWD, TMPFILE_NAME, at->dir, at->leaf.c_str());
}

bool extraction_failed() { return failed; }
