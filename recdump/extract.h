// Attached files written with -f, under names that come from the guide file
// itself. Nothing is ever written or renamed outside the current directory,
// no symbolic link is followed on the way to a name, and the files the run
// itself uses (the guide file being read, the listing being written, the
// schema file) are never written over nor renamed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "file_identity.h"

inline constexpr char TMPFILE_NAME[] = "tmpfile.dat";

// Why a name is refused, as -f reports it and as the guard of -c names it.
inline constexpr char REFUSED_OUTSIDE[] = "refused: outside the current directory";
inline constexpr char REFUSED_LINK[] = "refused: symbolic link";
inline constexpr char REFUSED_GUIDE_FILE[] = "refused: the guide file being read";
inline constexpr char REFUSED_LISTING[] = "refused: the listing being written";
inline constexpr char REFUSED_SCHEMA_FILE[] = "refused: the schema file in use";
inline constexpr char REFUSED_PAST_RECORD[] = "refused: runs past the end of its record";
inline constexpr char REFUSED_SWAPPED[] = "refused: the name changed while being saved";

// Text from the guide file or the schema as the messages show it: control
// characters escaped, so that no name can end a line early or forge one.
std::string shown(std::string_view text);

// The guide file being read, which no save may write over: what fstat says
// of the descriptor it is read through.
void keep_guide_file(const struct stat& guide);

// The listing being written (standard output) and the schema file loaded,
// which no save may write over either.
void keep_own_files();

// What stands under a name and around it, as -f finds the folder: all that
// the save planner needs to decide.
struct name_facts {
  const char* refusal = nullptr;  // -f refuses the name before it reaches the folder
  int error = 0;                  // the errno of reaching the name, when it cannot be reached
  bool exists = false;
  bool identity_known = false;  // st's device and inode are those of what stands there
  struct stat st {};            // what stands under the name, when something does
  const char* own = nullptr;    // the refusal of one of the run's own files
  int write_error = 0;          // the errno of the leave to write what stands there
  bool empty_folder = false;    // a folder known to hold nothing, which a folder may be renamed over
  int folder_error = 0;         // the errno of the leave to write and search its folder
  bool folder_sticky = false;
  uid_t folder_owner = 0;
  bool in_a_folder = false;   // below the current directory, not in it
  file_identity first_folder;  // the folder of the current directory on the way
};

// From now on, -f keeps the facts of each name as it found them before its
// first save or rename there, for a guard that judges the folder after -f.
void remember_first_looks();

// The facts of path, as -f found them before it first changed anything there,
// else from the folder as it is now; nothing is changed.
name_facts look_at_name_before_saves(std::string_view path);

// What -f does with a name: save it new, replace what stands there, write
// into it where it stands (a named pipe, a device), refuse it, or fail.
enum class save_step : uint8_t { create, replace, in_place, refuse, fail };

struct save_plan {
  save_step step = save_step::fail;
  const char* why = nullptr;  // refuse and fail: the refusal, or the error's text
  int error = 0;              // fail: its errno
  // create and replace: the saved file's owner and permission bits, and
  // whether its owner may read it back as recpack does.
  uid_t owner = 0;
  mode_t mode = 0;
  bool readable_back = true;
};

// The one decision of what -f does with a name, taken by -f and by the guard
// of -c alike: a save of attached bytes under it, or, given the facts of
// what waits under TMPFILE_NAME, the rename of that to it (create or replace
// when the rename goes through, fail when nothing is renamed).
save_plan plan_save(const name_facts& name, const name_facts* waiting = nullptr);

// Saves bytes under the name path: a regular file is written whole under a
// temporary name beside it and then renamed over path, so that a save that
// fails leaves any older file as it was; a named pipe or a device is written
// in place. Bytes that reach past the end of their own record are refused.
void save_file(std::string_view path, std::span<const uint8_t> bytes, bool inside_record);

// Gives a file waiting under TMPFILE_NAME the name path; silent when none
// waits. Once it has found none, it looks again only after a save into the
// current directory itself.
void rename_tmpfile(std::string_view path);

// Reports the save under way, if any, as failed and removes its temporary
// file; for a walk that ends in the middle of a save.
void abandon_save();

// Whether a save or a rename was refused or failed: the run then ends with status 1.
bool extraction_failed();
