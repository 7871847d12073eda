// How far a long run has come, on one line of standard error redrawn in
// place: "recdump: 1.2 GB of 2.3 GB (52%), 250 MB/s". It is shown only where
// a person watches the messages and not the output (standard error a
// terminal, standard output not), once the run has gone on for a second,
// so that logs and pipelines never see it. It is cleared before every
// message, when a stop signal ends the run, and at exit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace progress {
// The bytes done at which the clock is looked at next; never, while no
// line may be shown. One compare per call is all that note_progress costs.
inline uint64_t next_look = UINT64_MAX;
void look(uint64_t done);
}  // namespace progress

// For --no-progress, before the run starts.
void turn_progress_off();

// Starts the count of the bytes done, of total, or of an unknown total when
// it is negative. A later call starts a new stretch of the same run, as the
// walk of what was read: its bytes count from 0 and its rate anew, while
// the run's second goes on.
void start_progress(const char* tool, int64_t total);

// What a regular file holds from its offset on, the total of a run that
// reads it; -1 for anything else.
int64_t bytes_left_to_read(int fd);

// From the loops that do the work, as often as they like.
inline void note_progress(uint64_t done) {
  if (done >= progress::next_look) [[unlikely]]
    progress::look(done);
}

// Takes the line away; the count goes on, and the line comes back at the
// next redraw. Before every message (report.h) and at exit.
void clear_progress();
// The same from a signal handler, with async-signal-safe calls only.
void clear_progress_from_handler();

// The line's text, without the tool's name: "1.2 GB of 2.3 GB (52%), 250 MB/s",
// or without " of ..." when the total is not known. Decimal units.
size_t progress_text(char* to, size_t room, uint64_t done, int64_t total, double bytes_per_second);
