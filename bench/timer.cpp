// bench_time: times two commands in alternation (A B, B A, A B, ...) so that
// drift in the machine's speed touches both alike, and prints the median and
// quartiles of each command's wall time and of the per-round ratio A/B. A
// command may be a pipeline, its stages apart by a "|" argument; it is timed
// from the start of its first stage to the end of its last. Standard output
// goes to /dev/null, to a file emptied before each run starts its clock
// (-o), or through a pipe into cat writing to /dev/null (-p, a last stage of
// both commands).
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
  std::vector<std::vector<char*>> stages{1};
  std::string input = "/dev/null";
};

// Where the last stage of every command writes: truncated at each run.
std::string output = "/dev/null";
// With -q the stages' messages go to /dev/null, as a run that warns on every
// start would fill the bench's own output.
bool quiet = false;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what, const char* name) {
  std::fprintf(stderr, "bench_time: %s %s\n", what, name);
  std::exit(1);
}

// Stage i reads from the pipe before it (the input file for the first) and
// writes to the pipe after it (the output file for the last).
pid_t start_stage(const command& c, size_t i, const std::vector<int>& pipes) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (i == 0) {
    posix_spawn_file_actions_addopen(&fa, 0, c.input.c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, pipes[2 * (i - 1)], 0);
  }
  if (i + 1 == c.stages.size()) {
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, pipes[2 * i + 1], 1);
  }
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (const int fd : pipes) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, c.stages[i][0], &fa, nullptr, c.stages[i].data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) fail("cannot start", c.stages[i][0]);
  return pid;
}

// The output file is emptied before the clock starts: freeing the pages of
// the other command's output is no part of either command's time.
void empty_output() {
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot open", output.c_str());
  close(fd);
}

double run_once(const command& c) {
  empty_output();
  double start = now();
  std::vector<int> pipes;
  for (size_t i = 1; i < c.stages.size(); ++i) {
    int ends[2];
    if (pipe(ends) != 0) fail("cannot make a pipe for", c.stages[i][0]);
    pipes.insert(pipes.end(), {ends[0], ends[1]});
  }
  std::vector<pid_t> pids;
  for (size_t i = 0; i < c.stages.size(); ++i) pids.push_back(start_stage(c, i, pipes));
  for (const int fd : pipes) close(fd);
  std::vector<int> statuses;
  for (const pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    statuses.push_back(status);
  }
  double took = now() - start;
  for (size_t i = 0; i < c.stages.size(); ++i) {
    if (!WIFEXITED(statuses[i]) || WEXITSTATUS(statuses[i]) != 0) {
      std::fprintf(stderr, "bench_time: %s failed (status %d)\n", c.stages[i][0], statuses[i]);
      std::exit(1);
    }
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
      "usage: bench_time [-n rounds] [-w warmup] [-a stdin-a] [-b stdin-b] [-o stdout-file | -p] [-q] command-a ... "
      "::: command-b ...\n"
      "a command may be a pipeline: stage ... | stage ...\n"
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
  bool through_pipe = false;
  while ((c = getopt(argc, argv, "+n:w:a:b:o:pq")) != -1) {
    switch (c) {
      case 'n': s.rounds = count_of(optarg); break;
      case 'w': s.warmup = count_of(optarg); break;
      case 'a': s.a.input = optarg; break;
      case 'b': s.b.input = optarg; break;
      case 'o': output = optarg; break;
      case 'p': through_pipe = true; break;
      case 'q': quiet = true; break;
      default: usage();
    }
  }
  command* into = &s.a;
  for (int i = optind; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == ":::" && into == &s.a)
      into = &s.b;
    else if (arg == "|")
      into->stages.emplace_back();
    else
      into->stages.back().push_back(argv[i]);
  }
  if (s.rounds < 1) usage();
  static char cat[] = "cat";
  if (through_pipe) {
    for (command* both : {&s.a, &s.b}) both->stages.push_back({cat});
  }
  for (command* both : {&s.a, &s.b}) {
    for (std::vector<char*>& stage : both->stages) {
      if (stage.empty()) usage();
      stage.push_back(nullptr);
    }
  }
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
