// recdump: prints a guide file as its listing, and with -f writes the
// attached files it carries.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "check.h"
#include "chunked_walk.h"
#include "command_line.h"
#include "dump_options.h"
#include "extract.h"
#include "guide_input.h"
#include "guidefile/decoder.h"
#include "guidefile/format.h"
#include "io.h"
#include "json_view.h"
#include "listing_printer.h"
#include "output.h"
#include "progress.h"
#include "report.h"
#include "schema_file.h"
#include "truncation.h"
#include "walks.h"

using namespace guidefile;

dump_options options;

namespace {

bool guarding = false;  // the guard's pass is under way
// The record being decoded, as the line that stops the walk names it.
int64_t record_offset = 0;

// One line for each option, in the order of the manual, then the operand.
void usage() {
  std::fputs(
      "usage: recdump [options] <file>\n"
      " -v              increase verbosity\n"
      " -f              save file contents\n"
      " -c              check that the listing packs back into the same guide file\n"
      " --json          print JSON Lines that keep every byte, not the listing\n"
      " --line-buffered write each line as soon as it is complete\n"
      " --no-progress   show no progress line, even on a terminal\n"
      " --schema FILE   read the schema from FILE, not KAPLO_SCHEMA or schema.txt\n"
      " -h, --help      show this help\n"
      " --version       show the version\n"
      " <file>          the guide file; - for standard input\n",
      stdout);
}

// The records of a stream from the one at from on, up to to or the end of
// the stream, each read in as the walk comes to it.
template <typename Sink>
[[gnu::noinline]] int64_t walk_streamed_records(int64_t from, int64_t to, Sink& sink) {
  const schema& names = loaded_schema();
  int64_t offset = from;
  while (offset < to && guide_reaches(static_cast<size_t>(offset))) {
    walked_up_to(static_cast<size_t>(offset));
    note_progress(static_cast<uint64_t>(offset));
    record_offset = offset + int64_t{RECORD_LENGTH_SIZE};
    const record_result walked =
        stream_detail::read_streamed_record(guide_stream(), static_cast<size_t>(offset), names, sink);
    if (walked.fault != walk_fault::none) stop_walk(walk_fault_text(walked.fault));
    offset = static_cast<int64_t>(walked.next);
  }
  return offset;
}

// The records from the one at from on, up to to; returns the offset after
// the last. A record that cannot be read to its end stops the run.
template <typename Sink>
int64_t walk_records(std::span<const uint8_t> file, int64_t from, int64_t to, Sink& sink) {
  if (guide_streamed()) return walk_streamed_records(from, to, sink);
  const schema& names = loaded_schema();
  int64_t offset = from;
  while (offset < to) {
    record_offset = offset + int64_t{RECORD_LENGTH_SIZE};
    const record_result walked = decode_record(file, static_cast<size_t>(offset), names, sink);
    if (walked.fault != walk_fault::none) stop_walk(walk_fault_text(walked.fault));
    offset = static_cast<int64_t>(walked.next);
    note_progress(static_cast<uint64_t>(offset));
  }
  return offset;
}

template <typename Sink>
void walk_file(std::span<const uint8_t> file, Sink& sink) {
  sink.guide_type(file[0]);
  walk_records(file, int64_t{FIRST_RECORD}, guide_end(), sink);
}

dump_sink plain_dump() { return {loaded_schema(), options.verbose, options.save_files}; }

int64_t dump_records_in_order(std::span<const uint8_t> file, int64_t from, int64_t to) {
  dump_sink sink = plain_dump();
  return walk_records(file, from, to, sink);
}

// Only the plain dump in blocks is spread over threads: saves and the guard
// go in the file's order, and where each line leaves at once there is
// nothing to gain.
bool dumping_in_chunks(std::span<const uint8_t> file) {
  return !options.save_files && !options.check_round_trip && lines_leave_in_blocks() && worth_chunking(file);
}

// The plain dump, spread over threads where that is worth it.
void dump(std::span<const uint8_t> file) {
  dump_sink sink = plain_dump();
  if (!dumping_in_chunks(file)) return walk_file(file, sink);
  sink.guide_type(file[0]);
  // A file that shrank under the walk is named at its last record, as the
  // walk in order names it.
  const int64_t last =
      walk_in_chunks(file, int64_t{FIRST_RECORD}, decode_record_in_chunk, dump_records_in_order);
  if (last >= 0) record_offset = last + int64_t{RECORD_LENGTH_SIZE};
}

// Whether the guard judges each line as the walk prints it.
bool guard_while_printing() { return options.check_round_trip && !options.save_files; }

// The guard's pass, once the listing is out; true when the round trip is
// exact. The guarded walks are kept out of the plain one, so that the
// compiler inlines into that much as it did before there was a guard; not
// cold, which would build them for size.
[[gnu::noinline]] bool guard() {
  guarding = true;
  // A second walk of the same bytes, counted from the start again.
  start_progress("recdump", static_cast<int64_t>(guide_bytes().size()));
  guard_pass_sink sink(loaded_schema(), options.verbose);
  walk_file(guide_bytes(), sink);
  return check_finish();
}

[[gnu::noinline]] void dump_guarded(std::span<const uint8_t> file) {
  guarded_dump_sink sink(loaded_schema(), options.verbose);
  walk_file(file, sink);
}

// Whether the round trip is exact, once the guard has looked; true without -c.
bool round_trip_exact = true;

// A guide file cut short inside its last page reads as zeros there without
// a fault, so its size is asked once the walk is done, and after the guard.
void walk_guide_file(std::span<const uint8_t> file) {
  if (guard_while_printing()) {
    dump_guarded(file);
    if (guide_file_shrank()) guide_changed();
    round_trip_exact = check_finish();
    return;
  }
  dump(file);
  if (guide_file_shrank()) guide_changed();
  if (!options.check_round_trip) return;
  flush_listing();
  round_trip_exact = guard();
  if (guide_file_shrank()) guide_changed();
}

}  // namespace

