// Dumping and packing again: guide files come back byte for byte, and
// hand-written listings come back in the form recdump prints.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "random.h"
#include "run.h"
#include "schema_file.h"

using namespace guidefile;

namespace {

constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

// With EXAMPLES_DIR unset the path is relative, so it is looked up from the directory the test
// process runs in, not from a scratch directory.
std::string examples_dir() {
  const char* dir = std::getenv("EXAMPLES_DIR");
  return dir ? dir : "examples";
}

// The offset of the first byte where a and b differ, for failure messages.
std::string first_difference(const std::string& a, const std::string& b) {
  // If one string is the beginning of the other, the loop stops at the shorter size, so the
  // reported byte is the first one that only the longer string has.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(i);
}

// The tool runs inside the scratch directory, so the relative file name is found there and
// extracted files land there. KAPLO_SCHEMA is taken out of the environment so that a setting of
// the caller's shell cannot reach the tool; each test writes its own schema.txt into the directory
// instead.
run_result dump(const scratch_dir& dir, const std::vector<std::string>& options, const std::string& file) {
  std::vector<std::string> argv{recdump_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file);
  run_options how;
  how.cwd = dir.path();
  how.unset_env = {"KAPLO_SCHEMA"};
  return run(argv, {}, how);
}

// The listing goes in on standard input and the guide file comes back in the result's out. The
// working directory must be the one that holds schema.txt and the files the listing attaches.
run_result pack(const scratch_dir& dir, std::string_view listing) {
  run_options how;
  how.cwd = dir.path();
  how.unset_env = {"KAPLO_SCHEMA"};
  return run({recpack_path()}, listing, how);
}

// ---------------------------------------------------------------------------
// Generated guide files.

// Named types with their named attributes; every other type number and
// attribute slot goes by its Unknown#xx name and holds integers.
struct named_attr {
  int number;
  const char* name;
  // One of the KIND_ values; schema_text() uses it as an index into its array of kind names.
  int kind;
};
struct named_type {
  int number;
  const char* name;
  std::vector<named_attr> attrs;
};

// The generator relies on some properties of this table: each type has a string attribute below 64
// to carry a file's name, no integer attribute has number 0, and all type numbers fit the single
// byte a subrecord has for its type. Numbers 63 and 64 sit on both sides of an integer width
// change. Alpha's attribute 120 reaches the schema but is never generated, since attrs_of_kind()
// stops at 63.
const std::vector<named_type> named_types = {
    {0,
     "Zero",
     {{0, "label0", KIND_STRING}, {1, "n1", KIND_INT}, {2, "link2", KIND_OBJECT}, {3, "blob3", KIND_FILE}}},
    {3,
     "Alpha",
     {{1, "label", KIND_STRING},
      {2, "ref", KIND_OBJECT},
      {3, "data", KIND_FILE},
      {4, "count", KIND_INT},
      {63, "last", KIND_INT},
      {120, "far", KIND_STRING}}},
    {7,
     "Beta",
     {{1, "size", KIND_INT}, {5, "note", KIND_STRING}, {6, "attach", KIND_FILE}, {40, "other", KIND_OBJECT}}},
    {64,
     "Gamma",
     {{0, "title", KIND_STRING},
      {62, "payload", KIND_FILE},
      {33, "target", KIND_OBJECT},
      {17, "amount", KIND_INT}}},
    {150, "Delta", {{9, "text", KIND_STRING}, {12, "content", KIND_FILE}, {13, "pointer", KIND_OBJECT}}},
    {199, "Omega", {{1, "s", KIND_STRING}, {2, "f", KIND_FILE}, {3, "o", KIND_OBJECT}, {4, "i", KIND_INT}}},
};

// None of these may appear in named_types, or the expected Unknown#xx names would be wrong. 63 is
// the largest type number that a record writes in one byte.
constexpr int unnamed_types[] = {1, 10, 63, 100, 198};

// Writes one tab-separated line for each attribute, so a type without attributes would not be in
// the schema at all and would lose its name.
std::string schema_text() {
  // The order must follow the values of KIND_INT, KIND_STRING, KIND_OBJECT and KIND_FILE, because
  // attr.kind is the index.
  const char* kinds[] = {"int", "string", "object", "file"};
  std::string text = "# generated\n";
  for (const auto& type : named_types) {
    for (const auto& attr : type.attrs) {
      text += std::to_string(type.number) + "\t" + type.name + "\t" + std::to_string(attr.number) + "\t" +
              attr.name + "\t" + kinds[attr.kind] + "\n";
    }
  }
  return text;
}

// The number is printed in lower-case hexadecimal with at least two digits: 5 gives Unknown#05 and
// 199 gives Unknown#c7.
std::string unknown(uint32_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "Unknown#%02x", n);
  return name;
}

