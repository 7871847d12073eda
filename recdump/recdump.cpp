// recdump: prints a guide file as its listing, and with -f writes the
// attached files it carries.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "check.h"
#include "chunked_walk.h"
#include "command_line.h"
#include "cursor.h"
#include "extract.h"
#include "format.h"
#include "grown_buffer.h"
#include "io.h"
#include "listing_forms.h"
#include "output.h"
#include "report.h"
#include "schema.h"
#include "truncation.h"
#include "varint.h"

namespace {

// What the decoder prints: the listing's lines, then its own diagnostics,
// which are no part of the listing.
namespace format {
constexpr line_format guide_type = listing_form::guide_type;
constexpr line_format record = listing_form::record;
constexpr line_format record_item_indent = listing_form::record_item_indent;
constexpr line_format subrecord = listing_form::subrecord;
constexpr line_format subrecord_item_indent = listing_form::subrecord_item_indent;
constexpr line_format int_item = listing_form::int_item;
constexpr line_format string_item = listing_form::string_item;
constexpr line_format link_item_with_subnumber = listing_form::link_item_with_subnumber;
constexpr line_format link_item = listing_form::link_item;
constexpr line_format file_item = listing_form::file_item;
constexpr line_format subrecord_end = listing_form::subrecord_end;
constexpr line_format record_end = listing_form::record_end;
constexpr line_format line_goes_on = "";

constexpr line_format record_position = "\n# Record at 0x%x of size %d\n";
constexpr line_format tag_prefix = "[%02x:%d/%d] ";
constexpr line_format kind_mismatch = "BAD ATTRIBUTE %d ";
constexpr line_format decoded_length = "ERROR: decoded %d bytes (should be %d)\n";
constexpr line_format walk_stopped = "ERROR: record at 0x%x: %s\n";
}  // namespace format

int verbose = 0;
bool save_files = false;
bool check_round_trip = false;
bool guarding = false;  // the guard's pass is under way

std::span<const uint8_t> guide_file;

// The record being decoded, as the record-position line names it.
int64_t record_offset = 0;

// The value of the latest string item anywhere in the file: it names the
// attached files that follow it. A view into the mapping, which outlives it.
std::optional<std::string_view> last_string;

// One line for each option, in the order of the manual, then the operand.
void usage() {
  std::fputs(
      "usage: recdump [options] <file>\n"
      " -v              increase verbosity\n"
      " -f              save file contents\n"
      " -c              check that the listing packs back into the same guide file\n"
      " --line-buffered write each line as soon as it is complete\n"
      " --schema FILE   read the schema from FILE, not KAPLO_SCHEMA or schema.txt\n"
      " -h, --help      show this help\n"
      " --version       show the version\n"
      " <file>          the guide file; - for standard input\n",
      stdout);
}

padded_text type_name(int64_t type) {
  if (type >= 0 && type < MAX_TYPES) return {types[static_cast<size_t>(type)]};
  return {unknown_name(static_cast<uint32_t>(type))};
}

// Types past the tables have no schema: their attributes are unnamed ints.
const attr_def& attr_slot(int type, int attr) {
  const attr_row& row = type < MAX_TYPES ? attrs[static_cast<size_t>(type)] : unnamed_attr_row();
  return row[static_cast<size_t>(attr)];
}

std::string_view up_to_zero(std::span<const uint8_t> text) {
  const auto* chars = reinterpret_cast<const char*>(text.data());
  const void* zero = std::memchr(chars, 0, text.size());
  return {chars, zero ? static_cast<size_t>(static_cast<const char*>(zero) - chars) : text.size()};
}

// The walk is built four times. The plain dump prints the listing and
// saves the attached files, with no test of -c to pay for on any line. The
// guard judges each line as it prints it; with -f, whose saves change the
// folder that the guard looks at, it judges on a pass of its own once the
// saves are done, and prints nothing there. A worker of a plain dump spread
// over threads puts one chunk's lines into its own buffer, and keeps none of
// the state that goes from one record to the next: that is for the walks in
// the file's order.
enum class walk { dump, guard, dump_and_guard, dump_chunk };
constexpr bool prints(walk how) { return how != walk::guard; }
constexpr bool checks(walk how) { return how == walk::guard || how == walk::dump_and_guard; }
constexpr bool in_order(walk how) { return how != walk::dump_chunk; }

// Where the worker on this thread puts its chunk's lines.
thread_local chunk_lines* worker_lines = nullptr;

// The guard counts the lines that the walk prints, so that each of its
// reasons can name its line of the listing. Of the texts a line is made of,
// only a string's value can hold a line feed: names come from the schema
// file's lines, which end at one. Strings seldom hold a line feed, so most
// take one search that finds none.
int64_t line_feeds(std::string_view text) {
  if (text.empty()) return 0;
  int64_t count = 0;
  const char* const end = text.data() + text.size();
  for (const char* at = text.data();
       (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))); ++at)
    ++count;
  return count;
}
constexpr int64_t line_feeds(padded_text) { return 0; }
constexpr int64_t line_feeds(int64_t) { return 0; }

