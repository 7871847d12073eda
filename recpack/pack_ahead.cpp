#include "pack_ahead.h"

#include <cstring>

#include "schema_file.h"

using namespace guidefile;

read_on packer_ahead::rest_of_line::next_piece(listing_piece& piece) {
  if (rest.data() == nullptr) return read_on::cannot;
  // The line feed after it is in the chunk too.
  piece = {rest, {rest.data(), rest.size() + 1}, true};
  rest = {};
  return read_on::yes;
}

packer_ahead::packer_ahead() : encoder_(schema_names(), {.strict = false, .stop_at_guess = true}, listing_, files_) {}

// A line as a read gives it: a line longer than a piece comes as its first
// piece, and only a string's item line reads on past it; anything else
// longer is read in order.
bool packer_ahead::pack_line(std::string_view text) {
  listing_piece piece{text, {text.data(), text.size() + 1}, true};
  listing_.rest = {};
  if (text.size() >= LINE_PIECE) {
    const std::string_view first = text_first(text, LINE_PIECE);
    if (classify_line(first) != line_kind::item) return false;
    listing_.rest = {text.data() + LINE_PIECE, text.size() - LINE_PIECE};
    piece = {first, first, false};
  }
  return encoder_.encode_line(piece) == line_status::packed;
}

// Line by line while each is plain and whole, as the packing in order would
// read it; the progress is noted between records.
void packer_ahead::pack_stretch(std::span<const char> lines, std::span<uint8_t> space, chunk_progress& progress) {
  encoder_.pack_in_place(space);
  const char* at = lines.data();
  const char* const end = at + lines.size();
  int64_t count = 0;
  while (const auto* line_feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) {
    const std::string_view text(at, static_cast<size_t>(line_feed - at));
    if (text.ends_with('\r') || !pack_line(text)) break;
    ++count;
    at = line_feed + 1;
    if (!encoder_.record_open()) {
      const size_t packed = encoder_.packed_in_place();
      progress = {static_cast<size_t>(at - lines.data()), count, packed, packed > 0 ? encoder_.current_type() : 0,
                  encoder_.latest_string()};
    }
  }
  // An attached file opened for a record given up.
  files_.close();
}