// Returns a pointer into named_types, or null for a type that goes by its Unknown#xx name.
const named_type* find_type(int number) {
  for (const auto& type : named_types) {
    if (type.number == number) return &type;
  }
  return nullptr;
}

std::string type_name(int number) {
  const named_type* type = find_type(number);
  return type ? type->name : unknown(static_cast<uint32_t>(number));
}

// What the generated files held, so that a change of the generator cannot
// quietly drop a case.
using coverage = std::map<std::string, int>;

// Builds a guide file and its expected listing side by side: each add_ method appends the same
// item to the bytes and to the listing, so the expectation does not depend on recdump. Everything
// random comes from rng, so a seed printed in a failure message is enough to produce the same file
// again. An object is good for one call of generate(), which appends to the public strings without
// clearing them.
class guide_generator {
 public:
  // The multiplier is odd, so different seeds give different starting states, and the added 1
  // keeps seed 0 from starting at zero. The coverage map is held by reference and has to outlive
  // the generator; one map collects the counts of a whole run.
  guide_generator(uint64_t seed, coverage& seen)
      : rng{seed * 0x2545F4914F6CDD1DULL + 1}, seed_(seed), seen_(seen) {}

  std::string bytes;    // the guide file
  std::string listing;  // what recdump prints for it
  // Maps each attached file's name to its content, to be compared with what recdump -f writes.
  std::map<std::string, std::string> attached;

  void generate() {
    const int guide_type = static_cast<int>(rng.below(256));
    bytes += static_cast<char>(guide_type);
    listing += "Guide type=" + std::to_string(guide_type) + "\n\n";
    // With no records the guide file is the type byte alone, and the listing is the Guide line and
    // an empty line.
    const uint32_t records = rng.below(5);
    if (records == 0) seen_["no records"]++;
    for (uint32_t i = 0; i < records; ++i) add_record();
  }

 private:
  prng rng;
  uint64_t seed_;
  coverage& seen_;
  int files_ = 0;

  // Draws an integer that is likely to sit at or near a change of encoded width, and counts which
  // widths came up.
  int32_t random_int() {
    static constexpr int32_t edges[] = {
        0,         1,          -1,        63,         -63,       64,        -64,           -65,
        8191,      -8191,      8192,      -8192,      1048575,   -1048575,  1048576,       -1048576,
        134217727, -134217727, 134217728, -134217728, int32_max, int32_min, int32_min + 1, int32_max - 1};
    int32_t v;
    if (rng.percent(40)) {
      v = edges[rng.below(std::size(edges))];
    } else {
      // The range is drawn first and the magnitude within it second. A uniform draw over all
      // 32-bit values would give almost only the widest encoding, since about 15 in 16 of them
      // have a magnitude of 134217728 or more.
      static constexpr int64_t lows[] = {0, 64, 8192, 1048576, 134217728};
      static constexpr int64_t highs[] = {63, 8191, 1048575, 134217727, int32_max};
      const uint32_t width = rng.below(5);
      const int64_t magnitude = rng.between(lows[width], highs[width]);
      // The magnitude is at most int32_max, so negating it stays in range; INT32_MIN can come only
      // from the edges.
      v = static_cast<int32_t>(rng.percent(50) ? -magnitude : magnitude);
    }
    seen_["integer width " + std::to_string(integer(v).size())]++;
    if (v == int32_min) seen_["INT32_MIN"]++;
    if (v == int32_max) seen_["INT32_MAX"]++;
    return v;
  }

  int random_type() {
    if (rng.percent(25)) {
      seen_["unnamed type"]++;
      return unnamed_types[rng.below(std::size(unnamed_types))];
    }
    return named_types[rng.below(named_types.size())].number;
  }

