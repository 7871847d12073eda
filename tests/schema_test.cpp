/*
 * These tests check how a schema text file becomes two tables, type names and attribute slots, and
 * how decimal numbers are read. The schema tests write a text into a scratch folder, load it and
 * then look at the tables through loaded_schema(), which belongs to the process and not to the
 * test. Input that stops the process is loaded inside a death test's child. The decimal tests need
 * no file: they run tables of cases through a full, lenient reading and a quick one that refuses
 * whatever needs more care.
 */
#include "schema_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "guidefile/decimal.h"
#include "run.h"

using namespace guidefile;

namespace {

// Asking loaded_schema() on each call means that a check after a second load does not use a
// reference taken before it.
const std::array<std::string_view, MAX_TYPES>& types() { return loaded_schema().types(); }
const attr_table& attrs() { return loaded_schema().attrs(); }

// GoogleTest builds a new fixture, and so a new folder, for each test, but the loaded tables are
// not part of it. A test must therefore load before it looks at them.
class SchemaLoad : public ::testing::Test {
 protected:
  // Writes text as the schema file and loads it; returns the path it used.
  std::string load(std::string_view text) {
    // The name is the same each time, so a later load in one test replaces the earlier text.
    dir.write("schema.txt", text);
    const std::string path = (dir / "schema.txt").string();
    load_schema(path.c_str(), {"recpack"});
    return path;
  }

