// What the tools say when they take something on a guess: schema lines the
// loader cannot read as written, the schema file named on the command line,
// a listing that gives no guide file, -o refusing to overwrite what it
// reads, and names from a listing shown with control characters escaped.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "run.h"

namespace {

const std::string example_schema =
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "7\tBeta\t1\tsize\tint\n";

run_options in(const scratch_dir& dir) {
  run_options how;
  how.cwd = dir.path();
  how.unset_env = {"KAPLO_SCHEMA"};
  return how;
}

run_result pack_in(const scratch_dir& dir, std::string_view listing, std::vector<std::string> options = {}) {
  options.insert(options.begin(), recpack_path());
  return run(options, listing, in(dir));
}

std::set<std::string> entries(const scratch_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  return names;
}

// ---- the schema

// Each faulty line of a schema, the warning that names it (after
// "TOOL: schema.txt:"), and what its attribute is loaded as, seen through
// what recpack packs for a label of that kind: 5 as an int, {5} as a string.
TEST(SchemaWarnings, EachUnknownKindWordIsNamedWithItsPathAndLine) {
  struct schema_fault {
    std::string rule;
    std::string schema;
    std::string warning;
    bool label_is_int;
  };
  const std::string alpha = "3\tAlpha\t2\tref\tobject\n";
  const schema_fault cases[] = {
      {"a misspelt kind word", alpha + "3\tAlpha\t1\tlabel\tstrng\n",
       "2: kind \"strng\" is not string, int, object or file: the attribute stays int\n", true},
      {"a kind word ending in a carriage return", alpha + "3\tAlpha\t1\tlabel\tstring\r\n",
       "2: kind \"string\\r\" (a carriage return ends it) is not string, int, object or file: the attribute "
       "stays int\n",
       true},
      {"a kind word in capitals after a recognised one",
       "3\tAlpha\t1\tlabel\tstring\n# again\n\n3\tAlpha\t1\tlabel\tString\n",
       "4: kind \"String\" is not string, int, object or file: the attribute keeps kind string\n", false},
      {"a kind word with a control character", "3\tAlpha\t1\tlabel\tstr\x1bing\n",
       "1: kind \"str\\x1bing\" is not string, int, object or file: the attribute stays int\n", true},
      {"a kind word cut by the read limit, on the line it comes from",
       "# x\n3\tAlpha\t1\tlabel" + std::string(174, ' ') + "\tstr" + std::string(20, 'x') + "\n",
       "2: kind \"str" + std::string(6, 'x') +
           "\" is not string, int, object or file: the attribute stays int\n",
       true},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", c.schema);
    const std::string label = c.label_is_int ? "\tlabel: 5\n" : "\tlabel: {5}\n";
    const run_result packed = pack_in(dir, "Guide type=2\nAlpha/0/0/0 {\n" + label + "}\n");
    EXPECT_EQ(packed.err, "recpack: schema.txt:" + c.warning) << c.rule;
    EXPECT_EQ(packed.status, 0) << c.rule;
    const std::string item = c.label_is_int ? "04 05" : "05 01 35";
    EXPECT_EQ(to_hex(packed.out), to_hex(hex_bytes("02") + record("00 03 00 00 " + item + " 00"))) << c.rule;

    // recdump warns the same way, and prints the listing as before.
    dir.write("guide.bin", hex_bytes("02") + record("00 03 00 00 04 05 00"));
    const run_result dumped = run({recdump_path(), "guide.bin"}, "", in(dir));
    EXPECT_EQ(dumped.err, "recdump: schema.txt:" + c.warning) << c.rule;
    EXPECT_EQ(dumped.status, 0) << c.rule;
    EXPECT_EQ(dumped.out, std::string("Guide type=2\n\nAlpha/0/0/0 {\n") +
                              (c.label_is_int ? "\tlabel: 5\n" : "\tBAD ATTRIBUTE 1 label: 5\n") + "}\n\n")
        << c.rule;

    // recpack -c refuses it before it reads the listing, which here is not there.
    const run_result strict = pack_in(dir, "", {"-c", "missing.listing"});
    EXPECT_EQ(strict.err, "recpack: schema.txt:" + c.warning) << c.rule;
    EXPECT_EQ(strict.out, "") << c.rule;
    EXPECT_EQ(strict.status, 1) << c.rule;
  }
}

TEST(SchemaWarnings, TenAreShownAndTheRestCounted) {
  std::string schema;
  std::string shown;
  for (int a = 1; a <= 13; ++a) {
    schema += "3\tAlpha\t" + std::to_string(a) + "\tlabel" + std::to_string(a) + "\tstring\r\n";
    if (a <= 10)
      shown += "recpack: schema.txt:" + std::to_string(a) +
               ": kind \"string\\r\" (a carriage return ends it) is not string, int, object or file: the "
               "attribute stays int\n";
  }
  scratch_dir dir;
  dir.write("schema.txt", schema);
  const run_result packed = pack_in(dir, "Guide type=2\n");
  EXPECT_EQ(packed.err, shown + "recpack: schema.txt: 3 more warnings not shown\n");
  EXPECT_EQ(to_hex(packed.out), "02");
  EXPECT_EQ(packed.status, 0);

  // -c stops at the first.
  const run_result strict = pack_in(dir, "Guide type=2\n", {"-c"});
  EXPECT_EQ(strict.err, shown.substr(0, shown.find('\n') + 1));
  EXPECT_EQ(strict.status, 1);
}

// A sound schema, the example's, gives no word, and neither do the shipped
// example's files.
TEST(SchemaWarnings, TheShippedExampleGivesNone) {
  const char* examples_dir = std::getenv("EXAMPLES_DIR");
  if (!examples_dir) GTEST_SKIP() << "EXAMPLES_DIR is not set";
  const std::filesystem::path examples = examples_dir;
  run_options how;
  how.cwd = examples;
  how.env = {{"KAPLO_SCHEMA", "schema.txt"}};
  const run_result packed = run({recpack_path(), "example.listing"}, "", how);
  EXPECT_TRUE(packed.out == read_file(examples / "example.guide"));
  EXPECT_EQ(packed.err, "");
  EXPECT_EQ(packed.status, 0);
  const run_result strict = run({recpack_path(), "-c", "example.listing"}, "", how);
  EXPECT_EQ(strict.err, "");
  EXPECT_EQ(strict.status, 0);
  const run_result dumped = run({recdump_path(), "example.guide"}, "", how);
  EXPECT_EQ(dumped.out, read_file(examples / "example.listing"));
  EXPECT_EQ(dumped.err, "");
  EXPECT_EQ(dumped.status, 0);
}

// --schema names the schema file ahead of KAPLO_SCHEMA, in both tools, and
// its messages name it as given.
TEST(SchemaOption, NamesTheSchemaFileAheadOfTheEnvironment) {
  scratch_dir dir;
  dir.write("other.txt", "9\tNine\t1\tn\tint\n9\tNine\t2\tm\tstrng\n");
  dir.write("schema.txt", example_schema);
  dir.write("nine.guide", hex_bytes("01") + record("00 09 00 00 04 01 00"));
  const std::string nine_listing = "Guide type=1\n\nNine/0/0/0 {\n\tn: 1\n}\n\n";
  const std::string warning =
      ": kind \"strng\" is not string, int, object or file: the attribute stays int\n";
  run_options how = in(dir);
  how.env = {{"KAPLO_SCHEMA", "schema.txt"}};
  how.unset_env.clear();

  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"--schema", "other.txt"}, std::vector<std::string>{"--schema=other.txt"}}) {
    std::vector<std::string> pack_argv{recpack_path()};
    pack_argv.insert(pack_argv.end(), option.begin(), option.end());
    const run_result packed = run(pack_argv, nine_listing, how);
    EXPECT_EQ(to_hex(packed.out), to_hex(read_file(dir / "nine.guide"))) << option[0];
    EXPECT_EQ(packed.err, "recpack: other.txt:2" + warning) << option[0];
    EXPECT_EQ(packed.status, 0) << option[0];

    std::vector<std::string> dump_argv{recdump_path()};
    dump_argv.insert(dump_argv.end(), option.begin(), option.end());
    dump_argv.push_back("nine.guide");
    const run_result dumped = run(dump_argv, "", how);
    EXPECT_EQ(dumped.out, nine_listing) << option[0];
    EXPECT_EQ(dumped.err, "recdump: other.txt:2" + warning) << option[0];
    EXPECT_EQ(dumped.status, 0) << option[0];
  }

  // A schema file named so that cannot be opened is reported as any other.
  const run_result packed = run({recpack_path(), "--schema", "missing.txt"}, "Guide type=1\n", how);
  EXPECT_EQ(packed.out, "");
  EXPECT_EQ(packed.err, "missing.txt: No such file or directory\n");
  EXPECT_EQ(packed.status, 1);
  const run_result dumped = run({recdump_path(), "--schema", "missing.txt", "nine.guide"}, "", how);
  EXPECT_EQ(dumped.err, "missing.txt: No such file or directory\n");
  EXPECT_EQ(dumped.status, 1);
}

