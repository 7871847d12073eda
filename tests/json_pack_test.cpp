// recpack --json: edits made in the JSON pack to what the same edits make
// of the listing, and each line it cannot pack is refused with its line and
// reason, -o leaving its target as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "run.h"

namespace {

// What one recpack run gave back. pack() fills it by position, so the order of the fields must
// stay as its return statement lists them.
struct packed {
  std::string out;
  std::string err;
  int status;
};

// Runs recpack in a directory of its own that holds just the schema, with the input on standard
// input. An option naming an input file would therefore find nothing there; tests that need files
// build their own directory.
packed pack(const std::string& input, std::vector<std::string> options = {}) {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  // The program's path must come first and the caller's options after it. The vector is taken by
  // value, so this insertion does not reach the caller's list.
  options.insert(options.begin(), recpack_path());
  const run_result r = run(options, input, how);
  return {r.out, r.err, r.status};
}

// The example guide as recdump prints it in JSON, made afresh on each call, so the tests start
// from the dumper's real output and not from a copy kept here.
std::string example_json() {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  dir.write("guide.bin", example_guide);
  const run_result r = dump_in(dir, {"--json"});
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns one. A failed dump is reported and the caller goes on with whatever was printed.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Replaces the first occurrence alone. A text that is not found fails the test and comes back
// unedited, so a change in the dump's or listing's wording shows up here and not as a comparison
// of two unedited inputs.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case makes one edit twice, in the JSON and in the listing, packs both and compares the
// bytes. No expected bytes are written down: the listing's packing is the reference.
TEST(JsonPack, EditsPackAsTheSameEditsOfTheListing) {
  // An empty json_from means that json_to is the record's whole line, and an empty listing_from
  // means that the listing stays as it is. The latter suits edits that only say the same thing in
  // other keys.
  struct edit {
    const char* name;
    std::string json_from, json_to;
    std::string listing_from, listing_to;
  };
  // A length of 64 is already refused for a "length_width" of 1 in the refusals below, so 200
  // characters need a wider length than the two of "ab" and shift the bytes that follow.
  const std::string long_text(200, 'x');
  // Each text to replace must fit its input exactly, tabs and commas included. Removing an item
  // takes the comma before it too, or the array would not be valid JSON. The added record shows
  // how the forms match: "Beta" with header 4, first 1 and second 2 is "Beta/4/1/2" in the
  // listing. Cases with only a name or only a number leave the listing alone, since the schema
  // supplies the other half.
  const std::vector<edit> edits = {
      {"change an int", "\"int\":300", "\"int\":301", "size: 300", "size: 301"},
      {"change an int past its form", "\"int\":300", "\"int\":-9000", "size: 300", "size: -9000"},
      {"a longer string", "\"string\":\"ab\"", "\"string\":\"" + long_text + "\"", "label: {ab}",
       "label: {" + long_text + "}"},
      {"a shorter string", "\"string\":\"ab\"", "\"string\":\"\"", "label: {ab}", "label: {}"},
      {"add an item", "\"items\":[{\"attr\":1,\"name\":\"size\",\"int\":300}",
       "\"items\":[{\"attr\":1,\"name\":\"size\",\"int\":300},{\"name\":\"size\",\"int\":7}",
       "\t\tsize: 300\n", "\t\tsize: 300\n\t\tsize: 7\n"},
      {"remove an item", ",{\"attr\":5,\"name\":\"Unknown#05\",\"int\":64}", "", "\tUnknown#05: 64\n", ""},
      {"add a record", "]}]}\n",
       "]}]}\n{\"type_name\":\"Beta\",\"header\":4,\"first\":1,\"second\":2,\"items\":[{\"name\":\"size\","
       "\"int\":5}]}\n",
       "\t}\n}\n\n", "\t}\n}\n\nBeta/4/1/2 {\n\tsize: 5\n}\n\n"},
      {"a name-only attribute", "{\"attr\":1,\"name\":\"label\",", "{\"name\":\"label\",", "", ""},
      {"a number-only attribute", "{\"attr\":1,\"name\":\"label\",", "{\"attr\":1,", "", ""},
      {"a name-only type and link", "\"type\":3,\"type_name\":\"Alpha\"", "\"type_name\":\"Alpha\"", "", ""},
      {"a number-only link", "\"link_type\":7,\"link_name\":\"Beta\"", "\"link_type\":7", "", ""},
      {"keys in another order, subrecords first", "",
       "{\"subrecords\":[{\"items\":[{\"int\":300,\"attr\":1}],\"number\":0,\"type\":7}],"
       "\"items\":[{\"string\":\"ab\",\"attr\":1},{\"number\":1,\"subnumber\":9,\"link_type\":7,\"attr\":2},"
       "{\"int\":64,\"attr\":5}],\"second\":-1,\"first\":100,\"header\":1,\"type\":3}\n",
       "", ""},
  };
  // Dumped once; every case edits its own copy, so edits do not add up.
  const std::string json = example_json();
  for (const edit& e : edits) {
    // Without a text to replace, the record's line is given whole.
    const std::string edited_json = e.json_from.empty() ? json.substr(0, json.find('\n') + 1) + e.json_to
                                                        : replaced(json, e.json_from, e.json_to);
    // With no listing edit the reference is the example listing itself, so the changed JSON must
    // pack to the same bytes as before the change.
    const std::string edited_listing =
        e.listing_from.empty() ? example_listing : replaced(example_listing, e.listing_from, e.listing_to);
    const packed from_json = pack(edited_json, {"--json"});
    const packed from_listing = pack(edited_listing);
    EXPECT_EQ(from_json.status, 0) << e.name << ": " << from_json.err;
    EXPECT_EQ(from_listing.status, 0) << e.name << ": " << from_listing.err;
    // Compared as hex, so that a mismatch prints readable digits and not raw binary.
    EXPECT_EQ(to_hex(from_json.out), to_hex(from_listing.out)) << e.name << "\n" << edited_json;
  }
}

// The other way in and out: the input is named as an operand and the result goes to a file. Both
// names are relative and resolve in the scratch directory, which is the run's working directory.
TEST(JsonPack, ReadsAFileOperandAndWritesWithMinusO) {
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  dir.write("example.jsonl", example_json());
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  // Standard input is left empty, so the bytes in out.guide can only come from the operand.
  const run_result r = run({recpack_path(), "--json", "-o", "out.guide", "example.jsonl"}, {}, how);
  EXPECT_EQ(r.status, 0) << r.err;
  // With -o the packed bytes must go to the file alone.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(to_hex(dir.read("out.guide")), to_hex(example_guide));
}

// jq prints each object over many lines unless told -c: such input packs too.
TEST(JsonPack, PacksObjectsSpreadOverLines) {
  // The loop does not track strings, so it relies on the example holding no comma, brace or
  // bracket inside one: a raw line feed within a string is not valid JSON. The guide_type object
  // is spread out too, so even the first object covers several lines.
  std::string spread;
  for (const char c : example_json()) {
    spread += c;
    if (c == ',' || c == '{' || c == '[') spread += "\n  ";
  }
  const packed from_json = pack(spread, {"--json"});
  EXPECT_EQ(from_json.status, 0) << from_json.err;
  EXPECT_EQ(to_hex(from_json.out), to_hex(example_guide));
}

// Lines are read many at a time: past the first reads, a line spread over
// lines and a refused line keep their numbers, and the rest packs as alone.
TEST(JsonPack, CountsLinesThroughALongInput) {
  const std::string json = example_json();
  // The guide_type line is cut off before repeating, since it may stand on the first line alone; a
  // second one would be refused.
  const size_t body_from = json.find('\n') + 1;
  const std::string body = json.substr(body_from);
  const auto body_lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
  std::string input = json;
  // Counts the lines of input as it grows: the guide_type line and one body to begin with, then
  // body_lines for each copy added.
  size_t lines = 1 + body_lines;
  // Grows the input past 3 MiB (3145728 bytes), always by whole records, so it ends at the end of
  // a line.
  while (input.size() < (size_t{3} << 20)) {
    input += body;
    lines += body_lines;
  }
  const packed whole = pack(input, {"--json"});
  // ASSERT stops here, as the later checks mean nothing if the plain repeated records do not pack.
  ASSERT_EQ(whole.status, 0) << whole.err;
  // A record left open after its required keys; what is added must bring the closing brace.
  const std::string rec = "{\"type\":3,\"header\":0,\"first\":0,\"second\":0";
  // One object over two lines. It must count as two, or the number in the message below would be
  // one too low.
  const std::string spread = rec + ",\n\"items\":[]}\n";
  const packed with_spread = pack(input + spread + body, {"--json"});
  ASSERT_EQ(with_spread.status, 0) << with_spread.err;
  // More records follow the refused line, so it is not simply the last one read.
  const std::string refused = input + spread + body + rec + ",\"colour\":1}\n" + body;
  const packed r = pack(refused, {"--json"});
  EXPECT_EQ(r.status, 1);
  // The spread object takes lines + 1 and lines + 2, then come body_lines more, then the refused
  // line. With 1001 lines of input and a body of one line, that is 1001 + 2 + 1 + 1 = 1005. The
  // whole of standard error is compared, so nothing else may be printed.
  EXPECT_EQ(r.err, "recpack: standard input:" + std::to_string(lines + 2 + body_lines + 1) +
                       ": unknown key \"colour\" in a record\n");
}

// Runs each bad input against a target file that already has content, and checks the status, the
// message, the target and the directory afterwards.
TEST(JsonPack, RefusesWhatItCannotPackWithItsLine) {
  const std::string head = "{\"guide_type\":2}\n";
  // An open record with the required keys of type 3, which the schema names Alpha. Each case adds
  // the keys it is about and closes the brace itself.
  const std::string rec = "{\"type\":3,\"header\":0,\"first\":0,\"second\":0";
  // The message begins with the line number and is matched as a prefix, so a case may leave out
  // further detail that recpack prints after it.
  struct bad {
    std::string input;
    std::string message;  // after "recpack: standard input:"
  };
  const std::vector<bad> cases = {
      {"", "1: the first line must be {\"guide_type\":N}"},
      {"{\"type\":3}\n", "1: the first line must be {\"guide_type\":N}"},
      {head + "\n" + rec + ",\"items\":[\n", "3: not JSON Lines as recpack --json reads them"},
      {head + "[1,2]\n", "2: a line must be a JSON object"},
      {head + "{}\n", "2: an empty object is no line of a guide file"},
      {head + rec + "} x\n", "2: a line must be a JSON object"},
      {head + "{\n\"type\":3,\n\"header\":0,\"first\":0,\n\"second\":0,\"x\":1}\n", "2: unknown key \"x\" in a record"},
      {head + "\n" + rec + "} " + rec + ",\n\"x\":1}\n", "3: unknown key \"x\" in a record"},
      {head + rec + "}{}\n", "2: text after the line's object"},
      {"{\"guide_type\":256}\n", "1: \"guide_type\" must be from 0 to 255"},
      {"{\"guide_type\":2,\"header\":1}\n", "1: the guide_type line holds \"guide_type\" alone"},
      {head + head, "2: \"guide_type\" belongs on the first line alone"},
      {head + rec + ",\"colour\":1}\n", "2: unknown key \"colour\" in a record"},
      {head + rec + ",\"header\":1}\n", "2: key \"header\" given twice"},
      {head + "{\"type\":3,\"first\":0,\"second\":0}\n", "2: a record needs \"header\""},
      {head + "{\"type\":3,\"header\":0,\"first\":0}\n", "2: a record needs \"second\""},
      {head + "{\"header\":0,\"first\":0,\"second\":0}\n",
       "2: a record or subrecord needs \"type\" or \"type_name\""},
      {head + rec + ",\"first\":\"0\"}\n", "2: key \"first\" given twice"},
      {head + "{\"type\":3,\"header\":0,\"first\":\"0\",\"second\":0}\n", "2: \"first\" must be an integer"},
      {head + "{\"type\":3,\"header\":0,\"first\":2147483648,\"second\":0}\n",
       "2: \"first\" must be from -2147483648 to 2147483647"},
      {head + "{\"type\":3,\"header\":0,\"first\":1.5,\"second\":0}\n", "2: \"first\" must be an integer"},
      {head + "{\"type\":3,\"type_name\":\"Beta\",\"header\":0,\"first\":0,\"second\":0}\n",
       "2: type 3 is named \"Alpha\" in the schema, not \"Beta\""},
      {head + "{\"type_name\":\"Gamma\",\"header\":0,\"first\":0,\"second\":0}\n",
       "2: no type of the schema is named \"Gamma\" (\"type_name\")"},
      {head + rec + ",\"items\":{}}\n", "2: \"items\" must be an array"},
      {head + rec + ",\"items\":[{\"attr\":1,\"name\":\"size\",\"string\":\"x\"}]}\n",
       "2: attribute 1 is named \"label\" in the schema, not \"size\""},
      {head + rec + ",\"items\":[{\"name\":\"colour\",\"int\":1}]}\n",
       "2: type Alpha has no attribute named \"colour\""},
      {head + rec + ",\"items\":[{\"attr\":64,\"int\":1}]}\n", "2: \"attr\" must be from 0 to 63"},
      {head + rec + ",\"items\":[{\"attr\":0,\"int\":1}]}\n",
       "2: attribute 0 cannot hold an int: its tag would be the zero byte"},
      {head + rec + ",\"items\":[{\"int\":1}]}\n", "2: an item needs \"attr\" or \"name\""},
      {head + rec + ",\"items\":[{\"attr\":1}]}\n",
       "2: an item holds one value: \"int\", \"string\", \"bytes\", a link or a file"},
      {head + rec + ",\"items\":[{\"attr\":1,\"int\":1,\"string\":\"x\"}]}\n",
       "2: an item holds one value: \"int\", \"string\", \"bytes\", a link or a file"},
      {head + rec + ",\"items\":[{\"attr\":1,\"int\":64,\"int_width\":1}]}\n",
       "2: 64 does not fit the kept \"int_width\" of 1"},
      {head + rec + ",\"items\":[{\"attr\":1,\"int\":5,\"int_width\":8}]}\n",
       "2: \"int_width\" must be from 1 to 7"},
      {head + rec + ",\"items\":[{\"attr\":1,\"int\":5,\"int_padding\":\"f5\"}]}\n",
       "2: \"int_padding\" needs \"int_width\""},
      {head + rec + ",\"items\":[{\"attr\":1,\"int\":5,\"int_width\":5,\"int_padding\":\"f8\"}]}\n",
       "2: \"int_padding\" does not begin an integer of \"int_width\" 5"},
      {head + rec + ",\"items\":[{\"attr\":1,\"string\":\"" + std::string(64, 'x') +
           "\",\"length_width\":1}]}\n",
       "2: 64 does not fit the kept \"length_width\" of 1"},
      {head + rec + ",\"items\":[{\"attr\":1,\"bytes\":\"@@@@\"}]}\n",
       "2: \"bytes\" must be base64 (RFC 4648, padded)"},
      {head + rec + ",\"items\":[{\"attr\":2,\"link_type\":7,\"number\":1}]}\n",
       "2: a link of number 1 needs \"subnumber\""},
      {head + rec + ",\"items\":[{\"attr\":2,\"link_type\":7,\"number\":2,\"subnumber\":3}]}\n",
       "2: \"subnumber\" is only for links of number 1"},
      {head + rec + ",\"items\":[{\"attr\":2,\"link_name\":\"Alpha\",\"link_type\":7,\"number\":2}]}\n",
       "2: link type 7 is named \"Beta\" in the schema, not \"Alpha\""},
      {head + rec + ",\"items\":[{\"attr\":3,\"block_size\":2,\"file\":\"YWJj\"}]}\n",
       "2: \"file\" is not a whole number of blocks of \"block_size\""},
      {head + rec + ",\"items\":[{\"attr\":3,\"block_size\":1,\"block_count\":2,\"file\":\"YWJj\"}]}\n",
       "2: \"file\" holds 3 bytes, not \"block_count\" × \"block_size\" = 2"},
      {head + rec + ",\"items\":[{\"attr\":3,\"form\":1,\"block_size\":1,\"file\":\"YWJj\"}]}\n",
       "2: a file of form 1 holds one block, not 3"},
      {head + rec + ",\"subrecords\":[{\"type\":7}]}\n", "2: a subrecord needs \"number\""},
      {head + rec + ",\"subrecords\":[{\"type\":256,\"number\":0}]}\n", "2: \"type\" must be from 0 to 255"},
      {head + rec + ",\"terminated\":1}\n", "2: \"terminated\" must be true or false"},
      {head + "{\"raw\":\"AA==\",\"header\":0}\n",
       "2: a raw line holds \"raw\", \"fault\" and \"offset\" alone"},
      {head + "{\"fault\":\"x\"}\n", "2: a raw line needs \"raw\""},
      {head + rec + ",\"items\":[{\"attr\":1,\"string\":\"\\ud800\"}]}\n",
       "2: not JSON Lines as recpack --json reads them"},
      {head + "{\"type\":3,\"header\":0,\"first\":0,\"second\":0,\"items\":[{\"attr\":1,\"string\":\"\xff\"}]"
              "}\n",
       "2: not JSON Lines as recpack --json reads them"},
  };
  for (const bad& c : cases) {
    // A new directory for each case, so the count of its entries below cannot include what an
    // earlier run left.
    scratch_dir dir;
    dir.write("schema.txt", shipped_schema);
    dir.write("target.guide", "kept as it was");
    run_options how;
    how.cwd = dir.path();
    how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
    const run_result r = run({recpack_path(), "--json", "-o", "target.guide"}, c.input, how);
    EXPECT_EQ(r.status, 1) << c.input;
    const std::string prefix = "recpack: standard input:" + c.message;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << c.input;
    // The first line feed must be the last character, so the message is exactly one line. Empty
    // output would pass this check as well, since both sides wrap to the same value; the prefix
    // check above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(dir.read("target.guide"), "kept as it was") << c.input;
    // The two entries are schema.txt and target.guide. The input comes through standard input and
    // adds no file, so a third entry would be one that recpack made and did not remove.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2)
        << "a temporary file is left";
  }
  // A named input is named so.
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  // The same kind of refusal from a file: the message must name the operand in place of "standard
  // input", with the line number after it. Here the text is compared whole.
  dir.write("in.jsonl", head + "{\"type\":3}\n");
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  const run_result r = run({recpack_path(), "--json", "in.jsonl"}, {}, how);
  EXPECT_EQ(r.err, "recpack: in.jsonl:2: a record needs \"header\"\n");
}

// A line in recdump --json's own form is read straight from its text: it
// packs, or is refused, just as the same line that the parser reads (a
// blank after its opening brace leaves it to the parser).
TEST(JsonPack, ReadsRecdumpsOwnFormAsTheParserReadsIt) {
  const std::string head = "{\"guide_type\":2}\n";
  // The start of a record in the dumper's own key order, up to the opening of its items. beta_sub
  // closes the array and the record, so with_item() gives a full line without its line feed.
  const std::string alpha =
      "{\"type\":3,\"type_name\":\"Alpha\",\"header\":1,\"first\":100,\"second\":-1,\"items\":[";
  const std::string beta_sub =
      "],\"subrecords\":[{\"type\":7,\"type_name\":\"Beta\",\"number\":0,\"items\":[{\"attr\":1,\"name\":"
      "\"size\","
      "\"int\":300}]}]}";
  const auto with_item = [&](const std::string& item) { return alpha + item + beta_sub; };
  const std::vector<std::string> lines = {
      with_item(R"({"attr":1,"name":"label","string":"ab"})"),
      with_item(R"({"attr":1,"name":"label","string":"tab\there \"q\" back\\slash \/ \b\f\n\r"})"),
      with_item(
          R"({"attr":1,"name":"label","string":"\u0041\u00e9\u20AC\u0000 and on past sixteen bytes \t"})"),
      with_item(R"({"attr":1,"name":"label","string":"\ud83d\ude00"})"),
      with_item(R"({"attr":1,"name":"label","string":"\ud800"})"),
      with_item(R"({"attr":1,"name":"label","string":"\udc00"})"),
      with_item(R"({"attr":1,"name":"label","string":"\ud83d\u0041"})"),
      with_item("{\"attr\":1,\"name\":\"label\",\"string\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}"),
      with_item("{\"attr\":1,\"name\":\"label\",\"string\":\"cut \xc3\"}"),
      with_item("{\"attr\":1,\"name\":\"label\",\"string\":\"\xed\xa0\x80\"}"),
      with_item("{\"attr\":1,\"name\":\"label\",\"string\":\"overlong \xc0\xaf\"}"),
      with_item("{\"attr\":1,\"name\":\"label\",\"string\":\"a\tb\"}"),
      with_item("{\"attr\":1,\"name\":\"label\",\"string\":\"" + std::string(100, 'x') + "\x01\"}"),
      with_item(R"({"attr":1,"name":"label","string":"\x"})"),
      with_item(R"({"attr":1,"name":"label","string":"\u12"})"),
      with_item(R"({"attr":1,"name":"label","string":"\u12g4"})"),
      with_item(R"({"attr":1,"name":"label","string":"no end)"),
      with_item(R"({"attr":1,"name":"label","bytes":"YWI="})"),
      with_item(R"({"attr":1,"name":"label","bytes":"YW"})"),
      with_item(R"({"attr":1,"name":"la\u0062el","string":"ab"})"),
      with_item(R"({"attr":1,"name":"size","string":"ab"})"),
      with_item(R"({"attr":2,"name":"ref","link_type":7,"link_name":"Beta","number":1,"subnumber":9})"),
      with_item(R"({"attr":2,"name":"ref","link_type":7,"link_name":"Alpha","number":2})"),
      with_item(R"({"attr":2,"name":"ref","link_type":7,"link_name":"Beta","number":1})"),
      with_item(R"({"attr":5,"name":"Unknown#05","int":-0})"),
      with_item(R"({"attr":5,"name":"Unknown#05","int":01})"),
      with_item(R"({"attr":5,"name":"Unknown#05","int":-2147483648})"),
      with_item(R"({"attr":5,"name":"Unknown#05","int":2147483648})"),
      with_item(R"({"attr":5,"name":"Unknown#05","int":1e2})"),
      with_item(R"({"attr":5,"name":"Unknown#05","int":-})"),
      with_item(R"({"attr":5,"name":"Unknown#05","int":64,"int_width":3})"),
      with_item(R"({"attr":64,"name":"x","int":1})"),
      with_item(R"({"attr":0,"name":"Unknown#00","int":1})"),
      with_item(R"({"attr":3,"name":"data","block_size":2,"block_count":2,"file":"YWJj"})"),
      with_item(R"({"attr":3,"name":"data","block_size":3,"file":"YWJj"})"),
      with_item(R"({"attr":3,"name":"data","block_size":3,"block_count":1,"file":"YWJj"})"),
      with_item(R"({"attr":3,"name":"data","block_size":2,"file":"YWJj"})"),
      alpha + "]," + beta_sub.substr(2),
      alpha + R"(],"subrecords":[]})",
      alpha + R"(],"subrecords":[],"terminated":false})",
      alpha + R"(],"subrecords":[],"terminated":true})",
      alpha + R"(],"subrecords":[{"type":256,"type_name":"Beta","number":0,"items":[]}]})",
      alpha +
          R"(],"subrecords":[{"type":7,"type_name":"Alpha","number":0,"items":[]},{"type":7,"type_name":"Beta","number":-5,"items":[]}]})",
      R"({"type":3,"type_name":"Beta","header":1,"first":0,"second":0,"items":[],"subrecords":[]})",
      R"({"type":3,"type_name":"Alpha","header":256,"first":0,"second":0,"items":[],"subrecords":[]})",
      R"({"type":-1,"type_name":"Unknown#ff","header":0,"first":0,"second":0,"items":[],"subrecords":[]})",
      R"({"type":3,"type_name":"Alpha","header":0,"first":0,"second":0,"items":[],"subrecords":[]} )",
      R"({"type":3,"type_name":"Alpha","header":0,"first":0,"second":0,"items":[],"subrecords":[]}})",
      R"({"type":3,"type_name":"Alpha","header":0,"first":0,"second":0,"items":[],"subrecords":[]} x)",
      R"({"type":3,"type_name":"Alpha","header":0,"first":0,"second":0,"items":[,],"subrecords":[]})",
      R"({"type":3,"type_name":"Alpha","header":0,"first":0,"second":0,"items":[],"subrecords":[])",
  };
  for (const std::string& line : lines) {
    // Swaps the opening brace for a brace and a blank, so every line in the list must begin with a
    // brace. To JSON the two texts mean the same.
    const std::string to_the_parser = "{ " + line.substr(1);
    // Twice, so that a message names the line it stands on, and in a long
    // input too, as its lines are read many at a time.
    std::string before = head;
    // Fills up past 2 MiB with lines that pack, so the line under test is far from the start of
    // the input.
    while (before.size() < (size_t{2} << 20))
      before += with_item(R"({"attr":1,"name":"label","string":"ab"})") + "\n";
    for (const std::string& lead : {head, before}) {
      const packed printed = pack(lead + line + "\n" + line + "\n", {"--json"});
      const packed parsed = pack(lead + to_the_parser + "\n" + to_the_parser + "\n", {"--json"});
      EXPECT_EQ(printed.status, parsed.status) << line;
      EXPECT_EQ(printed.err, parsed.err) << line;
      // A plain comparison inside EXPECT_TRUE, so a mismatch names the line and does not print
      // mebibytes of packed bytes.
      EXPECT_TRUE(printed.out == parsed.out) << line;
    }
  }
}

// The example's JSON, its records repeated past a few mebibytes, with some
// of another shape among them.
std::string large_json() {
  const std::string json = example_json();
  const size_t body_from = json.find('\n') + 1;
  const std::string body = json.substr(body_from);
  // Unlike the dumper's own lines this one has no "type" beside "type_name", and it adds a kept
  // integer width, an item without a name and a "terminated" key. Records of more than one shape
  // and length are thus mixed.
  const std::string beta =
      "{\"type_name\":\"Beta\",\"header\":4,\"first\":-70000,\"second\":2,\"items\":[{\"name\":\"size\","
      "\"int\":5,\"int_width\":5},{\"attr\":3,\"bytes\":\"AAE=\"}],\"terminated\":false}\n";
  std::string input = json;
  // Rounds 0, 5, 10 and so on add the Beta record and the others the example's body. The result
  // starts with the unchanged example, which the check of the packed target's first bytes relies
  // on.
  for (int n = 0; input.size() < (size_t{3} << 20); ++n) input += n % 5 == 0 ? beta : body;
  return input;
}

// The input with lines put in at the start of its lines near the given
// eighths of its length.
std::string with_lines_at(const std::string& json, const std::string& lines,
                          std::initializer_list<size_t> eighths) {
  // Copies the input piece by piece, putting the lines after the first line feed found at or past
  // each place: for 800 bytes and eighth 3 the search starts at byte 300. The eighths must ascend
  // and a line feed must follow each place, or at would fall behind copied and the piece's length
  // would wrap.
  std::string out;
  size_t copied = 0;
  for (const size_t eighth : eighths) {
    const size_t at = json.find('\n', json.size() * eighth / 8) + 1;
    out += json.substr(copied, at - copied) + lines;
    copied = at;
  }
  return out + json.substr(copied);
}

// Keeps the target's content next to the run's result, so both can be compared between two runs.
struct packed_run {
  run_result result;
  std::string target;  // the -o file's content afterwards
};

// recpack --json in dir on input, from a pipe or as the operand, with -o
// into a target holding text of its own or to standard output.
packed_run pack_in(const scratch_dir& dir, const std::string& input, bool from_pipe,
                   std::vector<std::string> options) {
  // The directory must already hold schema.txt. Input and target are written anew on each call, so
  // a run cannot be judged by what an earlier one left in the target. The input file is there for
  // piped runs too, though they do not name it.
  dir.write("input.jsonl", input);
  dir.write("target.guide", "kept as it was");
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  options.insert(options.begin(), {recpack_path(), "--json"});
  // The operand goes last, after any options and their values; placed right after "-o" it would be
  // taken as the output's name.
  if (!from_pipe) options.push_back("input.jsonl");
  packed_run r{run(options, from_pipe ? input : std::string(), how), {}};
  // Read back for runs without -o as well, where it should still be the text written above.
  r.target = dir.read("target.guide");
  return r;
}

// Runs each input twice, once freely and once inside on_one_cpu(), and requires the same status,
// messages, output and target. The run on one CPU is the reference, so most cases need no expected
// text.
TEST(JsonPack, PacksTheSameSpreadOverThreadsAsOnOneCpu) {
  const std::string json = large_json();
  const std::string rec = "{\"type\":3,\"header\":0,\"first\":0,\"second\":0";
  // One record whose string alone has 307200 characters, far longer than the lines around it.
  const std::string long_line =
      rec + ",\"items\":[{\"attr\":1,\"string\":\"" + std::string(size_t{300} << 10, 's') + "\"}]}\n";
  struct damage_case {
    const char* name;
    std::string input;
  };
  // Puts the same lines in at four places spread over the input. Where they are refused there are
  // several errors to find, and the run over threads must report just what the run on one CPU
  // does.
  const auto at_places = [&json](const std::string& lines) {
    return with_lines_at(json, lines, {1, 3, 4, 6});
  };
  // The order matters: the raw line must stay at index 3, which the end of the test uses. In the
  // object holding a record's line, the middle line would be a whole record if read alone, so it
  // shows whether the input is cut inside an open object. The zero byte needs the string built
  // with an explicit length, as a plain literal would end at it.
  const damage_case cases[] = {
      {"none", json},
      {"bad JSON", at_places(rec + ",\"items\":[}\n")},
      {"an unknown key", at_places(rec + ",\"colour\":1}\n")},
      {"a raw line", at_places("{\"raw\":\"AAAAAgEA\",\"fault\":\"cut short\"}\n")},
      {"an out-of-range width", at_places(rec + ",\"items\":[{\"attr\":1,\"int\":5,\"int_width\":8}]}\n")},
      {"a kept width too narrow", at_places(rec + ",\"items\":[{\"attr\":1,\"int\":64,\"int_width\":1}]}\n")},
      {"a line too long for a worker", at_places(long_line)},
      {"an object over lines", at_places(rec + ",\n\"items\":[]}\n")},
      {"an object over lines holding a record's line",
       at_places(rec + ",\"subrecords\":[\n" + rec + "}\n]}\n")},
      {"blank lines", at_places("\n  \t\n")},
      {"a second guide_type line", at_places("{\"guide_type\":2}\n")},
      {"a zero byte", at_places(rec + std::string(",\"x\0\":1}\n", 10))},
      {"no line feed at the end", json.substr(0, json.size() - 1)},
  };
  // Each of the 13 inputs runs with these three option sets, from a pipe and from a file: 78
  // comparisons, each of two runs.
  const std::vector<std::vector<std::string>> option_sets = {{}, {"-c"}, {"-o", "target.guide"}};
  scratch_dir dir;
  dir.write("schema.txt", shipped_schema);
  for (const damage_case& c : cases) {
    for (const auto& options : option_sets) {
      for (const bool from_pipe : {true, false}) {
        const packed_run spread = pack_in(dir, c.input, from_pipe, options);
        packed_run in_order;
        // The result is handed out through the captured in_order, which is declared outside so
        // that the checks can read it.
        on_one_cpu([&] { in_order = pack_in(dir, c.input, from_pipe, options); });
        const std::string how = std::string(c.name) + (options.empty() ? "" : " " + options[0]) +
                                (from_pipe ? ", from a pipe" : ", from a file");
        EXPECT_EQ(spread.result.status, in_order.result.status) << how;
        EXPECT_EQ(spread.result.err, in_order.result.err) << how;
        // The sizes are compared first because they print well; the contents are only tested for
        // equality, which keeps megabytes out of a failure message.
        EXPECT_EQ(spread.result.out.size(), in_order.result.out.size()) << how;
        EXPECT_TRUE(spread.result.out == in_order.result.out) << how;
        EXPECT_TRUE(spread.target == in_order.target) << how;
      }
    }
  }
  // The undamaged input packs whole, and the raw line's bytes stand among the records.
  const packed_run whole = pack_in(dir, json, false, {"-o", "target.guide"});
  EXPECT_EQ(whole.result.status, 0) << whole.result.err;
  EXPECT_EQ(whole.target.substr(0, example_guide.size()), example_guide);
  const packed_run with_raw = pack_in(dir, cases[3].input, true, {});
  EXPECT_EQ(with_raw.result.status, 0) << with_raw.result.err;
  // The raw text is 8 base64 characters without padding, which is 6 bytes. It was put in at four
  // places, so the output must be 4 * 6 = 24 bytes longer than that of the undamaged input.
  EXPECT_EQ(with_raw.result.out.size(), whole.target.size() + 4 * 6);
}

}  // namespace
