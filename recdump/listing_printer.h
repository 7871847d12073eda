// What recdump prints: the lines of the listing, made from the events of the
// record walk, then recdump's own diagnostics, which are no part of the
// listing. The printer puts each line through an output of its caller's:
// standard output, a worker's buffer, or a count of the lines alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "chunked_walk.h"
#include "guidefile/decoder.h"
#include "guidefile/listing_forms.h"
#include "guidefile/schema.h"
#include "output.h"

namespace form {
constexpr line_format guide_type = guidefile::listing_form::guide_type;
constexpr line_format record = guidefile::listing_form::record;
constexpr line_format record_item_indent = guidefile::listing_form::record_item_indent;
constexpr line_format subrecord = guidefile::listing_form::subrecord;
constexpr line_format subrecord_item_indent = guidefile::listing_form::subrecord_item_indent;
constexpr line_format int_item = guidefile::listing_form::int_item;
constexpr line_format string_item = guidefile::listing_form::string_item;
constexpr line_format link_item_with_subnumber = guidefile::listing_form::link_item_with_subnumber;
constexpr line_format link_item = guidefile::listing_form::link_item;
constexpr line_format file_item = guidefile::listing_form::file_item;
constexpr line_format subrecord_end = guidefile::listing_form::subrecord_end;
constexpr line_format record_end = guidefile::listing_form::record_end;

constexpr line_format record_position = "\n# Record at 0x%x of size %d\n";
constexpr line_format tag_prefix = guidefile::listing_form::tag_prefix;
constexpr line_format kind_mismatch = "BAD ATTRIBUTE %d ";
constexpr line_format decoded_length = "ERROR: decoded %d bytes (should be %d)\n";
constexpr line_format walk_stopped = "ERROR: record at 0x%x: %s\n";
}  // namespace form

// The reason a walk stopped, as its ERROR line gives it.
constexpr const char* walk_fault_text(guidefile::walk_fault fault) {
  using guidefile::walk_fault;
  switch (fault) {
    case walk_fault::none: return "";
    case walk_fault::length_field_past_end: return "length field runs past the end of the file";
    case walk_fault::negative_record_length: return "negative record length";
    case walk_fault::past_end: return "runs past the end of the file";
    case walk_fault::negative_string_length: return "negative string length";
    case walk_fault::negative_file_size: return "negative file size";
  }
  return "";
}

// A stored string as the listing shows it: up to its first zero byte.
inline std::string_view up_to_zero(std::span<const uint8_t> text) {
  const auto* chars = reinterpret_cast<const char*>(text.data());
  const void* zero = std::memchr(chars, 0, text.size());
  return {chars, zero ? static_cast<size_t>(static_cast<const char*>(zero) - chars) : text.size()};
}

// The lines go to standard output, as they are put together.
struct listing_output {
  template <line_format F, typename... Args>
  void put(Args... args) {
    emit<F>(args...);
  }
};

// A worker's lines go into its buffer, fixed in size. A line that does not
// fit there marks the buffer as outgrown, and nothing more goes in: the
// worker gives the record up, and the walk in order prints it.
struct chunk_output {
  chunk_lines& lines;
  bool outgrown = false;

  template <line_format F, typename... Args>
  void put(Args... args) {
    using namespace output;
    const size_t room = F.view().size() + (size_t{0} + ... + room_for(args));
    if (room > lines.capacity - lines.size) [[unlikely]] {
      outgrown = true;
      return;
    }
    fitting_line line{lines.data + lines.size};
    put_rest<F, 0>(line, args...);
    lines.size = static_cast<size_t>(line.at - lines.data);
  }
};

// The guard counts the lines that the walk prints, so that each of its
// reasons can name its line of the listing. Of the texts a line is made of,
// only a string's value can hold a line feed: names come from the schema
// file's lines, which end at one. Strings seldom hold a line feed, so most
// take one search that finds none.
inline int64_t line_feeds(std::string_view text) {
  if (text.empty()) return 0;
  int64_t count = 0;
  const char* const end = text.data() + text.size();
  for (const char* at = text.data();
       (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))); ++at)
    ++count;
  return count;
}
constexpr int64_t line_feeds(padded_text) { return 0; }
constexpr int64_t line_feeds(int64_t) { return 0; }

// Counts the lines put, and puts them on through Inner, if any.
struct no_output {
  template <line_format F, typename... Args>
  void put(Args...) {}
};