  // A name for an attached file that no earlier file item of this run used.
  std::string fresh_name() {
    // The stems put characters into names that mean something in a listing or on a command line.
    // The seed and the counter make the name unique: seed 12 may give "brace}12_0.bin" and then
    // "f12_1.bin". A repeated name would overwrite the earlier entry in attached.
    static const char* const stems[] = {"f", "with blank ", "brace}", "#hash", "-dash", "a{b", "UPPER"};
    return std::string(stems[rng.below(std::size(stems))]) + std::to_string(seed_) + "_" +
           std::to_string(files_++) + ".bin";
  }

  // Text that packs back as it is: no line feeds, no zero bytes, no
  // "Subrecord ". Lines longer than one read of recpack (1022 characters)
  // come in several lengths, some of them ending exactly where a read does.
  std::string random_text(size_t prefix) {
    // The prefix is what stands before the text on its line: the indentation, the attribute name
    // and ": {". The closing brace adds one more character, and the line feed is not counted.
    size_t length;
    if (rng.percent(6)) {
      static constexpr size_t line_lengths[] = {1021, 1022, 1023, 1024, 2043, 2044, 2045, 3066, 3067};
      // Solves for the text that makes the whole line as long as wanted. With "\tlabel: {" the
      // prefix is 9, so a line of 1022 needs 1022 - 9 - 1 = 1012 characters. The prefix must stay
      // well below 1021, as the subtraction is unsigned.
      length = line_lengths[rng.below(std::size(line_lengths))] - prefix - 1;
    } else if (rng.percent(5)) {
      length = 1023 + rng.below(3000);
    } else {
      length = rng.below(rng.percent(20) ? 200 : 24);
    }
    static const char marks[] = "}{:/# \t\r\\%\"";
    std::string text(length, 'a');
    for (char& c : text) {
      if (rng.percent(30)) {
        // The - 1 leaves out the array's terminating zero, which would otherwise put a zero byte
        // into the text.
        c = marks[rng.below(sizeof marks - 1)];
      } else {
        // Draws from 1 to 255, which leaves out the zero byte, and draws again on a line feed,
        // since that would split the listing line.
        do c = static_cast<char>(1 + rng.below(255));
        while (c == '\n');
      }
    }
    // The position is at most length - 10, so the nine letters fit and at least one character
    // follows them. If that character is a blank, the next loop replaces it.
    if (length > 10 && rng.percent(10))
      text.replace(rng.below(static_cast<uint32_t>(length - 9)), 9, "Subrecord");
    // Index at + 9 is the blank after the word. Each pass removes one match and the underscore
    // cannot form a new one, so the loop ends.
    for (size_t at; (at = text.find("Subrecord ")) != std::string::npos;) text[at + 9] = '_';
    const size_t line_length = prefix + length + 1;
    if (line_length > 1022) {
      seen_["string line longer than one read"]++;
      // Looking at the first brace is enough: if it lies in the last read, so do all the others.
      // In a line of 2044 characters the last one has index 2043, in read 1, while a brace at
      // index 500 is in read 0 and counts.
      const size_t brace = text.find('}');
      if (brace != std::string::npos && (prefix + brace) / 1022 != (line_length - 1) / 1022)
        seen_["long string line with a brace before its last read"]++;
    }
    if (text.find('}') != std::string::npos) seen_["string with a brace"]++;
    if (line_length == 1022 || line_length == 2044 || line_length == 3066) seen_["string line ends a read"]++;
    return text;
  }

  // An attribute an item may use, with its name as the listing prints it, Unknown#xx included.
  struct attr_choice {
    int number;
    std::string name;
  };

