// A worker's packing of a chunk's records, ahead of the packing in order,
// with an encoder of its own. At the first record it cannot pack on its own
// (one that would warn or fail, a line that is not plain, an attached file
// it may not read ahead, a string over more than its line, a record that
// outgrows its buffer) it stops, and the packing in order reads from that
// record on itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "data_files.h"
#include "guidefile/encoder.h"

// Where a worker stopped in its chunk: every record before it is packed and
// the packing in order goes on from there, given what the worker's lines
// changed of the state that goes from one record to the next.
struct chunk_progress {
  size_t taken = 0;         // bytes of the chunk: whole records and the lines between them
  int64_t lines = 0;        // lines in them
  size_t packed = 0;        // bytes of the records packed from them
  int type = 0;             // the type named last, as an item line outside a record looks it up
  std::string_view latest;  // the last string value read in them, as it stands in the chunk
};

class packer_ahead {
 public:
  packer_ahead();

  // Packs lines, which begin between records, into space, where the records
  // stay; progress is noted after each record.
  void pack_stretch(std::span<const char> lines, std::span<uint8_t> space, chunk_progress& progress);

  // The attached files of the next stretch: read ahead where certain tells
  // that the packing in order opens them too, or none.
  void read_files_ahead_if(data_files::certainty certain, uint64_t chunk) { files_.read_ahead_if(certain, chunk); }
  void read_no_files_ahead() { files_.read_nothing_ahead(); }

 private:
  // A worker's line is whole in its chunk: the rest of a line longer than a
  // piece is the one further piece it can give.
  class rest_of_line final : public guidefile::listing_source {
   public:
    guidefile::read_on next_piece(guidefile::listing_piece& piece) override;
    guidefile::read_on cut_line_goes_on() override { return guidefile::read_on::cannot; }
    std::string_view rest;
  };

  bool pack_line(std::string_view text);

  rest_of_line listing_;
  data_files files_{true};
  guidefile::encoder encoder_;
};
