// How recdump's listing leaves the process: in blocks that end at a line end
// where no one watches, line by line on a terminal or with --line-buffered,
// and in every mode as whole lines, before each message, and before the run
// ends however it ends. A file-size limit fails a write like any other error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "example.h"
#include "guide.h"
#include "random.h"
#include "run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const test_schema = shipped_schema;

const char label_tag = tag_byte(1, 1);
const char ref_tag = tag_byte(2, 2);
const char data_tag = tag_byte(3, 3);
const char unnamed_int_tag = tag_byte(5, 0);
const char size_tag = tag_byte(1, 0);

// A walk of many records of every line form but attached files, lines of a
// few bytes to a few hundred, so that blocks end at every kind of line.
std::string generated_walk(prng& rng, size_t records) {
  std::string bytes = hex_bytes("02");
  for (size_t r = 0; r < records; ++r) {
    std::string items;
    const uint32_t count = rng.below(8);
    for (uint32_t i = 0; i < count; ++i) {
      switch (rng.below(4)) {
        case 0: {
          std::string text(rng.below(rng.percent(10) ? 400 : 40), 'x');
          for (char& c : text) c = "abc {}:/\t#"[rng.below(10)];
          items += string_item(label_tag, text);
          break;
        }
        case 1: {
          const int32_t number = rng.percent(30) ? 1 : rng.pick(integer_edges);
          items += ref_tag + integer(rng.percent(50) ? 7 : 3) + integer(number);
          if (number == 1) items += integer(rng.pick(integer_edges));
          break;
        }
        case 2: items += unnamed_int_tag + integer(rng.pick(integer_edges)); break;
        default:
          items += std::string(1, '\0') + '\x07' + integer(static_cast<int32_t>(rng.below(100)));
          for (uint32_t s = rng.below(4); s > 0; --s) items += size_tag + integer(rng.pick(integer_edges));
      }
    }
    bytes += plain_record(3, items);
  }
  return bytes;
}

void lay_out(const scratch_dir& dir, const std::string& guide) {
  dir.write("schema.txt", test_schema);
  dir.write("guide.bin", guide);
}

bool is_whole_line_prefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0 && (part.empty() || part.back() == '\n');
}

// recdump started on dir's guide file with its standard output on out, and its process id.
pid_t start_dump(const scratch_dir& dir, const std::vector<std::string>& options, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{recdump_path()};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back((dir / "guide.bin").string());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string schema = "KAPLO_SCHEMA=" + (dir / "schema.txt").string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(schema.c_str()));
  env.push_back(nullptr);
  // The stop signals as they come by default, even where the tests run
  // with some of them ignored, as a job in the background of a script does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &stop_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data()), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

pid_t start_dump(const scratch_dir& dir, const std::vector<std::string>& options, const fs::path& out) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  const pid_t pid = start_dump(dir, options, fd);
  close(fd);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Killed anywhere in a large walk, by a signal that cannot be caught or by
// one that is, recdump leaves a file that holds the listing's first lines,
// whole, and nothing else. One exception, the kernel's: a write into a file
// that SIGKILL strikes part-way keeps the pages copied so far, so a file cut
// by SIGKILL may also end inside a line, where a page of the file ends.
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
TEST(Output, AWalkStoppedAnywhereLeavesWholeLinesOnly) {
  prng rng{24};
  for (int walk = 0; walk < 4; ++walk) {
    const scratch_dir dir;
    lay_out(dir, generated_walk(rng, 40000 + rng.below(20000)));
    const run_result full = dump_in(dir);
    ASSERT_EQ(full.status, 0);
    ASSERT_EQ(full.err, "");
    // How long the whole walk takes here, to stop it at points spread over it.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_status(start_dump(dir, {}, dir / "timed.out")), 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    for (int stop = 0; stop < 12; ++stop) {
      const int signal_number = stop % 2 == 0 ? SIGKILL : SIGTERM;
      const pid_t pid = start_dump(dir, {}, dir / "stopped.out");
      std::this_thread::sleep_for(
          std::chrono::microseconds(rng.below(static_cast<uint32_t>(took.count()) + 1)));
      kill(pid, signal_number);
      const int status = wait_status(pid);
      const std::string part = dir.read("stopped.out");
      const bool cut_by_kernel = signal_number == SIGKILL && part.size() % page == 0;
      EXPECT_TRUE(is_whole_line_prefix(part, full.out) || (cut_by_kernel && full.out.starts_with(part)))
          << "walk " << walk << ", signal " << signal_number << ": " << part.size() << " bytes";
      if (status == 0) {
        EXPECT_EQ(part, full.out);
      } else {
        EXPECT_EQ(status, 128 + signal_number);
      }
    }
  }
}