  // Lists the attributes of the given type that can carry the given kind. For integers it may add
  // one number the type has no name for. The result can be empty, and for kinds other than integer
  // it draws nothing from rng, so asking twice gives the same answer.
  std::vector<attr_choice> attrs_of_kind(int type, int kind) {
    std::vector<attr_choice> found;
    const named_type* named = find_type(type);
    if (named) {
      for (const auto& attr : named->attrs) {
        if (attr.kind == kind && attr.number < 64) found.push_back({attr.number, attr.name});
      }
    }
    if (kind == KIND_INT) {
      for (int tries = 0; tries < 4; ++tries) {
        // Starts at 1 because a zero byte in the place of an item opens a subrecord or ends the
        // record. Numbers the type has a name for are passed over, as they would not print as
        // Unknown#xx and may be of another kind. After four misses no unnamed attribute is
        // offered.
        const int number = 1 + static_cast<int>(rng.below(63));
        bool taken = false;
        if (named) {
          for (const auto& attr : named->attrs) taken = taken || attr.number == number;
        }
        if (!taken) {
          found.push_back({number, unknown(static_cast<uint32_t>(number))});
          break;
        }
      }
    }
    return found;
  }

  void add_item_line(const std::string& indent, const std::string& name, const std::string& text) {
    listing += indent + name + ": " + text + "\n";
  }

  // The text goes into both outputs as it is, without any escaping, so a brace inside it appears
  // bare between the outer braces of the listing line.
  void add_string(std::string& body, const std::string& indent, const attr_choice& attr,
                  const std::string& text) {
    body += string_item(tag_byte(attr.number, KIND_STRING), text);
    add_item_line(indent, attr.name, "{" + text + "}");
  }

  // Adds two items: a string holding the file's name and, directly after it, the file itself. The
  // file's own listing line shows only its block count and block size, so the name has to come
  // from that string.
  void add_file(std::string& body, const std::string& indent, int type, const attr_choice& attr) {
    const std::string name = fresh_name();
    // This list must not be empty, as one of its entries is picked at once; add_item() checks that
    // before it comes here.
    const auto strings = attrs_of_kind(type, KIND_STRING);
    add_string(body, indent, strings[rng.below(strings.size())], name);

    int32_t count;
    int32_t size;
    // Each case must leave a product of count and size that is not negative, because it becomes
    // the length of the content.
    switch (rng.below(7)) {
      case 0:
        count = 1;
        size = static_cast<int32_t>(rng.below(600));
        break;
      case 1:
        count = 1;
        size = 0;
        break;
      // The content is empty whatever the size says, even a negative one. Since recpack works out
      // a block count of 0 from the file's size, this checks that an empty file brings it back to
      // 0.
      case 2: {
        static constexpr int32_t sizes[] = {1, 100, 131072, -5, int32_max, int32_min};
        count = 0;
        size =
            rng.percent(50) ? sizes[rng.below(std::size(sizes))] : 1 + static_cast<int32_t>(rng.below(5000));
        seen_["file of block count 0"]++;
        break;
      }
      case 3:
        count = 2 + static_cast<int32_t>(rng.below(3));
        size = static_cast<int32_t>(rng.below(300));
        break;
      case 4:
        // An empty file again, but with a count that has to be kept. Counts 0 and 1 are left to
        // the cases above.
        size = 0;
        do count = random_int();
        while (count == 0 || count == 1);
        seen_["file of block size 0, count not 0"]++;
        break;
      case 5:
        if (rng.percent(3)) {
          count = 2;
          size = 131072;
        } else {
          // Two negative numbers with a positive product: -2 times -3 is a file of 6 bytes. The
          // rarer branch makes a file of 262144 bytes.
          count = -2;
          size = -3;
        }
        break;
      default:
        count = 2 + static_cast<int32_t>(rng.below(2));
        size = 1000 + static_cast<int32_t>(rng.below(2000));
    }
    // Multiplied in 64 bits, so that a large count or size cannot overflow before the other factor
    // is applied.
    const int64_t total = int64_t{count} * size;
    std::string content(static_cast<size_t>(total), '\0');
    for (char& c : content) c = static_cast<char>(rng.below(256));

    body += file_item(tag_byte(attr.number, KIND_FILE), count, size, content);
    seen_[count == 1 ? "file form 1" : "file form 2"]++;
    attached[name] = content;
    add_item_line(indent, attr.name, "File of size " + std::to_string(count) + "/" + std::to_string(size));
  }

