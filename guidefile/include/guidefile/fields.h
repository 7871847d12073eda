// The fields of text between separators: a run of separators counts as one,
// separators at either end give no field, so no field is empty.
#pragma once

#include <cstddef>
#include <string_view>

namespace guidefile {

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
    const std::string_view text = rest();
    if (text.empty()) return false;
    size_t size = 1;
    while (size != text.size() && !is_separator(text[size])) ++size;
    return take(size, field);
  }

  // The text from the next field on, the separators before it passed over;
  // empty once no field is left.
  std::string_view rest() {
    size_t skipped = 0;
    while (skipped != rest_.size() && is_separator(rest_[skipped])) ++skipped;
    rest_.remove_prefix(skipped);
    return rest_;
  }

  // Takes the first size characters of rest() as the next field, where they
  // are a whole field: not none, and all of it or followed by a separator.
  // A caller that reads a field's text as it finds its end needs no second
  // search for it. False, with nothing taken, where they are not.
  bool take(size_t size, std::string_view& field) {
    const std::string_view text = rest();
    if (size == 0 || size > text.size() || (size < text.size() && !is_separator(text[size]))) return false;
    field = text_first(text, size);
    rest_.remove_prefix(size);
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

}  // namespace guidefile
