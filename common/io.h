// Small pieces of file handling that both tools need.
#pragma once

#include <cstdint>
#include <span>

// Writes every byte, going on after a short write or an interrupt; returns 0,
// or the errno of the write that failed.
int write_all(int fd, std::span<const uint8_t> bytes);
// The same for the bytes of first and then those of second, written as the
// one run of bytes they make, without being copied together.
int write_all(int fd, std::span<const uint8_t> first, std::span<const uint8_t> second);

// A pipe is given room for 1 MiB, where the system allows it, so that the
// process at its other end moves the bytes in fewer, larger turns: with the
// default 64 KiB, the turns cost more than the copying. Anything else, and
// a pipe already as wide, is left as it is.
void widen_pipe(int fd);

// First thing at start-up: a standard descriptor that is closed gets
// /dev/null in its place, opened the wrong way round (standard input for
// writing, standard output and error for reading). A file the tool opens
// can then never land on it, or be closed as it, while a read or write of
// it fails as it does on a closed descriptor.
void hold_closed_standard_descriptors();

// Once at start-up, before any temporary file can exist: what the stop
// signals do, each signal that ends a run by default and comes from outside
// it (named in io.cpp). A progress line shown is cleared, the output that
// the tool holds back is written by write_pending (null for none; called in
// the handler, so it may use async-signal-safe calls only), the temporary
// file armed below is removed, and the signal then ends the process as it
// would have. A signal ignored
// or handled when the tool starts keeps that. SIGXFSZ is ignored: a
// file-size limit fails the write that reaches it, with EFBIG. Faults and
// aborts are left as they are.
void install_stop_signals(void (*write_pending)());

// Between these two a stop signal waits, so that a write of output held back
// is not cut short part-way: the run ends once the bytes are out and the
// tool has counted them as written. They nest: the signal waits until the
// outermost allow, as for a line that leaves in several writes.
void defer_stop_signals();
void allow_stop_signals();

// Hold the stop signals off altogether, while a temporary file is created
// and armed for removal, so that no signal can come in between.
void hold_stop_signals();
void release_stop_signals();

// The file that a stop signal removes before it ends the run: a temporary
// file not yet put in place. One at a time; null forgets it.
void remove_on_stop_signal(int dir, const char* name);