  // Writes a link to any type from 0 to 199, named or not. Number 1 is special: a subnumber
  // follows it in the bytes and in the listing, as in Beta/1/9, while any other number stands
  // alone, as in Beta/2.
  void add_link(std::string& body, const std::string& indent, const attr_choice& attr) {
    const int link_type = static_cast<int>(rng.below(200));
    body += tag_byte(attr.number, KIND_OBJECT);
    body += integer(link_type);
    std::string text = type_name(link_type) + "/";
    if (rng.percent(35)) {
      const int32_t subnumber = random_int();
      body += integer(1);
      body += integer(subnumber);
      text += "1/" + std::to_string(subnumber);
      seen_["link number 1"]++;
    } else {
      int32_t number;
      // A 1 written here without a subnumber would make a reader take the next item's bytes for
      // one.
      do number = random_int();
      while (number == 1);
      body += integer(number);
      text += std::to_string(number);
      seen_["link number not 1"]++;
    }
    add_item_line(indent, attr.name, text);
  }

  void add_item(std::string& body, const std::string& indent, int type) {
    int kind = static_cast<int>(rng.below(4));
    std::vector<attr_choice> choices = attrs_of_kind(type, kind);
    // Falls back to an integer when the type has no attribute of the drawn kind, or has no string
    // attribute to hold a file's name. Unnamed types therefore hold integers only.
    if (choices.empty() || (kind == KIND_FILE && attrs_of_kind(type, KIND_STRING).empty())) {
      kind = KIND_INT;
      choices = attrs_of_kind(type, KIND_INT);
      // Reached only for Delta, which has no integer attribute of its own, when all four tries hit
      // numbers it has names for. The record then gets one item fewer.
      if (choices.empty()) return;
    }
    const attr_choice attr = choices[rng.below(choices.size())];
    seen_["item kind " + std::to_string(kind)]++;
    if (attr.name.starts_with("Unknown#")) seen_["unnamed attribute"]++;
    if (attr.number == 0) seen_["attribute 0"]++;
    if (attr.number == 63) seen_["attribute 63"]++;
    switch (kind) {
      case KIND_INT: {
        const int32_t v = random_int();
        body += tag_byte(attr.number, KIND_INT);
        body += integer(v);
        add_item_line(indent, attr.name, std::to_string(v));
        break;
      }
      case KIND_STRING:
        // The 3 stands for the colon, the blank and the opening brace that come before the text.
        add_string(body, indent, attr, random_text(indent.size() + attr.name.size() + 3));
        break;
      case KIND_OBJECT: add_link(body, indent, attr); break;
      case KIND_FILE: add_file(body, indent, type, attr); break;
    }
  }

  // Builds the record's body first and frames it at the end. The header byte comes before the type
  // in the bytes but after it in the listing's first line.
  void add_record() {
    const int type = random_type();
    const auto header = static_cast<int>(rng.below(256));
    const int32_t first = random_int();
    const int32_t second = random_int();
    std::string body;
    body += static_cast<char>(header);
    body += integer(type);
    body += integer(first);
    body += integer(second);
    listing += type_name(type) + "/" + std::to_string(header) + "/" + std::to_string(first) + "/" +
               std::to_string(second) + " {\n";
    if (type >= 64) seen_["record type of two bytes"]++;

    const uint32_t items = rng.below(6);
    // The record's own items must come before any subrecord: the bytes mark where a subrecord
    // starts but not where it ends, so a later item would belong to the subrecord.
    for (uint32_t i = 0; i < items; ++i) add_item(body, "\t", type);
    const uint32_t subrecords = rng.below(4);
    if (items == 0 && subrecords == 0) seen_["empty record"]++;
    for (uint32_t s = 0; s < subrecords; ++s) {
      const int sub_type = random_type();
      const int32_t number = random_int();
      // A zero byte opens a subrecord. Its type takes a single plain byte, unlike the record's
      // type, which is written with integer(). For type 0 this gives two zero bytes in a row.
      body += '\0';
      body += static_cast<char>(sub_type);
      body += integer(number);
      listing += "\tSubrecord " + type_name(sub_type) + "/" + std::to_string(number) + " {\n";
      seen_["subrecord"]++;
      const uint32_t sub_items = rng.below(5);
      if (sub_items == 0) seen_["empty subrecord"]++;
      for (uint32_t i = 0; i < sub_items; ++i) add_item(body, "\t\t", sub_type);
      listing += "\t}\n";
    }
    // One zero byte ends the record; the closing line of a subrecord has no byte of its own.
    body += '\0';
    listing += "}\n\n";

    bytes += framed(body);
  }
};

