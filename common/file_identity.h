// Which file a descriptor reads or writes, by device and inode, taken from
// the descriptor itself: a name looked up again later may lead elsewhere.
#pragma once

#include <sys/stat.h>

struct file_identity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;

  bool is(const struct stat& st) const { return known && st.st_dev == device && st.st_ino == inode; }
};

inline file_identity identity_of(const struct stat& st) { return {true, st.st_dev, st.st_ino}; }

// Unknown when fstat fails.
inline file_identity identity_of_descriptor(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? identity_of(st) : file_identity{};
}
