/*
 * Runs recdump on small guide files built from hex and compares its standard output, error output
 * and exit status with the exact text expected. Most tests give a table of cases to expect_cases,
 * which passes each one to dump; dump writes a schema and a guide file into a new folder and
 * starts the program there. Tests that vary the command line, the environment or the file names
 * prepare the folder and call run themselves. The tests share nothing but constant strings, so
 * their order doesn't matter. The byte format they rely on is a guide type byte, then records with
 * a four-byte length before each, highest byte first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "run.h"
#include "usage.h"

namespace {

// Columns are type number, type name, attribute number, attribute name and kind, split by tabs.
// Tests below need the gaps as well: Alpha has no attribute 5 or 6, and no type is numbered 0 or
// 200, so such items and records print as Unknown#. A row added there would change expected
// listings. In tag bytes the kinds count as int 0, string 1, object 2 and file 3.
const char* const test_schema =
    "# number\tname\tattribute\tname\tkind\n"
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "3\tAlpha\t3\tdata\tfile\n"
    "5\tEpsilon\t1\tnote\tint\n"
    "7\tBeta\t1\tsize\tint\n";

// One -v adds a blank line and a position line before the record. 0x5 is where the record's body
// begins, after the guide type byte and four length bytes; the size of 23 counts the body alone.
const std::string example_verbose =
    "Guide type=2\n"
    "\n"
    "\n"
    "# Record at 0x5 of size 23\n"
    "Alpha/1/100/-1 {\n"
    "\tlabel: {ab}\n"
    "\tref: Beta/1/9\n"
    "\tUnknown#05: 64\n"
    "\tSubrecord Beta/0 {\n"
    "\t\tsize: 300\n"
    "\t}\n"
    "}\n"
    "\n";

// A second -v puts a prefix before the items: the tag byte in hex, then the attribute number and
// kind packed in it. The tag is the attribute times 4 plus the kind, so 0a, which is 10, reads as
// 2/2 and 14, which is 20, as 5/0. Subrecord lines get no prefix.
const std::string example_tagged =
    "Guide type=2\n"
    "\n"
    "\n"
    "# Record at 0x5 of size 23\n"
    "Alpha/1/100/-1 {\n"
    "\t[05:1/1] label: {ab}\n"
    "\t[0a:2/2] ref: Beta/1/9\n"
    "\t[14:5/0] Unknown#05: 64\n"
    "\tSubrecord Beta/0 {\n"
    "\t\t[04:1/0] size: 300\n"
    "\t}\n"
    "}\n"
    "\n";

// Rows fill these fields by position, so a row that needs a schema of its own must also write out
// the status and error text that come before it. A row that stops after out expects status 0, an
// empty error output and test_schema.
struct dump_case {
  const char* name;
  std::vector<std::string> options;
  std::string guide;
  std::string out;
  int status = 0;
  std::string err = {};
  const char* schema = test_schema;
};

// Runs recdump in a folder of its own on the guide file given, with the schema given.
run_result dump(const std::string& guide, const std::vector<std::string>& options = {},
                const char* schema = test_schema, run_options how = {}) {
  // dump_in is given the folder but no file names, so the two names written here have to be the
  // ones it uses.
  scratch_dir dir;
  dir.write("schema.txt", schema);
  dir.write("guide.bin", guide);
  return dump_in(dir, options, how);
}

// A mismatch doesn't stop the loop, since EXPECT_EQ carries on, and the case's name tells which
// row failed. Output and error text are compared whole, so a message on the wrong stream fails the
// case too.
void expect_cases(const std::vector<dump_case>& cases) {
  for (const auto& c : cases) {
    const run_result r = dump(c.guide, c.options, c.schema);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

// Two -v reach the tagged listing whether they stand apart, together or with -f between them, and
// a third changes nothing. The example holds no file item, and its listing is the same with -f.
TEST(Recdump, PrintsTheExampleAtEachVerbosity) {
  expect_cases({
      {"no -v", {}, example_guide, example_listing},
      {"-v", {"-v"}, example_guide, example_verbose},
      {"-v -v", {"-v", "-v"}, example_guide, example_tagged},
      {"-vv", {"-vv"}, example_guide, example_tagged},
      {"-vvv", {"-vvv"}, example_guide, example_tagged},
      {"-v -f -v", {"-v", "-f", "-v"}, example_guide, example_tagged},
  });
}

TEST(Recdump, PrintsTheShippedExampleAsItsListing) {
  const char* examples = std::getenv("EXAMPLES_DIR");
  // The pointer has to be tested before the next line, because a std::string can't be made from
  // null. Without the variable there is no folder to compare with, so the test is skipped and
  // doesn't fail.
  if (!examples) GTEST_SKIP() << "EXAMPLES_DIR is not set";
  const std::string dir = examples;
  run_options how;
  how.env.emplace("KAPLO_SCHEMA", dir + "/schema.txt");
  const run_result r = run({recdump_path(), dir + "/example.guide"}, {}, how);
  EXPECT_EQ(r.out, read_file(dir + "/example.listing"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Recdump, RecordPositionLinesFollowTheRecordLengths) {
  // A position is that of the record's body: 1 + 4 = 0x5, then 0x5 + 5 + 4 = 0xe, then 0xe + 7 + 4
  // = 0x19. The second body reads as header byte 00, type 7, integers 1 and 2, tag 04 with the
  // value 5, and the closing zero.
  const std::string guide =
      hex_bytes("00") + record("00 07 00 00 00") + record("00 07 01 02 04 05 00") + record("00 07 00 00 00");
  const run_result r = dump(guide, {"-v"});
  EXPECT_EQ(r.out,
            "Guide type=0\n\n"
            "\n# Record at 0x5 of size 5\nBeta/0/0/0 {\n}\n\n"
            "\n# Record at 0xe of size 7\nBeta/0/1/2 {\n\tsize: 5\n}\n\n"
            "\n# Record at 0x19 of size 5\nBeta/0/0/0 {\n}\n\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Recdump, CommandLine) {
  const std::string& usage = recdump_usage;
  struct command_case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // The usage text goes to standard output with status 1, even when -h asks for it. Messages about
  // a bad option have getopt's wording and begin with the program's path as it was run, while the
  // one about an extra operand begins with plain recdump. With no operand at all, a one-line usage
  // takes the place of the full text. In the group -vq the v is accepted, and the message names
  // just the q.
  const command_case cases[] = {
      {"-h", {"-h", "guide.bin"}, usage, "", 1},
      {"-h alone", {"-h"}, usage, "", 1},
      {"-vh", {"-vh", "guide.bin"}, usage, "", 1},
      {"unknown option", {"-x", "guide.bin"}, usage, recdump_path() + ": invalid option -- 'x'\n", 1},
      {"unknown option in a group",
       {"-vq", "guide.bin"},
       usage,
       recdump_path() + ": invalid option -- 'q'\n",
       1},
      {"no operand", {}, "usage: recdump <file>\n", "", 1},
      {"options only", {"-v", "-f"}, "usage: recdump <file>\n", "", 1},
      {"a second operand",
       {"guide.bin", "no-such-file"},
       usage,
       "recdump: extra operand 'no-such-file'\n",
       1},
      {"-- ends the options", {"--", "guide.bin"}, example_listing, "", 0},
      {"--line-buffered", {"--line-buffered", "-v", "guide.bin"}, example_verbose, "", 0},
      {"--line-buffered takes no value",
       {"--line-buffered=1", "guide.bin"},
       usage,
       recdump_path() + ": option '--line-buffered' doesn't allow an argument\n",
       1},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", test_schema);
    dir.write("guide.bin", example_guide);
    run_options how;
    how.cwd = dir.path();
    // Runs that end at the command line name a schema that does not exist:
    // they must stop before loading it.
    how.env.emplace("KAPLO_SCHEMA", c.status == 0 ? "schema.txt" : "missing-schema.txt");
    // The path goes first as argv[0], the name that the option messages repeat.
    std::vector<std::string> argv{recdump_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run(argv, {}, how);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(Recdump, SchemaAndGuideFileFailures) {
  struct failure_case {
    const char* name;
    const char* schema_env;  // nullptr: KAPLO_SCHEMA unset
    const char* operand;
    std::string out;
    std::string err;
    int status;
  };
  const failure_case cases[] = {
      {"empty KAPLO_SCHEMA is used as the path", "", "guide.bin", "", ": No such file or directory\n", 1},
      {"missing schema", "missing.txt", "guide.bin", "", "missing.txt: No such file or directory\n", 1},
      {"missing schema before missing guide file", "missing.txt", "missing.bin", "",
       "missing.txt: No such file or directory\n", 1},
      {"bad schema", "bad.txt", "guide.bin", "", "bad.txt:2: fewer than five fields\n", 1},
      {"schema.txt by default", nullptr, "guide.bin", example_listing, "", 0},
      {"missing guide file", "schema.txt", "missing.bin", "", "missing.bin: No such file or directory\n", 1},
      {"guide file in a missing folder", "schema.txt", "nowhere/g.bin", "",
       "nowhere/g.bin: No such file or directory\n", 1},
      {"empty guide file", "schema.txt", "empty.bin", "mmap failed\n", "recdump: empty.bin: empty file\n", 1},
      {"one-byte guide file", "schema.txt", "ff.bin", "Guide type=255\n\n", "", 0},
      {"one zero byte", "schema.txt", "zero.bin", "Guide type=0\n\n", "", 0},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", test_schema);
    dir.write("bad.txt", "3\tAlpha\t1\tlabel\tstring\n3\tAlpha\n");
    dir.write("guide.bin", example_guide);
    dir.write("empty.bin", "");
    dir.write("ff.bin", hex_bytes("FF"));
    dir.write("zero.bin", hex_bytes("00"));
    run_options how;
    how.cwd = dir.path();
    if (c.schema_env) {
      how.env.emplace("KAPLO_SCHEMA", c.schema_env);
    } else {
      // A KAPLO_SCHEMA set where the tests are run could otherwise reach recdump and hide its
      // default of schema.txt.
      how.unset_env.push_back("KAPLO_SCHEMA");
    }
    const run_result r = run({recdump_path(), c.operand}, {}, how);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

// A zero where a tag is due has two meanings, told apart by its place. As the record's last byte
// it ends the record; earlier it opens a subrecord and is followed by a type byte and an integer.
// A subrecord has no end mark of its own: the next zero or the record's end closes it. So 00 07 05
// 00 07 06 00 is Beta/5, Beta/6 and the end. Tag 04 is size inside Beta but note inside Epsilon,
// and a record may also end without the final zero.
TEST(Recdump, SubrecordsAndZeroMarkers) {
  const std::string head = "Guide type=2\n\n";
  expect_cases({
      {"record without items", {}, hex_bytes("02 00 00 00 05 00 03 00 00 00"), head + "Alpha/0/0/0 {\n}\n\n"},
      {"empty subrecords back to back",
       {},
       hex_bytes("02") + record("00 03 00 00 00 07 05 00 07 06 00"),
       head + "Alpha/0/0/0 {\n\tSubrecord Beta/5 {\n\t}\n\tSubrecord Beta/6 {\n\t}\n}\n\n"},
      {"subrecord items named from the subrecord's type",
       {},
       hex_bytes("02") + record("00 03 00 00 05 01 61 00 07 7F 04 05 05 01 62 00 05 01 04 06 00"),
       head + "Alpha/0/0/0 {\n"
              "\tlabel: {a}\n\tSubrecord Beta/-1 {\n\t\tsize: 5\n\t\tBAD ATTRIBUTE 0 size: {b}\n\t}\n"
              "\tSubrecord Epsilon/1 {\n\t\tnote: 6\n\t}\n}\n\n"},
      {"record without terminator",
       {},
       hex_bytes("02") + record("00 07 00 00 04 05"),
       head + "Beta/0/0/0 {\n\tsize: 5\n}\n\n"},
      {"subrecord ending at the record's end",
       {},
       hex_bytes("02") + record("00 03 00 00 00 07 00 04 05"),
       head + "Alpha/0/0/0 {\n\tSubrecord Beta/0 {\n\t\tsize: 5\n\t}\n}\n\n"},
  });
}

// Decoding may run over the record's length into the bytes of the next record. The count is
// compared afterwards, and the walk goes on from where the length says the next record is, not
// from where decoding stopped. In the string case a length of 4 takes 61 and three zeros of the
// next length field, which makes 4 + 2 + 4 = 10 bytes against 7. Such a mismatch leaves the exit
// status at 0.
TEST(Recdump, RecordsThatDoNotDecodeToTheirLength) {
  const std::string head = "Guide type=2\n\n";
  // Follows the damaged record. It lends its first bytes, 00 00 00 05, to whatever runs over, and
  // must still be listed whole. After a record of length zero those four bytes are read as a
  // header: type 0 with the integers 0 and 5.
  const std::string next = record("00 07 00 00 00");
  expect_cases({
      // The item's value is the first byte of the next record's length field.
      {"items running past the record's length",
       {},
       hex_bytes("02 00 00 00 05 00 07 00 00 04") + next,
       head + "Beta/0/0/0 {\n\tsize: 0\nERROR: decoded 6 bytes (should be 5)\n}\n\nBeta/0/0/0 {\n}\n\n"},
      {"items running past the record's length, with -v",
       {"-v"},
       hex_bytes("02 00 00 00 05 00 07 00 00 04") + next,
       head +
           "\n# Record at 0x5 of size 5\nBeta/0/0/0 {\n\tsize: 0\nERROR: decoded 6 bytes (should be 5)\n}\n\n"
           "\n# Record at 0xe of size 5\nBeta/0/0/0 {\n}\n\n"},
      {"string running into the next record",
       {},
       hex_bytes("02 00 00 00 07 00 03 00 00 05 04 61") + next,
       head + "Alpha/0/0/0 {\n\tlabel: {a}\nERROR: decoded 10 bytes (should be 7)\n}\n\nBeta/0/0/0 {\n}\n\n"},
      {"record length smaller than the header",
       {},
       hex_bytes("02 00 00 00 03 00 07 05") + next,
       head + "Beta/0/5/0 {\nERROR: decoded 4 bytes (should be 3)\n}\n\nBeta/0/0/0 {\n}\n\n"},
      {"zero marker as the record's next-to-last byte",
       {},
       hex_bytes("02") + record("00 03 00 00 00 07") + next,
       head + "Alpha/0/0/0 {\n\tSubrecord Beta/0 {\n\t}\nERROR: decoded 7 bytes (should be "
              "6)\n}\n\nBeta/0/0/0 {\n}\n\n"},
      {"record length zero",
       {},
       hex_bytes("02 00 00 00 00") + next,
       head + "Unknown#00/0/0/5 {\nERROR: decoded 4 bytes (should be 0)\n}\n\nBeta/0/0/0 {\n}\n\n"},
  });
}

// An integer's first byte tells its width. Below 80 it is a signed seven-bit value: 40 is -64 and
// 7F is -1. From 80 on, two bytes hold 14 signed bits: 81 00 is 256 and A0 00 is -8192. After F0
// come four bytes with a full 32-bit value. FF AA BB 11 22 33 44 has six bytes after the first,
// and the last four give 287454020.
TEST(Recdump, ItemValues) {
  const std::string head = "Guide type=2\n\n";
  // In a file item the byte after the tag picks the layout. After 02 come block size and block
  // count, printed the other way round, so 02 02 03 lists as 3/2; after 00, 01, 05 and 7F comes a
  // size alone, listed as one block. The content skipped is count times size, so -3 and -2 skip 6
  // bytes, and the link behind them shows that the skip ended in the right place. A string prints
  // up to its first zero byte but is skipped by its full length.
  expect_cases({
      {"link number 1 takes a subnumber, others do not",
       {},
       hex_bytes("02") + record("00 03 00 00 0A 07 01 09 0A 07 02 0A 05 00 0A 07 7F 0A 07 81 00 00"),
       head + "Alpha/0/0/0 {\n\tref: Beta/1/9\n\tref: Beta/2\n\tref: Epsilon/0\n\tref: Beta/-1\n\tref: "
              "Beta/256\n}\n\n"},
      {"link types outside the tables",
       {},
       hex_bytes("02") + record("00 03 00 00 0A 80 C7 02 0A 80 C8 02 0A 80 FF 02 0A 81 2C 02 0A 7F 02 00"),
       head + "Alpha/0/0/0 {\n\tref: Unknown#c7/2\n\tref: Unknown#c8/2\n\tref: Unknown#ff/2\n\tref: "
              "Unknown#12c/2\n"
              "\tref: Unknown#ffffffff/2\n}\n\n"},
      {"file forms",
       {},
       hex_bytes("02") + record("00 03 00 00"
                                " 0F 01 03 61 62 63"
                                " 0F 02 02 03 61 62 63 64 65 66"
                                " 0F 00 02 61 62"
                                " 0F 05 01 61"
                                " 0F 7F 01 61"
                                " 0F 02 00 05"
                                " 0F 02 7D 7E 61 62 63 64 65 66"
                                " 0A 07 02 00"),
       head + "Alpha/0/0/0 {\n\tdata: File of size 1/3\n\tdata: File of size 3/2\n\tdata: File of size 1/2\n"
              "\tdata: File of size 1/1\n\tdata: File of size 1/1\n\tdata: File of size 5/0\n"
              "\tdata: File of size -2/-3\n\tref: Beta/2\n}\n\n"},
      {"string with a zero byte, a line feed and an empty string",
       {},
       hex_bytes("02") + record("00 03 00 00 05 03 61 00 62 05 03 61 0A 62 05 00 0A 07 02 00"),
       head + "Alpha/0/0/0 {\n\tlabel: {a}\n\tlabel: {a\nb}\n\tlabel: {}\n\tref: Beta/2\n}\n\n"},
      {"int values of every width",
       {},
       hex_bytes("02") +
           record("00 07 F0 80 00 00 00 F0 7F FF FF FF 04 40 04 A0 00 04 FF AA BB 11 22 33 44 00"),
       head + "Beta/0/-2147483648/2147483647 {\n\tsize: -64\n\tsize: -8192\n\tsize: 287454020\n}\n\n"},
      {"header byte and record type",
       {},
       hex_bytes("02") + record("FF 81 05 01 02 00"),
       head + "Epsilon/255/1/2 {\n}\n\n"},
  });
}

// A type is read differently in each place. Of a record's type the low eight bits count: 261 is
// 256 + 5 and names type 5, and -1 becomes ff. A subrecord's type is one plain byte, so C8 is 200
// there and doesn't start a longer integer. A link's type keeps its higher bits, which is why the
// links above print 12c and ffffffff.
TEST(Recdump, TypesOutsideTheTablesAndKindMismatches) {
  const std::string head = "Guide type=2\n\n";
  // Here ref is declared int, so the example's object item disagrees with the schema. The value is
  // still decoded by the kind in the tag, and the number after BAD ATTRIBUTE is the schema's kind.
  // An attribute that the schema lacks counts as kind 0: Unknown#05 with an int value gets no
  // mark, Unknown#06 with a string does.
  const char* const ref_is_int =
      "3\tAlpha\t1\tlabel\tstring\n"
      "3\tAlpha\t2\tref\tint\n"
      "7\tBeta\t1\tsize\tint\n";
  expect_cases({
      {"record type 261 names type 5",
       {},
       hex_bytes("02") + record("00 81 05 00 00 00"),
       head + "Epsilon/0/0/0 {\n}\n\n"},
      {"record types 200 to 255",
       {},
       hex_bytes("02") + record("00 80 C8 00 00 04 05 05 01 61 00") + record("00 80 FF 00 00 00") +
           record("00 7F 00 00 00"),
       head + "Unknown#c8/0/0/0 {\n\tUnknown#01: 5\n\tBAD ATTRIBUTE 0 Unknown#01: {a}\n}\n\n"
              "Unknown#ff/0/0/0 {\n}\n\nUnknown#ff/0/0/0 {\n}\n\n"},
      {"subrecord types 200 to 255",
       {},
       hex_bytes("02") + record("00 03 00 00 00 C8 00 04 05 0A 07 02 00 FF 01 00"),
       head + "Alpha/0/0/0 {\n\tSubrecord Unknown#c8/0 {\n\t\tUnknown#01: 5\n\t\tBAD ATTRIBUTE 0 Unknown#02: "
              "Beta/2\n\t}\n"
              "\tSubrecord Unknown#ff/1 {\n\t}\n}\n\n"},
      {"kind mismatch",
       {},
       example_guide,
       "Guide type=2\n\nAlpha/1/100/-1 {\n\tlabel: {ab}\n\tBAD ATTRIBUTE 0 ref: Beta/1/9\n\tUnknown#05: 64\n"
       "\tSubrecord Beta/0 {\n\t\tsize: 300\n\t}\n}\n\n",
       0,
       "",
       ref_is_int},
      {"kind mismatch with -vv",
       {"-vv"},
       example_guide,
       "Guide type=2\n\n\n# Record at 0x5 of size 23\nAlpha/1/100/-1 {\n\t[05:1/1] label: {ab}\n"
       "\t[0a:2/2] BAD ATTRIBUTE 0 ref: Beta/1/9\n\t[14:5/0] Unknown#05: 64\n\tSubrecord Beta/0 {\n"
       "\t\t[04:1/0] size: 300\n\t}\n}\n\n",
       0,
       "",
       ref_is_int},
      {"the prefix shows the schema's kind",
       {"-vv"},
       hex_bytes("02") + record("00 03 00 00 04 05 19 01 61 0B 01 01 61 00"),
       head + "\n# Record at 0x5 of size 14\nAlpha/0/0/0 {\n\t[04:1/0] BAD ATTRIBUTE 1 label: 5\n"
              "\t[19:6/1] BAD ATTRIBUTE 0 Unknown#06: {a}\n\t[0b:2/3] BAD ATTRIBUTE 2 ref: File of size "
              "1/1\n}\n\n"},
  });
}

// Reading past the end of the file is fatal, unlike running past a record's length. The ERROR line
// goes to standard output after what was already listed, and the status is 1. Its position is
// where the record's body begins or would begin: the example is 28 bytes long, so stray bytes
// after it are reported at 0x1c + 4 = 0x20. An item is listed once it has been read whole, so a
// string cut short leaves no part of its line, not even the -vv prefix.
TEST(Recdump, DamagedFilesStopWithAnErrorLine) {
  const std::string head = "Guide type=2\n\n";
  const std::string good = record("00 07 00 00 00");  // lists as "Beta/0/0/0 {\n}\n\n"
  const std::string good_listing = head + "Beta/0/0/0 {\n}\n\n";
  // Several rows miss by a single byte: a length of 6 with five bytes left, or an integer that
  // starts with 80 or 81 and lacks its second byte. The last row is the counterpart: a zero as the
  // file's last byte ends the record, while 00 07 at the end opens a subrecord whose integer is
  // missing.
  expect_cases({
      {"length field cut short",
       {},
       hex_bytes("02 00 00 00"),
       head + "ERROR: record at 0x5: length field runs past the end of the file\n",
       1},
      {"length field cut short after a record",
       {},
       example_guide + hex_bytes("00 00"),
       example_listing + "ERROR: record at 0x20: length field runs past the end of the file\n",
       1},
      {"record length past the end",
       {},
       hex_bytes("02 00 00 00 06 00 07 00 00 00"),
       head + "ERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"record length past the end after a record",
       {},
       hex_bytes("02") + good + hex_bytes("00 00 00 06 00 07 00 00 00"),
       good_listing + "ERROR: record at 0xe: runs past the end of the file\n",
       1},
      {"record length far past the end",
       {},
       hex_bytes("02 7F FF FF FF 00 07 00 00 00"),
       head + "ERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"negative record length",
       {},
       hex_bytes("02") + good + hex_bytes("FF FF FF FB 00 07 00 00 00"),
       good_listing + "ERROR: record at 0xe: negative record length\n",
       1},
      {"most negative record length",
       {},
       hex_bytes("02 80 00 00 00 00 07 00 00 00"),
       head + "ERROR: record at 0x5: negative record length\n",
       1},
      {"header past the end",
       {},
       hex_bytes("02 00 00 00 01 00"),
       head + "ERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"header integer cut short",
       {},
       hex_bytes("02 00 00 00 04 00 07 00 80"),
       head + "ERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"int value cut short",
       {},
       hex_bytes("02") + good + record("00 07 00 00 04 81"),
       good_listing + "Beta/0/0/0 {\nERROR: record at 0xe: runs past the end of the file\n",
       1},
      {"negative string length",
       {},
       hex_bytes("02") + good + record("00 03 00 00 05 01 61 05 7F 00"),
       good_listing + "Alpha/0/0/0 {\n\tlabel: {a}\nERROR: record at 0xe: negative string length\n",
       1},
      {"string past the end",
       {},
       hex_bytes("02") + record("00 03 00 00 05 0A 61 62"),
       head + "Alpha/0/0/0 {\nERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"string past the end drops the unfinished line",
       {"-vv"},
       hex_bytes("02") + record("00 03 00 00 05 0A 61 62"),
       head + "\n# Record at 0x5 of size 8\nAlpha/0/0/0 {\nERROR: record at 0x5: runs past the end of the "
              "file\n",
       1},
      {"string of an earlier record past the end",
       {},
       hex_bytes("02") + record("00 03 00 00 05 3F 61") + good,
       head + "Alpha/0/0/0 {\nERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"string past the end in a subrecord",
       {},
       hex_bytes("02") + record("00 07 00 00 00 03 00 05 0A 61 62"),
       head + "Beta/0/0/0 {\n\tSubrecord Alpha/0 {\nERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"negative file size",
       {},
       hex_bytes("02") + record("00 03 00 00 0F 01 7F 00"),
       head + "Alpha/0/0/0 {\nERROR: record at 0x5: negative file size\n",
       1},
      {"negative block count",
       {"-vv"},
       hex_bytes("02") + record("00 03 00 00 0F 02 01 7F 00"),
       head + "\n# Record at 0x5 of size 9\nAlpha/0/0/0 {\nERROR: record at 0x5: negative file size\n",
       1},
      // 65536 * 65536 is 0 in 32 bits, and 32768 * 65536 negative.
      {"file size beyond 32 bits",
       {},
       hex_bytes("02") + record("00 03 00 00 0F 02 C1 00 00 C1 00 00 00"),
       head + "Alpha/0/0/0 {\nERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"file size of 2^31",
       {},
       hex_bytes("02") + record("00 03 00 00 0F 02 C1 00 00 C0 80 00 00"),
       head + "Alpha/0/0/0 {\nERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"attached bytes past the end",
       {"-vv"},
       hex_bytes("02") + good + record("00 03 00 00 0F 01 0A 61 62"),
       head + "\n# Record at 0x5 of size 5\nBeta/0/0/0 {\n}\n\n\n# Record at 0xe of size 9\nAlpha/0/0/0 {\n"
              "ERROR: record at 0xe: runs past the end of the file\n",
       1},
      {"link cut short",
       {},
       hex_bytes("02") + record("00 03 00 00 0A 07 01"),
       head + "Alpha/0/0/0 {\nERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"subrecord integer past the end",
       {},
       hex_bytes("02") + record("00 03 00 00 00 07"),
       head + "Alpha/0/0/0 {\nERROR: record at 0x5: runs past the end of the file\n",
       1},
      {"terminator as the file's last byte",
       {},
       hex_bytes("02") + record("00 03 00 00 00"),
       head + "Alpha/0/0/0 {\n}\n\n",
       0},
  });
}

TEST(Recdump, TextIsPrintedAsIs) {
  const std::string long_text(100000, 'x');
  const std::string long_string = hex_bytes("05 C1 86 A0") + long_text;  // length 100000
  // framed puts the length before raw bytes, where record takes hex text. The second string is six
  // characters of printf directives, which must come out as they are.
  const std::string body =
      hex_bytes("00 03 00 00") + long_string + hex_bytes("05 06") + "%d%s%x" + hex_bytes("00");
  const run_result r = dump(hex_bytes("02") + framed(body));
  EXPECT_EQ(r.out, "Guide type=2\n\nAlpha/0/0/0 {\n\tlabel: {" + long_text + "}\n\tlabel: {%d%s%x}\n}\n\n");
  EXPECT_EQ(r.status, 0);

  // FD and FE are 253 and 254: attribute 63, the highest that a tag byte has room for, with kinds
  // 1 and 2.
  const run_result tagged = dump(hex_bytes("02") + record("00 03 00 00 FD 01 61 FE 07 02 00"), {"-vv"});
  EXPECT_EQ(tagged.out,
            "Guide type=2\n\n\n# Record at 0x5 of size 11\nAlpha/0/0/0 {\n\t[fd:63/1] BAD ATTRIBUTE 0 "
            "Unknown#3f: {a}\n"
            "\t[fe:63/2] BAD ATTRIBUTE 0 Unknown#3f: Beta/2\n}\n\n");
}

// Lines are put together in a 64 KiB buffer; one that doesn't fit goes out in
// pieces, which must still give the same bytes, with or without the tag prefix.
TEST(Recdump, LinesAroundTheBufferSize) {
  // The longest line here is the tagged one in the subrecord, with 34 characters before the text
  // and 2 after it. At 65470 it has 65506 bytes and fits in 65536; at 65505 it has 65541 and
  // doesn't. The other three forms of the line are shorter and cross the limit at greater lengths.
  for (const size_t length : {65470, 65505, 65506, 65514, 65515, 65535, 65536, 65537, 131072}) {
    SCOPED_TRACE(length);
    const std::string text(length, 't');
    const std::string label = string_item(0x05, text);
    // The same item stands twice. Attribute 1 is a string in Alpha but an int in Beta, so the
    // second line gets the BAD ATTRIBUTE text and a different length.
    const std::string body =
        hex_bytes("00 03 00 00") + label + hex_bytes("00 07 00") + label + hex_bytes("00");
    const std::string guide = hex_bytes("02") + framed(body);

    const run_result plain = dump(guide);
    EXPECT_EQ(plain.out, "Guide type=2\n\nAlpha/0/0/0 {\n\tlabel: {" + text +
                             "}\n\tSubrecord Beta/0 {\n\t\tBAD ATTRIBUTE 0 size: {" + text + "}\n\t}\n}\n\n");
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.status, 0);

    const run_result tagged = dump(guide, {"-vv"});
    EXPECT_EQ(tagged.out, "Guide type=2\n\n\n# Record at 0x5 of size " + std::to_string(body.size()) +
                              "\nAlpha/0/0/0 {\n\t[05:1/1] label: {" + text +
                              "}\n\tSubrecord Beta/0 {\n\t\t[05:1/1] BAD ATTRIBUTE 0 size: {" + text +
                              "}\n\t}\n}\n\n");
    EXPECT_EQ(tagged.status, 0);
  }
}

// A sparse file: the attached bytes of the first record are never touched
// without -f, so the walk reaches past 2 GiB at once.
TEST(Recdump, OffsetsBeyondTwoGigabytes) {
  scratch_dir dir;
  dir.write("schema.txt", test_schema);
  // The first record has the largest positive length, 0x7FFFFFFF. Its header and the file item's
  // tag, form and size take 4 + 7 = 11 bytes and the content takes 0x7FFFFFF3, which leaves one
  // byte. That byte lies in the file's hole, reads as zero and ends the record.
  const std::string head = hex_bytes("02 7F FF FF FF 00 03 00 00 0F 01 F0 7F FF FF F3");
  // Offset of the second record's length field, 0x80000004, so its body is at 0x80000008. The sum
  // must be made in 64 bits, as it doesn't fit in an int.
  const int64_t second = 1 + 4 + int64_t{0x7FFFFFFF};
  const std::string listing =
      "Guide type=2\n\n\n# Record at 0x5 of size 2147483647\nAlpha/0/0/0 {\n\tdata: File of size "
      "1/2147483635\n}\n\n";
  struct big_case {
    std::string tail;
    std::string out;
    int status;
  };
  // In the last case the length of 9 can be read but only two bytes follow, so with -v the
  // position line comes out before the error.
  const big_case cases[] = {
      {record("00 07 00 00 00"), listing + "\n# Record at 0x80000008 of size 5\nBeta/0/0/0 {\n}\n\n", 0},
      {hex_bytes("00 00"),
       listing + "ERROR: record at 0x80000008: length field runs past the end of the file\n", 1},
      {hex_bytes("00 00 00 09 00 07"),
       listing + "\n# Record at 0x80000008 of size 9\n"
                 "ERROR: record at 0x80000008: runs past the end of the file\n",
       1},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / "big.bin").string();
    // O_TRUNC empties the file left by the case before, whose longer tail would otherwise remain
    // behind a shorter one. The two writes leave a hole between them, so the file takes little
    // disk space where the file system supports this.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(fd, c.tail.data(), c.tail.size(), second), static_cast<ssize_t>(c.tail.size()));
    close(fd);
    run_options how;
    how.cwd = dir.path();
    how.env.emplace("KAPLO_SCHEMA", "schema.txt");
    const run_result r = run({recdump_path(), "-v", "big.bin"}, {}, how);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Recdump, WriteErrorOnStandardOutput) {
  // Writes to /dev/full fail with "no space left on device". The second guide file has no records,
  // so its output is tiny and may sit in a buffer until the end; the failure must be reported even
  // then.
  for (const std::string& guide : {example_guide, hex_bytes("02")}) {
    run_options how;
    how.stdout_path = "/dev/full";
    const run_result r = dump(guide, {}, test_schema, how);
    EXPECT_EQ(r.err, "recdump: standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