class GeneratedGuideFiles : public ::testing::TestWithParam<int> {};

// Also the distance between the seeds of two runs, so changing it changes which files each run
// generates.
constexpr int files_per_run = 150;

TEST_P(GeneratedGuideFiles, DumpAndPackBackByteForByte) {
  scratch_dir dir;
  dir.write("schema.txt", schema_text());
  coverage seen;
  for (int i = 0; i < files_per_run; ++i) {
    // The runs do not overlap: parameter 2 covers seeds 300 to 449.
    const uint64_t seed = static_cast<uint64_t>(GetParam()) * files_per_run + static_cast<uint64_t>(i);
    guide_generator generated(seed, seen);
    generated.generate();
    dir.write("in.guide", generated.bytes);

    const run_result dumped = dump(dir, {"-f"}, "in.guide");
    // ASSERT stops the run at the first bad seed, and the error output is checked first so that
    // the tool's own message is what shows up.
    ASSERT_EQ(dumped.err, "") << "seed " << seed;
    ASSERT_EQ(dumped.status, 0) << "seed " << seed;
    // Compared as a bool so that a mismatch does not print two long texts full of control
    // characters; the message gives the position and the first 4000 bytes.
    ASSERT_TRUE(dumped.out == generated.listing)
        << "seed " << seed << ": listing " << first_difference(dumped.out, generated.listing) << "\n"
        << dumped.out.substr(0, 4000);
    for (const auto& [name, content] : generated.attached) {
      ASSERT_TRUE(dir.exists(name) && dir.read(name) == content)
          << "seed " << seed << ": attached file " << name;
    }

    // The attached files are now the ones recdump has just written, so packing tests them as well
    // as the listing.
    const run_result packed = pack(dir, dumped.out);
    ASSERT_EQ(packed.err, "") << "seed " << seed;
    ASSERT_EQ(packed.status, 0) << "seed " << seed;
    ASSERT_TRUE(packed.out == generated.bytes)
        << "seed " << seed << ": guide file " << first_difference(packed.out, generated.bytes) << "\n"
        << generated.listing.substr(0, 4000);

    // Only after packing, which reads these files. The directory serves the whole run, and the
    // files would pile up in it.
    for (const auto& [name, content] : generated.attached) std::filesystem::remove(dir / name);
  }

  // Each run has its own counts, so every case listed has to turn up within its 150 files. A name
  // that matches no counter reads as 0 and fails, so the names here and in the generator must be
  // changed together.
  for (const char* wanted : {"no records",
                             "empty record",
                             "subrecord",
                             "empty subrecord",
                             "record type of two bytes",
                             "unnamed type",
                             "unnamed attribute",
                             "attribute 0",
                             "attribute 63",
                             "item kind 0",
                             "item kind 1",
                             "item kind 2",
                             "item kind 3",
                             "integer width 1",
                             "integer width 2",
                             "integer width 3",
                             "integer width 4",
                             "integer width 5",
                             "INT32_MIN",
                             "INT32_MAX",
                             "link number 1",
                             "link number not 1",
                             "file form 1",
                             "file form 2",
                             "file of block count 0",
                             "file of block size 0, count not 0",
                             "string with a brace",
                             "string line longer than one read",
                             "long string line with a brace before its last read",
                             "string line ends a read"}) {
    EXPECT_GT(seen[wanted], 0) << wanted;
  }
}

// The end of the range is left out: parameters 0 to 7 make 1200 files, from seeds 0 to 1199.
INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedGuideFiles, ::testing::Range(0, 8));

// ---------------------------------------------------------------------------
// The shipped example and the smallest complete example.

