// recdump -c says 0 exactly when the round trip gives the guide file back:
// generated schemas and guide files, from clean to hostile, each dumped with
// -f into an empty folder and packed again there, against the guard's verdict.
//
// PROPERTY_FILES sets how many files the whole run tries (default 300, shared
// among the shards); `make property` runs the full set.

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guidefile/format.h"
#include "random.h"
#include "run.h"
#include "guidefile/varint.h"

using namespace guidefile;

namespace {

namespace fs = std::filesystem;

// The seeds are dealt out round robin: shard 2 takes 2, 8, 14 and so on. A case depends on its
// seed alone, so another number of shards moves cases between shards but does not change them.
// Every shard needs at least one exact and one inexact round trip among its own files, or its last
// two checks fail.
constexpr int shards = 6;

// What the generated files held, so that the figures show what was tried.
using coverage = std::map<std::string, int>;

// The ways a case strays from a clean file. Each case lets in none, one or a
// few of them, so that a single fault is not hidden behind others.
enum hazard : unsigned {
  type_names,
  attr_names,
  kind_words,
  wide_ints,
  kind_mismatches,
  odd_types,
  odd_link_types,
  record_types_past_a_byte,
  no_terminators,
  odd_file_forms,
  string_texts,
  long_strings,
  file_names,
  other_bytes_again,
  file_first,
  mutations,
  folder_states,
  // Stays last: it sizes the bit set in chances and bounds the draws in choose().
  hazard_count
};

// One of these serves all the generators of a case. They draw from the same rng in turn, so one
// draw more or less in any of them changes all that follows for that seed.
struct chances {
  prng& rng;
  coverage& seen;
  std::bitset<hazard_count> on;

  // Modes 0 to 2 leave every hazard off, 3 to 7 switch on one, and 8 and 9 give each hazard a
  // chance of one in four. So about three cases in ten are clean, half have a single hazard and
  // the rest have a mix.
  void choose() {
    const uint32_t mode = rng.below(10);
    if (mode >= 3 && mode < 8) on.set(rng.below(hazard_count));
    if (mode >= 8)
      for (unsigned h = 0; h < hazard_count; ++h) on[h] = rng.percent(25);
  }
  // A hazard that is off uses up no random number, since the draw comes second. A percentage of
  // 100 means that the fault comes whenever its hazard is on.
  bool allow(hazard h, uint32_t percent) { return on[h] && rng.percent(percent); }
  void note(const std::string& what) { seen[what]++; }
};

struct attr {
  int number;
  int kind;
};
// attrs is never empty once schema_generator is done with a type; item() relies on that when it
// picks one of them.
struct type {
  int number;
  std::vector<attr> attrs;
};

// A schema file and what the generator means by it: kinds may not be what
// the tools read (an odd kind word), which is part of the test.
class schema_generator {
 public:
  explicit schema_generator(chances& odds) : odds_(odds), rng_(odds.rng) {}

  std::string text;
  std::vector<type> types;
  // A kind word that the loader does not know, which recpack -c refuses.
  bool unknown_kind_word = false;

  // Makes one to five types of one to six attributes each. Numbers may repeat, among types and
  // among the attributes of a type, and the repeats go into the text and into types alike.
  void generate() {
    static constexpr int numbers[] = {0, 1, 3, 5, 7, 9, 63, 64, 100, 150, 198, 199};
    const uint32_t count = 1 + rng_.below(5);
    for (uint32_t i = 0; i < count; ++i) {
      const int number = rng_.percent(80) ? rng_.pick(numbers) : static_cast<int>(rng_.below(200));
      type t{number, {}};
      const std::string name = type_name(number);
      const uint32_t attrs = 1 + rng_.below(6);
      for (uint32_t a = 0; a < attrs; ++a) {
        const int attr_number =
            rng_.percent(90) ? static_cast<int>(rng_.below(12)) : static_cast<int>(rng_.below(64));
        const int kind = static_cast<int>(rng_.below(4));
        t.attrs.push_back({attr_number, kind});
        // One line for each attribute, with the type's number and name repeated: type 5, attribute
        // 3 and kind 1 give "5\tT5\t3\ta3\tstring". The type's name is drawn once, before this
        // loop, so that all its lines agree.
        text += std::to_string(number) + "\t" + name + "\t" + std::to_string(attr_number) + "\t" +
                attr_name(attr_number) + "\t" + kind_word(kind) + "\n";
      }
      types.push_back(t);
    }
    if (rng_.percent(20)) text = "# a comment\n\n" + text;
  }

