// Where the guide file goes: standard output, or with -o a named file that
// is put in place only once the whole listing has packed.
#pragma once

#include <cstdint>
#include <span>

// Sends standard output to a new file in the folder of path; path itself is
// replaced by commit_output and stays as it was if the run ends before.
// The listing being read is never the path: it is refused, status 1.
void output_to_file(const char* path);
bool writes_to_file();

// The guide file's bytes, buffered; flush_guide writes what is buffered. A
// failed write ends the run with status 1. What is buffered when the run
// ends otherwise is written at its exit.
void write_guide(std::span<const uint8_t> bytes);
// Whole records, one after another: written as write_guide of each in turn
// writes them, through the same writes.
void write_guide_records(std::span<const uint8_t> records);
void flush_guide();

// Ends the run with status 1, naming the output and the reason.
[[noreturn]] void output_error(int error);

// Syncs the new file and renames it over path; nothing for standard output.
void commit_output();
