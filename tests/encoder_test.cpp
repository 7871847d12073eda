// The encoder called in-process: listing lines in, guide-file bytes and
// findings out, with the listing's further pieces and the attached files
// given by the test.
#include "guidefile/encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guidefile/schema.h"

using namespace guidefile;

namespace {

// One schema for the whole program run, built by the first caller; C++ makes later or simultaneous
// callers wait for that to finish. It is handed out as const, so tests can share it.
const schema& test_schema() {
  static const std::unique_ptr<schema> names = [] {
    auto made = std::make_unique<schema>();
    schema_reader reader(*made);
    for (const char* line : {"3 Alpha 1 label string", "3 Alpha 2 ref object", "3 Alpha 4 data file",
                             "7 Beta 1 size int"})
      EXPECT_FALSE(reader.read_line(line).ends_reading());
    reader.finish();
    return made;
  }();
  return *names;
}

// Appends one char at a time, so zero bytes are kept; a string built from a literal would end at
// the first of them.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// The listing cut into pieces as recpack reads it: through each line feed,
// or LINE_PIECE characters, the text up to a zero byte.
class pieces final : public listing_source {
 public:
  explicit pieces(std::string text) : text_(std::move(text)) {}

  // Used by the test's own loop, while the encoder reads further pieces through next_piece. Both
  // move the same position, so a piece the encoder took to finish a string is not handed out
  // again. The views point into text_, and are valid as long as this object lives.
  bool next(listing_piece& piece) {
    if (at_ == text_.size()) return false;
    const std::string_view rest = std::string_view(text_).substr(at_);
    const size_t line_feed = rest.substr(0, LINE_PIECE).find('\n');
    // The line feed counts as part of the piece. Without one in reach, the piece is the rest of
    // the listing or LINE_PIECE characters, whichever is shorter.
    const size_t length = line_feed == std::string_view::npos ? std::min(rest.size(), LINE_PIECE) : line_feed + 1;
    piece.raw = rest.substr(0, length);
    // A last line without a line feed is whole too if it is shorter than LINE_PIECE; at exactly
    // that length it is marked as cut.
    piece.whole = line_feed != std::string_view::npos || length < LINE_PIECE;
    piece.text = piece.raw.substr(0, line_feed == std::string_view::npos ? length : line_feed);
    // Without a zero byte, find gives npos and substr keeps the whole text. With one, raw stays
    // longer than text, so the dropped part can still be noticed.
    piece.text = piece.text.substr(0, piece.text.find('\0'));
    at_ += length;
    return true;
  }

  read_on next_piece(listing_piece& piece) override {
    ++pieces_asked;
    return next(piece) ? read_on::yes : read_on::no;
  }
  // Looks at the next character without taking it. A line of exactly LINE_PIECE characters is
  // handed out as cut, but what follows is only its line feed, so the answer is no.
  read_on cut_line_goes_on() override { return at_ < text_.size() && text_[at_] != '\n' ? read_on::yes : read_on::no; }

  int pieces_asked = 0;

 private:
  std::string text_;
  size_t at_ = 0;
};

// Attached files by name; a name missing is a file that cannot be opened.
class files final : public attached_files {
 public:
  std::map<std::string, std::string> contents;
  // Anything but done is returned by each open before the name is looked up, which lets a test
  // play a caller that declines.
  file_access answer = file_access::done;
  std::vector<std::string> opened;

  file_access open(std::string_view name, int& error) override {
    // Noted before the outcome is known, so the list holds failed and declined attempts as well.
    opened.emplace_back(name);
    if (answer != file_access::done) return answer;
    const auto found = contents.find(std::string(name));
    if (found == contents.end()) {
      error = ENOENT;
      return file_access::failed;
    }
    open_ = found->second;
    at_ = 0;
    return file_access::done;
  }
  file_access size(int64_t& size, int&) override {
    size = static_cast<int64_t>(open_.size());
    return file_access::done;
  }
  // Fills as much as is left, and sets filled to 0 once the contents are used up.
  file_access read(std::span<uint8_t> into, size_t& filled, int&) override {
    filled = std::min(into.size(), open_.size() - at_);
    std::memcpy(into.data(), open_.data() + at_, filled);
    at_ += filled;
    return file_access::done;
  }
  void close() override { ++closed; }