 private:
  chances& odds_;
  prng& rng_;

  // Counts the fault and hands the name back unchanged, so that each case of a switch can do both
  // in one expression.
  std::string hostile(const char* what, std::string name) {
    odds_.note(std::string("schema: ") + what);
    return name;
  }

  std::string type_name(int number) {
    const std::string plain = "T" + std::to_string(number);
    if (!odds_.allow(type_names, 40)) return plain;
    switch (rng_.below(9)) {
      case 0: return hostile("type name with /", "T" + std::to_string(number) + "/x");
      case 1: return hostile("type name with leading /", "/" + plain);
      case 2: return hostile("type name with :", plain + ":x");
      case 3: return hostile("type name starting with #", "#" + plain);
      case 4: return hostile("type name starting with }", "}" + plain);
      case 5: return hostile("type name shadowing Unknown#", "Unknown#0" + std::to_string(rng_.below(10)));
      // The names clash only when a second type of the same schema draws this case too; the note
      // counts each draw.
      case 6: return hostile("two types of one name", "Same");
      case 7: return hostile("type name with a carriage return", plain + "\r");
      default: return hostile("type name ending in }", plain + "}");
    }
  }

  std::string attr_name(int number) {
    const std::string plain = "a" + std::to_string(number);
    if (!odds_.allow(attr_names, 30)) return plain;
    switch (rng_.below(6)) {
      case 0: return hostile("attribute name with :", plain + ":x");
      case 1: return hostile("attribute name after white space", "\v" + plain);
      case 2: return hostile("two attributes of one name", "same");
      case 3:
        return hostile("attribute name shadowing Unknown#", "Unknown#0" + std::to_string(rng_.below(10)));
      case 4: return hostile("attribute name with \"Subrecord\"", "Subrecord" + plain);
      default: return hostile("attribute name with }", plain + "}");
    }
  }

  // The generator's own kind stays as it was: a file attribute written as "string\r" still gets
  // file items in the guide. The flag is never cleared, so one such word marks the whole schema,
  // and try_case() then expects recpack -c to refuse it.
  const char* kind_word(int kind) {
    static constexpr const char* words[] = {"int", "string", "object", "file"};
    if (odds_.allow(kind_words, 20)) {
      odds_.note("schema: kind word with a carriage return");
      unknown_kind_word = true;
      return kind == 0 ? "int\r" : "string\r";
    }
    return words[kind];
  }
};

// What the folders hold before the run, alike in each: folders that names
// pass through or stop at, files in the way, and permission bits that forbid
// a save (to all but root). Each entry comes after its own folder.
struct folder_entry {
  const char* name;
  bool folder;
  mode_t mode;
};

// A later entry may depend on an earlier one: a/b can be chosen only if a was. The name
// tmpfile.dat stands here as a folder and as a file, and is_chosen() keeps the second out when the
// first is in. If the file is the one chosen, tmpfile.dat/x drops out, for its parent is then no
// folder.
constexpr folder_entry folder_entries[] = {
    {"sub", true, 0755},
    {"a", true, 0755},
    {"d", true, 0755},
    {"tmpfile.dat", true, 0755},
    {"ro", true, 0555},
    {"ns", true, 0644},
    {"f1", false, 0444},
    {"f2", false, 0644},
    {"a/b", false, 0400},
    {"ro/x", false, 0644},
    {"tmpfile.dat", false, 0644},
    {"tmpfile.dat/x", false, 0200},
};

class folder_state_generator {
 public:
  explicit folder_state_generator(chances& odds) : odds_(odds) {}

