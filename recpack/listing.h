// The listing as recpack reads it: pieces taken at most LINE_PIECE
// characters at a time, from the listing's descriptor or from the chunks of
// a packing spread over threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "guidefile/encoder.h"

// Reads the listing from path, or from standard input when path is null or
// "-". A file that cannot be opened ends the run with status 1.
void open_listing(const char* path);

// Where the listing's bytes come from when the chunks of a packing spread
// over threads hold them: feed copies the next of them into into, and gives
// 0 at the end of the listing, or -1 with errno set when its reading failed.
using listing_feed = ssize_t (*)(std::span<char> into);
void feed_listing_from(listing_feed feed);
// The next bytes of the input, read as read(2) reads them, from its
// descriptor or its feed, for a reader with a buffer of its own.
ssize_t read_listing(std::span<char> into);
// Whether every byte fed so far has been taken as lines.
bool listing_drained();
// How many bytes have been read from the listing's descriptor by its reader.
uint64_t listing_bytes_read();
// Bytes of the listing that the packing in order was not fed, as a worker
// packed them: they count as taken, for the progress line.
void listing_taken_elsewhere(size_t bytes);

// Reads the next line; it stays valid until the next call, further string
// pieces read in between included. False at the end of the input; a read
// error ends the run with status 1.
bool next_listing_line(guidefile::listing_piece& line);

// What an encoder reads past the line it was given: further pieces of a
// string, from the same input, and whether a cut line goes on. A read
// error makes it say it cannot, and listing_read_failed then ends the run.
guidefile::listing_source& listing_read_on();
[[noreturn]] void listing_read_failed();

// The descriptor the listing is read from, to tell it apart from the output.
int listing_descriptor();
// The listing's name in messages: the operand as given, or "standard input".
const char* listing_name();
