#include "items.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include "chunked_pack.h"
#include "guidefile/decimal.h"
#include "guidefile/fields.h"
#include "file_identity.h"
#include "guidefile/format.h"
#include "grown_buffer.h"
#include "listing.h"
#include "guidefile/listing_forms.h"
#include "guidefile/listing_line.h"
#include "record.h"
#include "report.h"
#include "schema_file.h"
#include "shown_text.h"

using namespace guidefile;

namespace {

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();

[[noreturn]] void out_of_memory() { parse_error("unable to allocate buffer space"); }

// A string's text, its closing brace included, can pass the longest value a
// guide file holds by that one brace; a string still open beyond that can
// never be packed, and is refused before it takes more memory.
constexpr size_t longest_string_text = size_t{int32_max} + 1;

// A string value on the heap, always followed by a zero byte. Its block is
// kept and grown, never shrunk, so that string items cost no allocation once
// the longest has been seen; it grows by doubling, so that a string over
// many lines is read in linear time.
struct string_text {
  grown_buffer block;
  size_t size = 0;

  char* chars() const { return reinterpret_cast<char*>(block.data()); }
  std::span<const uint8_t> bytes() const { return {block.data(), size}; }

  void append(std::string_view piece) {
    const size_t needed = size + piece.size() + 1;
    if (needed > block.capacity()) {
      const size_t doubled = std::min(2 * block.capacity(), longest_string_text + LINE_BUFFER);
      if (!block.grow_to(std::max(needed, doubled))) out_of_memory();
    }
    std::memcpy(chars() + size, piece.data(), piece.size());
    size += piece.size();
    chars()[size] = '\0';
  }
};

// The latest string value, which names the file that the next file item
// attaches (null until the first string item). A new string is read into the
// same block: once it has begun, it either becomes the latest or ends the run.
// A worker's strings are not copied: each stands whole on its line, and the
// latest is where it stands in the chunk. A line longer than a read is
// handed to the item as its first piece, as the packing in order reads it;
// line_ahead is the whole of it, where its string reads on.
string_text fname;
thread_local std::string_view fname_in_chunk;
thread_local std::string_view line_ahead;

std::string_view latest_text() {
  if (packing_ahead) return fname_in_chunk;
  return {fname.chars(), fname.size};
}

// ---- the value's own text, read and checked before anything is appended

bool has_brace(std::string_view text) { return text.find(STRING_CLOSE) != std::string_view::npos; }

// With -c, the closing "}" ends the line: the lenient reading drops the last
// character whatever it is.
void check_closing_brace(const string_text& text) {
  const std::string_view all(text.chars(), text.size);
  if (!all.ends_with(STRING_CLOSE))
    parse_error(quote_reason("text", text_from(all, all.rfind(STRING_CLOSE) + 1), "after the closing \"}\""));
}

// Without -c, what the lenient reading made of a string that did not end
// with its "}" on its line.
[[gnu::cold]] void warn_string(const string_text& text, int64_t joined_lines) {
  const std::string_view all(text.chars(), text.size);
  const std::string_view value(text.chars(), text.size - 1);
  if (joined_lines > 0) {
    warn_guess("string joined over %lld lines, without their line feeds: packed as \"%s\"",
               static_cast<long long>(joined_lines) + 1, quoted(value).text);
  } else if (!all.ends_with('}')) {
    warn_guess("text \"%s\" after the closing \"}\": the string packed as \"%s\"",
               quoted(text_from(all, all.rfind('}') + 1)).text, quoted(value).text);
  }
}

// Reads on until a line holds a "}". A line longer than a read arrives in
// pieces, and a "}" counts only once its whole line is in: a long string
// that holds a "}" early would otherwise lose the rest of its line.

// On a worker, a string ends its line with its "}": then the lenient
// reading, which reads on to the end of a line past its first piece, takes
// the line's value whole. Any other string is read in order.
void read_string_ahead(std::string_view value, bool line_ended) {
  if (!line_ended)
    value = {value.data(), static_cast<size_t>(line_ahead.data() + line_ahead.size() - value.data())};
  if (!value.ends_with(STRING_CLOSE)) give_up_chunk();
  fname_in_chunk = text_first(value, value.size() - 1);
}

template <bool strict>
void read_string(std::string_view value, bool line_ended) {
  if (!value.starts_with(STRING_OPEN)) parse_error("doesn't look like a string");
  value.remove_prefix(1);
  if (packing_ahead) return read_string_ahead(value, line_ended);
  string_text& text = fname;
  text.size = 0;
  text.append(value);
  // Whether the text so far holds a "}": each piece is searched once, as it comes.
  bool brace = has_brace(value);
  int64_t joined_lines = 0;
  while (!line_ended || !brace) {
    // Its line feeds cannot be packed, and a lost "}" looks just like this.
    if (strict && line_ended) parse_error("string has no closing \"}\" on its line");
    listing_line piece;
    if (!read_string_piece(piece)) {
      if (line_ended) parse_error("error during multi-line string");
      line_ended = true;  // the input ends right after a cut piece
      continue;
    }
    if constexpr (strict) {
      check_piece(piece);
    } else {
      if (line_ended) ++joined_lines;
      if (!piece_is_plain(piece)) warn_string_piece(piece);
    }
    line_ended = piece.whole;
    brace = brace || has_brace(piece.text);
    text.append(piece.text);
    if (text.size > longest_string_text) parse_error("string too long");
  }
  if constexpr (strict) {
    check_closing_brace(text);
  } else if (joined_lines > 0 || text.chars()[text.size - 1] != '}') [[unlikely]] {
    warn_string(text, joined_lines);
  }
  text.chars()[--text.size] = '\0';  // the closing brace, or whatever stands last
}

struct link {
  int type;
  bool has_number;
  int32_t number;
  bool has_subnumber;
  int32_t subnumber;
};

// The links of the current line: a line holds fewer than one in two of its
// characters, as each is followed by a blank. On the stack of the thread
// that packs the line.
struct line_links {
  std::array<link, LINE_BUFFER / 2> slots;
  size_t count = 0;
  std::span<const link> all() const { return std::span(slots).first(count); }
};

// With -c, a link is exactly TYPE/NUMBER or TYPE/1/SUBNUMBER, its fields
// between single slashes: the lenient split would pass over a leading "/",
// an empty field and a fourth field.
void split_link_exactly(std::string_view text, link& l, std::string_view& number,
                        std::string_view& subnumber) {
  if (text.starts_with('/')) parse_error(quote_reason("link", text, "begins with \"/\""));
  const size_t first = text.find('/');
  l.has_number = first != std::string_view::npos;
  if (!l.has_number) return;  // a type name alone, refused as a link without link number
  number = text_from(text, first + 1);
  const size_t second = number.find('/');
  l.has_subnumber = second != std::string_view::npos;
  if (!l.has_subnumber) return;
  subnumber = text_from(number, second + 1);
  number = text_first(number, second);
  if (subnumber.find('/') != std::string_view::npos)
    parse_error(quote_reason("link", text, "has more than three fields"));
}

// Without -c, a link whose fields do not stand between single slashes, the
// last one up to its end.
bool link_between_single_slashes(std::string_view text, const link_fields& parts) {
  const char* end = text.data() + text.size();
  if (parts.name.data() != text.data()) return false;
  if (!parts.has_number) return parts.name.end() == end;
  if (parts.number.data() != parts.name.end() + 1) return false;
  if (!parts.has_subnumber) return parts.number.end() == end;
  return parts.subnumber.data() == parts.number.end() + 1 && parts.subnumber.end() == end;
}

// The link as the lenient reading takes it: TYPE/NUMBER, or TYPE/NUMBER/SUBNUMBER.
[[gnu::cold]] void warn_link(std::string_view text, const link_fields& parts) {
  char numbers[32];
  const int32_t number = read_decimal(parts.number);
  if (parts.has_subnumber) {
    std::snprintf(numbers, sizeof numbers, "/%d/%d", number, read_decimal(parts.subnumber));
  } else {
    std::snprintf(numbers, sizeof numbers, "/%d", number);
  }
  warn_guess("link \"%s\" packed as %s%s", quoted(text).text, quoted(parts.name).text, numbers);
}

[[gnu::cold]] void warn_no_value() { warn_guess("item line without a value: no item packed"); }

template <bool strict>
void read_links(std::string_view value, line_links& links) {
  size_t& count = links.count;
  fields texts(value, " ");
  for (std::string_view text; texts.next(text);) {
    const link_fields parts = split_link(text);
    link l{};
    l.has_number = parts.has_number;
    l.has_subnumber = parts.has_subnumber;
    l.type = schema_names().type_number(parts.name);
    if (l.type < 0) parse_error("unknown link type");
    std::string_view number = parts.number;
    std::string_view subnumber = parts.subnumber;
    if constexpr (strict) {
      split_link_exactly(text, l, number, subnumber);
    } else if (!link_between_single_slashes(text, parts) && l.has_number) [[unlikely]] {
      warn_link(text, parts);  // a link without link number is refused
    }
    if (l.has_number) l.number = read_number<strict>(number);
    l.subnumber = l.has_subnumber ? read_number<strict>(subnumber) : 0;
    links.slots[count++] = l;
  }
  if (count == 0) {
    if (strict) parse_error("item line without a value");
    warn_no_value();
  }
}

// The file item's reading: each blank of its words matches any run of white
// space, also none, and each number may have white space and a sign.
bool read_file_sizes(std::string_view value, int32_t& block_count, int32_t& block_size) {
  fields words(FILE_SIZE_WORDS, " ");
  bool first = true;
  for (std::string_view word; words.next(word); first = false) {
    if (!first) skip_space(value);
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

// With -c, the value is exactly the words, then COUNT/SIZE. The lenient
// reading has found its "/" right after the count's digits.
void check_file_value(std::string_view value) {
  if (!value.starts_with(FILE_SIZE_WORDS)) parse_error(not_beginning_with("file value", FILE_SIZE_WORDS));
  value.remove_prefix(FILE_SIZE_WORDS.size());
  const size_t slash = value.find('/');
  read_plain_number(text_first(value, slash));
  read_plain_number(text_from(value, slash + 1));
}

// Without -c, each of the two numbers that is not a plain decimal gets its
// warning; white space may stand before the count, where the words allow it.
void warn_file_value(std::string_view value) {
  value = text_from(value, value.find("size") + 4);
  skip_space(value);
  const size_t slash = value.find('/');
  read_lenient_number(text_first(value, slash));
  read_lenient_number(text_from(value, slash + 1));
}

// The file that a file item attaches, open, with its sizes checked.
struct attached_file {
  const char* name;
  int fd;
  int32_t block_count;
  int32_t block_size;
  int32_t size;
  bool count_worked_out;  // from a count of 0, which does not get stored
};
thread_local attached_file attached{nullptr, -1, 0, 0, 0, false};

// On a worker, the file is named by a string of its own stretch, or by one
// the worker cannot know; a name is made of it that open takes. Only a
// regular file is read ahead: opening a named pipe or a device could be
// seen by another process, and a read of it taken back by none.
thread_local std::array<char, PATH_MAX> name_ahead;

// A worker reads a file only where a read at another moment gives the same
// bytes: a regular file that is neither the output, which grows as the
// packing in order writes it, nor the listing. An empty regular file may be
// one of the system's, whose reads are not a file's contents.
file_identity output_file;
file_identity listing_file;

bool may_read_ahead(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 && !output_file.is(st) && !listing_file.is(st);
}

const char* attached_file_name() {
  if (!packing_ahead) return fname.chars();
  if (fname_in_chunk.data() == nullptr || fname_in_chunk.size() >= name_ahead.size()) give_up_chunk();
  std::memcpy(name_ahead.data(), fname_in_chunk.data(), fname_in_chunk.size());
  name_ahead[fname_in_chunk.size()] = '\0';
  struct stat st {};
  if (stat(name_ahead.data(), &st) != 0 || !may_read_ahead(st)) give_up_chunk();
  return name_ahead.data();
}

// A name from the listing, as a message shows it: control characters
// escaped, and cut short with "..." past the longest path.
[[noreturn]] void data_file_error(const char* name, const char* reason) {
  give_up_if_ahead();
  const int error = errno;
  static char shown[shown_size(PATH_MAX) + 3];
  const std::string_view text(name);
  if (show_text(text, shown, shown_size(PATH_MAX)) < text.size()) std::strcat(shown, "...");
  report_errno(shown, error);
  parse_error(reason);
}

int open_data_file(const char* name) {
  if (!name) parse_error("can't open data file");
  // O_NONBLOCK: a named pipe without a writer must not stall the packing.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) data_file_error(name, "can't open data file");
  return fd;
}

template <bool strict>
void open_attached_file(std::string_view value) {
  const char* name = attached_file_name();
  int32_t block_count = 0;
  int32_t block_size = 0;
  if (!read_file_sizes(value, block_count, block_size)) {
    // Without its sizes the item still needs its file, and that is checked first.
    close(open_data_file(name));
    parse_error("bad file value");
  }
  if constexpr (strict) {
    check_file_value(value);
  } else {
    warn_file_value(value);
  }
  const int fd = open_data_file(name);
  attached.fd = fd;  // for a worker that gives the item up, to close
  struct stat st {};
  if (fstat(fd, &st) != 0) data_file_error(name, "can't read data file");
  if (packing_ahead && !may_read_ahead(st)) give_up_chunk();
  if (st.st_size > int32_max) parse_error("file size out of range");
  const auto size = static_cast<int32_t>(st.st_size);
  bool count_worked_out = false;

  // With no count the size gives it, but a size of 0 gives none: an empty
  // file keeps its count of 0, and any other file is refused.
  if (block_count == 0 && block_size == 0) {
    if (size != 0) parse_error("block size 0 with block count 0");
  } else if (block_count == 0) {
    if (size % block_size != 0) parse_error("file is not multiple of 131072");
    block_count = size / block_size;
    // A count of 0 is stored as it stands only for an empty file.
    if (strict && block_count != 0) {
      char reason[96];
      std::snprintf(reason, sizeof reason, "block count 0, where the file's size gives %d", block_count);
      parse_error(reason);
    }
    count_worked_out = block_count != 0;
  }
  const int64_t product = int64_t{block_count} * block_size;
  if (product > int32_max || product < int32_min) parse_error("file size out of range");
  if (product != size) parse_error("file is of wrong size");
  attached = {name, fd, block_count, block_size, size, count_worked_out};
}

// ---- what the guide file cannot hold as the line gives it

const char* link_refusal(const line_links& links) {
  // The reader takes a subnumber exactly when the link number is 1.
  for (const link& l : links.all()) {
    if (!l.has_number) return "link without link number";
    if (l.has_subnumber && l.number != 1) return "link subnumber without link number 1";
    if (!l.has_subnumber && l.number == 1) return "link number 1 without subnumber";
  }
  return nullptr;
}

const char* unrepresentable(int attr, int32_t kind, const line_links& links) {
  if (!record_open()) return "item outside a record";
  if (attr > TAG_MAX_ATTR) return "attribute number above 63";
  if (attr == 0 && kind == KIND_INT) return "int item of attribute 0";
  if (kind == KIND_OBJECT) return link_refusal(links);
  return nullptr;
}

// ---- the items, appended once every check has passed

// The numbers are read as they are appended; with -c there is at least one.
// Nearly every one has the short plain form, which is read as its field's
// end is found; any other field is read in full.
template <bool strict>
void add_ints(uint8_t tag, std::string_view value) {
  fields numbers(value, " ");
  size_t count = 0;
  for (std::string_view field; !numbers.rest().empty(); ++count) {
    int32_t number = 0;
    if (!numbers.take(scan_short_plain_decimal(numbers.rest(), number), field)) [[unlikely]] {
      numbers.next(field);
      number = read_number<strict>(field);
    }
    push_byte(tag);
    push_int(number);
  }
  if (count == 0) {
    if (strict) parse_error("item line without a value");
    warn_no_value();
  }
}

void add_string(uint8_t tag) {
  push_byte(tag);
  const std::string_view text = latest_text();
  push_int(static_cast<int32_t>(text.size()));
  push_mem({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void add_links(uint8_t tag, const line_links& links) {
  for (const link& l : links.all()) {
    push_byte(tag);
    push_int(l.type);
    push_int(l.number);
    if (l.has_subnumber) push_int(l.subnumber);
  }
}

// Reads until count bytes are in or the file ends; a read error ends the run.
size_t read_up_to(const attached_file& file, std::span<uint8_t> into) {
  size_t filled = 0;
  while (filled < into.size()) {
    const ssize_t got = read(file.fd, into.data() + filled, into.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) data_file_error(file.name, "can't read data file");
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled;
}

// The contents are read straight into the record, and one byte more is asked
// for, so that a file that changed after its size was taken is caught.
void add_file(uint8_t tag) {
  const attached_file& file = attached;
  push_byte(tag);
  push_int(file.block_count == 1 ? 1 : 2);
  push_int(file.block_size);
  if (file.block_count != 1) push_int(file.block_count);

  const std::span<uint8_t> contents = push_room(file.size);
  const size_t filled = read_up_to(file, contents);
  uint8_t more = 0;
  if (filled != contents.size() || read_up_to(file, {&more, 1}) != 0)
    parse_error("data file changed while being read");
  close(file.fd);
  attached.fd = -1;
  push_filled(filled);
  if (file.count_worked_out)
    warn_guess("block count 0 packed as %d, worked out from the file's size", file.block_count);
}

[[noreturn]] void unknown_attribute(std::string_view name) {
  give_up_if_ahead();
  char shown[shown_size(LINE_BUFFER)];
  show_text(name, shown, sizeof shown);
  std::fprintf(stderr, "unknown attr=[%s]\n", shown);
  parse_error("unknown attribute");
}

int find_attribute(int type, std::string_view name) {
  const int attr = schema_names().attr_number(type, name);
  if (attr == MAX_ATTRS) unknown_attribute(name);
  return attr;
}

// With -c, the one character that the value is read past is the blank that
// the listing prints there, and only a string may run on past a read.
void check_value_start(std::string_view line, size_t colon, int32_t kind, bool line_ended) {
  if (kind != KIND_STRING) check_line_ends(line_ended);
  if (colon + 1 < line.size() && line[colon + 1] != ' ')
    parse_error(quote_reason("character", text_first(text_from(line, colon + 1), 1),
                             "after the colon is not a blank"));
}

// Without -c, whether the line is as printed up to its value: indentation
// of blanks and tabs, and a blank after the colon.
bool value_starts_as_printed(std::string_view line, const item_line& item, size_t colon) {
  if (colon + 1 < line.size() && line[colon + 1] != ' ') return false;
  // One tab or two, as printed, before anything else.
  const size_t indentation = static_cast<size_t>(item.name.data() - line.data());
  if (indentation == 1 && line[0] == '\t') return true;
  if (indentation == 2 && line[0] == '\t' && line[1] == '\t') return true;
  return is_indentation({line.data(), indentation});
}

// Without -c, what the lenient reading passes over before the value.
[[gnu::cold]] void warn_value_start(const item_line& item, std::string_view line, size_t colon, int32_t kind,
                                    bool line_ended) {
  if (subrecord_closed()) [[unlikely]] {
    const std::string_view type = loaded_schema().types()[static_cast<size_t>(current_type())];
    warn_guess("item line after the subrecord's closing line: packed in subrecord %s", quoted(type).text);
  }
  const std::string_view indentation(line.data(), static_cast<size_t>(item.name.data() - line.data()));
  if (!is_indentation(indentation)) [[unlikely]]
    warn_guess("indentation \"%s\" is not blanks and tabs: skipped", quoted(indentation).text);
  if (!line_ended && kind != KIND_STRING && line_goes_on(line_ended)) [[unlikely]]
    warn_guess("line longer than 1022 characters: the rest is read as a line of its own");
  if (colon + 1 < line.size() && line[colon + 1] != ' ') [[unlikely]]
    warn_guess("character \"%s\" after the colon skipped: the value read is \"%s\"",
               quoted(text_first(text_from(line, colon + 1), 1)).text, quoted(item.value).text);
}

}  // namespace

// The checks of an item line come in this order, which decides the error
// reported: with -c, that no subrecord's closing line stands before it in
// the record; the attribute's name; the value's own text, with the further
// lines of a string and the file and size of an attached file; what the
// guide file cannot hold as written; the numbers of an int item, as they
// are appended; last the attached file's contents. With -c every number is
// read strictly where it is read, and the value's text is checked with it.
template <bool strict>
void add_item(std::string_view line, size_t colon, bool line_ended) {
  if (strict && subrecord_closed()) parse_error("item line after the subrecord's closing line");
  const item_line item = split_item_line(line, colon);
  if constexpr (strict) {
    const std::string_view indentation(line.data(), static_cast<size_t>(item.name.data() - line.data()));
    if (!is_indentation(indentation))
      parse_error(quote_reason("indentation", indentation, "is not blanks and tabs"));
  }
  const int type = current_type();
  const int attr = find_attribute(type, item.name);
  const int32_t kind = loaded_schema().attrs()[static_cast<size_t>(type)][static_cast<size_t>(attr)].kind;

  if constexpr (strict) {
    check_value_start(line, colon, kind, line_ended);
  } else if (!line_ended || subrecord_closed() || !value_starts_as_printed(line, item, colon)) [[unlikely]] {
    warn_value_start(item, line, colon, kind, line_ended);
  }
  line_links links;
  switch (kind) {
    case KIND_INT: break;  // its numbers are read as they are appended
    case KIND_STRING: read_string<strict>(item.value, line_ended); break;
    case KIND_OBJECT: read_links<strict>(item.value, links); break;
    case KIND_FILE: open_attached_file<strict>(item.value); break;
  }
  if (const char* reason = unrepresentable(attr, kind, links)) parse_error(reason);

  const uint8_t tag = make_tag(attr, kind);
  switch (kind) {
    case KIND_INT: add_ints<strict>(tag, item.value); break;
    case KIND_STRING: add_string(tag); break;
    case KIND_OBJECT: add_links(tag, links); break;
    case KIND_FILE: add_file(tag); break;
  }
}

template void add_item<false>(std::string_view line, size_t colon, bool line_ended);
template void add_item<true>(std::string_view line, size_t colon, bool line_ended);

void note_files_not_read_ahead() {
  output_file = identity_of_descriptor(STDOUT_FILENO);
  listing_file = identity_of_descriptor(listing_descriptor());
}

std::string_view latest_string_in_chunk() { return fname_in_chunk; }
void take_line_ahead(std::string_view line) { line_ahead = line; }

void forget_latest_string_in_chunk() { fname_in_chunk = {}; }

void close_attached_file_given_up() {
  if (attached.fd < 0) return;
  close(attached.fd);
  attached.fd = -1;
}

void take_latest_string(std::string_view text) {
  fname.size = 0;
  fname.append(text);
}
