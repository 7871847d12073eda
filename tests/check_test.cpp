// recdump -c: one row for each thing the guard reports, with its exact
// message; the listing on standard output is the plain one in every row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "guide.h"
#include "run.h"
#include "guidefile/varint.h"

using namespace guidefile;

namespace {

namespace fs = std::filesystem;

// Tab-separated fields: type number, type name, attribute number, attribute name, kind. The rows
// count on these numbers: a tag byte holds the attribute number times four plus the kind, with int
// 0, string 1, object 2 and file 3. So 05 is label (1 * 4 + 1), 0a is ref, 0f is data and 10 is
// count. A row that needs other names or kinds brings a schema of its own.
const char* const test_schema =
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "3\tAlpha\t3\tdata\tfile\n"
    "3\tAlpha\t4\tcount\tint\n"
    "7\tBeta\t1\tsize\tint\n";

// The string item does double duty in the rows: it is a value to check, and it is also the name
// for a file item that follows it in the record. The bytes for "f1" are 05 02 66 31: tag, length,
// text.
std::string label(std::string_view text) { return string_item(tag_byte(1, 1), text); }

// A file item of form 1: one block holding the whole content.
std::string data(std::string_view content) {
  // The content's size is written before the content, so "xy" becomes 0f 01 02 78 79: tag, form,
  // size, bytes. Rows that need form 2 or an unknown form spell their bytes out in hex instead.
  return file_item(tag_byte(3, 3), 1, static_cast<int32_t>(content.size()), content);
}

// A record of type Alpha, header byte 0 and header integers 0 and 0.
std::string alpha(const std::string& items) { return plain_record(3, items); }

// Rows are filled in by position, so the order of the fields matters: a row that sets options has
// to give the schema first, and one that sets stdout_in_folder gives every field before it. dump
// reads just options and stdout_in_folder; the schema, the guide bytes and the prior files reach
// the folder through set_up.
struct guard_case {
  const char* what;
  std::string guide;
  std::string
      err;  // what follows "guide.bin: record at " on each line, or the whole text when it begins with "="
  int status;
  // The text is written out as schema.txt in the row's folder. A row replaces it as a whole, or
  // appends lines to test_schema where it needs one attribute more, as the rows with a label
  // inside a subrecord do.
  std::string schema = test_schema;
  std::vector<std::string> options = {};
  std::map<std::string, std::string> before = {};  // files, or "-> target" for a symbolic link
  bool stdout_in_folder = false;                   // standard output is the file out.listing in the folder
};

// Puts the common start before each line of a row's text, so "0x5 ...\n0x17 ...\n" gives two lines
// that both begin with "guide.bin: record at ". An empty text stays empty, which is how a row says
// that nothing is reported.
std::string expected_err(const std::string& err) {
  // Rows whose standard error also holds lines of another shape, such as the line that -f prints
  // for a refused save, give the whole text after the "=".
  if (err.starts_with("=")) return err.substr(1);
  std::string text;
  size_t at = 0;
  // Each piece runs up to and including its line feed, and at moves to the character behind it.
  // Text after the last line feed is not taken over, so a row has to end its last line with one.
  for (size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
    text += "guide.bin: record at " + err.substr(at, end + 1 - at);
  return text;
}

std::vector<guard_case> cases() {
  // At the edge of the first read, "Subrecord " has 10 characters: from position 1003 it ends with
  // the 1013th character of the text, the last one read, and from 1004 it ends one past. One more
  // tab in a subrecord moves both positions down by one. In the rows of raw bytes, a framed body
  // is header byte, type, two integers, items and a zero, while a subrecord inside alpha is a
  // zero, a type byte and an integer. 81 05 is 0x105, or 261, whose low 8 bits are 5.
  return {
      {"a file that packs back exactly", guide_of({alpha(label("f1") + data("xyz"))}), "", 0},
      {"the same bytes saved twice under one name", guide_of({alpha(label("f1") + data("xy") + data("xy"))}),
       "", 0},
      {"a zero byte in a string", guide_of({alpha(label(std::string("a\0b", 3)))}),
       "0x5 (listing line 4): label: a zero byte at position 1 of a string of 3 bytes: the listing shows the "
       "text only up to "
       "it\n",
       1},
      {"a line feed in a string", guide_of({alpha(label("a\nb"))}),
       "0x5 (listing line 4): label: a line feed at position 1 of a string of 3 bytes: recpack joins the "
       "lines without it\n",
       1},
      {"a line feed after a }", guide_of({alpha(label("a}\nb"))}),
       "0x5 (listing line 4): label: a line feed at position 2 of a string of 4 bytes, after a \"}\" at "
       "position 1: recpack "
       "ends "
       "the string there\n",
       1},
      {"\"Subrecord \" in a string", guide_of({alpha(label("x Subrecord y"))}),
       "0x5 (listing line 4): label: the string holds \"Subrecord \" at position 2: recpack takes its line "
       "for a subrecord "
       "line\n",
       1},
      // recpack tells a line apart by its first 1022 characters: "\tlabel: {" and
      // 1013 of the text in a record, "\t\tlabel: {" and 1012 in a subrecord.
      {"\"Subrecord \" ending at the first read's last character",
       guide_of({alpha(label(std::string(1003, 'a') + "Subrecord y"))}),
       "0x5 (listing line 4): label: the string holds \"Subrecord \" at position 1003: recpack takes its line for a subrecord "
       "line\n",
       1},
      {"\"Subrecord \" ending past the first read",
       guide_of({alpha(label(std::string(1004, 'a') + "Subrecord y"))}), "", 0},
      {"\"Subrecord \" ending at the first read's last character, in a subrecord",
       guide_of({alpha(hex_bytes("00 07 00") +
                       string_item(tag_byte(2, 1), std::string(1002, 'a') + "Subrecord y"))}),
       "0x5 (listing line 5): label: the string holds \"Subrecord \" at position 1002: recpack takes its line for a subrecord "
       "line\n",
       1, std::string(test_schema) + "7\tBeta\t2\tlabel\tstring\n"},
      {"\"Subrecord \" ending past the first read, in a subrecord",
       guide_of({alpha(hex_bytes("00 07 00") +
                       string_item(tag_byte(2, 1), std::string(1003, 'a') + "Subrecord y"))}),
       "", 0, std::string(test_schema) + "7\tBeta\t2\tlabel\tstring\n"},
      {"an item's integer in a longer form", guide_of({alpha(hex_bytes("10 80 05"))}),
       "0x5 (listing line 4): count: the value 5 is stored as 80 05; recpack writes 05\n", 1},
      {"the lines of a string with line feeds are counted",
       guide_of({alpha(label("a\nb\nc") + hex_bytes("10 80 05"))}),
       "0x5 (listing line 4): label: a line feed at position 1 of a string of 5 bytes: recpack joins the lines "
       "without it\n"
       "0x5 (listing line 7): count: the value 5 is stored as 80 05; recpack writes 05\n",
       1},
      {"-64 in one byte, which the writer never makes", guide_of({alpha(hex_bytes("10 40"))}),
       "0x5 (listing line 4): count: the value -64 is stored as 40; recpack writes bf c0\n", 1},
      {"a header integer in a longer form", guide_of({framed(hex_bytes("00 03 00 f3 00 00 00 05 00"))}),
       "0x5 (listing line 3): the second header integer 5 is stored as f3 00 00 00 05; recpack writes 05\n",
       1},
      {"a record type past a byte", guide_of({framed(hex_bytes("00 81 05 00 00 00"))}),
       "0x5 (listing line 3): record type 261: the listing keeps only its low 8 bits, 5\n", 1},
      {"a record type past the schema tables", guide_of({framed(hex_bytes("00 80 c8 00 00 00"))}),
       "0x5 (listing line 3): record type 200 is past the schema tables: recpack cannot read its name "
       "Unknown#c8 back\n",
       1},
      {"a subrecord type past the schema tables", guide_of({alpha(hex_bytes("00 c8 00"))}),
       "0x5 (listing line 4): subrecord type 200 is past the schema tables: recpack cannot read its name "
       "Unknown#c8 back\n",
       1},
      {"a link type below 0", guide_of({alpha(hex_bytes("0a 7f 02"))}),
       "0x5 (listing line 4): ref: link type -1 is past the schema tables: recpack cannot read its name "
       "Unknown#ffffffff "
       "back\n",
       1},
      {"a file form other than 1 and 2", guide_of({alpha(label("f1") + hex_bytes("0f 03 02 61 62"))}),
       "0x5 (listing line 5): data: file form 3: recpack writes form 1 for a single block and 2 for any "
       "other count\n",
       1},
      {"file form 2 with one block", guide_of({alpha(label("f1") + hex_bytes("0f 02 02 01 61 62"))}),
       "0x5 (listing line 5): data: file form 2 with a block count of 1: recpack writes form 1\n", 1},
      {"a file item before any string item", guide_of({alpha(data("xy") + label("f1"))}),
       "0x5 (listing line 4): data: a file item before any string item: recpack has no name to read its file "
       "from\n",
       1},
      {"a name outside the folder", guide_of({alpha(label("../x") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"../x\": refused: outside the "
       "current directory\n",
       1},
      {"a name in a folder that is not there", guide_of({alpha(label("sub/x") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"sub/x\": No such file or "
       "directory\n",
       1},
      {"an empty name", guide_of({alpha(label("") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"\": No such file or directory\n",
       1},
      {"a name that is a folder", guide_of({alpha(label("./") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"./\": Is a directory\n", 1},
      {"a name below a saved file", guide_of({alpha(label("a") + data("xy") + label("a/b") + data("z"))}),
       "0x5 (listing line 7): data: the attached file cannot be saved as \"a/b\": Not a directory\n", 1},
      {"a later file item with other bytes under one name",
       guide_of({alpha(label("f1") + data("xy")), alpha(label("./f1") + data("zz"))}),
       "0x17 (listing line 10): data: the attached file is saved as \"./f1\" over the other bytes of the "
       "file item of record "
       "0x5 "
       "(data): recpack reads these for both\n",
       1},
      {"a file saved as the waiting name, then renamed away",
       guide_of({alpha(label("tmpfile.dat") + data("xy") + label("g"))}),
       "0x5 (listing line 5): data: the attached file saved as \"tmpfile.dat\" does not keep these bytes: a "
       "later string item "
       "renames it away\n",
       1},
      {"a file renamed over an earlier one",
       guide_of({alpha(label("f1") + data("xy") + label("tmpfile.dat") + data("zz") + label("f1"))}),
       "0x5 (listing line 5): data: the attached file saved as \"f1\" does not keep these bytes: a later "
       "string item renames "
       "another "
       "file over it\n"
       "0x5 (listing line 7): data: the attached file saved as \"tmpfile.dat\" does not keep these bytes: a "
       "later string item "
       "renames it away\n",
       1},
      {"a name with a line feed cannot forge a line",
       guide_of({alpha(label("../a\nrecdump: all 3 files saved") + data("xy"))}),
       "0x5 (listing line 4): label: a line feed at position 4 of a string of 31 bytes: recpack joins the "
       "lines without it\n"
       "0x5 (listing line 6): data: the attached file cannot be saved as \"../a\\x0arecdump: all 3 files "
       "saved\": refused: outside the current directory\n",
       1},
      {"an escape sequence in a name",
       guide_of({alpha(label("\x1b]0;x\a") + data("xy")), alpha(label("\x1b]0;x\a") + data("z"))}),
       "0x1b (listing line 10): data: the attached file is saved as \"\\x1b]0;x\\x07\" over the other bytes "
       "of "
       "the file item of record 0x5 (data): recpack reads these for both\n",
       1},
      {"a kind other than the schema's", guide_of({framed(hex_bytes("00 07 00 00 05 01 61 00"))}),
       "0x5 (listing line 4): size: stored as string, but the schema gives the attribute kind int: recpack "
       "refuses the BAD "
       "ATTRIBUTE line\n",
       1},
      {"a record without its terminator", guide_of({framed(hex_bytes("00 03 00 00"))}),
       "0x5 (listing line 4): the record has no terminator: recpack adds one\n", 1},
      {"a record that does not decode to its length",
       guide_of({framed(hex_bytes("00 03 00 00 10")), alpha("")}),
       "0x5 (listing line 5): the record decodes to 6 bytes, not to its length 5\n", 1},
      {"a walk that stops", guide_of({alpha("")}) + hex_bytes("00 00"),
       "0xe (listing line 6): the walk stops here (length field runs past the end of the file): the listing "
       "ends before the "
       "file "
       "does\n",
       1},
      {"a type name with a /", guide_of({alpha("")}),
       "0x5 (listing line 3): type 3 \"Al/pha\": recpack reads the name in record lines as \"Al\"\n", 1,
       "3\tAl/pha\t1\tlabel\tstring\n"},
      {"a type name with a :", guide_of({alpha("")}),
       "0x5 (listing line 3): type 3 \"Al:pha\": recpack takes record lines of this name for item lines\n", 1,
       "3\tAl:pha\t1\tlabel\tstring\n"},
      {"a type name starting with #", guide_of({alpha("")}),
       "0x5 (listing line 3): type 3 \"#Alpha\": recpack takes record lines of this name for comments\n", 1,
       "3\t#Alpha\t1\tlabel\tstring\n"},
      {"a type name starting with }", guide_of({alpha("")}),
       "0x5 (listing line 3): type 3 \"}Alpha\": recpack takes record lines of this name for record closing "
       "lines\n",
       1, "3\t}Alpha\t1\tlabel\tstring\n"},
      {"a type named like a lower one", guide_of({alpha(hex_bytes("0a 03 02"))}),
       "0x5 (listing line 3): type 3 \"Alpha\": type 1 has the same name, and recpack packs it as 1\n"
       "0x5 (listing line 4): ref: type 3 \"Alpha\": type 1 has the same name, and recpack packs it as 1\n",
       1, "1\tAlpha\t1\tx\tint\n3\tAlpha\t2\tref\tobject\n"},
      {"a type named like a filled-in name", guide_of({alpha(hex_bytes("00 05 00"))}),
       "0x5 (listing line 4): type 5 \"Unknown#05\": type 1 has the same name, and recpack packs it as 1\n",
       1, "1\tUnknown#05\t1\tx\tint\n3\tAlpha\t1\tlabel\tstring\n"},
      {"an attribute name with a :", guide_of({alpha(hex_bytes("10 05"))}),
       "0x5 (listing line 4): co:unt: attribute 4 of type 3: recpack reads the name as \"co\"\n", 1,
       "3\tAlpha\t4\tco:unt\tint\n"},
      {"an attribute name after white space", guide_of({alpha(hex_bytes("10 05"))}),
       "0x5 (listing line 4): \\x0bcount: attribute 4 of type 3: recpack reads the name as \"count\"\n", 1,
       "3\tAlpha\t4\t\vcount\tint\n"},
      {"an attribute named like a filled-in name", guide_of({alpha(hex_bytes("14 05"))}),
       "0x5 (listing line 4): Unknown#05: attribute 5 of type 3: attribute 1 has the same name, and recpack "
       "packs it as 1\n",
       1, "3\tAlpha\t1\tUnknown#05\tint\n"},
      {"a name that is the guide file", guide_of({alpha(label("guide.bin") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"guide.bin\": refused: the guide "
       "file being read\n",
       1},
      {"a name that is the schema file", guide_of({alpha(label("schema.txt") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"schema.txt\": refused: the schema "
       "file in use\n",
       1},
      {"a name that is standard output",
       guide_of({alpha(label("out.listing") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"out.listing\": refused: the "
       "listing being "
       "written\n",
       1,
       test_schema,
       {},
       {},
       true},
      {"a name that is a symbolic link",
       guide_of({alpha(label("ln") + data("xy"))}),
       "0x5 (listing line 5): data: the attached file cannot be saved as \"ln\": refused: symbolic link\n",
       1,
       test_schema,
       {},
       {{"ln", "-> elsewhere"}}},
      {"a name in a folder that is there",
       guide_of({alpha(label("sub/x") + data("xy"))}),
       "",
       0,
       test_schema,
       {},
       {{"sub/keep", "k"}}},
      {"with -v, the listing keeps its comment lines",
       guide_of({alpha(label(std::string("a\0", 2)))}),
       "0x5 (listing line 6): label: a zero byte at position 1 of a string of 2 bytes: the listing shows the "
       "text only up to "
       "it\n",
       1,
       test_schema,
       {"-v"}},
      {"with -f, a refused save is reported by both",
       guide_of({alpha(label("../x") + data("xy"))}),
       "=../x: refused: outside the current directory\n"
       "guide.bin: record at 0x5 (listing line 5): data: the attached file cannot be saved as \"../x\": "
       "refused: outside the "
       "current "
       "directory\n",
       1,
       test_schema,
       {"-f"}},
      {"with -f, a file saved as the waiting name after a string, then renamed away",
       guide_of({alpha(label("f1") + label("./tmpfile.dat") + data("xy") + label("g"))}),
       "0x5 (listing line 6): data: the attached file saved as \"tmpfile.dat\" does not keep these bytes: a "
       "later string item renames it away\n",
       1,
       test_schema,
       {"-f"}},
      {"with -f, a file that packs back exactly",
       guide_of({alpha(label("f1") + data("xyz"))}),
       "",
       0,
       test_schema,
       {"-f"}},
  };
}

// Puts the row's files in place before recdump runs. A row needs a folder of its own for each run,
// since a run with -f leaves saved files behind and the guard judges names by what is in the
// folder.
void set_up(const scratch_dir& dir, const guard_case& c) {
  dir.write("schema.txt", c.schema);
  dir.write("guide.bin", c.guide);
  for (const auto& [name, content] : c.before) {
    // The three characters of "-> " are cut off and the rest is the link's target, which need not
    // exist: the row for "ln" points at "elsewhere", which nothing creates, and still expects the
    // refusal for a symbolic link.
    if (content.starts_with("-> ")) {
      fs::create_symlink(content.substr(3), dir / name);
    } else {
      // The parent folder is made first, so an entry such as "sub/keep" is also the way for a row
      // to have a folder sub with something in it.
      fs::create_directories((dir / name).parent_path());
      dir.write(name, content);
    }
  }
}

// Runs recdump from inside the row's folder, with the guide file and the schema named relative to
// it. That gives the "guide.bin: " at the start of the messages, and it makes names of attached
// files such as "schema.txt" or "guide.bin" meet the very files in use.
run_result dump(const scratch_dir& dir, const guard_case& c, bool check) {
  std::vector<std::string> argv{recdump_path()};
  if (check) argv.push_back("-c");
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back("guide.bin");
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", "schema.txt");
  // Standard output must be a real file in that folder here, as the row attaches a file under the
  // name out.listing and expects the guard to know it for the listing being written.
  if (c.stdout_in_folder) how.stdout_path = (dir / "out.listing").string();
  run_result result = run(argv, {}, how);
  // Nothing comes back through the captured output when it goes to a file, so the listing is read
  // from there and callers can compare out in the same way for each row.
  if (c.stdout_in_folder) result.out = dir.read("out.listing");
  return result;
}

// A row is run twice, without and with -c. The message text and the status are checked for the run
// with -c; the plain run serves as the reference for the listing, which the guard must not change.
TEST(GuardMessages, EachMessageAndStatus) {
  for (const guard_case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Two folders, not one: in the rows with -f the first run saves attached files, and the second
    // would then find a folder in another state than the row describes.
    scratch_dir plain_dir;
    scratch_dir check_dir;
    set_up(plain_dir, c);
    set_up(check_dir, c);
    const run_result plain = dump(plain_dir, c, false);
    const run_result checked = dump(check_dir, c, true);
    EXPECT_EQ(checked.err, expected_err(c.err));
    EXPECT_EQ(checked.status, c.status);
    // Compared even where the guard reports something: a status of 1 must not cut the listing
    // short or alter it.
    EXPECT_EQ(checked.out, plain.out);
  }
}

// The verdict is the round trip's: where the guard says 0, the listing packs
// back into the very file, and the shipped example is such a file.
TEST(GuardMessages, ShippedExamplePasses) {
  // EXAMPLES_DIR names the folder for runs started elsewhere; without it, "examples" is looked up
  // from the directory the tests are started in.
  const char* dir = std::getenv("EXAMPLES_DIR");
  const fs::path examples = dir ? dir : "examples";
  run_options how;
  how.cwd = examples;
  how.env.emplace("KAPLO_SCHEMA", "schema.txt");
  const run_result checked = run({recdump_path(), "-c", "example.guide"}, {}, how);
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.status, 0);
  // The second run leaves out -c, so this also shows that the guard adds nothing to the listing of
  // a file it accepts.
  EXPECT_EQ(checked.out, run({recdump_path(), "example.guide"}, {}, how).out);
}

// Without -c nothing changes: a file that the guard would refuse still dumps
// with status 0 and nothing on standard error.
// Read as "-", the guide file is still known among the names of attached
// files: the guard judges the file that was read, not a path.
TEST(GuardMessages, KnowsTheGuideFileReadAsStandardInput) {
  scratch_dir dir;
  dir.write("schema.txt", test_schema);
  // The string item before the file item is "g", the name of the guide file itself, so saving the
  // attached file would write over the file being read.
  dir.write("g", guide_of({alpha(label("g") + data("12345678"))}));
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", "schema.txt");
  // The part of the message that both runs share. What comes before it is the input's name as
  // given on the command line: "g" in the first run, "-" in the second.
  const std::string refused =
      "record at 0x5 (listing line 5): data: the attached file cannot be saved as \"g\": refused: the guide "
      "file being read\n";
  const run_result named = run({recdump_path(), "-c", "g"}, {}, how);
  EXPECT_EQ(named.err, "g: " + refused);
  EXPECT_EQ(named.status, 1);
  // The shell is there for the redirection, which opens g as standard input. The path of recdump
  // is handed over as $0, so it needs no quoting inside the script, and exec puts recdump in the
  // shell's place, so the status is recdump's own.
  const run_result piped = run({"/bin/sh", "-c", "exec \"$0\" -c - < g", recdump_path()}, {}, how);
  EXPECT_EQ(piped.err, "-: " + refused);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, named.out);
}

// Uses the string "a", zero byte, "b", which the table above expects to be reported with status 1
// under -c. Here the listing still shows just the text before the zero byte, but silently and with
// status 0.
TEST(GuardMessages, WithoutTheOptionNothingIsSaid) {
  scratch_dir dir;
  guard_case c{"", guide_of({alpha(label(std::string("a\0b", 3)))}), "", 0};
  set_up(dir, c);
  const run_result plain = dump(dir, c, false);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "Guide type=2\n\nAlpha/0/0/0 {\n\tlabel: {a}\n}\n\n");
}

// ---- the guard's verdict against the real round trip, in folders of each kind

// recdump -f in folder, then recpack there: whether the guide file comes back.
bool round_trip_is_exact(const fs::path& folder, const scratch_dir& files) {
  run_options how;
  how.cwd = folder;
  // The schema and the guide file are named by their place in files, because the current directory
  // is the folder under test and should hold nothing but the state the row made.
  how.env.emplace("KAPLO_SCHEMA", (files / "schema.txt").string());
  // The status is not looked at here: a save that failed shows in the next step, when recpack
  // either cannot read the attached file or reads other bytes under its name.
  const run_result dumped = run({recdump_path(), "-f", (files / "guide.bin").string()}, {}, how);
  // recpack gets the listing on standard input and runs in the same folder, so it looks for the
  // attached file under the name and with the permissions that recdump left.
  const run_result packed = run({recpack_path()}, dumped.out, how);
  // Both conditions count: status 0 with other bytes, as when an older file under the name was
  // packed instead, is not an exact round trip.
  return packed.status == 0 && packed.out == files.read("guide.bin");
}

// recdump -c, with -f when saving, in folder: whether the guard says exact.
bool guard_says_exact(const fs::path& folder, const scratch_dir& files, bool saving) {
  run_options how;
  how.cwd = folder;
  how.env.emplace("KAPLO_SCHEMA", (files / "schema.txt").string());
  std::vector<std::string> argv{recdump_path(), "-c"};
  if (saving) argv.push_back("-f");
  argv.push_back((files / "guide.bin").string());
  const run_result checked = run(argv, {}, how);
  // 0 and 1 are the two verdicts. Another status would otherwise be taken for "not exact" and
  // could agree with a failed round trip by accident, so it fails the test and shows what was
  // printed.
  EXPECT_TRUE(checked.status == 0 || checked.status == 1) << checked.err;
  return checked.status == 0;
}

// One state of a folder together with the name to save under. The expected result is written down
// as well as measured, so a row whose prepare does not bring about the state it describes is
// noticed.
struct folder_case {
  const char* what;
  std::string name;                              // the string item before the file item
  std::function<void(const fs::path&)> prepare;  // makes the folder's state
  bool exact;                                    // what the real round trip gives
  // In force while the three runs of a row are made, but not while prepare builds the folder. It
  // decides the permission bits of the file that recdump saves.
  mode_t umask = 022;
};

// The mode is set after writing, since a mode such as 0444 would stop the stream from opening an
// existing file, and setting it outright leaves no part to the umask. The folder must be there
// already and still be writable. The content differs from the attached bytes, so a file left in
// place cannot pass for a saved one.
void make_file(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "older";
  fs::permissions(path, fs::perms(mode));
}

// The mode applies to the last folder of the path and is set at once. To get a read-only folder
// with a file in it, a caller makes the folder with 0755, adds the file and lowers the mode
// afterwards.
void make_folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(mode));
}

// Each folder is made three times alike: for the real round trip, for
// recdump -c and for recdump -c -f, whose verdicts must both be the round trip's.
void expect_guard_matches(const folder_case& c) {
  SCOPED_TRACE(c.what);
  scratch_dir files;
  files.write("schema.txt", test_schema);
  // The file item's name is the row's name, and its bytes "attached" differ from the "older" that
  // make_file writes, so the round trip comes out exact only if the save really took place.
  files.write("guide.bin", guide_of({alpha(label(c.name) + data("attached"))}));
  std::array<scratch_dir, 3> folders;
  // The folders are prepared before the umask changes; otherwise a umask such as 0777 would also
  // strip the folders that prepare creates.
  for (const scratch_dir& folder : folders) c.prepare(folder.path());
  // The umask belongs to the process and is inherited by the programs it starts, which is how it
  // reaches recdump. The old one is kept and put back after the last run, so that neither the next
  // row nor its files are affected.
  const mode_t before = umask(c.umask);
  const bool exact = round_trip_is_exact(folders[0].path(), files);
  const bool checked = guard_says_exact(folders[1].path(), files, false);
  const bool checked_saving = guard_says_exact(folders[2].path(), files, true);
  umask(before);
  // The measured round trip is held against the row first. If the two differ, the row or the
  // machine is at odds with the test, and the agreement checked below says little about the state
  // named.
  EXPECT_EQ(exact, c.exact) << "the row does not make the state it names";
  EXPECT_EQ(checked, exact) << "recdump -c";
  EXPECT_EQ(checked_saving, exact) << "recdump -c -f";
}

TEST(GuardMatchesTheRoundTrip, InEachFolderState) {
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not stop root: tests/unprivileged.sh runs this as nobody";
  const auto nothing = [](const fs::path&) {};
  // "././…/x": the longest name that open takes has PATH_MAX - 1 bytes; -f
  // would save the longer one too, as x, where recpack cannot open it.
  std::string longest = "x";
  while (longest.size() < PATH_MAX - 1) longest.insert(0, "./");
  // Saving needs a folder that may be written and searched, and an older file under the name must
  // be writable too: 0555 and 0666 folders fail, 0333 is enough. For the longest name, "x" grows
  // by two characters a step, so with a PATH_MAX of 4096 it stops at exactly 4095, and one more
  // "./" makes 4097. A umask of 0377 leaves the owner the read bit, which is all recpack needs,
  // while 0777 leaves none and the saved file cannot be read back.
  const std::vector<folder_case> cases = {
      {"a folder that may be written", "x", nothing, true},
      {"a read-only folder, for a new file", "ro/x", [](const fs::path& d) { make_folder(d / "ro", 0555); },
       false},
      {"a read-only folder holding the file", "ro/x",
       [](const fs::path& d) {
         // The folder stays writable until the file is in it. The file itself may be written, so
         // the result is false on account of the folder's mode alone.
         make_folder(d / "ro", 0755);
         make_file(d / "ro/x", 0644);
         fs::permissions(d / "ro", fs::perms(0555));
       },
       false},
      {"a current directory that may not be written, holding the file", "x",
       [](const fs::path& d) {
         // Here the current directory itself loses its write permission, so the file has to be
         // made first. Its own mode would allow writing.
         make_file(d / "x", 0644);
         fs::permissions(d, fs::perms(0555));
       },
       false},
      {"a file without write permission", "x", [](const fs::path& d) { make_file(d / "x", 0444); }, false},
      {"a file without write permission in a folder", "sub/x",
       [](const fs::path& d) {
         // The other way round from the read-only folders: the folder allows everything, and the
         // file, which its owner may read but not write, is what makes the result false.
         make_folder(d / "sub", 0755);
         make_file(d / "sub/x", 0400);
       },
       false},
      {"a folder without search permission", "ns/x", [](const fs::path& d) { make_folder(d / "ns", 0666); },
       false},
      {"a folder that may be searched but not listed", "sx/x",
       [](const fs::path& d) { make_folder(d / "sx", 0333); }, true},
      {"a name two bytes longer than open takes", "./" + longest, nothing, false},
      {"a name as long as open takes", longest, nothing, true},
      {"a folder named tmpfile.dat, and the name in it", "tmpfile.dat/x",
       [](const fs::path& d) { make_folder(d / "tmpfile.dat", 0755); }, true},
      {"a umask that leaves the owner no bits", "x", nothing, false, 0777},
      {"a umask that leaves the owner the read bit alone", "x", nothing, true, 0377},
  };
  for (const folder_case& c : cases) expect_guard_matches(c);
}

// A sticky folder where a file of another user stands under the name, which
// the caller may write but not take away. Only root can make one for
// another user: tests/unprivileged.sh does, and names it.
TEST(GuardMatchesTheRoundTrip, InAStickyFolderWithAnotherUsersFile) {
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not stop root: tests/unprivileged.sh runs this as nobody";
  const char* sticky = std::getenv("STICKY_FOLDER_WITH_OTHERS_FILE");
  if (sticky == nullptr) GTEST_SKIP() << "no sticky folder with another user's file was made for this run";
  struct stat others {};
  // lstat looks at the entry itself and not at what a link would lead to. If the file is missing
  // the test stops here, as the results below would be about a new file.
  ASSERT_EQ(lstat((fs::path(sticky) / "others").c_str(), &others), 0);
  // In a sticky folder the owner of a file may still rename over it. If the file were the caller's
  // own, the save would succeed and the case would not be tested.
  ASSERT_NE(others.st_uid, geteuid());
  scratch_dir files;
  files.write("schema.txt", test_schema);
  files.write("guide.bin", guide_of({alpha(label("others") + data("attached"))}));
  // One folder serves for all the runs, unlike in expect_guard_matches, since a test without
  // root's rights cannot make more of them. That works because no run is able to replace the file,
  // which the comparison of its content further down confirms.
  const bool exact = round_trip_is_exact(sticky, files);
  EXPECT_FALSE(exact);
  EXPECT_EQ(guard_says_exact(sticky, files, false), exact);
  EXPECT_EQ(guard_says_exact(sticky, files, true), exact);
  // The other user's file must come through all three runs unchanged, the two with -f among them:
  // a save that is refused may not leave it emptied or half written.
  EXPECT_EQ(read_file(fs::path(sticky) / "others"), "older\n");

  // Both name the error that the rename over the other user's file meets.
  run_options how;
  how.cwd = sticky;
  how.env.emplace("KAPLO_SCHEMA", (files / "schema.txt").string());
  const std::string guide = (files / "guide.bin").string();
  EXPECT_EQ(run({recdump_path(), "-f", guide}, {}, how).err, "others: Operation not permitted\n");
  EXPECT_EQ(run({recdump_path(), "-c", guide}, {}, how).err,
            guide +
                ": record at 0x5 (listing line 5): data: the attached file cannot be saved as \"others\": "
                "Operation not permitted\n");
}

// What the folder or the umask forbids, as -f reports it and as the guard names it.
TEST(GuardMatchesTheRoundTrip, NamesWhatTheFolderForbids) {
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not stop root: tests/unprivileged.sh runs this as nobody";
  // The two texts differ in more than their start. A read-only folder is an error for both, but
  // with umask 0777 the save itself succeeds, so -f says nothing and ends with 0, while the guard
  // reports that recpack could not read the file afterwards.
  struct {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> prepare;
    mode_t umask;
    std::string saving_err;    // of recdump -f
    std::string checking_err;  // of recdump -c, after "guide.bin: record at 0x5 (listing line 5): data: "
  } const cases[] = {
      {"a read-only folder holding the file", "ro/x",
       [](const fs::path& d) {
         make_folder(d / "ro", 0755);
         make_file(d / "ro/x", 0644);
         fs::permissions(d / "ro", fs::perms(0555));
       },
       022, "ro/x: Permission denied\n",
       "the attached file cannot be saved as \"ro/x\": Permission denied\n"},
      {"a umask that leaves the owner no bits", "x", [](const fs::path&) {}, 0777, "",
       "the attached file is saved as \"x\" with the permission bits 0000: recpack cannot read it back\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<scratch_dir, 2> folders;
    for (const scratch_dir& folder : folders) {
      // Both files are written before prepare is called, as prepare may take away the permission
      // to write in the folder.
      folder.write("schema.txt", test_schema);
      folder.write("guide.bin", guide_of({alpha(label(c.name) + data("attached"))}));
      c.prepare(folder.path());
    }
    const mode_t before = umask(c.umask);
    // The folder is already set up, so this guard_case only carries the options to dump. The
    // schema is repeated because options come after it in the order of the fields.
    const run_result saved = dump(folders[0], guard_case{"", "", "", 0, test_schema, {"-f"}}, false);
    const run_result checked = dump(folders[1], guard_case{"", "", "", 0}, true);
    umask(before);
    EXPECT_EQ(saved.err, c.saving_err);
    // An empty text means that the save went through, so the expected status follows from it: 0
    // for the umask row, 1 for the read-only folder.
    EXPECT_EQ(saved.status, c.saving_err.empty() ? 0 : 1);
    EXPECT_EQ(checked.err, "guide.bin: record at 0x5 (listing line 5): data: " + c.checking_err);
    EXPECT_EQ(checked.status, 1);
  }
}

}  // namespace
