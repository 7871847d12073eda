#include "io.h"

#include "progress.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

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

int write_all(int fd, std::span<const uint8_t> first, std::span<const uint8_t> second) {
  while (!first.empty() && !second.empty()) {
    std::array<iovec, 2> parts{{{const_cast<uint8_t*>(first.data()), first.size()},
                                {const_cast<uint8_t*>(second.data()), second.size()}}};
    const ssize_t written = writev(fd, parts.data(), parts.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const auto count = static_cast<size_t>(written);
    if (count < first.size()) {
      first = first.subspan(count);
    } else {
      // With 4 bytes in first and 10 in second, a count of 6 empties first and leaves 8 of second,
      // so the loop ends and the single-span writes below take the rest.
      second = second.subspan(count - first.size());
      first = {};
    }
  }
  if (const int error = write_all(fd, first)) return error;
  return write_all(fd, second);
}

void hold_closed_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one; anything else is none of ours.
    const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) close(held);
  }
}

void widen_pipe(int fd) {
  constexpr int wide = 1 << 20;
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size > 0 && size < wide) (void)fcntl(fd, F_SETPIPE_SZ, wide);
}

namespace {

// Read by the handler, so set with the signals held off.
int stop_dir = AT_FDCWD;
char stop_name[PATH_MAX];
volatile sig_atomic_t stop_armed = 0;

// The signals that end a run by default and come from outside its own
// steps: from a user, a terminal, a pipe with no reader, a timer or a limit
// on CPU time. A fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) or
// an abort is the program's own failure: its state is not to be trusted
// with writing anything, and the core shows it as it was.
constexpr int named_stop_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,   SIGTERM,
    SIGUSR1,   SIGUSR2, SIGIO,   SIGPROF, SIGVTALRM, SIGXCPU,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The real-time signals are known only at run time.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : named_stop_signals) sigaddset(&set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    sigaddset(&set, signal_number);
  return set;
}

void (*write_pending_at_stop)() = nullptr;
volatile sig_atomic_t deferrals = 0;
volatile sig_atomic_t deferred_signal = 0;
sigset_t held_before;

void end_by_stop_signal(int signal_number) {
  clear_progress_from_handler();
  if (write_pending_at_stop != nullptr) write_pending_at_stop();
  if (stop_armed) unlinkat(stop_dir, stop_name, 0);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void on_stop_signal(int signal_number) {
  if (deferrals > 0) {
    deferred_signal = signal_number;
    return;
  }
  end_by_stop_signal(signal_number);
}

void change_stop_signals(int how, sigset_t& before) {
  const sigset_t held = stop_signals();
  sigprocmask(how, &held, &before);
}

// A signal with an action of its own already, ignored or handled (as a
// profiler may handle SIGPROF), keeps it. One call for most signals: the
// handler goes in, and only an action of its own is put back.
void handle_if_default(int signal_number, const struct sigaction& action) {
  struct sigaction before {};
  if (sigaction(signal_number, &action, &before) != 0) return;
  if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL)
    sigaction(signal_number, &before, nullptr);
}

}  // namespace

void install_stop_signals(void (*write_pending)()) {
  write_pending_at_stop = write_pending;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // Other stop signals wait while one is handled. No SA_RESTART: a write
  // that a deferred signal interrupts returns, and the writer goes on.
  action.sa_mask = stop_signals();
  // Held off meanwhile, so that the handler never takes a signal that was
  // ignored: one that comes is dropped once SIG_IGN is back.
  sigset_t before;
  sigprocmask(SIG_BLOCK, &action.sa_mask, &before);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&action.sa_mask, signal_number) == 1) handle_if_default(signal_number, action);
  }
  std::signal(SIGXFSZ, SIG_IGN);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void defer_stop_signals() { deferrals = deferrals + 1; }

void allow_stop_signals() {
  deferrals = deferrals - 1;
  if (deferrals > 0) return;
  if (const int signal_number = deferred_signal) {
    // Held off, so that the handler cannot end the run a second time in here.
    sigset_t before;
    change_stop_signals(SIG_BLOCK, before);
    end_by_stop_signal(signal_number);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
}

// The old mask goes into one shared variable, so a second hold before the release would overwrite
// it with the blocked one.
void hold_stop_signals() { change_stop_signals(SIG_BLOCK, held_before); }

void release_stop_signals() { sigprocmask(SIG_SETMASK, &held_before, nullptr); }

void remove_on_stop_signal(int dir, const char* name) {
  sigset_t before;
  change_stop_signals(SIG_BLOCK, before);
  stop_armed = 0;
  // A null name gets a length that fails the test below, as does a name too long for the buffer;
  // either leaves nothing armed.
  const size_t length = name != nullptr ? std::strlen(name) : sizeof stop_name;
  if (length < sizeof stop_name) {
    stop_dir = dir;
    std::memcpy(stop_name, name, length + 1);
    stop_armed = 1;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}
