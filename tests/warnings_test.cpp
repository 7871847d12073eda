// What the tools say when they take something on a guess: schema lines the
// loader cannot read as written, the schema file named on the command line,
// a listing that gives no guide file, -o refusing to overwrite what it
// reads, and names from a listing shown with control characters escaped.

#include <gtest/gtest.h>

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
            "recpack: line 3: string joined over 2 lines, without their line feeds: packed as "
            "\"a\\x1b[1m\\tbrecpack: done\"\n"
            "a\\x1b[1m\\tbrecpack: done: No such file or directory\n"
            "parse error at line 4: can't open data file\n\t\tdata: File of size 1/3\n\n");
  EXPECT_EQ(data_file.status, 1);

  // A type name as the schema gives it, in what a warning says was packed.
  dir.write("schema.txt", "3\tAl\x1bpha\t1\tlabel\tint\n");
  const run_result record_line = pack_in(dir, "Guide type=2\n/Al\x1bpha/0/0/0 {\n}\n");
  EXPECT_EQ(record_line.err,
            "recpack: line 2: record line \"/Al\\x1bpha/0/0/0 {\" packed as Al\\x1bpha/0/0/0\n");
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
      shown += "recpack: line " + std::to_string(line) + ": number \"" + std::to_string(line) +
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

}  // namespace