void stop_walk(const char* reason) {
  abandon_save();
  if (options.json) json_walk_stopped(reason);
  // A guide file that changed under the walk cannot be judged: the guard's
  // own reads of it would only fault again.
  const bool changed = std::string_view(reason) == GUIDE_CHANGED;
  if (guarding) {
    check_walk_stopped(reason);
    if (!changed) check_finish();
    end_run();
  }
  drop_partial_line();
  emit<form::walk_stopped>(record_offset, std::string_view(reason));
  if (options.check_round_trip && !changed) {
    if (guard_while_printing()) {
      check_walk_stopped(reason);
      check_finish();
    } else {
      // The guard's pass stops at this same place, through the test above.
      flush_listing();
      guard();
    }
  }
  end_run();
}

namespace {

constexpr int LINE_BUFFERED_OPTION = NO_PROGRESS_OPTION + 1;
constexpr struct option RECDUMP_OPTIONS[] = {
    LONG_OPTIONS[0],
    LONG_OPTIONS[1],
    LONG_OPTIONS[2],
    LONG_OPTIONS[3],
    LONG_OPTIONS[4],
    {"line-buffered", no_argument, nullptr, LINE_BUFFERED_OPTION},
    {nullptr, 0, nullptr, 0},
};
static_assert(std::size(LONG_OPTIONS) == 6, "every shared long option is in recdump's table");

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_descriptors();
  install_stop_signals(write_pending_at_stop);
  bool line_buffered = false;
  for (int option; (option = getopt_long(argc, argv, "vhfc", RECDUMP_OPTIONS, nullptr)) != -1;) {
    switch (option) {
      case 'v': ++options.verbose; break;
      case LINE_BUFFERED_OPTION: line_buffered = true; break;
      case 'f': options.save_files = true; break;
      case 'c': options.check_round_trip = true; break;
      case JSON_OPTION: options.json = true; break;
      case NO_PROGRESS_OPTION: turn_progress_off(); break;
      case HELP_OPTION: usage(); return 0;
      case VERSION_OPTION: print_version("recdump"); return 0;
      case SCHEMA_OPTION: choose_schema_path(optarg); break;
      default: usage(); return 1;
    }
  }
  if (optind >= argc) {
    std::fputs("usage: recdump <file>\n", stdout);
    return 1;
  }
  if (argc - optind > 1) {
    extra_operand("recdump", argv[optind + 1]);
    usage();
    return 1;
  }
  if (options.json && options.check_round_trip) {
    std::fputs("recdump: -c judges the listing; --json always keeps every byte\n", stderr);
    return 1;
  }
  start_listing(line_buffered);
  load_schema(schema_path(), {"recdump"});
  if (options.save_files || options.check_round_trip) keep_own_files();

  open_guide_file(argv[optind], options.check_round_trip);
  start_progress("recdump", guide_total());
  if (options.json) {
    walk_watched(guide_bytes(), [](std::span<const uint8_t> file) {
      dump_json(file);
      if (guide_file_shrank()) guide_changed();
    });
    return extraction_failed() ? 1 : 0;
  }
  if (options.check_round_trip) check_start(argv[optind]);
  walk_watched(guide_bytes(), walk_guide_file);
  return extraction_failed() || !round_trip_exact ? 1 : 0;
}
