// recpack: packs a listing, or with --json the JSON Lines of recdump --json,
// read from a file or standard input, into the guide file it describes,
// written on standard output or, with -o, to a file.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "chunked_pack.h"
#include "command_line.h"
#include "data_files.h"
#include "findings.h"
#include "guidefile/encoder.h"
#include "io.h"
#include "json_pack.h"
#include "listing.h"
#include "output.h"
#include "progress.h"
#include "schema_file.h"

using namespace guidefile;

namespace {

// One line for each option, in the order of the manual, then the operand.
void usage() {
  std::fputs(
      "usage: recpack [options]\n"
      " -v              accepted and may be repeated; changes nothing\n"
      " -c              refuse every line that does not pack as it reads\n"
      " -o FILE         write to FILE, replaced only once the whole listing has packed\n"
      " --json          read JSON Lines as recdump --json prints them, not a listing\n"
      " --no-progress   show no progress line, even on a terminal\n"
      " --schema FILE   read the schema from FILE, not KAPLO_SCHEMA or schema.txt\n"
      " -h, --help      show this help\n"
      " --version       show the version\n"
      " [listing]       the listing to read; standard input without one, or for -\n",
      stdout);
}

// The line being packed in order, which the encoder names after its call too.
listing_piece line;

// The next line, in order; false at the end of the listing.
[[gnu::always_inline]] inline bool pack_next_line(encoder& packer) {
  if (!next_listing_line(line)) return false;
  settle(packer, packer.encode_line(line));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_descriptors();
  install_stop_signals(nullptr);
  const char* output_path = nullptr;
  bool check = false;
  bool json = false;
  for (int option; (option = getopt_long(argc, argv, "cvho:", LONG_OPTIONS, nullptr)) != -1;) {
    switch (option) {
      case JSON_OPTION: json = true; break;
      case 'c': check = true; break;
      case NO_PROGRESS_OPTION: turn_progress_off(); break;
      case 'v': break;
      case 'o': output_path = optarg; break;
      case HELP_OPTION: usage(); return 0;
      case VERSION_OPTION: print_version("recpack"); return 0;
      case SCHEMA_OPTION: choose_schema_path(optarg); break;
      default: usage(); return 1;
    }
  }
  if (argc - optind > 1) {
    extra_operand("recpack", argv[optind + 1]);
    usage();
    return 1;
  }
#ifndef RECPACK_PACKS_JSON
  if (json) hand_json_run_over(argv);
#endif
  load_schema(schema_path(), {"recpack", check});
  open_listing(optind < argc ? argv[optind] : nullptr);
  if (output_path && std::string_view(output_path) != "-") output_to_file(output_path);
  widen_pipe(listing_descriptor());
  widen_pipe(STDOUT_FILENO);
  start_progress("recpack", bytes_left_to_read(listing_descriptor()));
#ifdef RECPACK_PACKS_JSON
  if (json) return pack_json(optind < argc ? argv[optind] : nullptr);
#endif
  // strict: the reading of recpack -c, which refuses every line whose
  // meaning the lenient reading would change, drop or guess. Layout is not
  // data: indentation, empty lines and comment lines stay as they are read.
  data_files files(false);
  // Made in place and never destroyed, as the run ends at exit: an object
  // on the stack with a destructor would bring in the C++ runtime's
  // exception support, and the emergency pool it takes from the heap at
  // start-up.
  alignas(encoder) static unsigned char packer_space[sizeof(encoder)];
  encoder& packer = *new (packer_space) encoder(schema_names(), {.strict = check, .stop_at_guess = false},
                                                listing_read_on(), files);
  if (!check && worth_chunking()) {
    pack_in_chunks(packer, pack_next_line);
  } else {
    while (pack_next_line(packer)) {
    }
  }
  settle_end(packer, check || writes_to_file());
  flush_guide();
  commit_output();
  return 0;
}
