// The fields of text between separators: a run of separators counts as one,
// separators at either end give no field, so no field is empty.
#pragma once

#include <cstddef>
#include <string_view>

// The text from pos on, empty when pos is past its end. Not substr, which
// would throw there: the tools stay free of the C++ runtime's exceptions,
// and of the memory that their support takes at start-up.
inline std::string_view text_from(std::string_view text, size_t pos) {
  return pos < text.size() ? std::string_view(text.data() + pos, text.size() - pos) : std::string_view();
}

// The first count characters of text, or all of it when shorter; likewise
// not substr, whose copy made outside a caller still holds the throw.
inline std::string_view text_first(std::string_view text, size_t count) {
  return {text.data(), count < text.size() ? count : text.size()};
}

class fields {
 public:
  fields(std::string_view text, std::string_view separators) : rest_(text), separators_(separators) {}

  bool next(std::string_view& field) {
    const char* start = rest_.data();
    const char* const end = start + rest_.size();
    while (start != end && is_separator(*start)) ++start;
    if (start == end) return false;
    const char* after = start + 1;
    while (after != end && !is_separator(*after)) ++after;
    field = {start, static_cast<size_t>(after - start)};
    rest_ = {after, static_cast<size_t>(end - after)};
    return true;
  }

 private:
  // Most splits have one separator, which is then the only comparison.
  bool is_separator(char c) const {
    if (separators_.size() == 1) return c == separators_[0];
    for (const char separator : separators_)
      if (c == separator) return true;
    return false;
  }

  std::string_view rest_;
  std::string_view separators_;
};