  scratch_dir dir;
};

// Matches text exactly, for death tests, which take a regular expression.
std::string exactly(std::string_view text) {
  // A death test accepts a match anywhere in standard error. The two anchors make extra output
  // before or after the message fail too.
  std::string pattern = "^";
  for (const char c : text) {
    // Paths and messages hold characters with a meaning in a regular expression: the dot of
    // "schema.txt" has to become "\." or it would match any character.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

TEST_F(SchemaLoad, SchemaWithoutDefinitionsNamesEverySlotByItsNumber) {
  for (const char* text : {"", "# nothing but a comment\n\n   \n", "Alpha is not a definition\n"}) {
    load(text);
    EXPECT_EQ(types()[0], "Unknown#00") << text;
    // Slot numbers are shown in hexadecimal with at least two digits: 10 is 0a, and 199 is 12 * 16
    // + 7, so c7.
    EXPECT_EQ(types()[10], "Unknown#0a");
    EXPECT_EQ(types()[199], "Unknown#c7");
    EXPECT_EQ(attrs()[10][5].name, "Unknown#05");
    EXPECT_EQ(attrs()[199][199].name, "Unknown#c7");
    EXPECT_EQ(attrs()[3][0].name, "Unknown#00");
    for (const auto& row : attrs()) {
      // ASSERT ends the test at the first wrong slot, where EXPECT would report thousands of them.
      for (const attr_def& slot : row) ASSERT_EQ(slot.kind, KIND_INT);
    }
  }
}

TEST_F(SchemaLoad, ReadsTheFiveFieldsOfEachLine) {
  // The fields are type number, type name, attribute number, attribute name and kind word. The
  // lines are out of numeric order on purpose of the last two, which use 0 and 199, the ends of
  // the range, for both numbers.
  load(
      "3\tAlpha\t1\tlabel\tstring\n"
      "3\tAlpha\t2\tref\tobject\n"
      "3\tAlpha\t3\tdata\tfile\n"
      "7\tBeta\t1\tsize\tint\n"
      "0\tZero\t199\tlast\tstring\n"
      "199\tTop\t0\tfirst\tobject\n");
  EXPECT_EQ(types()[3], "Alpha");
  EXPECT_EQ(types()[7], "Beta");
  EXPECT_EQ(types()[0], "Zero");
  EXPECT_EQ(types()[199], "Top");
  EXPECT_EQ(types()[4], "Unknown#04");
  EXPECT_EQ(attrs()[3][1].name, "label");
  EXPECT_EQ(attrs()[3][1].kind, KIND_STRING);
  EXPECT_EQ(attrs()[3][2].name, "ref");
  EXPECT_EQ(attrs()[3][2].kind, KIND_OBJECT);
  EXPECT_EQ(attrs()[3][3].name, "data");
  EXPECT_EQ(attrs()[3][3].kind, KIND_FILE);
  EXPECT_EQ(attrs()[7][1].name, "size");
  EXPECT_EQ(attrs()[7][1].kind, KIND_INT);
  EXPECT_EQ(attrs()[0][199].name, "last");
  EXPECT_EQ(attrs()[0][199].kind, KIND_STRING);
  EXPECT_EQ(attrs()[199][0].name, "first");
  EXPECT_EQ(attrs()[199][0].kind, KIND_OBJECT);
  // Attribute numbers belong to their own type.
  EXPECT_EQ(attrs()[7][2].name, "Unknown#02");
  EXPECT_EQ(attrs()[3][5].name, "Unknown#05");
  EXPECT_EQ(attrs()[3][5].kind, KIND_INT);
}

TEST_F(SchemaLoad, FirstTypeNameWinsAndBothLinesFillTheRow) {
  // Both lines have type number 5, so they share one row whatever name they give. Only the type
  // name is settled by the first line.
  load("5\tFirst\t1\ta\tint\n5\tSecond\t2\tb\tstring\n");
  EXPECT_EQ(types()[5], "First");
  EXPECT_EQ(attrs()[5][1].name, "a");
  EXPECT_EQ(attrs()[5][2].name, "b");
  EXPECT_EQ(attrs()[5][2].kind, KIND_STRING);
  for (const auto& name : types()) EXPECT_NE(name, "Second");
}

TEST_F(SchemaLoad, LastAttributeNameWinsAndAnUnknownWordKeepsTheKind) {
  struct repeat {
    const char* second_kind;
    int32_t kind;
  };
  // The first line always sets KIND_STRING. "int" has to replace it, while a word that is not
  // known leaves it, so the two can be told apart here, unlike on a fresh slot.
  const repeat cases[] = {
      {"file", KIND_FILE},     {"int", KIND_INT},        {"strange", KIND_STRING},
      {"String", KIND_STRING}, {"integer", KIND_STRING}, {"string\r", KIND_STRING},
  };
  for (const auto& [second_kind, kind] : cases) {
    load(std::string("4\tT\t1\told\tstring\n4\tT\t1\tnew\t") + second_kind + "\n");
    EXPECT_EQ(attrs()[4][1].name, "new") << second_kind;
    EXPECT_EQ(attrs()[4][1].kind, kind) << second_kind;
  }
}

TEST_F(SchemaLoad, KindWordsAreExactSoNearMissesLeaveAFreshSlotInt) {
  // A slot starts as KIND_INT and an unknown word changes nothing, yet the name is still stored.
  // "string\r" is what the last field holds when a file has CRLF line ends.
  for (const char* word : {"String", "STRING", "integer", "string\r", "strings", "obj", "File"}) {
    load(std::string("3\tAlpha\t1\tlabel\t") + word + "\n");
    EXPECT_EQ(attrs()[3][1].name, "label") << word;
    EXPECT_EQ(attrs()[3][1].kind, KIND_INT) << word;
  }
}

TEST_F(SchemaLoad, IgnoresLinesThatDoNotStartWithADigit) {
  // Even a blank before the number rules a line out, though blanks between fields are free. The
  // last line shows that loading goes on after ignored ones.
  load(
      " 5\tBlank\t1\ta\tstring\n"
      "\t5\tTab\t1\ta\tstring\n"
      "#5\tHash\t1\ta\tstring\n"
      "x5\tLetter\t1\ta\tstring\n"
      "-5\tMinus\t1\ta\tstring\n"
      "\n"
      "6\tKept\t1\tb\tstring\n");
  EXPECT_EQ(types()[5], "Unknown#05");
  EXPECT_EQ(attrs()[5][1].name, "Unknown#01");
  EXPECT_EQ(attrs()[5][1].kind, KIND_INT);
  EXPECT_EQ(types()[6], "Kept");
}

TEST_F(SchemaLoad, MixedSeparatorRunsAndATrailingCommentReadTheSame) {
  // A run of blanks and tabs counts as one separator, and whatever follows the fifth field is
  // dropped.
  load(
      "6 \t Gamma\t\t \t2  name\t string  # anything after the kind word\n"
      "6 Gamma 3 other file\n");
  EXPECT_EQ(types()[6], "Gamma");
  EXPECT_EQ(attrs()[6][2].name, "name");
  EXPECT_EQ(attrs()[6][2].kind, KIND_STRING);
  EXPECT_EQ(attrs()[6][3].name, "other");
  EXPECT_EQ(attrs()[6][3].kind, KIND_FILE);
}

TEST_F(SchemaLoad, NumbersAreReadLeniently) {
  // A leading zero does not mean octal, and reading stops at the first character that is no digit,
  // so "03x" is 3. The sign in "+4" is allowed for an attribute number only, because a line must
  // start with a digit.
  load("07\tSeven\t03x\tthird\tobject\n8z\tEight\t+4\tfourth\tint\n");
  EXPECT_EQ(types()[7], "Seven");
  EXPECT_EQ(attrs()[7][3].name, "third");
  EXPECT_EQ(attrs()[7][3].kind, KIND_OBJECT);
  EXPECT_EQ(types()[8], "Eight");
  EXPECT_EQ(attrs()[8][4].name, "fourth");
}

TEST_F(SchemaLoad, LineLongerThanTheReadLimitIsTakenInPieces) {
  // The first 199 characters end inside the kind word; the rest starts with a
  // letter and is ignored.
  std::string cut_kind = "8\tLong\t1\t";
  // The text so far has 9 characters and "\tstr" has 4, so the name gets 199 - 9 - 4 = 186. The
  // kind is then read as "str", an unknown word, and the slot stays KIND_INT.
  cut_kind += std::string(199 - cut_kind.size() - 4, 'n') + "\tstr";
  ASSERT_EQ(cut_kind.size(), 199u);
  load(cut_kind + "ing\n");
  EXPECT_EQ(types()[8], "Long");
  EXPECT_EQ(attrs()[8][1].name, std::string(199 - 9 - 4, 'n'));
  EXPECT_EQ(attrs()[8][1].kind, KIND_INT);

  // The rest starts with a digit: it is a definition line of its own.
  std::string first = "8\tLong\t1\tname\tstring";
  // The definition takes 22 characters and blanks fill it up to 199, so the "9" of the next
  // definition is the first character of the second piece.
  first += std::string(199 - first.size(), ' ');
  load(first + "9\tNine\t2\tnine\tfile\n10\tTen\t1\tten\tint\n");
  EXPECT_EQ(types()[8], "Long");
  EXPECT_EQ(attrs()[8][1].name, "name");
  EXPECT_EQ(attrs()[8][1].kind, KIND_STRING);
  EXPECT_EQ(types()[9], "Nine");
  EXPECT_EQ(attrs()[9][2].name, "nine");
  EXPECT_EQ(attrs()[9][2].kind, KIND_FILE);
  EXPECT_EQ(types()[10], "Ten");

  // A line of exactly 199 characters is whole.
  std::string whole = "8\tLong\t1\t";
  // Here the name gets 199 - 9 - 7 = 183 characters, which leaves room for the full "\tstring".
  // The newline left over must not disturb the line after it.
  whole += std::string(199 - whole.size() - 7, 'w') + "\tstring";
  ASSERT_EQ(whole.size(), 199u);
  load(whole + "\n9\tNine\t2\tnine\tfile\n");
  EXPECT_EQ(attrs()[8][1].kind, KIND_STRING);
  EXPECT_EQ(types()[9], "Nine");
}

TEST_F(SchemaLoad, LastLineWithoutNewlineIsUsed) {
  load("3\tAlpha\t1\tlabel\tstring\n7\tBeta\t1\tsize\tfile");
  EXPECT_EQ(types()[7], "Beta");
  EXPECT_EQ(attrs()[7][1].name, "size");
  EXPECT_EQ(attrs()[7][1].kind, KIND_FILE);
}

TEST_F(SchemaLoad, EachLoadStartsFromEmptyTables) {
  // Since the first type name wins within one load, Gamma could not replace Alpha in the third
  // load if anything were left from the first.
  load("3\tAlpha\t1\tlabel\tstring\n");
  ASSERT_EQ(types()[3], "Alpha");
  load("# empty\n");
  EXPECT_EQ(types()[3], "Unknown#03");
  EXPECT_EQ(attrs()[3][1].name, "Unknown#01");
  EXPECT_EQ(attrs()[3][1].kind, KIND_INT);
  load("3\tGamma\t1\tlabel\tint\n");
  EXPECT_EQ(types()[3], "Gamma");
}

TEST_F(SchemaLoad, NamesOutliveTheFileThatGaveThem) {
  load("3\tAlpha\t1\tlabel\tstring\n");
  // The new text is longer than the definition line, so it covers all of it. Names that still
  // looked into the file could turn into X's.
  dir.write("schema.txt", "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n");
  EXPECT_EQ(types()[3], "Alpha");
  EXPECT_EQ(attrs()[3][1].name, "label");
}

// Names fill several storage blocks to their ends; the bytes after each name
// are read here, which the sanitizer builds check against its storage.
TEST_F(SchemaLoad, EveryNameCanBeReadPastItsEnd) {
  std::string text;
  for (int t = 0; t < MAX_TYPES; ++t) {
    for (int a = 0; a < 60; ++a) {
      // Lengths run from 1 to 150, so names end at many different offsets in their storage. The
      // longest line stays below 199 characters and is not cut in pieces.
      const std::string name(static_cast<size_t>(1 + (t * 7 + a * 13) % 150),
                             static_cast<char>('a' + a % 26));
      text += std::to_string(t) + " T" + std::to_string(t) + " " + std::to_string(a) + " " + name + " int\n";
    }
  }
  load(text);
  // Checking the sum at the end gives the reads a use, so the compiler cannot simply drop them.
  unsigned sum = 0;
  const auto read_past = [&sum](std::string_view name) {
    // The rule under test is that NAME_PADDING bytes after the end of a name can be read as well.
    for (size_t i = 0; i < name.size() + NAME_PADDING; ++i) sum += static_cast<unsigned char>(name.data()[i]);
  };
  for (const std::string_view name : types()) read_past(name);
  // Slots from 60 up have no definition, so this covers the "Unknown#" names as well.
  for (const attr_row& row : attrs()) {
    for (const attr_def& slot : row) read_past(slot.name);
  }
  unknown_name_buffer wide;
  // This number needs eight hexadecimal digits where table slots need two, so it tries the padding
  // behind a longer name.
  read_past(unknown_name(0xFFFFFFFF, wide));
  // For type 199 and attribute 59 this is 1 + (1393 + 767) % 150 = 61.
  EXPECT_EQ(attrs()[199][59].name.size(), static_cast<size_t>(1 + (199 * 7 + 59 * 13) % 150));
  EXPECT_NE(sum, 0u);
}

using SchemaLoadDeathTest = SchemaLoad;

// load_schema ends the process on these lines, so each case runs in a child, and the tables of the
// test process stay as they were.
TEST_F(SchemaLoadDeathTest, BadDefinitionLinesStopWithPathAndLine) {
  // A piece of a long line counts as the physical line it comes from.
  std::string long_line = "3\tAlpha\t1\tlabel\tstring";
  long_line += std::string(199 - long_line.size(), ' ') + "5\n";
  struct bad_schema {
    std::string text;
    const char* message;  // after "<path>:"
  };
  // The zero byte case passes its length, 38, because a plain C string would end at that byte.
  // 4294967299 is 2^32 + 3: cut to 32 bits it would pass as type 3. "+250x" is reported as "+250",
  // with its sign but without the trailing letter.
  const bad_schema cases[] = {
      {"3\tAlpha\t1\tlabel\n", "1: fewer than five fields\n"},
      {"3\n", "1: fewer than five fields\n"},
      {"3 \t \n", "1: fewer than five fields\n"},
      {"3\tAlpha\t1\tlabel\r\n", "1: fewer than five fields\n"},
      {"# comment\n\n3\tAlpha\t1\tlabel\tstring\n7 Beta 1\n", "4: fewer than five fields\n"},
      {"# a\n" + long_line, "2: fewer than five fields\n"},
      {"3\tAlpha\t1\tlabel\tstring\n7 Beta 1", "2: fewer than five fields\n"},
      // A zero byte ends what a line holds, not the line: the next line keeps its number.
      {std::string("3\tAlpha\t1\tlabel\tstring\0junk\n3 Alpha 2\n", 38), "2: fewer than five fields\n"},
      {"200\tBig\t1\tlabel\tstring\n", "1: type number 200 is outside 0 to 199\n"},
      // A number is shown as written, not as the reading cuts it.
      {"3\tAlpha\t1\tlabel\tstring\n99999999999\tBig\t1\tx\tint\n",
       "2: type number 99999999999 is outside 0 to 199\n"},
      {"4294967299\tBig\t1\tx\tint\n", "1: type number 4294967299 is outside 0 to 199\n"},
      {"3\tAlpha\t+250x\tlabel\tstring\n", "1: attribute number +250 is outside 0 to 199\n"},
      {"3\tAlpha\t200\tlabel\tstring\n", "1: attribute number 200 is outside 0 to 199\n"},
      {"3\tAlpha\t-1\tlabel\tstring\n", "1: attribute number -1 is outside 0 to 199\n"},
      {"3\tAlpha\t-99999999999\tlabel\tstring\n", "1: attribute number -99999999999 is outside 0 to 199\n"},
  };
  for (const auto& [text, message] : cases) {
    // The file is written here and not through load(), which would call load_schema in the test
    // process and end it.
    dir.write("schema.txt", text);
    const std::string path = (dir / "schema.txt").string();
    EXPECT_EXIT(load_schema(path.c_str(), {"recpack"}), ::testing::ExitedWithCode(1),
                exactly(path + ":" + message))
        << text;
  }
}

TEST_F(SchemaLoadDeathTest, MissingFileIsReportedInThePerrorForm) {
  const std::string path = (dir / "no-such-schema.txt").string();
  EXPECT_EXIT(load_schema(path.c_str(), {"recpack"}), ::testing::ExitedWithCode(1),
              exactly(path + ": No such file or directory\n"));
}

TEST(Decimal, ReadsLeniently) {
  struct decimal_case {
    const char* text;
    int32_t value;
    size_t length;
  };
  // The length counts leading white space and the sign but not what follows the digits: "\t-17x"
  // gives 4. Values beyond 32 bits are held at the nearest limit, while the length still covers
  // all the digits, as with the 23 nines.
  const decimal_case cases[] = {
      {"42", 42, 2},
      {"  42", 42, 4},
      {" \t\n\v\f\r7", 7, 7},
      {"-17", -17, 3},
      {"+8", 8, 2},
      {"\t-17x", -17, 4},
      {"07", 7, 2},
      {"12abc", 12, 2},
      {"3 4", 3, 1},
      {"-0", 0, 2},
      {"2147483647", 2147483647, 10},
      {"2147483648", 2147483647, 10},
      {"99999999999999999999999", 2147483647, 23},
      {"-2147483648", std::numeric_limits<int32_t>::min(), 11},
      {"-2147483649", std::numeric_limits<int32_t>::min(), 11},
      {"-99999999999999999999999", std::numeric_limits<int32_t>::min(), 24},
  };
  for (const auto& [text, value, length] : cases) {
    const decimal d = scan_decimal(text);
    EXPECT_EQ(d.value, value) << text;
    EXPECT_EQ(d.length, length) << text;
    EXPECT_TRUE(d.has_digits) << text;
    EXPECT_EQ(read_decimal(text), value) << text;
  }
}

TEST(Decimal, NoDigitsReadsAsZero) {
  // One sign at most may come directly before the digits, so "- 5" and "+-5" have none. has_digits
  // is what tells these texts from a real "0".
  for (const char* text : {"", "   ", "abc", "-", "+", "- 5", "--5", "+-5", "x12"}) {
    const decimal d = scan_decimal(text);
    EXPECT_EQ(d.value, 0) << text;
    EXPECT_FALSE(d.has_digits) << text;
    EXPECT_EQ(read_decimal(text), 0) << text;
  }
}

// The quick reading takes only what needs no cut to the range and no other
// rule: the rest is left to the full reading.
TEST(Decimal, TheQuickReadingTakesShortPlainNumbersOnly) {
  struct quick_case {
    std::string_view text;
    bool taken;
    int32_t value;
  };
  // Nine digits always fit in 32 bits, so the limit is on the count of digits and not on the
  // value: "0000000001" is refused although it is 1. "/" and ":" are the ASCII neighbours of "0"
  // and "9" and catch a digit test that is off by one.
  const quick_case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"7", true, 7},
      {"007", true, 7},
      {"-17", true, -17},
      {"999999999", true, 999999999},
      {"-999999999", true, -999999999},
      {"1000000000", false, 0},
      {"0000000001", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"5x", false, 0},
      {"--5", false, 0},
      {"5-", false, 0},
      {"1234x6789", false, 0},
      {"x23456789", false, 0},
      {"-12345678", true, -12345678},
      {"/", false, 0},
      {":", false, 0},
  };
  for (const auto& [text, taken, value] : cases) {
    // No case expects 12345, so a reading that claims success without storing a value is noticed.
    // After a refusal the variable is not checked.
    int32_t read = 12345;
    EXPECT_EQ(read_short_plain_decimal(text, read), taken) << text;
    if (taken) {
      EXPECT_EQ(read, value) << text;
    }
  }
}

// Read at the start of a longer text, the quick form ends at the first
// character that is no digit, and a tenth digit still rules it out.
TEST(Decimal, TheQuickReadingAtTheStartOfTextStopsAtTheFirstOtherCharacter) {
  struct scan_case {
    std::string_view text;
    size_t taken;
    int32_t value;
  };
  // The result is the number of characters used, sign included, so "-12x" gives 3, and 0 means not
  // taken. Unlike in the whole-text form, a character after the digits is no reason to refuse.
  const scan_case cases[] = {
      {"5 6", 1, 5},
      {"-12x", 3, -12},
      {"123456789 1", 9, 123456789},
      {"-999999999/", 10, -999999999},
      {"1234567890 ", 0, 0},
      {"-1234567890", 0, 0},
      {"- 5", 0, 0},
      {" 5", 0, 0},
      {"x5", 0, 0},
  };
  for (const auto& [text, taken, value] : cases) {
    int32_t read = 12345;
    EXPECT_EQ(scan_short_plain_decimal(text, read), taken) << text;
    if (taken != 0) {
      EXPECT_EQ(read, value) << text;
    }
  }
}

TEST(Decimal, StopsAtTheEndOfTheView) {
  const std::string_view text = "1234";
  // The view ends after "12" but the bytes behind it are "34", so a reading that looked for a
  // terminator instead of the view's end would give 1234.
  EXPECT_EQ(scan_decimal(text.substr(0, 2)).value, 12);
  EXPECT_EQ(scan_decimal(text.substr(0, 2)).length, 2u);
}

}  // namespace