template <walk how, line_format F, typename... Args>
void print(Args... args) {
  constexpr auto format_line_feeds = static_cast<int64_t>(std::count(F.text, F.text + F.view().size(), '\n'));
  if constexpr (checks(how)) check_lines((format_line_feeds + ... + line_feeds(args)));
  if constexpr (!in_order(how)) {
    emit_into<F>(*worker_lines, args...);
  } else if constexpr (prints(how)) {
    emit<F>(args...);
  }
}

template <walk how>
int32_t grab_int(cursor& at, int_field what) {
  if constexpr (checks(how)) {
    const int64_t from = at.position();
    const int32_t value = at.grab_int();
    const std::span<const uint8_t> bytes = at.bytes_since(from);
    if (!read_in_writer_form(static_cast<int>(bytes.size()), bytes[0], value)) check_int(bytes, value, what);
    return value;
  } else {
    return at.grab_int();
  }
}

template <walk how>
std::span<const uint8_t> grab_string(cursor& at) {
  const int32_t length = grab_int<how>(at, int_field::string_length);
  if (length < 0) decode_error("negative string length");
  return at.grab_bytes(length);
}

template <walk how, line_format start>
void decode_string_item(cursor& at, padded_text name) {
  const std::span<const uint8_t> bytes = grab_string<how>(at);
  if constexpr (checks(how)) check_string(bytes, name.text.size());
  const std::string_view text = up_to_zero(bytes);
  if constexpr (in_order(how)) last_string = text;
  print<how, joined<start, format::string_item>()>(name, text);
  if constexpr (prints(how) && in_order(how)) {
    if (save_files) rename_tmpfile(text);
  }
}

template <walk how, line_format start>
void decode_link_item(cursor& at, padded_text name) {
  const int32_t link_type = grab_int<how>(at, int_field::link_type);
  if constexpr (checks(how)) check_link_type(link_type);
  const int32_t link_number = grab_int<how>(at, int_field::link_number);
  if (link_number == 1) {
    const int32_t subnumber = grab_int<how>(at, int_field::link_subnumber);
    print<how, joined<start, format::link_item_with_subnumber>()>(name, type_name(link_type), link_number,
                                                                  subnumber);
  } else {
    print<how, joined<start, format::link_item>()>(name, type_name(link_type), link_number);
  }
}

template <walk how, line_format start>
void decode_file_item(cursor& at, padded_text name, int64_t record_end) {
  const int32_t form = grab_int<how>(at, int_field::file_form);
  const int32_t block_size = grab_int<how>(at, int_field::block_size);
  const int32_t block_count = form == 2 ? grab_int<how>(at, int_field::block_count) : 1;
  const int64_t size = int64_t{block_count} * block_size;
  if (size < 0) decode_error("negative file size");
  const std::span<const uint8_t> contents = at.grab_bytes(size);
  if constexpr (checks(how)) check_file(form, block_count, contents, last_string);
  print<how, joined<start, format::file_item>()>(name, block_count, block_size);
  if constexpr (prints(how) && in_order(how)) {
    // A reader of the listing sees how far the walk has come during a long save.
    if (save_files) {
      flush_listing();
      save_file(last_string.value_or(TMPFILE_NAME), contents, at.position() <= record_end);
    }
  }
}

