#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"
#include "truncation.h"

namespace output {

void write_out(const char* data, size_t size) {
  const int error = write_all(STDOUT_FILENO, {reinterpret_cast<const uint8_t*>(data), size});
  if (error != 0) {
    // Only text straight from the mapped guide file is written from outside
    // the pending buffer: it was cut short under the walk.
    if (error == EFAULT) guide_changed();
    std::fprintf(stderr, "recdump: standard output: %s\n", std::strerror(error));
    std::exit(1);
  }
}

}  // namespace output
