/*
 * Tests whether a type or attribute name from the schema tables survives a round trip through
 * text. A sample line is built around the name, classified, split by the same kind of line it
 * should be, and the name found is looked up again with match_type or match_attr. The tables must
 * be loaded first, and the numbers passed in must be valid indexes into them.
 */
#include "readback.h"

#include "schema.h"

namespace {

// Lines of the form recdump prints; the numbers in them change nothing of
// how the line is told apart or where its names are found.
std::string sample_line(std::string_view name, type_use where) {
  std::string line;
  switch (where) {
    case type_use::record: return line.append(name).append("/0/0/0 {");
    case type_use::subrecord: return line.append("\t").append(SUBRECORD_MARKER).append(name).append("/0 {");
    case type_use::link: return line.append("\tlink: ").append(name).append("/2");
  }
  return line;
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

name_readback read_back_type(int type, type_use where) {
  const std::string line = sample_line(types[static_cast<size_t>(type)], where);
  const line_kind kind = classify_line(line);
  // A line taken for another kind is not split at all: the result names that kind, with no name
  // and -1 for the number.
  if (kind != line_of(where)) return {kind, {}, -1};
  const std::string_view name = name_in(line, where);
  return {kind, std::string(name), match_type(name)};
}

name_readback read_back_attr(int type, int attr) {
  std::string line("\t");
  line.append(attrs[static_cast<size_t>(type)][static_cast<size_t>(attr)].name).append(": 0");
  const line_kind kind = classify_line(line);
  // MAX_ATTRS is also what match_attr returns for a name it does not find.
  if (kind != line_kind::item) return {kind, {}, MAX_ATTRS};
  const std::string_view name = split_item_line(line).name;
  return {kind, std::string(name), match_attr(type, name)};
}

// The number is compared as well as the name, since lookup gives the lowest number of a shared
// name: if types 3 and 7 have the same name, 7 reads back as 3 and fails.
bool type_reads_back(int type, type_use where) {
  const name_readback read = read_back_type(type, where);
  return read.read_as == line_of(where) && read.name_read == types[static_cast<size_t>(type)] &&
         read.number_read == type;
}

// Needs no test of the line kind, as a misread line gives MAX_ATTRS, which equals no valid attr.
bool attr_reads_back(int type, int attr) {
  const name_readback read = read_back_attr(type, attr);
  return read.name_read == attrs[static_cast<size_t>(type)][static_cast<size_t>(attr)].name &&
         read.number_read == attr;
}
