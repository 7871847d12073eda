// Small pieces of file handling that both tools need.
#pragma once

#include <cstdint>
#include <span>

// Writes every byte, going on after a short write or an interrupt; returns 0,
// or the errno of the write that failed.
int write_all(int fd, std::span<const uint8_t> bytes);
