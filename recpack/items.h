// Item lines: each becomes one or more items of the current type, a tag byte
// and a value encoded by the attribute's kind.
#pragma once

#include <cstddef>
#include <string_view>

// colon: where the line's first ":" stands, as the dispatch found it;
// line_ended: whether the line was read whole, up to its line feed; strict:
// the reading of recpack -c, which also refuses what the lenient reading
// would change, drop or guess.
template <bool strict>
void add_item(std::string_view line, size_t colon, bool line_ended);
