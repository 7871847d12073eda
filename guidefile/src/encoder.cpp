#include "guidefile/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "guidefile/decimal.h"
#include "guidefile/fields.h"
#include "guidefile/format.h"
#include "guidefile/listing_forms.h"
#include "guidefile/varint.h"

namespace guidefile {

namespace {

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();

// A piece and the zero after it, as a line read of LINE_PIECE characters
// leaves them in its buffer.
constexpr size_t line_buffer = LINE_PIECE + 2;

// A string's text, its closing brace included, can pass the longest value a
// guide file holds by that one brace; a string still open beyond that can
// never be packed, and is refused before it takes more memory.
constexpr size_t longest_string_text = size_t{int32_max} + 1;

// Indentation is blanks and tabs; the lenient reading skips other white
// space there too.
bool is_indentation(std::string_view text) {
  for (const char c : text)
    if (c != '\t' && c != ' ') return false;
  return true;
}

// A subrecord's own lines as printed, each known by its first characters:
// its opening line holds the subrecord marker, its closing line nothing
// but its indent and mark.
constexpr std::string_view PRINTED_SUBRECORD_START = listing_form::piece(listing_form::subrecord, 0);
constexpr std::string_view SUBRECORD_END_FORM = listing_form::subrecord_end;
constexpr std::string_view PRINTED_SUBRECORD_END = SUBRECORD_END_FORM.substr(0, SUBRECORD_END_FORM.size() - 1);
static_assert(PRINTED_SUBRECORD_START.ends_with(SUBRECORD_MARKER) && SUBRECORD_END_FORM.ends_with('\n') &&
              PRINTED_SUBRECORD_END.ends_with(CLOSING_MARK));

// A piece cut by a read has no line feed. An empty line's last character
// is its line feed, which is no carriage return either: so every line is
// judged alike, as empty lines and others follow one another in no pattern.
bool piece_is_plain(const listing_piece& piece) {
  const size_t size = piece.text.size();
  const size_t last_character = size == 0 ? 0 : size - 1;
  return piece.raw.size() == size + 1 && piece.raw[size] == '\n' && piece.raw[last_character] != '\r';
}

bool holds_zero_byte(const listing_piece& piece) {
  const size_t line_feed = piece.raw.ends_with('\n') ? 1 : 0;
  return piece.text.size() + line_feed != piece.raw.size();
}

// A line as a finding names it: as read, up to its first zero byte.
std::string_view shown_line(const listing_piece& line) {
  return holds_zero_byte(line) ? line.text : line.raw;
}

// A string's line nearly always ends with its "}", which then needs no search.
bool has_brace(std::string_view text) {
  return text.ends_with(STRING_CLOSE) || text.find(STRING_CLOSE) != std::string_view::npos;
}

std::string_view before_subrecord_marker(std::string_view line) {
  return text_first(line, line.find(SUBRECORD_MARKER));
}

// The lenient reading drops a record or subrecord line's " {" where it has one.
std::string_view without_opening_brace(std::string_view text) {
  if (text.ends_with(OPENING_BRACE)) text.remove_suffix(OPENING_BRACE.size());
  return text;
}

// The value begins past the colon and the blank the listing prints after
// it; any other character there is passed over all the same.
bool blank_after_colon(std::string_view line, size_t colon) {
  return colon + 1 >= line.size() || line[colon + 1] == ITEM_SEPARATOR[1];
}

// Whether a record line's fields stand between single slashes, the last one
// up to its end: the lenient split passes over a leading "/", an empty
// field and a fifth field.
bool fields_between_single_slashes(std::string_view line, const record_line_fields& parts) {
  const char* end = line.data() + line.size();
  return parts.name.data() == line.data() && parts.numbers[0].data() == parts.name.end() + 1 &&
         parts.numbers[1].data() == parts.numbers[0].end() + 1 &&
         parts.numbers[2].data() == parts.numbers[1].end() + 1 && parts.numbers[2].end() == end;
}

// The same of a link, whose fields are two or three.
bool link_between_single_slashes(std::string_view text, const link_fields& parts) {
  const char* end = text.data() + text.size();
  if (parts.name.data() != text.data()) return false;
  if (!parts.has_number) return parts.name.end() == end;
  if (parts.number.data() != parts.name.end() + 1) return false;
  if (!parts.has_subnumber) return parts.number.end() == end;
  return parts.subnumber.data() == parts.number.end() + 1 && parts.subnumber.end() == end;
}

// A record line as recdump prints it: the type name up to the first "/",
// then the header byte, the first and the second header integer, each a
// short plain number, between single slashes, and " {" last; the header
// byte within 0 to 255. Read in one pass, as nearly every record line is
// this; false for any other line.
struct printed_record_line {
  std::string_view name;
  int32_t header_byte = 0;
  int32_t first = 0;
  int32_t second = 0;
};

bool read_printed_record_line(std::string_view line, printed_record_line& out) {
  const size_t slash = line.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  out.name = text_first(line, slash);
  std::string_view rest = text_from(line, slash + 1);
  int32_t* const numbers[] = {&out.header_byte, &out.first, &out.second};
  for (size_t i = 0; i < 3; ++i) {
    const size_t taken = scan_short_plain_decimal(rest, *numbers[i]);
    const char after = i < 2 ? '/' : OPENING_BRACE[0];
    if (taken == 0 || taken >= rest.size() || rest[taken] != after) return false;
    rest.remove_prefix(taken + 1);
  }
  return rest == text_from(OPENING_BRACE, 1) && out.header_byte >= 0 && out.header_byte <= 255;
}

// An item line as recdump prints it up to its value: one tab or two, a
// name, and ": ". A name that the schema knows holds no blank, and the
// subrecord marker ends in one: so where the name is known, no marker
// stands before the value.
struct printed_item {
  std::string_view name;
  std::string_view value;
};

[[gnu::always_inline]] inline bool split_printed_item(std::string_view line, printed_item& out) {
  if (line.size() < 2 || line[0] != '\t') return false;
  const size_t name_at = line[1] == '\t' ? 2 : 1;
  if (name_at == line.size() || is_space(line[name_at])) return false;
  const size_t colon = line.find(ITEM_MARK, name_at);
  if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ITEM_SEPARATOR[1])
    return false;
  out.name = {line.data() + name_at, colon - name_at};
  out.value = text_from(line, colon + ITEM_SEPARATOR.size());
  return true;
}

// A link as recdump prints it: TYPE/NUMBER or TYPE/NUMBER/SUBNUMBER, its
// fields between single slashes, the numbers short plain decimals. Where
// the schema knows the type's name, which holds no blank, the link stands
// alone on its line. False for any other value.
struct printed_link {
  std::string_view name;
  int32_t number = 0;
  bool has_subnumber = false;
  int32_t subnumber = 0;
};

[[gnu::always_inline]] inline bool read_printed_link(std::string_view value, printed_link& out) {
  const size_t slash = value.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  out.name = text_first(value, slash);
  const std::string_view numbers = text_from(value, slash + 1);
  const size_t taken = scan_short_plain_decimal(numbers, out.number);
  if (taken == 0) return false;
  out.has_subnumber = taken < numbers.size();
  if (!out.has_subnumber) return true;
  return numbers[taken] == '/' && read_short_plain_decimal(text_from(numbers, taken + 1), out.subnumber);
}

// Whether the line is as printed up to its value: indentation of blanks
// and tabs, and a blank after the colon.
bool value_starts_as_printed(std::string_view line, const item_line& item, size_t colon) {
  if (!blank_after_colon(line, colon)) return false;
  // One tab or two, as printed, before anything else.
  const size_t indentation = static_cast<size_t>(item.name.data() - line.data());
  if (indentation == 1 && line[0] == '\t') return true;
  if (indentation == 2 && line[0] == '\t' && line[1] == '\t') return true;
  return is_indentation({line.data(), indentation});
}

std::string_view indentation_of(std::string_view line, const item_line& item) {
  return {line.data(), static_cast<size_t>(item.name.data() - line.data())};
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

struct link {
  int type;
  bool has_number;
  int32_t number;
  bool has_subnumber;
  int32_t subnumber;
};

// The links of one line: a line holds fewer than one in two of its
// characters, as each is followed by a blank.
struct line_links {
  std::array<link, line_buffer / 2> slots;
  size_t count = 0;
  std::span<const link> all() const { return std::span(slots).first(count); }
};

// The file that a file item attaches, open, with its sizes checked.
struct file_to_attach {
  int32_t block_count = 0;
  int32_t block_size = 0;
  int32_t size = 0;
  bool count_worked_out = false;  // from a count of 0, which does not get stored
};

}  // namespace

// The steps of one line. Each is true where the line may go on; false once
// the line is refused or the encoder has stopped, status_ saying which. The
// two readings are made apart, so that neither asks on every line which it is.
template <bool strict_reading>
struct encoder::steps {
  encoder& e;

