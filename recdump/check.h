// recdump -c: the round-trip guard. While the decoder walks the guide file,
// it asks at each line whether recpack, reading that line back in a folder
// where recdump -f has just saved the attached files, would write the same
// bytes again; every item, record or schema entry that it would not is named
// on standard error. The walk calls these in file order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "guidefile/decoder.h"
#include "guidefile/schema.h"

// Before the walk: the guide file's path as given, for the messages. The
// run's own files are those that -f knows (keep_guide_file, keep_own_files).
void check_start(const char* guide_path);

// The walk's lines, counted as the walk without the guard prints them: each
// reason names the listing line that stands next, the one of its item or record.
void check_lines(int64_t count);

// A record begins; offset is that of its first byte after the length.
void check_record(int64_t offset);
void check_record_type(int32_t value);
void check_int(std::span<const uint8_t> bytes, int32_t value, guidefile::int_field what);
void check_subrecord(int type);
void check_item(int type, int attr, int32_t tag_kind, const guidefile::attr_def& slot);
// text: the whole stored string; name_size: the length of the attribute name
// that its item line shows.
void check_string(std::span<const uint8_t> text, size_t name_size);
void check_link_type(int32_t type);
// name: the latest string value, under which -f saves the contents.
void check_file(int32_t form, int32_t block_count, std::span<const uint8_t> contents,
                std::optional<std::string_view> name);
// terminated: the record's last byte was read as its terminator.
void check_record_end(bool terminated, int64_t consumed, int32_t length);
// The walk stops at a record it cannot read to its end.
void check_walk_stopped(const char* reason);

// After the walk: whether the listing gives the guide file back byte for byte.
bool check_finish();
