#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "truncation.h"

namespace output {

void write_out(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Only text straight from the mapped guide file is written from
      // outside the pending buffer: it was cut short under the walk.
      if (errno == EFAULT) guide_changed();
      std::fprintf(stderr, "recdump: standard output: %s\n", std::strerror(errno));
      std::exit(1);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace output
