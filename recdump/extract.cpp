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

#include "io.h"
#include "report.h"
#include "save_path.h"
#include "truncation.h"

namespace {

bool failed = false;

// A file the run itself uses, which no save or rename may touch. The guide
// file is mapped, so cutting it short would end the walk early, and it is the
// one file whose loss the listing cannot make good; the listing and the
// schema file would lose what the run writes or reads.
struct own_file {
  dev_t device = 0;
  ino_t inode = 0;
  const char* refusal = nullptr;  // null while the file is not known
};

own_file guide_file;
own_file listing_file;
own_file schema_file;

void keep(own_file& file, const struct stat& st, const char* refusal) {
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.refusal = refusal;
}

// Why a name may not be written over, if it is one of the run's own files.
const char* own_file_refusal(const struct stat& st) {
  for (const own_file* file : {&guide_file, &listing_file, &schema_file}) {
    if (file->refusal != nullptr && st.st_dev == file->device && st.st_ino == file->inode)
      return file->refusal;
  }
  return nullptr;
}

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
    report(path, REFUSED_OUTSIDE);
    return std::nullopt;
  }

  // A folder is only passed through, which takes leave to search it, not to list it.
  for (const std::string& folder : parts.folders) {
    const int next = openat(at.dir, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      if (is_symlink(at.dir, folder)) {
        report(path, REFUSED_LINK);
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

// The save under way, until its file is in place or given up: a walk that
// stops in the middle of it reports it and removes its temporary file.
struct save_under_way {
  std::string path;
  int dir = AT_FDCWD;
  std::string temporary;  // empty for a file written in place
};

std::optional<save_under_way> current_save;

unsigned temporaries_made = 0;

// Returns 0 or the errno of the write that failed. Bytes that are no longer
// there to be written mean the guide file was cut short under the walk.
int write_attached(int fd, std::span<const uint8_t> bytes) {
  const int error = write_all(fd, bytes);
  if (error == EFAULT) guide_changed();
  return error;
}

// A named pipe whose reader goes away fails the save, not the whole run.
int write_all_unsignalled(int fd, std::span<const uint8_t> bytes) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const int error = write_attached(fd, bytes);
  sigaction(SIGPIPE, &before, nullptr);
  return error;
}

// Whether what was opened is still the named pipe or device that was looked
// at: another process may have put a regular file under the name since.
bool is_what_was_seen(const struct stat& opened, const struct stat& seen) {
  return !S_ISREG(opened.st_mode) && (opened.st_mode & S_IFMT) == (seen.st_mode & S_IFMT) &&
         opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
}

// What stops a save in place once its file is open; null when every byte is in.
const char* write_contents(int fd, std::span<const uint8_t> bytes, const struct stat& seen,
                           const char* refusal) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (!is_what_was_seen(st, seen)) return REFUSED_SWAPPED;
  if (const char* own = own_file_refusal(st)) return own;
  if (refusal != nullptr) return refusal;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::strerror(errno);
  if (const int error = write_all_unsignalled(fd, bytes)) return std::strerror(error);
  return nullptr;
}

// A named pipe, a device or anything else but a regular file is written in
// place, as the user made it.
void write_in_place(const std::string& path, const location& at, std::span<const uint8_t> bytes,
                    const struct stat& seen, const char* refusal) {
  // O_NONBLOCK for the open alone: a named pipe without a reader must not
  // stall the listing, but one with a reader takes every byte.
  const int fd = openat(at.dir, at.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    report(path, is_symlink(at.dir, at.leaf) ? REFUSED_LINK : std::strerror(error));
    return;
  }
  current_save = save_under_way{path, at.dir, {}};
  const char* trouble = write_contents(fd, bytes, seen, refusal);
  if (close(fd) != 0 && trouble == nullptr) trouble = std::strerror(errno);
  current_save.reset();
  if (trouble != nullptr) report(path, trouble);
}

// A new file in the folder dir under a name that no user file has in
// practice, created exclusively, so that nothing of that name is ever opened.
int create_temporary(int dir, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".recdump-" + std::to_string(getpid()) + "-" + std::to_string(temporaries_made++) + ".part";
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The older file's permission bits, less set-user-ID and set-group-ID, and
// its owner and group where the system lets a process give them.
int take_over_mode(int fd, const struct stat& older) {
  if (fchown(fd, older.st_uid, older.st_gid) != 0 && errno != EPERM && errno != EINVAL) return errno;
  if (fchmod(fd, older.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) return errno;
  return 0;
}

// A regular file is written whole under a temporary name beside it, and only
// then renamed over its name: a save that fails leaves the older file as it
// was, and other hard links to the older file keep its contents.
void replace_file(const std::string& path, const location& at, std::span<const uint8_t> bytes,
                  const struct stat* older, const char* refusal) {
  // Replacing needs leave to write the folder only; a file the user may not
  // write is still not written over.
  if (older != nullptr && faccessat(at.dir, at.leaf.c_str(), W_OK, AT_EACCESS) != 0)
    return report(path, std::strerror(errno));
  if (refusal != nullptr) return report(path, refusal);
  std::string temporary;
  // A new file is made as open makes one; one that takes an older file's
  // place gets that file's bits once it is written.
  hold_stop_signals();
  const int fd = create_temporary(at.dir, older != nullptr ? 0600 : 0644, temporary);
  const int create_error = errno;
  if (fd >= 0) remove_on_stop_signal(at.dir, temporary.c_str());
  release_stop_signals();
  if (fd < 0) return report(path, std::strerror(create_error));
  current_save = save_under_way{path, at.dir, temporary};
  int error = write_attached(fd, bytes);
  if (error == 0 && older != nullptr) error = take_over_mode(fd, *older);
  if (close(fd) != 0 && error == 0) error = errno;
  // Bytes from a guide file cut short inside its last page read as zeros
  // without a fault: a save is put in place only from a file still whole.
  if (error == 0 && guide_file_shrank()) guide_changed();
  if (error == 0 && renameat(at.dir, temporary.c_str(), at.dir, at.leaf.c_str()) != 0) error = errno;
  if (error != 0) unlinkat(at.dir, temporary.c_str(), 0);
  remove_on_stop_signal(at.dir, nullptr);
  if (error != 0) report(path, std::strerror(error));
  current_save.reset();
}

}  // namespace

void keep_guide_file(const struct stat& guide) { keep(guide_file, guide, REFUSED_GUIDE_FILE); }

void keep_own_files(const char* schema_path) {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) == 0) keep(listing_file, st, REFUSED_LISTING);
  if (stat(schema_path, &st) == 0) keep(schema_file, st, REFUSED_SCHEMA_FILE);
}

