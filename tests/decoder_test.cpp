// The library's record walk, called in-process: guide-file bytes in, the
// walk's events out, written as one short line each.
#include "guidefile/decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "guide.h"
#include "guidefile/schema.h"

namespace {

using namespace guidefile;

// Types 3 and 7 are the two the cases below write in their records. Attribute 5 has no line here,
// so the example record's tag 14 comes out as Unknown#05. EXPECT_EQ records a failure without
// leaving the function, so a schema is returned even then.
std::unique_ptr<schema> example_schema() {
  auto names = std::make_unique<schema>();
  schema_reader reader(*names);
  for (const char* line :
       {"3 Alpha 1 label string", "3 Alpha 2 ref object", "3 Alpha 3 data file", "7 Beta 1 size int"})
    EXPECT_EQ(reader.read_line(line).fault, schema_fault::none) << line;
  reader.finish();
  return names;
}

// Every event as a line; integer forms only where the walk is asked for them.
template <bool forms>
struct trace : walk_events {
  // A constant of the type, not a member of the object, so the answer is fixed for each
  // instantiation: trace<true> is told of integer forms, trace<false> is not.
  static constexpr bool notes_integer_forms = forms;
  std::string text;

  void add(const std::string& line) { text += line + "\n"; }
  // Gives name/attribute/kind, indented by two blanks inside a subrecord. The tag byte holds the
  // attribute above its low two bits, which are the kind: 05 is attribute 1, kind 1, so
  // "label/1/1", and 14 is attribute 5, kind 0.
  static std::string item_text(const item_head& item) {
    return std::string(item.in_subrecord ? "  " : "") + std::string(item.slot->name) + "/" +
           std::to_string(item.attr) + "/" + std::to_string(item.kind);
  }

