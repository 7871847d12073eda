// recpack: packs a listing read on standard input into the guide file it
// describes, written on standard output or, with -o, to a file.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "chunked_pack.h"
#include "command_line.h"
#include "guidefile/decimal.h"
#include "guidefile/fields.h"
#include "io.h"
#include "items.h"
#include "listing.h"
#include "guidefile/listing_forms.h"
#include "guidefile/listing_line.h"
#include "output.h"
#include "record.h"
#include "schema_file.h"

using namespace guidefile;

namespace {

// One line for each option, in the order of the manual, then the operand.
void usage() {
  std::fputs(
      "usage: recpack [options]\n"
      " -v              increase verbosity\n"
      " -c              refuse every line that does not pack as it reads\n"
      " -o FILE         write to FILE, replaced only once the whole listing has packed\n"
      " --schema FILE   read the schema from FILE, not KAPLO_SCHEMA or schema.txt\n"
      " -h, --help      show this help\n"
      " --version       show the version\n"
      " [listing]       the listing to read; standard input without one, or for -\n",
      stdout);
}

// With -c, one guide-type line, exactly its words, "=" and N from 0 to 255.
void check_guide_type_line(std::string_view line) {
  if (const int64_t first = guide_type_line_number()) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "second guide-type line (the first is line %lld)",
                  static_cast<long long>(first));
    parse_error(reason);
  }
  if (!line.starts_with(GUIDE_TYPE_PREFIX))
    parse_error(not_beginning_with("guide-type line", GUIDE_TYPE_PREFIX));
  read_plain_byte(text_from(line, GUIDE_TYPE_PREFIX.size()));
}

// Without -c, a guide-type line that is not the one line of its form before
// the first record, its number from 0 to 255, is said to be so, with the
// byte it writes.
void warn_guide_type_line(std::string_view line, std::string_view number, int32_t value) {
  if (const int64_t first = guide_type_line_number()) {
    warn_guess("second guide-type line (the first is line %lld): its byte %d is written too",
               static_cast<long long>(first), value & 0xFF);
  } else if (const int64_t record = first_record_line_number()) {
    warn_guess("guide-type line after the first record (line %lld): the output is not a guide file",
               static_cast<long long>(record));
  } else if (!line.starts_with(GUIDE_TYPE_PREFIX)) {
    warn_guess("%s: its byte packed as %d", not_beginning_with("guide-type line", GUIDE_TYPE_PREFIX),
               value & 0xFF);
  }
  read_lenient_byte(number);
}

template <bool strict>
void guide_type_line(std::string_view line, [[maybe_unused]] bool whole) {
  // Where it stands among the records is for the packing in order to say.
  give_up_if_ahead();
  if constexpr (strict) {
    check_line_ends(whole);
    check_guide_type_line(line);
  }
  // The character after the words stands where the "=" is written and is
  // skipped whatever it is.
  const std::string_view number = text_from(line, GUIDE_TYPE_PREFIX.size());
  const int32_t value = read_decimal(number);
  if constexpr (!strict) warn_guide_type_line(line, number, value);
  write_guide_type(value);
}

// The first test that holds decides what a line is. Each handler is told
// whether the line was read whole: with -c only a string may run on past a
// read, as its reader takes the rest of its line.
template <bool strict>
void dispatch(std::string_view text, bool whole) {
  size_t colon = 0;
  switch (classify_line(text, colon)) {
    case line_kind::skipped:
      if constexpr (strict) check_line_ends(whole);  // the rest would be read as a line
      return;
    case line_kind::guide_type: return guide_type_line<strict>(text, whole);
    case line_kind::record_end: return end_record<strict>(text, whole);
    case line_kind::subrecord: return start_subrecord<strict>(text, whole);
    case line_kind::item: return add_item<strict>(text, colon, whole);
    case line_kind::subrecord_end: return end_subrecord<strict>(text, whole);
    case line_kind::record: return start_record<strict>(text, whole);
  }
}

// strict: the reading of recpack -c, which refuses every line whose meaning
// the lenient reading would change, drop or guess. Layout is not data:
// indentation, empty lines and comment lines stay as they are read.
template <bool strict>
void pack_line(const listing_line& line) {
  if constexpr (strict) {
    check_piece(line);
  } else if (!piece_is_plain(line)) [[unlikely]] {
    warn_piece(line);
  }
  dispatch<strict>(line.text, line.whole);
}

template <bool strict>
void guide_encode() {
  for (listing_line line; next_listing_line(line);) pack_line<strict>(line);
}

// The lenient reading, a line at a time, for a packing spread over threads.
bool pack_next_line() {
  listing_line line;
  if (!next_listing_line(line)) return false;
  pack_line<false>(line);
  return true;
}

// A worker's chunk, line by line while each is plain and whole, as the
// packing in order would read it; the progress is noted between records.
void pack_ahead(std::span<const char> chunk, chunk_progress& progress) {
  const char* at = chunk.data();
  const char* const end = at + chunk.size();
  int64_t lines = 0;
  while (const auto* line_feed =
             static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) {
    const std::string_view text(at, static_cast<size_t>(line_feed - at));
    if (text.ends_with('\r')) return;
    if (text.size() < LINE_PIECE) {
      dispatch<false>(text, true);
    } else {
      // Its first piece, as a read gives it: only a string's item line reads
      // on past it, and anything else longer is read in order.
      const std::string_view piece = text_first(text, LINE_PIECE);
      if (classify_line(piece) != line_kind::item) return;
      take_line_ahead(text);
      dispatch<false>(piece, false);
    }
    ++lines;
    at = line_feed + 1;
    if (!record_open()) {
      const size_t packed = records_packed();
      progress = {static_cast<size_t>(at - chunk.data()), lines, packed, packed > 0 ? current_type() : 0,
                  latest_string_in_chunk()};
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  install_stop_signals(nullptr);
  const char* output_path = nullptr;
  bool check = false;
  for (int option; (option = getopt_long(argc, argv, "cvho:", LONG_OPTIONS, nullptr)) != -1;) {
    switch (option) {
      case 'c': check = true; break;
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
  load_schema(schema_path(), {"recpack", check});
  open_listing(optind < argc ? argv[optind] : nullptr);
  if (output_path && std::string_view(output_path) != "-") output_to_file(output_path);
  widen_pipe(listing_descriptor());
  widen_pipe(STDOUT_FILENO);
  if (check) {
    guide_encode<true>();
  } else if (worth_chunking()) {
    pack_in_chunks(pack_ahead, pack_next_line);
  } else {
    guide_encode<false>();
  }
  end_of_listing(check || writes_to_file());
  report_warnings_not_shown();
  finish_output();
  return 0;
}
