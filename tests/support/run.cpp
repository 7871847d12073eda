/*
 * Runs a program as a child process and collects its output, error and status, and keeps temporary
 * folders for its files. run makes the pipes or terminals, forks, and lets exec_child set up the
 * child's limits, folder, environment and descriptors before it starts the program. The parent
 * then feeds input and reads both outputs in one poll loop, so that neither side waits for ever on
 * a full pipe, and reaps the child last. Failed system calls in the parent throw, while failures
 * in the child show only as status 126 or 127.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// Reads errno, so call it straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_pipe(std::array<int, 2>& fds) {
  // Close-on-exec keeps the parent's ends out of the program. If it held the writing end of its
  // own input, it would never see that input end.
  if (pipe2(fds.data(), O_CLOEXEC) != 0) fail("pipe");
}

// As a pipe: the end to read first, the terminal's own end second.
void make_terminal(std::array<int, 2>& fds) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) fail("posix_openpt");
  const char* name = ptsname(controller);
  const int terminal = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (terminal < 0) fail("ptsname");
  fds = {controller, terminal};
}

using run_clock = std::chrono::steady_clock;

// How long poll waits for the input: not at all while a pause holds it.
struct input_timing {
  // Must be in rising order of at, since only the pause at next is looked at.
  const std::vector<input_pause>& pauses;
  size_t next = 0;
  run_clock::time_point resume{};
  bool paused = false;

  // Whether the input may be written now; timeout is how long to wait for it.
  bool ready(size_t written, int& timeout) {
    if (!paused && next < pauses.size() && written >= pauses[next].at) {
      paused = true;
      // The pause is timed from the moment its bytes are written, not from the start of the run.
      resume = run_clock::now() + std::chrono::milliseconds(pauses[next].milliseconds);
    }
    if (paused && run_clock::now() >= resume) {
      paused = false;
      ++next;
    }
    if (!paused) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resume - run_clock::now());
    // The cast rounds down, so 0.4 ms left would be a timeout of 0 and poll would spin; one more
    // millisecond makes it sleep past resume.
    timeout = static_cast<int>(left.count()) + 1;
    return false;
  }

  // Bytes that may be written before the next pause.
  size_t most(size_t written, size_t size) const {
    // Stops a write exactly at the next pause: with 100 bytes of input, 10 written and a pause at
    // 40, it allows 30.
    return next < pauses.size() && pauses[next].at > written ? std::min(size, pauses[next].at) - written
                                                             : size - written;
  }
};

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const run_options& options, int in,
                             int out, int err) {
  // An ignored signal stays ignored across exec, and run ignores this one.
  signal(SIGPIPE, SIG_DFL);
  if (options.file_size_limit != 0) {
    const rlimit limit{options.file_size_limit, options.file_size_limit};
    // The signal as it comes by default: the tools themselves must not die of it.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_DFL) == SIG_ERR) _exit(126);
  }
  // Comes before stdout_path is opened, so a relative path there is taken from cwd.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  // Removal comes first, so a name in both lists ends up set.
  for (const auto& name : options.unset_env) unsetenv(name.c_str());
  for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
  if (!options.stdout_path.empty()) {
    // The pipe's writing end then closes at exec, so the parent reads an empty out.
    out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(126);
  }
  // The copies made by dup2 lack close-on-exec, so these three stay open in the program.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // TOOL_WRAPPER runs every tool under another program, such as valgrind.
  std::vector<std::string> words;
  // Read after the changes above, so a test can set or remove the wrapper through its options.
  const char* wrapper = std::getenv("TOOL_WRAPPER");
  if (wrapper && (argv[0] == recdump_path() || argv[0] == recpack_path())) {
    std::istringstream split(wrapper);
    for (std::string word; split >> word;) words.push_back(word);
  }
  // Filled only once words is complete, because a growing vector moves its strings and would leave
  // these pointers dangling.
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // execve returns only on failure. execvp then searches PATH, which finds a bare name such as sh,
  // and also the wrapper.
  if (words.empty()) execve(args[0], args.data(), environ);
  execvp(args[0], args.data());
  _exit(127);
}

// A copy of the build run elsewhere (as another user) names its tools in the environment.
std::string tool_path(const char* variable, const char* built) {
  // A variable that is set but empty counts as not set.
  const char* moved = std::getenv(variable);
  return moved && *moved ? moved : built;
}

}  // namespace

run_result run(const std::vector<std::string>& argv, std::string_view input, const run_options& options) {
  // A tool may exit before it reads all of its input; the test must then see the
  // write fail, not die of the signal. The tool itself gets the default back.
  static const bool pipe_signal_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipe_signal_ignored;
  std::array<int, 2> in{}, out{}, err{};
  make_pipe(in);
  if (options.stdout_terminal) {
    make_terminal(out);
  } else {
    make_pipe(out);
  }
  if (options.stderr_terminal) {
    make_terminal(err);
  } else {
    make_pipe(err);
  }
  if (options.stdout_pipe_size != 0 && fcntl(out[0], F_SETPIPE_SZ, options.stdout_pipe_size) < 0)
    fail("F_SETPIPE_SZ");
  // Set before the fork, so the child has the narrow pipe from its first read.
  if (options.input_piece != 0 && fcntl(in[1], F_SETPIPE_SZ, 4096) < 0) fail("F_SETPIPE_SZ");
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) exec_child(argv, options, in[0], out[1], err[1]);
  // While the parent held the writing ends of the outputs, its reads would never reach their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  run_result result;
  size_t written = 0;
  int to_child = in[1];
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  } else {
    // A blocking write could wait on a full pipe while the child waits for its output to be read.
    // The flag belongs to the writing end only, so the child's standard input still blocks.
    fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  bool watching = static_cast<bool>(options.on_output);
  input_timing timing{options.input_pauses};
  const auto kill_at = run_clock::now() + std::chrono::milliseconds(options.kill_after_ms);
  bool killed = false;
  int open_outputs = 2;
  // Goes on until both outputs have ended and the input is written or given up. Input that is only
  // held open does not keep it going.
  while (open_outputs > 0 || (to_child >= 0 && written < input.size())) {
    // -1 waits without limit; a pause or the kill time may shorten it.
    int timeout = -1;
    const bool input_ready = to_child >= 0 && written < input.size() && timing.ready(written, timeout);
    if (options.kill_after_ms != 0 && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - run_clock::now());
      if (left.count() <= 0) {
        // The loop carries on after this, to read what is left in the pipes until they close.
        kill(pid, SIGKILL);
        killed = true;
      } else if (timeout < 0 || left.count() < timeout) {
        timeout = static_cast<int>(left.count()) + 1;
      }
    }
    // poll skips negative descriptors and reports nothing for them, which leaves out closed
    // outputs and an input that is paused or finished.
    std::array<pollfd, 3> fds{
        {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input_ready ? to_child : -1, POLLOUT, 0}}};
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included, so the last bytes are taken before the end
      // is seen.
      if (fds[static_cast<size_t>(i)].fd < 0 || !fds[static_cast<size_t>(i)].revents) continue;
      char chunk[65536];
      const ssize_t got = read(fds[static_cast<size_t>(i)].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(got));
        // The callback gets all of the output so far, not just this chunk.
        if (i == 0 && watching) watching = !options.on_output(result.out);
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        // A terminal's reading end gives EIO, not 0, once the tool has closed it.
        if (i == 0) result.stdout_pipe_size = fcntl(out[0], F_GETPIPE_SZ);
        close(fds[static_cast<size_t>(i)].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (input_ready && fds[2].revents) {
      size_t piece = timing.most(written, input.size());
      // The size depends only on written, so each run tries the same sequence: for pieces of up to
      // 10 bytes the first asks for 1 + 13 % 10 = 4, the next, at 4 written, for 10.
      if (options.input_piece != 0) piece = std::min(piece, 1 + (written * 7919 + 13) % options.input_piece);
      const ssize_t sent = write(to_child, input.data() + written, piece);
      if (sent > 0) written += static_cast<size_t>(sent);
      // A child that closed its input makes the write fail. The rest of the input is then dropped
      // and the run goes on.
      if (sent < 0 || (written == input.size() && !options.input_held_open)) {
        close(to_child);
        to_child = -1;
      }
    }
  }
  // Closed before the wait, or a program that reads to the end of its input would never exit.
  if (to_child >= 0) close(to_child);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // A child killed by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string recdump_path() { return tool_path("RECDUMP_PATH", RECDUMP_PATH); }
std::string recpack_path() { return tool_path("RECPACK_PATH", RECPACK_PATH); }

scratch_dir::scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/recdump-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in pattern itself.
  if (!mkdtemp(pattern.data())) fail("mkdtemp");
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  // The error_code overloads report failures here instead of throwing from the destructor.
  std::error_code ignored;
  // Tests may leave folders without permissions behind; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory and permissions both follow links, so without the second test a link could
    // change a folder outside this one. The iterator enters a folder only on its next increment,
    // after the permissions are back.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

void scratch_dir::write(std::string_view name, std::string_view content) const {
  std::ofstream file(path_ / name, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + (path_ / name).string());
}

std::string scratch_dir::read(std::string_view name) const { return read_file(path_ / name); }

bool scratch_dir::exists(std::string_view name) const {
  std::error_code ignored;
  // Looks at the link itself, so a dangling symbolic link exists too.
  return std::filesystem::exists(std::filesystem::symlink_status(path_ / name, ignored));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

run_result dump_in(const scratch_dir& dir, const std::vector<std::string>& options, run_options how,
                   const std::string& guide_name) {
  std::vector<std::string> argv{recdump_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(guide_name);
  how.cwd = dir.path();
  // emplace keeps a KAPLO_SCHEMA the caller already put in how.env, whereas cwd is replaced.
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  return run(argv, {}, how);
}

void on_one_cpu(const std::function<void()>& f) {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) throw std::runtime_error("no CPU set to run on");
  cpu_set_t one;
  CPU_ZERO(&one);
  for (size_t cpu = 0; cpu < size_t{CPU_SETSIZE}; ++cpu) {
    if (CPU_ISSET(cpu, &usable)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Child processes inherit the CPU set, so f must start its tools from this same thread.
  if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("cannot run on one CPU");
  f();
  sched_setaffinity(0, sizeof usable, &usable);
}
