#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "json_pack.h"
#include "report.h"

namespace {

// Beside recpack in a build tree; installed, in the folder of programs that
// other programs run, found from recpack's own folder.
constexpr const char* json_packer_places[] = {JSON_PACKER_NAME, JSON_PACKER_FROM_BINDIR};

}  // namespace

void hand_json_run_over(char** argv) {
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self);
  // Without recpack's own path, a name alone would be looked for in the
  // current directory.
  if (size <= 0 || static_cast<size_t>(size) == sizeof self) {
    report_errno("/proc/self/exe", size < 0 ? errno : ENAMETOOLONG);
    end_run();
  }
  int folder = 0;
  for (ssize_t i = 0; i < size; ++i)
    if (self[i] == '/') folder = static_cast<int>(i) + 1;
  char packer[2 * PATH_MAX];
  for (const char* place : json_packer_places) {
    std::snprintf(packer, sizeof packer, "%.*s%s", folder, self, place);
    execv(packer, argv);
  }
  report_errno(packer, errno);
  end_run();
}
