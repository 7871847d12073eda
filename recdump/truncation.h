// A guide file cut short by another process while it is mapped: the pages
// past its new end are no longer backed, and a read from them raises SIGBUS
// (or, inside a system call such as write, fails with EFAULT). Either ends
// the walk as a read past the end does, with its own reason.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <span>

inline constexpr char GUIDE_CHANGED[] = "the guide file changed while being read";

// Runs walk over the mapped file, a bus error from a read of the mapping
// ending it through guide_changed. Nothing is checked per read.
void walk_watched(std::span<const uint8_t> file, void (*walk)(std::span<const uint8_t>));

// Ends the walk at a record it cannot read to its end: the lines printed so
// far stay, an unfinished one is dropped, and one line naming the record and
// the reason follows. Status 1.
[[noreturn]] void stop_walk(const char* reason);

// Sends a bus error from a read of the mapping on this thread to another
// place than the walk's start (made with sigsetjmp, keeping the signal mask),
// or back there; returns the place before.
sigjmp_buf* return_from_bus_errors_to(sigjmp_buf* to);

// The descriptor of the mapped guide file, whose size is asked again when it
// matters: a file cut short inside its last page faults on no read, as the
// rest of that page reads as zero bytes.
void watch_size(int fd);

// Whether the mapped guide file is now shorter than its mapping.
bool guide_file_shrank();

// Ends the walk because the guide file changed under it, as a record that
// cannot be read does (which also reports and removes a save under way).
// Status 1.
[[noreturn]] void guide_changed();