void save_file(std::string_view path, std::span<const uint8_t> bytes, bool inside_record) {
  // The name is copied out of the mapping first: all that follows may report it.
  const std::string name(path);
  // Bytes past their record belong to the records after it, whose own file
  // items may save them again: each record could then write most of the
  // guide file once more. They are refused once every older refusal has had
  // its say, just before anything would be written.
  const char* past = inside_record ? nullptr : REFUSED_PAST_RECORD;
  const std::optional<location> at = locate(name, false);
  if (!at) return;
  // An empty name names no file: the open of a save in place failed so.
  if (at->leaf.empty()) return report(name, std::strerror(ENOENT));
  struct stat target {};
  if (fstatat(at->dir, at->leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return report(name, std::strerror(errno));
    return replace_file(name, *at, bytes, nullptr, past);
  }
  if (S_ISLNK(target.st_mode)) return report(name, REFUSED_LINK);
  if (const char* refusal = own_file_refusal(target)) return report(name, refusal);
  if (S_ISREG(target.st_mode)) return replace_file(name, *at, bytes, &target, past);
  write_in_place(name, *at, bytes, target, past);
}

void rename_tmpfile(std::string_view path) {
  struct stat waiting {};
  if (fstatat(AT_FDCWD, TMPFILE_NAME, &waiting, AT_SYMLINK_NOFOLLOW) != 0) return;
  // One of the run's own files under that name is no attached file waiting for a name.
  if (own_file_refusal(waiting) != nullptr) return;
  const std::string name(path);
  const std::optional<location> at = locate(name, true);
  if (!at) return;
  struct stat target {};
  if (fstatat(at->dir, at->leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) return report(name, REFUSED_LINK);
    if (const char* refusal = own_file_refusal(target)) return report(name, refusal);
  }
  // A rename that fails loses nothing: the file stays under its waiting name.
  (void)renameat(AT_FDCWD, TMPFILE_NAME, at->dir, at->leaf.c_str());
}

void abandon_save() {
  if (!current_save) return;
  if (!current_save->temporary.empty()) unlinkat(current_save->dir, current_save->temporary.c_str(), 0);
  report(current_save->path, GUIDE_CHANGED);
  current_save.reset();
}

bool extraction_failed() { return failed; }
