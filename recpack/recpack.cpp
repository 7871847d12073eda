// recpack: packs a listing read on standard input into the guide file it
// describes, written on standard output.

#include "recpack.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal.h"
#include "schema.h"

int line_num = 0;
const char* line_ptr = "";

namespace {

void usage() {
  std::fputs(
      "usage: recpack [options]\n"
      " -v     increase verbosity\n"
      " -h     show this help\n",
      stdout);
}

[[noreturn]] void output_error() {
  std::fprintf(stderr, "recpack: standard output: %s\n", std::strerror(errno));
  std::exit(1);
}

void write_guide_type(std::string_view line) {
  // The eleventh character stands where the "=" is written and is skipped whatever it is.
  line.remove_prefix(std::min(line.size(), size_t{11}));
  const int32_t guide_type = read_decimal(line);
  if (std::putchar(guide_type & 0xFF) == EOF) output_error();
}

void dispatch(std::string_view line, bool line_ended) {
  if (line.starts_with("Guide type")) return write_guide_type(line);
  if (line.starts_with('}')) return end_record();
  if (line.find("Subrecord ") != std::string_view::npos) return start_subrecord(line);
  if (line.find(':') != std::string_view::npos) return add_item(line, line_ended);
  if (line.ends_with('}')) return end_subrecord();
  start_record(line);
}

void guide_encode() {
  char raw[LINE_BUFFER];
  line_ptr = raw;
  char line[LINE_BUFFER];
  while (read_listing_line(line)) {
    ++line_num;
    const size_t length = std::strlen(line);
    std::memcpy(raw, line, length + 1);
    std::string_view text(line, length);
    const bool line_ended = text.ends_with('\n');
    if (line_ended) text.remove_suffix(1);
    if (text.empty() || text[0] == '#') continue;
    dispatch(text, line_ended);
  }
  end_of_listing();
}

}  // namespace

bool read_listing_line(char (&line)[LINE_BUFFER]) {
  return std::fgets(line, LINE_BUFFER - 1, stdin) != nullptr;
}

void parse_error_at(int line, const char* raw, const char* reason) {
  std::fprintf(stderr, "parse error at line %d: %s\n\t%s\n", line, reason, raw);
  std::exit(1);
}

void parse_error(const char* reason) { parse_error_at(line_num, line_ptr, reason); }

int match_type(std::string_view name) {
  for (int t = 0; t < MAX_TYPES; ++t) {
    if (types[static_cast<size_t>(t)] == name) return t;
  }
  return -1;
}

int match_attr(int type, std::string_view name) {
  const auto& row = attrs[static_cast<size_t>(type)];
  for (int a = 0; a < MAX_ATTRS; ++a) {
    if (row[static_cast<size_t>(a)].name == name) return a;
  }
  return MAX_ATTRS;
}

bool fields::next(std::string_view& field) {
  const size_t start = rest_.find_first_not_of(separator_);
  if (start == std::string_view::npos) return false;
  const size_t end = std::min(rest_.find(separator_, start), rest_.size());
  field = {rest_.data() + start, end - start};
  rest_.remove_prefix(end);
  return true;
}

void write_output(std::span<const uint8_t> bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) output_error();
}

int main(int argc, char** argv) {
  for (int option; (option = getopt(argc, argv, "vh")) != -1;) {
    if (option != 'v') {
      usage();
      return 1;
    }
  }
  const char* schema = std::getenv("KAPLO_SCHEMA");
  load_schema(schema ? schema : "schema.txt");

  guide_encode();
  if (std::fflush(stdout) != 0) output_error();
  return 0;
}
