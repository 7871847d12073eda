// The record walk: how the records of a guide file become the events that
// the lines of its listing are made of. The walk reads the file in place and
// keeps nothing from one record to the next; what it finds it hands, in file
// order, to a sink of the caller's, and what stops it comes back as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "guidefile/cursor.h"
#include "guidefile/format.h"
#include "guidefile/schema.h"
#include "guidefile/varint.h"

namespace guidefile {

// The integers of a guide file, as an event names them.
enum class int_field : uint8_t {
  record_type,
  first_header,
  second_header,
  value,
  string_length,
  link_type,
  link_number,
  link_subnumber,
  file_form,
  block_size,
  block_count,
  subrecord_integer,
};

// Why a walk cannot read a record to the end its length gives. A record
// that decodes to another length than its own is no such fault: it is told
// in its record_end event, and the next record follows where the length
// says.
enum class walk_fault : uint8_t {
  none,
  length_field_past_end,  // fewer than four bytes are left for the length
  negative_record_length,
  past_end,  // the record, or a value in it, runs past the end of the bytes
  negative_string_length,
  negative_file_size,
};

struct record_result {
  walk_fault fault = walk_fault::none;
  size_t next = 0;  // without a fault: where the next record's length field stands
};

// An item, as its tag byte and the schema give it.
struct item_head {
  uint8_t tag;
  int type;  // the record's or the subrecord's, whose attributes the tag names
  int attr;
  int32_t kind;  // the tag's, which may differ from the schema's
  const attr_def* slot;
  bool in_subrecord;
};

struct attached_file {
  int32_t form;
  int32_t block_size;
  int32_t block_count;                // 1 where the form stores none
  std::span<const uint8_t> contents;  // block_count × block_size bytes
  bool inside_record;                 // the contents end within their record
};

// The events of a walk, in the order they come; a sink derives from this and
// hides the ones it wants. The walk is a template over the sink, so that an
// event nobody hides costs nothing.
struct walk_events {
  // A sink that sets this is told of every integer stored in another form
  // than the writer's; the test costs a little on every integer.
  static constexpr bool notes_integer_forms = false;

  // A record's length field stands at offset - 4; before it is read.
  void record_begins(size_t /*offset*/) {}
  // The length as stored, before it is judged.
  void record_length(size_t /*offset*/, int32_t /*length*/) {}
  void integer_form(std::span<const uint8_t> /*bytes*/, int32_t /*value*/, int_field /*what*/) {}
  // The record type as stored, before its low 8 bits are taken.
  void record_type(int32_t /*value*/) {}
  void record(int /*type*/, uint8_t /*header*/, int32_t /*first*/, int32_t /*second*/) {}
  // Before the item's value is read.
  void item(const item_head& /*item*/) {}
  void int_item(const item_head& /*item*/, int32_t /*value*/) {}
  // The stored bytes, which may hold a zero byte or a line feed.
  void string_item(const item_head& /*item*/, std::span<const uint8_t> /*text*/) {}
  // The link type as read, before the link's numbers.
  void link_type(int32_t /*type*/) {}
  void link_item(const item_head& /*item*/, int32_t /*type*/, int32_t /*number*/) {}
  void link_item(const item_head& /*item*/, int32_t /*type*/, int32_t /*number*/, int32_t /*subnumber*/) {}
  void file_item(const item_head& /*item*/, const attached_file& /*file*/) {}
  // The subrecord type, before the subrecord integer is read.
  void subrecord_type(uint8_t /*type*/) {}
  void subrecord(uint8_t /*type*/, int32_t /*number*/) {}
  void subrecord_end() {}
  // terminated: the record's last byte was read as its terminator;
  // consumed: the bytes the walk read, which differ from length in a
  // damaged record.
  void record_end(bool /*terminated*/, int64_t /*consumed*/, int32_t /*length*/) {}
};

namespace walk_detail {

template <typename Sink>
class record_walk {
 public:
  record_walk(std::span<const uint8_t> file, size_t start, int32_t length, const schema& names, Sink& sink)
      : at_(file, start),
        start_(start),
        end_(start + static_cast<size_t>(length)),
        record_end_(file.data() + end_),
        length_(length),
        schema_(names),
        sink_(sink) {}

  [[gnu::always_inline]] walk_fault walk() {
    uint8_t header = 0;
    int32_t type_value = 0;
    int32_t first = 0;
    int32_t second = 0;
    if (!read_byte(header) || !read_int(int_field::record_type, type_value)) return fault_;
    sink_.record_type(type_value);
    const int type = record_type_of(type_value);
    if (!read_int(int_field::first_header, first) || !read_int(int_field::second_header, second))
      return fault_;
    sink_.record(type, header, first, second);

    bool terminated = false;
    while (at_.here() < record_end_) {
      uint8_t tag = 0;
      if (!read_byte(tag)) return fault_;
      if (tag != ZERO_MARKER) {
        if (!item<false>(type, tag)) return fault_;
      } else if (at_.here() < record_end_) {
        if (!subrecord()) return fault_;
      } else {
        terminated = true;
      }
    }
    sink_.record_end(terminated, static_cast<int64_t>(at_.position() - start_), length_);
    return walk_fault::none;
  }

 private:
  bool fail(walk_fault fault) {
    fault_ = fault;
    return false;
  }

  [[gnu::always_inline]] bool read_byte(uint8_t& byte) {
    return at_.read_byte(byte) || fail(walk_fault::past_end);
  }