template <typename Inner>
struct counted_output {
  Inner inner;
  void (*count_lines)(int64_t);

  template <line_format F, typename... Args>
  void put(Args... args) {
    constexpr auto format_line_feeds =
        static_cast<int64_t>(std::count(F.text, F.text + F.view().size(), '\n'));
    count_lines((format_line_feeds + ... + line_feeds(args)));
    inner.template put<F>(args...);
  }
};

template <typename Output>
class listing_printer : public guidefile::walk_events {
 public:
  listing_printer(Output output, const guidefile::schema& names, int verbose)
      : out(output), schema_(names), verbose_(verbose) {}

  void guide_type(uint8_t type) { out.template put<form::guide_type>(type); }

  [[gnu::always_inline]] void record_length(size_t offset, int32_t length) {
    if (verbose_ >= 1) out.template put<form::record_position>(static_cast<int64_t>(offset), length);
  }
  [[gnu::always_inline]] void record(int type, uint8_t header, int32_t first, int32_t second) {
    out.template put<form::record>(byte_type_name(type), header, first, second);
  }
  [[gnu::always_inline]] void int_item(const guidefile::item_head& item, int32_t value) {
    item_line<form::int_item>(item, value);
  }
  [[gnu::always_inline]] void string_item(const guidefile::item_head& item, std::span<const uint8_t> text) {
    item_line<form::string_item>(item, up_to_zero(text));
  }
  [[gnu::always_inline]] void link_item(const guidefile::item_head& item, int32_t type, int32_t number) {
    guidefile::unknown_name_buffer wide;
    item_line<form::link_item>(item, type_name(type, wide), number);
  }
  [[gnu::always_inline]] void link_item(const guidefile::item_head& item, int32_t type, int32_t number,
                                        int32_t subnumber) {
    guidefile::unknown_name_buffer wide;
    item_line<form::link_item_with_subnumber>(item, type_name(type, wide), number, subnumber);
  }
  [[gnu::always_inline]] void file_item(const guidefile::item_head& item,
                                        const guidefile::attached_file& file) {
    item_line<form::file_item>(item, file.block_count, file.block_size);
  }
  [[gnu::always_inline]] void subrecord(uint8_t type, int32_t number) {
    out.template put<form::subrecord>(byte_type_name(type), number);
  }
  [[gnu::always_inline]] void subrecord_end() { out.template put<form::subrecord_end>(); }
  [[gnu::always_inline]] void record_end(bool, int64_t consumed, int32_t length) {
    if (consumed != length) out.template put<form::decoded_length>(consumed, int64_t{length});
    out.template put<form::record_end>();
  }

  Output out;

 private:
  padded_text byte_type_name(int type) const {
    if (type < guidefile::MAX_TYPES) return {schema_.types()[static_cast<size_t>(type)]};
    return {guidefile::unknown_byte_name(static_cast<uint8_t>(type))};
  }
  padded_text type_name(int32_t type, guidefile::unknown_name_buffer& wide) const {
    if (type >= 0 && type < guidefile::MAX_TYPES) return {schema_.types()[static_cast<size_t>(type)]};
    return {guidefile::unknown_name(static_cast<uint32_t>(type), wide)};
  }

  // Most item lines are the indent, the name and the value: those are put
  // together as one line. The rare ones with more between the indent and
  // the name go piece by piece.
  template <line_format F, typename... Args>
  [[gnu::always_inline]] void item_line(const guidefile::item_head& item, Args... args) {
    const padded_text name{item.slot->name};
    if (verbose_ < 2 && item.kind == item.slot->kind) [[likely]] {
      if (item.in_subrecord) return out.template put<joined<form::subrecord_item_indent, F>()>(name, args...);
      return out.template put<joined<form::record_item_indent, F>()>(name, args...);
    }
    if (item.in_subrecord) {
      out.template put<form::subrecord_item_indent>();
    } else {
      out.template put<form::record_item_indent>();
    }
    if (verbose_ >= 2) out.template put<form::tag_prefix>(item.tag, int32_t{item.attr}, item.kind);
    if (item.kind != item.slot->kind) out.template put<form::kind_mismatch>(item.slot->kind);
    out.template put<F>(name, args...);
  }

  const guidefile::schema& schema_;
  int verbose_;
};
