// Item lines: each becomes one or more items of the current type, a tag byte
// and a value encoded by the attribute's kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// colon: where the line's first ":" stands, as the dispatch found it;
// line_ended: whether the line was read whole, up to its line feed; strict:
// the reading of recpack -c, which also refuses what the lenient reading
// would change, drop or guess.
template <bool strict>
void add_item(std::string_view line, size_t colon, bool line_ended);

// The latest string value names the next attached file. On a worker it is
// the text of a whole line of the chunk, and this is where it stands there,
// or an empty view with no data before the first of the worker's stretch;
// the packing in order takes it over when it takes that stretch's records.
std::string_view latest_string_in_chunk();
void forget_latest_string_in_chunk();
// Before workers start: the files none of them may read ahead.
void note_files_not_read_ahead();
// On a worker, the whole of the line whose first piece it packs.
void take_line_ahead(std::string_view line);
// On a worker that gave an item up, the attached file it had opened.
void close_attached_file_given_up();
void take_latest_string(std::string_view text);
