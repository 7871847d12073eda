#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const char* output_name = "standard output";

// The new file while it is being written; removed at any exit before it is
// renamed into place, so a failed run leaves the folder as it found it.
std::string temporary;

[[noreturn]] void report(const char* reason) {
  std::fprintf(stderr, "recpack: %s: %s\n", output_name, reason);
  std::exit(1);
}

void remove_temporary() {
  if (!temporary.empty()) unlink(temporary.c_str());
}

// The mode of the file it replaces, or what a newly created file would get.
mode_t mode_for(const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) report("not a regular file");
    return st.st_mode & 0777;
  }
  if (errno != ENOENT) output_error(errno);
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// ".NAME.XXXXXX" beside NAME: the same folder, so the rename stays within
// one file system.
std::string temporary_pattern(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::string pattern(path.substr(0, name_at));
  pattern += '.';
  pattern += path.substr(name_at);
  pattern += ".XXXXXX";
  return pattern;
}

}  // namespace

void output_to_file(const char* path) {
  output_name = path;
  const mode_t mode = mode_for(path);
  std::string pattern = temporary_pattern(path);
  const int fd = mkstemp(pattern.data());
  if (fd < 0) output_error(errno);
  temporary = pattern;
  std::atexit(remove_temporary);
  if (fchmod(fd, mode) != 0) output_error(errno);
  if (fd != STDOUT_FILENO) {
    if (dup2(fd, STDOUT_FILENO) < 0) output_error(errno);
    close(fd);
  }
}

void output_error(int error) { report(std::strerror(error)); }

void commit_output() {
  if (temporary.empty()) return;
  if (fsync(STDOUT_FILENO) != 0) output_error(errno);
  if (std::rename(temporary.c_str(), output_name) != 0) output_error(errno);
  temporary.clear();
}