  int closed = 0;

 private:
  std::string open_;
  size_t at_ = 0;
};

struct seen {
  int64_t line;
  finding_kind kind;
  // EXPECT_EQ on findings, on vectors of them and on the optional refusal needs this.
  bool operator==(const seen&) const = default;
};

// Lets GoogleTest print a failed comparison as line and kind instead of raw bytes. It has to stand
// in the same namespace as the struct to be found.
std::ostream& operator<<(std::ostream& out, const seen& s) {
  return out << "{line " << s.line << ", kind " << static_cast<int>(s.kind) << "}";
}

// A guess's texts, kept past the listing they stand in.
struct guess_texts {
  std::string text;
  std::string context;
  std::string line_text;
  std::array<int64_t, 3> values;
};

struct outcome {
  std::string bytes;
  std::vector<seen> guesses;
  // Empty when nothing was refused. An empty optional equals no finding, so comparing it with an
  // expected one also checks that there was a refusal.
  std::optional<seen> refusal;
  bool stopped = false;
  std::vector<guess_texts> guess_findings;
};

// Runs a whole listing through one encoder: each piece through encode_line, then finish, gathering
// bytes and findings after each call. It ends at the first status other than packed, and then
// finish is not called.
outcome encode(const std::string& listing, encoder_options options, files& attached) {
  name_lookup names(test_schema());
  pieces input(listing);
  encoder packer(names, options, input, attached);
  outcome out;
  const auto take = [&](line_status status) {
    // Asked whatever the status, because a line can be packed with a guess, and a stop at a guess
    // carries one too.
    if (packer.guessed()) {
      out.guesses.push_back({packer.guess().line, packer.guess().kind});
      const finding& f = packer.guess();
      // The finding holds views, so their texts are copied here, before the next call and before
      // the listing goes away.
      out.guess_findings.push_back({std::string(f.text), std::string(f.context), std::string(f.line_text), f.values});
    }
    if (status == line_status::refused) out.refusal = seen{packer.refusal().line, packer.refusal().kind};
    out.stopped = status == line_status::stopped;
    const auto done = packer.output();
    // Taken after each call, since output holds the bytes of that call alone. Bytes from before a
    // refusal stay in the outcome.
    out.bytes.append(reinterpret_cast<const char*>(done.data()), done.size());
    return status == line_status::packed;
  };
  // The encoder may draw more pieces from input during encode_line; the loop then goes on behind
  // them.
  for (listing_piece piece; input.next(piece);)
    if (!take(packer.encode_line(piece))) return out;
  // Some findings come only at the end, such as a record left open or a missing guide-type line.
  take(packer.finish());
  return out;
}

outcome encode(const std::string& listing, encoder_options options = {}) {
  files none;
  return encode(listing, options, none);
}

const std::string head = "Guide type=2\n\n";
const std::string guide_type_byte = bytes_of({2});

// A record of type Alpha with header byte 0 and header integers 0 and 0,
// around the given item bytes.
std::string alpha_record(const std::string& items) {
  // Header byte 0, type 3, two header integers of 0, the items, then the terminator.
  const std::string body = bytes_of({0, 3, 0, 0}) + items + bytes_of({0});
  const auto size = static_cast<int>(body.size());
  // The length is four bytes, highest first, and does not count itself: an empty record has a body
  // of 5 bytes and takes 9 in all.
  return bytes_of({size >> 24, (size >> 16) & 0xFF, (size >> 8) & 0xFF, size & 0xFF}) + body;
}

// The item lines must bring their own tabs and line feeds.
std::string alpha_listing(const std::string& item_lines) { return head + "Alpha/0/0/0 {\n" + item_lines + "}\n\n"; }

// ---- what packs without a finding

struct packing_case {
  const char* what;
  std::string listing;
  std::string bytes;
};

// None of these listings leaves room for interpretation, so both readings must give the same bytes
// with neither a guess nor a refusal.
TEST(Encoder, PacksEachKindOfLineAsTheLenientAndTheStrictReadingAgree) {
  // A tag is the attribute times 4 plus the kind, so Unknown#05 as an int is 0x14, and each int on
  // a line gets its own tag. Integers take the shortest form that fits: -2 is 7E, 8191 is 9F FF,
  // the length 1500 (0x5DC) is 85 DC, and 1234567890 is F0 followed by its four bytes. A string
  // runs to the last brace of its line, so {a}b} holds three characters.
  const packing_case cases[] = {
      {"a guide-type line alone", head, guide_type_byte},
      {"the smallest record", alpha_listing(""), guide_type_byte + alpha_record("")},
      {"the complete example of the format's documentation",
       head + "Alpha/1/100/-1 {\n\tlabel: {ab}\n\tref: Beta/1/9\n\tUnknown#05: 64\n\tSubrecord Beta/0 {\n"
              "\t\tsize: 300\n\t}\n}\n\n",
       bytes_of({2, 0, 0, 0, 0x17, 1, 3, 0x80, 0x64, 0x7F, 0x05, 2, 'a', 'b', 0x0A, 7, 1, 9, 0x14, 0x80, 0x40, 0, 7,
                 0, 0x04, 0x81, 0x2C, 0})},
      {"several ints on one line, each an item", alpha_listing("\tUnknown#05: 1 -2 8191\n"),
       guide_type_byte + alpha_record(bytes_of({0x14, 1, 0x14, 0x7E, 0x14, 0x9F, 0xFF}))},
      {"a link without subnumber", alpha_listing("\tref: Beta/5\n"),
       guide_type_byte + alpha_record(bytes_of({0x0A, 7, 5}))},
      {"a minus zero and leading zeros, a link number 1 among them",
       alpha_listing("\tUnknown#05: -0\n\tref: Beta/01/007\n"),
       guide_type_byte + alpha_record(bytes_of({0x14, 0, 0x0A, 7, 1, 7}))},
      {"comments and empty lines are layout", head + "# a comment\n\nAlpha/0/0/0 {\n\n# more\n}\n",
       guide_type_byte + alpha_record("")},
      {"a string of 1500 characters, longer than a piece",
       alpha_listing("\tlabel: {" + std::string(1500, 'x') + "}\n"),
       guide_type_byte + alpha_record(bytes_of({0x05, 0x85, 0xDC}) + std::string(1500, 'x'))},
      // Item lines just off the shape recdump prints, each read in full.
      {"an int of ten digits", alpha_listing("\tUnknown#05: 1234567890\n"),
       guide_type_byte + alpha_record(bytes_of({0x14, 0xF0, 0x49, 0x96, 0x02, 0xD2}))},
      {"an item indented by three tabs", alpha_listing("\t\t\tUnknown#05: 5\n"),
       guide_type_byte + alpha_record(bytes_of({0x14, 5}))},
      {"two links on one line, the first with subnumber", alpha_listing("\tref: Beta/1/9 Beta/5\n"),
       guide_type_byte + alpha_record(bytes_of({0x0A, 7, 1, 9, 0x0A, 7, 5}))},
      {"a string holding a closing brace", alpha_listing("\tlabel: {a}b}\n"),
       guide_type_byte + alpha_record(bytes_of({0x05, 3, 'a', '}', 'b'}))},
      {"an empty string", alpha_listing("\tlabel: {}\n"), guide_type_byte + alpha_record(bytes_of({0x05, 0}))},
  };
  for (const packing_case& c : cases) {
    for (const bool strict : {false, true}) {
      const outcome out = encode(c.listing, {.strict = strict});
      EXPECT_EQ(out.bytes, c.bytes) << c.what << (strict ? ", strict" : "");
      EXPECT_TRUE(out.guesses.empty()) << c.what << (strict ? ", strict" : "");
      EXPECT_FALSE(out.refusal) << c.what << (strict ? ", strict" : "");
    }
  }
}

// The file item names no file itself: its name is the string packed before it, here the label.
// That string is still written as an item of its own.
TEST(Encoder, AttachesTheFileNamedByTheLatestStringAndReadsItWhole) {
  files attached;
  attached.contents["hello.txt"] = "Hello";
  const outcome out = encode(alpha_listing("\tlabel: {hello.txt}\n\tdata: File of size 1/5\n"), {}, attached);
  // 05 09 is the label with its 9 characters. 13 is attribute 4 of kind 3, then comes form 1 for a
  // single block, the block size 5 and the contents.
  EXPECT_EQ(out.bytes, guide_type_byte + alpha_record(bytes_of({0x05, 9}) + "hello.txt" +
                                                      bytes_of({0x13, 1, 5}) + "Hello"));
  // Checked before the encodes below, which use the same object and add to both counters.
  EXPECT_EQ(attached.opened, std::vector<std::string>{"hello.txt"});
  EXPECT_EQ(attached.closed, 1);
  EXPECT_FALSE(out.refusal);

  // A count of 0 is worked out from the size: a guess, which the strict reading refuses.
  const std::string counted = alpha_listing("\tlabel: {hello.txt}\n\tdata: File of size 0/5\n");
  const outcome lenient = encode(counted, {}, attached);
  EXPECT_EQ(lenient.guesses, (std::vector<seen>{{5, finding_kind::zero_block_count}}));
  // Five bytes in blocks of 5 make a count of 1, which the finding reports.
  EXPECT_EQ(lenient.guess_findings.at(0).values[0], 1);
  EXPECT_EQ(encode(counted, {.strict = true}, attached).refusal, (seen{5, finding_kind::zero_block_count}));
}

// ---- guesses: packed by the lenient reading, refused by the strict one

struct guess_case {
  const char* what;
  std::string listing;
  seen finding;
  std::string lenient_bytes;  // what the lenient reading packs
};

// The table ties both readings together: a lenient guess and a strict refusal must agree in line
// and kind.
TEST(Encoder, TheLenientReadingGuessesWhatTheStrictOneRefusesAtTheSameLine) {
  const std::string empty = guide_type_byte + alpha_record("");
  // Out-of-range numbers go two ways. An item's 99999999999 is held at the largest 32-bit value,
  // 7F FF FF FF, while a header byte keeps its low 8 bits: 300 - 256 = 44, put at offset 4, just
  // behind the length. A subrecord's closing line writes no byte, so an item after it still lands
  // in that subrecord, as 04 05 does. A string loses its last character whatever it is, so "{ab} "
  // packs as "ab}".
  const guess_case cases[] = {
      {"a number with a letter after it", alpha_listing("\tUnknown#05: 7x\n"), {4, finding_kind::number_not_plain},
       guide_type_byte + alpha_record(bytes_of({0x14, 7}))},
      {"a number past the 32-bit range", alpha_listing("\tUnknown#05: 99999999999\n"),
       {4, finding_kind::number_out_of_range},
       guide_type_byte + alpha_record(bytes_of({0x14, 0xF0, 0x7F, 0xFF, 0xFF, 0xFF}))},
      {"a header byte of 300 keeps its low 8 bits", head + "Alpha/300/0/0 {\n}\n",
       {3, finding_kind::byte_out_of_range}, guide_type_byte + alpha_record("").replace(4, 1, bytes_of({44}))},
      {"indentation of a vertical tab", alpha_listing("\v\tUnknown#05: 1\n"),
       {4, finding_kind::indentation_not_blanks}, guide_type_byte + alpha_record(bytes_of({0x14, 1}))},
      {"text after a record's closing brace", head + "Alpha/0/0/0 {\n} x\n", {4, finding_kind::text_after_record_end},
       empty},
      {"an item line without a value", alpha_listing("\tUnknown#05:\n"), {4, finding_kind::no_value}, empty},
      {"a blank missing after the colon", alpha_listing("\tUnknown#05:+1\n"),
       {4, finding_kind::colon_not_followed_by_blank}, guide_type_byte + alpha_record(bytes_of({0x14, 1}))},
      {"a carriage return before the line feed", alpha_listing("\tUnknown#05: 1\r\n"),
       {4, finding_kind::carriage_return}, guide_type_byte + alpha_record(bytes_of({0x14, 1}))},
      {"a zero byte drops the rest of its line", alpha_listing(std::string("\tUnknown#05: 1") + '\0' + " 2\n"),
       {4, finding_kind::zero_byte}, guide_type_byte + alpha_record(bytes_of({0x14, 1}))},
      {"a subrecord closing line with no subrecord open", alpha_listing("\t}\n"),
       {4, finding_kind::closing_without_subrecord}, empty},
      {"text after a string's closing brace", alpha_listing("\tlabel: {ab} \n"), {4, finding_kind::text_after_string},
       guide_type_byte + alpha_record(bytes_of({0x05, 3, 'a', 'b', '}'}))},
      {"a string holding the subrecord marker makes a subrecord line",
       alpha_listing("\tlabel: {a Subrecord Beta/1 {}\n"), {4, finding_kind::text_before_words},
       guide_type_byte + alpha_record(bytes_of({0, 7, 1}))},
      {"an int's value in braces, as a string's would be", alpha_listing("\tUnknown#05: {5}\n"),
       {4, finding_kind::number_not_plain}, guide_type_byte + alpha_record(bytes_of({0x14, 0}))},
      {"an item after a subrecord's closing line", alpha_listing("\tSubrecord Beta/0 {\n\t}\n\t\tsize: 5\n"),
       {6, finding_kind::item_after_subrecord_end}, guide_type_byte + alpha_record(bytes_of({0, 7, 0, 0x04, 5}))},
      {"a second guide-type line writes its byte too", head + "Guide type=5\n", {3, finding_kind::second_guide_type},
       guide_type_byte + bytes_of({5})},
  };
  for (const guess_case& c : cases) {
    const outcome lenient = encode(c.listing);
    // Compares the whole list, so a second guess in the listing would fail as well.
    EXPECT_EQ(lenient.guesses, std::vector<seen>{c.finding}) << c.what;
    EXPECT_EQ(lenient.bytes, c.lenient_bytes) << c.what;
    EXPECT_FALSE(lenient.refusal) << c.what;
    const outcome strict = encode(c.listing, {.strict = true});
    EXPECT_EQ(strict.refusal, c.finding) << c.what;
    // What the strict reading refuses must not be reported a second time as a guess.
    EXPECT_TRUE(strict.guesses.empty()) << c.what;
  }
}

TEST(Encoder, AGuessCarriesTheDataItsMessageNeeds) {
  const outcome number = encode(alpha_listing("\tUnknown#05: 7x\n"));
  // ASSERT leaves the test here if there is no guess; indexing an empty vector below would be
  // undefined.
  ASSERT_EQ(number.guess_findings.size(), 1u);
  EXPECT_EQ(number.guess_findings[0].text, "7x");
  EXPECT_EQ(number.guess_findings[0].values[0], 7);
  // The line text includes the tab and the line feed, as the line stands in the listing.
  EXPECT_EQ(number.guess_findings[0].line_text, "\tUnknown#05: 7x\n");

  const outcome string = encode(alpha_listing("\tlabel: {ab} x\n"));
  ASSERT_EQ(string.guess_findings.size(), 1u);
  // For "{ab} x" the text is what follows the closing brace, and the context is what gets packed:
  // the value without its opening brace and its last character.
  EXPECT_EQ(string.guess_findings[0].text, " x");
  EXPECT_EQ(string.guess_findings[0].context, "ab} ");
}

// One line with three oddities: a vertical tab, 7x and 8y. Later ones go unreported, but they are
// still read leniently, so 7 and 8 are both packed.
TEST(Encoder, KeepsOnlyTheFirstGuessOfALine) {
  const outcome out = encode(alpha_listing("\v\tUnknown#05: 7x 8y\n"));
  EXPECT_EQ(out.guesses, (std::vector<seen>{{4, finding_kind::indentation_not_blanks}}));
  EXPECT_EQ(out.bytes, guide_type_byte + alpha_record(bytes_of({0x14, 7, 0x14, 8})));
}

// Kept out of the guess table because the two readings name different kinds here.
TEST(Encoder, JoinsAStringOverLinesWithoutTheirLineFeeds) {
  const std::string listing = alpha_listing("\tlabel: {a\nb}\n");
  const outcome lenient = encode(listing);
  // The finding names the line on which the string opens, though the encoder had to fetch the next
  // one to close it.
  EXPECT_EQ(lenient.guesses, (std::vector<seen>{{4, finding_kind::string_joined}}));
  EXPECT_EQ(lenient.bytes, guide_type_byte + alpha_record(bytes_of({0x05, 2, 'a', 'b'})));
  EXPECT_EQ(encode(listing, {.strict = true}).refusal, (seen{4, finding_kind::string_not_closed_on_line}));

  // The listing ends inside the string. Neither reading can pack that, and the strict one refuses
  // without looking for a further line, so its kind stays the same.
  const std::string unfinished = head + "Alpha/0/0/0 {\n\tlabel: {ab";
  EXPECT_EQ(encode(unfinished).refusal, (seen{4, finding_kind::string_unfinished}));
  EXPECT_EQ(encode(unfinished, {.strict = true}).refusal, (seen{4, finding_kind::string_not_closed_on_line}));
}

// ---- refusals, whatever the reading

struct refusal_case {
  const char* what;
  std::string listing;
  seen finding;
};

// These are refused by the lenient reading too, with the same line and kind as by the strict one.
TEST(Encoder, RefusesWhatNoReadingCanPack) {
  const refusal_case cases[] = {
      {"an unknown attribute", alpha_listing("\tnothing: 1\n"), {4, finding_kind::unknown_attribute}},
      {"an unknown record type", head + "Gamma/0/0/0 {\n", {3, finding_kind::unknown_record_type}},
      {"an item outside a record", head + "Unknown#05: 1\n", {3, finding_kind::item_outside_record}},
      {"an int item of attribute 0", alpha_listing("\tUnknown#00: 1\n"), {4, finding_kind::int_of_attribute_0}},
      {"a link number 1 without subnumber", alpha_listing("\tref: Beta/1\n"),
       {4, finding_kind::link_one_without_subnumber}},
      {"a link number 1 written with a leading zero, without subnumber", alpha_listing("\tref: Beta/01\n"),
       {4, finding_kind::link_one_without_subnumber}},
      {"a subnumber after a link number other than 1", alpha_listing("\tref: Beta/2/3\n"),
       {4, finding_kind::link_subnumber_without_one}},
      {"a string's value that looks like a number", alpha_listing("\tlabel: 5\n"), {4, finding_kind::not_a_string}},
      {"a link's value that looks like a number", alpha_listing("\tref: 5/3\n"),
       {4, finding_kind::unknown_link_type}},
      {"a blank before the colon belongs to the name", alpha_listing("\tUnknown#05 : 5\n"),
       {4, finding_kind::unknown_attribute}},
      {"a record line inside an open record", head + "Alpha/0/0/0 {\nAlpha/0/0/0 {\n",
       {4, finding_kind::record_inside_record}},
      {"a record never closed names its record line", head + "\nAlpha/0/0/0 {\n\tUnknown#05: 1\n",
       {4, finding_kind::record_not_closed}},
      {"a file item before any string", alpha_listing("\tdata: File of size 1/5\n"), {4, finding_kind::no_file_name}},
      {"an attached file that cannot be opened", alpha_listing("\tlabel: {missing}\n\tdata: File of size 1/5\n"),
       {5, finding_kind::cannot_open_file}},
  };
  for (const refusal_case& c : cases) {
    for (const bool strict : {false, true}) {
      EXPECT_EQ(encode(c.listing, {.strict = strict}).refusal, c.finding) << c.what << (strict ? ", strict" : "");
    }
  }
}

TEST(Encoder, WithoutAGuideTypeLineTheEndIsAGuess) {
  const outcome out = encode("Alpha/0/0/0 {\n}\n");
  // No guide-type byte is made up: the bytes start with the record's length.
  EXPECT_EQ(out.bytes, alpha_record(""));
  EXPECT_EQ(out.guesses, (std::vector<seen>{{0, finding_kind::no_guide_type}}));
  EXPECT_EQ(encode("Alpha/0/0/0 {\n}\n", {.strict = true}).refusal,
            (seen{1, finding_kind::no_guide_type_before_record}));
}

TEST(Encoder, TheStrictReadingJudgesASubrecordLinesIndentationBeforeSplittingIt) {
  // Text before the marker and no "/": the strict reading names the text,
  // the lenient one finds no subrecord type first.
  const std::string listing = alpha_listing("x Subrecord Beta {\n");
  EXPECT_EQ(encode(listing, {.strict = true}).refusal, (seen{4, finding_kind::text_before_words}));
  const outcome lenient = encode(listing);
  // The missing "/" ends the line before the text ahead of the marker is counted as a guess, which
  // is why no guess is left over.
  EXPECT_EQ(lenient.refusal, (seen{4, finding_kind::bad_subrecord}));
  EXPECT_TRUE(lenient.guesses.empty());
}

// ---- stopping, as a worker packing ahead does

TEST(Encoder, StopsAtAGuessWhenAskedTo) {
  // With this option a guess ends the work with stopped instead of packed, and is still there to
  // be read.
  const outcome out = encode(alpha_listing("\tUnknown#05: 7x\n"), {.stop_at_guess = true});
  EXPECT_TRUE(out.stopped);
  EXPECT_EQ(out.guesses, (std::vector<seen>{{4, finding_kind::number_not_plain}}));
}

TEST(Encoder, StopsWhereTheCallerDeclinesAnAttachedFile) {
  files attached;
  attached.answer = file_access::declined;
  const outcome out = encode(alpha_listing("\tlabel: {hello.txt}\n\tdata: File of size 1/5\n"), {}, attached);
  // A declined file is no fault of the listing, so it gives a stop without a finding, unlike one
  // that failed to open.
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.refusal);
}