// The listing and the messages of one run, as they land in one file that
// both standard output and standard error write.
std::string shared_file_of(const scratch_dir& dir, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" > shared.out 2>&1", recdump_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("guide.bin");
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  const run_result r = run(argv, {}, how);
  return dir.read("shared.out") + "status " + std::to_string(r.status) + "\n";
}

std::string item_record(const std::string& items) { return plain_record(3, items); }

// Messages keep their place among the lines, in blocks as line by line.
TEST(Output, MessagesStandAmongTheLinesAsWhenEachLineLeftAtOnce) {
  prng rng{7};
  const std::string filler = generated_walk(rng, 3000).substr(1);
  const std::string outside =
      item_record(string_item(label_tag, "../outside") + file_item(data_tag, 1, 2, "ab"));
  const std::string saved =
      item_record(string_item(label_tag, "inside.bin") + file_item(data_tag, 1, 2, "cd"));
  // A string whose attached file cannot keep its bytes: the guard names it.
  const std::string twice = item_record(string_item(label_tag, "same.bin") + file_item(data_tag, 1, 1, "e") +
                                        file_item(data_tag, 1, 1, "f"));
  struct order_case {
    const char* name;
    std::string guide;
    std::vector<std::string> options;
    std::string message;  // what the shared file must hold besides the listing
  };
  const order_case cases[] = {
      {"-f refusals",
       "\x02" + filler + outside + filler + outside + saved + filler,
       {"-f"},
       "../outside: refused: outside the current directory\n"},
      {"-c reasons", "\x02" + filler + twice + filler, {"-c"}, "guide.bin: record at "},
      {"-c -f", "\x02" + filler + outside + filler + twice, {"-c", "-f"}, "refused: outside"},
      {"a walk that stops", "\x02" + filler + filler.substr(0, filler.size() / 2), {}, "ERROR: record at "},
  };
  for (const order_case& c : cases) {
    const scratch_dir blocks;
    const scratch_dir lines;
    lay_out(blocks, c.guide);
    lay_out(lines, c.guide);
    std::vector<std::string> line_options = c.options;
    line_options.push_back("--line-buffered");
    const std::string in_blocks = shared_file_of(blocks, c.options);
    EXPECT_EQ(in_blocks, shared_file_of(lines, line_options)) << c.name;
    EXPECT_NE(in_blocks.find(c.message), std::string::npos) << c.name << ":\n" << in_blocks.substr(0, 300);
    // The message stands after the listing's first lines, not before them.
    EXPECT_TRUE(in_blocks.starts_with("Guide type=2\n\nAlpha/0/0/0 {\n")) << c.name;
  }
}

// Without -f the guard judges each line as the walk prints it: a message
// follows the lines before the item it names, not the whole listing.
TEST(Output, GuardMessagesWithoutSavesFollowTheLinesBeforeThem) {
  const std::string longer_int = item_record(std::string(1, unnamed_int_tag) + hex_bytes("80 05"));
  const std::string guide = "\x02" + item_record("") + longer_int + item_record("");
  const std::string message =
      "guide.bin: record at 0xe (listing line 7): Unknown#05: the value 5 is stored as 80 05; recpack writes "
      "05\n";
  const std::string expected = "Guide type=2\n\nAlpha/0/0/0 {\n}\n\nAlpha/0/0/0 {\n" + message +
                               "\tUnknown#05: 5\n}\n\nAlpha/0/0/0 {\n}\n\nstatus 1\n";
  for (const char* buffering : {"", "--line-buffered"}) {
    const scratch_dir dir;
    lay_out(dir, guide);
    std::vector<std::string> options{"-c"};
    if (*buffering != '\0') options.emplace_back(buffering);
    EXPECT_EQ(shared_file_of(dir, options), expected) << buffering;
  }
}

