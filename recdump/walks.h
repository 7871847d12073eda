// The walks recdump makes over a guide file, each a sink of the record
// walk's events. The plain dump prints the listing and, with -f, saves the
// attached files, with no test of -c to pay for on any line. The guard of
// -c judges each line as it prints it; with -f, whose saves change the
// folder that the guard looks at, it judges on a pass of its own once the
// saves are done, and prints nothing there.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "extract.h"
#include "listing_printer.h"

// The value of the latest string item anywhere in the file: it names the
// attached files that follow it. A view into the guide file, which outlives
// the walk.
using latest_string = std::optional<std::string_view>;

// What -f does as a walk that prints goes along: every string item gives
// the file waiting under TMPFILE_NAME its name, and each attached file is
// saved under the latest string value, or waits under TMPFILE_NAME before
// the first.
class file_saves {
 public:
  explicit file_saves(bool save_files) : save_files_(save_files) {}

  void string_item(std::span<const uint8_t> text) {
    if (!save_files_) return;
    latest_ = up_to_zero(text);
    named_ = true;
    rename_tmpfile(latest_);
  }
  // A reader of the output sees how far the walk has come during a long save.
  void file_item(const guidefile::attached_file& file) {
    if (!save_files_) return;
    flush_listing();
    save_file(named_ ? std::string_view(latest_) : TMPFILE_NAME, file.contents, file.inside_record);
  }

 private:
  bool save_files_;
  // A copy: a guide file read from a stream lets go of the records the walk has passed.
  std::string latest_;
  bool named_ = false;
};

class dump_sink : public listing_printer<listing_output> {
 public:
  dump_sink(const guidefile::schema& names, int verbose, bool save_files)
      : listing_printer(listing_output{}, names, verbose), saves_(save_files) {}

  [[gnu::always_inline]] void string_item(const guidefile::item_head& item, std::span<const uint8_t> text) {
    listing_printer::string_item(item, text);
    saves_.string_item(text);
  }
  [[gnu::always_inline]] void file_item(const guidefile::item_head& item,
                                        const guidefile::attached_file& file) {
    listing_printer::file_item(item, file);
    saves_.file_item(file);
  }

 private:
  file_saves saves_;
};

// The guard's judgement of each line, beside the lines it counts or prints.
template <typename Output>
class guard_sink : public listing_printer<counted_output<Output>> {
  using printer = listing_printer<counted_output<Output>>;

 public:
  static constexpr bool notes_integer_forms = true;

  guard_sink(const guidefile::schema& names, int verbose)
      : printer(counted_output<Output>{Output{}, check_lines}, names, verbose) {}

  void record_begins(size_t offset) { check_record(static_cast<int64_t>(offset)); }
  void integer_form(std::span<const uint8_t> bytes, int32_t value, guidefile::int_field what) {
    check_int(bytes, value, what);
  }
  void record_type(int32_t value) { check_record_type(value); }
  void item(const guidefile::item_head& item) { check_item(item.type, item.attr, item.kind, *item.slot); }
  void string_item(const guidefile::item_head& item, std::span<const uint8_t> text) {
    check_string(text, item.slot->name.size());
    latest_ = up_to_zero(text);
    printer::string_item(item, text);
  }
  void link_type(int32_t type) { check_link_type(type); }
  void file_item(const guidefile::item_head& item, const guidefile::attached_file& file) {
    check_file(file.form, file.block_count, file.contents, latest_);
    printer::file_item(item, file);
  }
  void subrecord_type(uint8_t type) { check_subrecord(type); }
  void record_end(bool terminated, int64_t consumed, int32_t length) {
    check_record_end(terminated, consumed, length);
    printer::record_end(terminated, consumed, length);
  }

 private:
  latest_string latest_;
};

using guard_pass_sink = guard_sink<no_output>;
using guarded_dump_sink = guard_sink<listing_output>;