// Packs straight into memory given by the caller. Two records of 9 bytes leave 6 of the 24, less
// than even the smallest record needs.
TEST(Encoder, PacksRecordsInPlaceOneAfterAnotherUntilTheSpaceRunsOut) {
  name_lookup names(test_schema());
  pieces no_more("");
  files none;
  encoder packer(names, {.stop_at_guess = true}, no_more, none);
  // Each integer is given room for its widest form.
  std::vector<uint8_t> space(24);
  // Must come before the first line, so that the bytes go into space.
  packer.pack_in_place(space);
  const std::vector<std::string> lines = {"Alpha/0/0/0 {", "}", "Alpha/0/0/0 {", "}", "Alpha/0/0/0 {",
                                          "\tUnknown#05: 1 2 3", "}"};
  std::vector<line_status> statuses;
  // The lines stay where they are, as a worker's chunk holds them.
  for (const std::string& line : lines) {
    const std::string raw = line + "\n";
    // The piece is the text, the raw line with its line feed, and whether it is whole.
    statuses.push_back(packer.encode_line({line, raw, true}));
    if (statuses.back() != line_status::packed) break;
  }
  // Two records of 9 bytes fit; the third's header integers do not.
  EXPECT_EQ(statuses.back(), line_status::stopped);
  // Four lines packed, and the fifth, the third record's opening line, stopped.
  EXPECT_EQ(statuses.size(), 5u);
  // Covers the finished records alone; the third one, begun but stopped, is not counted.
  EXPECT_EQ(packer.packed_in_place(), 18u);
  EXPECT_EQ(std::string(space.begin(), space.begin() + 18), alpha_record("") + alpha_record(""));

  // The space is given afresh, so the stop below comes from the guide-type line and not from a
  // lack of room.
  packer.pack_in_place(space);
  const std::string guide_type = "Guide type=2\n";
  // The first 12 characters are the line without its line feed.
  EXPECT_EQ(packer.encode_line({std::string_view(guide_type).substr(0, 12), guide_type, true}), line_status::stopped);
}