  static constexpr bool strict() { return strict_reading; }

  // ---- findings

  finding found(finding_kind kind, std::string_view text = {}, std::string_view context = {}) const {
    finding f;
    f.kind = kind;
    f.line = e.line_number_;
    f.line_text = shown_line(*e.line_);
    f.text = text;
    f.context = context;
    return f;
  }
  static finding with_values(finding f, int64_t first, int64_t second = 0, int64_t third = 0) {
    f.values = {first, second, third};
    return f;
  }

  bool refuse(const finding& f) {
    e.refusal_ = f;
    e.status_ = line_status::refused;
    return false;
  }
  bool refuse(finding_kind kind) { return refuse(found(kind)); }
  bool stop() {
    e.status_ = line_status::stopped;
    return false;
  }
  // Only the first guess of a line is kept.
  bool guess(const finding& f) {
    if (e.options_.stop_at_guess) {
      e.guess_ = f;
      e.guessed_ = true;
      return stop();
    }
    if (!e.guessed_) {
      e.guess_ = f;
      e.guessed_ = true;
    }
    return true;
  }
  // What the lenient reading takes on a guess, the strict one refuses.
  bool judge(const finding& f) { return strict() ? refuse(f) : guess(f); }

  // ---- the listing past the line

  bool learn_line_goes_on(bool whole, bool& goes_on) {
    goes_on = false;
    if (whole) return true;
    switch (e.listing_.cut_line_goes_on()) {
      case read_on::yes: goes_on = true; return true;
      case read_on::no: return true;
      case read_on::cannot: return stop();
    }
    return stop();
  }

  // Only a string reads on past a cut: the rest would be read as a line of its own.
  bool judge_line_ends(bool whole) {
    bool goes_on = false;
    if (!learn_line_goes_on(whole, goes_on)) return false;
    return !goes_on || judge(found(finding_kind::long_line));
  }

  // ---- numbers: nearly every one is a short plain decimal in its field's
  // range, read inline, always; any other goes to the full reading, out of
  // the way.

  [[gnu::always_inline]] bool read_number(std::string_view text, int32_t& value) {
    if (read_short_plain_decimal(text, value)) [[likely]]
      return true;
    return read_unusual_number(text, value);
  }
  [[gnu::always_inline]] bool read_byte(std::string_view text, int32_t& value) {
    if (read_short_plain_decimal(text, value) && value >= 0 && value <= 255) [[likely]]
      return true;
    return read_unusual_byte(text, value);
  }

  [[gnu::cold]] [[gnu::noinline]] bool read_unusual_number(std::string_view text, int32_t& value) {
    const decimal read = scan_decimal(text);
    value = read.value;
    if (!takes_all_as_digits(text, read))
      return judge(with_values(found(finding_kind::number_not_plain, text), read.value));
    if (!read.in_range) return judge(with_values(found(finding_kind::number_out_of_range, text), read.value));
    return true;
  }
  // A one-byte field keeps the low 8 bits of its number.
  [[gnu::cold]] [[gnu::noinline]] bool read_unusual_byte(std::string_view text, int32_t& value) {
    const decimal read = scan_decimal(text);
    value = read.value;
    const int32_t packed = read.value & 0xFF;
    if (!takes_all_as_digits(text, read))
      return judge(with_values(found(finding_kind::number_not_plain, text), packed));
    if (!read.in_range || read.value < 0 || read.value > 255)
      return judge(with_values(found(finding_kind::byte_out_of_range, text), packed));
    return true;
  }

  // ---- the record's bytes; the appenders are on the path of every line,
  // and are kept inline there

