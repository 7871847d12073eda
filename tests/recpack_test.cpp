// recpack end to end: listings in, exact guide file bytes, messages and
// exit status out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "guide.h"
#include "random.h"
#include "run.h"
#include "usage.h"

namespace {

// Type 5 T and type 7 S carry the attributes the cases need; type 70 U takes
// two bytes as a record type and one as a subrecord type.
constexpr std::string_view schema_text =
    "# number\tname\tattribute\tname\tkind\n"
    "5\tT\t1\tcount\tint\n"
    "5\tT\t2\ttitle\tstring\n"
    "5\tT\t3\tref\tobject\n"
    "5\tT\t4\tdata\tfile\n"
    "5\tT\t0\tzero\tint\n"
    "5\tT\t63\ttop\tint\n"
    "5\tT\t64\thigh\tint\n"
    "5\tT\t65\thightitle\tstring\n"
    "7\tS\t0\tname\tstring\n"
    "7\tS\t1\tsize\tint\n"
    "70\tU\t1\tflag\tint\n";

// A whole record around body: the length field, body, the terminator.
std::string closed_record(std::string_view body) { return framed(std::string(body) + '\0'); }

// Takes the body without its length field and final zero byte, as closed_record adds both. The
// body "00 05 00 00" is four bytes and the terminator makes five, so the whole record reads 00 00
// 00 05 00 05 00 00 00.
std::string record_hex(std::string_view body_hex) { return closed_record(hex_bytes(body_hex)); }

// The header of "T/0/0/0 {": header byte 0, type 5, header integers 0 and 0.
constexpr std::string_view t_header = "00 05 00 00 ";

// raw is the input line as it was read, with its own line feed if it had one, and one more line
// feed follows it. A refused "x\n" therefore ends the message with a blank line, while an "x" at
// the very end of the input does not.
std::string parse_error(int line, std::string_view reason, std::string_view raw) {
  return "parse error at line " + std::to_string(line) + ": " + std::string(reason) + "\n\t" +
         std::string(raw) + "\n";
}

// What plain recpack says of a line whose meaning it guessed.
std::string warning(int line, std::string_view text) {
  // The prefix is the one used when the listing comes from standard input. For a listing given by
  // name, named_warnings rewrites it.
  return "recpack: standard input:" + std::to_string(line) + ": " + std::string(text) + "\n";
}

// Said of every listing that packs without a guide-type line, as most of
// the cases here do.
const std::string no_guide_type = "recpack: no guide-type line: the output is not a guide file\n";

// out holds raw bytes and err the whole of standard error, both compared in full. A case that
// fails can still expect output, as records closed before the error stay written.
struct pack_case {
  std::string name;
  std::string listing;
  std::string out;
  std::string err;
  int status = 0;
};

// A listing without a guide-type line that packs; warnings: what is said of
// its lines before that.
pack_case packs(std::string name, std::string listing, std::string out, const std::string& warnings = "") {
  // The note about the missing guide-type line is added after the warnings because it is said once
  // the whole listing has been read. Callers pass just the warnings about lines and must not
  // repeat the note.
  return {std::move(name), std::move(listing), std::move(out), warnings + no_guide_type, 0};
}

// A listing with a guide-type line that packs.
pack_case packs_guide_file(std::string name, std::string listing, std::string out,
                           std::string warnings = "") {
  // Nothing is added to warnings here, so it must be the complete standard error. A guide-type
  // line anywhere in the listing is enough to keep the closing note away, even one inside a
  // record, where a different warning is expected.
  return {std::move(name), std::move(listing), std::move(out), std::move(warnings), 0};
}

// err is the complete standard error. No note about a missing guide-type line is added, since a
// run that stops at an error does not get as far as saying it, even when the listing has no such
// line.
pack_case fails(std::string name, std::string listing, std::string out, std::string err) {
  return {std::move(name), std::move(listing), std::move(out), std::move(err), 1};
}

// An item line alone in a record of type T, packed; guess: what is said of
// the line, if anything.
pack_case item_packs(std::string line, std::string_view items_hex, std::string_view guess = {}) {
  return packs(line, "T/0/0/0 {\n" + line + "\n}\n",
               record_hex(std::string(t_header) + std::string(items_hex)),
               guess.empty() ? "" : warning(2, guess));
}

// An item line alone in a record of type T, refused; stderr_before comes
// ahead of the parse error.
pack_case item_fails(std::string line, std::string_view reason, std::string stderr_before = "") {
  // The output is expected to be empty because the record around the item is never closed, and an
  // open record's bytes are not written. The message repeats the item with its line feed, so line
  // must be a single line without one.
  return fails(line, "T/0/0/0 {\n" + line + "\n}\n", "", stderr_before + parse_error(2, reason, line + "\n"));
}

// Each test gets a new folder with its own schema.txt, and the program runs inside that folder.
// Listings can therefore name attached files by bare names such as "f.bin", and files written by
// one test do not reach another.
class Recpack : public ::testing::Test {
 protected:
  Recpack() { dir.write("schema.txt", schema_text); }