template <walk how, line_format start>
void decode_value(cursor& at, int32_t kind, padded_text name, int64_t record_end) {
  switch (kind) {
    case KIND_INT:
      print<how, joined<start, format::int_item>()>(name, grab_int<how>(at, int_field::value));
      break;
    case KIND_STRING: decode_string_item<how, start>(at, name); break;
    case KIND_OBJECT: decode_link_item<how, start>(at, name); break;
    case KIND_FILE: decode_file_item<how, start>(at, name, record_end); break;
  }
}

// Most item lines are the indent, the name and the value: those are put
// together as one line. The rare ones with more between the indent and the
// name go piece by piece.
template <walk how, line_format indent>
void decode_item(cursor& at, int type, uint8_t tag, int64_t record_end) {
  const int attr = tag_attr(tag);
  const int32_t kind = tag_kind(tag);
  const attr_def& slot = attr_slot(type, attr);
  if constexpr (checks(how)) check_item(type, attr, kind, slot);
  const padded_text name{slot.name};
  if (verbose < 2 && kind == slot.kind) return decode_value<how, indent>(at, kind, name, record_end);

  print<how, indent>();
  if (verbose >= 2) print<how, format::tag_prefix>(tag, int32_t{attr}, kind);
  if (kind != slot.kind) print<how, format::kind_mismatch>(slot.kind);
  decode_value<how, format::line_goes_on>(at, kind, name, record_end);
}

template <walk how>
void decode_subrecord(cursor& at, int64_t record_end) {
  const uint8_t type = at.grab_byte();
  if constexpr (checks(how)) check_subrecord(type);
  const int32_t number = grab_int<how>(at, int_field::subrecord_integer);
  print<how, format::subrecord>(type_name(type), number);
  while (at.position() < record_end && !at.at_zero()) {
    const uint8_t tag = at.grab_byte();
    decode_item<how, format::subrecord_item_indent>(at, type, tag, record_end);
  }
  print<how, format::subrecord_end>();
}

template <walk how>
void prog_decode(cursor at, int32_t length) {
  const int64_t start = at.position();
  const int64_t end = start + length;
  const uint8_t header = at.grab_byte();
  const int32_t type_value = grab_int<how>(at, int_field::record_type);
  if constexpr (checks(how)) check_record_type(type_value);
  const int type = type_value & 0xFF;
  const int32_t first = grab_int<how>(at, int_field::first_header);
  const int32_t second = grab_int<how>(at, int_field::second_header);
  print<how, format::record>(type_name(type), header, first, second);

  [[maybe_unused]] bool terminated = false;
  while (at.position() < end) {
    const uint8_t tag = at.grab_byte();
    if (tag != 0) {
      decode_item<how, format::record_item_indent>(at, type, tag, end);
    } else if (at.position() < end) {
      decode_subrecord<how>(at, end);
    } else if constexpr (checks(how)) {
      terminated = true;
    }
  }
  const int64_t consumed = at.position() - start;
  if constexpr (checks(how)) check_record_end(terminated, consumed, length);
  if (consumed != length) print<how, format::decoded_length>(consumed, int64_t{length});
  print<how, format::record_end>();
}

// The record whose length field stands at offset; returns the offset after it.
template <walk how>
int64_t decode_record(std::span<const uint8_t> file, int64_t offset) {
  if constexpr (in_order(how)) record_offset = offset + int64_t{RECORD_LENGTH_SIZE};
  if constexpr (checks(how)) check_record(record_offset);
  if (file.size() - static_cast<size_t>(offset) < RECORD_LENGTH_SIZE)
    decode_error("length field runs past the end of the file");
  const int32_t length =
      read_record_length(file.subspan(static_cast<size_t>(offset)).first<RECORD_LENGTH_SIZE>());
  offset += int64_t{RECORD_LENGTH_SIZE};
  if (verbose >= 1) print<how, format::record_position>(offset, length);
  if (length < 0) decode_error("negative record length");
  if (length > static_cast<int64_t>(file.size()) - offset) decode_error("runs past the end of the file");
  prog_decode<how>(cursor(file, offset), length);
  return offset + length;
}