  [[gnu::always_inline]] bool make_room(int64_t count) {
    if (e.length_ + count > static_cast<int64_t>(e.capacity_)) [[unlikely]]
      return grow(count);
    return true;
  }
  // The capacity grows by the request and 4096 bytes more: few allocations
  // for a run of many records.
  [[gnu::cold]] [[gnu::noinline]] bool grow(int64_t count) {
    if (e.in_place_) return stop();
    const int64_t wanted = static_cast<int64_t>(e.record_block_.capacity()) + count + 4096;
    if (wanted > int32_max || !e.record_block_.grow_to(static_cast<size_t>(wanted)))
      return refuse(finding_kind::out_of_memory);
    e.record_ = e.record_block_.data();
    e.capacity_ = e.record_block_.capacity();
    return true;
  }
  [[gnu::always_inline]] bool push_byte(int byte) {
    if (!make_room(1)) return false;
    e.record_[e.length_++] = static_cast<uint8_t>(byte);
    return true;
  }
  [[gnu::always_inline]] bool push_int(int32_t value) {
    if (!make_room(MAX_INT_SIZE)) return false;
    e.length_ += encode_int(value, std::span<uint8_t, MAX_INT_SIZE>(e.record_ + e.length_, MAX_INT_SIZE));
    return true;
  }
  bool push_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (!make_room(static_cast<int64_t>(bytes.size()))) return false;
    std::memcpy(e.record_ + e.length_, bytes.data(), bytes.size());
    e.length_ += static_cast<int32_t>(bytes.size());
    return true;
  }

  // ---- the line as read

  [[gnu::always_inline]] void line(const listing_piece& piece) {
    if (strict()) {
      if (!check_piece(piece)) return;
    } else if (!piece_is_plain(piece)) [[unlikely]] {
      if (!warn_piece(piece)) return;
    }
    dispatch(piece.text, piece.whole);
  }

  // The strict reading is kept out of encode_line, where the lenient one is inline.
  [[gnu::noinline]] void line_apart(const listing_piece& piece) { line(piece); }

  // The strict reading refuses a piece that holds a zero byte, or that
  // ends its line with a carriage return before the line feed; a string's
  // further pieces come here too.
  bool check_piece(const listing_piece& piece) {
    // A plain piece ends its line, so nothing carries over to the next.
    if (piece_is_plain(piece) && !e.cut_after_carriage_return_) return true;
    if (holds_zero_byte(piece)) return refuse(finding_kind::zero_byte);
    if (piece.raw.ends_with("\r\n") || (piece.raw == "\n" && e.cut_after_carriage_return_))
      return refuse(finding_kind::carriage_return);
    e.cut_after_carriage_return_ = !piece.whole && piece.raw.ends_with('\r');
    return true;
  }

  // The lenient reading drops the text after a zero byte and keeps a
  // carriage return as part of the line.
  [[gnu::cold]] bool warn_string_piece(const listing_piece& piece) {
    if (holds_zero_byte(piece)) return guess(found(finding_kind::zero_byte));
    if (piece.raw.ends_with("\r\n")) return guess(found(finding_kind::carriage_return));
    return true;
  }

  // The rest of a long line is read as a line of its own, but a string's,
  // whose reader takes it. A comment line is layout, whatever it holds but
  // its length.
  [[gnu::cold]] bool warn_piece(const listing_piece& piece) {
    if (piece.text.starts_with('#')) return judge_line_ends(piece.whole);
    if (!warn_string_piece(piece)) return false;
    if (classify_line(piece.text) != line_kind::item) return judge_line_ends(piece.whole);
    return true;
  }

  // The first test that holds decides what a line is. The strict reading
  // lets only a string run on past a read, as its reader takes the rest of
  // its line.
  [[gnu::always_inline]] void dispatch(std::string_view text, bool whole) {
    if (text.starts_with('\t') && whole && pack_printed_item(text)) return;
    size_t colon = 0;
    switch (kind_of_line(text, colon)) {
      case line_kind::skipped:
        if (strict()) judge_line_ends(whole);
        return;
      case line_kind::guide_type: guide_type_line(text, whole); return;
      case line_kind::record_end: end_record(text, whole); return;
      case line_kind::subrecord: start_subrecord(text, whole); return;
      case line_kind::item: add_item(text, colon, whole); return;
      case line_kind::subrecord_end: end_subrecord(text, whole); return;
      case line_kind::record: start_record(text, whole); return;
    }
  }

  // Of the lines as printed, the item lines begin with a tab, and so do a
  // subrecord's own two lines, which are known by their first characters:
  // the first test that holds would find them to be theirs too.
  static line_kind kind_of_line(std::string_view text, size_t& colon) {
    if (text.starts_with('\t')) {
      if (text == PRINTED_SUBRECORD_END) return line_kind::subrecord_end;
      if (text.starts_with(PRINTED_SUBRECORD_START)) return line_kind::subrecord;
    }
    return classify_line(text, colon);
  }

  // ---- the guide-type line

  bool guide_type_line(std::string_view line, bool whole) {
    // Where it stands among the records is for the packing in order to say.
    if (e.in_place_) return stop();
    if (strict() && (!judge_line_ends(whole) || !check_guide_type_line(line))) return false;
    // The character after the words stands where the "=" is written and is
    // skipped whatever it is.
    const std::string_view number = text_from(line, GUIDE_TYPE_PREFIX.size());
    const int32_t value = read_decimal(number);
    if (!strict() && !warn_guide_type_line(line, number, value)) return false;
    if (e.guide_type_line_ == 0) e.guide_type_line_ = e.line_number_;
    e.guide_type_byte_ = static_cast<uint8_t>(value & 0xFF);
    e.output_ = {&e.guide_type_byte_, 1};
    return true;
  }

  // One guide-type line, exactly its words, "=" and N from 0 to 255.
  bool check_guide_type_line(std::string_view line) {
    if (e.guide_type_line_ != 0)
      return refuse(with_values(found(finding_kind::second_guide_type), e.guide_type_line_));
    if (!line.starts_with(GUIDE_TYPE_PREFIX)) return refuse(finding_kind::guide_type_words);
    int32_t value = 0;
    return read_byte(text_from(line, GUIDE_TYPE_PREFIX.size()), value);
  }

  // A guide-type line that is not the one line of its form before the
  // first record, its number from 0 to 255, with the byte it writes.
  bool warn_guide_type_line(std::string_view line, std::string_view number, int32_t value) {
    bool goes_on = true;
    if (e.guide_type_line_ != 0) {
      goes_on = guess(with_values(found(finding_kind::second_guide_type), e.guide_type_line_, value & 0xFF));
    } else if (e.record_before_guide_type_ != 0) {
      goes_on = guess(with_values(found(finding_kind::guide_type_after_record), e.record_before_guide_type_));
    } else if (!line.starts_with(GUIDE_TYPE_PREFIX)) {
      goes_on = guess(with_values(found(finding_kind::guide_type_words), value & 0xFF));
    }
    int32_t read = 0;
    return goes_on && read_byte(number, read);
  }

