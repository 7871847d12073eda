// Attached files written with -f, under names that come from the guide file
// itself. Nothing is ever written or renamed outside the current directory,
// no symbolic link is followed on the way to a name, and the guide file being
// read is never written over.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string_view>

inline constexpr char TMPFILE_NAME[] = "tmpfile.dat";

// The guide file being read, which no save may write over.
void keep_guide_file(const struct stat& guide);

// Writes bytes to the file path names, creating or truncating it.
void save_file(std::string_view path, std::span<const uint8_t> bytes);

// Gives a file waiting under TMPFILE_NAME the name path; silent when none waits.
void rename_tmpfile(std::string_view path);

// Whether a save or a rename was refused or failed: the run then ends with status 1.
bool extraction_failed();
