// recdump --json | recpack --json gives every guide file back byte for byte:
// generated schemas and guide files, canonical, with wide integers, lossy
// strings, kind mismatches, mutated and cut short, and random bytes. The
// lines are checked against docs/guide-json.schema.json where Python's
// jsonschema is installed. Beside it, how many of the same files the
// listing carries, which is no part of the verdict.
//
// JSON_PROPERTY_FILES sets how many files are tried (default 400).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "generated_guide.h"
#include "guide.h"
#include "run.h"

namespace {

bool validator_installed() { return run({"python3", "-c", "import jsonschema"}).status == 0; }

TEST(JsonRoundTrip, EveryGeneratedFileComesBackByteForByte) {
  const char* count_text = std::getenv("JSON_PROPERTY_FILES");
  const int files = count_text ? std::atoi(count_text) : 400;
  const bool validating = validator_installed();
  guide_file_generator gen;
  gen.rng = prng{3400};
  scratch_dir lines_dir;
  std::string all_lines;
  int through_listing = 0;
  int through_json = 0;
  for (int i = 0; i < files; ++i) {
    if (i % 20 == 0) gen.make_schema();
    const std::string guide = gen.guide();
    scratch_dir dir;
    dir.write("schema.txt", gen.schema);
    dir.write("guide.bin", guide);
    const run_result json = dump_in(dir, {"--json"});
    run_options in_dir;
    in_dir.cwd = dir.path();
    in_dir.env.emplace("KAPLO_SCHEMA", (dir / "schema.txt").string());
    const run_result packed = run({recpack_path(), "--json"}, json.out, in_dir);
    const bool same = packed.status == 0 && packed.out == guide;
    through_json += same;
    EXPECT_TRUE(same) << "file " << i << ": " << to_hex(guide) << "\n" << json.out << packed.err;
    // The status is the listing's for the same file.
    EXPECT_EQ(json.status, dump_in(dir).status) << "file " << i << ": " << to_hex(guide);
    const run_result listing = dump_in(dir, {"-f"});
    const run_result from_listing = run({recpack_path()}, listing.out, in_dir);
    through_listing += from_listing.status == 0 && from_listing.out == guide;
    if (validating && all_lines.size() < (size_t{8} << 20)) all_lines += json.out;
  }
  std::printf("%d generated files: %d round-trip through the listing, %d through JSON\n", files,
              through_listing, through_json);
  if (!validating) GTEST_SKIP() << "python3-jsonschema is not installed: the lines were not validated";
  lines_dir.write("lines.jsonl", all_lines);
  const char* examples = std::getenv("EXAMPLES_DIR");
  ASSERT_NE(examples, nullptr) << "EXAMPLES_DIR is not set";
  const std::string schema_path = std::string(examples) + "/../docs/guide-json.schema.json";
  const run_result valid = run({"python3", "-c",
                                "import json, sys, jsonschema\n"
                                "schema = json.load(open(sys.argv[1]))\n"
                                "jsonschema.Draft202012Validator.check_schema(schema)\n"
                                "v = jsonschema.Draft202012Validator(schema)\n"
                                "for n, line in enumerate(open(sys.argv[2], encoding='utf-8'), 1):\n"
                                "  for e in v.iter_errors(json.loads(line)):\n"
                                "    print(n, e.message[:200]); sys.exit(1)\n",
                                schema_path, (lines_dir / "lines.jsonl").string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
}

}  // namespace