  void generate() {
    if (!odds_.allow(folder_states, 100)) return;
    for (const folder_entry& entry : folder_entries) {
      if (!odds_.rng.percent(30) || is_chosen(entry.name) || !parent_is_chosen_folder(entry.name)) continue;
      chosen_.push_back(entry);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.mode));
      odds_.note(std::string("folder state: ") + (entry.folder ? "folder " : "file ") + entry.name + " " +
                 mode);
    }
  }

  // Names that meet the entries: each one's own, and for a folder names in it.
  std::vector<std::string> names_that_meet() const {
    std::vector<std::string> names;
    for (const folder_entry& entry : chosen_) {
      names.emplace_back(entry.name);
      // For the folder ro this gives ro, ro/x and ro/new: the folder itself, a name that may be
      // taken by an entry, and one that no entry has.
      if (entry.folder) {
        names.push_back(std::string(entry.name) + "/x");
        names.push_back(std::string(entry.name) + "/new");
      }
    }
    return names;
  }

  // Makes the entries in dir, then gives them their bits, the files' before their folders'.
  void make_in(const fs::path& dir) const {
    // Everything is made before any bits are set. With 0555 on ro first, a user other than root
    // could not create ro/x in it.
    for (const folder_entry& entry : chosen_) {
      if (entry.folder) {
        fs::create_directory(dir / entry.name);
      } else {
        std::ofstream(dir / entry.name) << "older";
      }
    }
    // chosen_ holds a folder before what is in it, so going backwards reaches the contents first,
    // while the folder still lets them be reached.
    for (auto entry = chosen_.rbegin(); entry != chosen_.rend(); ++entry)
      fs::permissions(dir / entry->name, fs::perms(entry->mode));
  }

 private:
  chances& odds_;
  std::vector<folder_entry> chosen_;

  bool is_chosen(std::string_view name) const {
    for (const folder_entry& entry : chosen_)
      if (name == entry.name) return true;
    return false;
  }

  // Looks at the immediate parent only, which is enough because that parent had to pass the same
  // test to be chosen. A name without a slash always passes.
  bool parent_is_chosen_folder(std::string_view name) const {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return true;
    for (const folder_entry& entry : chosen_)
      if (entry.folder && name.substr(0, slash) == entry.name) return true;
    return false;
  }
};

// Builds the guide file from the types that the schema generator made. It keeps a reference to
// them, so the schema generator must outlive it and its types must stay as they are; the folder
// names are its own copy.
class guide_generator {
 public:
  guide_generator(chances& odds, const std::vector<type>& types, std::vector<std::string> folder_names)
      : odds_(odds), rng_(odds.rng), types_(types), folder_names_(std::move(folder_names)) {}

  std::string bytes;

  // One leading byte of any value, then none to four records. Mutation comes last because it works
  // on the finished bytes, and it can count on at least that leading byte.
  void generate() {
    bytes += static_cast<char>(rng_.below(256));
    const uint32_t records = rng_.below(5);
    for (uint32_t i = 0; i < records; ++i) add_record();
    if (odds_.allow(mutations, 100)) mutate();
  }

 private:
  chances& odds_;
  prng& rng_;
  const std::vector<type>& types_;
  std::vector<std::string> folder_names_;  // names that meet what the folders hold
  // The latest string value, which names the next attached file, and the
  // bytes attached under each name so far.
  std::optional<std::string> latest_string_;
  std::map<std::string, std::string> attached_;
  // Numbers the plain string values s1, s2 and so on, so that in a clean guide no two strings give
  // attached files the same name.
  int fresh_names_ = 0;

  void note(const std::string& what) { odds_.note(what); }