// The write calls recdump makes on standard output, as strace counts them.
struct traced_run {
  bool traced = false;
  size_t writes = 0;
  run_result result;
};

bool have_strace() { return system("strace -V > /dev/null 2>&1") == 0; }

// The leak checker of a sanitized build cannot run under strace.
void without_leak_check(run_options& how) {
  const char* given = std::getenv("ASAN_OPTIONS");
  how.env["ASAN_OPTIONS"] = std::string(given != nullptr ? given : "") + ":detect_leaks=0";
}

traced_run trace_writes(const scratch_dir& dir, const std::vector<std::string>& options,
                        run_options how = {}) {
  std::vector<std::string> argv{"strace", "-o",          (dir / "trace.txt").string(), "-e", "trace=write",
                                "-qq",    recdump_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("guide.bin");
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  without_leak_check(how);
  traced_run traced;
  traced.result = run(argv, {}, how);
  const std::string trace = dir.read("trace.txt");
  for (size_t at = 0; (at = trace.find("write(1,", at)) != std::string::npos; ++at) ++traced.writes;
  traced.traced = true;
  return traced;
}

// Each line leaves on its own write: the empty line after a record and
// after the guide-type line leaves with the line before it.
size_t non_empty_lines(const std::string& listing) {
  size_t count = 0;
  for (size_t at = 0; at < listing.size(); ++at) {
    if (listing[at] == '\n' && (at == 0 || listing[at - 1] != '\n')) ++count;
  }
  return count;
}

TEST(Output, OneWriteEachLineWhereSomeoneWatchesAndBlocksElsewhere) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  prng rng{3};
  const scratch_dir dir;
  lay_out(dir, generated_walk(rng, 6000));
  const run_result plain = dump_in(dir);
  ASSERT_EQ(plain.status, 0);
  const size_t lines = non_empty_lines(plain.out);
  // Lines leave in blocks of 256 KiB or more, each ending at a line's end.
  const size_t block = 256 * 1024;
  const size_t blocks = plain.out.size() / block + 1;
  ASSERT_GT(plain.out.size(), 3 * block);

  run_options into_file;
  into_file.stdout_path = (dir / "listing.out").string();
  const traced_run file_lines = trace_writes(dir, {"--line-buffered"}, into_file);
  EXPECT_EQ(file_lines.writes, lines);
  EXPECT_EQ(dir.read("listing.out"), plain.out);
  const traced_run file_blocks = trace_writes(dir, {}, into_file);
  EXPECT_LE(file_blocks.writes, blocks);
  EXPECT_GE(file_blocks.writes, blocks - 1);
  EXPECT_EQ(dir.read("listing.out"), plain.out);
  const traced_run pipe_blocks = trace_writes(dir, {});
  EXPECT_LE(pipe_blocks.writes, blocks);
  EXPECT_EQ(pipe_blocks.result.out, plain.out);
  const traced_run pipe_lines = trace_writes(dir, {"--line-buffered"});
  EXPECT_EQ(pipe_lines.writes, lines);
  EXPECT_EQ(pipe_lines.result.out, plain.out);
}

TEST(Output, OneWriteEachLineOnATerminal) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no terminal can be opened here";
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string side = ptsname(terminal);
  // The terminal's buffer holds this listing whole, so nothing need read it meanwhile.
  prng rng{5};
  const scratch_dir dir;
  lay_out(dir, generated_walk(rng, 8));
  const run_result plain = dump_in(dir);
  ASSERT_LT(plain.out.size(), size_t{2048});
  run_options on_terminal;
  on_terminal.stdout_path = side;
  const traced_run traced = trace_writes(dir, {}, on_terminal);
  close(terminal);
  EXPECT_EQ(traced.result.status, 0) << traced.result.err;
  EXPECT_EQ(traced.writes, non_empty_lines(plain.out));
}

