// The encoder: listing lines in, guide-file bytes out. It keeps everything
// it needs between lines in the object itself, prints nothing and ends
// nothing: what it finds comes back as a finding, and the bytes it finishes
// (the guide-type byte, a whole record) are handed back for the caller to
// write. Two encoders may share one schema on two threads, and one
// name_lookup once index_every_name has been called on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "guidefile/grown_buffer.h"
#include "guidefile/listing_line.h"
#include "guidefile/name_lookup.h"

namespace guidefile {

// A piece of the listing as it was read: a whole line, or LINE_PIECE
// characters of a longer one.
struct listing_piece {
  std::string_view text;  // up to its first zero byte, without the line feed
  std::string_view raw;   // the piece as read, zero bytes and line feed included
  bool whole;             // read up to its line feed, or to the end of the input
};

// An answer of the world around the encoder: yes, no, or that it cannot
// tell here, which stops the encoder.
enum class read_on { yes, no, cannot };

// The listing past the line being encoded, which the encoder reads only
// for a string that runs on past its line, and to learn whether a cut line
// goes on.
class listing_source {
 public:
  // The next piece of the listing, valid until the next call: yes with the
  // piece, no at the end of the input.
  virtual read_on next_piece(listing_piece& piece) = 0;
  // Whether the line of the piece cut at LINE_PIECE characters goes on past it.
  virtual read_on cut_line_goes_on() = 0;

 protected:
  ~listing_source() = default;
};

// What became of an access to an attached file: done, failed with an
// errno, or declined by the caller, which stops the encoder.
enum class file_access { done, failed, declined };

// The files that file items attach, named by the latest string value. One
// is open at a time.
class attached_files {
 public:
  // name is followed by a zero byte unless the encoder packs in place.
  virtual file_access open(std::string_view name, int& error) = 0;
  virtual file_access size(int64_t& size, int& error) = 0;
  // Reads until into is full or the file ends; filled is what came.
  virtual file_access read(std::span<uint8_t> into, size_t& filled, int& error) = 0;
  virtual void close() = 0;

 protected:
  ~attached_files() = default;
};

// Everything the encoder can find wrong with a listing. Some are guesses:
// the lenient reading packs something for them and goes on, the strict
// reading refuses them; the others are always refusals.
enum class finding_kind : uint8_t {
  // of a piece as read
  zero_byte,
  carriage_return,
  long_line,
  // of numbers: text, values[0] the value packed
  number_not_plain,
  number_out_of_range,
  byte_out_of_range,
  // of what stands before a line's words: text, and context the words
  text_before_words,
  indentation_not_blanks,
  // the guide-type line: values[0] the first guide-type line's number or
  // the first record's, values[1] the byte
  second_guide_type,
  guide_type_after_record,
  guide_type_words,
  // record and subrecord lines
  bad_record_start,
  unknown_record_type,
  record_inside_record,
  no_guide_type_before_record,
  record_begins_with_slash,
  record_without_brace,
  record_not_as_printed,  // text the line, context the name, values the three numbers
  bad_subrecord,
  unknown_subrecord_type,
  subrecord_outside_record,
  subrecord_without_brace,
  closing_without_subrecord,
  text_after_record_end,
  record_end_outside_record,
  record_not_closed,  // line: the record's line
  no_guide_type,      // at the end: the output is not a guide file
  out_of_memory,
  // item lines
  item_after_subrecord_end,     // context the subrecord's type name
  unknown_attribute,            // text the name
  colon_not_followed_by_blank,  // text the character, context the value read
  not_a_string,
  string_not_closed_on_line,
  string_unfinished,
  string_too_long,
  text_after_string,  // context the string packed
  string_joined,      // values[0] the lines joined, context the string packed
  unknown_link_type,
  link_begins_with_slash,
  link_past_three_fields,
  link_not_as_printed,                 // context the type name, values[0] the number
  link_with_subnumber_not_as_printed,  // values[1] the subnumber too
  no_value,
  link_without_number,
  link_subnumber_without_one,
  link_one_without_subnumber,
  item_outside_record,
  attribute_above_63,
  int_of_attribute_0,
  // attached files: text the name, error the errno
  no_file_name,
  cannot_open_file,
  cannot_read_file,
  bad_file_value,
  file_value_words,
  file_too_large,
  zero_block_size,
  size_not_multiple,
  zero_block_count,  // values[0] the count the file's size gives
  wrong_file_size,  // values the file's size, the block count and the block size
  file_changed,
};

struct finding {
  finding_kind kind{};
  int64_t line = 0;            // the line it is about, counted from 1
  std::string_view line_text;  // that line as read, up to a zero byte
  std::string_view text;       // the text at fault
  std::string_view context;    // a second text that a message names
  std::array<int64_t, 3> values{};
  int error = 0;
};

enum class line_status : uint8_t {
  packed,   // the line is in; guessed() tells whether the lenient reading guessed
  refused,  // refusal() says why; the encoder cannot go on
  stopped,  // it needs what it was not given: the caller reads the line again itself
};

struct encoder_options {
  // The reading of a listing that must pack exactly as it reads: whatever
  // the lenient reading would guess is refused, and a few checks come in
  // another order.
  bool strict = false;
  // Stop at a guess instead of packing on.
  bool stop_at_guess = false;
};

class encoder {
 public:
  encoder(name_lookup& names, const encoder_options& options, listing_source& listing, attached_files& files);
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;
  ~encoder();

