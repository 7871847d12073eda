// recpack --json: packs the JSON Lines that recdump --json prints, edited or
// not, into the guide file they describe.
#pragma once

// recpack --json is packed by recpack-json, built from recpack's own units
// and the JSON packer, and the one of the two that links the JSON parser:
// recpack itself starts as quickly, and takes as little memory, as it does
// without a JSON view. recpack hands a --json run over to it at once, with
// the same command line, before it reads or opens anything.
[[noreturn]] void hand_json_run_over(char** argv);

// Reads the JSON Lines from path, or from standard input when path is null
// or "-", and writes the guide file through recpack's output (standard
// output, or the file of -o, put in place only at the end). A line that
// cannot be packed ends the run with status 1 and
// "recpack: INPUT:LINE: reason". Returns the run's status.
int pack_json(const char* path);
