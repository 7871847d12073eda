// Every signal that ends a run by default and comes from outside it ends
// either tool as that signal, but only once what is under way is put right:
// the temporary file of recpack -o or of a save of recdump -f is gone, and
// the listing holds whole lines, the line under way finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char label_tag = tag_byte(1, 1);
const char data_tag = tag_byte(3, 3);

std::vector<int> stop_signals() {
  std::vector<int> signals{SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,   SIGUSR1,
                           SIGUSR2, SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGSTKFLT, SIGPWR};
  for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) signals.push_back(real_time);
  return signals;
}

std::string signal_name(int signal_number) {
  const char* abbreviation = sigabbrev_np(signal_number);
  return abbreviation != nullptr ? abbreviation : "RT" + std::to_string(signal_number);
}

void make_pipe(std::array<int, 2>& ends) { ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0); }

// Where each standard descriptor of a tool goes.
enum class end_kind { none, pipe, dead_pipe };

struct started_tool {
  pid_t pid = -1;
  int in = -1;   // the writing end of its standard input
  int out = -1;  // the reading ends of its standard output and error
  int err = -1;
  int held_renames = -1;  // where each rename it asks for waits, until it is answered
};

#ifdef __NR_rename
constexpr unsigned plain_rename = __NR_rename;
#else
constexpr unsigned plain_rename = __NR_renameat;
#endif

// A filter that holds every rename the process asks for until the test
// answers it: the run is then held just before a save is put in place.
int hold_renames() {
  sock_filter steps[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, plain_rename, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(steps)), steps};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// A message of one byte with room for one descriptor beside it. It points
// into itself, so it stays where it is made.
struct descriptor_message {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
  msghdr message{};

  descriptor_message() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
  }
  descriptor_message(const descriptor_message&) = delete;
  descriptor_message& operator=(const descriptor_message&) = delete;
};

void send_descriptor(int socket, int fd) {
  descriptor_message sent;
  if (fd >= 0) {
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  } else {
    sent.message.msg_control = nullptr;
    sent.message.msg_controllen = 0;
  }
  (void)sendmsg(socket, &sent.message, 0);
}