  // The piece, and the object that holds it, stay as they are until the
  // next call: take_over names that line where it refuses.
  line_status encode_line(const listing_piece& line);
  // At the end of the listing: a record still open is refused; without a
  // guide-type line the finding no_guide_type is the guess.
  line_status finish();

  // The bytes the last call finished, valid until the next call.
  std::span<const uint8_t> output() const { return output_; }
  // The first guess of the last call, where it had one.
  bool guessed() const { return guessed_; }
  const finding& guess() const { return guess_; }
  const finding& refusal() const { return refusal_; }

  // Packs records one after another into space, where they stay, as from
  // between records with nothing read: the lines given must then stay
  // where they are, the latest string value stays on its line, and a
  // guide-type line or a record that outgrows space stops.
  void pack_in_place(std::span<uint8_t> space);
  size_t packed_in_place() const { return packed_in_place_; }

  // What goes on from one record to the next.
  bool record_open() const { return record_open_; }
  int current_type() const { return type_; }
  // The latest string value, which names the next attached file; its data
  // is null before the first.
  std::string_view latest_string() const { return latest_; }
  int64_t line_number() const { return line_number_; }
  // The line of the first guide-type line, 0 while there is none.
  int64_t guide_type_line() const { return guide_type_line_; }

  // Takes over what another encoder packed of lines: their count, the type
  // they named last, and the latest string, when they had one.
  line_status take_over(int64_t lines, int type, bool type_named, std::string_view latest);

 private:
  template <bool strict>
  struct steps;
  template <bool strict>
  friend struct steps;

  enum class subrecord_state : uint8_t { none, open, closed };

  name_lookup& names_;
  const encoder_options options_;
  listing_source& listing_;
  attached_files& files_;

  // The record being built, from its length field on.
  uint8_t* record_ = nullptr;
  size_t capacity_ = 0;
  int32_t length_ = 0;
  grown_buffer record_block_;
  bool in_place_ = false;
  size_t packed_in_place_ = 0;

  int type_ = 0;
  bool record_open_ = false;
  subrecord_state subrecord_ = subrecord_state::none;

  grown_buffer string_block_;
  size_t string_size_ = 0;
  std::string_view latest_;

  int64_t line_number_ = 0;
  const listing_piece* line_ = &no_line_;
  static constexpr listing_piece no_line_{};
  int64_t guide_type_line_ = 0;
  int64_t record_before_guide_type_ = 0;
  bool cut_after_carriage_return_ = false;

  int64_t record_line_number_ = 0;
  size_t record_line_size_ = 0;
  std::array<char, LINE_PIECE + 2> record_line_{};

  uint8_t guide_type_byte_ = 0;
  std::span<const uint8_t> output_;
  bool guessed_ = false;
  finding guess_;
  finding refusal_;
  line_status status_ = line_status::packed;
};

}  // namespace guidefile