template <walk how>
void guide_decode(std::span<const uint8_t> file) {
  print<how, format::guide_type>(file[0]);
  for (int64_t offset = 1; offset < static_cast<int64_t>(file.size());)
    offset = decode_record<how>(file, offset);
}

int64_t decode_record_in_worker(std::span<const uint8_t> file, int64_t offset, chunk_lines& lines) {
  worker_lines = &lines;
  return decode_record<walk::dump_chunk>(file, offset);
}

int64_t decode_record_in_order(std::span<const uint8_t> file, int64_t offset) {
  return decode_record<walk::dump>(file, offset);
}

// Only the plain dump in blocks is spread over threads: saves and the guard
// go in the file's order, and where each line leaves at once there is
// nothing to gain.
bool dumping_in_chunks(std::span<const uint8_t> file) {
  return !save_files && !check_round_trip && lines_leave_in_blocks() && worth_chunking(file);
}

// The plain dump, spread over threads where that is worth it.
void dump(std::span<const uint8_t> file) {
  if (!dumping_in_chunks(file)) return guide_decode<walk::dump>(file);
  print<walk::dump, format::guide_type>(file[0]);
  // A file that shrank under the walk is named at its last record, as the
  // walk in order names it.
  record_offset =
      walk_in_chunks(file, 1, decode_record_in_worker, decode_record_in_order) + int64_t{RECORD_LENGTH_SIZE};
}

// Whether the guard judges each line as the walk prints it.
bool guard_while_printing() { return check_round_trip && !save_files; }

// The guard's pass, once the listing is out; true when the round trip is
// exact. The guarded walks are kept out of the plain one, so that the
// compiler inlines into that much as it did before there was a guard; not
// cold, which would build them for size.
[[gnu::noinline]] bool guard() {
  guarding = true;
  last_string.reset();
  guide_decode<walk::guard>(guide_file);
  return check_finish();
}

[[gnu::noinline]] void dump_guarded(std::span<const uint8_t> file) {
  guide_decode<walk::dump_and_guard>(file);
}

// Whether the round trip is exact, once the guard has looked; true without -c.
bool exact = true;

// A guide file cut short inside its last page reads as zeros there without
// a fault, so its size is asked once the walk is done, and after the guard.
void dump_and_guard(std::span<const uint8_t> file) {
  if (guard_while_printing()) {
    dump_guarded(file);
    if (guide_file_shrank()) guide_changed();
    exact = check_finish();
    return;
  }
  dump(file);
  if (guide_file_shrank()) guide_changed();
  if (!check_round_trip) return;
  flush_listing();
  exact = guard();
  if (guide_file_shrank()) guide_changed();
}

// Pipes, FIFOs and character devices cannot be mapped: their bytes are read
// into memory, every one of them before the walk starts.
bool is_stream(const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); }

grown_buffer streamed;

[[noreturn]] void input_error(std::string_view name, int error) {
  report_errno(name, error);
  std::exit(1);
}

std::span<const uint8_t> read_stream(int fd, std::string_view name) {
  constexpr size_t first_capacity = size_t{64} << 10;
  size_t size = 0;
  for (;;) {
    if (size == streamed.capacity() && !streamed.grow_to(size == 0 ? first_capacity : size * 2))
      input_error(name, ENOMEM);
    const ssize_t got = read(fd, streamed.data() + size, streamed.capacity() - size);
    if (got == 0) return {streamed.data(), size};
    if (got < 0 && errno != EINTR) input_error(name, errno);
    if (got > 0) size += static_cast<size_t>(got);
  }
}

// The guide file as the messages name it: read errors as perror names a
// path, standard input as recdump's own.
struct input_name {
  std::string_view path;   // for a read error
  std::string_view shown;  // for a mapping failure, after "recdump: "
};

