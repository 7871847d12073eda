// bench_gen: writes a deterministic program-guide data set into a folder:
// schema.txt, guide.bin, its listing listing.txt, the attached files and
// stats.txt. The listing is formatted here, independently of the tools, so
// that bench/run can check both tools against it before timing them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guidefile/listing_forms.h"

using namespace guidefile;

namespace {

// A splitmix64 generator. The whole data set follows from one stream of draws, so adding, dropping
// or reordering a single draw changes everything generated after it for the same seed.
class rng {
 public:
  explicit rng(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Scales the upper 32 bits of a draw to 0..n-1 by multiplying and shifting, with no division: a
  // draw of half the range with n = 10 gives 5. An n of 0 gives 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }
  bool percent(uint32_t p) { return below(100) < p; }
  // Both ends are included: between(-63, -1) has a span of 63 and yields -63 to -1. The span is
  // taken in 64 bits so that hi - lo cannot overflow, but it must fit 32 bits; the full int32
  // range would wrap it to 0, which is why gen_int casts a raw draw for that case.
  int32_t between(int32_t lo, int32_t hi) {
    auto span = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo + 1);
    return static_cast<int32_t>(lo + static_cast<int64_t>(below(span)));
  }

 private:
  uint64_t state_;
};

// The values are part of the guide format: they form the low two bits of an item's tag byte, so
// they must stay within 0..3.
enum class kind : uint8_t { int_value = 0, string = 1, object = 2, file = 3 };

struct attribute {
  int number;
  std::string name;
  kind k;
};

// One entry for each type number, with or without a schema row. Only named types reach schema.txt;
// the others keep their Unknown# name and have only unnamed attributes.
struct type_info {
  int number = 0;
  std::string name;
  bool named = false;
  std::vector<attribute> attrs;      // named ones, in schema order
  std::vector<int> unnamed_numbers;  // 1..63 without a name: int items only
};

struct type_row {
  int number;
  std::string_view name;
  std::string_view attrs;  // triples: number name kind-letter
};

// Type numbers must be below 200, the size of the table in build_types, and attribute numbers
// below 64, since a tag byte has six bits for them. Attribute 0 must not be an integer: its tag
// would be 0, the byte that also opens a subrecord and ends a record. Order matters too, because
// the image, string and long records pick attributes by position.
constexpr type_row schema_rows[] = {
    {1, "Channel",
     "1 name s 2 number i 3 callsign s 4 logo o 5 region o 6 flags i 7 homepage s 12 position i"},
    {2, "Programme",
     "0 title s 1 subtitle s 2 duration i 3 start i 4 series o 5 channel o 6 year i 7 synopsis s "
     "8 rating i 9 genre o 10 language s 11 episode i 13 season i 20 flags i 33 audio i 47 modified i"},
    {3, "Series", "1 title s 2 seasons i 3 genre o 4 synopsis s 5 first_year i 6 network o"},
    {4, "Person", "1 name s 2 born i 3 died i 4 country s 5 image o 6 alias s 9 popularity i"},
    {5, "Credit", "1 person o 2 role s 3 order i 4 character s"},
    {6, "Image", "1 filename s 2 data f 3 width i 4 height i 5 caption s 6 source o"},
    {7, "Genre", "1 name s 2 parent o 3 code i"},
    {8, "Rating", "1 scheme s 2 value s 3 minimum_age i"},
    {9, "Broadcast", "1 start i 2 stop i 3 channel o 4 flags i 5 repeat_of o 6 sequence i 7 note s"},
    {10, "Episode", "1 title s 2 number i 3 series o 4 programme o 5 synopsis s 6 runtime i"},
    {11, "Award", "1 name s 2 year i 3 winner o 4 category s"},
    {70, "Region", "1 name s 2 code i 3 parent o 4 timezone s 5 offset i"},
    {120, "Provider", "1 name s 2 kind i 3 region o 4 website s"},
    {199, "Note", "0 text s 1 author o 2 created i"},
};

// The weight counts relative to the sum of all weights, and max_subrecords is inclusive.
struct record_mix {
  int type;
  uint32_t weight;
  uint32_t max_subrecords;
};

// Types 150 and 151 have no schema rows: they list as Unknown#96/#97.
constexpr record_mix record_types[] = {
    {2, 30, 5}, {4, 14, 1},  {10, 14, 3}, {3, 5, 4},  {1, 3, 2},   {7, 2, 0},   {6, 3, 0},
    {70, 3, 1}, {120, 2, 1}, {199, 5, 0}, {11, 3, 1}, {150, 3, 0}, {151, 2, 1},
};
// A type listed twice is drawn twice as often: 5 and 9 each have two chances in eight.
constexpr int subrecord_types[] = {5, 5, 9, 9, 8, 7, 6, 151};

// The attached bytes number count times block_size, so a zero in either field means an empty file.
struct attachment {
  int32_t count;
  int32_t block_size;
};
// Form 1 and form 2, a computed count of 0 and an empty single block.
constexpr attachment attachments[] = {{4, 131072}, {1, 131072}, {1, 4000}, {3, 2048},
                                      {0, 131072}, {1, 0},      {2, 65536}};

constexpr std::string_view words[] = {
    "the",   "night",  "of",    "a",      "river",  "city",   "news",    "live",   "from",    "and",
    "late",  "show",   "with",  "season", "final",  "part",   "two",     "house",  "garden",  "world",
    "cup",   "match",  "story", "behind", "music",  "today",  "morning", "report", "north",   "south",
    "great", "little", "old",   "new",    "family", "secret", "journey", "island", "kitchen", "weather",
};
// Bytes a listing must carry through unchanged: braces, colons, tabs,
// carriage returns, UTF-8 and bytes that are not UTF-8 at all.
constexpr std::string_view odd_words[] = {"caf\xc3\xa9", "\xe2\x80\x93", "{x}", "a:b", "#1",  "\t",
                                          "x\r",         "\xff\xfe",     "}",   "{",   "50%", "\\n"};

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
// Values on both sides of each length step in put_int: 63 takes one byte and 64 two, 8191 two and
// 8192 three, 1048575 three and -1048576 four, 134217727 four and 134217728 five.
constexpr int32_t edge_values[] = {
    0,     -1,      63,       -63,       64,         -64,       8191,      -8191,     8192,
    -8192, 1048575, -1048576, 134217727, -134217728, 134217728, int32_max, int32_min,
};

// The upper limit of gen_length and the exact caption length in the first image record.
// long_record chooses its own, longer lengths.
constexpr size_t longest_string = 4000;

// Two lower-case hex digits at least, so type 150 becomes Unknown#96 and attribute 5 becomes
// Unknown#05.
std::string unknown_name(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Unknown#%02x", static_cast<unsigned>(n));
  return buf;
}

std::vector<std::string> unknown_names(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(unknown_name(i));
  return out;
}

kind kind_of(char letter) {
  switch (letter) {
    case 's': return kind::string;
    case 'o': return kind::object;
    case 'f': return kind::file;
    default: return kind::int_value;
  }
}

std::string_view kind_word(kind k) {
  switch (k) {
    case kind::string: return "string";
    case kind::object: return "object";
    case kind::file: return "file";
    default: return "int";
  }
}

// Runs of spaces yield no empty pieces. The break at the last piece is needed: npos + 1 wraps to
// 0, so remove_prefix would take nothing away and the loop would not end.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find(' ');
    if (end != 0) out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Text that does not start with a number gives 0.
int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Starts at 1 because an unnamed item is written as an integer, and integer attribute 0 would have
// the tag 0. A type without a schema row gets all 63 numbers.
void fill_unnamed(type_info& t) {
  std::vector<bool> used(64, false);
  for (const auto& a : t.attrs) used[static_cast<size_t>(a.number)] = true;
  for (int n = 1; n < 64; ++n)
    if (!used[static_cast<size_t>(n)]) t.unnamed_numbers.push_back(n);
}

// The index in the result equals the type number, which lets the rest of the code look a type up
// directly. All entries first get an Unknown# name, then the schema rows overwrite theirs.
std::vector<type_info> build_types() {
  std::vector<type_info> all(200);
  for (int n = 0; n < 200; ++n) {
    all[static_cast<size_t>(n)].number = n;
    all[static_cast<size_t>(n)].name = unknown_name(n);
  }
  for (const auto& row : schema_rows) {
    type_info& t = all[static_cast<size_t>(row.number)];
    t.name = row.name;
    t.named = true;
    auto f = split(row.attrs);
    for (size_t i = 0; i + 2 < f.size(); i += 3)
      t.attrs.push_back({to_int(f[i]), std::string(f[i + 1]), kind_of(f[i + 2][0])});
  }
  // Must follow the loop over the schema rows, since it lists the numbers that those rows left
  // free.
  for (auto& t : all) fill_unnamed(t);
  return all;
}

void write_schema(const std::string& path, const std::vector<type_info>& all) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fputs("# program guide schema: type, name, attribute, name, kind\n\n", f);
  for (const auto& t : all) {
    if (!t.named) continue;
    // The name and kind reach fprintf as C strings; kind_word returns views of whole literals, so
    // their data ends in a zero byte.
    for (const auto& a : t.attrs)
      std::fprintf(f, "%d\t%s\t%d\t%s\t%s\n", t.number, t.name.c_str(), a.number, a.name.c_str(),
                   kind_word(a.k).data());
    std::fputc('\n', f);
  }
  std::fclose(f);
}

