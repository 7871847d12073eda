/*
 * Tests whether a schema name survives being put into a listing line and read out again. A sample
 * line is built around the name, classified and split, and the name found is looked up for its
 * number. The read_back functions tell what came out; the reads_back functions compare that with
 * the type or attribute put in.
 */
#include "guidefile/readback.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "guidefile/listing_forms.h"
#include "guidefile/schema.h"

namespace guidefile {

namespace {

// A line of a form that recdump prints after the indent, its conversions
// filled in with the values in turn, as recpack's dispatch sees it: without
// its line feed. A schema name fits many times over.
class sample_line {
 public:
  // Each '%' takes the next value and skips exactly one letter, so a form may hold only
  // conversions like %s, with a value for each. With no indent, the form "a %s\n" and the value
  // "x" give "a x".
  sample_line(std::string_view indent, std::string_view form,
              std::initializer_list<std::string_view> values) {
    append(indent);
    const std::string_view* value = values.begin();
    for (size_t i = 0; i < form.size(); ++i) {
      if (form[i] != '%') {
        append({&form[i], 1});
      } else {
        append(*value++);
        ++i;  // the conversion's letter
      }
    }
    if (text().ends_with('\n')) --size_;
  }

  std::string_view text() const { return {chars_.data(), size_}; }

 private:
  void append(std::string_view piece) {
    // A piece longer than the room left is cut, so size_ never passes the end of chars_.
    const size_t count = std::min(piece.size(), chars_.size() - size_);
    std::copy_n(piece.data(), count, chars_.data() + size_);
    size_ += count;
  }

  std::array<char, 4 * SCHEMA_LINE_PIECE> chars_{};
  size_t size_ = 0;
};

// Lines recdump prints for a name; the numbers in them change nothing of
// how the line is told apart or where its names are found.
sample_line line_showing(std::string_view name, type_use where) {
  switch (where) {
    case type_use::record: return {{}, listing_form::record, {name, "0", "0", "0"}};
    case type_use::subrecord: return {{}, listing_form::subrecord, {name, "0"}};
    case type_use::link:
      return {listing_form::record_item_indent, listing_form::link_item, {"link", name, "2"}};
  }
  return {{}, {}, {}};
}

// The name is copied because it points into a sample line that ends with the caller; one longer
// than name_text is cut.
name_readback read_as(line_kind kind, std::string_view name, int number) {
  name_readback read{kind, number};
  read.name_size = std::min(name.size(), read.name_text.size());
  std::copy_n(name.data(), read.name_size, read.name_text.data());
  return read;
}

}  // namespace

// A link has no line of its own; it stands as the value of an item line.
line_kind line_of(type_use where) {
  switch (where) {
    case type_use::record: return line_kind::record;
    case type_use::subrecord: return line_kind::subrecord;
    case type_use::link: return line_kind::item;
  }
  return line_kind::record;
}

namespace {

std::string_view name_in(std::string_view line, type_use where) {
  switch (where) {
    case type_use::record: {
      record_line_fields parts;
      return split_record_line(line, parts) ? parts.name : std::string_view();
    }
    case type_use::subrecord: {
      subrecord_line_fields parts;
      return split_subrecord_line(line, parts) ? parts.name : std::string_view();
    }
    case type_use::link: {
      std::string_view text;
      fields(split_item_line(line).value, " ").next(text);
      return split_link(text).name;
    }
  }
  return {};
}

}  // namespace

name_readback read_back_type(name_lookup& lookup, int type, type_use where) {
  const sample_line line = line_showing(lookup.names().types()[static_cast<size_t>(type)], where);
  const line_kind kind = classify_line(line.text());
  // The name itself can make its line be taken for another kind; no name is then looked for, and
  // -1 is no type's number.
  if (kind != line_of(where)) return read_as(kind, {}, -1);
  const std::string_view name = name_in(line.text(), where);
  // The lookup finds the first slot of a name, so if types 3 and 7 share one, reading back 7
  // yields 3.
  return read_as(kind, name, lookup.type_number(name));
}

name_readback read_back_attr(name_lookup& lookup, int type, int attr) {
  const sample_line line(listing_form::record_item_indent, listing_form::int_item,
                         {lookup.names().attr(type, attr).name, "0"});
  const line_kind kind = classify_line(line.text());
  if (kind != line_kind::item) return read_as(kind, {}, MAX_ATTRS);
  const std::string_view name = split_item_line(line.text()).name;
  return read_as(kind, name, lookup.attr_number(type, name));
}

bool type_reads_back(name_lookup& lookup, int type, type_use where) {
  const name_readback read = read_back_type(lookup, type, where);
  return read.read_as == line_of(where) &&
         read.name_read() == lookup.names().types()[static_cast<size_t>(type)] && read.number_read == type;
}

// Needs no check of the line kind: a line not taken for an item brings back MAX_ATTRS, which no
// attribute slot has as its number.
bool attr_reads_back(name_lookup& lookup, int type, int attr) {
  const name_readback read = read_back_attr(lookup, type, attr);
  return read.name_read() == lookup.names().attr(type, attr).name && read.number_read == attr;
}

}  // namespace guidefile