  // Runs the program once. The listing goes to standard input even when options name a file to
  // read, which lets a test show that standard input is then ignored. how is taken by value
  // because the defaults are filled in below.
  run_result pack(std::string_view listing, const std::vector<std::string>& options = {},
                  run_options how = {}) const {
    std::vector<std::string> argv{recpack_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (how.cwd.empty()) how.cwd = dir.path();
    // A KAPLO_SCHEMA set in the environment of whoever runs the tests would choose another schema
    // and change the results, so it is removed. A test that sets the variable itself keeps its
    // value.
    if (!how.env.contains("KAPLO_SCHEMA")) how.unset_env.push_back("KAPLO_SCHEMA");
    return run(argv, listing, how);
  }

  // Output is compared as hex so that a mismatch prints readable bytes. The checks do not stop at
  // a failure, so one broken case still lets the rest of the table run, and the name tells which
  // case it was. The cases share the folder, including files a test made before the call.
  void expect_cases(const std::vector<pack_case>& cases) const {
    for (const auto& c : cases) {
      const run_result result = pack(c.listing);
      EXPECT_EQ(to_hex(result.out), to_hex(c.out)) << c.name;
      EXPECT_EQ(result.err, c.err) << c.name;
      EXPECT_EQ(result.status, c.status) << c.name;
    }
  }

  // A file of size bytes whose content tells its positions apart.
  std::string make_file(std::string_view name, size_t size) const {
    std::string content(size, '\0');
    // 251 is prime, so the first 251 bytes all differ and the pattern then repeats: positions 0, 1
    // and 36 hold 0, 7 and 1. As the period is no power of two, content shifted or swapped by a
    // usual block size shows up as a difference.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
    dir.write(name, content);
    return content;
  }

  scratch_dir dir;
};

// The length field counts what follows it, terminator included. For "U/1/-1/64" that is 01 for the
// header byte, 80 46 for type 70, 7F for -1, 80 40 for 64 and the final 00, seven bytes in all. A
// subrecord begins with a zero byte and then its type in a single byte, so type 70 is 46 there.
TEST_F(Recpack, FramesRecordsAndSubrecords) {
  // Subrecords do not nest: a second subrecord line simply starts the next one, and a closing line
  // adds no byte and does not return to the record. A later item is therefore looked up in the
  // subrecord's type, which is why "size" is accepted after the closing line and "count" is
  // refused. The number of fields is checked before the type name, so "X/0/0 {" is a bad record
  // start.
  expect_cases({
      packs("empty record", "T/0/0/0 {\n}\n", hex_bytes("00 00 00 05 00 05 00 00 00")),
      packs("two-byte type and numbers", "U/1/-1/64 {\n}\n", hex_bytes("00 00 00 07 01 80 46 7F 80 40 00")),
      packs("empty subrecords", "T/0/0/0 {\n\tSubrecord S/1 {\n\t}\n\tSubrecord S/2 {\n\t}\n}\n",
            hex_bytes("00 00 00 0B 00 05 00 00 00 07 01 00 07 02 00")),
      packs("runs of slashes", "T//0/0/0 {\n}\n", hex_bytes("00 00 00 05 00 05 00 00 00"),
            warning(1, "record line \"T//0/0/0 {\" packed as T/0/0/0")),
      packs("leading slash", "/T/0/0/0 {\n}\n", hex_bytes("00 00 00 05 00 05 00 00 00"),
            warning(1, "record line \"/T/0/0/0 {\" packed as T/0/0/0")),
      packs("fifth field ignored", "T/0/0/0/9 {\n}\n", hex_bytes("00 00 00 05 00 05 00 00 00"),
            warning(1, "record line \"T/0/0/0/9 {\" packed as T/0/0/0")),
      packs("header byte 300", "T/300/0/0 {\n}\n", record_hex("2C 05 00 00"),
            warning(1, "number \"300\" packed as 44")),
      packs("header byte -1", "T/-1/0/0 {\n}\n", record_hex("FF 05 00 00"),
            warning(1, "number \"-1\" packed as 255")),
      packs("lenient header numbers", "T/ +7x/abc/-99999999999 {\n}\n", record_hex("07 05 00 F0 80 00 00 00"),
            warning(1, "number \" +7x\" packed as 7")),
      packs("header integer edges", "T/0/2147483647/-2147483648 {\n}\n",
            record_hex("00 05 F0 7F FF FF FF F0 80 00 00 00")),
      packs("subrecord of a two-byte record type", "T/0/0/0 {\n\tSubrecord U/3 {\n\t}\n}\n",
            record_hex("00 05 00 00 00 46 03")),
      packs("subrecord integer", "T/0/0/0 {\n\tSubrecord S/-8192 {\n\t}\n}\n",
            record_hex("00 05 00 00 00 07 DF E0 00")),
      packs("subrecord line inside a subrecord begins the next",
            "T/0/0/0 {\n\tSubrecord S/1 {\n\t\tSubrecord S/2 {\n}\n",
            record_hex("00 05 00 00 00 07 01 00 07 02")),
      packs("items after a subrecord closing line stay in it",
            "T/0/0/0 {\n\tcount: 1\n\tSubrecord S/1 {\n\t\tsize: 3\n\t}\n\tsize: 4\n}\n",
            record_hex("00 05 00 00 04 01 00 07 01 04 03 04 04"),
            warning(6, "item line after the subrecord's closing line: packed in subrecord S")),
      packs("records follow one another", "T/1/0/0 {\n}\nU/2/0/0 {\n\tflag: 9\n}\n",
            record_hex("01 05 00 00") + record_hex("02 80 46 00 00 04 09")),
      fails("too few fields", "T/0/0 {\n}\n", "", parse_error(1, "bad record start", "T/0/0 {\n")),
      fails("too few fields before an unknown name", "X/0/0 {\n", "",
            parse_error(1, "bad record start", "X/0/0 {\n")),
      fails("name with a leading blank", " T/0/0/0 {\n", "",
            parse_error(1, "unknown record type", " T/0/0/0 {\n")),
      fails("name in another case", "t/0/0/0 {\n", "", parse_error(1, "unknown record type", "t/0/0/0 {\n")),
      fails("subrecord without slash", "T/0/0/0 {\n\tSubrecord S {\n", "",
            parse_error(2, "bad subrecord", "\tSubrecord S {\n")),
      fails("subrecord name with a leading blank", "T/0/0/0 {\n\tSubrecord  S/3 {\n", "",
            parse_error(2, "bad subrecord type", "\tSubrecord  S/3 {\n")),
      fails("unknown subrecord type", "T/0/0/0 {\n\tSubrecord X/3 {\n", "",
            parse_error(2, "bad subrecord type", "\tSubrecord X/3 {\n")),
      fails("item named from the subrecord's type after its closing line",
            "T/0/0/0 {\n\tSubrecord S/1 {\n\t}\n\tcount: 1\n}\n", "",
            "unknown attr=[count]\n" + parse_error(4, "unknown attribute", "\tcount: 1\n")),
  });
}

// The guide-type byte goes out as soon as its line is met, while a record is held back until it
// closes. A guide-type line inside a record thus puts its byte ahead of that record's bytes, as 09
// before the empty record shows.
TEST_F(Recpack, WritesEachGuideTypeByteWhereItsLineStands) {
  const std::string empty_record = hex_bytes("00 00 00 05 00 05 00 00 00");
  // Ten characters, "Guide type", make the line a guide-type line, but the number is read after
  // eleven. "Guide type: 7" leaves " 7" and gives 7, "Guide type5" leaves nothing and gives 0, and
  // "Guide types=3" leaves "=3", which also gives 0. Values are cut to one byte, so 300 becomes
  // 300 - 256 = 44 and -1 becomes 255.
  expect_cases({
      packs_guide_file("the listing's form", "Guide type=2\n\nT/0/0/0 {\n}\n",
                       hex_bytes("02") + empty_record),
      packs("no guide-type line", "T/0/0/0 {\n}\n", empty_record),
      packs_guide_file("alone", "Guide type=2\n", hex_bytes("02")),
      packs_guide_file("300", "Guide type=300\n", hex_bytes("2C"), warning(1, "number \"300\" packed as 44")),
      packs_guide_file("-1", "Guide type=-1\n", hex_bytes("FF"), warning(1, "number \"-1\" packed as 255")),
      packs_guide_file("digits then a letter", "Guide type=7x\n", hex_bytes("07"),
                       warning(1, "number \"7x\" packed as 7")),
      packs_guide_file(
          "colon and blank for the equals sign", "Guide type: 7\n", hex_bytes("07"),
          warning(1, "guide-type line does not begin with \"Guide type=\": its byte packed as 7")),
      packs_guide_file(
          "the ten characters alone", "Guide type\n", hex_bytes("00"),
          warning(1, "guide-type line does not begin with \"Guide type=\": its byte packed as 0")),
      packs_guide_file(
          "its only digit skipped", "Guide type5\n", hex_bytes("00"),
          warning(1, "guide-type line does not begin with \"Guide type=\": its byte packed as 0")),
      packs_guide_file(
          "an s before the equals sign", "Guide types=3\n", hex_bytes("00"),
          warning(1, "guide-type line does not begin with \"Guide type=\": its byte packed as 0")),
      packs_guide_file("no newline at the end", "Guide type=9", hex_bytes("09")),
      packs_guide_file("two lines", "Guide type=1\nT/0/0/0 {\n}\nGuide type=2\nT/0/0/0 {\n}\n",
                       hex_bytes("01") + empty_record + hex_bytes("02") + empty_record,
                       warning(4, "second guide-type line (the first is line 1): its byte 2 is written too")),
      packs_guide_file(
          "inside a record, before that record's bytes", "T/0/0/0 {\nGuide type=9\n}\n",
          hex_bytes("09") + empty_record,
          warning(2, "guide-type line after the first record (line 1): the output is not a guide file")),
      packs_guide_file("inside a record after items",
                       "Guide type=1\nT/0/0/0 {\n\tcount: 5\nGuide type=9\n}\n",
                       hex_bytes("01 09") + record_hex("00 05 00 00 04 05"),
                       warning(4, "second guide-type line (the first is line 1): its byte 9 is written too")),
  });
}

// The cases hold lines that fit more than one kind, so they fix which test wins. A "}" in the
// first column beats a later "Subrecord ", a guide-type line beats its closing brace, and
// "Subrecord " inside a value beats the item. Reordering the tests in the program would change
// bytes here.
TEST_F(Recpack, ClassifiesLinesInItsFixedOrder) {
  // A line that fits no other kind is tried as a record line, which is why stray text gets "bad
  // record start" or, with enough slashes, "unknown record type". A comment sign counts in the
  // first column alone. A carriage return stays the last character, so "\t}\r" no longer ends in a
  // brace and falls through in the same way.
  expect_cases({
      packs("comments and empty lines skipped", "# head\n\nT/0/0/0 {\n# inside\n\n\tcount: 1\n#\n}\n\n",
            record_hex("00 05 00 00 04 01")),
      packs("a line beginning with } ends the record whatever follows", "T/0/0/0 {\n}garbage: Subrecord x\n",
            record_hex("00 05 00 00"), warning(2, "text \"garbage: Subrecord x\" after \"}\" ignored")),
      packs("a subrecord closing line adds nothing", "T/0/0/0 {\n\t}\n  text }\n}\n",
            record_hex("00 05 00 00"),
            warning(2, "subrecord closing line with no subrecord open: ignored") +
                warning(3, "text \"text \" before \"}\" ignored")),
      packs("Subrecord in an item's value makes a subrecord line", "T/0/0/0 {\n\ttitle: {Subrecord S/3}\n}\n",
            record_hex("00 05 00 00 00 07 03"),
            warning(2, "text \"title: {\" before \"Subrecord \" ignored")),
      packs_guide_file(
          "a guide-type line ending in a brace", "T/0/0/0 {\nGuide type=}\n}\n",
          hex_bytes("00") + record_hex("00 05 00 00"),
          warning(2, "guide-type line after the first record (line 1): the output is not a guide file")),
      fails("a comment sign after a tab is no comment", "T/0/0/0 {\n\t# note\n}\n", "",
            parse_error(2, "bad record start", "\t# note\n")),
      fails("a comment sign after blanks, with four fields", "T/0/0/0 {\n  # a/b/c/d\n}\n", "",
            parse_error(2, "unknown record type", "  # a/b/c/d\n")),
      fails("a line of blanks is no empty line", "T/0/0/0 {\n   \n}\n", "",
            parse_error(2, "bad record start", "   \n")),
      fails("carriage returns stay on the line", "T/0/0/0 {\r\n\tSubrecord S/1 {\r\n\t}\r\n}\r\n", "",
            warning(1, "carriage return before the line feed: kept as part of the line") +
                warning(2, "carriage return before the line feed: kept as part of the line") +
                warning(3, "carriage return before the line feed: kept as part of the line") +
                parse_error(3, "bad record start", "\t}\r\n")),
      fails("x as the first line", "x\n", "", "parse error at line 1: bad record start\n\tx\n\n"),
      fails("x without a newline", "x", "", "parse error at line 1: bad record start\n\tx\n"),
  });
}

TEST_F(Recpack, CountsSkippedLinesButNotStringContinuations) {
  const std::string long_comment_1021 = "#" + std::string(1020, 'c');
  const std::string long_comment_1022 = "#" + std::string(1021, 'c');
  expect_cases({
      fails("after three skipped lines", "\n#c\n\nx\n", "", parse_error(4, "bad record start", "x\n")),
      fails("after comments inside a record", "T/0/0/0 {\n# a\n\n# b\n\tbogus: 1\n}\n", "",
            "unknown attr=[bogus]\n" + parse_error(5, "unknown attribute", "\tbogus: 1\n")),
      fails("after a string over four lines", "T/0/0/0 {\n\ttitle: {a\nb\nc\nd}\nx\n}\n", "",
            warning(2, "string joined over 4 lines, without their line feeds: packed as \"abcd\"") +
                parse_error(3, "bad record start", "x\n")),
      fails("a line of 1021 characters is one line", "T/0/0/0 {\n" + long_comment_1021 + "\nx\n", "",
            parse_error(3, "bad record start", "x\n")),
      fails("a line of 1022 characters and its newline are two", "T/0/0/0 {\n" + long_comment_1022 + "\nx\n",
            "", parse_error(4, "bad record start", "x\n")),
      fails("the rest of a long comment is a line of its own", "#" + std::string(1499, 'a') + "\n", "",
            warning(1, "line longer than 1022 characters: the rest is read as a line of its own") +
                parse_error(2, "bad record start", std::string(478, 'a') + "\n")),
      fails("a long string line counts once", "T/0/0/0 {\n\ttitle: {" + std::string(2500, 'a') + "}\nx\n", "",
            parse_error(3, "bad record start", "x\n")),
  });
}

// The tag byte is the attribute number times four plus the kind, which is 0 for an integer:
// attribute 1 gives 04 and attribute 63 gives FC. A line with several values repeats the tag
// before each one.
TEST_F(Recpack, EncodesIntegerItems) {
  // The leading bits of an integer give its width. One byte holds -63 to 63, two hold up to 8191,
  // three up to 1048575, four up to 134217727, and beyond that F0 is followed by 32 bits. The
  // lowest value that would fit a width goes to the next one, so -64 is BF C0. Numbers outside 32
  // bits are held at the nearest limit, and where a line holds two such guesses the first is the
  // one reported.
  expect_cases({
      item_packs("\tcount: 5", "04 05"),
      item_packs("\tcount: 1 -1 64", "04 01 04 7F 04 80 40"),
      item_packs("\tcount: 7x", "04 07", "number \"7x\" packed as 7"),
      item_packs("\tcount: abc", "04 00", "number \"abc\" packed as 0"),
      item_packs("\tcount: 1\t2", "04 01", "number \"1\\t2\" packed as 1"),
      item_packs("\tcount:15", "04 05", "character \"1\" after the colon skipped: the value read is \"5\""),
      item_packs("\tcount:5", "", "character \"5\" after the colon skipped: the value read is \"\""),
      item_packs("\tcount:", "", "item line without a value: no item packed"),
      item_packs("\tcount: ", "", "item line without a value: no item packed"),
      item_packs("\tcount:    ", "", "item line without a value: no item packed"),
      item_packs("\tcount:  8   -8  ", "04 08 04 78"),
      item_packs("\tcount: 123456789x 1234567890  -5", "04 E7 5B CD 15 04 F0 49 96 02 D2 04 7B",
                 "number \"123456789x\" packed as 123456789"),
      item_packs("count: 5", "04 05"),
      item_packs("\t\t  count: 5", "04 05"),
      item_packs("\tcount: 63 -63 -64 8191 -8192 1048575 -1048576",
                 "04 3F 04 41 04 BF C0 04 9F FF 04 DF E0 00 04 CF FF FF 04 EF F0 00 00"),
      item_packs("\tcount: 134217727 134217728 -134217728",
                 "04 E7 FF FF FF 04 F0 08 00 00 00 04 F0 F8 00 00 00"),
      item_packs("\tcount: 2147483647 -2147483648 2147483648 -99999999999",
                 "04 F0 7F FF FF FF 04 F0 80 00 00 00 04 F0 7F FF FF FF 04 F0 80 00 00 00",
                 "number \"2147483648\" packed as 2147483647"),
      item_packs("\ttop: 1", "FC 01"),
      item_fails("\tcount : 5", "unknown attribute", "unknown attr=[count ]\n"),
      item_fails("\tCount: 5", "unknown attribute", "unknown attr=[Count]\n"),
      item_fails("\tsize: 5", "unknown attribute", "unknown attr=[size]\n"),
  });
}

// A string is tag 09 for attribute 2 of kind 1, its length as an integer, then its bytes: 2000 is
// 87 D0. It ends at a line whose last character is "}", so braces further in are kept. The last
// character is what gets dropped, which is why "{abc} " with a blank at the end packs as "abc}".
TEST_F(Recpack, EncodesStringItems) {
  // Together with the nine characters of "\ttitle: {" this is longer than the 1022 characters of
  // one read, so the line has to be put together from two reads.
  const std::string long_text(2000, 'a');
  // The first brace comes 1500 characters into the value, beyond the first read, and the real end
  // is another 101 characters on. The length expected is 1601, written 86 41.
  const std::string brace_beyond_first_read = std::string(1500, 'b') + "}" + std::string(100, 'c');
  // Joined lines lose their line feeds but nothing else, and nothing in them is dispatched, so "#
  // not a comment" and "Guide type=1" become text. The line of 9 + 1012 + 1 = 1022 characters
  // exactly fills a read and has no line feed, and its brace must still close the string: the
  // error expected is the open record, not the string.
  expect_cases({
      item_packs("\ttitle: {abc}", "09 03 61 62 63"),
      item_packs("\ttitle: {}", "09 00"),
      item_packs("\ttitle: {a}b}", "09 03 61 7D 62"),
      item_packs("\ttitle: {abc} ", "09 04 61 62 63 7D",
                 "text \" \" after the closing \"}\": the string packed as \"abc}\""),
      item_packs("\ttitle:_{abc}", "09 03 61 62 63",
                 "character \"_\" after the colon skipped: the value read is \"{abc}\""),
      item_packs("\ttitle: {ab:c/d #e}", "09 09 " + to_hex("ab:c/d #e")),
      item_packs("\ttitle: {ab\ncd}", "09 04 61 62 63 64",
                 "string joined over 2 lines, without their line feeds: packed as \"abcd\""),
      item_packs("\ttitle: {ab\n}", "09 02 61 62",
                 "string joined over 2 lines, without their line feeds: packed as \"ab\""),
      item_packs("\ttitle: {a\n\n# not a comment\nGuide type=1\n\tSubrecord S/1 {\n}",
                 "09 2C " + to_hex("a# not a commentGuide type=1\tSubrecord S/1 {"),
                 "string joined over 6 lines, without their line feeds: packed as "
                 "\"a# not a commentGuide type=1\\tSubrecord S...\""),
      item_packs("\ttitle: {a\r\nb\r}", "09 04 61 0D 62 0D",
                 "carriage return before the line feed: kept as part of the line"),
      packs("a string line longer than one read", "T/0/0/0 {\n\ttitle: {" + long_text + "}\n}\n",
            closed_record(hex_bytes(std::string(t_header) + "09 87 D0") + long_text)),
      packs("a continuation line longer than one read", "T/0/0/0 {\n\ttitle: {ab\n" + long_text + "}\n}\n",
            closed_record(hex_bytes(std::string(t_header) + "09 87 D2 61 62") + long_text),
            warning(2, "string joined over 2 lines, without their line feeds: packed as \"ab" +
                           std::string(38, 'a') + "...\"")),
      packs("a brace past the first read of a long line",
            "T/0/0/0 {\n\ttitle: {" + brace_beyond_first_read + "}\n}\n",
            closed_record(hex_bytes(std::string(t_header) + "09 86 41") + brace_beyond_first_read)),
      // A "}" early in a line longer than one read must not end the string before its line does.
      packs("a brace inside the first read of a long line", "T/0/0/0 {\n\ttitle: {a}" + long_text + "}\n}\n",
            closed_record(hex_bytes(std::string(t_header) + "09 87 D2") + "a}" + long_text)),
      packs("a brace inside the first read of a long continuation line",
            "T/0/0/0 {\n\ttitle: {ab\nc}" + long_text + "}\n}\n",
            closed_record(hex_bytes(std::string(t_header) + "09 87 D4") + "abc}" + long_text),
            warning(2, "string joined over 2 lines, without their line feeds: packed as \"abc}" +
                           std::string(36, 'a') + "...\"")),
      // A line is its text up to its first zero byte; the rest of it, line feed included, is not read as more
      // string.
      packs("a zero byte after the brace", "T/0/0/0 {\n" + std::string("\ttitle: {ab}\0x}", 15) + "\n}\n",
            record_hex(std::string(t_header) + "09 02 61 62"),
            warning(2, "zero byte in the line: the rest of the line is dropped")),
      packs("a zero byte in a continuation line",
            "T/0/0/0 {\n\ttitle: {ab\n" + std::string("cd}\0x", 6) + "\n}\n",
            record_hex(std::string(t_header) + "09 04 61 62 63 64"),
            warning(2, "zero byte in the line: the rest of the line is dropped")),
      fails("a string line cut by the read limit at the end of the input",
            "T/0/0/0 {\n\ttitle: {" + std::string(1012, 'a') + "}", "",
            parse_error(1, "record not closed at end of input", "T/0/0/0 {\n")),
      item_fails("\ttitle: abc", "doesn't look like a string"),
      item_fails("\ttitle:  {abc}", "doesn't look like a string"),
      item_fails("\ttitle:", "doesn't look like a string"),
      fails("a string not ended before the end of the input", "T/0/0/0 {\n\ttitle: {abc\n", "",
            parse_error(2, "error during multi-line string", "\ttitle: {abc\n")),
      fails("a string not ended over several lines", "T/0/0/0 {\n\ttitle: {abc\ndef\n\n", "",
            parse_error(2, "error during multi-line string", "\ttitle: {abc\n")),
      fails("a string not ended, without a final newline", "T/0/0/0 {\n\ttitle: {abc", "",
            parse_error(2, "error during multi-line string", "\ttitle: {abc")),
  });
}

// recpack reads its input in large blocks; zero bytes, which end what is
// read of a line, must do so wherever they fall among the blocks.
TEST_F(Recpack, ZeroBytesEndTheirLinesAcrossTheInputsBlocks) {
  std::string listing = "T/0/0/0 {\n";
  std::string body = hex_bytes(t_header);
  // Each line with a zero byte gets its warning: the first ten are shown.
  std::string warnings;
  int zero_lines = 0;
  // The lengths of the kept text and of the dropped text repeat after 53 and 41 lines. These
  // periods share no factor, so the zero bytes land at constantly changing distances from the
  // start of a block.
  for (size_t i = 0; i < 6000; ++i) {
    const std::string value(i % 53, 'a');
    listing += "\ttitle: {" + value + "}";
    // Two lines in three get a zero byte, which makes 4000 warnings over 6000 lines. Ten are
    // printed in full and the remaining 3990 are covered by the summary line expected below.
    if (i % 3 != 0) {
      // The run of "z" after the zero byte must not show up in the output. Its line feed must
      // still end the line, or the next item would be swallowed with it.
      listing += std::string(1, '\0') + std::string(i % 41, 'z');
      if (++zero_lines <= 10)
        warnings +=
            warning(static_cast<int>(i) + 2, "zero byte in the line: the rest of the line is dropped");
    }
    listing += "\n";
    body += string_item(tag_byte(2, 1), value);
  }
  listing += "}\n";
  const run_result result = pack(listing);
  EXPECT_EQ(to_hex(result.out), to_hex(closed_record(body)));
  EXPECT_EQ(result.err, warnings + "recpack: 3990 more warnings not shown\n" + no_guide_type);
  EXPECT_EQ(result.status, 0);
}

// A generated listing of lines of every length around the read's most of
// 1022 characters, and of strings over several lines, packs to the same
// bytes wherever the ends of the input's reads fall among its lines: from a
// pipe, which hands over what the writer has written so far, and from a
// file, read in blocks of the reader's own size.
struct listing_and_guide {
  // listing is the input and guide the exact output expected for it, both built in the same pass.
  std::string listing;
  std::string guide;
  std::string warnings;  // what plain recpack says of the strings it joined
};

// Builds the listing and its expected result side by side from one seed, so a failure can be
// repeated from the seed alone. With lines_of_one_read set, each string stays on a single line,
// though that line can still be longer than a read; without it a string takes one to three lines.
listing_and_guide generated_listing(uint64_t seed, bool lines_of_one_read) {
  prng random{seed};
  // Lengths on both sides of one, two and three reads' worth of characters.
  constexpr size_t around_reads[] = {0, 1, 2, 1020, 1021, 1022, 1023, 2042, 2043, 2044, 2045, 3066, 3067};
  // Three lengths in ten come from the table and the rest are short, which varies where the long
  // lines fall. On the last line of a joined string just the brace is added, so a text of 1021
  // characters gives a line of exactly 1022.
  const auto length = [&random, &around_reads] {
    return random.percent(30) ? random.pick(around_reads) : random.below(40);
  };
  // Lower-case letters alone, so the text cannot hold a brace, a comment sign, a carriage return
  // or a zero byte that would change how its line is read.
  const auto text_of = [&random](size_t size) {
    std::string text(size, ' ');
    for (char& c : text) c = static_cast<char>('a' + random.below(26));
    return text;
  };
  listing_and_guide made{"Guide type=2\n", "", ""};
  std::vector<std::string> records;
  // The lines that the dispatch counts: a string's further lines are not.
  int64_t line = 1;
  int64_t joined_strings = 0;
  // 300000 bytes is several times what a Linux pipe holds by default, 64 KiB, so the program
  // cannot receive the listing in a single read from a pipe.
  while (made.listing.size() < 300000) {
    made.listing += "T/0/0/0 {\n";
    // line is moved on as each dispatched line is written, so it holds the number of the line
    // being made. It starts at 1 for the guide-type line, which makes the first record line number
    // 2.
    ++line;
    std::string items;
    // Zero to five entries, so some records are empty and close directly after their header.
    for (uint32_t item = random.below(6); item > 0; --item) {
      ++line;
      if (random.percent(20)) {
        // A comment or empty line: only its first read counts, so none is longer.
        made.listing += random.percent(50) ? "#" + text_of(std::min<size_t>(length(), 1020)) + "\n" : "\n";
      } else if (random.percent(30)) {
        // The same value goes into the listing as decimal text and into items as packed bytes,
        // which makes the expected result independent of the program's own number reading.
        const int32_t value = random.pick(integer_edges);
        made.listing += "\tcount: " + std::to_string(value) + "\n";
        items += tag_byte(1, 0) + integer(value);
      } else {
        std::string value;
        made.listing += "\ttitle: {";
        const uint32_t parts = lines_of_one_read ? 1 : 1 + random.below(3);
        // part counts down to 1 and the last part gets the brace. value collects the parts without
        // the line feeds between them, just as the program joins them. An empty part gives an
        // empty line inside the string, which must not end it.
        for (uint32_t part = parts; part > 0; --part) {
          const std::string text = text_of(length());
          value += text;
          made.listing += text + (part > 1 ? "\n" : "}\n");
        }
        items += string_item(tag_byte(2, 1), value);
        // The counter moves for joined strings alone, because a string on one line gives no
        // warning. It keeps counting past ten, since the summary line needs the total: 25 joined
        // strings would give ten warnings and "15 more".
        if (parts > 1 && ++joined_strings <= 10)
          made.warnings += "recpack: standard input:" + std::to_string(line) + ": string joined over " +
                           std::to_string(parts) + " lines, without their line feeds: packed as \"" +
                           value.substr(0, 40) + (value.size() > 40 ? "..." : "") + "\"\n";
      }
    }
    made.listing += "}\n";
    ++line;
    // The record is added when its closing line has been written, with the item bytes gathered for
    // it. Comment and empty lines have left nothing in items.
    records.push_back(plain_record(5, items));
  }
  if (joined_strings > 10)
    made.warnings += "recpack: " + std::to_string(joined_strings - 10) + " more warnings not shown\n";
  // The guide-type byte for the first line of the listing has to be part of what guide_of returns,
  // as the tests compare the whole output with it.
  made.guide = guide_of(records);
  return made;
}

// Warnings of standard input as they read of a listing named by its operand.
std::string named_warnings(std::string warnings, const std::string& name) {
  const std::string from = "recpack: standard input:";
  const std::string to = "recpack: " + name + ":";
  // The search goes on after the text just put in, so a name that itself held the searched prefix
  // could not be replaced over and over. The summary of warnings not shown has no input name and
  // stays as it is.
  for (size_t at = 0; (at = warnings.find(from, at)) != std::string::npos; at += to.size())
    warnings.replace(at, from.size(), to);
  return warnings;
}

// Three seeds, each with and without strings over several lines. The way in, pipe or file, and the
// option decide where reads end and how lines are fetched, while the bytes expected stay the same
// for all of them.
TEST_F(Recpack, PacksTheSameWhereverTheInputsReadsEnd) {
  for (const uint64_t seed : {1, 2, 3}) {
    for (const bool lines_of_one_read : {false, true}) {
      const listing_and_guide made = generated_listing(seed, lines_of_one_read);
      dir.write("generated.listing", made.listing);
      // Without options the listing comes through standard input. With the operand it is read from
      // the file written above, although the same text is also offered on standard input.
      std::vector<std::vector<std::string>> ways = {{}, {"generated.listing"}};
      // With -c a string ends on its line.
      if (lines_of_one_read) ways.insert(ways.end(), {{"-c"}, {"-c", "generated.listing"}});
      for (const std::vector<std::string>& options : ways) {
        const run_result result = pack(made.listing, options);
        const std::string name =
            "seed " + std::to_string(seed) + (options.empty() ? "" : " " + options.back());
        // The size is compared first and the content by a plain true or false, because a failed
        // comparison of the strings themselves would print hundreds of thousands of bytes.
        EXPECT_EQ(result.out.size(), made.guide.size()) << name;
        EXPECT_TRUE(result.out == made.guide) << name;
        // The input's name in the warnings follows the operand. The last option tells the two
        // apart: with "-c" alone the listing still comes from standard input and the prefix does
        // not change.
        EXPECT_EQ(result.err, !options.empty() && options.back() == "generated.listing"
                                  ? named_warnings(made.warnings, "generated.listing")
                                  : made.warnings)
            << name;
        EXPECT_EQ(result.status, 0) << name;
      }
    }
  }
}

// A line of exactly 1022 characters is cut by its read, and whether it goes
// on is seen only in the next character: when the input's read ends right
// after the cut, that look reads on while the line is still being handled.
// The line's numbers must come out the same wherever that read ends.
TEST_F(Recpack, ReadsOnAfterALineCutAtTheEndOfARead) {
  // Two values followed by blanks up to exactly 1022 characters, so the line feed is left for the
  // next read. Trailing blanks add no value, and a number lost or read twice when the buffer is
  // refilled would change the two items expected.
  std::string padded = "\tcount: 7 -8";
  padded.resize(1022, ' ');
  // Powers of two from 4 KiB to 128 KiB, so that the cut line ends exactly at a block end for
  // whichever of these sizes the reader uses.
  for (const size_t read_end : {4096, 8192, 16384, 32768, 65536, 131072}) {
    std::string listing = "Guide type=2\nT/0/0/0 {\n";
    while (listing.size() + 1022 + 1000 < read_end) listing += "#" + std::string(998, 'c') + "\n";
    // The last filler brings the listing to exactly read_end - 1022, two characters of it being
    // the comment sign and the line feed, so the gap left by the loop must be at least two. For
    // 4096 the loop stops at 3023 characters, and 4096 - 1022 - 3023 - 2 = 49 letters take it to
    // 3074.
    listing += "#" + std::string(read_end - 1022 - listing.size() - 2, 'c') + "\n";
    ASSERT_EQ(listing.size() + 1022, read_end);
    // The line feed that ends the padded line is the first character after read_end, which is the
    // one the program has to fetch while it still works on the line.
    listing += padded + "\n}\n";
    // Enough after it to fill any read that follows.
    for (size_t i = 0; i < 200; ++i) listing += "#" + std::string(998, 'd') + "\n";
    dir.write("cut.listing", listing);
    const std::string expected =
        guide_of({plain_record(5, tag_byte(1, 0) + integer(7) + tag_byte(1, 0) + integer(-8))});
    // The same file is read with and without -c, and both must give the same two items without a
    // word on standard error.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"cut.listing"}, std::vector<std::string>{"-c", "cut.listing"}}) {
      const run_result result = pack("", options);
      EXPECT_EQ(to_hex(result.out), to_hex(expected)) << read_end << " " << options[0];
      EXPECT_EQ(result.err, "") << read_end << " " << options[0];
      EXPECT_EQ(result.status, 0) << read_end << " " << options[0];
    }
  }
}

// A link is tag 0E, for attribute 3 of kind 2, then the type number, the link number and, for link
// number 1, a subnumber. "S/1/2" gives 07 01 02 and "S/9" gives 07 09. The type is an ordinary
// integer here, so U is 80 46, not the single byte of a subrecord. The digits in "Unknown#0a" are
// hexadecimal and give type 10.
TEST_F(Recpack, EncodesLinkItems) {
  expect_cases({
      item_packs("\tref: S/1/2", "0E 07 01 02"),
      item_packs("\tref: S/9", "0E 07 09"),
      item_packs("\tref: S/1/2 S/9", "0E 07 01 02 0E 07 09"),
      item_packs("\tref:  S/1/2   U/-70  ", "0E 07 01 02 0E 80 46 BF BA"),
      item_packs("\tref: /S//9", "0E 07 09", "link \"/S//9\" packed as S/9"),
      item_packs("\tref: S/1/2/5", "0E 07 01 02", "link \"S/1/2/5\" packed as S/1/2"),
      item_packs("\tref: S/1/-2147483648", "0E 07 01 F0 80 00 00 00"),
      item_packs("\tref: Unknown#0a/0", "0E 0A 00"),
      item_packs("\tref: ", "", "item line without a value: no item packed"),
      item_fails("\tref: X/1", "unknown link type"),
      item_fails("\tref: S/1/2 X/9", "unknown link type"),
      item_fails("\tref: s/9", "unknown link type"),
  });
}

// A file item is tag 13, a form byte and the sizes, followed directly by the file's bytes. A block
// count of 1 gives form 01 with the block size alone. Other counts give form 02 with block size
// and count, so 2 blocks of 131072 read 02 C2 00 00 02.
TEST_F(Recpack, AttachesFilesOfBothForms) {
  struct file_case {
    size_t size;
    std::string value;
    std::string fields_hex;  // empty: fails with reason
    // Whether this is empty decides which branch of the loop checks the case. A case that is meant
    // to pass must leave it empty.
    std::string reason;
    std::string guess = "";  // what is said of the line when it packs
    std::string after = "";  // what follows the parse error
  };
  // A count of 0 asks for the count to be worked out: 262144 / 131072 gives 2, and 100 / 100 gives
  // 1, which then takes form 01. 250 bytes do not divide by 100 and are refused with a message
  // that says 131072 whatever the block size was. 65536 times 65536 passes the 32-bit signed range
  // and is refused even though the file is empty.
  const file_case cases[] = {
      {2 * 131072, "File of size 2/131072", "13 02 C2 00 00 02", ""},
      {2 * 131072, "File of size 0/131072", "13 02 C2 00 00 02", "",
       "block count 0 packed as 2, worked out from the file's size"},
      {2 * 131072, "File of size 3/131072", "", "file is of wrong size", "",
       "recpack: f.bin: 262144 bytes, the listing gives 3 × 131072 = 393216\n"},
      {100, "File of size 1/100", "13 01 80 64", ""},
      {100, "File of size 0/100", "13 01 80 64", "",
       "block count 0 packed as 1, worked out from the file's size"},
      {100, "File of size 4/25", "13 02 19 04", ""},
      {100, "File of size 2/100", "", "file is of wrong size", "",
       "recpack: f.bin: 100 bytes, the listing gives 2 × 100 = 200\n"},
      {250, "File of size 0/100", "", "file is not multiple of 131072"},
      {0, "File of size 0/100", "13 02 80 64 00", ""},
      {0, "File of size 1/0", "13 01 00", ""},
      {0, "File of size 3/0", "13 02 00 03", ""},
      {5, "File of size 5/0", "", "file is of wrong size", "", "recpack: f.bin: 5 bytes, the listing gives 5 × 0 = 0\n"},
      {100, "File  of\tsize  1/ 100 and more", "13 01 80 64", "", "number \" 100 and more\" packed as 100"},
      {100, "Fileofsize1/100", "13 01 80 64", ""},
      {100, "File of size +1/+100", "13 01 80 64", "", "number \"+1\" packed as 1"},
      {100, "File of size 01/0100", "13 01 80 64", ""},
      // Mends: values that cannot be read, or sizes the guide file cannot hold.
      {100, "File of size 1 /100", "", "bad file value"},
      {100, "File of size 1/", "", "bad file value"},
      {100, "File of size /100", "", "bad file value"},
      {100, "File of size 1/x", "", "bad file value"},
      {100, "File of size -/100", "", "bad file value"},
      {100, "file of size 1/100", "", "bad file value"},
      {100, "File of size", "", "bad file value"},
      {100, "100 bytes", "", "bad file value"},
      {100, " File of size 1/100", "", "bad file value"},
      {5, "File of size 0/0", "", "block size 0 with block count 0"},
      // No count and no block size say nothing of the size: only an empty file fits them.
      {0, "File of size 0/0", "13 02 00 00", ""},
      {0, "File of size 65536/65536", "", "file size out of range"},
      {0, "File of size -65536/65536", "", "file size out of range"},
      {0, "File of size 2147483647/2", "", "file size out of range"},
  };
  for (const auto& c : cases) {
    // f.bin is written anew for each case, at that case's size, so the cases cannot affect one
    // another.
    const std::string content = make_file("f.bin", c.size);
    const std::string line = "\tdata: " + c.value;
    const run_result result = pack("T/0/0/0 {\n\ttitle: {f.bin}\n" + line + "\n}\n");
    if (c.reason.empty()) {
      const std::string body =
          hex_bytes(std::string(t_header) + "09 05 66 2E 62 69 6E " + c.fields_hex) + content;
      EXPECT_EQ(to_hex(result.out), to_hex(closed_record(body))) << c.value;
      EXPECT_EQ(result.err, (c.guess.empty() ? "" : warning(3, c.guess)) + no_guide_type) << c.value;
      EXPECT_EQ(result.status, 0) << c.value;
    } else {
      // A refused file item leaves no output at all, because the record it stands in was not
      // closed.
      EXPECT_EQ(to_hex(result.out), "") << c.value;
      // The line comparing the sizes comes after the parse error, so the order of the two matters
      // here.
      EXPECT_EQ(result.err, parse_error(3, c.reason, line + "\n") + c.after) << c.value;
      EXPECT_EQ(result.status, 1) << c.value;
    }
  }
}

// The file is 2147483648 bytes, one more than a signed 32-bit number holds. The value "0/1" leaves
// the count to the program, so no size in the listing can disagree with the file first and the
// range check is what must refuse it.
TEST_F(Recpack, RefusesAnAttachedFileBeyondTheSignedRange) {
  make_file("big.bin", 0);
  std::filesystem::resize_file(dir / "big.bin", 2147483648ULL);  // sparse: takes no room
  const run_result result = pack("T/0/0/0 {\n\ttitle: {big.bin}\n\tdata: File of size 0/1\n}\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, parse_error(3, "file size out of range", "\tdata: File of size 0/1\n"));
  EXPECT_EQ(result.status, 1);
}

// At 2147483647 bytes the file itself is still within range and matches the size in the listing.
// It is the record that goes over, since its header, the title item and the terminator need room
// as well, and so the refusal has another reason than in the test before.
TEST_F(Recpack, RefusesARecordThatWouldOutgrowTheSignedRange) {
  make_file("big.bin", 0);
  std::filesystem::resize_file(dir / "big.bin", 2147483647ULL);
  const run_result result = pack("T/0/0/0 {\n\ttitle: {big.bin}\n\tdata: File of size 1/2147483647\n}\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            parse_error(3, "unable to allocate buffer space", "\tdata: File of size 1/2147483647\n"));
  EXPECT_EQ(result.status, 1);
}

// The longest string a guide file holds is 2147483647 bytes; an unclosed
// string is refused soon after that, not read on until memory runs out.
TEST_F(Recpack, RefusesAStringThatNeverClosesAtTheLongestAGuideFileHolds) {
  // This is the first line of the string as the program sees it: the start printed by the script
  // joined to the first line of 1000 letters. The message must show that line, not the gigabytes
  // read after it.
  const std::string line = "\ttitle: {" + std::string(1000, 'a') + "\n";
  // The script yields 2200000000 bytes of lines with 1000 letters and a line feed. Without the
  // line feeds about 2197800000 are left, still above the limit of 2147483647, so the string must
  // be refused before the input ends. A pipeline's status is that of its last command, here the
  // program, whose path is passed as $0.
  const std::string script =
      "{ printf 'T/0/0/0 {\\n\\ttitle: {'; yes \"$(head -c 1000 /dev/zero | tr '\\0' a)\" | head -c "
      "2200000000; }"
      " | \"$0\" > /dev/null";
  // The shell starts the program here, so the working folder and the removal of KAPLO_SCHEMA that
  // pack would supply have to be set by hand.
  run_options how;
  how.cwd = dir.path();
  how.unset_env.push_back("KAPLO_SCHEMA");
  const run_result result = run({"/bin/sh", "-c", script, recpack_path()}, "", how);
  EXPECT_EQ(result.err, parse_error(2, "string too long", line));
  EXPECT_EQ(result.status, 1);
}

// The file's name is whatever string was packed last, in this record, a subrecord or an earlier
// record. Using it does not clear it, so two file items after one string attach the same file
// twice.
TEST_F(Recpack, NamesTheAttachedFileByTheLatestString) {
  // The two files differ in size, so the block count in the output already tells which one was
  // attached.
  const std::string a = make_file("a.bin", 3);
  const std::string b = make_file("b.bin", 2);
  std::filesystem::create_directory(dir / "sub");
  // With blocks of one byte and the count left at 0, the count worked out is the file's size, 3
  // for a.bin and 2 for b.bin.
  const std::string file_line = "\tdata: File of size 0/1\n";
  const auto worked_out = [](int line, int count) {
    return warning(line,
                   "block count 0 packed as " + std::to_string(count) + ", worked out from the file's size");
  };
  // A folder can be opened but not read, which gives a different error from a missing file.
  // /proc/self/status reports a size of 0 and yet yields text when read, so it stands for a file
  // that gives more than its size promised.
  expect_cases({
      packs("from an earlier record",
            "T/0/0/0 {\n\ttitle: {a.bin}\n}\nT/0/0/0 {\n\tSubrecord S/1 {\n\t\tsize: 1\n\t}\n}\nT/0/0/0 {\n" +
                file_line + "}\n",
            record_hex(std::string(t_header) + "09 05 61 2E 62 69 6E") +
                record_hex(std::string(t_header) + "00 07 01 04 01") +
                closed_record(hex_bytes(std::string(t_header) + "13 02 01 03") + a),
            worked_out(10, 3)),
      packs("the latest of two, from a subrecord",
            "T/0/0/0 {\n\ttitle: {a.bin}\n\tSubrecord S/1 {\n\t\tname: {b.bin}\n\t}\n\tSubrecord T/2 {\n" +
                file_line + "}\n",
            closed_record(hex_bytes(std::string(t_header) +
                                    "09 05 61 2E 62 69 6E 00 07 01 01 05 62 2E 62 69 6E 00 05 02 "
                                    "13 02 01 02") +
                          b),
            worked_out(7, 2)),
      packs("from a string over two lines", "T/0/0/0 {\n\ttitle: {a.\nbin}\n" + file_line + "}\n",
            closed_record(hex_bytes(std::string(t_header) + "09 05 61 2E 62 69 6E 13 02 01 03") + a),
            warning(2, "string joined over 2 lines, without their line feeds: packed as \"a.bin\"") +
                worked_out(3, 3)),
      packs("two file items after one string",
            "T/0/0/0 {\n\ttitle: {b.bin}\n" + file_line + file_line + "}\n",
            closed_record(hex_bytes(std::string(t_header) + "09 05 62 2E 62 69 6E 13 02 01 02") + b +
                          hex_bytes("13 02 01 02") + b),
            worked_out(3, 2) + worked_out(4, 2)),
      fails("before any string", "T/0/0/0 {\n" + file_line + "}\n", "",
            parse_error(2, "can't open data file", file_line)),
      fails("a file that is not there", "T/0/0/0 {\n\ttitle: {missing.bin}\n" + file_line + "}\n", "",
            "missing.bin: No such file or directory\n" + parse_error(3, "can't open data file", file_line)),
      fails("a folder", "T/0/0/0 {\n\ttitle: {sub}\n" + file_line + "}\n", "",
            "sub: Is a directory\n" + parse_error(3, "can't read data file", file_line)),
      fails("a file that gives more than its size",
            "T/0/0/0 {\n\ttitle: {/proc/self/status}\n" + file_line + "}\n", "",
            parse_error(3, "data file changed while being read", file_line)),
  });
}

// Where a line has a fault of its own and also stands in the wrong place, its own fault is the one
// reported: an unknown attribute or a bad string after the record's end does not become "item
// outside a record". A record left open at the end of the input is reported at the line that
// opened it.
TEST_F(Recpack, RefusesListingsTheGuideFileCannotHold) {
  const std::string empty_record = record_hex(std::string(t_header));
  // Tag bytes explain two of the refusals. An integer of attribute 0 would have the tag 00, the
  // byte that starts a subrecord or ends a record, while a string of attribute 0 has 01 and is
  // allowed. Six bits are left above the kind, so 63 is the highest attribute. Link number 1 needs
  // a subnumber, other link numbers take none, and the types of all links on a line are checked
  // before that.
  expect_cases({
      fails("input ends in an open record", "Guide type=1\nT/0/0/0 {\n}\n\n# next\nT/1/2/3 {\n\tcount: 1\n",
            hex_bytes("01") + empty_record,
            parse_error(6, "record not closed at end of input", "T/1/2/3 {\n")),
      fails("input ends in an open record after a subrecord", "T/0/0/0 {\n\tSubrecord S/1 {\n\t}\n", "",
            parse_error(1, "record not closed at end of input", "T/0/0/0 {\n")),
      fails("input ends on the record line", "T/0/0/0 {", "",
            parse_error(1, "record not closed at end of input", "T/0/0/0 {")),
      fails("a record line inside an open record", "T/0/0/0 {\n}\nT/0/0/0 {\n\tcount: 1\nT/1/0/0 {\n}\n",
            empty_record, parse_error(5, "record line inside an open record", "T/1/0/0 {\n")),
      fails("a bad record line inside an open record", "T/0/0/0 {\nT/1/0 {\n}\n", "",
            parse_error(2, "bad record start", "T/1/0 {\n")),
      fails("an unknown record type inside an open record", "T/0/0/0 {\nX/1/0/0 {\n}\n", "",
            parse_error(2, "unknown record type", "X/1/0/0 {\n")),
      fails("an item before any record", "Unknown#01: 5\n", "",
            parse_error(1, "item outside a record", "Unknown#01: 5\n")),
      fails("an item after a record", "T/0/0/0 {\n}\n\tcount: 1\n", empty_record,
            parse_error(3, "item outside a record", "\tcount: 1\n")),
      fails("an empty item after a record", "T/0/0/0 {\n}\n\tcount:\n", empty_record,
            parse_error(3, "item outside a record", "\tcount:\n")),
      fails("a string after a record", "T/0/0/0 {\n}\n\ttitle: {a\nb}\n", empty_record,
            warning(3, "string joined over 2 lines, without their line feeds: packed as \"ab\"") +
                parse_error(3, "item outside a record", "\ttitle: {a\n")),
      // The refusal comes before the attached file is read: a folder opens, but cannot be read.
      fails("a file item after a record", "T/0/0/0 {\n\ttitle: {.}\n}\n\tdata: File of size 0/1\n",
            record_hex(std::string(t_header) + "09 01 2E"),
            parse_error(4, "item outside a record", "\tdata: File of size 0/1\n")),
      fails("an unknown attribute outside a record", "T/0/0/0 {\n}\n\tbogus: 1\n", empty_record,
            "unknown attr=[bogus]\n" + parse_error(3, "unknown attribute", "\tbogus: 1\n")),
      fails("a bad string outside a record", "T/0/0/0 {\n}\n\ttitle: abc\n", empty_record,
            parse_error(3, "doesn't look like a string", "\ttitle: abc\n")),
      fails("an unended string outside a record", "T/0/0/0 {\n}\n\ttitle: {abc\n", empty_record,
            parse_error(3, "error during multi-line string", "\ttitle: {abc\n")),
      fails("an unknown link type outside a record", "T/0/0/0 {\n}\n\tref: X/1\n", empty_record,
            parse_error(3, "unknown link type", "\tref: X/1\n")),
      fails("a subrecord before any record", "\tSubrecord S/1 {\n", "",
            parse_error(1, "subrecord outside a record", "\tSubrecord S/1 {\n")),
      fails("a subrecord after a record", "T/0/0/0 {\n}\n\tSubrecord S/1 {\n\t}\n", empty_record,
            parse_error(3, "subrecord outside a record", "\tSubrecord S/1 {\n")),
      fails("a bad subrecord outside a record", "\tSubrecord S {\n", "",
            parse_error(1, "bad subrecord", "\tSubrecord S {\n")),
      fails("an unknown subrecord type outside a record", "\tSubrecord X/1 {\n", "",
            parse_error(1, "bad subrecord type", "\tSubrecord X/1 {\n")),
      fails("a record end before any record", "}\n", "",
            parse_error(1, "record end outside a record", "}\n")),
      fails("a second record end", "T/0/0/0 {\n}\n}\n", empty_record,
            parse_error(3, "record end outside a record", "}\n")),
      item_fails("\thigh: 1", "attribute number above 63"),
      item_fails("\thightitle: abc", "doesn't look like a string"),
      item_fails("\tzero: 1", "int item of attribute 0"),
      item_fails("\tref: S", "link without link number"),
      item_fails("\tref: S/", "link without link number"),
      item_fails("\tref: S/2/3", "link subnumber without link number 1"),
      item_fails("\tref: S/1", "link number 1 without subnumber"),
      item_fails("\tref: S/9 S/1", "link number 1 without subnumber"),
      item_fails("\tref: X", "unknown link type"),
      item_fails("\tref: S/2/3 X/9", "unknown link type"),
      packs("a string of attribute 0", "T/0/0/0 {\n\tSubrecord S/1 {\n\t\tname: {n}\n}\n",
            record_hex(std::string(t_header) + "00 07 01 01 01 6E")),
  });
}

// The file is opened before the value is read, so a value like "junk" is not what gets reported.
// Without an earlier string there is no name to try, and the system's own message is missing from
// the first case.
TEST_F(Recpack, AFileThatCannotBeOpenedFailsWhateverTheValueSays) {
  expect_cases({
      item_fails("\tdata: junk", "can't open data file"),
      fails("named but missing", "T/0/0/0 {\n\ttitle: {missing.bin}\n\tdata: junk\n}\n", "",
            "missing.bin: No such file or directory\n" +
                parse_error(3, "can't open data file", "\tdata: junk\n")),
  });
}

// The output is what was complete when the error came: two records and the guide-type byte in the
// first case, both guide-type bytes in the second. The third record had already taken an item and
// must leave nothing behind.
TEST_F(Recpack, KeepsTheRecordsClosedBeforeAnError) {
  expect_cases({
      fails("error in the third record",
            "Guide type=1\n\nT/1/0/0 {\n\tcount: 1\n}\n\nT/2/0/0 {\n}\n\nT/3/0/0 {\n\tcount: 3\n\tbogus: "
            "1\n}\n",
            hex_bytes("01") + record_hex("01 05 00 00 04 01") + record_hex("02 05 00 00"),
            "unknown attr=[bogus]\n" + parse_error(12, "unknown attribute", "\tbogus: 1\n")),
      fails("guide-type byte of a later line kept", "Guide type=1\nGuide type=2\nx\n", hex_bytes("01 02"),
            warning(2, "second guide-type line (the first is line 1): its byte 2 is written too") +
                parse_error(3, "bad record start", "x\n")),
  });
}

// However much output came before it, an error leaves every record closed
// before it written, in full, and nothing of the record it stopped.
TEST_F(Recpack, KeepsEveryRecordClosedBeforeAnErrorHoweverMuchCameFirst) {
  // A tail is put after a number of good records, so its line numbers are not known until the
  // listing is made. The markers in err are filled in for each run.
  struct ending {
    const char* name;
    std::string tail;  // the lines after the complete records
    std::string err;   // with {line} for the number of the tail's first line
  };
  const ending endings[] = {
      {"a bad line", "x\n", "parse error at line {line}: bad record start\n\tx\n\n"},
      {"a record not closed", "T/0/0/0 {\n\tcount: 1\n",
       "parse error at line {line}: record not closed at end of input\n\tT/0/0/0 {\n\n"},
      {"a missing attached file", "T/0/0/0 {\n\ttitle: {missing.bin}\n\tdata: File of size 1/3\n}\n",
       "missing.bin: No such file or directory\nparse error at line {line+2}: can't open data file\n"
       "\t\tdata: File of size 1/3\n\n"},
  };
  // The strings grow with the record's index, so 700 records hold 0 + 1 + ... + 699 = 244650
  // letters. One record, 40 and 700 leave very different amounts of finished output behind when
  // the error comes.
  for (const size_t records : {size_t{1}, size_t{40}, size_t{700}}) {
    std::string listing = "Guide type=2\n";
    std::vector<std::string> packed;
    for (size_t i = 0; i < records; ++i) {
      const std::string value(i % 5000, static_cast<char>('a' + i % 26));
      listing += "T/0/0/0 {\n\ttitle: {" + value + "}\n}\n";
      packed.push_back(plain_record(5, string_item(tag_byte(2, 1), value)));
    }
    const size_t tail_line = 2 + 3 * records;
    for (const ending& e : endings) {
      std::string err = e.err;
      // "{line}" does not match inside "{line+2}", so each ending has just one of the two markers
      // replaced. The second is for the file item, two lines below the record line that starts the
      // tail.
      if (const size_t at = err.find("{line}"); at != std::string::npos)
        err.replace(at, 6, std::to_string(tail_line));
      if (const size_t at = err.find("{line+2}"); at != std::string::npos)
        err.replace(at, 8, std::to_string(tail_line + 2));
      const run_result result = pack(listing + e.tail);
      const std::string name = std::to_string(records) + " records, then " + e.name;
      EXPECT_EQ(result.out.size(), guide_of(packed).size()) << name;
      EXPECT_TRUE(result.out == guide_of(packed)) << name;
      EXPECT_EQ(result.err, err) << name;
      EXPECT_EQ(result.status, 1) << name;
    }
  }
}

// A write that meets the file-size limit is a write error, reported; the
// bytes written up to the limit stay.
TEST_F(Recpack, ReportsTheFileSizeLimitAndKeepsWhatFitBelowIt) {
  std::string listing = "Guide type=2\n";
  // Each record packs to 1012 bytes: four for the length, four for the header, one for the tag,
  // two for the string's length, 1000 letters and the terminator. All 300 with the guide-type byte
  // make 303601 bytes, well above the largest limit tried.
  for (size_t i = 0; i < 300; ++i) listing += "T/0/0/0 {\n\ttitle: {" + std::string(1000, 'q') + "}\n}\n";
  const run_result whole = pack(listing);
  ASSERT_EQ(whole.status, 0);
  // The smallest limit lets just the guide-type byte through. The others stop in the middle of the
  // records, so a partial write has to be kept as far as it went.
  for (const rlim_t limit : {rlim_t{1}, rlim_t{4096}, rlim_t{100000}}) {
    run_options how;
    // The output has to be a regular file, as the limit does not apply to a pipe. Passing it
    // raises SIGXFSZ, which ends a process by default, so the message and status 1 show that the
    // program gets the failed write back as an error instead.
    how.stdout_path = (dir / "out.guide").string();
    how.file_size_limit = limit;
    const run_result result = pack(listing, {}, how);
    EXPECT_EQ(result.err, "recpack: standard output: File too large\n") << limit;
    EXPECT_EQ(result.status, 1) << limit;
    EXPECT_TRUE(dir.read("out.guide") == whole.out.substr(0, limit)) << limit;
  }
}

// -h and bad usage both print the usage text on standard output and give status 1, so the status
// alone does not tell them apart; standard error does. An invalid option ends the reading of
// options, which is why "-v -x -h" gives the message about "-x".
TEST_F(Recpack, CommandLine) {
  const std::string listing = "Guide type=3\nT/1/2/3 {\n\tcount: 4\n}\n";
  const std::string packed = hex_bytes("03") + record_hex("01 05 02 03 04 04");
  const std::string& usage = recpack_usage;
  struct command_case {
    std::vector<std::string> options;
    std::string out;
    std::string err;
    int status;
  };
  const command_case cases[] = {
      {{}, packed, "", 0},
      {{"-v"}, packed, "", 0},
      {{"-v", "-v"}, packed, "", 0},
      {{"-vv"}, packed, "", 0},
      {{"-"}, packed, "", 0},
      {{"-v", "-"}, packed, "", 0},
      {{"missing.listing"}, "", "missing.listing: No such file or directory\n", 1},
      {{"-", "-"}, usage, "recpack: extra operand '-'\n", 1},
      {{"-h"}, usage, "", 1},
      {{"-vh"}, usage, "", 1},
      {{"-x"}, usage, recpack_path() + ": invalid option -- 'x'\n", 1},
      {{"-v", "-x", "-h"}, usage, recpack_path() + ": invalid option -- 'x'\n", 1},
  };
  for (const auto& c : cases) {
    const run_result result = pack(listing, c.options);
    std::string name;
    for (const auto& option : c.options) name += option + " ";
    EXPECT_EQ(to_hex(result.out), to_hex(c.out)) << name;
    EXPECT_EQ(result.err, c.err) << name;
    EXPECT_EQ(result.status, c.status) << name;
  }
}

// A file operand is read instead of standard input, with the same pieces,
// counts and messages.
TEST_F(Recpack, ReadsTheListingFromAFileOperand) {
  // Standard input carries a different listing, which would give the byte 09. The expected 03
  // shows that the operand alone is read.
  dir.write("edited.listing", "Guide type=3\nT/1/2/3 {\n\tcount: 4\n}\nx\n");
  const run_result result = pack("Guide type=9\n", {"edited.listing"});
  EXPECT_EQ(to_hex(result.out), to_hex(hex_bytes("03") + record_hex("01 05 02 03 04 04")));
  EXPECT_EQ(result.err, parse_error(5, "bad record start", "x\n"));
  EXPECT_EQ(result.status, 1);
}

// A listing that cannot be read to its end is no listing: the records
// packed so far stay, the run fails.
TEST_F(Recpack, ReportsAReadErrorOfItsInput) {
  // A folder can be opened for reading, and the failure comes with the first read. This reaches
  // the read error, not the error of a file that cannot be opened.
  std::filesystem::create_directory(dir / "folder");
  const run_result named = pack("", {"folder"});
  EXPECT_EQ(named.out, "");
  EXPECT_EQ(named.err, "recpack: folder: Is a directory\n");
  EXPECT_EQ(named.status, 1);

  // The shell opens the folder as standard input, so the same read error must now be reported
  // under the name "standard input".
  const std::string script = "exec \"$0\" < folder";
  run_options how;
  how.cwd = dir.path();
  how.unset_env.push_back("KAPLO_SCHEMA");
  const run_result redirected = run({"/bin/sh", "-c", script, recpack_path()}, "", how);
  EXPECT_EQ(redirected.err, "recpack: standard input: Is a directory\n");
  EXPECT_EQ(redirected.status, 1);
}

TEST_F(Recpack, HelpReadsNoSchema) {
  // The schema named here does not exist. Any attempt to load it would put a message on standard
  // error, which the test requires to be empty.
  run_options how;
  how.env["KAPLO_SCHEMA"] = (dir / "missing.txt").string();
  // More input than a pipe holds: -h leaves it unread.
  const run_result result = pack(std::string(1 << 20, 'x'), {"-h"}, how);
  EXPECT_EQ(result.out, recpack_usage);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

TEST_F(Recpack, LoadsTheSchemaBeforeReadingTheListing) {
  scratch_dir other;
  // This schema shares no type name with schema.txt, so the record line "Nine/0/0/0 {" can be
  // packed only if the variable's file was used in place of the one in the working folder.
  other.write("other.txt", "9\tNine\t1\tn\tint\n");
  run_options named;
  named.env["KAPLO_SCHEMA"] = (other / "other.txt").string();
  const run_result from_env = pack("Nine/0/0/0 {\n\tn: 1\n}\n", {}, named);
  EXPECT_EQ(to_hex(from_env.out), to_hex(record_hex("00 09 00 00 04 01")));
  EXPECT_EQ(from_env.err, no_guide_type);
  EXPECT_EQ(from_env.status, 0);

  // The listing begins with a guide-type line, whose byte would be written if reading started
  // first. Empty output shows that the missing schema stops the run before that.
  run_options missing;
  missing.env["KAPLO_SCHEMA"] = (other / "missing.txt").string();
  const run_result not_there = pack("Guide type=1\n", {}, missing);
  EXPECT_EQ(not_there.out, "");
  EXPECT_EQ(not_there.err, (other / "missing.txt").string() + ": No such file or directory\n");
  EXPECT_EQ(not_there.status, 1);
}

// A listing without content is no error: the status is 0 and the output is empty, not a lone
// terminator or length field. The note about the guide-type line is still given.
TEST_F(Recpack, EmptyInputWritesNothing) {
  for (const char* listing : {"", "\n\n", "# only a comment\n"}) {
    const run_result result = pack(listing);
    EXPECT_EQ(result.out, "") << listing;
    EXPECT_EQ(result.err, no_guide_type) << listing;
    EXPECT_EQ(result.status, 0) << listing;
  }
}

TEST_F(Recpack, ReportsAFailedWriteOfStandardOutput) {
  // Writes to /dev/full fail with "No space left on device", so the error path is reached without
  // filling a disk.
  run_options full;
  full.stdout_path = "/dev/full";
  const std::string no_space = "recpack: standard output: No space left on device\n";
  struct write_case {
    std::string listing;
    std::string err;
  };
  // A record larger than the output's buffer of 1 MiB fails as it is
  // written, a smaller one when the output is flushed at the end, after the
  // listing's warnings.
  const write_case cases[] = {
      {"Guide type=1\n", no_space},
      {"T/0/0/0 {\n}\n", no_guide_type + no_space},
      {"T/0/0/0 {\n\ttitle: {" + std::string(1000000, 'a') + "}\n}\nT/0/0/0 {\n}\n", no_guide_type + no_space},
      {"T/0/0/0 {\n\ttitle: {" + std::string(1100000, 'a') + "}\n}\nT/0/0/0 {\n}\n", no_space},
  };
  for (const auto& [listing, err] : cases) {
    const run_result result = pack(listing, {}, full);
    // Just the first 20 characters name the case, since some of these listings hold more than a
    // million.
    EXPECT_EQ(result.err, err) << listing.substr(0, 20);
    EXPECT_EQ(result.status, 1) << listing.substr(0, 20);
  }
}

// A large listing is packed spread over threads where CPUs are spare, and
// gives what the packing on one CPU gives, byte for byte, with the same
// messages and status, whatever stands where a worker meets it. The damage
// of each kind stands at several places of a generated listing, so that it
// falls inside chunks, at their ends and among the records a worker packs.
std::string plain_listing(prng& random, size_t size) {
  const auto word = [&random] {
    std::string text(1 + random.below(12), ' ');
    for (char& c : text) c = static_cast<char>('a' + random.below(26));
    return text;
  };
  // This is the undamaged base: its values are chosen to pack without a warning, and each record
  // is followed by an empty line. Two of the damage cases rely on the listing ending in "}\n\n".
  std::string listing = "Guide type=2\n\n";
  while (listing.size() < size) {
    // The header byte stays within 0 to 255, as a larger number would be cut to a byte and add a
    // warning of its own.
    listing += "T/" + std::to_string(random.below(256)) + "/" + std::to_string(random.pick(integer_edges)) +
               "/" + std::to_string(random.pick(integer_edges)) + " {\n";
    for (uint32_t item = random.below(6); item > 0; --item) {
      switch (random.below(4)) {
        case 0: listing += "\tcount: " + std::to_string(random.pick(integer_edges)) + "\n"; break;
        case 1: listing += "\ttitle: {" + word() + " " + word() + "}\n"; break;
        case 2:
          listing +=
              random.percent(50) ? "\tref: S/1/" + std::to_string(random.below(99)) + "\n" : "\tref: T/7\n";
          break;
        default: listing += "#" + word() + "\n";
      }
    }
    // The subrecord comes after the record's own items because an item following it would be
    // looked up in type S, where "count", "title" and "ref" do not exist.
    if (random.percent(40)) {
      listing += "\tSubrecord S/" + std::to_string(random.pick(integer_edges)) + " {\n\t\tname: {" + word() +
                 "}\n\t\tsize: " + std::to_string(random.pick(integer_edges)) + "\n\t}\n";
    }
    listing += "}\n\n";
  }
  return listing;
}

// The listing with text put in at the start of each of its records that
// begin near the given eighths of its length.
std::string with_lines_at(const std::string& listing, const std::string& lines,
                          std::initializer_list<size_t> eighths) {
  std::string out;
  size_t copied = 0;
  // The eighths must be given in rising order, because each step copies from the last cut to the
  // next, and a record must begin after each of them. The search for "\nT/" finds a record line
  // and the added 1 puts the cut just behind the line feed, so the new lines stand between two
  // records.
  for (const size_t eighth : eighths) {
    const size_t at = listing.find("\nT/", listing.size() * eighth / 8) + 1;
    out += listing.substr(copied, at - copied) + lines;
    copied = at;
  }
  return out + listing.substr(copied);
}

TEST_F(Recpack, PacksTheSameSpreadOverThreadsAsOnOneCpu) {
  prng random{61};
  // 3 MiB gives the program enough to divide among threads, and a fixed seed makes a difference
  // repeatable.
  const std::string listing = plain_listing(random, size_t{3} << 20);
  make_file("attached.bin", 100);
  // 3000 letters take three reads of at most 1022 characters.
  const std::string long_title = "\ttitle: {" + std::string(3000, 'l') + "}\n";
  // Nine characters of start, 1012 letters and the brace fill one read exactly, and the line feed
  // makes the 1023 checked below. It is the one length at which a complete line looks cut.
  const std::string exact_title = "\ttitle: {" + std::string(1012, 'e') + "}\n";
  ASSERT_EQ(exact_title.size(), size_t{1023});
  std::string long_count = "\tcount:";
  while (long_count.size() < 2000) long_count += " 7";
  long_count += "\n";
  struct damage_case {
    const char* name;
    std::string listing;
  };
  // Four places spread over the listing, so that damage which stops the run is met first at about
  // one eighth, with more of it waiting further on in parts that another thread may already be
  // working on.
  const auto at_places = [&listing](const std::string& lines) {
    return with_lines_at(listing, lines, {1, 3, 4, 6});
  };
  const damage_case cases[] = {
      {"none", listing},
      {"warnings", at_places("T/0/0/+5 {\n\tcount: 012\n} x\n")},
      {"more warnings than are shown",
       with_lines_at(listing, "T/0/0/0 {\n\tcount:5\n}\n", {1, 2, 3, 4, 5, 6, 7})},
      {"an unknown attribute", at_places("T/0/0/0 {\n\tnosuch: 1\n}\n")},
      {"an item outside a record", at_places("\tcount: 1\n")},
      {"a record line inside a record", at_places("T/0/0/0 {\n")},
      {"a string over many reads", at_places("T/0/0/0 {\n" + long_title + "}\n")},
      {"a string over lines that look like records",
       at_places("T/0/0/0 {\n\ttitle: {a\n}\n\nT/0/0/0 {\n\tcount: 5}\n\tcount: 6\n}\n")},
      {"a second guide-type line", at_places("Guide type=7\n")},
      {"a zero byte", at_places(std::string("T/0/0/0 {\n\tcount: 4\0 5\n}\n", 24))},
      {"a carriage return", at_places("T/0/0/0 {\n\tcount: 4\r\n}\n")},
      {"attached files", at_places("T/0/0/0 {\n\ttitle: {attached.bin}\n\tdata: File of size 1/100\n}\n")},
      {"an attached file of another size",
       at_places("T/0/0/0 {\n\ttitle: {attached.bin}\n\tdata: File of size 1/99\n}\n")},
      {"an attached file that is missing",
       at_places("T/0/0/0 {\n\ttitle: {missing.bin}\n\tdata: File of size 1/1\n}\n")},
      {"a count worked out from the file's size",
       at_places("T/0/0/0 {\n\ttitle: {attached.bin}\n\tdata: File of size 0/10\n}\n")},
      {"a string line of exactly a read", at_places("T/0/0/0 {\n" + exact_title + "}\n")},
      {"a long line that is not a string", at_places("T/0/0/0 {\n" + long_count + "}\n")},
      {"a long string with text after its brace",
       at_places("T/0/0/0 {\n\ttitle: {" + std::string(3000, 'm') + "} x\n}\n")},
      {"a file named by a string before the chunk", at_places("T/0/0/0 {\n\tdata: File of size 1/100\n}\n")},
      {"a record not closed at the end", listing.substr(0, listing.rfind("}\n"))},
      {"no line feed at the end", listing.substr(0, listing.size() - 2)},
  };
  // Each listing is packed four times: from a pipe and from a file, each with the CPUs free to use
  // and then held to one. The runs on one CPU are the reference, so no expected bytes need to be
  // written down.
  for (const damage_case& c : cases) {
    dir.write("damaged.listing", c.listing);
    const run_result from_pipe = pack(c.listing);
    const run_result from_file = pack("", {"damaged.listing"});
    run_result in_order_from_pipe;
    run_result in_order_from_file;
    on_one_cpu([&] {
      in_order_from_pipe = pack(c.listing);
      in_order_from_file = pack("", {"damaged.listing"});
    });
    // A pipe run is compared with a pipe run and a file run with a file run, as the messages name
    // the input differently.
    for (const run_result* spread : {&from_pipe, &from_file}) {
      const bool piped = spread == &from_pipe;
      const char* how = piped ? " from a pipe" : " from a file";
      const run_result& in_order = piped ? in_order_from_pipe : in_order_from_file;
      EXPECT_EQ(spread->status, in_order.status) << c.name << how;
      EXPECT_EQ(spread->err, in_order.err) << c.name << how;
      EXPECT_EQ(spread->out.size(), in_order.out.size()) << c.name << how;
      EXPECT_TRUE(spread->out == in_order.out) << c.name << how;
    }
  }
}

// A process blocked in its open of a new named pipe for writing, until a
// reader opens the pipe, or for ten seconds at most.
class waiting_writer {
 public:
  explicit waiting_writer(const std::filesystem::path& pipe) {
    if (mkfifo(pipe.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
    // The child stays in its open until some process opens the pipe for reading. That turns "did
    // anyone open this pipe" into a question about whether the child has ended.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The alarm's signal ends the child after ten seconds if nothing else does, so it cannot
      // outlive a test that was stopped before the destructor ran.
      alarm(10);
      // _exit leaves at once without running the exit handlers or flushing the output buffers that
      // the child copied from the test process. The status is 0 when the open succeeded and 1 when
      // it failed.
      _exit(open(pipe.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }
  }
  // A copy would hold the same process number, and both destructors would then signal and wait for
  // it.
  waiting_writer(const waiting_writer&) = delete;
  waiting_writer& operator=(const waiting_writer&) = delete;
  ~waiting_writer() {
    // SIGKILL ends a child still blocked in its open, and the wait after it collects the child so
    // that no dead process is left behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Whether a reader let it go: it ended by itself, having opened the pipe.
  bool released() const {
    // A child that has just been let go needs a moment to reach its exit, and a check made at once
    // could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    // With WNOHANG the wait returns 0 while the child is still blocked, which counts as not
    // released. Ending by the alarm or with a failed open does not count either. A successful wait
    // also collects the child, so a true answer is given once and a second call would find no
    // child.
    return waitpid(pid_, &status, WNOHANG) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // Stays -1 until the fork. If the constructor throws, the destructor does not run, so that value
  // does not reach kill, where it would mean every process that may be signalled.
  pid_t pid_ = -1;
};

// The names of a folder's entries opened, by anyone, while it is watched.
class open_watch {
 public:
  // Non-blocking, so that opened can read until nothing is left and then return in place of
  // waiting for the next event. Close-on-exec keeps the descriptor out of the program under test.
  explicit open_watch(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify");
  }
  open_watch(const open_watch&) = delete;
  open_watch& operator=(const open_watch&) = delete;
  ~open_watch() { close(fd_); }

  // Reading takes the events out of the queue, so a later call would report just what was opened
  // since this one.
  std::set<std::string> opened() const {
    std::set<std::string> names;
    // The bytes are read as inotify_event structures further down, so the buffer needs their
    // alignment.
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        // An event about the watched folder itself carries no name and is passed over.
        if (event->len > 0) names.insert(event->name);
        // Events vary in size, as the name follows the fixed part and len includes its padding.
        // Stepping by the structure's size alone would land inside a name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// The packing spread over threads opens no attached file that the packing
// in order would not open: none named after a line it refuses, in the
// refused line's chunk or in a later one, whether a regular file or a named
// pipe whose writer an open would let go.
TEST_F(Recpack, ReadsAheadNoFileThatThePackingInOrderDoesNotOpen) {
  prng random{71};
  const std::string listing = plain_listing(random, size_t{3} << 20);
  make_file("after.bin", 100);
  // An unknown attribute stops the packing in order at this point, so nothing that stands later in
  // the listing may be opened.
  const std::string refused = "T/0/0/0 {\n\tnosuch: 1\n}\n";
  // Two records attach a regular file and a named pipe. An open of the first shows in the watch on
  // the folder, and an open of the second lets the waiting writer go.
  const std::string attaching = "T/0/0/0 {\n\ttitle: {after.bin}\n\tdata: File of size 1/100\n}\n"
                                "T/0/0/0 {\n\ttitle: {pipe}\n\tdata: File of size 1/100\n}\n";
  struct refusal_case {
    const char* name;
    std::string listing;
  };
  // The inner call puts the refusal near the first eighth and the outer one adds the files further
  // on, measured in the listing already made longer. In the second case refusal and files stand
  // together, so they are likely to be handed to the same worker.
  const refusal_case cases[] = {
      {"files in later chunks", with_lines_at(with_lines_at(listing, refused, {1}), attaching, {3, 5, 7})},
      {"files right after the refused line", with_lines_at(listing, refused + attaching, {2, 6})},
      {"files after a refused record line",
       with_lines_at(with_lines_at(listing, "Nosuch/0/0/0 {\n}\n", {1}), attaching, {2, 4, 6})},
  };
  for (const refusal_case& c : cases) {
    dir.write("refused.listing", c.listing);
    for (const bool from_pipe : {true, false}) {
      const char* how = from_pipe ? " from a pipe" : " from a file";
      const waiting_writer writer(dir / "pipe");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // for the writer to reach its open
      // The watch starts after the files were written and before the program runs. Reading
      // refused.listing shows up in it too, which does no harm because the test asks for after.bin
      // alone.
      const open_watch watch(dir.path());
      const run_result result = from_pipe ? pack(c.listing) : pack("", {"refused.listing"});
      EXPECT_EQ(result.status, 1) << c.name << how;
      // The parse error has to be there, or a run that failed for another reason before reaching
      // the files would pass the two checks below.
      EXPECT_NE(result.err.find("parse error at line "), std::string::npos) << c.name << how;
      EXPECT_FALSE(watch.opened().contains("after.bin")) << c.name << how;
      EXPECT_FALSE(writer.released()) << c.name << how;
      // The next round makes a pipe of the same name, and mkfifo fails if one is still there.
      std::filesystem::remove(dir / "pipe");
    }
  }
}

// Into a file, the guide file leaves in the writes of a run on one CPU: a
// write that a limit on the file's size fails stands at the same place
// among the warnings, and an attached file that is the output itself is
// read as it stands when its line is packed.
TEST_F(Recpack, WritesIntoAFileAsOnOneCpu) {
  prng random{67};
  const std::string listing = plain_listing(random, size_t{3} << 20);
  // A warning every few hundred KiB, so that the write that fails has some before it and some after.
  const std::string warned = with_lines_at(listing, "T/0/0/0 {\n\tcount: 012\n}\n", {1, 2, 3, 4, 5, 6, 7});
  // /dev/stdout is the output file itself, and with "0/1" the block count is its size at that
  // moment. The item's bytes therefore depend on how much has been written when its line is
  // packed, and writing earlier or later than on one CPU would change them.
  const std::string attached_output =
      with_lines_at(listing, "T/0/0/0 {\n\ttitle: {/dev/stdout}\n\tdata: File of size 0/1\n}\n", {5});
  struct file_case {
    const char* name;
    std::string listing;
    rlim_t limit;
  };
  // The limit is 614400 bytes.
  const file_case cases[] = {
      {"a limit on the file's size", warned, 600 << 10},
      {"the output attached", attached_output, 0},
  };
  for (const file_case& c : cases) {
    // The output goes to a file, not back through the run, so r.out is filled from that file. This
    // happens before returning because the next run writes to the same file.
    const auto packed_into_file = [&] {
      run_options how;
      how.stdout_path = (dir / "out.guide").string();
      how.file_size_limit = c.limit;
      run_result r = pack(c.listing, {}, how);
      r.out = dir.read("out.guide");
      return r;
    };
    const run_result spread = packed_into_file();
    run_result in_order;
    // Without a free choice of CPUs the listing is packed in order, and that run sets the status,
    // the messages and the bytes that the run spread over threads has to match.
    on_one_cpu([&] { in_order = packed_into_file(); });
    EXPECT_EQ(spread.status, in_order.status) << c.name;
    EXPECT_EQ(spread.err, in_order.err) << c.name;
    EXPECT_EQ(spread.out.size(), in_order.out.size()) << c.name;
    EXPECT_TRUE(spread.out == in_order.out) << c.name;
  }
}

}  // namespace
