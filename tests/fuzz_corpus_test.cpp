// The inputs that fuzzing the tools kept (fuzz/corpus), the seeds it started
// from (fuzz/seeds) and the inputs that once broke a tool (fuzz/regressions):
// every run ends in order, recdump -f writes nothing outside its folder, every
// guide file that recdump lists without a diagnostic packs back into its own
// bytes as recpack writes them, and so does every guide file recpack writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "guide.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

fs::path fuzz_dir() {
  const char* examples = std::getenv("EXAMPLES_DIR");
  fs::path path = fs::path(examples ? examples : "examples").lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  return path.parent_path() / "fuzz";
}

std::vector<fs::path> files_in(std::initializer_list<std::string_view> folders) {
  std::vector<fs::path> files;
  for (const std::string_view folder : folders) {
    const fs::path dir = fuzz_dir() / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<fs::path> guide_files() {
  return files_in({"seeds/recdump", "corpus/recdump", "regressions/recdump"});
}
std::vector<fs::path> listings() {
  return files_in({"seeds/recpack", "corpus/recpack", "regressions/recpack"});
}

run_options in_folder(const fs::path& cwd) {
  run_options options;
  options.cwd = cwd;
  options.env["KAPLO_SCHEMA"] = (fuzz_dir() / "schema.txt").string();
  return options;
}

std::string hex(std::string_view bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 256) return text + "...";
    text += "0123456789abcdef"[static_cast<uint8_t>(bytes[i]) >> 4];
    text += "0123456789abcdef"[static_cast<uint8_t>(bytes[i]) & 15];
    text += ' ';
  }
  return text;
}

// Empty when the bytes are equal; else where they part and what follows there.
std::string difference(std::string_view got, std::string_view want) {
  if (got == want) return {};
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "from byte " + std::to_string(at) + " of " + std::to_string(got.size()) + ": " +
         hex(got.substr(at)) + "\ninstead of " + std::to_string(want.size()) +
         " bytes: " + hex(want.substr(at));
}

// A sanitizer report ends the run with status 1 too, so its text is what tells.
void expect_orderly_end(const run_result& result) {
  EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
}

// The folder recdump -f runs in while it is fuzzed: inner/ holds a folder of
// its own and symbolic links to its parent and to a sibling, outside/.
struct dump_folder {
  scratch_dir root;
  fs::path inner = root / "inner";

  dump_folder() {
    fs::create_directories(inner / "sub");
    fs::create_directory(root / "outside");
    fs::create_directory_symlink("../outside", inner / "link");
    fs::create_directory_symlink("..", inner / "up");
  }
};

// recpack's folder while it is fuzzed: the files that the seed listings attach.
struct pack_folder {
  scratch_dir root;

  pack_folder() {
    fs::create_directory(root / "sub");
    root.write("hello.txt", "Hello, world!\n");
    root.write("empty", "");
    root.write("blocks", "abcdefghijkl");
    root.write("sub/inner.txt", "inner");
  }
};

// An independent reading of the guide file, written out again in the forms
// that recpack uses.

void put_int(std::string& out, int32_t v) {
  const int64_t magnitude = v < 0 ? -int64_t{v} : int64_t{v};
  const auto w = static_cast<uint32_t>(v);
  auto put = [&out](uint32_t byte) { out += static_cast<char>(byte & 0xFF); };
  if (magnitude <= 63) {
    put(w & 0x7F);
  } else if (magnitude <= 8191) {
    put(0x80 | (w >> 8 & 0x3F)), put(w);
  } else if (magnitude <= 1048575) {
    put(0xC0 | (w >> 16 & 0x1F)), put(w >> 8), put(w);
  } else if (magnitude <= 134217727) {
    put(0xE0 | (w >> 24 & 0x0F)), put(w >> 16), put(w >> 8), put(w);
  } else {
    put(0xF0), put(w >> 24), put(w >> 16), put(w >> 8), put(w);
  }
}

struct guide_reader {
  std::string_view bytes;
  size_t at = 0;
  bool past_end = false;

  bool at_zero() const { return at < bytes.size() && bytes[at] == 0; }

  uint8_t byte() {
    if (at >= bytes.size()) {
      past_end = true;
      return 0;
    }
    return static_cast<uint8_t>(bytes[at++]);
  }

