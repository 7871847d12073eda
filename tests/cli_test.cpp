// The command lines of both tools at their edges: inputs that cannot be
// mapped, operands, -o, the long options and a schema that cannot be read.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "run.h"
#include "usage.h"

namespace {

const char* const test_schema = shipped_schema;

// A guide file of one Alpha record whose label names the two-byte attached file "xy".
std::string guide_naming(const std::string& name) {
  return hex_bytes("01") + framed(hex_bytes("00 03 00 00 05") + static_cast<char>(name.size()) + name +
                                  hex_bytes("0F 01 02 78 79 00"));
}

std::string listing_naming(const std::string& name) {
  return "Guide type=1\n\nAlpha/0/0/0 {\n\tlabel: {" + name + "}\n\tdata: File of size 1/2\n}\n\n";
}

// The folder every case runs in.
void lay_out(const scratch_dir& dir) {
  dir.write("schema.txt", test_schema);
  dir.write("guide.bin", example_guide);
  dir.write("listing.txt", example_listing);
  dir.write("empty.bin", "");
  std::filesystem::create_directory(dir / "sdir");
}

std::set<std::string> entries(const scratch_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

unsigned permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// argv[0] "recdump" and "recpack" are the built tools; "sh" and "bash" run
// argv[1] as a script, with the tools in $RECDUMP and $RECPACK.
run_result run_in(const scratch_dir& dir, std::vector<std::string> argv, const std::string& input,
                  const std::string& schema = "schema.txt") {
  run_options how;
  how.cwd = dir.path();
  how.env["KAPLO_SCHEMA"] = schema;
  how.env["RECDUMP"] = recdump_path();
  how.env["RECPACK"] = recpack_path();
  if (argv[0] == "recdump") argv[0] = recdump_path();
  if (argv[0] == "recpack") argv[0] = recpack_path();
  if (argv[0] == "sh" || argv[0] == "bash") argv = {"/bin/" + argv[0], "-c", argv[1]};
  return run(argv, input, how);
}

struct cli_case {
  const char* name;
  std::vector<std::string> argv;
  std::string input;
  std::string out;
  std::string err;
  int status;
  // A schema that does not exist shows that a run stops before loading it.
  std::string schema = "schema.txt";
};

void expect_cases(const std::vector<cli_case>& cases) {
  for (const auto& c : cases) {
    scratch_dir dir;
    lay_out(dir);
    const run_result r = run_in(dir, c.argv, c.input, c.schema);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(Cli, RecdumpReadsWhatCannotBeMapped) {
  expect_cases({
      {"- is a pipe", {"recdump", "-"}, example_guide, example_listing, "", 0},
      {"/dev/stdin is a pipe", {"recdump", "/dev/stdin"}, example_guide, example_listing, "", 0},
      {"- is a regular file",
       {"sh", "exec \"$RECDUMP\" -v - < guide.bin"},
       "",
       "Guide type=2\n\n\n# Record at 0x5 of size 23\n" + example_listing.substr(14),
       "",
       0},
      {"a FIFO",
       {"sh", "mkfifo g.fifo && { cat guide.bin > g.fifo & } && exec \"$RECDUMP\" g.fifo"},
       "",
       example_listing,
       "",
       0},
      {"a process substitution", {"bash", "exec \"$RECDUMP\" <(cat guide.bin)"}, "", example_listing, "", 0},
      {"a one-byte pipe", {"recdump", "-"}, hex_bytes("FF"), "Guide type=255\n\n", "", 0},
      {"an empty pipe", {"recdump", "-"}, "", "mmap failed\n", "recdump: standard input: empty file\n", 1},
      {"an empty character device",
       {"recdump", "/dev/null"},
       "",
       "mmap failed\n",
       "recdump: /dev/null: empty file\n",
       1},
      {"an empty file", {"recdump", "empty.bin"}, "", "mmap failed\n", "recdump: empty.bin: empty file\n", 1},
      {"an empty file on -",
       {"sh", "exec \"$RECDUMP\" - < empty.bin"},
       "",
       "mmap failed\n",
       "recdump: standard input: empty file\n",
       1},
      {"a directory", {"recdump", "sdir"}, "", "mmap failed\n", "recdump: sdir: Is a directory\n", 1},
      {"a directory on -",
       {"sh", "exec \"$RECDUMP\" - < sdir"},
       "",
       "mmap failed\n",
       "recdump: standard input: Is a directory\n",
       1},
      {"the failure's line comes after mmap failed",
       {"sh", "exec \"$RECDUMP\" empty.bin 2>&1"},
       "",
       "mmap failed\nrecdump: empty.bin: empty file\n",
       "",
       1},
      {"a file on - past its first byte is read from there",
       {"sh",
        "printf x > off.bin && cat guide.bin >> off.bin && "
        "{ dd bs=1 count=1 of=/dev/null 2>/dev/null; exec \"$RECDUMP\" -; } < off.bin"},
       "",
       example_listing,
       "",
       0},
      {"a file on - read to its end by another",
       {"sh", "{ cat > /dev/null; exec \"$RECDUMP\" -; } < guide.bin"},
       "",
       "mmap failed\n",
       "recdump: standard input: empty file\n",
       1},
      {"a file on - whose offset is one byte before the end",
       {"sh", "{ dd bs=27 count=1 of=/dev/null 2>/dev/null; exec \"$RECDUMP\" -; } < guide.bin"},
       "",
       "Guide type=0\n\n",
       "",
       0},
      {"standard input open for writing only",
       {"sh", "exec \"$RECDUMP\" - 0>/dev/null"},
       "",
       "",
       "recdump: standard input: Bad file descriptor\n",
       1},
      {"./- is a file", {"sh", "cp guide.bin ./- && exec \"$RECDUMP\" ./-"}, "", example_listing, "", 0},
  });
}

TEST(Cli, CommandLines) {
  const std::string dump = recdump_path();
  const std::string pack = recpack_path();
  expect_cases({
      {"recdump: a second operand",
       {"recdump", "guide.bin", "b.guide"},
       "",
       recdump_usage,
       "recdump: extra operand 'b.guide'\n",
       1,
       "none"},
      {"recdump: - twice",
       {"recdump", "-", "-"},
       example_guide,
       recdump_usage,
       "recdump: extra operand '-'\n",
       1,
       "none"},
      {"recdump: three operands name the second",
       {"recdump", "-v", "a", "b", "c"},
       "",
       recdump_usage,
       "recdump: extra operand 'b'\n",
       1,
       "none"},
      {"recdump: the extra operand is named before the usage",
       {"sh", "exec \"$RECDUMP\" a b 2>&1"},
       "",
       "recdump: extra operand 'b'\n" + recdump_usage,
       "",
       1,
       "none"},
      {"recdump --help", {"recdump", "--help"}, "", recdump_usage, "", 0, "none"},
      {"recdump --help before an operand",
       {"recdump", "--help", "guide.bin"},
       "",
       recdump_usage,
       "",
       0,
       "none"},
      {"recdump -h keeps status 1", {"recdump", "-h"}, "", recdump_usage, "", 1, "none"},
      {"recdump --version", {"recdump", "--version"}, "", "recdump 1.1.0\n", "", 0, "none"},
      {"recdump: unknown long option",
       {"recdump", "--bogus", "guide.bin"},
       "",
       recdump_usage,
       dump + ": unrecognized option '--bogus'\n",
       1,
       "none"},
      {"recdump: --help takes no value",
       {"recdump", "--help=x"},
       "",
       recdump_usage,
       dump + ": option '--help' doesn't allow an argument\n",
       1,
       "none"},
      {"recpack -", {"recpack", "-"}, example_listing, example_guide, "", 0},
      {"recpack: two operands",
       {"recpack", "-", "-"},
       example_listing,
       recpack_usage,
       "recpack: extra operand '-'\n",
       1,
       "none"},
      {"recpack: -o and two operands",
       {"recpack", "-o", "out.guide", "a", "b"},
       example_listing,
       recpack_usage,
       "recpack: extra operand 'b'\n",
       1,
       "none"},
      {"recpack: the extra operand is named before the usage",
       {"sh", "exec \"$RECPACK\" listing.txt b.listing 2>&1"},
       "",
       "recpack: extra operand 'b.listing'\n" + recpack_usage,
       "",
       1,
       "none"},
      {"recpack --help", {"recpack", "--help"}, example_listing, recpack_usage, "", 0, "none"},
      {"recpack -h keeps status 1", {"recpack", "-h"}, example_listing, recpack_usage, "", 1, "none"},
      {"recpack --version", {"recpack", "--version"}, example_listing, "recpack 1.1.0\n", "", 0, "none"},
      {"recpack: unknown long option",
       {"recpack", "--bogus"},
       example_listing,
       recpack_usage,
       pack + ": unrecognized option '--bogus'\n",
       1,
       "none"},
      {"recpack: -o without its file",
       {"recpack", "-o"},
       example_listing,
       recpack_usage,
       pack + ": option requires an argument -- 'o'\n",
       1,
       "none"},
  });
}

TEST(Cli, ASchemaThatCannotBeReadStopsBothTools) {
  expect_cases({
      {"recdump, a directory", {"recdump", "guide.bin"}, "", "", "sdir: Is a directory\n", 1, "sdir"},
      {"recdump -, a directory", {"recdump", "-"}, example_guide, "", "sdir: Is a directory\n", 1, "sdir"},
      {"recpack, a directory", {"recpack"}, example_listing, "", "sdir: Is a directory\n", 1, "sdir"},
      {"recpack -o, a directory",
       {"recpack", "-o", "out.guide"},
       example_listing,
       "",
       "sdir: Is a directory\n",
       1,
       "sdir"},
  });
}

// Every guide file dumps the same from a pipe as from the file itself: whole
// records, records cut short and random bytes, small and past the sizes at
// which the buffer grows.
TEST(Cli, APipeDumpsAsTheMappedFileDoes) {
  std::mt19937 random(19);
  const std::string record = example_guide.substr(1);
  for (int round = 0; round < 24; ++round) {
    std::string guide(1, static_cast<char>(random() & 0xFF));
    const size_t target = round < 8 ? random() % 200 : random() % 300000;
    while (guide.size() < target) {
      // Odd rounds hold whole records only, so that their walk reaches the end.
      if (round % 2 == 0 && random() % 4 == 0) {
        guide.push_back(static_cast<char>(random() & 0xFF));
      } else {
        guide += record;
      }
    }
    if (round % 3 == 0) guide.resize(guide.size() - std::min<size_t>(guide.size() - 1, random() % 30));
    scratch_dir dir;
    lay_out(dir);
    dir.write("g.bin", guide);
    for (const char* verbosity : {"-v", "-vv"}) {
      const run_result mapped = run_in(dir, {"recdump", verbosity, "g.bin"}, "");
      const run_result piped = run_in(dir, {"recdump", verbosity, "-"}, guide);
      // Listings of a megabyte: compared whole, reported by size.
      EXPECT_TRUE(piped.out == mapped.out)
          << "round " << round << ", " << guide.size() << " bytes: " << piped.out.size() << " against "
          << mapped.out.size();
      EXPECT_EQ(piped.err, mapped.err) << "round " << round;
      EXPECT_EQ(piped.status, mapped.status) << "round " << round;
    }
  }
}

// A pipe that either tool writes into is widened to 1 MiB, so that the
// process reading it moves the bytes in fewer turns; a wider one stays so.
TEST(Cli, APipeWrittenIntoIsWidenedNeverNarrowed) {
  constexpr int default_width = 64 * 1024;
  constexpr int widened = 1 << 20;
  constexpr int wider = 4 << 20;  // past what a user may set, but root may
  const auto settable = [](int width) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    const bool set = fcntl(ends[0], F_SETPIPE_SZ, width) >= 0;
    close(ends[0]);
    close(ends[1]);
    return set;
  };
  if (!settable(widened)) GTEST_SKIP() << "this system allows no pipe of 1 MiB";
  scratch_dir dir;
  lay_out(dir);
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs{
      {{recdump_path(), "guide.bin"}, ""},
      {{recpack_path()}, example_listing},
  };
  for (const auto& [argv, input] : runs) {
    for (const int width : {default_width, wider}) {
      if (width == wider && !settable(wider)) continue;
      run_options how;
      how.cwd = dir.path();
      how.env["KAPLO_SCHEMA"] = "schema.txt";
      how.stdout_pipe_size = width;
      const run_result r = run(argv, input, how);
      EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
      EXPECT_EQ(r.stdout_pipe_size, std::max(width, widened)) << argv[0] << " from " << width;
    }
  }
}

// With -f the guide file read is never written over; what is read from a
// pipe is held in memory and its attached files are saved from there.
TEST(Cli, RecdumpSavesFromWhatItRead) {
  struct save_case {
    const char* name;
    std::string command;
    std::string named;  // the name the guide file gives its attached file
    std::string err;
    int status;
    std::string saved;  // what the name holds afterwards; empty: left alone
  };
  const save_case cases[] = {
      {"from a pipe", "cat g.bin | exec \"$RECDUMP\" -f -", "out.bin", "", 0, "xy"},
      {"standard input is the guide file", "exec \"$RECDUMP\" -f - < g.bin", "g.bin",
       "g.bin: refused: the guide file being read\n", 1, ""},
      {"a FIFO is the guide file", "mkfifo g.fifo && { cat g.bin > g.fifo & } && exec \"$RECDUMP\" -f g.fifo",
       "g.fifo", "g.fifo: refused: the guide file being read\n", 1, ""},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    lay_out(dir);
    const std::string guide = guide_naming(c.named);
    dir.write("g.bin", guide);
    const run_result r = run_in(dir, {"sh", c.command}, "");
    EXPECT_EQ(r.out, listing_naming(c.named)) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(dir.read("g.bin"), guide) << c.name;
    if (!c.saved.empty()) {
      EXPECT_EQ(dir.read(c.named), c.saved) << c.name;
    }
  }
}

// -o puts the new guide file in place only when the whole listing packed;
// otherwise the file is left as it was, and no temporary file stays behind.
TEST(Cli, RecpackReplacesTheOutputFileOnlyWhenAllPacked) {
  const std::string old_bytes = "old guide file\n";
  const std::string long_string =
      "Guide type=1\nAlpha/0/0/0 {\n\tlabel: {" + std::string(3000, 'a') + "}\n}\n";
  struct output_case {
    const char* name;
    std::string command;  // run with the listing on standard input
    std::string listing;
    unsigned existing_mode;  // 0: out.guide does not exist beforehand
    std::string err;
    int status;
    unsigned mode;  // out.guide's permission bits afterwards; 0: it does not exist
  };
  const output_case cases[] = {
      {"a new file gets 0666 less the umask", "umask 027; exec \"$RECPACK\" -o out.guide", example_listing, 0,
       "", 0, 0640},
      {"with umask 0", "umask 0; exec \"$RECPACK\" -o out.guide -", example_listing, 0, "", 0, 0666},
      {"a file replaced keeps its permission bits", "umask 077; exec \"$RECPACK\" -o out.guide",
       example_listing, 0604, "", 0, 0604},
      {"a parse error after a complete record", "exec \"$RECPACK\" -o out.guide",
       "Guide type=1\nAlpha/0/0/0 {\n}\nx\n", 0604, "parse error at line 4: bad record start\n\tx\n\n", 1,
       0604},
      {"a parse error, no file before", "exec \"$RECPACK\" -o out.guide", "Guide type=1\nx\n", 0,
       "parse error at line 2: bad record start\n\tx\n\n", 1, 0},
      {"an attached file that is missing", "exec \"$RECPACK\" -o out.guide",
       "Alpha/0/0/0 {\n\tlabel: {missing.txt}\n\tdata: File of size 1/3\n}\n", 0640,
       "missing.txt: No such file or directory\n"
       "parse error at line 3: can't open data file\n\t\tdata: File of size 1/3\n\n",
       1, 0640},
      {"a record not closed", "exec \"$RECPACK\" -o out.guide", "Guide type=1\nAlpha/0/0/0 {\n", 0640,
       "parse error at line 2: record not closed at end of input\n\tAlpha/0/0/0 {\n\n", 1, 0640},
      {"a write that fails", "ulimit -f 1; trap '' XFSZ; exec \"$RECPACK\" -o out.guide", long_string, 0640,
       "recpack: out.guide: File too large\n", 1, 0640},
      {"a folder that does not exist", "exec \"$RECPACK\" -o nowhere/out.guide", example_listing, 0,
       "recpack: nowhere/out.guide: No such file or directory\n", 1, 0},
      {"a directory", "exec \"$RECPACK\" -o sdir", example_listing, 0, "recpack: sdir: not a regular file\n",
       1, 0},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    lay_out(dir);
    if (c.existing_mode != 0) {
      dir.write("out.guide", old_bytes);
      ASSERT_EQ(chmod((dir / "out.guide").c_str(), c.existing_mode), 0);
    }
    std::set<std::string> expected_entries = entries(dir);
    if (c.status == 0) expected_entries.insert("out.guide");

    const run_result r = run_in(dir, {"sh", c.command}, c.listing);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(entries(dir), expected_entries) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sdir")) << c.name;
    if (c.mode == 0) {
      EXPECT_FALSE(dir.exists("out.guide")) << c.name;
      continue;
    }
    EXPECT_EQ(dir.read("out.guide"), c.status == 0 ? example_guide : old_bytes) << c.name;
    EXPECT_EQ(permission_bits(dir / "out.guide"), c.mode) << c.name;
  }
}

// A standard descriptor that is closed when a tool starts is never taken
// by a file the tool opens: the listing and the output land elsewhere, and
// a read or write of the closed descriptor still fails as it did.
TEST(Cli, AClosedStandardDescriptorIsNeverAFileOfTheTools) {
  struct closed_case {
    const char* name;
    std::string command;
    std::string err;
    int status;
    bool packs_out_guide;  // out.guide holds the example's guide file afterwards
  };
  const closed_case cases[] = {
      {"recpack -o, standard output closed", "exec \"$RECPACK\" -o out.guide listing.txt >&-", "", 0, true},
      {"recpack -o, standard input closed", "exec \"$RECPACK\" -o out.guide listing.txt <&-", "", 0, true},
      {"recpack -o, standard error closed", "exec \"$RECPACK\" -o out.guide listing.txt 2>&-", "", 0, true},
      {"recpack -o, all three closed", "exec \"$RECPACK\" -o out.guide listing.txt <&- >&- 2>&-", "", 0, true},
      {"recpack reading a closed standard input", "exec \"$RECPACK\" <&-",
       "recpack: standard input: Bad file descriptor\n", 1, false},
      {"recpack writing a closed standard output", "exec \"$RECPACK\" listing.txt >&-",
       "recpack: standard output: Bad file descriptor\n", 1, false},
      {"recdump writing a closed standard output", "exec \"$RECDUMP\" guide.bin >&-",
       "recdump: standard output: Bad file descriptor\n", 1, false},
      {"recdump reading a closed standard input", "exec \"$RECDUMP\" - <&- >/dev/null",
       "recdump: standard input: Bad file descriptor\n", 1, false},
      {"recdump -f, standard input and error closed", "exec \"$RECDUMP\" -f guide.bin <&- 2>&- > dumped.txt", "",
       0, false},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    lay_out(dir);
    const run_result r = run_in(dir, {"sh", c.command}, "");
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.packs_out_guide) {
      EXPECT_EQ(dir.read("out.guide"), example_guide) << c.name;
    }
    if (dir.exists("dumped.txt")) {
      EXPECT_EQ(dir.read("dumped.txt"), example_listing) << c.name;
    }
  }
}

// A run stopped by a signal before the listing has packed leaves no
// temporary file beside the output, and the output as it was.
TEST(Cli, RecpackStoppedBySignalLeavesNoTemporaryFile) {
  // (A job in the background of a shell script ignores SIGINT, so it is not tried here.)
  for (const char* signal_name : {"TERM", "HUP"}) {
    scratch_dir dir;
    lay_out(dir);
    dir.write("out.guide", "old guide file\n");
    const std::set<std::string> before = entries(dir);
    // recpack waits for more of its listing on a FIFO that stays open, until the signal.
    const std::string command = std::string(
                                    "mkfifo in; \"$RECPACK\" -o out.guide < in & pid=$!; exec 3>in; "
                                    "printf 'Guide type=1\\n' >&3; "
                                    "until ls -a | grep -q '^[.]out[.]guide[.]'; do :; done; kill -") +
                                signal_name + " $pid; wait $pid; echo status $?; exec 3>&-; rm in";
    const run_result r = run_in(dir, {"sh", command}, "");
    EXPECT_NE(r.out.find("status "), std::string::npos) << signal_name;
    EXPECT_EQ(entries(dir), before) << signal_name << ": " << r.out << r.err;
    EXPECT_EQ(dir.read("out.guide"), "old guide file\n") << signal_name;
  }
}

// The name given is what is replaced: a symbolic link becomes the new file,
// with the permission bits of the file it pointed to, which stays as it was.
TEST(Cli, RecpackReplacesASymbolicLinkItself) {
  scratch_dir dir;
  lay_out(dir);
  dir.write("target.guide", "old");
  ASSERT_EQ(chmod((dir / "target.guide").c_str(), 0640), 0);
  std::filesystem::create_symlink("target.guide", dir / "out.guide");
  const run_result r = run_in(dir, {"recpack", "-o", "out.guide"}, example_listing);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out.guide"));
  EXPECT_EQ(dir.read("out.guide"), example_guide);
  EXPECT_EQ(permission_bits(dir / "out.guide"), 0640u);
  EXPECT_EQ(dir.read("target.guide"), "old");
}

}  // namespace
