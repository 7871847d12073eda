// Small pieces of file handling that both tools need.
#pragma once

#include <cstdint>
#include <span>

// Writes every byte, going on after a short write or an interrupt; returns 0,
// or the errno of the write that failed.
int write_all(int fd, std::span<const uint8_t> bytes);

// The file that a stop signal (an interrupt, a hang-up, a termination)
// removes before it ends the run: a temporary file not yet put in place.
// One at a time; null forgets it.
void remove_on_stop_signal(int dir, const char* name);
