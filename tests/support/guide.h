// Guide-file bytes for tests, written in hexadecimal or put together from
// parts in the forms the writer uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Bytes written as hexadecimal pairs, blanks between them allowed: "02 00 00 00 17".
// to_hex writes them so, in capitals, for messages that compare bytes.
std::string hex_bytes(std::string_view hex);
std::string to_hex(std::string_view bytes);

// A record: the length of body as four big-endian bytes, then body.
std::string framed(std::string_view body);

// A record whose body is written in hexadecimal.
std::string record(std::string_view body_hex);

// The length field of the record whose four length bytes start at offset at.
uint32_t length_field(std::string_view guide, size_t at);

// An integer in its shortest form.
std::string integer(int32_t v);

// An item's tag: its attribute number and its kind.
constexpr char tag_byte(int attribute, int kind) { return static_cast<char>(attribute << 2 | kind); }

// A string item: tag, length, text.
std::string string_item(char tag, std::string_view text);

// A record of the type, header byte 0 and header integers 0 and 0, holding
// items and closed by the record terminator.
std::string plain_record(int type, std::string_view items);

// A guide file of guide type 2 holding the records.
std::string guide_of(const std::vector<std::string>& records);

// A file item: form 1 for one block, form 2 with the block count for any
// other count, then the attached bytes.
std::string file_item(char tag, int32_t block_count, int32_t block_size, std::string_view content);