  [[gnu::always_inline]] bool read_int(int_field what, int32_t& value) {
    if constexpr (Sink::notes_integer_forms) {
      const uint8_t* const from = at_.here();
      if (at_.read_small_int(value)) [[likely]] {
        if (!in_writer_one_byte_form(value)) [[unlikely]]
          sink_.integer_form({from, 1}, value, what);
        return true;
      }
      if (!at_.read_int(value)) return fail(walk_fault::past_end);
      const std::span<const uint8_t> bytes(from, at_.here());
      if (!read_in_writer_form(static_cast<int>(bytes.size()), bytes[0], value)) [[unlikely]]
        sink_.integer_form(bytes, value, what);
      return true;
    } else {
      return at_.read_int(value) || fail(walk_fault::past_end);
    }
  }

  [[gnu::always_inline]] bool read_bytes(int64_t count, std::span<const uint8_t>& bytes) {
    return at_.read_bytes(count, bytes) || fail(walk_fault::past_end);
  }

  [[gnu::always_inline]] bool string_value(const item_head& item) {
    int32_t length = 0;
    if (!read_int(int_field::string_length, length)) return false;
    if (length < 0) return fail(walk_fault::negative_string_length);
    std::span<const uint8_t> text;
    if (!read_bytes(length, text)) return false;
    sink_.string_item(item, text);
    return true;
  }

  [[gnu::always_inline]] bool link_value(const item_head& item) {
    int32_t type = 0;
    int32_t number = 0;
    if (!read_int(int_field::link_type, type)) return false;
    sink_.link_type(type);
    if (!read_int(int_field::link_number, number)) return false;
    if (!link_has_subnumber(number)) {
      sink_.link_item(item, type, number);
      return true;
    }
    int32_t subnumber = 0;
    if (!read_int(int_field::link_subnumber, subnumber)) return false;
    sink_.link_item(item, type, number, subnumber);
    return true;
  }

  [[gnu::always_inline]] bool file_value(const item_head& item) {
    attached_file file{};
    file.block_count = 1;
    if (!read_int(int_field::file_form, file.form) || !read_int(int_field::block_size, file.block_size))
      return false;
    if (file_form_has_count(file.form) && !read_int(int_field::block_count, file.block_count)) return false;
    const int64_t size = int64_t{file.block_count} * file.block_size;
    if (size < 0) return fail(walk_fault::negative_file_size);
    if (!read_bytes(size, file.contents)) return false;
    file.inside_record = at_.position() <= end_;
    sink_.file_item(item, file);
    return true;
  }

  // Apart for the items of a record and of a subrecord, so that a sink
  // tells them apart with no test.
  template <bool in_subrecord>
  [[gnu::always_inline]] bool item(int type, uint8_t tag) {
    const int attr = tag_attr(tag);
    const item_head head{tag, type, attr, tag_kind(tag), &schema_.attr(type, attr), in_subrecord};
    sink_.item(head);
    switch (head.kind) {
      case KIND_INT: {
        int32_t value = 0;
        if (!read_int(int_field::value, value)) return false;
        sink_.int_item(head, value);
        return true;
      }
      case KIND_STRING: return string_value(head);
      case KIND_OBJECT: return link_value(head);
      default: return file_value(head);
    }
  }

  [[gnu::always_inline]] bool subrecord() {
    uint8_t type = 0;
    int32_t number = 0;
    if (!read_byte(type)) return false;
    sink_.subrecord_type(type);
    if (!read_int(int_field::subrecord_integer, number)) return false;
    sink_.subrecord(type, number);
    while (at_.here() < record_end_ && !at_.at_zero()) {
      uint8_t tag = 0;
      if (!read_byte(tag) || !item<true>(type, tag)) return false;
    }
    sink_.subrecord_end();
    return true;
  }

  cursor at_;
  size_t start_;
  size_t end_;
  // The same end as a pointer, which the walk compares its position with
  // before every item.
  const uint8_t* record_end_;
  int32_t length_;
  const schema& schema_;
  Sink& sink_;
  walk_fault fault_ = walk_fault::none;
};

}  // namespace walk_detail

// The guide-type byte that a guide file begins with; records follow it.
constexpr size_t FIRST_RECORD = 1;

// Walks the record whose length field stands at offset, reading no byte
// outside file, and tells sink of it. Without a fault the result gives
// where the next record's length field stands.
template <typename Sink>
[[gnu::always_inline]] inline record_result decode_record(std::span<const uint8_t> file, size_t offset,
                                                          const schema& names, Sink& sink) {
  sink.record_begins(offset + RECORD_LENGTH_SIZE);
  if (file.size() - offset < RECORD_LENGTH_SIZE) return {walk_fault::length_field_past_end};
  const int32_t length = read_record_length(file.subspan(offset).first<RECORD_LENGTH_SIZE>());
  const size_t start = offset + RECORD_LENGTH_SIZE;
  sink.record_length(start, length);
  if (length < 0) return {walk_fault::negative_record_length};
  if (static_cast<size_t>(length) > file.size() - start) return {walk_fault::past_end};
  walk_detail::record_walk<Sink> walk(file, start, length, names, sink);
  if (const walk_fault fault = walk.walk(); fault != walk_fault::none) return {fault};
  return {walk_fault::none, start + static_cast<size_t>(length)};
}

}  // namespace guidefile