// An empty input holds no guide file, however it comes: it fails as an
// empty file fails to map. Standard output keeps its one line; standard
// error says which input and why.
[[noreturn]] void mmap_failed(input_name name, std::string_view reason) {
  std::fputs("mmap failed\n", stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "recdump: %.*s: %.*s\n", static_cast<int>(name.shown.size()), name.shown.data(),
               static_cast<int>(reason.size()), reason.data());
  std::exit(1);
}

constexpr std::string_view EMPTY_INPUT = "empty file";

std::span<const uint8_t> read_whole(int fd, input_name name) {
  const std::span<const uint8_t> bytes = read_stream(fd, name.path);
  if (bytes.empty()) mmap_failed(name, EMPTY_INPUT);
  return bytes;
}

std::span<const uint8_t> map_input(int fd, input_name name) {
  struct stat st {};
  if (fstat(fd, &st) != 0) input_error(name.path, errno);
  // The identity kept is that of what is read: a FIFO's own names are
  // refused as save targets, while the file behind a pipe is never known.
  keep_guide_file(st);
  if (is_stream(st)) return read_whole(fd, name);
  if (S_ISDIR(st.st_mode)) mmap_failed(name, std::strerror(EISDIR));
  // A file given on standard input is read from where its offset stands, as
  // a pipe would be; the rare file not at its start is read, not mapped.
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset > 0) return read_whole(fd, name);
  if (st.st_size <= 0) mmap_failed(name, EMPTY_INPUT);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) mmap_failed(name, std::strerror(errno));
  watch_size(fd);
  return {static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size)};
}

// The operand "-" is standard input, whatever file or pipe it is.
std::span<const uint8_t> guide_input(const char* operand) {
  if (std::string_view(operand) == "-")
    return map_input(STDIN_FILENO, {"recdump: standard input", "standard input"});
  const int fd = open(operand, O_RDONLY | O_CLOEXEC);
  if (fd < 0) input_error(operand, errno);
  return map_input(fd, {operand, operand});
}

// Ends the walk at a record it cannot read to its end: the lines printed so
// far stay, an unfinished one is dropped, and one line naming the record and
// the reason follows. Status 1.
[[noreturn]] void stop_walk(const char* reason) {
  abandon_save();
  // A guide file that changed under the walk cannot be judged: the guard's
  // own reads of it would only fault again.
  const bool changed = std::string_view(reason) == GUIDE_CHANGED;
  if (guarding) {
    check_walk_stopped(reason);
    if (!changed) check_finish();
    std::exit(1);
  }
  drop_partial_line();
  emit<format::walk_stopped>(record_offset, std::string_view(reason));
  if (check_round_trip && !changed) {
    if (guard_while_printing()) {
      check_walk_stopped(reason);
      check_finish();
    } else {
      // The guard's pass stops at this same place, through the test above.
      flush_listing();
      guard();
    }
  }
  std::exit(1);
}

constexpr int LINE_BUFFERED_OPTION = SCHEMA_OPTION + 1;
constexpr struct option RECDUMP_OPTIONS[] = {
    LONG_OPTIONS[0],          LONG_OPTIONS[1],
    LONG_OPTIONS[2],          {"line-buffered", no_argument, nullptr, LINE_BUFFERED_OPTION},
    {nullptr, 0, nullptr, 0},
};
static_assert(std::size(LONG_OPTIONS) == 4, "every shared long option is in recdump's table");

}  // namespace

int main(int argc, char** argv) {
  decode_error_reporter() = stop_walk;
  install_stop_signals(write_pending_at_stop);
  bool line_buffered = false;
  for (int option; (option = getopt_long(argc, argv, "vhfc", RECDUMP_OPTIONS, nullptr)) != -1;) {
    switch (option) {
      case 'v': ++verbose; break;
      case LINE_BUFFERED_OPTION: line_buffered = true; break;
      case 'f': save_files = true; break;
      case 'c': check_round_trip = true; break;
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
  start_listing(line_buffered);
  load_schema(schema_path(), {"recdump"});
  if (save_files || check_round_trip) keep_own_files();

  guide_file = guide_input(argv[optind]);
  if (check_round_trip) check_start(argv[optind]);
  walk_watched(guide_file, dump_and_guard);
  return extraction_failed() || !exact ? 1 : 0;
}