// ---- guide bytes and listing text -------------------------------------

void put_int(std::vector<uint8_t>& out, int32_t v) {
  // Widened to 64 bits before negating, because the magnitude of the smallest int32 does not fit
  // an int32.
  int64_t m = v < 0 ? -static_cast<int64_t>(v) : v;
  auto u = static_cast<uint32_t>(v);
  auto b = [&](uint32_t x) { out.push_back(static_cast<uint8_t>(x & 0xff)); };
  // The leading bits of the first byte tell the length: 0 for one byte, 10 for two, 110 for three,
  // 1110 for four, and 0xf0 for five. The rest is the value in two's complement, high byte first.
  // So 5 is 05, -1 is 7f, 64 is 80 40, -64 is bf c0 and 8192 is c0 20 00. The ranges are
  // symmetric: -64 would fit seven bits but is written in two bytes.
  if (m <= 63) {
    b(u & 0x7f);
  } else if (m <= 8191) {
    b(0x80 | ((u >> 8) & 0x3f));
    b(u);
  } else if (m <= 1048575) {
    b(0xc0 | ((u >> 16) & 0x1f));
    b(u >> 8);
    b(u);
  } else if (m <= 134217727) {
    b(0xe0 | ((u >> 24) & 0x0f));
    b(u >> 16);
    b(u >> 8);
    b(u);
  } else {
    b(0xf0);
    b(u >> 24);
    b(u >> 16);
    b(u >> 8);
    b(u);
  }
}

