// bench_time: times two commands in alternation (A B, B A, A B, ...) so that
// drift in the machine's speed touches both alike, and prints the median and
// quartiles of each command's wall time and of the per-round ratio A/B.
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

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double run_once(const command& c) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, c.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double start = now();
  pid_t pid = 0;
  int err = posix_spawnp(&pid, c.argv[0], &fa, nullptr, c.argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    std::fprintf(stderr, "bench_time: cannot start %s\n", c.argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double took = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_time: %s failed (status %d)\n", c.argv[0], status);
    std::exit(1);
  }
  return took;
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
      "usage: bench_time [-n rounds] [-w warmup] [-a stdin-a] [-b stdin-b] command-a ... ::: command-b ...\n"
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
  while ((c = getopt(argc, argv, "+n:w:a:b:")) != -1) {
    switch (c) {
      case 'n': s.rounds = count_of(optarg); break;
      case 'w': s.warmup = count_of(optarg); break;
      case 'a': s.a.input = optarg; break;
      case 'b': s.b.input = optarg; break;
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