  void record_begins(size_t offset) { add("begins " + std::to_string(offset)); }
  void record_length(size_t, int32_t length) { add("length " + std::to_string(length)); }
  // Writes the field's number, the value and the count of bytes it was stored in: 80 03 as a
  // record type gives "form 0 3 in 2".
  void integer_form(std::span<const uint8_t> bytes, int32_t value, int_field what) {
    add("form " + std::to_string(static_cast<int>(what)) + " " + std::to_string(value) + " in " +
        std::to_string(bytes.size()));
  }
  void record_type(int32_t value) { add("type " + std::to_string(value)); }
  void record(int type, uint8_t header, int32_t first, int32_t second) {
    add("record " + std::to_string(type) + " " + std::to_string(header) + " " + std::to_string(first) + " " +
        std::to_string(second));
  }
  void int_item(const item_head& item, int32_t value) {
    add(item_text(item) + " = " + std::to_string(value));
  }
  void string_item(const item_head& item, std::span<const uint8_t> text_bytes) {
    add(item_text(item) + " = {" + std::string(text_bytes.begin(), text_bytes.end()) + "}");
  }
  void link_item(const item_head& item, int32_t type, int32_t number) {
    add(item_text(item) + " -> " + std::to_string(type) + "/" + std::to_string(number));
  }
  // The overload taken when the link carries a subnumber. The third part in the text is what lets
  // a case tell 7/1/9 from 7/2.
  void link_item(const item_head& item, int32_t type, int32_t number, int32_t subnumber) {
    add(item_text(item) + " -> " + std::to_string(type) + "/" + std::to_string(number) + "/" +
        std::to_string(subnumber));
  }
  // Prints count before size, the reverse of their order in the bytes of form 2: block size 1 and
  // count 3 are written as "3x1".
  void file_item(const item_head& item, const attached_file& file) {
    add(item_text(item) + " = file form " + std::to_string(file.form) + " " +
        std::to_string(file.block_count) + "x" + std::to_string(file.block_size) + " [" +
        std::string(file.contents.begin(), file.contents.end()) + "]" +
        (file.inside_record ? "" : " past its record"));
  }
  void subrecord(uint8_t type, int32_t number) {
    add("sub " + std::to_string(type) + " " + std::to_string(number));
  }
  void subrecord_end() { add("sub end"); }
  // The two numbers differ when a value was read beyond the record's stated length, as in "9/7".
  void record_end(bool terminated, int64_t consumed, int32_t length) {
    add(std::string(terminated ? "end" : "end unterminated") + " " + std::to_string(consumed) + "/" +
        std::to_string(length));
  }
};

struct walked {
  std::string events;
  walk_fault fault;
  // Offset at which the record after this one would start.
  size_t next;
};

template <bool forms = false>
walked walk_first_record(const std::string& guide) {
  // Made on the first call and kept, once for each value of forms, since each instantiation has
  // its own static.
  static const std::unique_ptr<schema> names = example_schema();
  trace<forms> sink;
  // A view of the caller's bytes without a copy. The sink copies what it prints into its own text,
  // so the result may outlive the guide.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(guide.data()), guide.size());
  const record_result result = decode_record(bytes, FIRST_RECORD, *names, sink);
  return {sink.text, result.fault, result.next};
}

struct walk_case {
  const char* name;
  std::string guide;
  std::string events;
  // Cases that walk to the end leave this out and get none.
  walk_fault fault = walk_fault::none;
};

// In the example, 01 is the header byte, 03 the type, 80 64 is 100 and 7F is -1. One byte holds a
// signed 7-bit value, and a first byte from 80 holds the top of a signed 14-bit one, so 81 2C is
// 300.
TEST(Decoder, WalksARecordIntoItsEvents) {
  // A zero where a tag is due ends the record if it is the last byte of the stated length;
  // earlier, it opens a subrecord, which runs until the next such zero. So 00 07 00 00 07 01 00 is
  // two empty subrecords of type 7 and then the terminator.
  const walk_case cases[] = {
      {"the example",
       hex_bytes("02 00 00 00 17 01 03 80 64 7F 05 02 61 62 0A 07 01 09 14 80 40 00 07 00 04 81 2C 00"),
       "begins 5\nlength 23\ntype 3\nrecord 3 1 100 -1\nlabel/1/1 = {ab}\nref/2/2 -> 7/1/9\nUnknown#05/5/0 = "
       "64\n"
       "sub 7 0\n  size/1/0 = 300\nsub end\nend 23/23\n"},
      {"no items", guide_of({record("00 03 00 00 00")}),
       "begins 5\nlength 5\ntype 3\nrecord 3 0 0 0\nend 5/5\n"},
      {"a link number other than 1 has no subnumber", guide_of({record("00 03 00 00 0A 07 02 00")}),
       "begins 5\nlength 8\ntype 3\nrecord 3 0 0 0\nref/2/2 -> 7/2\nend 8/8\n"},
      {"one block stores no count", guide_of({record("00 03 00 00 0F 01 02 68 69 00")}),
       "begins 5\nlength 10\ntype 3\nrecord 3 0 0 0\ndata/3/3 = file form 1 1x2 [hi]\nend 10/10\n"},
      {"any other count follows the block size", guide_of({record("00 03 00 00 0F 02 01 03 61 62 63 00")}),
       "begins 5\nlength 12\ntype 3\nrecord 3 0 0 0\ndata/3/3 = file form 2 3x1 [abc]\nend 12/12\n"},
      {"a record type keeps its low 8 bits", guide_of({record("00 81 03 00 00 00")}),
       "begins 5\nlength 6\ntype 259\nrecord 3 0 0 0\nend 6/6\n"},
      {"subrecords without items", guide_of({record("00 03 00 00 00 07 00 00 07 01 00")}),
       "begins 5\nlength 11\ntype 3\nrecord 3 0 0 0\nsub 7 0\nsub end\nsub 7 1\nsub end\nend 11/11\n"},
      {"a record without its terminator, its item of another kind than the schema's",
       guide_of({record("00 03 00 00 04 05")}),
       "begins 5\nlength 6\ntype 3\nrecord 3 0 0 0\nlabel/1/0 = 5\nend unterminated 6/6\n"},
      {"a value that reads past the record's end", guide_of({record("00 03 00 00 05 03 61")}) + "\x62\x63",
       "begins 5\nlength 7\ntype 3\nrecord 3 0 0 0\nlabel/1/1 = {abc}\nend unterminated 9/7\n"},
      {"an attached file past its record", guide_of({record("00 03 00 00 0F 01 03 61")}) + "\x62\x63",
       "begins 5\nlength 8\ntype 3\nrecord 3 0 0 0\ndata/3/3 = file form 1 1x3 [abc] past its record\n"
       "end unterminated 10/8\n"},
  };
  for (const walk_case& c : cases) {
    const walked result = walk_first_record(c.guide);
    EXPECT_EQ(result.events, c.events) << c.name;
    EXPECT_EQ(result.fault, walk_fault::none) << c.name;
    // The next record is found from the length field, not from the bytes consumed. For the string
    // that takes 9 bytes of a 7-byte record, next is still 1 + 4 + 7 = 12.
    EXPECT_EQ(result.next, FIRST_RECORD + RECORD_LENGTH_SIZE + length_field(c.guide, FIRST_RECORD)) << c.name;
  }
}

// What stops a walk comes back as a value, after the events of all that was
// read before it; no byte outside the file is read for it.
TEST(Decoder, ReturnsWhatStopsTheWalk) {
  // Each expected text stops just before the value that failed, so an item whose value cannot be
  // read leaves no line. 7F as a length is -1, and 3F asks for 63 bytes where one is left. With
  // form 2, a block size of 2 and a count of -1 make the file size negative.
  const walk_case cases[] = {
      {"a length field cut short", hex_bytes("02 00 00 00"), "begins 5\n", walk_fault::length_field_past_end},
      {"a negative length", hex_bytes("02 FF FF FF FE 00"), "begins 5\nlength -2\n",
       walk_fault::negative_record_length},
      {"a length past the end", hex_bytes("02 00 00 00 09 00 03 00"), "begins 5\nlength 9\n",
       walk_fault::past_end},
      {"an integer cut short at the end of the file", guide_of({record("00 03 00 00 04 80")}),
       "begins 5\nlength 6\ntype 3\nrecord 3 0 0 0\n", walk_fault::past_end},
      {"a negative string length", guide_of({record("00 03 00 00 05 7F 00")}),
       "begins 5\nlength 7\ntype 3\nrecord 3 0 0 0\n", walk_fault::negative_string_length},
      {"a string past the end of the file", guide_of({record("00 03 00 00 05 3F 00")}),
       "begins 5\nlength 7\ntype 3\nrecord 3 0 0 0\n", walk_fault::past_end},
      {"a negative file size", guide_of({record("00 03 00 00 0F 02 02 7F 00")}),
       "begins 5\nlength 9\ntype 3\nrecord 3 0 0 0\n", walk_fault::negative_file_size},
      {"a file past the end of the file", guide_of({record("00 03 00 00 0F 01 20 00")}),
       "begins 5\nlength 8\ntype 3\nrecord 3 0 0 0\n", walk_fault::past_end},
      {"a subrecord's items after the end of the file", guide_of({record("00 03 00 00 00 07 00 04")}),
       "begins 5\nlength 8\ntype 3\nrecord 3 0 0 0\nsub 7 0\n", walk_fault::past_end},
  };
  for (const walk_case& c : cases) {
    const walked result = walk_first_record(c.guide);
    EXPECT_EQ(result.events, c.events) << c.name;
    EXPECT_EQ(result.fault, c.fault) << c.name;
  }
}

// A sink that asks is told of every integer not in the writer's form, with
// what it is, the one-byte -64 among them; the others hear nothing of forms.
TEST(Decoder, TellsOfIntegersInAWiderFormThanTheWritersOnlyWhenAsked) {
  // The type 3 takes two bytes (80 03), the second header integer 5 takes three (C0 00 05) and the
  // item's value 1 takes two (80 01). The 40 between them is -64 in a single byte.
  const std::string guide = guide_of({record("00 80 03 40 C0 00 05 04 80 01 00")});
  const walked asked = walk_first_record<true>(guide);
  // A form line comes before the event that carries its value. Those of the header integers both
  // precede the record line, which waits until the whole header is read.
  EXPECT_EQ(asked.events,
            "begins 5\nlength 11\nform 0 3 in 2\ntype 3\nform 1 -64 in 1\nform 2 5 in 3\nrecord 3 0 -64 5\n"
            "form 3 1 in 2\nlabel/1/0 = 1\nend 11/11\n");
  const walked not_asked = walk_first_record<false>(guide);
  // The same bytes with the other instantiation, where no event text contains the word "form".
  EXPECT_EQ(not_asked.events.find("form"), std::string::npos);
}

// Types past the schema's tables have no schema: their attributes are
// unnamed ints, whatever their tag says.
TEST(Decoder, NamesTheAttributesOfTypesPastTheTablesByNumber) {
  // 80 C8 is type 200. Tag 06 is attribute 1 of kind 2, read as a link to type 1, number 41, which
  // is 65 - 128 = -63; not being 1, it has no subnumber after it.
  const walked result = walk_first_record(guide_of({record("00 80 C8 00 00 06 01 41 00")}));
  EXPECT_EQ(result.events,
            "begins 5\nlength 9\ntype 200\nrecord 200 0 0 0\nUnknown#01/1/2 -> 1/-63\nend 9/9\n");
}

}  // namespace
