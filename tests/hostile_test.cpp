// Damaged guide files: every cut and many flipped bytes of real guide files.
// recdump must stop in order, never crash, and never read outside the file
// (the sanitizer build turns such a read into a report on standard error).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "example.h"
#include "guide.h"
#include "run.h"

namespace {

// Each line has tab-separated fields: a type number and its name, then an item number, its name
// and its kind.
const char* const example_schema =
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "7\tBeta\t1\tsize\tint\n";

struct sample {
  std::string name;
  std::string guide;
  std::string schema;
};

// The built-in example is always there, so the tests have input even when EXAMPLES_DIR is unset or
// its example.guide reads as empty.
std::vector<sample> samples() {
  std::vector<sample> all{{"28-byte example", example_guide, example_schema}};
  if (const char* examples = std::getenv("EXAMPLES_DIR")) {
    const std::string dir = examples;
    const std::string guide = read_file(dir + "/example.guide");
    if (!guide.empty()) all.push_back({"examples/example.guide", guide, read_file(dir + "/schema.txt")});
  }
  return all;
}

// Offsets at which a record's length field starts, and the file's end.
std::vector<size_t> record_starts(const std::string& guide) {
  std::vector<size_t> starts;
  // Byte 0 comes before the first record. A record is a 4-byte length field and then that many
  // bytes, so a length of 10 at offset 1 puts the next start at 15.
  size_t at = 1;
  while (at + 4 <= guide.size()) {
    starts.push_back(at);
    at += 4 + length_field(guide, at);
  }
  EXPECT_EQ(at, guide.size()) << "sample is not a whole guide file";
  starts.push_back(guide.size());
  return starts;
}

// Overwrites guide.bin on each call, so one directory can serve many cuts. The caller must have
// written schema.txt there first.
run_result dump(const scratch_dir& dir, const std::string& guide,
                const std::vector<std::string>& options = {}) {
  dir.write("guide.bin", guide);
  return dump_in(dir, options);
}

bool sanitizer_report(const std::string& err) {
  return err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
}

// Lower case without padding, as the stop line prints offsets: 14 gives 0xe.
std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%zx", n);
  return text;
}

// What any run must show, whatever the input: an orderly end, whole lines,
// and at most one stop line, the last one, exactly when the status is 1 for it.
void expect_orderly(const run_result& r, bool extracting, const std::string& what) {
  ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << "\n" << r.err;
  ASSERT_FALSE(sanitizer_report(r.err)) << what << "\n" << r.err;
  // With -f, messages about saving may land on standard error, so it must be empty only without
  // that option.
  if (!extracting) {
    EXPECT_EQ(r.err, "") << what;
  }
  ASSERT_TRUE(r.out.empty() || r.out.back() == '\n') << what << ": unfinished last line";
  const size_t stop = r.out.find("ERROR: record at 0x");
  if (stop == std::string::npos) {
    if (r.err.empty()) {
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
    }
    return;
  }
  EXPECT_TRUE(stop == 0 || r.out[stop - 1] == '\n') << what;
  EXPECT_EQ(r.out.find('\n', stop), r.out.size() - 1) << what << ": lines after the stop line\n" << r.out;
  EXPECT_EQ(r.status, 1) << what;
}

TEST(Hostile, EveryCutStopsExactlyWhenItFallsInsideARecord) {
  for (const sample& s : samples()) {
    scratch_dir dir;
    dir.write("schema.txt", s.schema);
    const std::vector<size_t> starts = record_starts(s.guide);

    // The key 1 holds the listing of a file with no records, and the key guide.size() the full
    // listing.
    std::map<size_t, std::string> listing_up_to;  // listing of the records before each start
    for (const size_t start : starts) {
      const run_result r = dump(dir, s.guide.substr(0, start));
      ASSERT_EQ(r.status, 0) << s.name << " cut at " << start << "\n" << r.out << r.err;
      ASSERT_EQ(r.err, "");
      listing_up_to[start] = r.out;
    }

    // This failure prints no stop line yet ends with status 1, which expect_orderly would reject,
    // so it is checked by itself.
    const run_result empty = dump(dir, "");
    EXPECT_EQ(empty.out, "mmap failed\n");
    EXPECT_EQ(empty.status, 1);

    for (size_t cut = 1; cut < s.guide.size(); ++cut) {
      const std::string what = s.name + " cut at " + std::to_string(cut);
      const run_result r = dump(dir, s.guide.substr(0, cut));
      expect_orderly(r, false, what);
      // A cut at a record's start leaves a shorter but whole guide file, which must succeed.
      if (listing_up_to.contains(cut)) {
        EXPECT_EQ(r.status, 0) << what;
        continue;
      }
      // The starts ascend, so the last one below the cut belongs to the record that was cut.
      size_t start = 1;
      for (const size_t s2 : starts) {
        if (s2 < cut) start = s2;
      }
      // For a record at 1, a cut at 3 leaves two bytes of the length field, while a cut at 5
      // leaves the whole field but no body. Both stop lines name 0x5, the offset just after the
      // field.
      const std::string reason =
          cut - start < 4 ? "length field runs past the end of the file" : "runs past the end of the file";
      EXPECT_EQ(r.out, listing_up_to[start] + "ERROR: record at " + hex(start + 4) + ": " + reason + "\n")
          << what;
      EXPECT_EQ(r.status, 1) << what;

      expect_orderly(dump(dir, s.guide.substr(0, cut), {"-vv", "-f"}), true, what + " with -vv -f");
    }
  }
}

TEST(Hostile, FlippedBytesNeverCrash) {
  // No mask is zero, so every flip changes its byte: 0x02 becomes 0xFD, 0x03, 0x82, 0x42, 0x12 and
  // 0x7D.
  const uint8_t masks[] = {0xFF, 0x01, 0x80, 0x40, 0x10, 0x7F};
  for (const sample& s : samples()) {
    for (size_t at = 0; at < s.guide.size(); ++at) {
      for (const uint8_t mask : masks) {
        std::string guide = s.guide;
        guide[at] = static_cast<char>(static_cast<uint8_t>(guide[at]) ^ mask);
        const std::string what = s.name + " byte " + std::to_string(at) + " ^ " + std::to_string(mask);
        {
          scratch_dir dir;
          dir.write("schema.txt", s.schema);
          // A flip may still leave a readable file, so either status passes and no exact listing
          // is expected.
          expect_orderly(dump(dir, guide, {"-vv"}), false, what);
        }
        // Only two masks are repeated with -f, which makes eight runs for each byte instead of
        // twelve. The new directory keeps files saved by one run away from the next.
        if (mask == 0xFF || mask == 0x01) {
          scratch_dir dir;
          dir.write("schema.txt", s.schema);
          expect_orderly(dump(dir, guide, {"-f"}), true, what + " with -f");
        }
      }
    }
  }
}

}  // namespace
