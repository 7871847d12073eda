// The progress line: its text, and when the tools show it. A run that
// shows it must last over a second, so its input comes through a pipe that
// pauses; those runs are few, and each is a test of its own, so that they
// wait side by side.

#include "progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "run.h"

namespace {

// ---- the text

TEST(ProgressText, SaysBytesDoneOfTheTotalAndTheRateInDecimalUnits) {
  struct text_case {
    uint64_t done;
    int64_t total;
    double rate;
    const char* text;
  };
  const text_case cases[] = {
      {1'234'567'890, 2'345'678'901, 250e6, "1.2 GB of 2.3 GB (52%), 250 MB/s"},
      {0, -1, 0, "0 B, 0 B/s"},
      {999, -1, 999.4, "999 B, 999 B/s"},
      // Past 999.5 a figure moves up a unit, and from 9.95 on it loses its decimal.
      {999'500, -1, 9'950, "1.0 MB, 10 kB/s"},
      {9'949'999, 10'000'000, 1e12, "9.9 MB of 10 MB (99%), 1.0 TB/s"},
      // A total that the run outgrows, as a file that grew under it.
      {3'000, 1'000, 1, "3.0 kB of 1.0 kB (100%), 1 B/s"},
      {5, 0, 1, "5 B, 1 B/s"},
  };
  for (const text_case& c : cases) {
    char text[128];
    const size_t size = progress_text(text, sizeof text, c.done, c.total, c.rate);
    EXPECT_EQ(std::string(text, size), c.text) << c.done << " of " << c.total;
  }
  char cut[8];
  EXPECT_EQ(progress_text(cut, sizeof cut, 1'234'567'890, 2'345'678'901, 250e6), sizeof cut - 1);
  EXPECT_EQ(std::string(cut), "1.2 GB ");
}

TEST(ProgressText, TheTotalToReadIsWhatARegularFileHoldsFromItsOffset) {
  scratch_dir dir;
  dir.write("listing", "0123456789");
  FILE* file = std::fopen((dir / "listing").c_str(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(bytes_left_to_read(fileno(file)), 10);
  ASSERT_EQ(lseek(fileno(file), 4, SEEK_SET), 4);
  EXPECT_EQ(bytes_left_to_read(fileno(file)), 6);
  std::fclose(file);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(bytes_left_to_read(ends[0]), -1);
  close(ends[0]);
  close(ends[1]);
}

// ---- the runs

// What a person sees of what was written to a terminal: its lines as they
// stand once the cursor has gone back and written over them, each without
// the blanks at its end.
std::vector<std::string> screen_lines(std::string_view written) {
  std::vector<std::string> lines{""};
  size_t column = 0;
  for (const char c : written) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column >= line.size()) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

// Each drawing of the line: a carriage return, the tool's name, the bytes
// done (the total is not known from a pipe) and the rate, then blanks over
// what a longer line before it left.
size_t drawings_of(std::string_view tool, const std::string& written) {
  const std::string name = std::string(tool) + ": ";
  size_t count = 0;
  for (size_t at = written.find('\r'); at != std::string::npos; at = written.find('\r', at + 1)) {
    const std::string_view drawn = std::string_view(written).substr(at + 1, written.find('\r', at + 1) - at - 1);
    if (drawn.substr(0, name.size()) != name) continue;
    const std::string_view figures = drawn.substr(name.size(), drawn.find_last_not_of(' ') + 1 - name.size());
    const bool plain = figures.find_first_not_of("0123456789. kMGB,/s") == std::string_view::npos;
    if (plain && figures.find(", ") != std::string_view::npos && figures.ends_with("B/s")) ++count;
  }
  return count;
}

// About 1.5 MB of one kind of record, and its input in three parts, the
// second after a second's pause and the third after a shorter one: the
// line is drawn once the second part comes, and again after the third.
constexpr int record_count = 7000;
const std::string label(200, 'x');

std::vector<input_pause> slowly(size_t size) { return {{size / 3, 1050}, {2 * size / 3, 300}}; }

// Twice as many for recdump, whose pauses come once more than a mebibyte is
// in: a pipe's first mebibyte tells whether the walk is spread over threads,
// and is read before the walk starts.
constexpr int guide_record_count = 2 * record_count;

std::vector<input_pause> slowly_after_a_mebibyte(size_t size) { return {{size / 2, 1050}, {3 * size / 4, 300}}; }

std::string many_records(int count = record_count) {
  std::vector<std::string> records(static_cast<size_t>(count), plain_record(3, string_item(tag_byte(1, 1), label)));
  return guide_of(records);
}

struct dump_case {
  const char* rule;
  bool slow;
  bool no_progress;
  bool stdout_terminal;
  bool stderr_terminal;
  bool shown;
};

void PrintTo(const dump_case& c, std::ostream* os) { *os << c.rule; }

class ProgressOfRecdump : public ::testing::TestWithParam<dump_case> {
 protected:
  ProgressOfRecdump() { dir.write("schema.txt", shipped_schema); }

  run_result dump(const dump_case& c, const std::string& guide) const {
    std::vector<std::string> argv{recdump_path()};
    if (c.no_progress) argv.push_back("--no-progress");
    argv.push_back("-");
    run_options how;
    how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
    how.stdout_terminal = c.stdout_terminal;
    how.stderr_terminal = c.stderr_terminal;
    if (!c.stdout_terminal) how.stdout_path = (dir / "listing").string();
    if (c.slow) how.input_pauses = slowly_after_a_mebibyte(guide.size());
    return run(argv, guide, how);
  }

  std::string listing(const run_result& result, const dump_case& c) const {
    if (!c.stdout_terminal) return dir.read("listing");
    std::string lines = result.out;
    for (size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.erase(at, 1);
    return lines;
  }

  scratch_dir dir;
};

TEST_P(ProgressOfRecdump, IsShownOnlyToAPersonWatchingALongRun) {
  const dump_case& c = GetParam();
  const std::string guide = many_records(guide_record_count);
  const run_result result = dump(c, guide);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string record_lines = "Alpha/0/0/0 {\n\tlabel: {" + label + "}\n}\n\n";
  const std::string printed = listing(result, c);
  ASSERT_EQ(printed.size(), 14 + guide_record_count * record_lines.size());
  EXPECT_EQ(printed.substr(printed.size() - record_lines.size()), record_lines);
  if (!c.shown) {
    EXPECT_EQ(result.err, "");
    return;
  }
  EXPECT_GE(drawings_of("recdump", result.err), 2U) << testing::PrintToString(result.err);
  EXPECT_EQ(screen_lines(result.err), std::vector<std::string>{""}) << testing::PrintToString(result.err);
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgressOfRecdump,
                         ::testing::Values(dump_case{"SlowOnATerminal", true, false, false, true, true},
                                           dump_case{"SlowWithNoProgress", true, true, false, true, false},
                                           dump_case{"SlowIntoAPipe", true, false, false, false, false},
                                           dump_case{"SlowWithTheListingOnATerminal", true, false, true, true,
                                                     false},
                                           dump_case{"Short", false, false, false, true, false}),
                         [](const auto& run_case) { return std::string(run_case.param.rule); });

// A listing of the same records, one of whose record lines recpack packs on
// a guess, with a warning: in the third part of its input, which a fourth
// follows after a pause.
std::string listing_with_a_warning(size_t& warned_at) {
  std::string listing = "Guide type=2\n\n";
  const std::string record_lines = "Alpha/0/0/0 {\n\tlabel: {" + label + "}\n}\n\n";
  for (int i = 0; i < record_count; ++i) listing += record_lines;
  warned_at = listing.size() * 3 / 4;
  warned_at -= (warned_at - 14) % record_lines.size();
  listing.insert(warned_at + std::string_view("Alpha/0/0/").size(), "+");
  return listing;
}

TEST(ProgressOfRecpack, IsClearedBeforeAWarningAndAtTheEnd) {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  size_t warned_at = 0;
  const std::string listing = listing_with_a_warning(warned_at);
  const auto warned_line =
      1 + std::count(listing.begin(), listing.begin() + static_cast<long>(warned_at), '\n');
  run_options how;
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  how.stderr_terminal = true;
  how.stdout_path = (dir / "guide").string();
  how.input_pauses = slowly(listing.size());
  how.input_pauses.push_back({listing.size() * 5 / 6, 300});
  const run_result result = run({recpack_path()}, listing, how);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dir.read("guide"), many_records());
  const std::string warning =
      "recpack: standard input:" + std::to_string(warned_line) + ": number \"+0\" packed as 0";
  const size_t warned = result.err.find(warning);
  ASSERT_NE(warned, std::string::npos) << testing::PrintToString(result.err);
  EXPECT_GE(drawings_of("recpack", result.err.substr(0, warned)), 1U) << testing::PrintToString(result.err);
  EXPECT_GE(drawings_of("recpack", result.err.substr(warned)), 1U) << testing::PrintToString(result.err);
  EXPECT_EQ(screen_lines(result.err), (std::vector<std::string>{warning, ""}))
      << testing::PrintToString(result.err);
}

// recpack --json is run by another program, which is given the option too.
TEST(ProgressOfRecpack, NoProgressReachesThePackingOfJson) {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  dir.write("guide.bin", many_records());
  const run_result json = dump_in(dir, {"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  run_options how;
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  how.stderr_terminal = true;
  how.stdout_path = (dir / "guide").string();
  how.input_pauses = slowly(json.out.size());
  const run_result result = run({recpack_path(), "--json", "--no-progress"}, json.out, how);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(dir.read("guide"), dir.read("guide.bin"));
}

}  // namespace