// Lets an encoder go on behind lines that another one packed: line number, current type and latest
// string are set as if it had read them itself.
TEST(Encoder, TakesOverTheStateAnotherEncoderLeft) {
  name_lookup names(test_schema());
  pieces no_more("");
  files attached;
  attached.contents["from-a-worker"] = "x";
  encoder packer(names, {}, no_more, attached);
  EXPECT_EQ(packer.take_over(10, 7, true, "from-a-worker"), line_status::packed);
  EXPECT_EQ(packer.line_number(), 10);
  EXPECT_EQ(packer.current_type(), 7);
  EXPECT_EQ(packer.latest_string(), "from-a-worker");
  const std::string line = "Guide type=1\n";
  EXPECT_EQ(packer.encode_line({std::string_view(line).substr(0, 12), line, true}), line_status::packed);
  // Counting goes on from the line taken over, so the next line is 10 + 1.
  EXPECT_EQ(packer.guide_type_line(), 11);
}

// The threads share the schema and the lookup and nothing else; each has its own source, files,
// encoder and result string.
TEST(Encoder, TwoEncodersOnTwoThreadsShareOneSchemaAndLookup) {
  name_lookup names(test_schema());
  // Done before the threads start, so that the lookup they share is already filled.
  names.index_every_name();
  // The header byte is kept below 256 to avoid a guess, and the sizes go up to 1999 * 7 = 13993,
  // past the 8191 that two bytes can hold.
  std::string listing = head;
  for (int i = 0; i < 2000; ++i)
    listing += "Alpha/" + std::to_string(i % 256) + "/" + std::to_string(i) + "/0 {\n\tlabel: {s" +
               std::to_string(i) + "}\n\tref: Beta/5\n\tSubrecord Beta/" + std::to_string(i) +
               " {\n\t\tsize: " + std::to_string(i * 7) + "\n\t}\n}\n\n";
  // The reference comes from a single thread with a lookup of its own.
  const std::string expected = encode(listing).bytes;
  const auto run = [&](std::string& bytes) {
    pieces input(listing);
    files none;
    encoder packer(names, {}, input, none);
    for (listing_piece piece; input.next(piece);) {
      // Leaves the bytes short instead of asserting inside the thread; the comparison after the
      // joins then fails.
      if (packer.encode_line(piece) != line_status::packed) return;
      bytes.append(reinterpret_cast<const char*>(packer.output().data()), packer.output().size());
    }
  };
  std::string first;
  std::string second;
  // std::thread copies its arguments, so std::ref is needed for the results to reach these
  // strings.
  std::thread a(run, std::ref(first));
  std::thread b(run, std::ref(second));
  a.join();
  b.join();
  // Read only after both joins, when no thread writes any more.
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

}  // namespace
