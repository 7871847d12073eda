// bench_time: times two commands in alternation (A B, B A, A B, ...) so that
// drift in the machine's speed touches both alike, and prints the median and
// quartiles of each command's wall time and of the per-round ratio A/B.
// Standard output goes to /dev/null, to a file truncated before each run
// (-o), or through a pipe into cat writing to /dev/null (-p).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct command {
  std::vector<char*> argv;
  std::string input = "/dev/null";
};

// Where both commands write.
std::string output_path = "/dev/null";
bool through_pipe = false;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

pid_t start(char* const* argv, posix_spawn_file_actions_t& fa) {
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "bench_time: cannot start %s\n", argv[0]);
    std::exit(1);
  }
  return pid;
}

void finish(pid_t pid, const char* name) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_time: %s failed (status %d)\n", name, status);
    std::exit(1);
  }
}

double run_once(const command& c) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, c.input.c_str(), O_RDONLY, 0);
  int pipe_ends[2] = {-1, -1};
  if (through_pipe) {
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_adddup2(&fa, pipe_ends[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const double begin = now();
  const pid_t pid = start(c.argv.data(), fa);
  posix_spawn_file_actions_destroy(&fa);
  pid_t reader = -1;
  if (through_pipe) {
    static char cat[] = "cat";
    char* const cat_argv[] = {cat, nullptr};
    posix_spawn_file_actions_t reader_fa;
    posix_spawn_file_actions_init(&reader_fa);
    posix_spawn_file_actions_adddup2(&reader_fa, pipe_ends[0], 0);
    posix_spawn_file_actions_addopen(&reader_fa, 1, "/dev/null", O_WRONLY, 0);
    reader = start(cat_argv, reader_fa);
    posix_spawn_file_actions_destroy(&reader_fa);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
  }
  finish(pid, c.argv[0]);
  if (reader > 0) finish(reader, "cat");
  return now() - begin;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  auto lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

void print_summary(const std::vector<double>& v) {
  std::printf("%.9g %.9g %.9g", quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75));
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: bench_time [-n rounds] [-w warmup] [-a stdin-a] [-b stdin-b] [-o stdout-file | -p] command-a ... "
      "::: command-b ...\n"
      "prints: median-a q1-a q3-a median-b q1-b q3-b median-ratio q1-ratio q3-ratio (seconds)\n",
      stderr);
  std::exit(2);
}

int count_of(const char* text) {
  int v = -1;
  auto [end, err] = std::from_chars(text, text + std::strlen(text), v);
  if (err != std::errc() || *end != '\0') usage();
  return v;
}

struct setup {
  int rounds = 10;
  int warmup = 1;
  command a, b;
};

setup parse(int argc, char** argv) {
  setup s;
  int c;
  while ((c = getopt(argc, argv, "+n:w:a:b:o:p")) != -1) {
    switch (c) {
      case 'n': s.rounds = count_of(optarg); break;
      case 'w': s.warmup = count_of(optarg); break;
      case 'a': s.a.input = optarg; break;
      case 'b': s.b.input = optarg; break;
      case 'o': output_path = optarg; break;
      case 'p': through_pipe = true; break;
      default: usage();
    }
  }
  command* into = &s.a;
  for (int i = optind; i < argc; ++i) {
    if (std::string(argv[i]) == ":::" && into == &s.a)
      into = &s.b;
    else
      into->argv.push_back(argv[i]);
  }
  if (s.a.argv.empty() || s.b.argv.empty() || s.rounds < 1) usage();
  s.a.argv.push_back(nullptr);
  s.b.argv.push_back(nullptr);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  setup s = parse(argc, argv);
  for (int i = 0; i < s.warmup; ++i) {
    run_once(s.a);
    run_once(s.b);
  }
  std::vector<double> ta, tb, ratio;
  for (int i = 0; i < s.rounds; ++i) {
    bool a_first = i % 2 == 0;
    double first = run_once(a_first ? s.a : s.b);
    double second = run_once(a_first ? s.b : s.a);
    ta.push_back(a_first ? first : second);
    tb.push_back(a_first ? second : first);
    ratio.push_back(ta.back() / tb.back());
  }
  print_summary(ta);
  std::putchar(' ');
  print_summary(tb);
  std::putchar(' ');
  print_summary(ratio);
  std::putchar('\n');
  return 0;
}
