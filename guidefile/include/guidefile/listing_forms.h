// The lines of a listing as recdump prints them, in printf's notation (%s a
// name or a text, %d a number), and the words that recpack and recdump's
// guard look for in them. The words are cut out of the forms, so a form and
// what its reader expects of it cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace guidefile {

namespace listing_form {

inline constexpr char guide_type[] = "Guide type=%d\n\n";
inline constexpr char record[] = "%s/%d/%d/%d {\n";
inline constexpr char record_item_indent[] = "\t";
inline constexpr char subrecord[] = "\tSubrecord %s/%d {\n";
inline constexpr char subrecord_item_indent[] = "\t\t";
inline constexpr char int_item[] = "%s: %d\n";
inline constexpr char string_item[] = "%s: {%s}\n";
inline constexpr char link_item_with_subnumber[] = "%s: %s/%d/%d\n";
inline constexpr char link_item[] = "%s: %s/%d\n";
inline constexpr char file_item[] = "%s: File of size %d/%d\n";
inline constexpr char subrecord_end[] = "\t}\n";
inline constexpr char record_end[] = "}\n\n";
// What recdump -vv prints before each item, its tag, attribute number and
// kind: no part of the listing, and a line that holds it does not pack.
inline constexpr char tag_prefix[] = "[%02x:%d/%d] ";

// The text of a form between its conversions: piece 0 stands before the
// first, piece n after the n-th. By index, not through string_view::find:
// g++ cannot evaluate that at compile time once the null-pointer sanitizers
// are on.
constexpr std::string_view piece(std::string_view form, int n) {
  size_t from = 0;
  for (int seen = 0; seen < n; ++from)
    if (form[from] == '%') {
      ++seen;
      ++from;
      while (form[from] >= '0' && form[from] <= '9') ++from;  // a width, then the conversion's letter
    }
  size_t to = from;
  while (to < form.size() && form[to] != '%') ++to;
  return form.substr(from, to - from);
}

constexpr std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(prefix.size());
}

}  // namespace listing_form

static_assert(listing_form::piece(listing_form::tag_prefix, 1) == ":" &&
              listing_form::piece(listing_form::tag_prefix, 3) == "] ");

// A guide-type line begins with these words and "="; recpack knows the line
// by the words alone and takes its number from after the "=" place.
constexpr std::string_view GUIDE_TYPE_PREFIX = listing_form::piece(listing_form::guide_type, 0);
constexpr std::string_view GUIDE_TYPE_WORDS = GUIDE_TYPE_PREFIX.substr(0, GUIDE_TYPE_PREFIX.size() - 1);
static_assert(GUIDE_TYPE_PREFIX.ends_with('='));

// A record or subrecord line ends in these characters after its last number.
constexpr std::string_view OPENING_BRACE = listing_form::piece(listing_form::record, 4).substr(0, 2);
static_assert(OPENING_BRACE == " {" &&
              listing_form::piece(listing_form::subrecord, 2).starts_with(OPENING_BRACE));

// What stands between an item's attribute name and its value.
constexpr std::string_view ITEM_SEPARATOR = listing_form::piece(listing_form::int_item, 1);
constexpr char ITEM_MARK = ITEM_SEPARATOR[0];

// A subrecord line holds these words, with the blank, before its type name.
constexpr std::string_view SUBRECORD_MARKER = listing_form::without_prefix(
    listing_form::piece(listing_form::subrecord, 0), listing_form::record_item_indent);

// A file item's value: these words, then the block count and the block size.
constexpr std::string_view FILE_SIZE_WORDS =
    listing_form::without_prefix(listing_form::piece(listing_form::file_item, 1), ITEM_SEPARATOR);

// The last of those words, after which a lenient reading takes the numbers.
constexpr std::string_view last_word(std::string_view words) {
  while (words.ends_with(' ')) words.remove_suffix(1);
  return words.substr(words.rfind(' ') + 1);
}
constexpr std::string_view FILE_SIZE_LAST_WORD = last_word(FILE_SIZE_WORDS);
static_assert(FILE_SIZE_LAST_WORD == "size");

// A string item's text stands between braces.
constexpr char STRING_OPEN = listing_form::piece(listing_form::string_item, 1).back();
constexpr char STRING_CLOSE = listing_form::piece(listing_form::string_item, 2).front();

// The closing lines: a record's begins with this mark, a subrecord's has it
// last before its line feed.
constexpr char CLOSING_MARK = listing_form::record_end[0];
static_assert(listing_form::subrecord_end[sizeof listing_form::subrecord_end - 3] == CLOSING_MARK);

// Where on its line a string item's text begins: past the indent, the
// attribute name and what the form puts between the name and the text.
constexpr size_t string_text_column(bool in_subrecord, size_t name_size) {
  const std::string_view indent =
      in_subrecord ? listing_form::subrecord_item_indent : listing_form::record_item_indent;
  return indent.size() + name_size + listing_form::piece(listing_form::string_item, 1).size();
}

// Whether a line begins, after its indent of blanks and tabs, with the tag
// prefix of recdump -vv: two hexadecimal digits and two decimal numbers in
// the words of the form. By index: a substr that can throw would bring the
// C++ runtime's exception support into the tools.
inline bool begins_with_tag_prefix(std::string_view line) {
  static constexpr std::string_view words[] = {
      listing_form::piece(listing_form::tag_prefix, 0), listing_form::piece(listing_form::tag_prefix, 1),
      listing_form::piece(listing_form::tag_prefix, 2), listing_form::piece(listing_form::tag_prefix, 3)};
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const auto take_words = [&](std::string_view expected) {
    if (line.size() - at < expected.size() || std::string_view(line.data() + at, expected.size()) != expected)
      return false;
    at += expected.size();
    return true;
  };
  const auto take_digits = [&](size_t least, size_t most, bool hexadecimal) {
    size_t count = 0;
    for (; at < line.size() && count < most; ++at, ++count) {
      const char c = line[at];
      const bool digit = (c >= '0' && c <= '9') || (hexadecimal && c >= 'a' && c <= 'f');
      if (!digit) break;
    }
    return count >= least;
  };
  constexpr size_t any = SIZE_MAX;
  return take_words(words[0]) && take_digits(2, 2, true) && take_words(words[1]) && take_digits(1, any, false) &&
         take_words(words[2]) && take_digits(1, any, false) && take_words(words[3]);
}

}  // namespace guidefile
