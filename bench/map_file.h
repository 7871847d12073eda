// Maps a whole file read-only for the floor programs; an empty file maps
// to an empty span. Any failure ends the program with the reason.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>

inline std::span<const uint8_t> map_file(const char* path) {
  const int fd = open(path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(path);
    _exit(1);
  }
  if (st.st_size == 0) return {};
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    std::perror(path);
    _exit(1);
  }
  return {static_cast<const uint8_t*>(p), static_cast<size_t>(st.st_size)};
}
