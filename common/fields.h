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

class fields {
 public:
  fields(std::string_view text, std::string_view separators) : rest_(text), separators_(separators) {}

  bool next(std::string_view& field) {
    size_t start = 0;
    while (start < rest_.size() && is_separator(rest_[start])) ++start;
    if (start == rest_.size()) return false;
    size_t end = start + 1;
    while (end < rest_.size() && !is_separator(rest_[end])) ++end;
    field = {rest_.data() + start, end - start};
    rest_.remove_prefix(end);
    return true;
  }

 private:
  bool is_separator(char c) const {
    for (const char separator : separators_)
      if (c == separator) return true;
    return false;
  }

  std::string_view rest_;
  std::string_view separators_;
};