  int32_t integer() {
    const uint8_t first = byte();
    int follow = 0;
    while (follow < 6 && (first & (0x80 >> follow))) ++follow;
    if (follow >= 4) {
      uint32_t value = 0;
      for (int i = 0; i < follow; ++i) value = value << 8 | byte();
      return static_cast<int32_t>(value);
    }
    int64_t value = first & ((1 << (7 - follow)) - 1);
    for (int i = 0; i < follow; ++i) value = value << 8 | byte();
    if (value & (int64_t{1} << (7 * follow + 6))) value -= int64_t{1} << (7 * follow + 7);
    return static_cast<int32_t>(value);
  }

  std::string_view take(int64_t count) {
    if (count < 0 || static_cast<uint64_t>(count) > bytes.size() - std::min(at, bytes.size())) {
      past_end = true;
      return {};
    }
    const std::string_view taken = bytes.substr(at, static_cast<size_t>(count));
    at += taken.size();
    return taken;
  }
};

// What a string item or a file item means for recdump -f, in file order.
struct extraction_step {
  bool is_file = false;
  std::string text;  // a string item's value, or a file item's attached bytes
};

struct repacked {
  std::string bytes;  // the guide file in recpack's forms
  std::string limit;  // why its listing cannot carry it exactly; empty if it can
  bool whole = true;  // false: the walk reads past the file or its record
  std::vector<extraction_step> steps;
};

class repacker {
 public:
  explicit repacker(std::string_view guide) : in_{guide} {}

  repacked run() {
    out_.bytes += static_cast<char>(in_.byte());
    const auto size = static_cast<int64_t>(in_.bytes.size());
    for (int64_t offset = 1; offset < size && out_.whole;) {
      if (size - offset < 4) return damaged();
      const auto length = static_cast<int32_t>(length_field(in_.bytes, static_cast<size_t>(offset)));
      offset += 4;
      if (length < 0 || length > size - offset) return damaged();
      record(offset, offset + length);
      offset += length;
    }
    return out_;
  }

 private:
  repacked damaged() {
    out_.whole = false;
    return out_;
  }

  void beyond_listing(const char* why) {
    if (out_.limit.empty()) out_.limit = why;
  }

  // Only the types of the schema tables, 0 to 199, have names that recpack reads.
  void check_type(int64_t type) {
    if (type < 0 || type > 199) beyond_listing("a type number outside the schema tables");
  }

  void record(int64_t start, int64_t end) {
    in_.at = static_cast<size_t>(start);
    std::string body;
    body += static_cast<char>(in_.byte());
    const int type = in_.integer() & 0xFF;  // a record type above 255 keeps its low 8 bits
    check_type(type);
    put_int(body, type);
    put_int(body, in_.integer());
    put_int(body, in_.integer());
    while (position() < end && !in_.past_end) {
      const uint8_t tag = in_.byte();
      if (tag != 0) {
        item(body, tag);
      } else if (position() < end) {
        body += '\0';
        const uint8_t subtype = in_.byte();
        check_type(subtype);
        body += static_cast<char>(subtype);
        put_int(body, in_.integer());
        while (position() < end && !in_.at_zero() && !in_.past_end) item(body, in_.byte());
      }
    }
    if (in_.past_end || position() != end) {
      out_.whole = false;
      return;
    }
    body += '\0';  // also where the record had no terminator of its own
    out_.bytes += framed(body);
  }

  void item(std::string& body, uint8_t tag) {
    body += static_cast<char>(tag);
    switch (tag & 3) {
      case 0: put_int(body, in_.integer()); break;
      case 1: {
        std::string_view text = in_.take(in_.integer());
        text = text.substr(0, text.find('\0'));  // the listing shows a string up to its first zero byte
        if (text.find('\n') != std::string_view::npos) beyond_listing("a string with a line feed");
        if (text.find("Subrecord ") != std::string_view::npos)
          beyond_listing("a string holding \"Subrecord \"");
        put_int(body, static_cast<int32_t>(text.size()));
        body += text;
        out_.steps.push_back({false, std::string(text)});
        break;
      }
      case 2: {
        const int32_t type = in_.integer();
        const int32_t number = in_.integer();
        check_type(type);
        put_int(body, type);
        put_int(body, number);
        if (number == 1) put_int(body, in_.integer());
        break;
      }
      case 3: {
        const int32_t form = in_.integer();
        const int32_t block_size = in_.integer();
        const int32_t block_count = form == 2 ? in_.integer() : 1;
        const std::string_view attached = in_.take(int64_t{block_count} * block_size);
        put_int(body, block_count == 1 ? 1 : 2);
        put_int(body, block_size);
        if (block_count != 1) put_int(body, block_count);
        body += attached;
        out_.steps.push_back({true, std::string(attached)});
        break;
      }
    }
  }

