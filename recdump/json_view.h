// recdump --json: the guide file as JSON Lines that keep every byte, one
// line for the guide type and one for each record, in file order.
#pragma once

#include <cstdint>
#include <span>

// Prints the JSON view of file; with -f saves the attached files as the
// listing's dump does. A stretch the walk cannot read to its end is carried
// as raw bytes; a fault that stops the walk ends the run with status 1,
// once the stretch from there to the end of the file is out.
void dump_json(std::span<const uint8_t> file);

// Ends a JSON dump that cannot go on (the guide file changed under it): the
// record under way is dropped, the lines before it stay, and the reason goes
// to standard error. Status 1.
[[noreturn]] void json_walk_stopped(const char* reason);
