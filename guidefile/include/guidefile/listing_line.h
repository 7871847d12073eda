// How recpack reads a listing line: the order of the tests that tell the
// lines apart, and where each kind of line keeps its names. recdump's guard
// asks the same questions of the lines it prints, so both tools read a line
// through these functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "guidefile/decimal.h"
#include "guidefile/fields.h"
#include "guidefile/listing_forms.h"

namespace guidefile {

enum class line_kind { skipped, guide_type, record_end, subrecord, item, subrecord_end, record };

// The most characters recpack takes of a line in one read; a longer line
// comes in pieces, and only the first piece is told apart.
constexpr size_t LINE_PIECE = 1022;

// The first test that holds decides what a line is; empty lines and lines
// whose first character is "#" are skipped. colon is where an item line's
// first ":" stands.
inline line_kind classify_line(std::string_view text, size_t& colon) {
  if (text.empty() || text[0] == '#') return line_kind::skipped;
  // The first character alone rules out the guide-type line on every other
  // line, without a comparison of ten characters.
  if (text[0] == GUIDE_TYPE_WORDS[0] && text.starts_with(GUIDE_TYPE_WORDS)) return line_kind::guide_type;
  if (text.starts_with(CLOSING_MARK)) return line_kind::record_end;
  if (text.find(SUBRECORD_MARKER) != std::string_view::npos) return line_kind::subrecord;
  if ((colon = text.find(ITEM_MARK)) != std::string_view::npos) return line_kind::item;
  if (text.ends_with(CLOSING_MARK)) return line_kind::subrecord_end;
  return line_kind::record;
}

inline line_kind classify_line(std::string_view text) {
  size_t colon = 0;
  return classify_line(text, colon);
}

// A record line: the type name, then the header byte and the two header
// integers, between runs of "/"; a leading "/" is passed over.
struct record_line_fields {
  std::string_view name;
  std::string_view numbers[3];
};

inline bool split_record_line(std::string_view line, record_line_fields& out) {
  fields split(line, "/");
  return split.next(out.name) && split.next(out.numbers[0]) && split.next(out.numbers[1]) &&
         split.next(out.numbers[2]);
}

// A subrecord line: the type name runs from the first marker words to the
// next "/", and the subrecord integer follows that "/". False without a "/".
struct subrecord_line_fields {
  std::string_view name;
  std::string_view number;
};

inline bool split_subrecord_line(std::string_view line, subrecord_line_fields& out) {
  std::string_view text = text_from(line, line.find(SUBRECORD_MARKER) + SUBRECORD_MARKER.size());
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  out = {text_first(text, slash), text_from(text, slash + 1)};
  return true;
}

// An item line: the name runs to the first ":", white space before it
// skipped; the value begins where the form's ": " ends, whatever stands in
// the blank's place.
struct item_line {
  std::string_view name;
  std::string_view value;
};

inline item_line split_item_line(std::string_view line, size_t colon) {
  std::string_view name(line.data(), colon);
  skip_space(name);
  std::string_view value = line;
  value.remove_prefix(std::min(colon + ITEM_SEPARATOR.size(), line.size()));
  return {name, value};
}

inline item_line split_item_line(std::string_view line) {
  return split_item_line(line, line.find(ITEM_MARK));
}

// One link of an object item's value: the type name, the link number and an
// optional subnumber between runs of "/"; fields after the third are ignored.
struct link_fields {
  std::string_view name;
  std::string_view number;
  std::string_view subnumber;
  bool has_number;
  bool has_subnumber;
};

inline link_fields split_link(std::string_view text) {
  fields parts(text, "/");
  link_fields l{};
  parts.next(l.name);
  l.has_number = parts.next(l.number);
  l.has_subnumber = parts.next(l.subnumber);
  return l;
}

}  // namespace guidefile
