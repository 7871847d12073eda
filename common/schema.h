// The schema tables: names and kinds for the type and attribute numbers
// that a guide file carries, and the lookups of names in them. Each tool
// loads them once, before it reads anything else; they do not change after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_identity.h"
#include "format.h"

constexpr int MAX_TYPES = 200;
constexpr int MAX_ATTRS = 200;

// Every name in the tables is followed by at least this many bytes that may
// be read: recdump copies a name into its output line in whole 16-byte
// pieces, which is quicker than a copy of the exact length, and most names
// are shorter than one piece.
constexpr size_t NAME_PADDING = 16;

struct attr_def {
  std::string_view name;
  int32_t kind = KIND_INT;
};

using attr_row = std::array<attr_def, MAX_ATTRS>;

struct schema_reporting;

// attrs[t][a] is the slot of attribute a of type t. Rows of types that the
// schema file gives no attribute are all alike, so they share one row.
class attr_table {
 public:
  const attr_row& operator[](size_t type) const { return *rows_[type]; }

  class iterator {
   public:
    explicit iterator(const attr_row* const* at) : at_(at) {}
    const attr_row& operator*() const { return **at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const attr_row* const* at_;
  };
  iterator begin() const { return iterator(rows_.data()); }
  iterator end() const { return iterator(rows_.data() + rows_.size()); }

 private:
  friend void load_schema(const char* path, const schema_reporting& reporting);
  std::array<const attr_row*, MAX_TYPES> rows_{};
};

extern std::array<std::string_view, MAX_TYPES> types;
extern attr_table attrs;

// The schema file's path: the one chosen on the command line, else
// KAPLO_SCHEMA when it is set, even to nothing, else "schema.txt" in the
// current directory.
const char* schema_path();
void choose_schema_path(const char* path);

// How the loader tells of what it took on a guess: an unknown kind word
// leaves the slot's kind as it was. Each such line gets a warning on
// standard error, "TOOL: PATH:LINE: ...", or with faults_end_run it ends the
// run with status 1 instead.
struct schema_reporting {
  const char* tool;
  bool faults_end_run = false;
};

// Reads the schema file at path and fills every slot, naming the ones the
// file leaves empty "Unknown#%02x". Reports a bad file on standard error and
// exits with status 1. A second load (the tests make many) starts again from
// empty tables.
void load_schema(const char* path, const schema_reporting& reporting);

// The schema file that load_schema read, as its descriptor named it.
const file_identity& loaded_schema_file();

// The lowest type number whose name is exactly name, or -1.
int match_type(std::string_view name);
// The lowest attribute number of type whose name is exactly name, or MAX_ATTRS.
int match_attr(int type, std::string_view name);
// The lookups make their indexes as they are first needed; before they are
// made from more than one thread, this makes every one of them.
void index_every_name();

// "Unknown#%02x" of n: the name of a number that has no name of its own.
std::string_view unknown_name(uint32_t n);

// The row of a type that has no schema: every attribute an int named
// "Unknown#%02x" with its number.
const attr_row& unnamed_attr_row();
