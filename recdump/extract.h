// Attached files written with -f, under names that come from the guide file
// itself. Nothing is ever written or renamed outside the current directory,
// no symbolic link is followed on the way to a name, and the files the run
// itself uses (the guide file being read, the listing being written, the
// schema file) are never written over nor renamed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string_view>

inline constexpr char TMPFILE_NAME[] = "tmpfile.dat";

// Why a name is refused, as -f reports it and as the guard of -c names it.
inline constexpr char REFUSED_OUTSIDE[] = "refused: outside the current directory";
inline constexpr char REFUSED_LINK[] = "refused: symbolic link";
inline constexpr char REFUSED_GUIDE_FILE[] = "refused: the guide file being read";
inline constexpr char REFUSED_LISTING[] = "refused: the listing being written";
inline constexpr char REFUSED_SCHEMA_FILE[] = "refused: the schema file in use";
inline constexpr char REFUSED_PAST_RECORD[] = "refused: runs past the end of its record";
inline constexpr char REFUSED_SWAPPED[] = "refused: the name changed while being saved";

// The guide file being read, which no save may write over.
void keep_guide_file(const struct stat& guide);

// The listing being written (standard output) and the schema file, which no
// save may write over either.
void keep_own_files(const char* schema_path);

// Saves bytes under the name path: a regular file is written whole under a
// temporary name beside it and then renamed over path, so that a save that
// fails leaves any older file as it was; a named pipe or a device is written
// in place. Bytes that reach past the end of their own record are refused.
void save_file(std::string_view path, std::span<const uint8_t> bytes, bool inside_record);

// Gives a file waiting under TMPFILE_NAME the name path; silent when none waits.
void rename_tmpfile(std::string_view path);

// Reports the save under way, if any, as failed and removes its temporary
// file; for a walk that ends in the middle of a save.
void abandon_save();

// Whether a save or a rename was refused or failed: the run then ends with status 1.
bool extraction_failed();