// ---- a listing that gives no guide file

TEST(NoGuideType, PlainWarnsWhileCheckAndOutputFileRefuse) {
  const std::string warning = "recpack: no guide-type line: the output is not a guide file\n";
  const std::string record_listing = "Alpha/1/100/-1 {\n\tlabel: {ab}\n}\n";
  const std::string record_bytes = record("01 03 80 64 7F 05 02 61 62 00");
  struct listing_case {
    std::string name;
    std::string listing;
    std::string plain_out;
    std::string check_err;
  };
  const listing_case cases[] = {
      {"an empty listing", "", "", warning},
      {"comments and empty lines only", "# nothing\n\n", "", warning},
      {"records only", record_listing, record_bytes,
       "parse error at line 1: no guide-type line before the first record\n\tAlpha/1/100/-1 {\n\n"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", example_schema);
    const run_result plain = pack_in(dir, c.listing);
    EXPECT_EQ(to_hex(plain.out), to_hex(c.plain_out)) << c.name;
    EXPECT_EQ(plain.err, warning) << c.name;
    EXPECT_EQ(plain.status, 0) << c.name;

    const run_result strict = pack_in(dir, c.listing, {"-c"});
    EXPECT_EQ(strict.out, "") << c.name;
    EXPECT_EQ(strict.err, c.check_err) << c.name;
    EXPECT_EQ(strict.status, 1) << c.name;

    // -o leaves the file it would replace byte for byte, and nothing beside it.
    dir.write("out.guide", example_guide);
    const std::set<std::string> before = entries(dir);
    const run_result to_file = pack_in(dir, c.listing, {"-o", "out.guide"});
    EXPECT_EQ(to_file.out, "") << c.name;
    EXPECT_EQ(to_file.err, warning) << c.name;
    EXPECT_EQ(to_file.status, 1) << c.name;
    EXPECT_TRUE(dir.read("out.guide") == example_guide) << c.name;
    EXPECT_EQ(entries(dir), before) << c.name;

    // And a file that was not there is not made.
    const run_result new_file = pack_in(dir, c.listing, {"-o", "new.guide"});
    EXPECT_EQ(new_file.status, 1) << c.name;
    EXPECT_FALSE(dir.exists("new.guide")) << c.name;
  }
}

// Guide-type lines after which what is written is not a guide file: plain
// recpack warns and packs on; -o prints the same warning, after the count of
// those held back, and refuses: its file stays as it was, nothing beside it.
// A large listing from a file is packed spread over threads where CPUs are
// spare.
TEST(GuideTypeLines, PlainWarnsWhileOutputFileRefuses) {
  const std::string beta = "Beta/0/0/0 {\n}\n";
  const std::string beta_bytes = record("00 07 00 00 00");
  std::string ten_warned;
  std::string ten_bytes;
  std::string ten_warnings;
  for (int line = 3; line < 13; ++line) {
    ten_warned += "Beta/0/0/+0 {\n}\n";
    ten_bytes += beta_bytes;
    ten_warnings += "recpack: standard input:" + std::to_string(2 * line - 4) + ": number \"+0\" packed as 0\n";
  }
  std::string large = "Guide type=2\n";
  std::string large_bytes = "\x02";
  while (large.size() < (size_t{1} << 20)) {
    large += beta;
    large_bytes += beta_bytes;
  }
  const int large_lines = static_cast<int>(std::count(large.begin(), large.end(), '\n'));
  const std::string second = "second guide-type line (the first is line 1): its byte 3 is written too\n";
  const std::string after_record = "guide-type line after the first record (line 1): the output is not a guide file\n";
  struct listing_case {
    std::string name;
    std::string listing;
    std::string operand;  // empty: standard input
    std::string plain_out;
    std::string plain_err;
    std::string to_file_err;
  };
  const listing_case cases[] = {
      {"a second guide-type line", "Guide type=2\nGuide type=3\n" + beta, "", "\x02\x03" + beta_bytes,
       "recpack: standard input:2: " + second, "recpack: standard input:2: " + second},
      {"a guide-type line after the first record", beta + "Guide type=3\n", "", beta_bytes + "\x03",
       "recpack: standard input:3: " + after_record, "recpack: standard input:3: " + after_record},
      {"past the ten warnings shown", "Guide type=2\n" + ten_warned + "Guide type=3\n", "",
       "\x02" + ten_bytes + "\x03", ten_warnings + "recpack: 1 more warnings not shown\n",
       ten_warnings + "recpack: standard input:22: " + second},
      {"a large listing", large + "Guide type=3\n", "large.listing", large_bytes + "\x03",
       "recpack: large.listing:" + std::to_string(large_lines + 1) + ": " + second,
       "recpack: large.listing:" + std::to_string(large_lines + 1) + ": " + second},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", example_schema);
    std::vector<std::string> operand;
    if (!c.operand.empty()) {
      dir.write(c.operand, c.listing);
      operand.push_back(c.operand);
    }
    const std::string_view input = c.operand.empty() ? std::string_view(c.listing) : std::string_view();
    const run_result plain = pack_in(dir, input, operand);
    EXPECT_TRUE(plain.out == c.plain_out) << c.name;
    EXPECT_EQ(plain.err, c.plain_err) << c.name;
    EXPECT_EQ(plain.status, 0) << c.name;

    dir.write("out.guide", example_guide);
    const std::set<std::string> before = entries(dir);
    std::vector<std::string> to_file = {"-o", "out.guide"};
    to_file.insert(to_file.end(), operand.begin(), operand.end());
    const run_result refused = pack_in(dir, input, to_file);
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_EQ(refused.err, c.to_file_err) << c.name;
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_TRUE(dir.read("out.guide") == example_guide) << c.name;
    EXPECT_EQ(entries(dir), before) << c.name;

    to_file[1] = "new.guide";
    EXPECT_EQ(pack_in(dir, input, to_file).status, 1) << c.name;
    EXPECT_FALSE(dir.exists("new.guide")) << c.name;
  }
}

// ---- -o

// The listing being read is never the output: the same file by any name,
// read as an operand or on standard input, is refused and left as it was.
TEST(OutputFile, RefusesTheListingBeingRead) {
  struct refusal {
    std::string name;
    std::string command;
    std::string err;
  };
  const refusal cases[] = {
      {"the operand itself", "exec \"$0\" -o x.listing x.listing",
       "recpack: x.listing: the listing being read\n"},
      {"standard input", "exec \"$0\" -o x.listing < x.listing",
       "recpack: x.listing: the listing being read\n"},
      {"a hard link to it", "ln x.listing linked && exec \"$0\" -o linked x.listing",
       "recpack: linked: the listing being read\n"},
      {"a symbolic link to it", "ln -s x.listing link && exec \"$0\" -o link - < x.listing",
       "recpack: link: the listing being read\n"},
      {"a path that names it another way", "mkdir sub && exec \"$0\" -o sub/../x.listing x.listing",
       "recpack: sub/../x.listing: the listing being read\n"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", example_schema);
    dir.write("x.listing", example_listing);
    const run_result result = run({"/bin/sh", "-c", c.command, recpack_path()}, "", in(dir));
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(dir.read("x.listing"), example_listing) << c.name;
    for (const auto& name : entries(dir)) EXPECT_FALSE(name.starts_with(".")) << c.name << ": " << name;
  }
}

TEST(OutputFile, DashIsStandardOutput) {
  scratch_dir dir;
  dir.write("schema.txt", example_schema);
  const std::set<std::string> before = entries(dir);
  const run_result result = pack_in(dir, example_listing, {"-o", "-"});
  EXPECT_TRUE(result.out == example_guide);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(entries(dir), before);
}

// A name of up to NAME_MAX bytes is a valid output, new or replaced: the
// temporary name beside it is cut to fit.
TEST(OutputFile, TakesTheLongestNames) {
  for (const size_t length : {247u, 248u, 250u, 255u}) {
    scratch_dir dir;
    dir.write("schema.txt", example_schema);
    const std::string name(length, 'n');
    for (const bool existing : {false, true}) {
      if (existing) dir.write(name, "old");
      const run_result result = pack_in(dir, example_listing, {"-o", name});
      EXPECT_EQ(result.err, "") << length;
      EXPECT_EQ(result.status, 0) << length;
      EXPECT_TRUE(dir.read(name) == example_guide) << length;
      EXPECT_EQ(entries(dir), (std::set<std::string>{"schema.txt", name})) << length;
    }
  }
}

// ---- names from a listing, on standard error

TEST(ShownNames, ControlCharactersInListingNamesAreEscaped) {
  scratch_dir dir;
  dir.write("schema.txt", "3\tAlpha\t1\tlabel\tstring\n3\tAlpha\t3\tdata\tfile\n");
  const run_result attribute = pack_in(dir, "Guide type=2\nAlpha/0/0/0 {\n\tla\x1b[2Jbel\r: 5\n}\n");
  EXPECT_EQ(attribute.err,
            "unknown attr=[la\\x1b[2Jbel\\r]\n"
            "parse error at line 3: unknown attribute\n\t\tla\x1b[2Jbel\r: 5\n\n");
  EXPECT_EQ(attribute.status, 1);

  // A name that holds a line feed cannot forge a line of its own.
  const run_result data_file =
      pack_in(dir, "Guide type=2\nAlpha/0/0/0 {\n\tlabel: {a\x1b[1m\tb\n" + std::string("recpack: done}\n") +
                       "\tdata: File of size 1/3\n}\n");
  EXPECT_EQ(data_file.err,
            "recpack: standard input:3: string joined over 2 lines, without their line feeds: packed as "
            "\"a\\x1b[1m\\tbrecpack: done\"\n"
            "a\\x1b[1m\\tbrecpack: done: No such file or directory\n"
            "parse error at line 4: can't open data file\n\t\tdata: File of size 1/3\n\n");
  EXPECT_EQ(data_file.status, 1);

  // A type name as the schema gives it, in what a warning says was packed.
  dir.write("schema.txt", "3\tAl\x1bpha\t1\tlabel\tint\n");
  const run_result record_line = pack_in(dir, "Guide type=2\n/Al\x1bpha/0/0/0 {\n}\n");
  EXPECT_EQ(record_line.err,
            "recpack: standard input:2: record line \"/Al\\x1bpha/0/0/0 {\" packed as Al\\x1bpha/0/0/0\n");
  EXPECT_EQ(to_hex(record_line.out), to_hex(hex_bytes("02") + record("00 03 00 00 00")));
  EXPECT_EQ(record_line.status, 0);
}

// ---- warnings of the listing's lines

// Ten are shown; the count of the rest comes before a parse error that ends
// the run, so that the error stays the last line.
TEST(ListingWarnings, TheCountComesBeforeTheErrorThatEndsTheRun) {
  scratch_dir dir;
  dir.write("schema.txt", "5\tT\t1\tcount\tint\n");
  std::string listing = "Guide type=2\nT/0/0/0 {\n";
  std::string shown;
  for (int line = 3; line < 3 + 12; ++line) {
    listing += "\tcount: " + std::to_string(line) + "x\n";
    if (line < 13)
      shown += "recpack: standard input:" + std::to_string(line) + ": number \"" + std::to_string(line) +
               "x\" packed as " + std::to_string(line) + "\n";
  }
  const run_result ended = pack_in(dir, listing + "x\n");
  EXPECT_EQ(ended.err,
            shown + "recpack: 2 more warnings not shown\nparse error at line 15: bad record start\n\tx\n\n");
  EXPECT_EQ(ended.status, 1);

  const run_result packed = pack_in(dir, listing + "}\n");
  EXPECT_EQ(packed.err, shown + "recpack: 2 more warnings not shown\n");
  EXPECT_EQ(packed.status, 0);
}

// A warning names the listing as given on the command line, with control
// characters escaped, or standard input; a large listing from a file is
// packed spread over threads where CPUs are spare, and names it the same.
TEST(ListingWarnings, NameTheListingAsGiven) {
  const std::string warned = "Guide type=2\nBeta/0/0/0 {\n\tsize: +7\n}\n";
  std::string large = "Guide type=2\n";
  while (large.size() < (size_t{1} << 20)) large += "Beta/0/0/0 {\n\tsize: 7\n}\n";
  const int large_lines = static_cast<int>(std::count(large.begin(), large.end(), '\n'));
  large += "Beta/0/0/0 {\n\tsize: +7\n}\n";
  struct naming_case {
    std::string name;
    std::string file;  // written with the listing; empty: none
    std::vector<std::string> operands;
    std::string listing;
    std::string prefix;  // of the warning, before its line number
  };
  const naming_case cases[] = {
      {"standard input", "", {}, warned, "recpack: standard input:"},
      {"standard input as -", "", {"-"}, warned, "recpack: standard input:"},
      {"a file", "x.listing", {"x.listing"}, warned, "recpack: x.listing:"},
      {"a path", "x.listing", {"./x.listing"}, warned, "recpack: ./x.listing:"},
      {"control characters", "a\tb\x1b[1m.listing", {"a\tb\x1b[1m.listing"}, warned,
       "recpack: a\\tb\\x1b[1m.listing:"},
      {"a large file", "large.listing", {"large.listing"}, large, "recpack: large.listing:"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", example_schema);
    if (!c.file.empty()) dir.write(c.file, c.listing);
    const run_result result = pack_in(dir, c.file.empty() ? c.listing : "", c.operands);
    const int line = c.listing == large ? large_lines + 2 : 3;
    EXPECT_EQ(result.err, c.prefix + std::to_string(line) + ": number \"+7\" packed as 7\n") << c.name;
    EXPECT_EQ(result.status, 0) << c.name;
  }
}

// ---- what follows a parse error

// A line after the parse error where its reason alone leaves the fix to
// guess: the sizes of an attached file that disagree, and the tag prefixes
// of recdump -vv, which no item line of a listing holds.
TEST(ParseErrors, SomeSayWhatToFixOnALineAfter) {
  const std::string schema = example_schema + "3\tAlpha\t3\tdata\tfile\n";
  const std::string vv = "recpack: lines printed by recdump -vv do not pack; dump without -vv\n";
  struct refusal_case {
    std::string name;
    std::string line;        // the third line, in a record of Alpha after a label naming the file
    std::string label;       // the file's name
    size_t size;             // of the file
    std::string before;      // what comes before the parse error
    std::string reason;
    std::string after;
  };
  const refusal_case cases[] = {
      {"one block too many", "\tdata: File of size 2/10", "f.bin", 10, "", "file is of wrong size",
       "recpack: f.bin: 10 bytes, the listing gives 2 × 10 = 20\n"},
      {"a block size too small", "\tdata: File of size 1/9", "f.bin", 10, "", "file is of wrong size",
       "recpack: f.bin: 10 bytes, the listing gives 1 × 9 = 9\n"},
      {"an empty file", "\tdata: File of size 3/4", "f.bin", 0, "", "file is of wrong size",
       "recpack: f.bin: 0 bytes, the listing gives 3 × 4 = 12\n"},
      {"a name shown escaped", "\tdata: File of size 2/10", "a\tb", 10, "", "file is of wrong size",
       "recpack: a\\tb: 10 bytes, the listing gives 2 × 10 = 20\n"},
      {"a size that fits", "\tdata: File of size 3/0", "f.bin", 10, "", "file is of wrong size",
       "recpack: f.bin: 10 bytes, the listing gives 3 × 0 = 0\n"},
      {"not a multiple: no sizes", "\tdata: File of size 0/3", "f.bin", 10, "", "file is not multiple of 131072",
       ""},
      {"a -vv string item", "\t[05:1/1] label: {f.bin}", "f.bin", 1, "unknown attr=[[05]\n", "unknown attribute",
       vv},
      {"a -vv int item", "\t[1c:7/0] Unknown#07: 12", "f.bin", 1, "unknown attr=[[1c]\n", "unknown attribute",
       vv},
      {"a -vv item of the wrong kind", "\t[04:1/0] BAD ATTRIBUTE 1 label: 5", "f.bin", 1, "unknown attr=[[04]\n",
       "unknown attribute", vv},
      {"an unknown attribute", "\tlabels: {f.bin}", "f.bin", 1, "unknown attr=[labels]\n", "unknown attribute",
       ""},
      {"brackets that are no tag prefix", "\t[5:1/1] label: {f.bin}", "f.bin", 1, "unknown attr=[[5]\n",
       "unknown attribute", ""},
      {"a tag prefix in capitals", "\t[1C:7/0] Unknown#07: 12", "f.bin", 1, "unknown attr=[[1C]\n",
       "unknown attribute", ""},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", schema);
    dir.write(c.label, std::string(c.size, 'x'));
    const std::string listing = "Guide type=2\nAlpha/0/0/0 {\n\tlabel: {" + c.label + "}\n" + c.line + "\n}\n";
    const run_result result = pack_in(dir, listing);
    EXPECT_EQ(result.err, c.before + "parse error at line 4: " + c.reason + "\n\t" + c.line + "\n\n" + c.after)
        << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
  }
}

// The listing that recdump -vv prints of the shipped example is refused at
// its first item, with the line that says why.
TEST(ParseErrors, ADumpWithTagPrefixesSaysToDumpWithoutThem) {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  dir.write("guide.bin", example_guide);
  const run_result dumped = dump_in(dir, {"-vv"});
  ASSERT_EQ(dumped.status, 0);
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-c"}}) {
    const run_result packed = pack_in(dir, dumped.out, options);
    EXPECT_TRUE(packed.err.ends_with(
        "unknown attribute\n\t\t[05:1/1] label: {ab}\n\nrecpack: lines printed by recdump -vv do not pack; dump "
        "without -vv\n"))
        << packed.err;
    EXPECT_EQ(packed.status, 1);
  }
}

}  // namespace
