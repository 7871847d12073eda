// The schema tables: names and kinds for the type and attribute numbers
// that a guide file carries. Filled once by load_schema, read-only after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int MAX_TYPES = 200;
constexpr int MAX_ATTRS = 200;

// Every name in the tables is followed by at least this many bytes that may
// be read, so a name can be copied in whole pieces without a length test.
constexpr size_t NAME_PADDING = 16;

constexpr int32_t KIND_INT = 0;
constexpr int32_t KIND_STRING = 1;
constexpr int32_t KIND_OBJECT = 2;
constexpr int32_t KIND_FILE = 3;

struct attr_def {
  std::string_view name;
  int32_t kind = KIND_INT;
};

using attr_row = std::array<attr_def, MAX_ATTRS>;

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
  friend void load_schema(const char* path);
  std::array<const attr_row*, MAX_TYPES> rows_{};
};

extern std::array<std::string_view, MAX_TYPES> types;
extern attr_table attrs;

// Reads the schema file at path and fills every slot, naming the ones the
// file leaves empty "Unknown#%02x". Reports a bad file on standard error and
// exits with status 1. Starts from empty tables each time it is called.
void load_schema(const char* path);

// "Unknown#%02x" of n: the name of a number that has no name of its own.
std::string_view unknown_name(uint32_t n);