int receive_descriptor(int socket) {
  descriptor_message received;
  if (recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// In the child: every signal as it comes by default and none held, whatever
// the test inherited, and no core file in the folder.
void default_signals() {
  for (const int signal_number : stop_signals()) signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

int open_end(end_kind kind, std::array<int, 2>& ends, bool reading) {
  if (kind == end_kind::none) return open("/dev/null", (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  make_pipe(ends);
  if (kind == end_kind::dead_pipe) {
    close(ends[0]);
    ends[0] = -1;
  }
  return ends[reading ? 0 : 1];
}

// ignored: signals ignored when the tool starts, as nohup ignores SIGHUP.
started_tool start_tool(const std::vector<std::string>& argv, const scratch_dir& dir, end_kind in,
                        end_kind out, end_kind err, bool with_renames_held = false,
                        const std::vector<int>& ignored = {}) {
  std::array<int, 2> in_ends{-1, -1}, out_ends{-1, -1}, err_ends{-1, -1};
  const int child_in = open_end(in, in_ends, true);
  const int child_out = open_end(out, out_ends, false);
  const int child_err = open_end(err, err_ends, false);
  std::array<int, 2> sockets{-1, -1};
  if (with_renames_held) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets.data()), 0);
  }
  std::vector<char*> args;
  std::vector<std::string> words = argv;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const std::string schema = "KAPLO_SCHEMA=" + (dir / "schema.txt").string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(schema.c_str()));
  env.push_back(nullptr);
  started_tool tool;
  tool.pid = fork();
  if (tool.pid == 0) {
    default_signals();
    for (const int signal_number : ignored) signal(signal_number, SIG_IGN);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(child_in, 0);
    dup2(child_out, 1);
    dup2(child_err, 2);
    if (with_renames_held) {
      const int listener = hold_renames();
      send_descriptor(sockets[1], listener);
      if (listener >= 0) close(listener);
    }
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  for (const int fd : {child_in, child_out, child_err, sockets[1]})
    if (fd >= 0) close(fd);
  tool.in = in_ends[1];
  tool.out = out_ends[0];
  tool.err = err_ends[0];
  if (with_renames_held) {
    tool.held_renames = receive_descriptor(sockets[0]);
    close(sockets[0]);
  }
  return tool;
}

// Waits for fd to be readable; false after a time no run here takes, once
// the tool is killed.
bool wait_readable(int fd, pid_t pid) {
  pollfd watched{fd, POLLIN, 0};
  if (poll(&watched, 1, 20000) == 1) return true;
  kill(pid, SIGKILL);
  ADD_FAILURE() << "the tool stopped moving";
  return false;
}

std::string read_to_end(int fd, pid_t pid) {
  std::string got;
  char chunk[65536];
  while (wait_readable(fd, pid)) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// Reads until what it read holds at least size bytes, or with line_end a
// line feed.
std::string read_until(int fd, pid_t pid, size_t size, bool line_end = false) {
  std::string got;
  char chunk[65536];
  while ((line_end ? got.find('\n') == std::string::npos : got.size() < size) && wait_readable(fd, pid)) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// The signal that ended the run, or 0 for an exit.
int ended_by(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void close_all(const started_tool& tool) {
  for (const int fd : {tool.in, tool.out, tool.err, tool.held_renames})
    if (fd >= 0) close(fd);
}

std::set<std::string> entries(const scratch_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
  return names;
}

bool is_whole_line_prefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0 && (part.empty() || part.back() == '\n');
}

// recpack -o, held reading its listing once it has said what it made of the
// first line: the new file is being written, and goes with the run.
TEST(StopSignal, EachLeavesNoTemporaryFileOfRecpackO) {
  for (const int signal_number : stop_signals()) {
    const scratch_dir dir;
    dir.write("schema.txt", shipped_schema);
    dir.write("out.guide", "older guide file\n");
    const std::set<std::string> before = entries(dir);
    const started_tool tool =
        start_tool({recpack_path(), "-o", "out.guide"}, dir, end_kind::pipe, end_kind::none, end_kind::pipe);
    const std::string first = "Guide type=300\n";
    ASSERT_EQ(write(tool.in, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    const std::string warning = read_until(tool.err, tool.pid, 0, true);
    EXPECT_EQ(warning, "recpack: standard input:1: number \"300\" packed as 44\n");
    kill(tool.pid, signal_number);
    read_to_end(tool.err, tool.pid);
    EXPECT_EQ(ended_by(tool.pid), signal_number) << signal_name(signal_number);
    close_all(tool);
    EXPECT_EQ(entries(dir), before) << signal_name(signal_number);
    EXPECT_EQ(dir.read("out.guide"), "older guide file\n") << signal_name(signal_number);
  }
}

// A stop signal ignored when the run starts stays ignored: the run goes on
// and packs.
TEST(StopSignal, OneIgnoredAtStartStaysIgnored) {
  const std::vector<int> ignored{SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGRTMIN, SIGRTMAX};
  const scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  const started_tool tool = start_tool({recpack_path(), "-o", "out.guide"}, dir, end_kind::pipe,
                                       end_kind::none, end_kind::pipe, false, ignored);
  const std::string first = "Guide type=300\n";
  ASSERT_EQ(write(tool.in, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  read_until(tool.err, tool.pid, 0, true);
  for (const int signal_number : ignored) kill(tool.pid, signal_number);
  const std::string rest = "\nAlpha/0/0/0 {\n}\n";
  ASSERT_EQ(write(tool.in, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  close(tool.in);
  read_to_end(tool.err, tool.pid);
  EXPECT_EQ(ended_by(tool.pid), 0);
  close(tool.err);
  EXPECT_EQ(dir.read("out.guide"), hex_bytes("2C") + plain_record(3, ""));
}

// Without being sent: standard error is a pipe whose reader has gone, and
// the first warning brings SIGPIPE.
TEST(StopSignal, APipeSignalFromStandardErrorLeavesNoTemporaryFileOfRecpackO) {
  const scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  const started_tool tool = start_tool({recpack_path(), "-o", "out.guide"}, dir, end_kind::pipe,
                                       end_kind::none, end_kind::dead_pipe);
  const std::string listing = "Guide type=300\n\nAlpha/0/0/0 {\n}\n";
  ASSERT_EQ(write(tool.in, listing.data(), listing.size()), static_cast<ssize_t>(listing.size()));
  close(tool.in);
  EXPECT_EQ(ended_by(tool.pid), SIGPIPE);
  EXPECT_EQ(entries(dir), std::set<std::string>{"schema.txt"});
}

// recdump -f held just as a large attached file, written whole under its
// temporary name, is to take its own: the lines before it are out, whole,
// and the temporary file goes with the run.
TEST(StopSignal, EachLeavesNoTemporaryFileOfASaveOfRecdumpF) {
  const scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  const std::string after = plain_record(3, string_item(label_tag, "after"));
  dir.write("guide.bin", hex_bytes("02") +
                             plain_record(3, string_item(label_tag, "x.bin") +
                                                 file_item(data_tag, 1, 1 << 20, std::string(1 << 20, 'z'))) +
                             after + after);
  const run_result full = dump_in(dir);
  ASSERT_EQ(full.status, 0);
  const std::set<std::string> before = entries(dir);
  for (const int signal_number : stop_signals()) {
    const started_tool tool = start_tool({recdump_path(), "-f", "guide.bin"}, dir, end_kind::none,
                                         end_kind::pipe, end_kind::none, true);
    if (tool.held_renames < 0) {
      kill(tool.pid, SIGKILL);
      ended_by(tool.pid);
      close_all(tool);
      GTEST_SKIP() << "no system call can be held here";
    }
    seccomp_notif held{};
    ASSERT_TRUE(wait_readable(tool.held_renames, tool.pid));
    ASSERT_EQ(ioctl(tool.held_renames, SECCOMP_IOCTL_NOTIF_RECV, &held), 0) << std::strerror(errno);
    const std::set<std::string> during = entries(dir);
    const auto temporary = std::find_if(during.begin(), during.end(), [](const std::string& name) {
      return name.starts_with(".recdump-") && name.ends_with(".part");
    });
    EXPECT_NE(temporary, during.end()) << "the save is not under way";
    kill(tool.pid, signal_number);
    const std::string out = read_to_end(tool.out, tool.pid);
    EXPECT_EQ(ended_by(tool.pid), signal_number) << signal_name(signal_number);
    close_all(tool);
    EXPECT_EQ(entries(dir), before) << signal_name(signal_number);
    EXPECT_TRUE(is_whole_line_prefix(out, full.out)) << signal_name(signal_number) << ": " << out;
    EXPECT_NE(out.find("\tlabel: {x.bin}\n"), std::string::npos) << signal_name(signal_number);
  }
}

// A line far longer than a block leaves in several writes; a stop that
// comes while it does waits until the line is out.
TEST(StopSignal, ALineUnderWayIsFinished) {
  const scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  const std::string text(size_t{8} << 20, 'y');
  std::string guide = hex_bytes("02");
  // Few records: the stop comes during the first.
  for (int r = 0; r < 4; ++r) guide += plain_record(3, string_item(label_tag, text));
  dir.write("guide.bin", guide);
  struct view_case {
    const char* name;
    std::vector<std::string> options;
    const char* line_start;  // how the first line of a string begins
  };
  const view_case views[] = {
      {"listing", {}, "\tlabel: {yyyy"},
      {"--line-buffered", {"--line-buffered"}, "\tlabel: {yyyy"},
      {"--json", {"--json"}, "{\"type\":3,"},
  };
  for (const view_case& view : views) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
      std::vector<std::string> argv{recdump_path()};
      argv.insert(argv.end(), view.options.begin(), view.options.end());
      argv.push_back("guide.bin");
      const started_tool tool = start_tool(argv, dir, end_kind::none, end_kind::pipe, end_kind::none);
      // Well inside the first string, while the rest of it waits for room.
      std::string out = read_until(tool.out, tool.pid, size_t{2} << 20);
      kill(tool.pid, signal_number);
      out += read_to_end(tool.out, tool.pid);
      EXPECT_EQ(ended_by(tool.pid), signal_number) << view.name << ", " << signal_name(signal_number);
      close_all(tool);
      EXPECT_GT(out.size(), text.size()) << view.name << ", " << signal_name(signal_number);
      if (out.empty()) continue;
      EXPECT_EQ(out.back(), '\n') << view.name << ", " << signal_name(signal_number) << ": " << out.size();
      // Every line is whole: the string's lines are as long as the first.
      size_t line_size = 0;
      for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (out.compare(at, std::strlen(view.line_start), view.line_start) != 0) continue;
        if (line_size == 0) line_size = end - at;
        EXPECT_EQ(end - at, line_size) << view.name << ", " << signal_name(signal_number) << " at " << at;
      }
      EXPECT_GT(line_size, text.size()) << view.name;
    }
  }
}

}  // namespace
