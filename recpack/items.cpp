// Item lines: each becomes one or more items of the current type, a tag
// byte and a value encoded by the attribute's kind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "decimal.h"
#include "recpack.h"
#include "report.h"
#include "schema.h"

namespace {

// A line that the guide file cannot hold exactly is refused, but only once the
// line has passed its own checks, so that their reasons come first.
const char* unrepresentable = nullptr;

void refuse(const char* reason) {
  if (!unrepresentable) unrepresentable = reason;
}

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr size_t file_piece = 8192;

void add_ints(uint8_t tag, std::string_view value) {
  fields numbers(value, ' ');
  for (std::string_view number; numbers.next(number);) {
    push_byte(tag);
    push_int(read_decimal(number));
  }
}

[[noreturn]] void out_of_memory() { parse_error("unable to allocate buffer space"); }

// A string value on the heap, always followed by a zero byte. Its block is
// kept and grown, never shrunk, so that string items cost no allocation once
// the longest has been seen.
struct string_text {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  void append(std::string_view piece) {
    if (size + piece.size() + 1 > capacity) {
      auto* grown = static_cast<char*>(std::realloc(data, size + piece.size() + 1));
      if (!grown) out_of_memory();
      data = grown;
      capacity = size + piece.size() + 1;
    }
    std::memcpy(data + size, piece.data(), piece.size());
    size += piece.size();
    data[size] = '\0';
  }
};

// The latest string value, which names the file that the next file item
// attaches (its data is null until the first string item). A new string is
// read into the same block: once it has begun, it either becomes the latest
// or ends the run.
string_text fname;

bool has_brace(std::string_view text) { return text.find('}') != std::string_view::npos; }

// Reads on until a line holds a "}". A line longer than a read arrives in
// pieces, and a "}" counts only once its whole line is in: a long string
// that holds a "}" early would otherwise lose the rest of its line.
string_text& read_string(std::string_view value, bool line_ended) {
  if (!value.starts_with('{')) parse_error("doesn't look like a string");
  value.remove_prefix(1);
  string_text& text = fname;
  text.size = 0;
  text.append(value);
  // Whether the text so far holds a "}": each piece is searched once, as it comes.
  bool brace = has_brace(value);
  while (!line_ended || !brace) {
    char line[LINE_BUFFER];
    const line_read read = read_listing_line(line);
    if (read == line_read::none) {
      if (line_ended) parse_error("error during multi-line string");
      line_ended = true;  // the input ends right after a cut piece
      continue;
    }
    std::string_view piece(line);
    line_ended = read == line_read::whole;
    if (piece.ends_with('\n')) piece.remove_suffix(1);
    brace = brace || has_brace(piece);
    text.append(piece);
  }
  text.data[--text.size] = '\0';  // the closing brace, or whatever stands last
  return text;
}

void add_string(uint8_t tag, std::string_view value, bool line_ended) {
  const string_text& text = read_string(value, line_ended);
  if (text.size > static_cast<size_t>(int32_max)) out_of_memory();
  push_byte(tag);
  push_int(static_cast<int32_t>(text.size));
  push_mem({reinterpret_cast<const uint8_t*>(text.data), text.size});
}

void add_link(uint8_t tag, std::string_view link) {
  fields parts(link, '/');
  std::string_view name;
  std::string_view number;
  std::string_view subnumber;
  parts.next(name);
  const bool has_number = parts.next(number);
  const bool has_subnumber = parts.next(subnumber);

  const int type = match_type(name);
  if (type < 0) parse_error("unknown link type");
  const int32_t link_number = read_decimal(number);
  // The reader takes a subnumber exactly when the link number is 1.
  if (!has_number) refuse("link without link number");
  if (has_subnumber && link_number != 1) refuse("link subnumber without link number 1");
  if (!has_subnumber && has_number && link_number == 1) refuse("link number 1 without subnumber");

  push_byte(tag);
  push_int(type);
  push_int(link_number);
  if (has_subnumber) push_int(read_decimal(subnumber));
}

void add_links(uint8_t tag, std::string_view value) {
  fields links(value, ' ');
  for (std::string_view link; links.next(link);) add_link(tag, link);
}

// The "File of size %d/%d" reading: each blank of the words matches any run of
// white space, also none, and each number may have white space and a sign.
bool read_file_sizes(std::string_view value, int32_t& block_count, int32_t& block_size) {
  constexpr std::string_view words[] = {"File", "of", "size"};
  for (const std::string_view word : words) {
    if (word != words[0]) skip_space(value);
    if (!value.starts_with(word)) return false;
    value.remove_prefix(word.size());
  }
  const decimal count = scan_decimal(value);
  value.remove_prefix(count.length);
  if (!count.has_digits || !value.starts_with('/')) return false;
  value.remove_prefix(1);
  const decimal size = scan_decimal(value);
  if (!size.has_digits) return false;
  block_count = count.value;
  block_size = size.value;
  return true;
}

[[noreturn]] void data_file_error(const char* name, const char* reason) {
  report_errno(name, errno);
  parse_error(reason);
}

int open_data_file(const char* name) {
  if (!name) parse_error("can't open data file");
  // O_NONBLOCK: a named pipe without a writer must not stall the packing.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) data_file_error(name, "can't open data file");
  return fd;
}

void push_file(const char* name, int32_t block_count, int32_t block_size) {
  const int fd = open_data_file(name);
  struct stat st {};
  if (fstat(fd, &st) != 0) data_file_error(name, "can't read data file");
  if (st.st_size > int32_max) parse_error("file size out of range");
  const auto size = static_cast<int32_t>(st.st_size);

  // With no count the size gives it, but a size of 0 gives none: an empty
  // file keeps its count of 0, and any other file is refused.
  if (block_count == 0 && block_size == 0) {
    if (size != 0) parse_error("block size 0 with block count 0");
  } else if (block_count == 0) {
    if (size % block_size != 0) parse_error("file is not multiple of 131072");
    block_count = size / block_size;
  }
  const int64_t product = int64_t{block_count} * block_size;
  if (product > int32_max || product < int32_min) parse_error("file size out of range");
  if (product != size) parse_error("file is of wrong size");

  push_int(block_count == 1 ? 1 : 2);
  push_int(block_size);
  if (block_count != 1) push_int(block_count);
  // A refused item has passed every check of its own: its file need not be read.
  if (unrepresentable) parse_error(unrepresentable);

  buf_needed(size);
  uint8_t piece[file_piece];
  int64_t left = size;
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) data_file_error(name, "can't read data file");
    if (got == 0) break;
    if (got > left) parse_error("data file changed while being read");
    push_mem({piece, static_cast<size_t>(got)});
    left -= got;
  }
  close(fd);
  if (left != 0) parse_error("data file changed while being read");
}

