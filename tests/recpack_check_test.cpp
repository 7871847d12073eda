// recpack -c, the strict reader: every lenient edit of a listing refused at
// its line with its reason, and what recdump prints, laid out as a person
// may lay it out, packed to the bytes that plain recpack packs it to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "guidefile/decimal.h"
#include "guide.h"
#include "random.h"
#include "run.h"

using namespace guidefile;

namespace {

// Each line gives a type number, its letter, an attribute number, a name and a kind, parted by
// tabs. Between them the attributes of T cover the kinds int, string, object and file, and S
// stands for subrecords and as the target of links. The attribute numbered 0 exists to be refused:
// one case of the order test uses it to draw the error "int item of attribute 0".
constexpr std::string_view schema_text =
    "5\tT\t0\tzero\tint\n"
    "5\tT\t1\tcount\tint\n"
    "5\tT\t2\ttitle\tstring\n"
    "5\tT\t3\tref\tobject\n"
    "5\tT\t4\tdata\tfile\n"
    "7\tS\t1\tsize\tint\n";

// As recdump prints it; f.bin holds "abc".
const std::vector<std::string> base_lines = {
    "Guide type=2",              // 1
    "",                          // 2
    "T/1/100/-1 {",              // 3
    "\tcount: 5",                // 4
    "\ttitle: {f.bin}",          // 5
    "\tref: S/1/9",              // 6
    "\tdata: File of size 1/3",  // 7
    "\tSubrecord S/0 {",         // 8
    "\t\tsize: 300",             // 9
    "\t}",                       // 10
    "}",                         // 11
    "",                          // 12
    "T/0/7/-70000 {",            // 13
    "\tcount: -5",               // 14
    "\ttitle: {ab}",             // 15
    "\tref: S/2",                // 16
    "\tSubrecord S/1 {",         // 17
    "\t\tsize: 7",               // 18
    "\t}",                       // 19
    "}",                         // 20
    "",                          // 21
};

// The expected bytes are constants here, not the output of a run, so the base case pins what
// recpack writes. Most other expectations are put together from these pieces or come from
// comparing one run with another. A change to base_lines, to the schema or to f.bin may have to be
// matched here by hand.
const std::string first_record = hex_bytes(
    "00 00 00 1F 01 05 80 64 7F 04 05 09 05 66 2E 62 69 6E 0E 07 01 09 13 01 03 61 62 63 00 07 00 04 81 2C "
    "00");
// Kept apart from the first record so that the cases can put bytes between the two, leave off the
// guide byte or swap in a different second record.
const std::string second_record =
    hex_bytes("00 00 00 15 00 05 07 DE EE 90 04 7B 09 02 61 62 0E 07 02 00 07 01 04 07 00");
const std::string guide_byte = hex_bytes("02");
// Strict runs that are refused are compared with a prefix of this string, so the parts must stand
// in the order in which recpack writes them.
const std::string base_guide = guide_byte + first_record + second_record;

// Gives each line its line feed, the last one too. The empty strings in base_lines thus become
// blank lines, and an element that already holds a line feed would shift the numbers of all lines
// after it.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Built when the program starts, from base_lines; it has to stay below that definition, since
// globals of one file are initialized in the order in which they are written.
const std::string base_listing = joined(base_lines);

// The base listing with line n (counted from 1) replaced by text.
std::string with_line(size_t n, const std::string& text) {
  // A copy is edited, so that the cases don't affect each other. A text of one line leaves the
  // numbers of the other lines as they stand in base_lines.
  std::vector<std::string> lines = base_lines;
  // at() throws for a line number outside the listing, so a mistyped number fails the test instead
  // of writing past the vector.
  lines.at(n - 1) = text;
  return joined(lines);
}

// The base listing with text inserted as line n.
std::string with_inserted(size_t n, const std::string& text) {
  std::vector<std::string> lines = base_lines;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(n - 1), text);
  return joined(lines);
}

std::string without_line(size_t n) {
  std::vector<std::string> lines = base_lines;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(n - 1));
  return joined(lines);
}

// The base listing with its guide-type line moved to become line n.
std::string guide_type_moved_to(size_t n) {
  std::vector<std::string> lines = base_lines;
  lines.erase(lines.begin());
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(n - 1), base_lines[0]);
  return joined(lines);
}

// The whole standard error of a refused listing. raw is the line as it was read, in most cases
// with its own line feed, and one more line feed follows it here; so a usual report ends in two,
// and one for a line cut short by a zero byte or a full read ends in one.
std::string parse_error(int line, std::string_view reason, std::string_view raw) {
  return "parse error at line " + std::to_string(line) + ": " + std::string(reason) + "\n\t" +
         std::string(raw) + "\n";
}

// Gives each test a folder with the schema and the one file that the base listing attaches. The
// tests feed their listings through standard input, which is why messages name "standard input"
// and no file.
class RecpackCheck : public ::testing::Test {
 protected:
  RecpackCheck() {
    dir.write("schema.txt", schema_text);
    dir.write("f.bin", "abc");
  }

  // Runs recpack with the listing as its input and returns its output, its errors and its status.
  // options is taken by value, because the program's path is put in front of it; callers pass the
  // bare flags.
  run_result pack(std::string_view listing, std::vector<std::string> options = {}) const {
    options.insert(options.begin(), recpack_path());
    run_options how;
    // The listing names its attached file as plain "f.bin", so the run must take place in the
    // folder where the constructor wrote it.
    how.cwd = dir.path();
    // Without this, a value set in the environment of whoever runs the tests would be handed on to
    // recpack, and the results could differ between machines.
    how.unset_env = {"KAPLO_SCHEMA"};
    return run(options, listing, how);
  }