  // ---- record and subrecord lines

  // What stands before the words, which only indentation should.
  bool judge_indentation(std::string_view before, std::string_view words) {
    if (is_indentation(before)) [[likely]]
      return true;
    std::string_view text = before;
    skip_space(text);
    if (!text.empty()) return judge(found(finding_kind::text_before_words, text, words));
    return judge(found(finding_kind::indentation_not_blanks, before));
  }

  // A record or subrecord line ends in " {" after its last number.
  bool before_opening_brace(std::string_view& text, finding_kind refusal) {
    if (!text.ends_with(OPENING_BRACE)) return refuse(refusal);
    text.remove_suffix(OPENING_BRACE.size());
    return true;
  }

  // The record line's numbers between single slashes, the last one up to
  // the " {". There are three slashes at least, as the lenient split found
  // four fields.
  bool split_record_exactly(std::string_view line, std::string_view (&numbers)[3]) {
    if (line.starts_with('/')) return refuse(finding_kind::record_begins_with_slash);
    std::string_view rest = line;
    if (!before_opening_brace(rest, finding_kind::record_without_brace)) return false;
    rest.remove_prefix(rest.find('/') + 1);
    for (std::string_view& number : std::span(numbers).first(2)) {
      const size_t slash = rest.find('/');
      number = text_first(rest, slash);
      rest.remove_prefix(slash + 1);
    }
    numbers[2] = rest;
    return true;
  }

  [[gnu::cold]] bool warn_record_line(std::string_view line, const record_line_fields& parts) {
    return guess(with_values(found(finding_kind::record_not_as_printed, line, parts.name),
                             read_decimal(parts.numbers[0]) & 0xFF, read_decimal(parts.numbers[1]),
                             read_decimal(parts.numbers[2])));
  }

  void keep_record_line() {
    const std::string_view shown = shown_line(*e.line_);
    std::memcpy(e.record_line_.data(), shown.data(), shown.size());
    e.record_line_size_ = shown.size();
    e.record_line_number_ = e.line_number_;
  }

  // A record line as printed is read in one pass, by either reading; any
  // other is split as the lenient reading splits it, and judged.
  bool start_record(std::string_view line, bool whole) {
    if (strict() && !judge_line_ends(whole)) return false;
    printed_record_line printed;
    if (!read_printed_record_line(line, printed)) [[unlikely]]
      return start_unusual_record(line);
    const int type = e.names_.type_number(printed.name);
    if (type < 0) return refuse(finding_kind::unknown_record_type);
    if (!record_may_start()) return false;
    e.subrecord_ = subrecord_state::none;
    return begin_record(type) && push_byte(printed.header_byte) && push_int(type) && push_int(printed.first) &&
           push_int(printed.second);
  }

  [[gnu::noinline]] bool start_unusual_record(std::string_view line) {
    record_line_fields parts;
    if (!split_record_line(line, parts)) return refuse(finding_kind::bad_record_start);
    const int type = e.names_.type_number(parts.name);
    if (type < 0) return refuse(finding_kind::unknown_record_type);
    if (!record_may_start()) return false;
    if (strict()) {
      // A record line as printed has the fields the lenient split found, the
      // last one up to its " {"; any other is split again, to say what is wrong.
      if (fields_between_single_slashes(line, parts) && parts.numbers[2].ends_with(OPENING_BRACE)) {
        parts.numbers[2].remove_suffix(OPENING_BRACE.size());
      } else if (!split_record_exactly(line, parts.numbers)) {
        return false;
      }
    } else {
      if (!fields_between_single_slashes(line, parts)) [[unlikely]] {
        if (!warn_record_line(line, parts)) return false;
      }
      parts.numbers[2] = without_opening_brace(parts.numbers[2]);
    }
    e.subrecord_ = subrecord_state::none;
    if (!begin_record(type)) return false;
    int32_t header_byte = 0;
    int32_t first = 0;
    int32_t second = 0;
    return read_byte(parts.numbers[0], header_byte) && push_byte(header_byte) && push_int(type) &&
           read_number(parts.numbers[1], first) && push_int(first) && read_number(parts.numbers[2], second) &&
           push_int(second);
  }

  // What a record line of a known type is refused for, before anything of it is packed.
  bool record_may_start() {
    if (e.record_open_) return refuse(finding_kind::record_inside_record);
    if (strict()) {
      if (e.guide_type_line_ == 0) return refuse(finding_kind::no_guide_type_before_record);
    } else if (!e.in_place_ && e.guide_type_line_ == 0 && e.record_before_guide_type_ == 0) {
      // Records packed in place come after the guide-type line: it is not theirs.
      e.record_before_guide_type_ = e.line_number_;
    }
    return true;
  }

  // Empties the record buffer and reserves the record's length field.
  bool begin_record(int type) {
    e.type_ = type;
    e.length_ = 0;
    if (!make_room(RECORD_LENGTH_SIZE)) return false;
    e.length_ = RECORD_LENGTH_SIZE;
    e.record_open_ = true;
    if (!e.in_place_) keep_record_line();
    return true;
  }

  bool start_subrecord(std::string_view line, bool whole) {
    // The strict reading judges what stands before the marker before it
    // splits the line, the lenient one after.
    if (strict() &&
        (!judge_line_ends(whole) || !judge_indentation(before_subrecord_marker(line), SUBRECORD_MARKER)))
      return false;
    subrecord_line_fields parts;
    if (!split_subrecord_line(line, parts)) return refuse(finding_kind::bad_subrecord);
    if (!strict() && !judge_indentation(before_subrecord_marker(line), SUBRECORD_MARKER)) return false;
    const int type = e.names_.type_number(parts.name);
    if (type < 0) return refuse(finding_kind::unknown_subrecord_type);
    e.type_ = type;
    if (!e.record_open_) return refuse(finding_kind::subrecord_outside_record);

    if (!push_byte(ZERO_MARKER) || !push_byte(type)) return false;
    std::string_view number = parts.number;
    if (strict()) {
      if (!before_opening_brace(number, finding_kind::subrecord_without_brace)) return false;
    } else {
      number = without_opening_brace(number);
    }
    e.subrecord_ = subrecord_state::open;
    int32_t value = 0;
    return read_number(number, value) && push_int(value);
  }

