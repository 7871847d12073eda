// The guide file as recdump's walks read it: a regular file is mapped
// whole; a pipe, a FIFO, a device, or a file on standard input that is not
// at its start is read as a stream, record by record, into a window
// (stream_window.h) that keeps only what the walk has not passed yet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "guidefile/decoder.h"
#include "guidefile/schema.h"
#include "stream_window.h"

// Opens the operand ("-" for standard input), maps or starts to read it,
// and holds its first byte; a failure ends the run with its message. With
// keep_every_byte a stream is held whole, for walks that look back.
void open_guide_file(const char* operand, bool keep_every_byte);

bool guide_streamed();
stream_window& guide_stream();

// The guide file's bytes: a mapping whole, or a stream's bytes read so far.
std::span<const uint8_t> guide_bytes();

// The bytes the guide file holds, as far as they are known before the walk;
// -1 for a pipe.
int64_t guide_total();

// Where a walk of the whole guide file ends: a mapping's size, or for a
// stream no bound but its end, which the walk finds by reading to it.
int64_t guide_end();

// Whether the guide file holds a byte at offset; a stream is read on to it.
bool guide_reaches(size_t offset);

// The walk in order has passed every record before offset.
void walked_up_to(size_t offset);

// A stream that cannot be read on ends the run, naming the input and why.
[[noreturn]] void guide_read_failed();

namespace stream_detail {

// A sink that hands its own the events of a walk, but none that it has
// handed on before: a record whose walk ran out of a stream's bytes is
// walked again over more of them, and its sink hears each event once.
template <typename Sink>
class told_once : public guidefile::walk_events {
 public:
  static constexpr bool notes_integer_forms = Sink::notes_integer_forms;

  explicit told_once(Sink& sink) : sink_(sink) {}
  // The walk starts over: the events told so far are not told again.
  void walk_again() {
    already_told_ = told_;
    told_ = 0;
  }

  void record_begins(size_t offset) {
    if (fresh()) sink_.record_begins(offset);
  }
  void record_length(size_t offset, int32_t length) {
    if (fresh()) sink_.record_length(offset, length);
  }
  void integer_form(std::span<const uint8_t> bytes, int32_t value, guidefile::int_field what) {
    if (fresh()) sink_.integer_form(bytes, value, what);
  }
  void record_type(int32_t value) {
    if (fresh()) sink_.record_type(value);
  }
  void record(int type, uint8_t header, int32_t first, int32_t second) {
    if (fresh()) sink_.record(type, header, first, second);
  }
  void item(const guidefile::item_head& item) {
    if (fresh()) sink_.item(item);
  }
  void int_item(const guidefile::item_head& item, int32_t value) {
    if (fresh()) sink_.int_item(item, value);
  }
  void string_item(const guidefile::item_head& item, std::span<const uint8_t> text) {
    if (fresh()) sink_.string_item(item, text);
  }
  void link_type(int32_t type) {
    if (fresh()) sink_.link_type(type);
  }
  void link_item(const guidefile::item_head& item, int32_t type, int32_t number) {
    if (fresh()) sink_.link_item(item, type, number);
  }
  void link_item(const guidefile::item_head& item, int32_t type, int32_t number, int32_t subnumber) {
    if (fresh()) sink_.link_item(item, type, number, subnumber);
  }
  void file_item(const guidefile::item_head& item, const guidefile::attached_file& file) {
    if (fresh()) sink_.file_item(item, file);
  }
  void subrecord_type(uint8_t type) {
    if (fresh()) sink_.subrecord_type(type);
  }
  void subrecord(uint8_t type, int32_t number) {
    if (fresh()) sink_.subrecord(type, number);
  }
  void subrecord_end() {
    if (fresh()) sink_.subrecord_end();
  }
  void record_end(bool terminated, int64_t consumed, int32_t length) {
    if (fresh()) sink_.record_end(terminated, consumed, length);
  }

 private:
  bool fresh() { return ++told_ > already_told_; }

  Sink& sink_;
  uint64_t told_ = 0;
  uint64_t already_told_ = 0;
};

// A few bytes past a record's end are read with it, so that an item that
// runs a little past it seldom needs a second walk.
constexpr size_t read_past_record = 64;

// Walks the record at offset in a stream: its bytes are read in first, as
// its length gives them; a walk that then still runs out of bytes, which
// only a damaged record does, is walked again over more, until the stream
// ends.
template <typename Sink>
guidefile::record_result read_streamed_record(stream_window& stream, size_t offset,
                                              const guidefile::schema& names, Sink& sink) {
  stream.hold_up_to(offset + guidefile::RECORD_LENGTH_SIZE);
  const std::span<const uint8_t> held = stream.bytes();
  if (held.size() - offset >= guidefile::RECORD_LENGTH_SIZE) {
    const int32_t length =
        guidefile::read_record_length(held.subspan(offset).first<guidefile::RECORD_LENGTH_SIZE>());
    if (length >= 0)
      stream.hold_up_to(offset + guidefile::RECORD_LENGTH_SIZE + static_cast<size_t>(length) + read_past_record);
  }
  told_once<Sink> once(sink);
  for (;;) {
    if (stream.error() != 0) guide_read_failed();
    const guidefile::record_result walked = guidefile::decode_record(stream.bytes(), offset, names, once);
    if (walked.fault != guidefile::walk_fault::past_end || stream.ended()) return walked;
    const size_t in = stream.bytes().size();
    stream.hold_up_to(in + std::max(in - offset, size_t{1} << 20));
    once.walk_again();
  }
}

}  // namespace stream_detail

// Walks the record whose length field stands at offset, as decode_record
// does over the whole file; a stream is read on as far as the record needs.
template <typename Sink>
[[gnu::always_inline]] inline guidefile::record_result read_record(std::span<const uint8_t> mapped, size_t offset,
                                                                   const guidefile::schema& names, Sink& sink) {
  if (!guide_streamed()) [[likely]]
    return guidefile::decode_record(mapped, offset, names, sink);
  return stream_detail::read_streamed_record(guide_stream(), offset, names, sink);
}
