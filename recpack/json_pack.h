// recpack --json: packs the JSON Lines that recdump --json prints, edited or
// not, into the guide file they describe.
#pragma once

// Reads the JSON Lines from path, or from standard input when path is null
// or "-", and writes the guide file through recpack's output (standard
// output, or the file of -o, put in place only at the end). A line that
// cannot be packed ends the run with status 1 and
// "recpack: INPUT:LINE: reason". Returns the run's status.
int pack_json(const char* path);