  int64_t position() const { return static_cast<int64_t>(in_.at); }

  guide_reader in_;
  repacked out_;
};

// A name as a path: "sub//x", "./sub/x" and "sub/x" are one file.
std::string path_key(std::string_view name) {
  std::string key;
  for (size_t at = 0; at <= name.size();) {
    const size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    if (!part.empty() && part != ".") key += (key.empty() ? "" : "/") + std::string(part);
    at = slash + 1;
  }
  return key;
}

// What recdump -f leaves in a dump_folder: each file item's bytes under the
// latest string value, or under tmpfile.dat until a string item renames it.
// A rename into a folder that does not exist, or to a name longer than a
// folder entry can be, fails without a word.
std::map<std::string, std::string> expected_files(const std::vector<extraction_step>& steps) {
  std::map<std::string, std::string> files;
  std::optional<std::string> name;
  for (const extraction_step& step : steps) {
    if (step.is_file) {
      files[name ? path_key(*name) : "tmpfile.dat"] = step.text;
      continue;
    }
    name = step.text;
    const std::string key = path_key(step.text);
    const std::string folder = key.substr(0, key.rfind('/') == std::string::npos ? 0 : key.rfind('/'));
    const std::string leaf = key.substr(folder.empty() ? 0 : folder.size() + 1);
    const auto waiting = files.find("tmpfile.dat");
    if (waiting != files.end() && !leaf.empty() && leaf.size() <= 255 && key != "sub" &&
        (folder.empty() || folder == "sub")) {
      std::string bytes = std::move(waiting->second);
      files.erase(waiting);
      files[key] = std::move(bytes);
    }
  }
  return files;
}

std::map<std::string, std::string> files_on_disk(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    if (it->is_regular_file())
      files[fs::relative(it->path(), folder).generic_string()] = read_file(it->path());
  }
  return files;
}

// recpack attaches, for each file item, the file named by the latest string
// item as it stands once recdump -f has finished.
std::string attached_files_limit(const std::vector<extraction_step>& steps,
                                 const std::map<std::string, std::string>& files) {
  std::optional<std::string> name;
  for (const extraction_step& step : steps) {
    if (!step.is_file) {
      name = step.text;
      continue;
    }
    if (!name) return "a file item before any string item";
    const auto file = files.find(path_key(*name));
    if (file == files.end() || file->second != step.text)
      return "an attached file replaced or renamed by a later item";
  }
  return {};
}

bool lists_cleanly(const run_result& dump) {
  if (dump.status != 0 || !dump.err.empty()) return false;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ERROR")) return false;
    if (line.substr(std::min(line.find_first_not_of('\t'), line.size())).starts_with("BAD ATTRIBUTE "))
      return false;
  }
  return true;
}

// How the guide files of one test fared, printed at its end.
struct round_trips {
  int packed = 0;
  int with_diagnostics = 0;
  std::map<std::string, int> beyond;

  void print(size_t inputs, std::string_view what) const {
    std::cout << inputs << " " << what << ": " << packed << " packed back, " << with_diagnostics
              << " with diagnostics";
    for (const auto& [why, count] : beyond) std::cout << ", " << count << " with " << why;
    std::cout << "\n";
  }
};

