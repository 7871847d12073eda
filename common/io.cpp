#include "io.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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

namespace {

// Read by the handler, so set with the signals held off.
int stop_dir = AT_FDCWD;
char stop_name[PATH_MAX];
volatile sig_atomic_t stop_armed = 0;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void on_stop_signal(int signal_number) {
  if (stop_armed) unlinkat(stop_dir, stop_name, 0);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void hold_stop_signals(int how, sigset_t& before) {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal_number : stop_signals) sigaddset(&held, signal_number);
  sigprocmask(how, &held, &before);
}

}  // namespace

void remove_on_stop_signal(int dir, const char* name) {
  static bool installed = false;
  if (!installed) {
    for (const int signal_number : stop_signals) {
      struct sigaction action {};
      action.sa_handler = on_stop_signal;
      sigemptyset(&action.sa_mask);
      // A signal the caller chose to ignore stays ignored.
      struct sigaction before {};
      sigaction(signal_number, nullptr, &before);
      if (before.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
    }
    installed = true;
  }
  sigset_t before;
  hold_stop_signals(SIG_BLOCK, before);
  stop_armed = 0;
  const size_t length = name != nullptr ? std::strlen(name) : sizeof stop_name;
  if (length < sizeof stop_name) {
    stop_dir = dir;
    std::memcpy(stop_name, name, length + 1);
    stop_armed = 1;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}