// Under a limit on the size of files, the write that reaches it fails with
// "File too large": an error like any other, not a death by signal.
TEST(Output, AFileSizeLimitIsAWriteError) {
  prng rng{11};
  const scratch_dir dir;
  lay_out(dir, generated_walk(rng, 2000));
  const run_result plain = dump_in(dir);
  ASSERT_GT(plain.out.size(), size_t{3} * 64 * 1024);
  run_options limited;
  limited.file_size_limit = 64 * 1024;
  limited.stdout_path = (dir / "listing.out").string();
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"--line-buffered"}}) {
    const run_result r = dump_in(dir, options, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "recdump: standard output: File too large\n");
    const std::string part = dir.read("listing.out");
    EXPECT_EQ(part.size(), limited.file_size_limit);
    EXPECT_EQ(part, plain.out.substr(0, part.size()));
  }

  const scratch_dir long_one;
  lay_out(long_one, hex_bytes("02") + item_record(string_item(label_tag, std::string(3000, 'y'))));
  const std::string big_listing = dump_in(long_one).out;
  struct pack_case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const pack_case cases[] = {
      {"recpack -o", {recpack_path(), "-o", "out.guide"}, "recpack: out.guide: File too large\n"},
      {"recpack to standard output", {recpack_path()}, "recpack: standard output: File too large\n"},
  };
  for (const pack_case& c : cases) {
    scratch_dir packing;
    packing.write("schema.txt", test_schema);
    run_options how;
    how.cwd = packing.path();
    how.env.emplace("KAPLO_SCHEMA", "schema.txt");
    how.file_size_limit = 1024;
    how.stdout_path = (packing / "stdout.bin").string();
    const run_result r = run(c.args, big_listing, how);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(packing.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"schema.txt", "stdout.bin"})) << c.name;
  }
}

// A stop signal that comes while a block is being written into a pipe that
// no one reads waits until the block is out: the reader gets whole lines.
// The listing is well over the 1 MiB that recdump widens the pipe to.
TEST(Output, AStopSignalLetsTheBlockUnderWayFinish) {
  prng rng{13};
  const scratch_dir dir;
  lay_out(dir, generated_walk(rng, 24000));
  const std::string full = dump_in(dir).out;
  ASSERT_GT(full.size(), size_t{2} << 20);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t pid = start_dump(dir, {}, ends[1]);
    close(ends[1]);
    // Long enough for the pipe to fill and the next block to wait for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, signal_number);
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    close(ends[0]);
    EXPECT_EQ(wait_status(pid), 128 + signal_number);
    EXPECT_GT(got.size(), size_t{64} * 1024) << signal_number;
    EXPECT_LT(got.size(), full.size()) << signal_number;
    EXPECT_TRUE(is_whole_line_prefix(got, full)) << signal_number << ": " << got.size() << " bytes";
  }
}

// The stop signals are handled from the start and held off while a
// temporary file is made, so a signal that comes just as it appears still
// removes it. Every openat is held up at its end for a while, under strace,
// so that the signal comes in that window.
TEST(Output, AStopSignalAsATemporaryFileAppearsRemovesIt) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct window_case {
    const char* name;
    std::string tool_command;
    const char* temporary_pattern;
  };
  const window_case cases[] = {
      {"recdump -f", "\"$RECDUMP\" -f guide.bin > listing.out", "^[.]recdump-.*[.]part$"},
      {"recpack -o", "\"$RECPACK\" -o out.guide < listing.in", "^[.]out[.]guide[.]"},
  };
  for (const window_case& c : cases) {
    const scratch_dir dir;
    lay_out(dir,
            hex_bytes("02") + item_record(string_item(label_tag, "x.bin") + file_item(data_tag, 1, 2, "ab")));
    dir.write("listing.in", dump_in(dir).out);
    const std::string before = "guide.bin\nlisting.in\nschema.txt\n";
    const std::string script =
        "strace -f -qq -o trace.txt -e trace=openat -e inject=openat:delay_exit=300000 sh -c 'exec " +
        c.tool_command + "' & until ls -a | grep -q '" + c.temporary_pattern +
        "'; do :; done; kill -TERM $(head -n 1 trace.txt | cut -d ' ' -f 1); wait $!; echo status $?; "
        "rm -f trace.txt listing.out; ls -A";
    run_options how;
    how.cwd = dir.path();
    how.env = {{"RECDUMP", recdump_path()}, {"RECPACK", recpack_path()}, {"KAPLO_SCHEMA", "schema.txt"}};
    without_leak_check(how);
    const run_result r = run({"sh", "-c", script}, {}, how);
    EXPECT_EQ(r.out, "status 143\n" + before) << c.name << r.err;
  }
}