TEST(Examples, ShippedExampleDumpsToItsListingAndPacksBack) {
  const std::filesystem::path examples = examples_dir();
  scratch_dir dir;
  const std::string guide = read_file(examples / "example.guide");
  dir.write("schema.txt", read_file(examples / "schema.txt"));
  dir.write("example.guide", guide);

  const run_result dumped = dump(dir, {"-f"}, "example.guide");
  EXPECT_EQ(dumped.out, read_file(examples / "example.listing"));
  EXPECT_EQ(dumped.err, "");
  EXPECT_EQ(dumped.status, 0);
  // Stops here if the file was not extracted, because the packing below needs it in the directory.
  ASSERT_TRUE(dir.exists("hello.txt"));
  EXPECT_EQ(dir.read("hello.txt"), read_file(examples / "hello.txt"));

  const run_result packed = pack(dir, dumped.out);
  EXPECT_TRUE(packed.out == guide) << first_difference(packed.out, guide);
  EXPECT_EQ(packed.err, "");
  EXPECT_EQ(packed.status, 0);

  // The record-position lines of -v are an empty line and a comment.
  const run_result verbose = dump(dir, {"-v"}, "example.guide");
  EXPECT_EQ(verbose.status, 0);
  // This dump ran without -f; hello.txt is still there from the first one.
  const run_result packed_verbose = pack(dir, verbose.out);
  EXPECT_TRUE(packed_verbose.out == guide) << first_difference(packed_verbose.out, guide);
  EXPECT_EQ(packed_verbose.err, "");
  EXPECT_EQ(packed_verbose.status, 0);
}

// The columns are type number, type name, attribute number, attribute name and kind. Types other
// than Alpha and Beta have no name under this schema.
constexpr std::string_view small_schema =
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "3\tAlpha\t3\tdata\tfile\n"
    "7\tBeta\t1\tsize\tint\n";

TEST(Examples, TwentyEightBytesAndTheirElevenLines) {
  const std::string& bytes = example_guide;
  // Guards the shared example itself: if it changes size, the test stops before comparing anything
  // with it.
  ASSERT_EQ(bytes.size(), 28u);
  const std::string& listing = example_listing;
  scratch_dir dir;
  dir.write("schema.txt", small_schema);
  dir.write("small.guide", bytes);

  const run_result packed = pack(dir, listing);
  EXPECT_TRUE(packed.out == bytes) << first_difference(packed.out, bytes);
  EXPECT_EQ(packed.err, "");
  EXPECT_EQ(packed.status, 0);

  const run_result dumped = dump(dir, {}, "small.guide");
  EXPECT_EQ(dumped.out, listing);
  EXPECT_EQ(dumped.err, "");
  EXPECT_EQ(dumped.status, 0);
}

// ---------------------------------------------------------------------------
// Listings written by hand pack into guide files that print in the
// canonical form, and that form packs into the same bytes.

