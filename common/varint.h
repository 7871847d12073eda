// The variable-length signed integer that carries every number of a guide
// file but the record length. Both halves live here: the writer's form and
// the reader, which also accepts first bytes the writer never produces.
#pragma once

#include <cstdint>
#include <span>

constexpr int MAX_INT_SIZE = 5;  // the writer never needs more

// Writes v in the shortest form its magnitude allows; returns 1 to 5.
int encode_int(int32_t v, std::span<uint8_t, MAX_INT_SIZE> out);

// Bytes an integer occupies as read, from its first byte alone: 1 to 7.
int int_size(uint8_t first_byte);

// Reads the integer at the start of in; returns the bytes it occupies
// (1 to 7), or 0 when in holds fewer bytes than its first byte announces.
int decode_int(std::span<const uint8_t> in, int32_t& value);