  scratch_dir dir;
};

// The starting point for the edits below: if the base listing itself drew a message or packed to
// other bytes, a failing case would say nothing about its edit. Both readings have to give the
// same bytes in silence. The bytes are compared as hex, so that a failure can be read.
TEST_F(RecpackCheck, TheBaseListingPacksAsPlainRecpackPacksIt) {
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-c"}}) {
    const run_result result = pack(base_listing, options);
    EXPECT_EQ(to_hex(result.out), to_hex(base_guide));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// The message plain recpack gives when it had to interpret a line. It goes to standard error while
// the run still ends with status 0, unlike parse_error, which goes with status 1.
std::string guess(int line, std::string_view text) {
  return "recpack: standard input:" + std::to_string(line) + ": " + std::string(text) + "\n";
}

// Each edit packs in plain recpack, which changes, drops or guesses what the
// line says, and says so at its line with what it packed, unless no byte
// changes; the bytes are those of the listing that says what was packed.
// -c refuses the edit at its line, after the records closed before it.
TEST_F(RecpackCheck, RefusesEachLenientEditAtItsLine) {
  const size_t nothing = 0;
  const size_t guide_type = guide_byte.size();
  const size_t one_record = guide_type + first_record.size();
  // Nine characters and 1013 blanks make 1022, exactly what one read takes. The case appends "#6",
  // which the next read then meets as the start of a line; plain recpack passes over it as a
  // comment, so no byte changes.
  const std::string long_item = "\tcount: 5" + std::string(1013, ' ');
  // The bytes of a listing that packs without a word.
  const auto packed = [this](const std::string& listing) {
    const run_result clean = pack(listing);
    EXPECT_EQ(clean.err, "") << listing;
    return clean.out;
  };
  const std::string second_record_joined = framed(
      hex_bytes("00 05 07 DE EE 90 04 7B") +
      string_item(tag_byte(2, 1), "ab\tref: S/2\tSubrecord S/1 {\t\tsize: 7\t") + std::string(1, '\0'));
  // One edit and both outcomes: line, reason, raw and out describe the refusal under -c, while
  // lenient_err and lenient_out describe the plain run. An empty lenient_err means that plain
  // recpack takes the line without a word.
  struct refusal {
    std::string rule;
    std::string listing;
    int line;
    std::string reason;
    std::string raw;  // the line as the report shows it
    size_t out;       // how much of the base guide file comes before the refusal
    std::string lenient_err;
    std::string lenient_out;
  };
  // Where the bytes change, the expectation shows how. A header number is cut to one byte, so 256
  // packs as 0 and -1 as 255; an int item past the range stops at its end, so -2147483649 packs as
  // -2147483648; "3OO" is read up to its first letter and packs as 3. The zero-byte case gives the
  // string's length, 12, because a literal would otherwise end at the zero.
  const refusal cases[] = {
      // Numbers: exactly an optional "-" and digits, in range, wherever a number stands.
      {"guide type above a byte", with_line(1, "Guide type=256"), 1, "number \"256\" is outside 0 to 255",
       "Guide type=256\n", nothing, guess(1, "number \"256\" packed as 0"),
       packed(with_line(1, "Guide type=0"))},
      {"header byte below 0", with_line(13, "T/-1/7/-70000 {"), 13, "number \"-1\" is outside 0 to 255",
       "T/-1/7/-70000 {\n", one_record, guess(13, "number \"-1\" packed as 255"),
       packed(with_line(13, "T/255/7/-70000 {"))},
      {"header integer with letters O", with_line(3, "T/1/1OO/-1 {"), 3,
       "number \"1OO\" is not a plain decimal", "T/1/1OO/-1 {\n", guide_type,
       guess(3, "number \"1OO\" packed as 1"), packed(with_line(3, "T/1/1/-1 {"))},
      {"empty header field", with_line(13, "T/0//7/-70000 {"), 13, "number \"\" is not a plain decimal",
       "T/0//7/-70000 {\n", one_record, guess(13, "record line \"T/0//7/-70000 {\" packed as T/0/7/-70000"),
       base_guide},
      {"fifth field of a record line", with_line(13, "T/0/7/-70000/1 {"), 13,
       "number \"-70000/1\" is not a plain decimal", "T/0/7/-70000/1 {\n", one_record,
       guess(13, "record line \"T/0/7/-70000/1 {\" packed as T/0/7/-70000"), base_guide},
      {"subrecord integer with a letter", with_line(17, "\tSubrecord S/1x {"), 17,
       "number \"1x\" is not a plain decimal", "\tSubrecord S/1x {\n", one_record,
       guess(17, "number \"1x\" packed as 1"), base_guide},
      {"int item with letters O", with_line(9, "\t\tsize: 3OO"), 9, "number \"3OO\" is not a plain decimal",
       "\t\tsize: 3OO\n", guide_type, guess(9, "number \"3OO\" packed as 3"),
       packed(with_line(9, "\t\tsize: 3"))},
      {"int item past the range", with_line(14, "\tcount: -2147483649"), 14,
       "number \"-2147483649\" is outside the signed 32-bit range", "\tcount: -2147483649\n", one_record,
       guess(14, "number \"-2147483649\" packed as -2147483648"),
       packed(with_line(14, "\tcount: -2147483648"))},
      {"link number with a letter", with_line(16, "\tref: S/2x"), 16, "number \"2x\" is not a plain decimal",
       "\tref: S/2x\n", one_record, guess(16, "number \"2x\" packed as 2"), base_guide},
      {"link subnumber with a plus", with_line(6, "\tref: S/1/+9"), 6, "number \"+9\" is not a plain decimal",
       "\tref: S/1/+9\n", guide_type, guess(6, "number \"+9\" packed as 9"), base_guide},
      {"empty link field", with_line(16, "\tref: S//2"), 16, "number \"\" is not a plain decimal",
       "\tref: S//2\n", one_record, guess(16, "link \"S//2\" packed as S/2"), base_guide},
      {"block count with a plus", with_line(7, "\tdata: File of size +1/3"), 7,
       "number \"+1\" is not a plain decimal", "\tdata: File of size +1/3\n", guide_type,
       guess(7, "number \"+1\" packed as 1"), base_guide},
      {"text after the file's two numbers", with_line(7, "\tdata: File of size 1/3 bytes"), 7,
       "number \"3 bytes\" is not a plain decimal", "\tdata: File of size 1/3 bytes\n", guide_type,
       guess(7, "number \"3 bytes\" packed as 3"), base_guide},
      {"a block count of 0 worked out from the file's size", with_line(7, "\tdata: File of size 0/3"), 7,
       "block count 0, where the file's size gives 1", "\tdata: File of size 0/3\n", guide_type,
       guess(7, "block count 0 packed as 1, worked out from the file's size"), base_guide},
      // One guide-type line, exactly so, before the first record.
      {"no guide-type line", without_line(1), 2, "no guide-type line before the first record",
       "T/1/100/-1 {\n", nothing, "recpack: no guide-type line: the output is not a guide file\n",
       first_record + second_record},
      {"a second guide-type line", with_inserted(13, "Guide type=3"), 13,
       "second guide-type line (the first is line 1)", "Guide type=3\n", one_record,
       guess(13, "second guide-type line (the first is line 1): its byte 3 is written too"),
       guide_byte + first_record + hex_bytes("03") + second_record},
      {"a guide-type line after the first record", guide_type_moved_to(12), 2,
       "no guide-type line before the first record", "T/1/100/-1 {\n", nothing,
       guess(12, "guide-type line after the first record (line 2): the output is not a guide file"),
       first_record + guide_byte + second_record},
      {"a guide-type line of another form", with_line(1, "Guide type: 2"), 1,
       "guide-type line does not begin with \"Guide type=\"", "Guide type: 2\n", nothing,
       guess(1, "guide-type line does not begin with \"Guide type=\": its byte packed as 2"), base_guide},
      // A string ends on its line, with its "}".
      {"a blank after the closing brace", with_line(15, "\ttitle: {ab} "), 15,
       "text \" \" after the closing \"}\"", "\ttitle: {ab} \n", one_record,
       guess(15, "text \" \" after the closing \"}\": the string packed as \"ab}\""),
       packed(with_line(15, "\ttitle: {ab}}"))},
      {"a tab after the closing brace, shown as an escape", with_line(15, "\ttitle: {ab}\t"), 15,
       "text \"\\t\" after the closing \"}\"", "\ttitle: {ab}\t\n", one_record,
       guess(15, "text \"\\t\" after the closing \"}\": the string packed as \"ab}\""),
       packed(with_line(15, "\ttitle: {ab}}"))},
      {"a lost closing brace", with_line(15, "\ttitle: {ab"), 15, "string has no closing \"}\" on its line",
       "\ttitle: {ab\n", one_record,
       guess(15,
             "string joined over 5 lines, without their line feeds: packed as "
             "\"ab\\tref: S/2\\tSubrecord S/1 {\\t\\tsize: 7\\t\""),
       guide_byte + first_record + second_record_joined},
      // What a line is made of.
      {"a carriage return before the line feed", with_line(1, "Guide type=2\r"), 1,
       "carriage return before the line feed", "Guide type=2\r\n", nothing,
       guess(1, "carriage return before the line feed: kept as part of the line"), base_guide},
      {"a zero byte", with_line(4, std::string("\tcount: 5\0 6", 12)), 4, "zero byte in the line",
       "\tcount: 5", guide_type, guess(4, "zero byte in the line: the rest of the line is dropped"),
       base_guide},
      {"a line longer than a read", with_line(4, long_item + "#6"), 4, "line longer than 1022 characters",
       long_item, guide_type,
       guess(4, "line longer than 1022 characters: the rest is read as a line of its own"), base_guide},
      // Text that the lenient reading passes over.
      {"a link of four fields", with_line(6, "\tref: S/1/9/4"), 6,
       "link \"S/1/9/4\" has more than three fields", "\tref: S/1/9/4\n", guide_type,
       guess(6, "link \"S/1/9/4\" packed as S/1/9"), base_guide},
      {"a link after a slash", with_line(16, "\tref: /S/2"), 16, "link \"/S/2\" begins with \"/\"",
       "\tref: /S/2\n", one_record, guess(16, "link \"/S/2\" packed as S/2"), base_guide},
      {"an int item line without a value", with_line(14, "\tcount: "), 14, "item line without a value",
       "\tcount: \n", one_record, guess(14, "item line without a value: no item packed"),
       packed(without_line(14))},
      {"a digit where the blank after the colon goes", with_line(4, "\tcount:15"), 4,
       "character \"1\" after the colon is not a blank", "\tcount:15\n", guide_type,
       guess(4, "character \"1\" after the colon skipped: the value read is \"5\""), base_guide},
      {"a record line after a slash", with_line(13, "/T/0/7/-70000 {"), 13, "record line begins with \"/\"",
       "/T/0/7/-70000 {\n", one_record, guess(13, "record line \"/T/0/7/-70000 {\" packed as T/0/7/-70000"),
       base_guide},
      {"text after a record's closing brace", with_line(11, "} #"), 11, "text \" #\" after \"}\"", "} #\n",
       guide_type, guess(11, "text \" #\" after \"}\" ignored"), base_guide},
      {"text before a subrecord's closing brace", with_line(10, "\tend }"), 10, "text \"end \" before \"}\"",
       "\tend }\n", guide_type, guess(10, "text \"end \" before \"}\" ignored"), base_guide},
      {"a string that holds Subrecord", with_inserted(17, "\ttitle: {Subrecord S/9}"), 17,
       "text \"title: {\" before \"Subrecord \"", "\ttitle: {Subrecord S/9}\n", one_record,
       guess(17, "text \"title: {\" before \"Subrecord \" ignored"),
       packed(with_inserted(17, "\tSubrecord S/9 {"))},
      // Indentation is blanks and tabs.
      {"a vertical tab before an item", with_line(4, "\v\tcount: 5"), 4,
       "indentation \"\\x0b\\t\" is not blanks and tabs", "\v\tcount: 5\n", guide_type,
       guess(4, "indentation \"\\x0b\\t\" is not blanks and tabs: skipped"), base_guide},
      {"a form feed before a subrecord line", with_line(8, "\f\tSubrecord S/0 {"), 8,
       "indentation \"\\x0c\\t\" is not blanks and tabs", "\f\tSubrecord S/0 {\n", guide_type,
       guess(8, "indentation \"\\x0c\\t\" is not blanks and tabs: skipped"), base_guide},
      {"a form feed before a subrecord's closing brace", with_line(10, "\f}"), 10,
       "indentation \"\\x0c\" is not blanks and tabs", "\f}\n", guide_type,
       guess(10, "indentation \"\\x0c\" is not blanks and tabs: skipped"), base_guide},
      // Items after a subrecord's closing line would land in the subrecord.
      {"an item after a subrecord's closing line", with_inserted(11, "\tsize: 4"), 11,
       "item line after the subrecord's closing line", "\tsize: 4\n", guide_type,
       guess(11, "item line after the subrecord's closing line: packed in subrecord S"),
       packed(with_inserted(10, "\t\tsize: 4"))},
      {"a closing line with no subrecord open", with_inserted(15, "\t}"), 15,
       "subrecord closing line with no subrecord open", "\t}\n", one_record,
       guess(15, "subrecord closing line with no subrecord open: ignored"), base_guide},
      // Layout that changes no byte of what is packed gets no word.
      {"the words of a file value", with_line(7, "\tdata: File  of size 1/3"), 7,
       "file value does not begin with \"File of size \"", "\tdata: File  of size 1/3\n", guide_type, "",
       base_guide},
      {"a record line without its brace", with_line(13, "T/0/7/-70000"), 13,
       "record line does not end in \" {\"", "T/0/7/-70000\n", one_record, "", base_guide},
      {"a subrecord line without its brace", with_line(8, "\tSubrecord S/0"), 8,
       "subrecord line does not end in \" {\"", "\tSubrecord S/0\n", guide_type, "", base_guide},
  };
  // The checks don't stop at a failure, so one run shows every case that differs, each named by
  // its rule.
  for (const auto& c : cases) {
    // The plain run shows that the edit really is a lenient one: it must be taken with status 0.
    // Otherwise the refusal below could come from a check that both readings share.
    const run_result lenient = pack(c.listing);
    EXPECT_EQ(lenient.err, c.lenient_err) << c.rule;
    EXPECT_EQ(to_hex(lenient.out), to_hex(c.lenient_out)) << c.rule;
    EXPECT_EQ(lenient.status, 0) << c.rule << ": plain recpack should take it";

    const run_result strict = pack(c.listing, {"-c"});
    // Comparing with the prefix checks both sides of the promise: records closed before the bad
    // line are written, and nothing of the record that holds it.
    EXPECT_EQ(to_hex(strict.out), to_hex(base_guide.substr(0, c.out))) << c.rule;
    EXPECT_EQ(strict.err, parse_error(c.line, c.reason, c.raw)) << c.rule;
    EXPECT_EQ(strict.status, 1) << c.rule;
  }
}

// A read of 1022 characters may end right after a carriage return, leaving
// the line feed to the next read: the two still end the line together.
TEST_F(RecpackCheck, RefusesACarriageReturnThatAReadCutFromItsLineFeed) {
  const std::string comment = "#" + std::string(1020, 'c') + "\r";
  const std::string string_line = "\ttitle: {" + std::string(1011, 'a') + "}\r";
  struct cut_case {
    std::string name;
    std::string listing;
    std::string err;
  };
  const cut_case cases[] = {
      {"a comment: its line feed is a line of its own", "Guide type=2\n" + comment + "\nT/0/0/0 {\n}\n",
       parse_error(3, "carriage return before the line feed", "\n")},
      {"a string: its reader takes the line feed", "Guide type=2\nT/0/0/0 {\n" + string_line + "\n}\n",
       parse_error(3, "carriage return before the line feed", string_line)},
  };
  // The cases test something only if the read ends right after the carriage return. One character
  // more or less and they would pass through the ordinary check, so the lengths are fixed before
  // any run.
  ASSERT_EQ(comment.size(), 1022u);
  ASSERT_EQ(string_line.size(), 1022u);
  for (const cut_case& c : cases) {
    const run_result result = pack(c.listing, {"-c"});
    // Just the guide byte: the comment stands before the record, and the record with the string is
    // not yet closed when the error comes.
    EXPECT_EQ(to_hex(result.out), to_hex(hex_bytes("02"))) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
  }
}

// Where a line breaks several rules: today's checks keep their order; the
// strict ones come where the lenient reading would first bend the line.
TEST_F(RecpackCheck, ReportsOneErrorInAFixedOrder) {
  struct order_case {
    std::string rule;
    std::string listing;
    std::string err;
  };
  // Each listing has two faults, and the expected error names the one that must win. For
  // "X/0/7x/-70000 {" that is the unknown type X, not the number "7x". Adding or moving a check in
  // the reader can change which one is reported, even if both are still found.
  const order_case cases[] = {
      {"the record type before its numbers", with_line(13, "X/0/7x/-70000 {"),
       parse_error(13, "unknown record type", "X/0/7x/-70000 {\n")},
      {"the line's bytes before its form", with_line(1, "Guide type: 2\r"),
       parse_error(1, "carriage return before the line feed", "Guide type: 2\r\n")},
      {"what makes a subrecord line before its type", with_inserted(17, "\ttitle: {Subrecord X/1}"),
       parse_error(17, "text \"title: {\" before \"Subrecord \"", "\ttitle: {Subrecord X/1}\n")},
      {"a subrecord's closing line before the attribute's name", with_inserted(11, "\tcount: 6"),
       parse_error(11, "item line after the subrecord's closing line", "\tcount: 6\n")},
      {"a string's own line before the end of the input", "Guide type=2\nT/0/0/0 {\n\ttitle: {ab\n",
       parse_error(3, "string has no closing \"}\" on its line", "\ttitle: {ab\n")},
      {"the link's type before its numbers", with_line(16, "\tref: X/2x"),
       parse_error(16, "unknown link type", "\tref: X/2x\n")},
      {"what the guide file cannot hold before an int's numbers", with_line(14, "\tzero: x"),
       parse_error(14, "int item of attribute 0", "\tzero: x\n")},
      {"a file value that cannot be read before its form", with_line(7, "\tdata: File of size x/3"),
       parse_error(7, "bad file value", "\tdata: File of size x/3\n")},
  };
  for (const auto& c : cases) {
    const run_result result = pack(c.listing, {"-c"});
    EXPECT_EQ(result.err, c.err) << c.rule;
    EXPECT_EQ(result.status, 1) << c.rule;
  }
}

// Layout is not data, and every line form that recdump prints is taken: -c
// packs these to the bytes that plain recpack packs them to.
TEST_F(RecpackCheck, TakesLayoutAndEveryPrintedLineForm) {
  // The early "}" must not end the string: the text after it goes on past the end of the first
  // read, and the brace that counts is the last one on the line.
  const std::string long_text = "a}" + std::string(2000, 'x');
  // Nine characters up to the opening brace, 1012 letters and the closing brace are 1022, so the
  // whole line fits one read and its line feed is left for the next. The strict reader must not
  // take this for a line that is too long or a string without its brace.
  const std::string string_line_1022 = "\ttitle: {" + std::string(1012, 's') + "}";
  struct accepted {
    std::string name;
    std::string listing;
  };
  // These are the limits on what -c may refuse. A new strict check that trips over one of them
  // refuses a listing that a person may well have laid out so, or that recdump printed.
  const accepted cases[] = {
      {"indentation of blanks and tabs, or none",
       "Guide type=2\nT/1/100/-1 {\ncount: 5\n  title: {f.bin}\n \t ref: S/1/9\n\t\tdata: File of size 1/3\n"
       "  Subrecord S/0 {\n    size: 300\n  }\n}\n"},
      {"empty and comment lines anywhere, as recdump -v prints them",
       "# made by hand\n\nGuide type=2\n\n# Record at 0x5 of size 31\nT/1/100/-1 {\n\n\tcount: 5\n#\n"
       "\ttitle: {f.bin}\n\tref: S/1/9\n\tdata: File of size 1/3\n\tSubrecord S/0 {\n# inside\n\t\tsize: "
       "300\n"
       "\n\t}\n}\n\n\n"},
      {"the ends of every range",
       "Guide type=0\nT/0/-2147483648/2147483647 {\n\tcount: -2147483648\n\tcount: 2147483647\n"
       "\tref: S/1/-2147483648\n\tref: S/-2147483648\n\tSubrecord S/2147483647 {\n\t}\n}\nT/255/0/0 {\n}\n"},
      {"leading zeros and a minus zero", "Guide type=002\nT/01/-0/007 {\n\tcount: -00\n}\n"},
      {"several values on one line", "Guide type=2\nT/0/0/0 {\n\tcount: 1 2  3\n\tref: S/2 S/1/9\n}\n"},
      {"strings as recdump prints them",
       "Guide type=2\nT/0/0/0 {\n\ttitle: {}\n\ttitle: {a}b}\n\ttitle: { {x} }\n\ttitle: {a\rb}\n"
       "\ttitle: {Subrecord}\n\ttitle: {tab\there: and / # }\n}\n"},
      {"a string line longer than a read, with a brace early",
       "Guide type=2\nT/0/0/0 {\n\ttitle: {" + long_text + "}\n}\n"},
      {"a string line of exactly one read", "Guide type=2\nT/0/0/0 {\n" + string_line_1022 + "\n}\n"},
      {"a comment line of exactly one read", "Guide type=2\n#" + std::string(1021, '#') + "\nT/0/0/0 {\n}\n"},
      {"a file of several blocks",
       "Guide type=2\nT/0/0/0 {\n\ttitle: {f.bin}\n\tdata: File of size 3/1\n}\n"},
      {"subrecords one after another, and one left open",
       "Guide type=2\nT/0/0/0 {\n\tSubrecord S/1 {\n\t}\n\tSubrecord S/2 {\n\t\tsize: 1\n\tSubrecord S/3 "
       "{\n}\n"},
      {"a guide type and no records", "Guide type=9\n"},
      {"no line feed at the end", "Guide type=2\nT/0/0/0 {\n\tcount: 1\n}"},
  };
  for (const auto& c : cases) {
    const run_result lenient = pack(c.listing);
    // Stops the test, since without a successful plain run there are no bytes to hold the strict
    // ones against.
    ASSERT_EQ(lenient.status, 0) << c.name << ": " << lenient.err;
    const run_result strict = pack(c.listing, {"-c"});
    EXPECT_EQ(to_hex(strict.out), to_hex(lenient.out)) << c.name;
    EXPECT_EQ(strict.err, "") << c.name;
    EXPECT_EQ(strict.status, 0) << c.name;
  }
}

// ---- listings as recdump prints them, generated

// Types 5 and 70 (a record type of two bytes) and subrecord type 7, with
// attributes of every kind; attribute numbers up to 63.
constexpr std::string_view generated_schema =
    "5\tT\t1\tcount\tint\n"
    "5\tT\t2\ttitle\tstring\n"
    "5\tT\t3\tref\tobject\n"
    "5\tT\t4\tdata\tfile\n"
    "5\tT\t63\ttop\tint\n"
    "7\tS\t1\tsize\tint\n"
    "7\tS\t2\tname\tstring\n"
    "70\tU\t9\tlink\tobject\n"
    "70\tU\t10\tnote\tstring\n";

// Builds a random listing in the exact form recdump prints: one tab before items, two inside
// subrecords, a blank line after the guide type and after each record. The exact form matters
// because a test below compares recdump's output with this text character by character. Call
// generate() once, then read text and files together, as the file items in text need the files to
// exist.
class printed_listing {
 public:
  // The same seed gives the same listing within one build. The distributions, and the order in
  // which the numbers within one expression are drawn, may differ between compilers and standard
  // libraries.
  explicit printed_listing(uint32_t seed) : random_(seed) {}

  // The listing, and the files that its file items attach by name.
  std::string text;
  // Pairs of name and content, which listing_folder writes to disk before any tool is run.
  std::vector<std::pair<std::string, std::string>> files;

  // Makes 0 to 4 records, so a listing of a guide type alone occurs too. The guide type is 0 to
  // 255, which is all that its byte can hold.
  void generate() {
    text = "Guide type=" + std::to_string(below(256)) + "\n\n";
    for (uint32_t records = below(5); records > 0; --records) add_record();
  }

 private:
  // A number from 0 to n - 1, each equally likely. n must be at least 1: for 0 the upper end would
  // wrap round to the largest 32-bit value.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

  // Every form of the variable-length integer, its edges most of all.
  int32_t number() {
    // Half of the numbers come from the list of edges, which plain chance over 32 bits would
    // hardly ever hit; the other half are any 32-bit value, negative ones included.
    if (below(2) == 0) return integer_edges[below(std::size(integer_edges))];
    return static_cast<int32_t>(random_());
  }

  // Any bytes that a listing line carries as they are: no line feed, no zero.
  std::string string_text() {
    // Holds what could mislead a reader: braces, slashes, colons, "#", tabs and carriage returns.
    // "}" is there twice and so comes up twice as often. It has no capital S, so a string can't
    // spell "Subrecord ", which would turn its line into a subrecord line.
    static constexpr std::string_view alphabet = "abc xyz{}}/:#\t\r-19";
    std::string s;
    // One string in four has 1000 to 3499 characters, enough for most of them to go past a read of
    // 1022; the rest have 0 to 39, the empty string among them.
    for (uint32_t n = below(4) == 0 ? 1000 + below(2500) : below(40); n > 0; --n)
      s += alphabet[below(alphabet.size())];
    return s;
  }

  std::string link(std::string_view type) {
    // Number 1 is the one that is printed with a subnumber, as in S/1/9 beside S/2. It is chosen
    // outright a third of the time, so that both forms of a link turn up often.
    const int32_t link_number = below(3) == 0 ? 1 : number();
    std::string s = std::string(type) + "/" + std::to_string(link_number);
    if (link_number == 1) s += "/" + std::to_string(number());
    return s;
  }

  // Adds two items, because a file item takes its file's name from the title before it. The file
  // has exactly count times size bytes, so the printed block count agrees with what the file's
  // size gives. If the third file draws count 2 and size 5, f2.bin holds ten bytes and its line is
  // "data: File of size 2/5". A count of 0 goes with an empty file.
  void add_file(const std::string& indent) {
    const std::string name = "f" + std::to_string(files.size()) + ".bin";
    const uint32_t count = below(3);
    const uint32_t size = 1 + below(20);
    files.emplace_back(name, std::string(count * size, 'q'));
    text += indent + "title: {" + name + "}\n";
    text += indent + "data: File of size " + std::to_string(count) + "/" + std::to_string(size) + "\n";
  }

  // Serves records and subrecords of type T, hence the indent as a parameter. The file case writes
  // a title of its own, so a random string from the title case is never taken for a file name.
  void add_t_item(const std::string& indent) {
    switch (below(5)) {
      case 0: text += indent + "count: " + std::to_string(number()) + "\n"; break;
      case 1: text += indent + "title: {" + string_text() + "}\n"; break;
      case 2: text += indent + "ref: " + link(below(2) == 0 ? "S" : "U") + "\n"; break;
      case 3: add_file(indent); break;
      case 4: text += indent + "top: " + std::to_string(number()) + "\n"; break;
    }
  }

  void add_u_item(const std::string& indent) {
    if (below(2) == 0) {
      text += indent + "link: " + link("T") + "\n";
    } else {
      text += indent + "note: {" + string_text() + "}\n";
    }
  }

  // Needs no indent from its caller: S is used for subrecords here and not for records, so its
  // items stand two tabs deep.
  void add_s_item() {
    if (below(2) == 0) {
      text += "\t\tsize: " + std::to_string(number()) + "\n";
    } else {
      text += "\t\tname: {" + string_text() + "}\n";
    }
  }

  // A record of type T or U with 0 to 5 draws of items, then 0 to 2 subrecords of type S or T with
  // 0 to 3 draws each. The record's own items must all come before its first subrecord, since an
  // item line after a subrecord's closing line is refused under -c.
  void add_record() {
    const bool is_t = below(2) == 0;
    text += std::string(is_t ? "T" : "U") + "/" + std::to_string(below(256)) + "/" +
            std::to_string(number()) + "/" + std::to_string(number()) + " {\n";
    for (uint32_t items = below(6); items > 0; --items) is_t ? add_t_item("\t") : add_u_item("\t");
    for (uint32_t subrecords = below(3); subrecords > 0; --subrecords) {
      const bool of_s = below(2) == 0;
      text += std::string("\tSubrecord ") + (of_s ? "S" : "T") + "/" + std::to_string(number()) + " {\n";
      for (uint32_t items = below(4); items > 0; --items) of_s ? add_s_item() : add_t_item("\t\t");
      text += "\t}\n";
    }
    text += "}\n\n";
  }

  std::mt19937 random_;
};

// The parameter picks a block of 25 seeds: parameter 3 covers the seeds 75 to 99. Both tests work
// the seed out in the same way, so they run over the same listings, and a failure names the seed
// that makes it again.
class PrintedListings : public ::testing::TestWithParam<int> {};

// A generated printed listing in a folder of its own, with its schema and
// attached files, and how to run the tools there.
struct listing_folder {
  printed_listing listing;
  scratch_dir dir;
  run_options how;

  // The listing is generated first, because only then is it known which files have to be written
  // beside the schema.
  explicit listing_folder(uint32_t seed) : listing(seed) {
    listing.generate();
    dir.write("schema.txt", generated_schema);
    for (const auto& [name, content] : listing.files) dir.write(name, content);
    how.cwd = dir.path();
    how.unset_env = {"KAPLO_SCHEMA"};
  }
};

// Each listing is what recdump prints for the guide file it packs into, and
// -c takes it and packs the same bytes.
TEST_P(PrintedListings, PackUnderTheStrictReadingAsWithout) {
  constexpr int per_seed = 25;
  for (int i = 0; i < per_seed; ++i) {
    const uint32_t seed = static_cast<uint32_t>(GetParam() * per_seed + i);
    listing_folder folder(seed);
    const printed_listing& listing = folder.listing;
    const scratch_dir& dir = folder.dir;
    const run_options& how = folder.how;

    const run_result plain = run({recpack_path()}, listing.text, how);
    // Ends the test for this parameter, since the checks below all build on the plain run's
    // output.
    ASSERT_EQ(plain.status, 0) << "seed " << seed << ": " << plain.err;
    EXPECT_EQ(plain.err, "") << "seed " << seed << ": plain recpack warns of a listing as printed";
    const run_result strict = run({recpack_path(), "-c"}, listing.text, how);
    EXPECT_EQ(strict.err, "") << "seed " << seed;
    EXPECT_EQ(strict.status, 0) << "seed " << seed;
    // Compared as a plain truth value, so a failure prints the seed and not two long binary
    // strings.
    EXPECT_TRUE(strict.out == plain.out) << "seed " << seed << ": the guide files differ";

    // Packs and prints back: recdump has to return the very text that went in. This also checks
    // the generator, for a listing in any other form than the printed one would come back changed.
    dir.write("packed.guide", plain.out);
    const run_result printed = run({recdump_path(), "packed.guide"}, "", how);
    EXPECT_EQ(printed.status, 0) << "seed " << seed;
    EXPECT_TRUE(printed.out == listing.text) << "seed " << seed << ": recdump prints another listing";
  }
}

// One line of a printed listing, edited in a way that the lenient reading
// takes to the same bytes: a "+" before the guide type, a "/" before a
// record line, a letter after a subrecord integer, text before a
// subrecord's closing brace or after a record's, a vertical tab before an
// item's indentation.
std::string edited(const std::string& line) {
  // The order of these tests matters, as subrecord lines and their closing lines begin with a tab
  // too and must be caught before the general rule for items. The 11 characters of "Guide type="
  // are skipped, so "Guide type=9" becomes "Guide type=+9".
  if (line.starts_with("Guide type=")) return "Guide type=+" + line.substr(11);
  // Drops the " {" at the end and puts it back after the letter: "Subrecord S/12 {" becomes
  // "Subrecord S/12x {", whose number the lenient reading still takes as 12.
  if (line.starts_with("\tSubrecord ")) return line.substr(0, line.size() - 2) + "x {";
  if (line == "\t}") return "\tend }";
  if (line == "}") return "} #";
  if (line.starts_with('\t')) return "\v" + line;
  // Only a record line may get this far. An empty line would come out as "/", which is why the
  // caller passes over empty lines.
  return "/" + line;  // a record line
}

// Whatever line of a printed listing is edited so, plain recpack packs the
// same bytes and says so of that line alone; -c refuses the edit.
TEST_P(PrintedListings, AnEditThatChangesNoByteIsNamedAtItsLine) {
  constexpr int per_seed = 25;
  for (int i = 0; i < per_seed; ++i) {
    const uint32_t seed = static_cast<uint32_t>(GetParam() * per_seed + i);
    listing_folder folder(seed);
    const printed_listing& listing = folder.listing;
    const run_options& how = folder.how;

    std::vector<std::string> lines;
    // Cuts the text at its line feeds; joined() puts them back. This relies on the text ending in
    // a line feed, as the generator's does: if find came up empty, at would wrap round to 0 and
    // the loop would start again. The random strings hold no line feed, so each stays on one line.
    for (size_t at = 0; at < listing.text.size();) {
      const size_t end = listing.text.find('\n', at);
      lines.push_back(listing.text.substr(at, end - at));
      at = end + 1;
    }
    // A generator of its own, so picking the line doesn't disturb the listing already made from
    // the same seed.
    std::mt19937 random(seed);
    size_t n = 0;
    // Draws until it meets a line with text. It comes to an end because the first line, with the
    // guide type, is never empty.
    do {
      n = std::uniform_int_distribution<size_t>(0, lines.size() - 1)(random);
    } while (lines[n].empty());
    lines[n] = edited(lines[n]);
    const std::string edited_listing = joined(lines);

    // The unedited listing gives the bytes that the edited one must still pack to.
    const run_result plain = run({recpack_path()}, listing.text, how);
    const run_result lenient = run({recpack_path()}, edited_listing, how);
    const std::string context =
        "seed " + std::to_string(seed) + ", line " + std::to_string(n + 1) + ": " + lines[n];
    EXPECT_TRUE(lenient.out == plain.out) << context << ": the guide files differ";
    EXPECT_EQ(lenient.status, 0) << context;
    // n counts from 0, while the messages count lines from 1.
    const std::string prefix = "recpack: standard input:" + std::to_string(n + 1) + ": ";
    EXPECT_TRUE(lenient.err.starts_with(prefix)) << context << "\n" << lenient.err;
    // One line feed means one message: the edit must not make plain recpack complain about any
    // other line as well.
    EXPECT_EQ(std::count(lenient.err.begin(), lenient.err.end(), '\n'), 1) << context << "\n" << lenient.err;

    const run_result strict = run({recpack_path(), "-c"}, edited_listing, how);
    EXPECT_EQ(strict.status, 1) << context;
    // Checks the line number and not the reason, which depends on the kind of line that was drawn.
    EXPECT_TRUE(strict.err.starts_with("parse error at line " + std::to_string(n + 1) + ": "))
        << context << "\n"
        << strict.err;
  }
}

// The end of the range is left out, so the parameters are 0 to 7. With 25 seeds each, both tests
// cover the seeds 0 to 199.
INSTANTIATE_TEST_SUITE_P(Seeds, PrintedListings, ::testing::Range(0, 8));

// ---- the strict number reading

TEST(PlainDecimal, TakesAMinusAndDigitsWithinTheSignedRange) {
  struct plain_case {
    std::string_view text;
    int32_t value;
  };
  // Includes both ends of the signed 32-bit range and a largest value behind a long run of zeros:
  // the value decides whether a number is in range, not the count of its digits.
  const plain_case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"007", 7},
      {"-17", -17},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"000000000000000000002147483647", std::numeric_limits<int32_t>::max()},
  };
  // What the strict reading takes, the lenient one takes to the same value,
  // so that -c only adds refusals.
  for (const auto& [text, value] : cases) {
    const plain_decimal d = read_plain_decimal(text);
    EXPECT_EQ(d.form, plain_form::number) << text;
    EXPECT_EQ(d.value, value) << text;
    // Ties the two readers together. If they gave different values for a text that both take, -c
    // could pack other bytes than plain recpack does.
    EXPECT_EQ(read_decimal(text), value) << text;
  }
}

