// A guide file read from a pipe, record by record, says what the same file
// says when it is mapped: the same listing, JSON, saves and status, whether
// the pipe brings it in one go or in odd pieces, with records far larger
// than what one read brings in, and with damaged records whose items run
// past their own end into bytes not yet read.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "generated_guide.h"
#include "guide.h"
#include "run.h"

namespace {

constexpr size_t odd_pieces = 5000;

// recdump on dir's guide.bin through a pipe, read as the operand "-".
run_result dump_streamed(const scratch_dir& dir, const std::vector<std::string>& options, size_t piece) {
  std::vector<std::string> argv{recdump_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("-");
  run_options how;
  how.cwd = dir.path();
  how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
  how.input_piece = piece;
  return run(argv, dir.read("guide.bin"), how);
}

// Messages name the input: the file by its name, a pipe as standard input.
std::string named_as_a_pipe(std::string err) {
  for (size_t at; (at = err.find("guide.bin")) != std::string::npos;) err.replace(at, 9, "-");
  return err;
}

void expect_same_as_mapped(const scratch_dir& dir, const std::vector<std::string>& options, size_t piece,
                           const std::string& what) {
  const run_result mapped = dump_in(dir, options);
  const run_result streamed = dump_streamed(dir, options, piece);
  EXPECT_EQ(streamed.status, mapped.status) << what;
  EXPECT_EQ(streamed.out, mapped.out) << what;
  if (mapped.err.find("standard input") == std::string::npos) {
    EXPECT_EQ(named_as_a_pipe(streamed.err), named_as_a_pipe(mapped.err)) << what;
  }
}

const std::vector<std::vector<std::string>> option_sets = {{}, {"-vv"}, {"--json", "-v"}, {"-c"}};

TEST(StreamedGuide, EveryGeneratedFileReadsAsWhenMapped) {
  guide_file_generator gen;
  gen.rng = prng{3500};
  for (int i = 0; i < 120; ++i) {
    if (i % 20 == 0) gen.make_schema();
    scratch_dir dir;
    dir.write("schema.txt", gen.schema);
    const std::string guide = gen.guide();
    dir.write("guide.bin", guide);
    for (const auto& options : option_sets)
      expect_same_as_mapped(dir, options, i % 2 ? odd_pieces : 0, "file " + std::to_string(i) + ": " + to_hex(guide));
  }
}

// Records of several MiB each, more than a few reads bring in, and enough
// of them that the walk is spread over threads where there are CPUs.
std::string large_records() {
  std::vector<std::string> records;
  for (int i = 0; i < 6; ++i) {
    const std::string text(size_t{3} << 20 | static_cast<size_t>(i), static_cast<char>('a' + i));
    records.push_back(plain_record(1, string_item(tag_byte(1, 1), "part" + std::to_string(i)) +
                                          file_item(tag_byte(2, 3), 5, 512 * 1024 + i, text.substr(0, 5 * (512 * 1024 + i))) +
                                          string_item(tag_byte(1, 1), text)));
    for (int small = 0; small < 2000; ++small)
      records.push_back(plain_record(1, std::string(1, tag_byte(3, 0)) + integer(small)));
  }
  return guide_of(records);
}

constexpr char large_schema[] = "1\tpart\t1\tname\tstring\n1\tpart\t2\tdata\tfile\n1\tpart\t3\tcount\tint\n";

TEST(StreamedGuide, RecordsLargerThanAReadComeWhole) {
  scratch_dir dir;
  dir.write("schema.txt", large_schema);
  dir.write("guide.bin", large_records());
  for (const auto& options : option_sets) expect_same_as_mapped(dir, options, 0, "large records");
  expect_same_as_mapped(dir, {}, odd_pieces, "large records in pieces");
}

TEST(StreamedGuide, SavedFilesAreThoseOfTheMappedFile) {
  scratch_dir mapped_dir, streamed_dir;
  for (const scratch_dir* dir : {&mapped_dir, &streamed_dir}) {
    dir->write("schema.txt", large_schema);
    dir->write("guide.bin", large_records());
  }
  const run_result mapped = dump_in(mapped_dir, {"-f"});
  const run_result streamed = dump_streamed(streamed_dir, {"-f"}, 0);
  EXPECT_EQ(streamed.out, mapped.out);
  EXPECT_EQ(streamed.status, mapped.status);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "part" + std::to_string(i);
    ASSERT_TRUE(streamed_dir.exists(name)) << name;
    EXPECT_EQ(streamed_dir.read(name), mapped_dir.read(name)) << name;
  }
}

// A string whose length leads far past its record, through the records
// after it: the walk must read on well past the record's own bytes.
TEST(StreamedGuide, AnItemRunningFarPastItsRecordReadsOn) {
  std::vector<std::string> records;
  const std::string long_text(size_t{2} << 20, 'x');
  std::string reaching = std::string(1, tag_byte(1, 1)) + integer(static_cast<int32_t>(long_text.size()));
  records.push_back(plain_record(1, reaching));
  records.push_back(plain_record(1, string_item(tag_byte(1, 1), long_text)));
  for (int small = 0; small < 100; ++small)
    records.push_back(plain_record(1, std::string(1, tag_byte(3, 0)) + integer(small)));
  scratch_dir dir;
  dir.write("schema.txt", large_schema);
  dir.write("guide.bin", guide_of(records));
  for (const auto& options : option_sets) {
    expect_same_as_mapped(dir, options, 0, "reaching item");
    expect_same_as_mapped(dir, options, odd_pieces, "reaching item in pieces");
  }
  // Cut inside the bytes the item asks for: the walk stops as on the file.
  const std::string whole = guide_of(records);
  dir.write("guide.bin", whole.substr(0, 1 << 20));
  for (const auto& options : option_sets) expect_same_as_mapped(dir, options, odd_pieces, "reaching item cut short");
}

// A run that ends part-way through a pipe whose writer holds it open, as a
// writer with more to send later does: the walk in order stops at a record
// it cannot read, or its output fails, once the thread that cuts the stream
// ahead of it waits for bytes that are not coming. The run ends as it does
// on the file, without waiting for the rest of the stream. A line longer
// than a worker takes, before the damage, and an output that fails only near
// the end, give the cutter the time to come to the end of the bytes sent.
TEST(StreamedGuide, ARunEndingPartWayDoesNotWaitForTheRestOfThePipe) {
  std::vector<std::string> records;
  for (int small = 0; small < 120000; ++small)
    records.push_back(plain_record(1, std::string(1, tag_byte(3, 0)) + integer(small)));
  records.push_back(plain_record(1, string_item(tag_byte(1, 1), std::string(700 << 10, 'w'))));
  const std::string before_damage = guide_of(records);
  records.clear();
  for (int small = 0; small < 20000; ++small)
    records.push_back(plain_record(1, std::string(1, tag_byte(3, 0)) + integer(small)));
  const std::string after_damage = guide_of(records).substr(1);
  const std::string negative_string_length = plain_record(1, std::string(1, tag_byte(1, 1)) + integer(-1));
  scratch_dir dir;
  dir.write("schema.txt", large_schema);
  dir.write("guide.bin", before_damage + after_damage);
  const size_t listing_size = dump_in(dir).out.size();
  struct {
    const char* name;
    std::string guide;
    rlim_t file_size_limit;
    const char* message;
  } const cases[] = {
      {"a record the walk stops at", before_damage + negative_string_length + after_damage, 0, ""},
      {"a failed write", before_damage + after_damage, listing_size - (2 << 20),
       "recdump: standard output: File too large\n"},
  };
  for (const auto& c : cases) {
    run_options how;
    how.cwd = dir.path();
    how.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
    how.stdout_path = (dir / "listing.txt").string();
    how.file_size_limit = c.file_size_limit;
    how.input_held_open = true;
    how.kill_after_ms = 20000;
    const run_result r = run({recdump_path(), "-"}, c.guide, how);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.message) << c.name;
  }
}

}  // namespace