  // A subrecord has no end mark: items after its closing line still belong to it.
  bool end_subrecord(std::string_view line, bool whole) {
    if (strict() && !judge_line_ends(whole)) return false;
    if (!judge_indentation(text_first(line, line.size() - 1), std::string_view(&CLOSING_MARK, 1)))
      return false;
    if (e.subrecord_ != subrecord_state::open) [[unlikely]] {
      if (!judge(found(finding_kind::closing_without_subrecord))) return false;
    }
    if (e.subrecord_ == subrecord_state::open) e.subrecord_ = subrecord_state::closed;
    return true;
  }

  bool end_record(std::string_view line, bool whole) {
    if (strict()) {
      if (!judge_line_ends(whole)) return false;
      if (line.size() > 1) return refuse(found(finding_kind::text_after_record_end, text_from(line, 1)));
    }
    if (!e.record_open_) return refuse(finding_kind::record_end_outside_record);
    if (!strict() && line.size() > 1) [[unlikely]] {
      if (!guess(found(finding_kind::text_after_record_end, text_from(line, 1)))) return false;
    }
    if (!push_byte(ZERO_MARKER)) return false;
    write_record_length(record_length_field(e.record_, RECORD_LENGTH_SIZE),
                        static_cast<uint32_t>(e.length_ - static_cast<int32_t>(RECORD_LENGTH_SIZE)));
    const auto size = static_cast<size_t>(e.length_);
    e.output_ = {e.record_, size};
    if (e.in_place_) {
      // The record stays where it was built; the next begins behind it.
      e.packed_in_place_ += size;
      e.record_ += size;
      e.capacity_ -= size;
      e.length_ = 0;
    }
    e.record_open_ = false;
    e.subrecord_ = subrecord_state::none;
    return true;
  }

  // ---- item lines as recdump prints them

  // Nearly every item line is an item line by its shape alone: one tab or
  // two, a name the schema knows, ": " and one value as its kind prints it,
  // in an open record, for an attribute that a tag byte can name. Such a
  // line is packed here in one pass, as add_item would pack it, every check
  // of add_item passed by that shape. False, with nothing done, for any
  // other line, which the general reading then takes.
  //
  // Which way the value goes is told by its first character, not by the
  // kind that the look-up finds: the branch is as hard to foretell either
  // way, but the character is there long before the look-up's loads are
  // back. The kind must then agree with the value.
  [[gnu::noinline]] bool pack_printed_item(std::string_view line) {
    printed_item item;
    if (!split_printed_item(line, item) || !e.record_open_ || e.subrecord_ == subrecord_state::closed ||
        item.value.empty())
      return false;
    const name_lookup::attr_found attr = e.names_.find_attr(e.type_, item.name);
    switch (printed_form_of(item.value)) {
      case printed_form::integer: return pack_printed_int(attr, item.value);
      case printed_form::string: return pack_printed_string(attr, item.value);
      case printed_form::link: return pack_printed_link(attr, item.value);
    }
    return false;
  }

  // A first look, which the value's own reading and the kind then check.
  // A number begins with "-" or a digit, which stand from '-' to '9' with
  // "." and "/" between them: one comparison, as a sign follows no pattern.
  enum class printed_form { integer, string, link };
  static printed_form printed_form_of(std::string_view value) {
    if (value[0] == STRING_OPEN) return printed_form::string;
    if (static_cast<unsigned char>(value[0] - '-') <= '9' - '-') return printed_form::integer;
    return printed_form::link;
  }

  // An attribute that a tag byte can name, of the kind the value's form
  // takes; MAX_ATTRS, where the type has no such attribute, is above them.
  static_assert(MAX_ATTRS > TAG_MAX_ATTR);
  static bool packs_as(const name_lookup::attr_found& attr, int32_t kind) {
    finding_kind unused{};
    return attr.kind == kind && tag_can_name(attr.number, kind, unused);
  }

  // Each of these is true once the value has the printed form and the
  // attribute takes it, whether the appending then works or not.
  [[gnu::always_inline]] bool pack_printed_int(const name_lookup::attr_found& attr, std::string_view value) {
    int32_t number = 0;
    if (!read_short_plain_decimal(value, number) || !packs_as(attr, KIND_INT)) return false;
    if (push_byte(make_tag(attr.number, KIND_INT))) push_int(number);
    return true;
  }

  // A string's text may hold anything, the subrecord marker too, which makes
  // its line a subrecord line.
  [[gnu::always_inline]] bool pack_printed_string(const name_lookup::attr_found& attr,
                                                  std::string_view value) {
    if (!value.ends_with(STRING_CLOSE) || value.find(SUBRECORD_MARKER) != std::string_view::npos ||
        !packs_as(attr, KIND_STRING))
      return false;
    if (read_string(value, true)) add_string(make_tag(attr.number, KIND_STRING));
    return true;
  }

  [[gnu::always_inline]] bool pack_printed_link(const name_lookup::attr_found& attr, std::string_view value) {
    printed_link l;
    if (!read_printed_link(value, l) || l.has_subnumber != link_has_subnumber(l.number) ||
        !packs_as(attr, KIND_OBJECT))
      return false;
    const int type = e.names_.type_number(l.name);
    if (type < 0) return false;
    if (push_byte(make_tag(attr.number, KIND_OBJECT)) && push_int(type) && push_int(l.number) &&
        l.has_subnumber)
      push_int(l.subnumber);
    return true;
  }

  // ---- item lines

