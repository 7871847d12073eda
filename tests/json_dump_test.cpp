// recdump --json: the lines it prints for each shape of record, what keeps
// the bytes the listing cannot carry, the raw stretches where the walk
// stops or does not add up, and its escaper against Python's json module.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "json_text.h"
#include "random.h"
#include "run.h"

namespace {

// One run of recdump --json and the whole of what it must give back. The rows are aggregates
// filled in order, so a row may stop after out and then expects status 0 and nothing on the error
// stream.
struct json_case {
  const char* name;
  // Follow --json on the command line; dump_json puts that one in front.
  std::vector<std::string> options;
  std::string guide;
  std::string out;
  int status = 0;
  // Compared whole, also in the cases with a fault: there the reason stands in the "fault" field
  // of the output and this stays empty, even where the status is 1.
  std::string err = {};
};

// Runs recdump in a scratch folder made for this one call, so cases share no files. The guide is
// written as guide.bin, the name that the message for an empty file repeats. Options come by value
// because --json is put in front of them here.
run_result dump_json(const std::string& guide, std::vector<std::string> options = {}) {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  dir.write("guide.bin", guide);
  options.insert(options.begin(), "--json");
  return dump_in(dir, options);
}

// Builds a guide file from the type byte 02 and one framed record for each body given in
// hexadecimal. The frame is a length field of four bytes, so the first body starts at offset 5;
// after a body of five bytes the next starts at 5 + 5 + 4 = 14, the offsets the -v cases expect.
std::string guide_with(const std::vector<std::string>& bodies_hex) {
  std::string guide = hex_bytes("02");
  for (const std::string& body : bodies_hex) guide += record(body);
  return guide;
}

// Matches the 02 that guide_with writes first; a guide that starts with another byte needs a line
// of its own, as the case of one byte has.
constexpr const char* guide_line = "{\"guide_type\":2}\n";

// Names depend on the record or subrecord that holds the item: attribute 1 is "label" under Alpha
// and "size" under Beta. A link has a "subnumber" only when its number is 1, as here.
const std::string example_json =
    std::string(guide_line) +
    "{\"type\":3,\"type_name\":\"Alpha\",\"header\":1,\"first\":100,\"second\":-1,\"items\":["
    "{\"attr\":1,\"name\":\"label\",\"string\":\"ab\"},"
    "{\"attr\":2,\"name\":\"ref\",\"link_type\":7,\"link_name\":\"Beta\",\"number\":1,\"subnumber\":9},"
    "{\"attr\":5,\"name\":\"Unknown#05\",\"int\":64}],"
    "\"subrecords\":[{\"type\":7,\"type_name\":\"Beta\",\"number\":0,\"items\":["
    "{\"attr\":1,\"name\":\"size\",\"int\":300}]}]}\n";

// Each case compares the complete output, error text and status, so a field that appears where the
// writer's own form was used fails as surely as a missing one. Widths, padding and "terminated"
// are expected only where the input departs from that form.
TEST(JsonDump, RecordsAndWhatTheListingCannotCarry) {
  // Spaces in the hexadecimal do not always part the fields. In "0a c8 01 8001 0a" the byte c8
  // announces two more, so the link type is c8 01 80, or 0x80180 = 524672, then come number 1 and
  // subnumber 0a = 10. An item's tag holds the kind in its low two bits and the attribute above
  // them: 13 is attribute 4, kind 3, a file. A single byte 7f is -1, which makes the negative
  // string length.
  const std::vector<json_case> cases = {
      {"the example", {}, example_guide, example_json},
      {"one byte", {}, hex_bytes("07"), "{\"guide_type\":7}\n"},
      {"-v gives each line its offset",
       {"-v"},
       guide_with({"00 03 00 00 00", "00 03 00 00"}),
       std::string(guide_line) +
           "{\"offset\":5,\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,"
           "\"items\":[],\"subrecords\":[]}\n"
           "{\"offset\":14,\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,"
           "\"items\":[],\"subrecords\":[],\"terminated\":false}\n"},
      {"integers wider than the writer's keep their width and padding",
       {},
       guide_with({"00 8007 00 00 04F500000005 04FA990000002A 04F000000005 0480ff 00"}),
       std::string(guide_line) +
           "{\"type\":7,\"type_width\":2,\"type_name\":\"Beta\",\"header\":0,\"first\":0,\"second\":0,"
           "\"items\":[{\"attr\":1,\"name\":\"size\",\"int\":5,\"int_width\":5,\"int_padding\":\"f5\"},"
           "{\"attr\":1,\"name\":\"size\",\"int\":42,\"int_width\":6,\"int_padding\":\"fa99\"},"
           "{\"attr\":1,\"name\":\"size\",\"int\":5,\"int_width\":5},"
           "{\"attr\":1,\"name\":\"size\",\"int\":255}],\"subrecords\":[]}\n"},
      {"strings: escaped where they are UTF-8, base64 where not",
       {},
       guide_with({"00 03 00 00 0506610a62225c01 0501ff 0504e282ac20 0503610062 058002 6364 00"}),
       std::string(guide_line) +
           "{\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,\"items\":["
           "{\"attr\":1,\"name\":\"label\",\"string\":\"a\\nb\\\"\\\\\\u0001\"},"
           "{\"attr\":1,\"name\":\"label\",\"bytes\":\"/w==\"},"
           "{\"attr\":1,\"name\":\"label\",\"string\":\"\xe2\x82\xac \"},"
           "{\"attr\":1,\"name\":\"label\",\"string\":\"a\\u0000b\"},"
           "{\"attr\":1,\"name\":\"label\",\"string\":\"cd\",\"length_width\":2}],\"subrecords\":[]}\n"},
      {"links, files, kind mismatches, unknown types and an unterminated record",
       {},
       guide_with({"00 03 00 00 0a 7f 02 0a c8 01 8001 0a 07 01 05 00 07 7f 00 c8 00 04 01 00 00 00",
                   "00 03 00 00 0f 02 80 64 00 0f 00 02 6162 13 01 03 78797a 00", "05 0a 8000 7f 0501c3",
                   "00 8105 00 00 00"}),
       std::string(guide_line) +
           "{\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,\"items\":["
           "{\"attr\":2,\"name\":\"ref\",\"link_type\":-1,\"link_name\":\"Unknown#ffffffff\",\"number\":2},"
           "{\"attr\":2,\"name\":\"ref\",\"link_type\":524672,\"link_name\":\"Unknown#80180\",\"number\":1,"
           "\"subnumber\":10},"
           "{\"attr\":1,\"name\":\"label\",\"block_size\":5,\"file\":\"AAd/AMg=\"}],"
           "\"subrecords\":[{\"type\":4,\"type_name\":\"Unknown#04\",\"number\":1,\"items\":[]},"
           "{\"type\":0,\"type_name\":\"Unknown#00\",\"number\":0,\"items\":[]}],\"terminated\":false}\n"
           "{\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,\"items\":["
           "{\"attr\":3,\"name\":\"data\",\"block_size\":100,\"block_count\":0,\"file\":\"\"},"
           "{\"attr\":3,\"name\":\"data\",\"form\":0,\"block_size\":2,\"file\":\"YWI=\"},"
           "{\"attr\":4,\"name\":\"Unknown#04\",\"block_size\":3,\"file\":\"eHl6\"}],\"subrecords\":[]}\n"
           "{\"type\":10,\"type_name\":\"Unknown#0a\",\"header\":5,\"first\":0,\"first_width\":2,\"second\":-"
           "1,"
           "\"items\":[{\"attr\":1,\"name\":\"Unknown#01\",\"bytes\":\"ww==\"}],\"subrecords\":[],"
           "\"terminated\":false}\n"
           "{\"type\":261,\"type_name\":\"Unknown#05\",\"header\":0,\"first\":0,\"second\":0,\"items\":[],"
           "\"subrecords\":[]}\n"},
      {"a record that decodes past its length is raw, and the next one follows",
       {},
       guide_with({"00 03 00"}) + record("00 03 00 00 00"),
       std::string(guide_line) +
           "{\"raw\":\"AAAAAwADAA==\",\"fault\":\"decoded 4 bytes (should be 3)\"}\n"
           "{\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,\"items\":[],"
           "\"subrecords\":[]}\n"},
      {"a record cut short carries the rest of the file, status 1",
       {"-v"},
       guide_with({"00 03 00 00 00"}) + hex_bytes("00 00 00 0a 00 03 00"),
       std::string(guide_line) +
           "{\"offset\":5,\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,"
           "\"items\":[],\"subrecords\":[]}\n"
           "{\"offset\":14,\"raw\":\"AAAACgADAA==\",\"fault\":\"runs past the end of the file\"}\n",
       1},
      {"a length field cut short",
       {},
       hex_bytes("02 00 00"),
       std::string(guide_line) +
           "{\"raw\":\"AAA=\",\"fault\":\"length field runs past the end of the file\"}\n",
       1},
      {"a negative string length",
       {},
       guide_with({"00 03 00 00 05 7f 00"}),
       std::string(guide_line) + "{\"raw\":\"AAAABwADAAAFfwA=\",\"fault\":\"negative string length\"}\n",
       1},
      {"-c is the listing's",
       {"-c"},
       example_guide,
       "",
       1,
       "recdump: -c judges the listing; --json always keeps every byte\n"},
      {"an empty file", {}, "", "", 1, "recdump: guide.bin: empty file\n"},
  };
  for (const json_case& c : cases) {
    const run_result r = dump_json(c.guide, c.options);
    // The case name is the only thing that tells rows apart in a failure; EXPECT rather than
    // ASSERT lets the remaining rows run.
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

// A line longer than the output's buffer leaves it for one of its own
// midway, and the lines after it are put together in the buffer again.
TEST(JsonDump, ALineLongerThanTheOutputBufferStaysWhole) {
  // The size is tied to the length bytes 9f40 below: 9f announces one more byte and leaves 1f, so
  // the value is 0x1f40 = 8000. Two bytes reach no further than 8191; another size needs other
  // length bytes.
  const std::string text(8000, 'a');
  std::string text_hex;
  for (size_t k = 0; k < text.size(); ++k) text_hex += "61";
  std::string body = "00 03 00 00";
  std::string items;
  // Twenty strings of 8000 characters make a single output line of more than 160000.
  for (int i = 0; i < 20; ++i) {
    body += " 05 9f40" + text_hex;
    items += std::string(i == 0 ? "" : ",") + "{\"attr\":1,\"name\":\"label\",\"string\":\"" + text + "\"}";
  }
  // The record's terminator; without it the expected line would need "terminated":false.
  body += " 00";
  const std::string small = "{\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,"
                            "\"items\":[],\"subrecords\":[]}\n";
  // The short record stands on both sides of the long one, so bytes lost, doubled or out of order
  // at either change would show in the comparison.
  const run_result r = dump_json(guide_with({"00 03 00 00 00", body, "00 03 00 00 00"}));
  EXPECT_EQ(r.out, std::string(guide_line) + small +
                       "{\"type\":3,\"type_name\":\"Alpha\",\"header\":0,\"first\":0,\"second\":0,\"items\":[" +
                       items + "],\"subrecords\":[]}\n" + small);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The string item holds a.txt and the file item after it three bytes, xyz, which are saved under
// that name. Saving does not take them out of the JSON: the same bytes must still be there as
// base64, eHl6.
TEST(JsonDump, SavesAttachedFilesWithMinusF) {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  dir.write("guide.bin", guide_with({"00 03 00 00 05 05 612e747874 0f 01 03 78797a 00"}));
  const run_result r = dump_in(dir, {"--json", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("a.txt"), "xyz");
  EXPECT_NE(r.out.find("\"file\":\"eHl6\""), std::string::npos) << r.out;
}

// The text of bytes in JSON as Python reads it back, one line a string:
// the hexadecimal of its UTF-8, or "lone surrogate" when it holds one.
std::vector<std::string> python_reading(const std::string& lines) {
  scratch_dir dir;
  dir.write("strings.jsonl", lines);
  // Only a line feed ends a line here, and the decoding is strict: bytes that are no UTF-8, or a
  // line that is no JSON, raise an exception that ends Python with a status other than 0.
  const run_result r =
      run({"python3", "-c",
           "import json,sys\n"
           "for line in open(sys.argv[1], encoding='utf-8', errors='strict', newline='\\n'):\n"
           "  s = json.loads(line)\n"
           "  try: print(s.encode('utf-8').hex())\n"
           "  except UnicodeEncodeError: print('lone surrogate')\n",
           (dir / "strings.jsonl").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> read;
  std::istringstream out(r.out);
  // An empty string comes back as an empty line and is kept as an element, so the results stay in
  // step with the strings sent.
  for (std::string line; std::getline(out, line);) read.push_back(line);
  return read;
}

// Two lower-case digits a byte with nothing between them, the form Python's hex() prints, so the
// two can be compared as text.
std::string lower_hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Without the cast a byte from 0x80 up could be a negative char and index before the digits.
    hex += digits[static_cast<uint8_t>(c) >> 4];
    hex += digits[static_cast<uint8_t>(c) & 15];
  }
  return hex;
}

// Gives the text as a quoted JSON string, or sets utf8 to false and returns nothing. An accepted
// empty text gives the two quotes, so an empty result always means refusal.
std::string escaped(const std::string& text, bool& utf8) {
  std::string body(json_text::escaped_room(text.size()), '\0');
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The end pointer is the only measure of what was written, since body has the full room; it is
  // null on refusal and must be tested before the subtraction.
  char* end = json_text::escape_into(body.data(), bytes);
  utf8 = end != nullptr;
  return utf8 ? "\"" + body.substr(0, static_cast<size_t>(end - body.data())) + "\"" : "";
}

TEST(JsonText, EscapesAsPythonReadsBack) {
  if (run({"python3", "-c", "import json"}).status != 0) GTEST_SKIP() << "python3 is not installed";
  // Fixed cases first, then random bytes drawn mostly from the hard ones.
  std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\"quoted\" and \\backslashed\\", true},
      {std::string("\0\x01\x1f\x7f\n\r\t\b\f", 9), true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9 \xef\xbf\xbf \xf4\x8f\xbf\xbf", true},
      {"\xed\xa0\x80", false},      // a surrogate, as UTF-8 may not carry it
      {"\xed\xbf\xbf", false},      // the last low surrogate
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
      {"\x80", false},
      {"ab\xe2\x82", false},  // cut short
      {"\xc3", false},
  };
  prng random{34};
  static constexpr char hard[] = {'\0',   '\n',   '"',    '\\',   '\x1f', '\x7f', 'a',
                                  '\xc3', '\xa9', '\xe2', '\x82', '\xac', '\xed', '\xa0',
                                  '\xf0', '\x9f', '\xf4', '\x90', '\xff', '\x80'};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // Lengths run from 0 to 11, short enough that a sequence is often cut by the end of the text.
    const uint32_t size = random.below(12);
    for (uint32_t k = 0; k < size; ++k)
      text += random.percent(70) ? random.pick(hard) : static_cast<char>(random.below(256));
    // The flag is a filler: whether a random text is UTF-8 is not known here, and the loop below
    // does not look at it.
    cases.emplace_back(text, false);
  }
  std::string lines;
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    bool utf8 = false;
    const std::string json = escaped(cases[i].first, utf8);
    // The number of fixed cases above, whose flags were set by hand. A case added there must raise
    // it, or the last flag goes unchecked.
    if (i < 15) {
      EXPECT_EQ(utf8, cases[i].second) << lower_hex(cases[i].first);
    }
    if (!utf8) continue;
    // A bare line feed would split one string into two lines for Python.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    lines += json + "\n";
    expected.push_back(lower_hex(cases[i].first));
  }
  // Equal in number, order and content: "plain", for one, must come back as 706c61696e.
  EXPECT_EQ(python_reading(lines), expected);
  // What Python refuses as UTF-8 the escaper refuses too.
  std::string refused_by_python;
  // Python counts how many of the refused texts it cannot decode either. The counts agree only if
  // it refuses each of them, so a valid text turned away by the escaper shows here. An invalid
  // text let through would already have failed the strict reading above.
  size_t refused = 0;
  for (const auto& [text, _] : cases) {
    bool utf8 = false;
    (void)escaped(text, utf8);
    if (!utf8) {
      // Sent as hexadecimal because the texts may hold line feeds themselves.
      refused_by_python += lower_hex(text) + "\n";
      ++refused;
    }
  }
  scratch_dir dir;
  dir.write("refused.txt", refused_by_python);
  const run_result r = run({"python3", "-c",
                            "import sys\n"
                            "n = 0\n"
                            "for line in open(sys.argv[1]):\n"
                            "  try: bytes.fromhex(line.strip()).decode('utf-8')\n"
                            "  except UnicodeDecodeError: n += 1\n"
                            "print(n)\n",
                            (dir / "refused.txt").string()});
  EXPECT_EQ(r.out, std::to_string(refused) + "\n");
}

// Texts made of pieces whose escapes are known, each piece at every place
// of plain texts of every length to past 64, and random runs of pieces: the
// escaper takes many bytes at a time, with separate paths for the last
// bytes of a text and for texts shorter than 32, 16, 8 and 4 bytes.
TEST(JsonText, EscapesEveryPieceAtEveryPlace) {
  struct piece {
    std::string text;
    std::string escaped;  // empty: no UTF-8
  };
  // Besides the characters with escapes there are some that must pass unchanged, such as 7f and
  // whole sequences of two to four bytes. The lone c3 is a lead byte, refused both before a plain
  // letter and at the end of a text.
  const std::vector<piece> pieces = {
      {"\"", "\\\""},         {"\\", "\\\\"},       {"\n", "\\n"},    {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},    {"\x7f", "\x7f"},     {" ", " "},       {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\x93", "\xe2\x80\x93"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, {"\xff", ""},
      {"\xc3", ""},
  };
  const auto check = [](const std::string& text, const std::string& expected, bool utf8) {
    // Held with nothing after it, so that a read past its end is one.
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    // The extra byte keeps the vector from being empty: an empty one may give a null data(), and a
    // null end would then look like a refusal.
    std::vector<char> out(json_text::escaped_room(bytes.size()) + 1);
    const char* end = json_text::escape_into(out.data(), bytes);
    // Leaves only the lambda, so later texts are still checked, and keeps a null end out of the
    // subtraction below.
    ASSERT_EQ(end != nullptr, utf8) << lower_hex(text);
    if (utf8) {
      EXPECT_EQ(std::string(out.data(), static_cast<size_t>(end - out.data())), expected) << lower_hex(text);
    }
  };
  for (size_t size = 0; size <= 72; ++size) {
    check(std::string(size, 'a'), std::string(size, 'a'), true);
    for (const piece& p : pieces) {
      // Runs to size itself, so the piece also stands last. With size 2 and at 1 a quote gives
      // a"b, expected as a\"b.
      for (size_t at = 0; at <= size; ++at) {
        // Different letters on the two sides, so that bytes taken from the wrong side of the piece
        // show.
        const std::string before(at, 'a');
        const std::string after(size - at, 'b');
        check(before + p.text + after, before + p.escaped + after, !p.escaped.empty());
      }
    }
  }
  prng random{91};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    std::string expected;
    bool utf8 = true;
    const uint32_t count = random.below(24);
    for (uint32_t k = 0; k < count; ++k) {
      if (random.percent(60)) {
        const std::string plain(random.below(20), static_cast<char>('c' + random.below(20)));
        text += plain;
        expected += plain;
      } else {
        const piece& p = pieces[random.below(static_cast<uint32_t>(pieces.size()))];
        text += p.text;
        expected += p.escaped;
        // One refused piece spoils the whole text. This holds because no piece starts with a
        // continuation byte, 80 to bf; one that did could complete a c3 before it and make the
        // text valid.
        utf8 = utf8 && !p.escaped.empty();
      }
    }
    check(text, expected, utf8);
  }
}

TEST(JsonText, Base64AndHexBothWays) {
  prng random{64};
  for (int i = 0; i < 500; ++i) {
    std::string bytes;
    // Lengths from 0 to 39 meet each ending of base64: no padding, one sign and two.
    const uint32_t size = random.below(40);
    for (uint32_t k = 0; k < size; ++k) bytes += static_cast<char>(random.below(256));
    const auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string text(json_text::base64_size(bytes.size()), '\0');
    // The size must be exact, not just enough: the end returned has to be the end of the text.
    ASSERT_EQ(json_text::base64_into(text.data(), span), text.data() + text.size());
    std::string back(json_text::decoded_room(text.size()), '\0');
    // The room may exceed what is decoded, so the count returned decides how much of it is
    // compared.
    const int64_t n = json_text::base64_from(text, reinterpret_cast<uint8_t*>(back.data()));
    ASSERT_EQ(back.substr(0, static_cast<size_t>(n)), bytes);
    std::string hex(2 * bytes.size(), '\0');
    json_text::hex_into(hex.data(), span);
    EXPECT_EQ(hex, lower_hex(bytes));
    std::string from_hex(bytes.size(), '\0');
    EXPECT_EQ(json_text::hex_from(hex, reinterpret_cast<uint8_t*>(from_hex.data())), int64_t(bytes.size()));
    EXPECT_EQ(from_hex, bytes);
  }
  uint8_t out[16];
  // Only the one canonical spelling is accepted. QR== and QUJ= have the right shape but leave bits
  // set that belong to no byte; with those bits zero they are QQ== and QUI=, accepted below. The
  // others have a wrong length, padding before the end or a character outside the alphabet, a
  // closing line feed included.
  for (const char* bad : {"A", "AB=C", "A===", "AB==AB==", "QQ=", "QR==", "QUJ=", "@@@@", "QUJD\n"})
    EXPECT_EQ(json_text::base64_from(bad, out), -1) << bad;
  EXPECT_EQ(json_text::base64_from("QUJD", out), 3);
  EXPECT_EQ(json_text::base64_from("QUI=", out), 2);
  EXPECT_EQ(json_text::base64_from("QQ==", out), 1);
  // An odd number of digits, a letter past f, and a prefix, whose x is no digit.
  for (const char* bad : {"f", "fg", "0x"}) EXPECT_EQ(json_text::hex_from(bad, out), -1) << bad;
}

}  // namespace
