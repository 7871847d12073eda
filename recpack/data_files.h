// The files that file items attach, as recpack opens and reads them for an
// encoder. A worker reads ahead only a file that the packing in order is
// certain to open too, and only one whose reads at another moment give the
// same bytes; anything else it declines, and the packing in order reads it
// in its turn.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "guidefile/encoder.h"

class data_files final : public guidefile::attached_files {
 public:
  explicit data_files(bool read_ahead) : read_ahead_(read_ahead) {}

  // Whether a worker is certain that the packing in order would open the
  // files named in the stretch it packs: asked at the first of them, and
  // the answer kept for the rest of the stretch.
  using certainty = bool (*)(uint64_t chunk);
  void read_ahead_if(certainty certain, uint64_t chunk);
  void read_nothing_ahead();

  guidefile::file_access open(std::string_view name, int& error) override;
  guidefile::file_access size(int64_t& size, int& error) override;
  guidefile::file_access read(std::span<uint8_t> into, size_t& filled, int& error) override;
  void close() override;

 private:
  // A name from a worker's chunk, made into one that open takes.
  const char* name_ahead(std::string_view name);
  bool certain_to_be_opened();
  guidefile::file_access open_ahead(const char* path);

  bool read_ahead_;
  enum class ahead : uint8_t { ask, yes, no } ahead_ = ahead::no;
  certainty certain_ = nullptr;
  uint64_t chunk_ = 0;
  int fd_ = -1;
  std::array<char, PATH_MAX> name_{};
};

// Before workers start: the files none of them may read ahead.
void note_files_not_read_ahead();
