// recdump: prints a guide file as its listing, and with -f writes the
// attached files it carries.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "cursor.h"
#include "extract.h"
#include "output.h"
#include "report.h"
#include "schema.h"
#include "truncation.h"

namespace {

// What the decoder prints: the listing's lines, then its own diagnostics.
namespace format {
constexpr line_format guide_type = "Guide type=%d\n\n";
constexpr line_format record = "%s/%d/%d/%d {\n";
constexpr line_format record_item_indent = "\t";
constexpr line_format subrecord = "\tSubrecord %s/%d {\n";
constexpr line_format subrecord_item_indent = "\t\t";
constexpr line_format int_item = "%s: %d\n";
constexpr line_format string_item = "%s: {%s}\n";
constexpr line_format link_item_with_subnumber = "%s: %s/%d/%d\n";
constexpr line_format link_item = "%s: %s/%d\n";
constexpr line_format file_item = "%s: File of size %d/%d\n";
constexpr line_format subrecord_end = "\t}\n";
constexpr line_format record_end = "}\n\n";

constexpr line_format record_position = "\n# Record at 0x%x of size %d\n";
constexpr line_format tag_prefix = "[%02x:%d/%d] ";
constexpr line_format kind_mismatch = "BAD ATTRIBUTE %d ";
constexpr line_format decoded_length = "ERROR: decoded %d bytes (should be %d)\n";
constexpr line_format walk_stopped = "ERROR: record at 0x%x: %s\n";
}  // namespace format

int verbose = 0;
bool save_files = false;

// The record being decoded, as the record-position line names it.
int64_t record_offset = 0;

// The value of the latest string item anywhere in the file: it names the
// attached files that follow it. A view into the mapping, which outlives it.
std::optional<std::string_view> last_string;

void usage() {
  std::fputs(
      "usage: recdump [options] <file>\n"
      " -v     increase verbosity\n"
      " -f     save file contents\n"
      " -h     show this help\n",
      stdout);
}

padded_text type_name(int64_t type) {
  if (type >= 0 && type < MAX_TYPES) return {types[static_cast<size_t>(type)]};
  return {unknown_name(static_cast<uint32_t>(type))};
}

const attr_def& attr_slot(int type, int attr) {
  if (type < MAX_TYPES) return attrs[static_cast<size_t>(type)][static_cast<size_t>(attr)];
  // Types past the tables have no schema: their attributes are unnamed ints.
  static attr_def unnamed;
  unnamed = {unknown_name(static_cast<uint32_t>(attr)), KIND_INT};
  return unnamed;
}

std::string_view up_to_zero(std::span<const uint8_t> text) {
  const auto* chars = reinterpret_cast<const char*>(text.data());
  const void* zero = std::memchr(chars, 0, text.size());
  return {chars, zero ? static_cast<size_t>(static_cast<const char*>(zero) - chars) : text.size()};
}

std::span<const uint8_t> grab_string(cursor& at) {
  const int32_t length = at.grab_int();
  if (length < 0) decode_error("negative string length");
  return at.grab_bytes(length);
}

void decode_string_item(cursor& at, padded_text name) {
  const std::string_view text = up_to_zero(grab_string(at));
  last_string = text;
  emit<format::string_item>(name, text);
  if (save_files) rename_tmpfile(text);
}

void decode_link_item(cursor& at, padded_text name) {
  const int32_t link_type = at.grab_int();
  const int32_t link_number = at.grab_int();
  if (link_number == 1) {
    const int32_t subnumber = at.grab_int();
    emit<format::link_item_with_subnumber>(name, type_name(link_type), link_number, subnumber);
  } else {
    emit<format::link_item>(name, type_name(link_type), link_number);
  }
}

void decode_file_item(cursor& at, padded_text name, int64_t record_end) {
  const int32_t form = at.grab_int();
  const int32_t block_size = at.grab_int();
  const int32_t block_count = form == 2 ? at.grab_int() : 1;
  const int64_t size = int64_t{block_count} * block_size;
  if (size < 0) decode_error("negative file size");
  const std::span<const uint8_t> contents = at.grab_bytes(size);
  emit<format::file_item>(name, block_count, block_size);
  if (save_files) save_file(last_string.value_or(TMPFILE_NAME), contents, at.position() <= record_end);
}

void decode_item(cursor& at, int type, uint8_t tag, int64_t record_end) {
  const int attr = tag >> 2;
  const int32_t kind = tag & 3;
  if (verbose >= 2) emit<format::tag_prefix>(tag, int32_t{attr}, kind);
  const attr_def& slot = attr_slot(type, attr);
  if (kind != slot.kind) emit<format::kind_mismatch>(slot.kind);

  const padded_text name{slot.name};
  switch (kind) {
    case KIND_INT: emit<format::int_item>(name, at.grab_int()); break;
    case KIND_STRING: decode_string_item(at, name); break;
    case KIND_OBJECT: decode_link_item(at, name); break;
    case KIND_FILE: decode_file_item(at, name, record_end); break;
  }
}

void decode_subrecord(cursor& at, int64_t record_end) {
  const uint8_t type = at.grab_byte();
  const int32_t number = at.grab_int();
  emit<format::subrecord>(type_name(type), number);
  while (at.position() < record_end && !at.at_zero()) {
    const uint8_t tag = at.grab_byte();
    emit<format::subrecord_item_indent>();
    decode_item(at, type, tag, record_end);
  }
  emit<format::subrecord_end>();
}

void prog_decode(cursor at, int32_t length) {
  const int64_t start = at.position();
  const int64_t end = start + length;
  const uint8_t header = at.grab_byte();
  const int type = at.grab_int() & 0xFF;
  const int32_t first = at.grab_int();
  const int32_t second = at.grab_int();
  emit<format::record>(type_name(type), header, first, second);

  while (at.position() < end) {
    const uint8_t tag = at.grab_byte();
    if (tag != 0) {
      emit<format::record_item_indent>();
      decode_item(at, type, tag, end);
    } else if (at.position() < end) {
      decode_subrecord(at, end);
    }
  }
  const int64_t consumed = at.position() - start;
  if (consumed != length) emit<format::decoded_length>(consumed, int64_t{length});
  emit<format::record_end>();
}

int32_t read_length(std::span<const uint8_t> field) {
  uint32_t length = 0;
  for (const uint8_t byte : field) length = length << 8 | byte;
  return static_cast<int32_t>(length);
}

void guide_decode(std::span<const uint8_t> file) {
  emit<format::guide_type>(file[0]);
  for (int64_t offset = 1; offset < static_cast<int64_t>(file.size());) {
    record_offset = offset + 4;
    if (file.size() - static_cast<size_t>(offset) < 4)
      decode_error("length field runs past the end of the file");
    const int32_t length = read_length(file.subspan(static_cast<size_t>(offset), 4));
    offset += 4;
    if (verbose >= 1) emit<format::record_position>(offset, length);
    if (length < 0) decode_error("negative record length");
    if (length > static_cast<int64_t>(file.size()) - offset) decode_error("runs past the end of the file");
    prog_decode(cursor(file, offset), length);
    offset += length;
  }
}

std::span<const uint8_t> map_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_errno(path, errno);
    std::exit(1);
  }
  struct stat st {};
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  if (map == MAP_FAILED) {
    std::fputs("mmap failed\n", stdout);
    std::exit(1);
  }
  keep_guide_file(st);
  return {static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size)};
}

}  // namespace

void decode_error(const char* reason) {
  drop_partial_line();
  emit<format::walk_stopped>(record_offset, std::string_view(reason));
  std::exit(1);
}

int main(int argc, char** argv) {
  for (int option; (option = getopt(argc, argv, "vhf")) != -1;) {
    switch (option) {
      case 'v': ++verbose; break;
      case 'f': save_files = true; break;
      default: usage(); return 1;
    }
  }
  if (optind >= argc) {
    std::fputs("usage: recdump <file>\n", stdout);
    return 1;
  }
  const char* schema = std::getenv("KAPLO_SCHEMA");
  const char* schema_path = schema ? schema : "schema.txt";
  load_schema(schema_path);
  keep_own_files(schema_path);

  walk_watched(map_file(argv[optind]), guide_decode);
  return extraction_failed() ? 1 : 0;
}