void add_file(uint8_t tag, std::string_view value) {
  int32_t block_count = 0;
  int32_t block_size = 0;
  push_byte(tag);
  if (!read_file_sizes(value, block_count, block_size)) {
    // Without its sizes the item still needs its file, and that is checked first.
    close(open_data_file(fname.data));
    parse_error("bad file value");
  }
  push_file(fname.data, block_count, block_size);
}

}  // namespace

void add_item(std::string_view line, bool line_ended) {
  const size_t colon = line.find(':');
  std::string_view name(line.data(), colon);
  skip_space(name);
  std::string_view value = line;
  value.remove_prefix(std::min(colon + 2, line.size()));

  const int attr = match_attr(rtype, name);
  if (attr == MAX_ATTRS) {
    std::fprintf(stderr, "unknown attr=[%.*s]\n", static_cast<int>(name.size()), name.data());
    parse_error("unknown attribute");
  }
  const int32_t kind = attrs[static_cast<size_t>(rtype)][static_cast<size_t>(attr)].kind;
  const auto tag = static_cast<uint8_t>(attr << 2 | kind);

  unrepresentable = nullptr;
  if (!record_open()) refuse("item outside a record");
  if (attr > 63) refuse("attribute number above 63");
  if (attr == 0 && kind == KIND_INT) refuse("int item of attribute 0");

  switch (kind) {
    case KIND_INT: add_ints(tag, value); break;
    case KIND_STRING: add_string(tag, value, line_ended); break;
    case KIND_OBJECT: add_links(tag, value); break;
    case KIND_FILE: add_file(tag, value); break;
  }
  if (unrepresentable) parse_error(unrepresentable);
}