  int32_t random_int() {
    if (rng_.percent(30)) return rng_.pick(integer_edges);
    // These are 2 to the power of 6, 13, 20 and 27, half the range of the 7, 14, 21 and 28 value
    // bits that forms of one to four bytes hold in integer(). Picking the span first makes short
    // forms as common as long ones.
    static constexpr uint32_t spans[] = {64, 8192, 1048576, 134217728};
    const auto magnitude = static_cast<int32_t>(rng_.below(rng_.pick(spans)));
    return rng_.percent(50) ? -magnitude : magnitude;
  }

  // The integer in the writer's form, or now and then in a longer one that
  // reads as the same value.
  std::string integer(int32_t v) {
    std::array<uint8_t, MAX_INT_SIZE> form{};
    const int size = encode_int(v, form);
    if (!odds_.allow(wide_ints, 10)) return std::string(form.begin(), form.begin() + size);
    const auto bits = static_cast<uint32_t>(v);
    // Runs from one byte more than the writer's form up to 7 bytes: a value that takes 5 bytes
    // gets 6 or 7.
    const int wider = size + 1 + static_cast<int>(rng_.below(static_cast<uint32_t>(7 - size)));
    std::string out;
    if (wider <= 4) {
      // A form of up to 4 bytes has 7 value bits for each byte. The mask drops the higher bits,
      // which for a negative number are only copies of its sign.
      const uint32_t value_bits = bits & ((1u << (7 * wider)) - 1);
      // wider - 1 leading one bits announce the bytes that follow the first.
      const auto marker = static_cast<uint8_t>(0xFF00u >> (wider - 1));
      // The first byte has the marker and the topmost value bits, the others eight bits each,
      // highest first. In two bytes, 5 becomes 80 05, and -1 has the value bits 3FFF and becomes
      // BF FF.
      out += static_cast<char>(marker | (value_bits >> (8 * (wider - 1))));
      for (int i = wider - 2; i >= 0; --i) out += static_cast<char>(value_bits >> (8 * i));
    } else {
      const uint8_t first = wider == 5 ? (rng_.percent(50) ? 0xF0 : 0xF3) : wider == 6 ? 0xF8 : 0xFC;
      out += static_cast<char>(first);
      // Six bytes have one byte of filler and seven have two, ahead of the full 32 bits. The
      // filler is random, so the check below passes only if the decoder ignores it.
      for (int i = 5; i < wider; ++i) out += static_cast<char>(rng_.below(256));
      for (int i = 3; i >= 0; --i) out += static_cast<char>(bits >> (8 * i));
    }
    // Counted by what the decoder makes of it: the same value in more bytes.
    int32_t read = 0;
    // Reads the form back with the real decoder, so that a mistake in this generator shows up as
    // its own failure and not as a puzzling disagreement later. The failure does not stop the
    // case.
    const int read_size =
        decode_int(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()), read);
    if (read_size == wider && read == v) {
      note("integer in a longer form, " + std::to_string(wider) + " bytes");
    } else {
      note("integer meant in a longer form that reads otherwise");
      ADD_FAILURE() << "the generator's longer form of " << v << " reads as " << read << " in " << read_size
                    << " bytes, not in " << wider;
    }
    return out;
  }

  // Gives the first type of that number when the schema has several, and null when it has none;
  // item() accepts the null.
  const type* find_type(int number) const {
    for (const type& candidate : types_)
      if (candidate.number == number) return &candidate;
    return nullptr;
  }

  // Without the hazard, the number is one that the schema has; generate() made at least one type,
  // so there is always one to pick. All results fit in a byte, which the subrecords need.
  int32_t type_number() {
    if (odds_.allow(odd_types, 30)) {
      if (rng_.percent(50)) {
        note("type 200 to 255");
        return 200 + static_cast<int32_t>(rng_.below(56));
      }
      note("type without a schema name");
      return static_cast<int32_t>(rng_.below(200));
    }
    return types_[rng_.below(static_cast<uint32_t>(types_.size()))].number;
  }

  // Only lower-case letters, so that none of the characters under test slips in unnoted. A size of
  // zero gives an empty string.
  std::string text(size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) out += static_cast<char>('a' + rng_.below(26));
    return out;
  }

  std::string file_name() {
    static constexpr const char* names[] = {"f1",       "f2",    "./f1",   "sub/x",       "../up",
                                            "/tmp/abs", "",      ".",      "a",           "a/b",
                                            "x/",       "d//f1", "..",     "tmpfile.dat", "./tmpfile.dat",
                                            "f1/",      "ro/x",  "ro/new", "ns/x",        "tmpfile.dat/x",
                                            "sub/"};
    const char* name = rng_.pick(names);
    note(std::string("file name \"") + name + "\"");
    return name;
  }

  // The sources are tried in order and the first that hits wins, so a fault further down is
  // reached only when those above it pass. The value may also become a file name, if a file item
  // comes after it.
  std::string string_value() {
    if (!folder_names_.empty() && rng_.percent(50)) {
      note("a name that meets what the folder holds");
      return folder_names_[rng_.below(static_cast<uint32_t>(folder_names_.size()))];
    }
    if (odds_.allow(string_texts, 40)) {
      switch (rng_.below(8)) {
        case 0: note("string with a zero byte"); return text(rng_.below(4)) + '\0' + text(rng_.below(4));
        case 1: note("string ending in a zero byte"); return text(1 + rng_.below(4)) + '\0';
        case 2: note("string with a line feed"); return text(rng_.below(4)) + "\n" + text(rng_.below(4));
        case 3: note("string with } before a line feed"); return text(1) + "}" + "\n" + "x";
        case 4: note("string with }"); return text(rng_.below(3)) + "}" + text(rng_.below(3));
        case 5: note("string with \"Subrecord \""); return text(rng_.below(3)) + "Subrecord " + text(2);
        case 6: note("string with \"Subrecord\""); return "Subrecord" + text(2);
        default: note("string with a carriage return"); return text(2) + "\r";
      }
    }
    if (odds_.allow(long_strings, 30)) {
      if (rng_.percent(60)) {
        note("long string with \"Subrecord \" near the end of a line piece");
        // The word starts 995 to 1034 bytes into the value, so that over many cases it falls at
        // differing places around the end of a piece.
        return text(995 + rng_.below(40)) + "Subrecord " + text(rng_.below(3));
      }
      note("long string with an early }");
      return text(10) + "}" + text(1100 + rng_.below(900));
    }
    if (odds_.allow(file_names, 50)) return file_name();
    return "s" + std::to_string(++fresh_names_);
  }

  // A file item's value, or nothing when the case lets in no fault that it would bring.
  std::optional<std::string> file_value(const std::string& tag) {
    // Returning nothing makes item() leave the item out altogether, so a record can end up with
    // fewer items than were drawn for it.
    if (!latest_string_ && !odds_.allow(file_first, 100)) return std::nullopt;
    if (!latest_string_) note("file item before any string item");
    std::string contents;
    const auto earlier = latest_string_ ? attached_.find(*latest_string_) : attached_.end();
    // A name comes up again when several file items follow one string or a string repeats. Saving
    // the same bytes twice loses nothing, so that is what a case without the hazard gets;
    // different bytes would leave the folder with only one of the two versions.
    if (earlier != attached_.end() && !odds_.allow(other_bytes_again, 70)) {
      note("the same bytes attached again under one name");
      contents = earlier->second;
    } else {
      if (earlier != attached_.end()) note("other bytes attached under one name");
      for (uint32_t i = rng_.below(12); i > 0; --i) contents += static_cast<char>(rng_.below(256));
    }
    if (latest_string_) attached_[*latest_string_] = contents;

    int32_t block_size = static_cast<int32_t>(contents.size());
    int32_t block_count = 1;
    // Size times count must stay the length of the contents: 8 bytes go out as one block of 8 or
    // as two of 4.
    if (contents.size() % 2 == 0 && !contents.empty() && rng_.percent(40)) {
      block_size /= 2;
      block_count = 2;
    }
    // With no blocks any block size is consistent, so it may be 0 to 4 though no contents follow.
    if (contents.empty() && rng_.percent(50)) {
      block_count = 0;
      block_size = static_cast<int32_t>(rng_.below(5));
    }
    int32_t form = block_count == 1 ? 1 : 2;
    if (odds_.allow(odd_file_forms, 40)) {
      static constexpr int32_t odd_forms[] = {0, 3, 7, -1, 2};
      // Only a single block gets another form. Zero or two blocks keep form 2, the one that writes
      // the count below; without the count the reader could not tell how long the contents are.
      if (block_count == 1) form = rng_.pick(odd_forms);
      note("file form " + std::to_string(form) + " with block count " + std::to_string(block_count));
    }
    std::string out = tag + integer(form) + integer(block_size);
    if (form == 2) out += integer(block_count);
    return out + contents;
  }

  // A null type, or the 15 percent that pass the schema by, gives an integer item with a number
  // from 1 to 20, which the schema may not have. Other kinds then come only through the mismatch
  // hazard.
  std::string item(const type* t) {
    int number = 1 + static_cast<int>(rng_.below(20));
    int kind = 0;
    if (t && rng_.percent(85)) {
      const attr& a = t->attrs[rng_.below(static_cast<uint32_t>(t->attrs.size()))];
      number = a.number;
      kind = a.kind;
    }
    if (odds_.allow(kind_mismatches, 15)) {
      note("kind other than the schema's");
      kind = static_cast<int>(rng_.below(4));
    }
    // Number 0 of kind int would make a zero tag, the byte with which add_record() starts a
    // subrecord and ends a record.
    if (number == 0 && kind == KIND_INT) number = 1;
    const std::string tag(1, static_cast<char>(make_tag(number, kind)));
    switch (kind) {
      case KIND_INT: return tag + integer(random_int());
      case KIND_STRING: {
        const std::string value = string_value();
        // A file name ends at the first zero byte: the value "ab\0c" is written in full, but names
        // the next attachment "ab".
        latest_string_ = value.substr(0, value.find('\0'));
        return tag + integer(static_cast<int32_t>(value.size())) + value;
      }
      case KIND_OBJECT: {
        int32_t link_type = type_number();
        if (odds_.allow(odd_link_types, 30)) {
          note("link type outside 0 to 199");
          link_type = rng_.percent(50) ? -1 - static_cast<int32_t>(rng_.below(5)) : 1000;
        }
        const int32_t link_number = rng_.percent(50) ? 1 : random_int();
        std::string out = tag + integer(link_type) + integer(link_number);
        // Tests the number itself and not how it was drawn, since random_int() can give 1 as well,
        // and a link with number 1 has one more integer.
        if (link_number == 1) out += integer(random_int());
        return out;
      }
      default: return file_value(tag).value_or("");
    }
  }

  void add_record() {
    std::string body(1, static_cast<char>(rng_.below(256)));
    int32_t record_type = type_number();
    if (odds_.allow(record_types_past_a_byte, 40)) {
      note("record type above 255 or below 0");
      // Adding 256 keeps the low byte: 5 becomes 261, and the mask below still finds type 5 and
      // its attributes. The negative ones, -1 to -60, have the low bytes 255 down to 196.
      record_type = rng_.percent(50) ? record_type + 256 : -1 - static_cast<int32_t>(rng_.below(60));
    }
    body += integer(record_type) + integer(random_int()) + integer(random_int());
    const type* t = find_type(record_type & 0xFF);
    for (uint32_t i = rng_.below(5); i > 0; --i) body += item(t);
    for (uint32_t s = rng_.percent(50) ? rng_.below(3) : 0; s > 0; --s) {
      const int32_t sub_type = type_number();
      // A subrecord's type is one plain byte and not an integer in the variable form. It has no
      // end mark of its own: the next zero tag starts another subrecord or ends the record.
      body += std::string(1, '\0') + static_cast<char>(sub_type) + integer(random_int());
      const type* st = find_type(sub_type);
      for (uint32_t i = rng_.below(4); i > 0; --i) body += item(st);
    }
    if (odds_.allow(no_terminators, 40)) {
      note("record without terminator");
    } else {
      body += '\0';
    }
    std::array<uint8_t, RECORD_LENGTH_SIZE> length{};
    // The length is known only once the body is complete, and covers the body without the length
    // field itself.
    write_record_length(length, static_cast<uint32_t>(body.size()));
    bytes += std::string(length.begin(), length.end()) + body;
  }

  void mutate() {
    switch (rng_.below(3)) {
      case 0:
        note("truncated file");
        // Keeps at least the leading byte, and may by chance keep the whole file.
        bytes.resize(1 + rng_.below(static_cast<uint32_t>(bytes.size())));
        break;
      case 1:
        if (bytes.size() > 1) {
          note("one byte changed");
          // The leading byte is spared, and the new value may happen to equal the old one.
          bytes[1 + rng_.below(static_cast<uint32_t>(bytes.size() - 1))] = static_cast<char>(rng_.below(256));
        }
        break;
      default:
        note("bytes after the last record");
        bytes += std::string(1 + rng_.below(6), static_cast<char>(rng_.below(256)));
        break;
    }
  }
};

