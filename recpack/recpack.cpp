// recpack: packs a listing read on standard input into the guide file it
// describes, written on standard output or, with -o, to a file.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "command_line.h"
#include "decimal.h"
#include "items.h"
#include "listing.h"
#include "output.h"
#include "record.h"
#include "schema.h"

namespace {

void usage() {
  std::fputs(
      "usage: recpack [options]\n"
      " -v     increase verbosity\n"
      " -h     show this help\n",
      stdout);
}

void guide_type_line(std::string_view line) {
  // The eleventh character stands where the "=" is written and is skipped whatever it is.
  line.remove_prefix(std::min(line.size(), size_t{11}));
  write_guide_type(read_decimal(line));
}

// The first test that holds decides what a line is.
void dispatch(std::string_view text, bool whole) {
  if (text.starts_with("Guide type")) return guide_type_line(text);
  if (text.starts_with('}')) return end_record();
  if (text.find("Subrecord ") != std::string_view::npos) return start_subrecord(text);
  if (const size_t colon = text.find(':'); colon != std::string_view::npos)
    return add_item(text, colon, whole);
  if (text.ends_with('}')) return end_subrecord();
  start_record(text);
}

void guide_encode() {
  char buffer[LINE_BUFFER];
  for (listing_line line; next_listing_line(buffer, line);) {
    if (line.text.empty() || line.text[0] == '#') continue;
    dispatch(line.text, line.whole);
  }
  end_of_listing();
}

}  // namespace

int main(int argc, char** argv) {
  const char* output_path = nullptr;
  for (int option; (option = getopt_long(argc, argv, "vho:", LONG_OPTIONS, nullptr)) != -1;) {
    switch (option) {
      case 'v': break;
      case 'o': output_path = optarg; break;
      case HELP_OPTION: usage(); return 0;
      case VERSION_OPTION: print_version("recpack"); return 0;
      default: usage(); return 1;
    }
  }
  if (argc - optind > 1) {
    usage();
    return 1;
  }
  load_schema(schema_path());
  open_listing(optind < argc ? argv[optind] : nullptr);
  if (output_path) output_to_file(output_path);
  guide_encode();
  finish_output();
  return 0;
}
