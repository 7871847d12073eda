// recpack: packs a listing read on standard input into the guide file it
// describes, written on standard output.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "decimal.h"
#include "items.h"
#include "listing.h"
#include "listing_line.h"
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

void dispatch(std::string_view text, bool whole) {
  switch (classify_line(text)) {
    case line_kind::skipped: return;
    case line_kind::guide_type: return guide_type_line(text);
    case line_kind::record_end: return end_record();
    case line_kind::subrecord: return start_subrecord(text);
    case line_kind::item: return add_item(text, whole);
    case line_kind::subrecord_end: return end_subrecord();
    case line_kind::record: return start_record(text);
  }
}

void guide_encode() {
  char buffer[LINE_BUFFER];
  for (listing_line line; next_listing_line(buffer, line);) dispatch(line.text, line.whole);
  end_of_listing();
}

}  // namespace

int main(int argc, char** argv) {
  for (int option; (option = getopt(argc, argv, "vh")) != -1;) {
    if (option != 'v') {
      usage();
      return 1;
    }
  }
  load_schema(schema_path());
  guide_encode();
  finish_output();
  return 0;
}