// Numbers print as printf prints them, at every change of their count of
// digits or of bits, where the printer's shortcuts for short numbers end and
// its count of a number's digits changes.
TEST(Output, NumbersAtEachCountOfDigits) {
  std::vector<int32_t> values{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  const auto with_neighbours = [&values](int64_t n) {
    for (const int64_t near : {n - 1, n, n + 1}) {
      values.push_back(static_cast<int32_t>(near));
      values.push_back(static_cast<int32_t>(-near));
    }
  };
  for (int64_t power = 1; power <= 1000000000; power *= 10) with_neighbours(power);
  for (int bits = 1; bits <= 30; ++bits) with_neighbours(int64_t{1} << bits);
  std::string items;
  std::string expected = "Guide type=2\n\nAlpha/0/0/0 {\n";
  for (const int32_t value : values) {
    items += unnamed_int_tag + integer(value);
    expected += "\tUnknown#05: " + std::to_string(value) + "\n";
  }
  expected += "}\n\n";
  const scratch_dir dir;
  lay_out(dir, hex_bytes("02") + item_record(items));
  const run_result r = dump_in(dir);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

// A large guide file's plain dump is spread over threads where CPUs are
// spare; whatever the file holds, it prints what the walk in order prints.
// Damage of each kind stands in the middle of a generated walk, where a
// worker meets it, and the dump in blocks is held against the one line by
// line, which is always walked in order.
std::string with_record_at(const std::string& guide, size_t at, const std::string& inserted) {
  return guide.substr(0, at) + inserted + guide.substr(at);
}

// Records of types the schema tables do not reach, linking to types past a
// byte, whose names are made as they are printed, on every thread that prints.
std::string unschemed_records(prng& rng, size_t records) {
  std::string bytes;
  for (size_t r = 0; r < records; ++r) {
    std::string body =
        std::string(1, '\0') + integer(200 + static_cast<int32_t>(rng.below(56))) + integer(0) + integer(0);
    body += tag_byte(9, 0) + integer(rng.pick(integer_edges));
    body += tag_byte(2, 2) + integer(256 + static_cast<int32_t>(rng.below(1 << 20))) + integer(5);
    body += std::string(1, '\0') + static_cast<char>(200 + rng.below(56)) + integer(1) + tag_byte(4, 0) +
            integer(2);
    bytes += framed(body + '\0');
  }
  return bytes;
}

TEST(Output, AWalkSpreadOverThreadsPrintsWhatTheWalkInOrderPrints) {
  prng rng{31};
  const std::string walk = generated_walk(rng, 40000);
  ASSERT_GT(walk.size(), size_t{2} << 20);
  // The length field of a record about halfway through.
  size_t middle = 1;
  while (middle < walk.size() / 2) middle += 4 + length_field(walk, middle);
  const std::string long_text(700 << 10, 'w');
  struct damage_case {
    const char* name;
    std::string guide;
    std::vector<std::string> options;
  };
  const damage_case cases[] = {
      {"none", walk, {}},
      {"-v", walk, {"-v"}},
      {"-vv", walk, {"-v", "-v"}},
      {"a negative record length", with_record_at(walk, middle, hex_bytes("FF FF FF FF")), {}},
      {"a record length past the end", with_record_at(walk, middle, hex_bytes("7F FF FF F0")), {}},
      {"a length field cut short", walk.substr(0, middle + 2), {}},
      {"a record cut short", walk.substr(0, middle + 9), {}},
      {"an item that runs past the end of the file",
       walk.substr(0, middle) + framed(std::string("\0\x03\0\0", 4) + label_tag + integer(1 << 20)),
       {}},
      {"an item read past its record",
       with_record_at(walk, middle, framed(std::string("\0\x03\0\0", 4) + label_tag + integer(60))),
       {}},
      {"a line longer than a worker's buffer",
       with_record_at(walk, middle, plain_record(3, string_item(label_tag, long_text))),
       {}},
      {"types past the tables", with_record_at(walk, middle, unschemed_records(rng, 20000)), {}},
  };
  // The listing and the JSON view, each from the file and through a pipe,
  // which is cut into chunks while it is still being read.
  for (const damage_case& c : cases) {
    const scratch_dir dir;
    lay_out(dir, c.guide);
    for (const bool json : {false, true}) {
      std::vector<std::string> options = c.options;
      if (json) options.emplace_back("--json");
      const std::string name = std::string(c.name) + (json ? " --json" : "");
      std::vector<std::string> line_options = options;
      line_options.emplace_back("--line-buffered");
      const run_result line_by_line = dump_in(dir, line_options);
      std::vector<std::string> piped{recdump_path()};
      piped.insert(piped.end(), options.begin(), options.end());
      piped.emplace_back("-");
      run_options in_dir;
      in_dir.cwd = dir.path();
      in_dir.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
      const run_result from_file = dump_in(dir, options);
      const run_result from_pipe = run(piped, c.guide, in_dir);
      for (const run_result* in_blocks : {&from_file, &from_pipe}) {
        const std::string way = name + (in_blocks == &from_pipe ? " through a pipe" : "");
        EXPECT_EQ(in_blocks->status, line_by_line.status) << way;
        EXPECT_EQ(in_blocks->out.size(), line_by_line.out.size()) << way;
        EXPECT_TRUE(in_blocks->out == line_by_line.out) << way;
      }
      EXPECT_EQ(from_file.err, line_by_line.err) << name;
    }
  }
}

// Cut short while workers may be far ahead of the lines that have left, the
// file ends the walk at the first record that the walk in order cannot read
// whole: the lines before it stay, and it is the record the error names.
TEST(Output, AGuideFileCutShortUnderAWalkSpreadOverThreads) {
  prng rng{41};
  const std::string walk = generated_walk(rng, 40000);
  std::vector<size_t> starts;
  for (size_t at = 1; at < walk.size(); at += 4 + length_field(walk, at)) starts.push_back(at);
  const scratch_dir whole;
  lay_out(whole, walk);
  const run_result full = dump_in(whole);
  ASSERT_EQ(full.status, 0);
  // Where each record's lines end in the listing.
  std::vector<size_t> record_ends;
  for (size_t at = 0; (at = full.out.find("}\n\n", at)) != std::string::npos;) record_ends.push_back(at += 3);
  ASSERT_EQ(record_ends.size(), starts.size());
  for (const size_t eighths : {2, 4, 6, 7}) {
    const size_t keep = walk.size() * eighths / 8 / page * page;
    const scratch_dir dir;
    lay_out(dir, walk);
    run_options how;
    how.on_output = [&](std::string_view) {
      fs::resize_file(dir / "guide.bin", keep);
      return true;
    };
    const run_result r = dump_in(dir, {}, how);
    EXPECT_EQ(r.status, 1) << eighths;
    EXPECT_EQ(r.err, "") << eighths;
    const size_t stop = r.out.rfind("ERROR: record at 0x");
    ASSERT_NE(stop, std::string::npos) << eighths;
    const std::string lines = r.out.substr(0, stop);
    EXPECT_TRUE(is_whole_line_prefix(lines, full.out)) << eighths;
    const size_t done = static_cast<size_t>(
        std::upper_bound(record_ends.begin(), record_ends.end(), lines.size()) - record_ends.begin());
    // Once every record is out, the file's new size names the last one.
    const size_t named = done < starts.size() ? starts[done] : starts.back();
    if (done < starts.size()) {
      EXPECT_GT(named + 4 + length_field(walk, named), keep) << eighths;
    }
    char expected[80];
    std::snprintf(expected, sizeof expected,
                  "ERROR: record at 0x%zx: the guide file changed while being read\n", named + 4);
    EXPECT_EQ(r.out.substr(stop), expected) << eighths;
  }
}

// The threads that a run of tool in dir starts, as strace sees them; the
// run's status beside them.
struct threads_seen {
  size_t count = 0;
  int status = -1;
};

threads_seen threads_started_by(const scratch_dir& dir, const std::vector<std::string>& tool) {
  std::vector<std::string> argv{"strace", "-f", "--seccomp-bpf", "-o", (dir / "threads.txt").string(),
                                "-e",     "trace=clone,clone3", "-qq"};
  argv.insert(argv.end(), tool.begin(), tool.end());
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  without_leak_check(how);
  threads_seen seen;
  seen.status = run(argv, {}, how).status;
  const std::string trace = dir.read("threads.txt");
  for (size_t at = 0; (at = trace.find("clone", at)) != std::string::npos; at = trace.find('\n', at)) ++seen.count;
  return seen;
}

// The threads that a dump starts.
size_t threads_started(const scratch_dir& dir, const std::vector<std::string>& options) {
  std::vector<std::string> tool{recdump_path()};
  tool.insert(tool.end(), options.begin(), options.end());
  tool.push_back("guide.bin");
  return threads_started_by(dir, tool).count;
}

// Threads are started only where they can take work off the thread that
// writes: for a large file's plain dump in blocks, with a CPU to spare.
// A guide file long enough for threads to pay, and one too short, each in
// a folder of its own.
struct long_and_short_walks {
  scratch_dir large;
  scratch_dir small;
  explicit long_and_short_walks(uint64_t seed) {
    prng rng{seed};
    lay_out(large, generated_walk(rng, 40000));
    lay_out(small, generated_walk(rng, 1000));
  }
};

bool a_cpu_to_spare() {
  cpu_set_t usable;
  const int status = sched_getaffinity(0, sizeof usable, &usable);
  EXPECT_EQ(status, 0);
  return status == 0 && CPU_COUNT(&usable) > 1;
}

TEST(Output, AWalkIsSpreadOverThreadsOnlyWhereThatPays) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const long_and_short_walks walks(43);
  const scratch_dir& large = walks.large;
  const scratch_dir& small = walks.small;
  if (a_cpu_to_spare()) {
    EXPECT_GT(threads_started(large, {}), 0u);
    EXPECT_GT(threads_started(large, {"--json"}), 0u);
  }
  struct {
    const char* name;
    const scratch_dir& dir;
    std::vector<std::string> options;
  } const in_order[] = {
      {"line by line", large, {"--line-buffered"}},
      {"with -c", large, {"-c"}},
      {"with -f", large, {"-f"}},
      {"JSON with -f", large, {"--json", "-f"}},
      {"a small file", small, {}},
  };
  for (const auto& c : in_order) EXPECT_EQ(threads_started(c.dir, c.options), 0u) << c.name;
  // On one CPU, the file's dump runs where it would have anyway.
  size_t started_on_one_cpu = 1;
  on_one_cpu([&] { started_on_one_cpu = threads_started(large, {}); });
  EXPECT_EQ(started_on_one_cpu, 0u);
}

// The threads that recpack --json starts on the JSON of dir's guide file.
size_t packing_threads_started(const scratch_dir& dir) {
  const run_result json = dump_in(dir, {"--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  dir.write("guide.json", json.out);
  const threads_seen seen = threads_started_by(dir, {recpack_path(), "--json", "guide.json"});
  EXPECT_EQ(seen.status, 0);
  return seen.count;
}

// recpack --json starts threads for a long input with a CPU to spare, and
// none for a short one or on one CPU.
TEST(Output, JsonPackingIsSpreadOverThreadsOnlyWhereThatPays) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const long_and_short_walks walks(47);
  const scratch_dir& large = walks.large;
  const scratch_dir& small = walks.small;
  if (a_cpu_to_spare()) {
    EXPECT_GT(packing_threads_started(large), 0u);
  }
  EXPECT_EQ(packing_threads_started(small), 0u);
  size_t started_on_one_cpu = 1;
  on_one_cpu([&] { started_on_one_cpu = packing_threads_started(large); });
  EXPECT_EQ(started_on_one_cpu, 0u);
}

}  // namespace