  // The checks of an item line come in this order, which decides the
  // finding: with the strict reading, that no subrecord's closing line
  // stands before it in the record; the attribute's name; the value's own
  // text, with the further lines of a string and the file and size of an
  // attached file; what the guide file cannot hold as written; the numbers
  // of an int item, as they are appended; last the attached file's
  // contents. The strict reading reads every number strictly where it is
  // read, and checks the value's text with it.
  bool add_item(std::string_view line, size_t colon, bool line_ended) {
    if (strict() && e.subrecord_ == subrecord_state::closed)
      return refuse(finding_kind::item_after_subrecord_end);
    const item_line item = split_item_line(line, colon);
    if (strict() && !is_indentation(indentation_of(line, item)))
      return refuse(found(finding_kind::indentation_not_blanks, indentation_of(line, item)));
    const int type = e.type_;
    const auto [attr, kind] = e.names_.find_attr(type, item.name);
    if (attr == MAX_ATTRS) return refuse(found(finding_kind::unknown_attribute, item.name));

    if (strict()) {
      if (!check_value_start(line, colon, kind, line_ended)) return false;
    } else if (!line_ended || e.subrecord_ == subrecord_state::closed ||
               !value_starts_as_printed(line, item, colon)) [[unlikely]] {
      if (!warn_value_start(item, line, colon, kind, line_ended)) return false;
    }
    line_links links;
    file_to_attach file;
    switch (kind) {
      case KIND_INT: break;  // its numbers are read as they are appended
      case KIND_STRING:
        if (!read_string(item.value, line_ended)) return false;
        break;
      case KIND_OBJECT:
        if (!read_links(item.value, links)) return false;
        break;
      case KIND_FILE:
        if (!open_attached_file(item.value, file)) return false;
        break;
    }
    if (finding_kind refusal{}; !representable(attr, kind, links, refusal)) {
      if (kind == KIND_FILE) e.files_.close();
      return refuse(refusal);
    }

    const uint8_t tag = make_tag(attr, kind);
    switch (kind) {
      case KIND_INT: return add_ints(tag, item.value);
      case KIND_STRING: return add_string(tag);
      case KIND_OBJECT: return add_links(tag, links);
      case KIND_FILE: return add_file(tag, file) || file_given_up();
    }
    return true;
  }

  // The one character that the value is read past is the blank that the
  // listing prints there, and only a string may run on past a read.
  bool check_value_start(std::string_view line, size_t colon, int32_t kind, bool line_ended) {
    if (kind != KIND_STRING && !judge_line_ends(line_ended)) return false;
    if (!blank_after_colon(line, colon))
      return refuse(
          found(finding_kind::colon_not_followed_by_blank, text_first(text_from(line, colon + 1), 1)));
    return true;
  }

  // What the lenient reading passes over before the value.
  [[gnu::cold]] bool warn_value_start(const item_line& item, std::string_view line, size_t colon,
                                      int32_t kind, bool line_ended) {
    if (e.subrecord_ == subrecord_state::closed) [[unlikely]] {
      const std::string_view type = e.names_.names().types()[static_cast<size_t>(e.type_)];
      if (!guess(found(finding_kind::item_after_subrecord_end, {}, type))) return false;
    }
    const std::string_view indentation = indentation_of(line, item);
    if (!is_indentation(indentation)) [[unlikely]] {
      if (!guess(found(finding_kind::indentation_not_blanks, indentation))) return false;
    }
    if (!line_ended && kind != KIND_STRING && !judge_line_ends(line_ended)) return false;
    if (!blank_after_colon(line, colon)) [[unlikely]]
      return guess(found(finding_kind::colon_not_followed_by_blank, text_first(text_from(line, colon + 1), 1),
                         item.value));
    return true;
  }

  // ---- strings

  // Appends to the string being read, which a zero byte always follows. Its
  // block is kept and grown, never shrunk, so that string items cost no
  // allocation once the longest has been seen; it grows by doubling, so that
  // a string over many lines is read in linear time.
  bool append_string(std::string_view piece) {
    const size_t needed = e.string_size_ + piece.size() + 1;
    if (needed > e.string_block_.capacity()) {
      const size_t doubled = std::min(2 * e.string_block_.capacity(), longest_string_text + line_buffer);
      if (!e.string_block_.grow_to(std::max(needed, doubled))) return refuse(finding_kind::out_of_memory);
    }
    char* chars = reinterpret_cast<char*>(e.string_block_.data());
    std::memcpy(chars + e.string_size_, piece.data(), piece.size());
    e.string_size_ += piece.size();
    chars[e.string_size_] = '\0';
    return true;
  }
  std::string_view string_so_far() const {
    return {reinterpret_cast<const char*>(e.string_block_.data()), e.string_size_};
  }

  // In place, a string ends its line with its "}": then the lenient reading,
  // which reads on to the end of a line past its first piece, takes the
  // line's value whole, and it stays where it stands. Any other stops.
  bool read_string_in_place(std::string_view value, bool line_ended) {
    if (!line_ended) {
      listing_piece rest;
      if (e.listing_.next_piece(rest) != read_on::yes || !rest.whole || rest.text.data() != value.end())
        return stop();
      value = {value.data(), value.size() + rest.text.size()};
    }
    if (!value.ends_with(STRING_CLOSE)) return stop();
    e.latest_ = text_first(value, value.size() - 1);
    return true;
  }

  // Reads on until a line holds a "}". A line longer than a read arrives in
  // pieces, and a "}" counts only once its whole line is in: a long string
  // that holds a "}" early would otherwise lose the rest of its line. A new
  // string is read into the block of the latest: once it has begun, it
  // either becomes the latest or the encoder cannot go on.
  bool read_string(std::string_view value, bool line_ended) {
    if (!value.starts_with(STRING_OPEN)) return refuse(finding_kind::not_a_string);
    value.remove_prefix(1);
    if (e.in_place_) return read_string_in_place(value, line_ended);
    e.string_size_ = 0;
    if (!append_string(value)) return false;
    // Whether the text so far holds a "}": each piece is searched once, as it comes.
    bool brace = has_brace(value);
    int64_t joined_lines = 0;
    while (!line_ended || !brace) {
      // Its line feeds cannot be packed, and a lost "}" looks just like this.
      if (strict() && line_ended) return refuse(finding_kind::string_not_closed_on_line);
      listing_piece piece;
      const read_on read = e.listing_.next_piece(piece);
      if (read == read_on::cannot) return stop();
      if (read == read_on::no) {
        if (line_ended) return refuse(finding_kind::string_unfinished);
        line_ended = true;  // the input ends right after a cut piece
        continue;
      }
      if (strict()) {
        if (!check_piece(piece)) return false;
      } else {
        if (line_ended) ++joined_lines;
        if (!piece_is_plain(piece) && !warn_string_piece(piece)) return false;
      }
      line_ended = piece.whole;
      brace = brace || has_brace(piece.text);
      if (!append_string(piece.text)) return false;
      if (e.string_size_ > longest_string_text) return refuse(finding_kind::string_too_long);
    }
    const std::string_view all = string_so_far();
    if (joined_lines > 0 || !all.ends_with(STRING_CLOSE)) [[unlikely]] {
      if (!judge_string_end(all, joined_lines)) return false;
    }
    // Without the closing brace, or whatever stands last, which a finding
    // may still show: the zero byte that a file's name needs after it is
    // put there when a file is opened.
    e.latest_ = text_first(all, all.size() - 1);
    return true;
  }