// recdump -f lists the guide file in a dump_folder and recpack, in the same
// folder, packs the listing. The non-canonical forms that packing again does
// not keep (wider integers, a record type above 255, file forms other than 1
// and 2, a missing record terminator, a string cut at a zero byte) are written
// in recpack's forms and compared. Files whose listing cannot carry them (a
// string with a line feed or "Subrecord ", an attached file that is not on
// disk as the item holds it, a type the schema tables lack) are counted
// aside; kind mismatches and the other diagnostics leave a file out at once.
// fuzz/schema.txt gives no name twice.
void expect_round_trip(const std::string& guide, round_trips& tally) {
  dump_folder folder;
  const fs::path input = folder.root / "input.guide";
  folder.root.write("input.guide", guide);
  const run_result dump = run({recdump_path(), "-f", input.string()}, {}, in_folder(folder.inner));
  expect_orderly_end(dump);
  if (!lists_cleanly(dump)) {
    ++tally.with_diagnostics;
    return;
  }

  const repacked expected = repacker(guide).run();
  ASSERT_TRUE(expected.whole) << "recdump listed a damaged file without a word: " << hex(guide);
  const std::map<std::string, std::string> written = expected_files(expected.steps);
  EXPECT_EQ(files_on_disk(folder.inner), written) << "recdump -f wrote other files than the guide file holds";

  std::string limit = expected.limit;
  if (limit.empty()) limit = attached_files_limit(expected.steps, written);
  if (!limit.empty()) {
    ++tally.beyond[limit];
    return;
  }

  const run_result pack = run({recpack_path()}, dump.out, in_folder(folder.inner));
  EXPECT_EQ(pack.err, "");
  EXPECT_EQ(pack.status, 0);
  EXPECT_EQ(difference(pack.out, expected.bytes), "") << "packing " << hex(guide) << "\nlisted as\n"
                                                      << dump.out;
  ++tally.packed;
}

TEST(FuzzCorpus, GuideFilesListedCleanlyPackBackToTheirBytes) {
  const std::vector<fs::path> files = guide_files();
  ASSERT_FALSE(files.empty()) << "no guide files under " << fuzz_dir();
  round_trips tally;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    expect_round_trip(read_file(file), tally);
  }
  tally.print(files.size(), "guide files");
  EXPECT_GT(tally.packed, 0);
}

// recpack writes a guide-type byte where its line stands, so a listing makes a
// guide file when a guide-type line comes first and no other follows. Lines
// are taken in recpack's pieces of 1022 characters; a piece inside a string
// that merely looks like a guide-type line makes this say no, which is safe.
bool makes_a_guide_file(std::string_view listing) {
  constexpr size_t piece = 1022;
  bool guide_type = false;
  bool anything = false;
  for (size_t at = 0; at < listing.size();) {
    const size_t end = std::min(listing.find('\n', at), listing.size());
    for (size_t from = at; from < end; from += piece) {
      const std::string_view text = listing.substr(from, std::min(piece, end - from));
      if (text.starts_with('#')) continue;
      if (anything && text.starts_with("Guide type")) return false;
      if (!anything) guide_type = text.starts_with("Guide type");
      anything = true;
    }
    at = end + 1;
  }
  return guide_type;
}

// What recpack writes is in its own forms already, and packs again the same.
TEST(FuzzCorpus, PackedListingsPackAgainToTheSameBytes) {
  const std::vector<fs::path> files = listings();
  ASSERT_FALSE(files.empty()) << "no listings under " << fuzz_dir();
  round_trips tally;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    pack_folder folder;
    const std::string listing = read_file(file);
    const run_result pack = run({recpack_path()}, listing, in_folder(folder.root.path()));
    if (pack.status != 0 || !makes_a_guide_file(listing)) continue;
    const repacked canonical = repacker(pack.out).run();
    EXPECT_TRUE(canonical.whole);
    EXPECT_EQ(difference(pack.out, canonical.bytes), "") << "not in the writer's own forms";
    expect_round_trip(pack.out, tally);
  }
  tally.print(files.size(), "listings");
  EXPECT_GT(tally.packed, 0);
}

TEST(FuzzCorpus, ExtractionWritesNothingOutsideItsFolder) {
  const std::vector<fs::path> files = guide_files();
  ASSERT_FALSE(files.empty()) << "no guide files under " << fuzz_dir();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    dump_folder folder;
    expect_orderly_end(run({recdump_path(), "-v", "-v", "-f", file.string()}, {}, in_folder(folder.inner)));

    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder.root.path()))
      beside.insert(entry.path().filename());
    EXPECT_EQ(beside, (std::set<std::string>{"inner", "outside"}));
    EXPECT_TRUE(fs::is_empty(folder.root / "outside"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder.inner / "sub")));
    EXPECT_EQ(fs::read_symlink(folder.inner / "link"), "../outside");
    EXPECT_EQ(fs::read_symlink(folder.inner / "up"), "..");
  }
}

TEST(FuzzCorpus, ListingsEndInOrder) {
  const std::vector<fs::path> files = listings();
  ASSERT_FALSE(files.empty()) << "no listings under " << fuzz_dir();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    pack_folder folder;
    expect_orderly_end(run({recpack_path()}, read_file(file), in_folder(folder.root.path())));
  }
}

}  // namespace