TEST(CanonicalForm, HandWrittenListingsComeBackCanonical) {
  // The listing is what a person might write, and canonical is what recdump prints once it has
  // been packed. Both must pack into the same bytes.
  struct canonical_case {
    const char* name;
    std::string listing;
    std::string canonical;
    std::string warnings;  // what recpack says of the lines whose meaning it guessed
  };
  // Line numbers in the warnings count comments and empty lines too. An indented closing brace
  // ends a subrecord, while one in the first column ends the record even with a subrecord still
  // open. Values too large for one byte keep their low eight bits: 300 becomes 44 and 258 becomes
  // 2. An integer value beyond 32 bits becomes 2147483647, without a warning.
  const canonical_case cases[] = {
      {"comments, empty lines, indentation, several values, items after a subrecord",
       "# written by hand\n"
       "Guide type=2\n"
       "# the first record\n"
       "\n"
       "\n"
       "Alpha/1/100/-1 {\n"
       "label: {ab}\n"
       "        ref: Beta/1/9 Beta/2\n"
       "  Unknown#05: 64 -1   65\n"
       "\n"
       "\tSubrecord Beta/0 {\n"
       "size: 300 301\n"
       "  }\n"
       "\tsize: 302\n"
       "    Subrecord Beta/7 {\n"
       "}\n"
       "# between\n"
       "\n"
       "Alpha/0/0/0 {\n"
       "}\n",
       "Guide type=2\n"
       "\n"
       "Alpha/1/100/-1 {\n"
       "\tlabel: {ab}\n"
       "\tref: Beta/1/9\n"
       "\tref: Beta/2\n"
       "\tUnknown#05: 64\n"
       "\tUnknown#05: -1\n"
       "\tUnknown#05: 65\n"
       "\tSubrecord Beta/0 {\n"
       "\t\tsize: 300\n"
       "\t\tsize: 301\n"
       "\t\tsize: 302\n"
       "\t}\n"
       "\tSubrecord Beta/7 {\n"
       "\t}\n"
       "}\n"
       "\n"
       "Alpha/0/0/0 {\n"
       "}\n"
       "\n",
       "recpack: standard input:14: item line after the subrecord's closing line: packed in subrecord Beta\n"},
      {"lenient numbers, spare slashes, a string over two lines, a computed block count",
       "Guide type=258\n"
       "Alpha//300/+7x/-0 {\n"
       "\tlabel: {hello\n"
       ".txt}\n"
       "\tdata: File of size 0/7\n"
       "\tref: /Beta//1/5/9\n"
       "\tSubrecord Beta/ 12 {\n"
       "\t\tsize: 007 +8 99999999999\n"
       "}\n",
       "Guide type=2\n"
       "\n"
       "Alpha/44/7/0 {\n"
       "\tlabel: {hello.txt}\n"
       "\tdata: File of size 2/7\n"
       "\tref: Beta/1/5\n"
       "\tSubrecord Beta/12 {\n"
       "\t\tsize: 7\n"
       "\t\tsize: 8\n"
       "\t\tsize: 2147483647\n"
       "\t}\n"
       "}\n"
       "\n",
       "recpack: standard input:1: number \"258\" packed as 2\n"
       "recpack: standard input:2: record line \"Alpha//300/+7x/-0 {\" packed as Alpha/44/7/0\n"
       "recpack: standard input:3: string joined over 2 lines, without their line feeds: packed as \"hello.txt\"\n"
       "recpack: standard input:4: block count 0 packed as 2, worked out from the file's size\n"
       "recpack: standard input:5: link \"/Beta//1/5/9\" packed as Beta/1/5\n"
       "recpack: standard input:6: number \" 12\" packed as 12\n"
       "recpack: standard input:7: number \"+8\" packed as 8\n"},
      {"types and attributes without names",
       "Guide type=0\n"
       "Unknown#c7/255/-1/1 {\n"
       "Unknown#3f: -64\n"
       "Subrecord Unknown#00/1 {\n"
       "Unknown#01: 5\n"
       "\t}\n"
       "\t\t}\n"
       "Subrecord Alpha/2 {\n"
       "ref: Unknown#64/0\n"
       "}\n",
       "Guide type=0\n"
       "\n"
       "Unknown#c7/255/-1/1 {\n"
       "\tUnknown#3f: -64\n"
       "\tSubrecord Unknown#00/1 {\n"
       "\t\tUnknown#01: 5\n"
       "\t}\n"
       "\tSubrecord Alpha/2 {\n"
       "\t\tref: Unknown#64/0\n"
       "\t}\n"
       "}\n"
       "\n",
       "recpack: standard input:7: subrecord closing line with no subrecord open: ignored\n"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("schema.txt", small_schema);
    // These 14 bytes are why "File of size 0/7" in the second case comes back as 2/7: 14 divided
    // by 7 is 2. The name comes from the string that case splits over two lines.
    dir.write("hello.txt", "Hello, world!\n");
    const run_result packed = pack(dir, c.listing);
    // EXPECT is used throughout the loop, so one failing case does not hide the others; the case's
    // name tells them apart.
    EXPECT_EQ(packed.err, c.warnings) << c.name;
    EXPECT_EQ(packed.status, 0) << c.name;
    dir.write("packed.guide", packed.out);

    const run_result dumped = dump(dir, {}, "packed.guide");
    EXPECT_EQ(dumped.out, c.canonical) << c.name;
    EXPECT_EQ(dumped.err, "") << c.name;
    EXPECT_EQ(dumped.status, 0) << c.name;

    // The canonical form leaves nothing to guess, so this time recpack must print no warnings at
    // all.
    const run_result again = pack(dir, c.canonical);
    EXPECT_TRUE(again.out == packed.out) << c.name << ": " << first_difference(again.out, packed.out);
    EXPECT_EQ(again.err, "") << c.name;
    EXPECT_EQ(again.status, 0) << c.name;
  }
}

}  // namespace