  // The strict reading ends a string with its "}" on its line; the lenient
  // one drops the last character whatever it is, and joins lines.
  [[gnu::cold]] bool judge_string_end(std::string_view all, int64_t joined_lines) {
    const std::string_view value = text_first(all, all.size() - 1);
    if (joined_lines > 0)
      return guess(with_values(found(finding_kind::string_joined, {}, value), joined_lines + 1));
    return judge(found(finding_kind::text_after_string, text_from(all, all.rfind(STRING_CLOSE) + 1), value));
  }

  // ---- links

  // With the strict reading, a link is exactly TYPE/NUMBER or
  // TYPE/1/SUBNUMBER, its fields between single slashes.
  bool split_link_exactly(std::string_view text, link& l, std::string_view& number,
                          std::string_view& subnumber) {
    if (text.starts_with('/')) return refuse(found(finding_kind::link_begins_with_slash, text));
    const size_t first = text.find('/');
    l.has_number = first != std::string_view::npos;
    if (!l.has_number) return true;  // a type name alone, refused as a link without link number
    number = text_from(text, first + 1);
    const size_t second = number.find('/');
    l.has_subnumber = second != std::string_view::npos;
    if (!l.has_subnumber) return true;
    subnumber = text_from(number, second + 1);
    number = text_first(number, second);
    if (subnumber.find('/') != std::string_view::npos)
      return refuse(found(finding_kind::link_past_three_fields, text));
    return true;
  }

  // The link as the lenient reading takes it: TYPE/NUMBER, or TYPE/NUMBER/SUBNUMBER.
  [[gnu::cold]] bool warn_link(std::string_view text, const link_fields& parts) {
    const int32_t number = read_decimal(parts.number);
    if (parts.has_subnumber)
      return guess(with_values(found(finding_kind::link_with_subnumber_not_as_printed, text, parts.name),
                               number, read_decimal(parts.subnumber)));
    return guess(with_values(found(finding_kind::link_not_as_printed, text, parts.name), number));
  }

  bool read_links(std::string_view value, line_links& links) {
    size_t& count = links.count;
    fields texts(value, " ");
    for (std::string_view text; texts.next(text);) {
      const link_fields parts = split_link(text);
      link l{};
      l.has_number = parts.has_number;
      l.has_subnumber = parts.has_subnumber;
      l.type = e.names_.type_number(parts.name);
      if (l.type < 0) return refuse(finding_kind::unknown_link_type);
      std::string_view number = parts.number;
      std::string_view subnumber = parts.subnumber;
      if (strict()) {
        if (!split_link_exactly(text, l, number, subnumber)) return false;
      } else if (!link_between_single_slashes(text, parts) && l.has_number) [[unlikely]] {
        if (!warn_link(text, parts)) return false;  // a link without link number is refused
      }
      if (l.has_number && !read_number(number, l.number)) return false;
      l.subnumber = 0;
      if (l.has_subnumber && !read_number(subnumber, l.subnumber)) return false;
      links.slots[count++] = l;
    }
    return count != 0 || judge(found(finding_kind::no_value));
  }

  // ---- attached files

  bool open_file() {
    if (e.latest_.data() == nullptr) return refuse(finding_kind::no_file_name);
    if (!e.in_place_) e.string_block_.data()[e.latest_.size()] = '\0';
    int error = 0;
    switch (e.files_.open(e.latest_, error)) {
      case file_access::done: return true;
      case file_access::failed: return refuse_file(finding_kind::cannot_open_file, error);
      case file_access::declined: return stop();
    }
    return stop();
  }
  bool refuse_file(finding_kind kind, int error) {
    finding f = found(kind, e.latest_);
    f.error = error;
    return refuse(f);
  }

  // The strict reading takes exactly the words, then COUNT/SIZE; the
  // lenient one lets white space stand before the count, where the words
  // allow it. Both read the two numbers as they read every number.
  bool read_file_numbers(std::string_view value) {
    if (strict()) {
      if (!value.starts_with(FILE_SIZE_WORDS)) return refuse(finding_kind::file_value_words);
      value.remove_prefix(FILE_SIZE_WORDS.size());
    } else {
      value = text_from(value, value.find(FILE_SIZE_LAST_WORD) + FILE_SIZE_LAST_WORD.size());
      skip_space(value);
    }
    const size_t slash = value.find('/');
    int32_t ignored = 0;
    return read_number(text_first(value, slash), ignored) &&
           read_number(text_from(value, slash + 1), ignored);
  }

  bool open_attached_file(std::string_view value, file_to_attach& file) {
    int32_t block_count = 0;
    int32_t block_size = 0;
    if (!read_file_sizes(value, block_count, block_size)) {
      // Without its sizes the item still needs its file, and that is checked first.
      if (!open_file()) return false;
      e.files_.close();
      return refuse(finding_kind::bad_file_value);
    }
    if (!read_file_numbers(value) || !open_file()) return false;
    return size_attached_file(block_count, block_size, file) || file_given_up();
  }

  // Once the file is open, every way out but a packed item closes it.
  bool file_given_up() {
    e.files_.close();
    return false;
  }

  bool size_attached_file(int32_t block_count, int32_t block_size, file_to_attach& file) {
    int64_t file_size = 0;
    int error = 0;
    switch (e.files_.size(file_size, error)) {
      case file_access::done: break;
      case file_access::failed: return refuse_file(finding_kind::cannot_read_file, error);
      case file_access::declined: return stop();
    }
    if (file_size > int32_max) return refuse(finding_kind::file_too_large);
    const auto size = static_cast<int32_t>(file_size);
    bool count_worked_out = false;

    // With no count the size gives it, but a size of 0 gives none: an empty
    // file keeps its count of 0, and any other file is refused.
    if (block_count == 0 && block_size == 0) {
      if (size != 0) return refuse(finding_kind::zero_block_size);
    } else if (block_count == 0) {
      if (size % block_size != 0) return refuse(finding_kind::size_not_multiple);
      block_count = size / block_size;
      // A count of 0 is stored as it stands only for an empty file.
      if (strict() && block_count != 0)
        return refuse(with_values(found(finding_kind::zero_block_count), block_count));
      count_worked_out = block_count != 0;
    }
    const int64_t product = int64_t{block_count} * block_size;
    if (product > int32_max || product < int32_min) return refuse(finding_kind::file_too_large);
    if (product != size)
      return refuse(with_values(found(finding_kind::wrong_file_size, e.latest_), size, block_count, block_size));
    file = {block_count, block_size, size, count_worked_out};
    return true;
  }