// Each text refused, and what the lenient reading makes of it instead: the
// value that plain recpack packs.
TEST(PlainDecimal, RefusesEveryOtherText) {
  constexpr int32_t max = std::numeric_limits<int32_t>::max();
  constexpr int32_t min = std::numeric_limits<int32_t>::min();
  struct refused_case {
    std::string_view text;
    plain_form form;
    int32_t lenient;
  };
  // The form is judged before the range: "99999999999x" is far too large but counts as not_plain
  // because of its letter. The lenient reader skips blanks and tabs in front, takes one sign,
  // reads digits up to the first other character and stops at the ends of the range. So "1e3"
  // gives 1, "0x10" and "--5" give 0, and 2147483648 gives the largest value.
  const refused_case cases[] = {
      {"", plain_form::not_plain, 0},
      {"-", plain_form::not_plain, 0},
      {"+5", plain_form::not_plain, 5},
      {" 5", plain_form::not_plain, 5},
      {"\t-5", plain_form::not_plain, -5},
      {"5 ", plain_form::not_plain, 5},
      {"5x", plain_form::not_plain, 5},
      {"3OO", plain_form::not_plain, 3},
      {"--5", plain_form::not_plain, 0},
      {"5-", plain_form::not_plain, 5},
      {"0x10", plain_form::not_plain, 0},
      {"1e3", plain_form::not_plain, 1},
      {"x7", plain_form::not_plain, 0},
      {"99999999999x", plain_form::not_plain, max},
      {"2147483648", plain_form::out_of_range, max},
      {"-2147483649", plain_form::out_of_range, min},
      {"99999999999999999999999", plain_form::out_of_range, max},
      // Ten times the most negative value: its magnitude passes the limit only at the last digit.
      {"-21474836480", plain_form::out_of_range, min},
      {"21474836480", plain_form::out_of_range, max},
  };
  for (const auto& [text, form, lenient] : cases) {
    // Only the form is compared, as a refused text has no value to use.
    EXPECT_EQ(read_plain_decimal(text).form, form) << text;
    EXPECT_EQ(read_decimal(text), lenient) << text;
  }
}

}  // namespace
