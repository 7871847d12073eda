// recpack: packs a listing read on standard input into the guide file it
// describes, written on standard output.

#include "recpack.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal.h"
#include "schema.h"

int64_t line_num = 0;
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

// The handlers never change the line they are given, so the line as read
// serves as its own raw copy for the error messages.
void guide_encode() {
  char line[LINE_BUFFER];
  line_ptr = line;
  for (line_read read; (read = read_listing_line(line)) != line_read::none;) {
    ++line_num;
    std::string_view text(line, std::strlen(line));
    const bool line_ended = read == line_read::whole;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty() || text[0] == '#') continue;
    dispatch(text, line_ended);
  }
  end_of_listing();
}

// The walks below stay linear and exact, but test a key of each name first,
// its length and last two characters packed, kept apart from the text: the
// filled-in names all share one length and one prefix, and their last two
// characters tell them apart without touching any text.
uint32_t name_key(std::string_view name) {
  const size_t n = name.size();
  const uint32_t last = n > 0 ? static_cast<uint8_t>(name[n - 1]) : 0u;
  const uint32_t before_last = n > 1 ? static_cast<uint8_t>(name[n - 2]) : 0u;
  return static_cast<uint32_t>(n) << 16 | before_last << 8 | last;
}

std::array<uint32_t, MAX_TYPES> type_keys;
std::array<std::array<uint32_t, MAX_ATTRS>, MAX_TYPES> attr_keys;
std::array<bool, MAX_TYPES> attr_keys_made;

void make_type_keys() {
  for (size_t t = 0; t < MAX_TYPES; ++t) type_keys[t] = name_key(types[t]);
}

const std::array<uint32_t, MAX_ATTRS>& keys_of_row(size_t type) {
  if (!attr_keys_made[type]) {
    for (size_t a = 0; a < MAX_ATTRS; ++a) attr_keys[type][a] = name_key(attrs[type][a].name);
    attr_keys_made[type] = true;
  }
  return attr_keys[type];
}

bool same_text(std::string_view a, std::string_view b) {
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

line_read read_listing_line(char (&line)[LINE_BUFFER]) {
  return read_line_piece(line, LINE_BUFFER - 1, stdin);
}

void parse_error_at(int64_t line, const char* raw, const char* reason) {
  std::fprintf(stderr, "parse error at line %lld: %s\n\t%s\n", static_cast<long long>(line), reason, raw);
  std::exit(1);
}

void parse_error(const char* reason) { parse_error_at(line_num, line_ptr, reason); }

int match_type(std::string_view name) {
  const uint32_t key = name_key(name);
  for (auto at = type_keys.begin(); (at = std::find(at, type_keys.end(), key)) != type_keys.end(); ++at) {
    const auto t = static_cast<size_t>(at - type_keys.begin());
    if (same_text(types[t], name)) return static_cast<int>(t);
  }
  return -1;
}

int match_attr(int type, std::string_view name) {
  const uint32_t key = name_key(name);
  const auto& keys = keys_of_row(static_cast<size_t>(type));
  const attr_row& row = attrs[static_cast<size_t>(type)];
  for (auto at = keys.begin(); (at = std::find(at, keys.end(), key)) != keys.end(); ++at) {
    const auto a = static_cast<size_t>(at - keys.begin());
    if (same_text(row[a].name, name)) return static_cast<int>(a);
  }
  return MAX_ATTRS;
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
  make_type_keys();

  guide_encode();
  if (std::fflush(stdout) != 0) output_error();
  return 0;
}
