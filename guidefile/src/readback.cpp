#include "guidefile/readback.h"

#include <initializer_list>

#include "guidefile/listing_forms.h"
#include "guidefile/schema.h"

namespace guidefile {

namespace {

// A line of a form that recdump prints after the indent, its conversions
// filled in with the values in turn, as recpack's dispatch sees it: without
// its line feed.
std::string filled(std::string_view indent, std::string_view form,
                   std::initializer_list<std::string_view> values) {
  std::string line(indent);
  const std::string_view* value = values.begin();
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '%') {
      line += form[i];
    } else {
      line.append(*value++);
      ++i;  // the conversion's letter
    }
  }
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

// Lines recdump prints for a name; the numbers in them change nothing of
// how the line is told apart or where its names are found.
std::string sample_line(std::string_view name, type_use where) {
  switch (where) {
    case type_use::record: return filled({}, listing_form::record, {name, "0", "0", "0"});
    case type_use::subrecord: return filled({}, listing_form::subrecord, {name, "0"});
    case type_use::link:
      return filled(listing_form::record_item_indent, listing_form::link_item, {"link", name, "2"});
  }
  return {};
}

}  // namespace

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
  const std::string line = sample_line(lookup.names().types()[static_cast<size_t>(type)], where);
  const line_kind kind = classify_line(line);
  if (kind != line_of(where)) return {kind, {}, -1};
  const std::string_view name = name_in(line, where);
  return {kind, std::string(name), lookup.type_number(name)};
}

name_readback read_back_attr(name_lookup& lookup, int type, int attr) {
  const std::string line = filled(listing_form::record_item_indent, listing_form::int_item,
                                  {lookup.names().attr(type, attr).name, "0"});
  const line_kind kind = classify_line(line);
  if (kind != line_kind::item) return {kind, {}, MAX_ATTRS};
  const std::string_view name = split_item_line(line).name;
  return {kind, std::string(name), lookup.attr_number(type, name)};
}

bool type_reads_back(name_lookup& lookup, int type, type_use where) {
  const name_readback read = read_back_type(lookup, type, where);
  return read.read_as == line_of(where) &&
         read.name_read == lookup.names().types()[static_cast<size_t>(type)] && read.number_read == type;
}

bool attr_reads_back(name_lookup& lookup, int type, int attr) {
  const name_readback read = read_back_attr(lookup, type, attr);
  return read.name_read == lookup.names().attr(type, attr).name && read.number_read == attr;
}

}  // namespace guidefile