std::string shown(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and would
    // index before the digits.
    const auto b = static_cast<uint8_t>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

std::string without_lines_starting(std::string_view text, const std::string& prefix) {
  std::string kept;
  while (!text.empty()) {
    // A last line without a line feed is taken whole: for "cd" the search finds nothing, the
    // smaller value is 1, and end is 2. As text is not empty here, end is at least 1 and the loop
    // comes to an end.
    const size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    const std::string_view line = text.substr(0, end);
    if (!line.starts_with(prefix)) kept += line;
    text.remove_prefix(end);
  }
  return kept;
}

struct figures {
  int tried = 0;
  int exact = 0;
  int disagreements = 0;
};

// One generated case: the real round trip, and the guard's verdict on it.
void try_case(uint64_t seed, figures& counted, coverage& seen) {
  // All that is random in the case follows from this one state, so the seed in a failure message
  // is enough to make the same case again.
  prng rng{seed * 0x2545F4914F6CDD1DULL + 7};
  chances odds{rng, seen, {}};
  odds.choose();
  schema_generator schema(odds);
  schema.generate();
  folder_state_generator folders(odds);
  folders.generate();
  // The guide comes last because it needs the schema's types and the names that the folders hold.
  guide_generator guide(odds, schema.types, folders.names_that_meet());
  guide.generate();

  scratch_dir dir;
  dir.write("schema.txt", schema.text);
  dir.write("guide.bin", guide.bytes);
  fs::create_directory(dir / "dump");
  fs::create_directory(dir / "check");
  folders.make_in(dir / "dump");
  // Both folders start out alike, so that the verdict is about the same conditions that the real
  // round trip met.
  folders.make_in(dir / "check");
  run_options in_dump;
  in_dump.cwd = dir / "dump";
  in_dump.env = {{"KAPLO_SCHEMA", (dir / "schema.txt").string()}};
  const std::string guide_path = (dir / "guide.bin").string();

  const run_result dumped = run({recdump_path(), "-f", guide_path}, {}, in_dump);
  // Runs where the dump has put the attached files, since the listing's file names are relative to
  // that folder.
  const run_result packed = run({recpack_path()}, dumped.out, in_dump);
  const bool exact = packed.status == 0 && packed.out == guide.bytes;

  // Half the verdicts come from a run that extracts as well.
  run_options in_check = in_dump;
  // A folder of its own, because the dump above has already left its files in the other one.
  in_check.cwd = dir / "check";
  std::vector<std::string> check_argv{recdump_path(), "-c", guide_path};
  if (seed % 2 == 1) check_argv.insert(check_argv.begin() + 1, "-f");
  const run_result checked = run(check_argv, {}, in_check);

  ++counted.tried;
  if (exact) ++counted.exact;
  // Only 0 and 1 count as verdicts. Any other status is a disagreement, even when the round trip
  // was not exact, so a crash cannot pass for a refusal.
  const bool agrees = (checked.status == 0) == exact && (checked.status == 0 || checked.status == 1);
  if (!agrees) ++counted.disagreements;
  EXPECT_TRUE(agrees) << "seed " << seed << ": the round trip is " << (exact ? "exact" : "not exact")
                      << ", recdump -c exits " << checked.status << "\nguide file: " << shown(guide.bytes)
                      << "\nschema:\n"
                      << schema.text << "recdump -c says:\n"
                      << checked.err << "recpack says:\n"
                      << packed.err;
  EXPECT_EQ(checked.out, dumped.out) << "seed " << seed << ": -c changed the listing";
  // An exact round trip took no line of the listing on a guess: recpack says
  // nothing of it, and at most what it says of the schema's kind words.
  if (exact) {
    EXPECT_EQ(without_lines_starting(packed.err, "recpack: " + (dir / "schema.txt").string() + ":"), "")
        << "seed " << seed << ": recpack warns of an exact round trip\nschema:\n"
        << schema.text;
  }

  // Every listing of a file that recdump -c passes packs under recpack -c too,
  // unless recpack -c refuses the schema first.
  if (checked.status == 0 && schema.unknown_kind_word) {
    const run_result strict = run({recpack_path(), "-c"}, dumped.out, in_dump);
    EXPECT_EQ(strict.status, 1) << "seed " << seed << ": recpack -c takes a schema with an unknown kind word";
    EXPECT_TRUE(strict.err.starts_with("recpack: " + (dir / "schema.txt").string() + ":"))
        << "seed " << seed << ": " << strict.err;
  } else if (checked.status == 0) {
    const run_result strict = run({recpack_path(), "-c"}, dumped.out, in_dump);
    EXPECT_EQ(strict.status, 0) << "seed " << seed
                                << ": recpack -c refuses a listing that recdump -c passes\n"
                                << strict.err;
    EXPECT_EQ(strict.out, guide.bytes) << "seed " << seed << ": recpack -c packs other bytes";
  }
}

int files_to_try() {
  const char* text = std::getenv("PROPERTY_FILES");
  const int files = text ? std::atoi(text) : 300;
  // Text that is no number reads as 0, so it gives the default, as do zero and negative numbers.
  return files > 0 ? files : 300;
}

class RoundTripGuard : public ::testing::TestWithParam<int> {};

TEST_P(RoundTripGuard, VerdictMatchesTheRealRoundTrip) {
  const int shard = GetParam();
  figures counted;
  coverage seen;
  for (int i = shard; i < files_to_try(); i += shards) try_case(static_cast<uint64_t>(i), counted, seen);
  std::printf("property shard %d: %d files tried, %d exact round trips, %d disagreements\n", shard,
              counted.tried, counted.exact, counted.disagreements);
  // Being set is enough; the variable's value is not looked at.
  if (std::getenv("PROPERTY_COVERAGE")) {
    for (const auto& [what, count] : seen) std::printf("  %6d  %s\n", count, what.c_str());
  }
  // Both verdicts must be in play for the agreement to mean anything.
  EXPECT_GT(counted.exact, 0);
  EXPECT_LT(counted.exact, counted.tried);
}

INSTANTIATE_TEST_SUITE_P(Shards, RoundTripGuard, ::testing::Range(0, shards));

}  // namespace