void put_number(std::string& out, int64_t v) {
  // The longest int64 in decimal is 20 characters with its sign, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shared by reference between the generator and its record builder. Besides feeding stats.txt, the
// record count also determines the next record's id.
struct counts {
  uint64_t records = 0, subrecords = 0, ints = 0, strings = 0, links = 0, files = 0;
  uint64_t attached_bytes = 0, largest_record = 0, longest_string = 0;
};

// The same record in both forms, built side by side. The body lacks its four-byte length, which is
// known only once the record is complete and is added by emit_record.
struct record_out {
  std::vector<uint8_t> body;
  std::string text;
};

// ---- values -----------------------------------------------------------

int32_t gen_int(rng& r) {
  // The ranges widen step by step and each contains smaller values as well, so a draw from a wide
  // range may still encode short. The last 8 percent take any int32.
  uint32_t c = r.below(100);
  if (c < 2) return edge_values[r.below(std::size(edge_values))];
  if (c < 40) return r.between(0, 63);
  if (c < 47) return r.between(-63, -1);
  if (c < 70) return r.between(-8191, 8191);
  if (c < 82) return r.between(-1048575, 1048575);
  if (c < 92) return r.between(-134217727, 134217727);
  return static_cast<int32_t>(static_cast<uint32_t>(r.next()));
}

// In thousandths: 30 empty, 590 of 3 to 20 bytes, 260 of 20 to 80, 100 of 80 to 400, 17 of 400 to
// 1500 and 3 of 1500 up to longest_string.
size_t gen_length(rng& r) {
  uint32_t c = r.below(1000);
  if (c < 30) return 0;
  if (c < 620) return 3 + r.below(18);
  if (c < 880) return 20 + r.below(61);
  if (c < 980) return 80 + r.below(321);
  if (c < 997) return 400 + r.below(1101);
  return 1500 + r.below(longest_string - 1500 + 1);
}

// String text goes into the listing unescaped, so a line feed inside it would split the item's
// line in two.
bool acceptable(std::string_view text) {
  return text.find(SUBRECORD_MARKER) == std::string_view::npos && text.find('\n') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// Returns exactly length bytes, which may cut the last word or a UTF-8 sequence in the middle.
// Text that fails the check is replaced by x characters rather than drawn again, so the length
// still holds.
std::string gen_text(rng& r, size_t length) {
  std::string s;
  while (s.size() < length) {
    if (!s.empty()) s += ' ';
    s += r.percent(5) ? odd_words[r.below(std::size(odd_words))] : words[r.below(std::size(words))];
  }
  s.resize(length);
  if (!acceptable(s)) return std::string(length, 'x');
  return s;
}

// ---- items ------------------------------------------------------------

class record_builder {
 public:
  // Keeps references, so the generator of random numbers, the types and the counts must outlive
  // the builder. The calls for one record run start_record, items, then subrecords with their own
  // items, and end_record; out() is complete only after that.
  record_builder(rng& r, const std::vector<type_info>& all, counts& c) : r_(r), all_(all), c_(c) {}

  record_out& out() { return out_; }

  // The body opens with a raw header byte, then type, id and second number as packed integers. The
  // header is 0 in 70 percent of records, 1 in about 20 and any byte in the rest; the second
  // number is -1 in half, 0 in 30 percent and a gen_int value otherwise. A person could list as
  // "Person/0/1037/-1 {".
  void start_record(const type_info& t, int32_t id) {
    out_.body.clear();
    out_.text.clear();
    uint32_t header = r_.percent(70) ? 0 : r_.percent(66) ? 1 : r_.below(256);
    int32_t second = r_.percent(50) ? -1 : r_.percent(60) ? 0 : gen_int(r_);
    out_.body.push_back(static_cast<uint8_t>(header));
    put_int(out_.body, t.number);
    put_int(out_.body, id);
    put_int(out_.body, second);
    line_start(0, t.name);
    out_.text += '/';
    put_number(out_.text, header);
    out_.text += '/';
    put_number(out_.text, id);
    out_.text += '/';
    put_number(out_.text, second);
    out_.text += " {\n";
    ++c_.records;
  }

  // A zero byte opens the subrecord. Its type follows as one raw byte, not as a packed integer as
  // in start_record, so the type number must stay below 256.
  void start_subrecord(const type_info& t, int32_t value) {
    out_.body.push_back(0);
    out_.body.push_back(static_cast<uint8_t>(t.number));
    put_int(out_.body, value);
    out_.text += "\tSubrecord ";
    out_.text += t.name;
    out_.text += '/';
    put_number(out_.text, value);
    out_.text += " {\n";
    ++c_.subrecords;
  }

  // Only the listing shows the end; the body gets no byte for it. Items of the record itself must
  // therefore come before its first subrecord, as nothing in the bytes would set a later one apart
  // from the subrecord's items.
  void end_subrecord() { out_.text += "\t}\n"; }

  void end_record() {
    out_.body.push_back(0);
    out_.text += "}\n\n";
    // The 4 is the length field that emit_record puts in front of the body.
    c_.largest_record = std::max<uint64_t>(c_.largest_record, out_.body.size() + 4);
  }

  // The number must not be 0, since the tag would then be a zero byte. The name is passed
  // separately from the number so that unnamed attributes can use this too.
  void int_item(int indent, int number, std::string_view name, int32_t v) {
    tag(number, kind::int_value);
    put_int(out_.body, v);
    line_start(indent, name);
    out_.text += ": ";
    put_number(out_.text, v);
    out_.text += '\n';
    ++c_.ints;
  }

  // The length is in bytes and precedes the text, which has no terminator in the body.
  void string_item(int indent, const attribute& a, std::string_view text) {
    tag(a.number, kind::string);
    put_int(out_.body, static_cast<int32_t>(text.size()));
    out_.body.insert(out_.body.end(), text.begin(), text.end());
    line_start(indent, a.name);
    out_.text += ": {";
    out_.text += text;
    out_.text += "}\n";
    ++c_.strings;
    c_.longest_string = std::max<uint64_t>(c_.longest_string, text.size());
  }

  // A link is a type and a number, and when the number is 1 a third integer follows in both forms.
  // The test is on the number itself, so a 1 that comes out of gen_int gets its third integer as
  // well.
  void link_item(int indent, const attribute& a) {
    const type_info& target = pick_link_type();
    int32_t number = r_.percent(35) ? 1 : gen_int(r_);
    tag(a.number, kind::object);
    put_int(out_.body, target.number);
    put_int(out_.body, number);
    line_start(indent, a.name);
    out_.text += ": ";
    out_.text += target.name;
    out_.text += '/';
    put_number(out_.text, number);
    if (number == 1) {
      int32_t sub = gen_int(r_);
      put_int(out_.body, sub);
      out_.text += '/';
      put_number(out_.text, sub);
    }
    out_.text += '\n';
    ++c_.links;
  }

  // The caller must pass exactly count times block_size bytes, because no total is stored. A
  // single block is written as 1 and its size; other counts as 2, the block size and the count. So
  // {1, 4000} gives 1, 4000 and 4000 bytes, while {3, 2048} gives 2, 2048, 3 and 6144 bytes. The
  // listing line shows count and size alike for both.
  void file_item(int indent, const attribute& a, attachment at, std::span<const uint8_t> bytes) {
    tag(a.number, kind::file);
    put_int(out_.body, at.count == 1 ? 1 : 2);
    put_int(out_.body, at.block_size);
    if (at.count != 1) put_int(out_.body, at.count);
    out_.body.insert(out_.body.end(), bytes.begin(), bytes.end());
    line_start(indent, a.name);
    out_.text += ITEM_SEPARATOR;
    out_.text += FILE_SIZE_WORDS;
    put_number(out_.text, at.count);
    out_.text += '/';
    put_number(out_.text, at.block_size);
    out_.text += '\n';
    ++c_.files;
    c_.attached_bytes += bytes.size();
  }

  // A random item of type t other than a file item.
  void any_item(int indent, const type_info& t) {
    if (t.attrs.empty() || r_.percent(8)) {
      int n = t.unnamed_numbers[r_.below(static_cast<uint32_t>(t.unnamed_numbers.size()))];
      int_item(indent, n, unknown_names_[static_cast<size_t>(n)], gen_int(r_));
      return;
    }
    const attribute* a = nullptr;
    // Draws again until the attribute is not a file, so a type with attributes needs at least one
    // of another kind or this would never end. File items are left to the image records, which
    // also write the attached file to disk.
    do a = &t.attrs[r_.below(static_cast<uint32_t>(t.attrs.size()))];
    while (a->k == kind::file);
    switch (a->k) {
      case kind::string: string_item(indent, *a, gen_text(r_, gen_length(r_))); break;
      case kind::object: link_item(indent, *a); break;
      default: int_item(indent, a->number, a->name, gen_int(r_)); break;
    }
  }

 private:
  // Six bits of attribute number above two bits of kind: attribute 33 as a link is 33 * 4 + 2 =
  // 134. The largest, 63 with kind 3, just fits at 255.
  void tag(int number, kind k) {
    out_.body.push_back(static_cast<uint8_t>(number * 4 + static_cast<int>(k)));
  }

  void line_start(int indent, std::string_view name) {
    out_.text.append(static_cast<size_t>(indent), '\t');
    out_.text += name;
  }

  // The remaining 5 percent draw from all 200 numbers, so some links point to types that the
  // schema does not name.
  const type_info& pick_link_type() {
    if (r_.percent(95))
      return all_[static_cast<size_t>(schema_rows[r_.below(std::size(schema_rows))].number)];
    return all_[r_.below(200)];
  }

  rng& r_;
  const std::vector<type_info>& all_;
  counts& c_;
  record_out out_;
  // Indexed by attribute number; 64 entries cover all that a tag can hold.
  std::vector<std::string> unknown_names_ = unknown_names(64);
};

// ---- data set ---------------------------------------------------------

// The shape of a data set: the mixed programme guide, or one of two
// extremes of what a listing can be made of.
enum class shape : uint8_t {
  // The only shape that works through the attachments table and the weighted record types.
  mixed,
  small_records,  // many small records of a few short integer items
  long_values,    // few records, mostly long strings and attached files
  small_strings,  // many small records of one short string each, nothing attached
};

struct options {
  uint64_t seed = 1;
  // Millions of bytes of guide.bin, not of the listing: 32 means 32,000,000.
  double megabytes = 32;
  std::string dir = ".";
  bool listing = true;
  shape kind = shape::mixed;
};

class generator {
 public:
  // The multiplier is odd, so different seeds give different starting states even though the
  // product wraps. The builder takes references to r_, all_ and c_, which is why it is declared
  // after them; a copied generator's builder would still refer to the original's members.
  explicit generator(const options& o)
      : o_(o), r_(o.seed * 0x2545f4914f6cdd1dULL + 17), all_(build_types()), b_(r_, all_, c_) {}

  void run() {
    // The result is not checked because the folder may already exist. If it could not be made,
    // opening schema.txt fails next and ends the run. Parent folders are not created.
    mkdir(o_.dir.c_str(), 0755);
    write_schema(path("schema.txt"), all_);
    guide_ = open(path("guide.bin"));
    listing_ = o_.listing ? open(path("listing.txt")) : nullptr;
    // Between 3 and 7: seed 1 gives 4.
    auto guide_type = static_cast<uint8_t>(3 + o_.seed % 5);
    std::fputc(guide_type, guide_);
    emit_text(std::string(GUIDE_TYPE_PREFIX) + std::to_string(guide_type) + "\n\n");
    // The loop stops at the first record that reaches the target, so the guide may exceed it by
    // part of that record.
    auto target = static_cast<uint64_t>(o_.megabytes * 1e6);
    while (written_ < target) next_record(target);
    close(guide_);
    if (listing_) close(listing_);
    write_stats();
  }

 private:
  // Ends the program on failure, so callers never get a null stream. The one-megabyte buffer has
  // to be set before the first write.
  static std::FILE* open(const std::string& p) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) {
      std::perror(p.c_str());
      std::exit(1);
    }
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    return f;
  }

  // Closing flushes what is still buffered, so a full disk may show only here.
  static void close(std::FILE* f) {
    if (std::fclose(f) != 0) {
      std::perror("bench_gen");
      std::exit(1);
    }
  }

  std::string path(std::string_view name) const { return o_.dir + "/" + std::string(name); }

  // Bytes and lines are counted even with -n, so stats.txt gives the same listing size with or
  // without the file.
  void emit_text(std::string_view text) {
    for (char ch : text) lines_ += ch == '\n';
    listing_bytes_ += text.size();
    if (listing_) std::fwrite(text.data(), 1, text.size(), listing_);
  }

  void emit_record() {
    const auto& body = b_.out().body;
    auto n = static_cast<uint32_t>(body.size());
    // The length is stored high byte first and does not count its own four bytes: a body of 300
    // bytes is preceded by 00 00 01 2c.
    uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    std::fwrite(len, 1, 4, guide_);
    std::fwrite(body.data(), 1, body.size(), guide_);
    written_ += 4 + body.size();
    emit_text(b_.out().text);
  }

  void next_record(uint64_t target) {
    // Spreads the seven attachments evenly: the one at index k falls due once k sevenths of the
    // target are written. With a target of 32,000,000 the first leads the data set and the second
    // comes after about 4.57 million bytes. The target cannot be 0 here, as run only calls this
    // while written_ is below it.
    size_t due = static_cast<size_t>(written_ * std::size(attachments) / target);
    if (o_.kind == shape::small_records)
      small_record();
    else if (o_.kind == shape::long_values)
      long_record();
    else if (o_.kind == shape::small_strings)
      string_record();
    else if (files_done_ < std::size(attachments) && files_done_ <= due)
      image_record(target);
    else
      plain_record();
    emit_record();
  }

  // A broadcast of one to four integer items, each of one byte.
  void small_record() {
    const type_info& t = type(9);
    b_.start_record(t, next_id());
    // The pointers go into all_, which does not change after construction. The same attribute may
    // be drawn more than once in a record.
    std::vector<const attribute*> ints;
    for (const attribute& a : t.attrs)
      if (a.k == kind::int_value) ints.push_back(&a);
    const uint32_t items = 1 + r_.below(4);
    for (uint32_t i = 0; i < items; ++i) {
      const attribute& a = *ints[r_.below(static_cast<uint32_t>(ints.size()))];
      b_.int_item(1, a.number, a.name, r_.between(-63, 63));
    }
    b_.end_record();
  }

  // A rating of one string of 3 to 12 characters: each string item is one
  // that recdump -f must give any file waiting for a name.
  void string_record() {
    const type_info& t = type(8);
    b_.start_record(t, next_id());
    // Only the first two attributes of this type are strings; the third is an integer.
    b_.string_item(1, t.attrs[r_.below(2)], gen_text(r_, 3 + r_.below(10)));
    b_.end_record();
  }

  // An image with a caption of 8,000 to 64,000 characters, over many read
  // pieces, and an attached file of 16 to 128 KiB.
  void long_record() {
    const type_info& t = type(6);
    // From 16384 up to and including 131072 bytes.
    std::vector<uint8_t> bytes(16384 + r_.below(114689));
    for (auto& byte : bytes) byte = static_cast<uint8_t>(r_.next());
    std::string name = "attached-" + std::to_string(files_done_++) + ".bin";
    write_attached(name, bytes);
    b_.start_record(t, next_id());
    b_.string_item(1, t.attrs[4], gen_text(r_, 8000 + r_.below(56001)));
    b_.string_item(1, t.attrs[0], name);
    // The whole file is one block, so the block size is the file's size and the short form is
    // used.
    b_.file_item(1, t.attrs[1], {1, static_cast<int32_t>(bytes.size())}, bytes);
    b_.end_record();
  }

  const type_info& type(int n) const { return all_[static_cast<size_t>(n)]; }

  // Walks the table, taking off each weight until the draw falls inside one. The weights add up to
  // 89; a draw of 45 passes type 2 (leaving 15) and type 4 (leaving 1) and lands on type 10. The
  // last return is not reached as long as the weights are unchanged between the two loops.
  const record_mix& pick_record_type() {
    uint32_t total = 0;
    for (const auto& m : record_types) total += m.weight;
    uint32_t x = r_.below(total);
    for (const auto& m : record_types) {
      if (x < m.weight) return m;
      x -= m.weight;
    }
    return record_types[0];
  }

  // Two percent of records have no items, the others 3 to 14. All items come before the
  // subrecords, as the format needs.
  void plain_record() {
    const record_mix& m = pick_record_type();
    const type_info& t = type(m.type);
    b_.start_record(t, next_id());
    uint32_t items = r_.percent(2) ? 0 : 3 + r_.below(12);
    for (uint32_t i = 0; i < items; ++i) b_.any_item(1, t);
    uint32_t subs = m.max_subrecords ? r_.below(m.max_subrecords + 1) : 0;
    for (uint32_t i = 0; i < subs; ++i) subrecord();
    b_.end_record();
  }

  // Subrecords do not nest: their items come from any_item, which never opens another.
  void subrecord() {
    const type_info& t = type(subrecord_types[r_.below(std::size(subrecord_types))]);
    b_.start_subrecord(t, r_.percent(70) ? static_cast<int32_t>(r_.below(20)) : gen_int(r_));
    uint32_t items = r_.percent(3) ? 0 : 1 + r_.below(6);
    for (uint32_t i = 0; i < items; ++i) b_.any_item(2, t);
    b_.end_subrecord();
  }

  // The first one also carries the longest string of the data set, so that
  // every size of data set holds the same longest string.
  void image_record(uint64_t target) {
    const type_info& t = type(6);
    // The size of the byte buffer and the file item must both use the capped count, or the guide
    // would hold more or fewer bytes than the item declares.
    attachment at = capped(attachments[files_done_], target);
    std::vector<uint8_t> bytes(static_cast<size_t>(at.count) * static_cast<size_t>(at.block_size));
    for (auto& byte : bytes) byte = static_cast<uint8_t>(r_.next());
    std::string name = "attached-" + std::to_string(files_done_) + ".bin";
    write_attached(name, bytes);
    b_.start_record(t, next_id());
    b_.int_item(1, 3, "width", r_.between(16, 4096));
    // The filename item carries the name under which the same bytes were written to the folder.
    b_.string_item(1, t.attrs[0], name);
    b_.file_item(1, t.attrs[1], at, bytes);
    if (files_done_ == 0) b_.string_item(1, t.attrs[4], gen_text(r_, longest_string));
    b_.end_record();
    ++files_done_;
  }

  // Attached bytes stay a small share of a small data set.
  static attachment capped(attachment at, uint64_t target) {
    uint64_t budget = target / 16;
    auto size = static_cast<uint64_t>(at.count) * static_cast<uint64_t>(at.block_size);
    if (size > budget && at.block_size > 0)
      at.count = static_cast<int32_t>(std::max<uint64_t>(1, budget / static_cast<uint64_t>(at.block_size)));
    return at;
  }

  void write_attached(const std::string& name, std::span<const uint8_t> bytes) {
    std::FILE* f = open(path(name));
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    close(f);
  }

  // Counts from 1000 in steps of 37: 1000, 1037, 1074. It must be called before start_record
  // raises the record count, as happens when it is passed as an argument.
  int32_t next_id() { return static_cast<int32_t>(1000 + 37 * c_.records); }

  void write_stats() {
    std::FILE* f = open(path("stats.txt"));
    std::fprintf(f,
                 "guide_bytes=%llu\nlisting_bytes=%llu\nlisting_lines=%llu\nrecords=%llu\nsubrecords=%llu\n"
                 "int_items=%llu\nstring_items=%llu\nlink_items=%llu\nfile_items=%llu\nattached_bytes=%llu\n"
                 "largest_record=%llu\nlongest_string=%llu\n",
                 ull(written_ + 1), ull(listing_bytes_), ull(lines_), ull(c_.records), ull(c_.subrecords),
                 ull(c_.ints), ull(c_.strings), ull(c_.links), ull(c_.files), ull(c_.attached_bytes),
                 ull(c_.largest_record), ull(c_.longest_string));
    close(f);
  }

  // uint64_t is not unsigned long long on every platform, and the format string needs exactly that
  // type.
  static unsigned long long ull(uint64_t v) { return v; }

  options o_;
  rng r_;
  std::vector<type_info> all_;
  counts c_;
  record_builder b_;
  std::FILE* guide_ = nullptr;
  std::FILE* listing_ = nullptr;
  uint64_t written_ = 0;
  uint64_t listing_bytes_ = 0;
  uint64_t lines_ = 0;
  // Numbers the attached files, and in the mixed shape is also the index of the next entry in
  // attachments.
  size_t files_done_ = 0;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: bench_gen [-s seed] [-m megabytes] [-n] [-k mixed|small|long|strings] -o folder\n"
      " -n   no listing.txt (only its size is counted)\n"
      " -k   the shape: the mixed guide (default), many small records of short\n"
      "      integers, few records of long strings and attached files, or many\n"
      "      small records of one short string each and no attached file\n",
      stderr);
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  int c;
  while ((c = getopt(argc, argv, "s:m:o:nk:")) != -1) {
    switch (c) {
      case 'k':
        if (std::string_view(optarg) == "small")
          o.kind = shape::small_records;
        else if (std::string_view(optarg) == "long")
          o.kind = shape::long_values;
        else if (std::string_view(optarg) == "strings")
          o.kind = shape::small_strings;
        else if (std::string_view(optarg) != "mixed")
          usage();
        break;
      case 's': o.seed = std::strtoull(optarg, nullptr, 10); break;
      case 'm': o.megabytes = std::strtod(optarg, nullptr); break;
      case 'o': o.dir = optarg; break;
      case 'n': o.listing = false; break;
      default: usage();
    }
  }
  // Also catches a size that is not a number, for which strtod returns 0.
  if (o.megabytes <= 0) usage();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  generator g(parse(argc, argv));
  g.run();
  return 0;
}