  bool read_file(std::span<uint8_t> into, size_t& filled) {
    int error = 0;
    switch (e.files_.read(into, filled, error)) {
      case file_access::done: return true;
      case file_access::failed: return refuse_file(finding_kind::cannot_read_file, error);
      case file_access::declined: return stop();
    }
    return stop();
  }

  // The contents are read straight into the record, and one byte more is
  // asked for, so that a file that changed after its size was taken is caught.
  bool add_file(uint8_t tag, const file_to_attach& file) {
    const int32_t form = file_form_for(file.block_count);
    if (!push_byte(tag) || !push_int(form) || !push_int(file.block_size)) return false;
    if (file_form_has_count(form) && !push_int(file.block_count)) return false;
    if (!make_room(file.size)) return false;
    const std::span<uint8_t> contents(e.record_ + e.length_, static_cast<size_t>(file.size));
    size_t filled = 0;
    if (!read_file(contents, filled)) return false;
    if (filled != contents.size()) return refuse(finding_kind::file_changed);
    uint8_t more = 0;
    size_t more_filled = 0;
    if (!read_file({&more, 1}, more_filled)) return false;
    if (more_filled != 0) return refuse(finding_kind::file_changed);
    e.files_.close();
    e.length_ += static_cast<int32_t>(filled);
    if (file.count_worked_out)
      return guess(with_values(found(finding_kind::zero_block_count), file.block_count));
    return true;
  }

  // ---- what the guide file cannot hold as the line gives it

  static bool links_representable(const line_links& links, finding_kind& refusal) {
    // The reader takes a subnumber exactly when the link number is 1.
    for (const link& l : links.all()) {
      if (!l.has_number) {
        refusal = finding_kind::link_without_number;
      } else if (l.has_subnumber && !link_has_subnumber(l.number)) {
        refusal = finding_kind::link_subnumber_without_one;
      } else if (!l.has_subnumber && link_has_subnumber(l.number)) {
        refusal = finding_kind::link_one_without_subnumber;
      } else {
        continue;
      }
      return false;
    }
    return true;
  }

  bool representable(int attr, int32_t kind, const line_links& links, finding_kind& refusal) const {
    if (!e.record_open_) {
      refusal = finding_kind::item_outside_record;
      return false;
    }
    return tag_can_name(attr, kind, refusal) && (kind != KIND_OBJECT || links_representable(links, refusal));
  }

  // Whether a tag byte can name an item of the attribute and kind; why not
  // through refusal.
  static bool tag_can_name(int attr, int32_t kind, finding_kind& refusal) {
    if (attr > TAG_MAX_ATTR) {
      refusal = finding_kind::attribute_above_63;
    } else if (attr == 0 && kind == KIND_INT) {
      refusal = finding_kind::int_of_attribute_0;
    } else {
      return true;
    }
    return false;
  }

  // ---- the items, appended once every check has passed

  // Nearly every number has the short plain form, which is read as its
  // field's end is found; any other field is read in full.
  bool add_ints(uint8_t tag, std::string_view value) {
    fields numbers(value, " ");
    size_t count = 0;
    for (std::string_view field; !numbers.rest().empty(); ++count) {
      int32_t number = 0;
      if (!numbers.take(scan_short_plain_decimal(numbers.rest(), number), field)) [[unlikely]] {
        numbers.next(field);
        if (!read_number(field, number)) return false;
      }
      if (!push_byte(tag) || !push_int(number)) return false;
    }
    return count != 0 || judge(found(finding_kind::no_value));
  }

  bool add_string(uint8_t tag) {
    const std::string_view text = e.latest_;
    return push_byte(tag) && push_int(static_cast<int32_t>(text.size())) &&
           push_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  bool add_links(uint8_t tag, const line_links& links) {
    for (const link& l : links.all()) {
      if (!push_byte(tag) || !push_int(l.type) || !push_int(l.number)) return false;
      if (l.has_subnumber && !push_int(l.subnumber)) return false;
    }
    return true;
  }
};

encoder::encoder(name_lookup& names, const encoder_options& options, listing_source& listing,
                 attached_files& files)
    : names_(names), options_(options), listing_(listing), files_(files) {}

encoder::~encoder() = default;

line_status encoder::encode_line(const listing_piece& line) {
  ++line_number_;
  line_ = &line;
  output_ = {};
  guessed_ = false;
  status_ = line_status::packed;
  if (options_.strict) {
    steps<true>{*this}.line_apart(line);
  } else {
    steps<false>{*this}.line(line);
  }
  return status_;
}

line_status encoder::finish() {
  output_ = {};
  guessed_ = false;
  status_ = line_status::packed;
  if (record_open_) {
    refusal_ = finding{};
    refusal_.kind = finding_kind::record_not_closed;
    refusal_.line = record_line_number_;
    refusal_.line_text = {record_line_.data(), record_line_size_};
    status_ = line_status::refused;
  } else if (guide_type_line_ == 0) {
    guess_ = finding{};
    guess_.kind = finding_kind::no_guide_type;
    guessed_ = true;
  }
  return status_;
}

void encoder::pack_in_place(std::span<uint8_t> space) {
  in_place_ = true;
  record_ = space.data();
  capacity_ = space.size();
  length_ = 0;
  packed_in_place_ = 0;
  type_ = 0;
  record_open_ = false;
  subrecord_ = subrecord_state::none;
  latest_ = {};
  line_number_ = 0;
}

line_status encoder::take_over(int64_t lines, int type, bool type_named, std::string_view latest) {
  output_ = {};
  guessed_ = false;
  status_ = line_status::packed;
  line_number_ += lines;
  if (type_named) type_ = type;
  if (latest.data() == nullptr) return status_;
  steps<false> s{*this};
  string_size_ = 0;
  if (s.append_string(latest)) latest_ = s.string_so_far();
  return status_;
}

}  // namespace guidefile
