// The usage texts of both tools, as -h and --help print them.
#pragma once

#include <string>

// Holds each tool's help as one string that tests can compare with real output byte for byte, so
// spacing and line feeds count as much as words. Adjacent literals join with nothing between them,
// so each line must carry its own \n. Being inline, the strings can be included by several test
// sources without clashing at link time.
inline const std::string recdump_usage =
    "usage: recdump [options] <file>\n"
    " -v              increase verbosity\n"
    " -f              save file contents\n"
    " -c              check that the listing packs back into the same guide file\n"
    " --json          print JSON Lines that keep every byte, not the listing\n"
    " --line-buffered write each line as soon as it is complete\n"
    " --no-progress   show no progress line, even on a terminal\n"
    " --schema FILE   read the schema from FILE, not KAPLO_SCHEMA or schema.txt\n"
    " -h, --help      show this help\n"
    " --version       show the version\n"
    " <file>          the guide file; - for standard input\n";

// The --no-progress, --schema, --help and --version lines repeat recdump's word for word, so a
// change to one belongs in both.
inline const std::string recpack_usage =
    "usage: recpack [options]\n"
    " -v              accepted and may be repeated; changes nothing\n"
    " -c              refuse every line that does not pack as it reads\n"
    " -o FILE         write to FILE, replaced only once the whole listing has packed\n"
    " --json          read JSON Lines as recdump --json prints them, not a listing\n"
    " --no-progress   show no progress line, even on a terminal\n"
    " --schema FILE   read the schema from FILE, not KAPLO_SCHEMA or schema.txt\n"
    " -h, --help      show this help\n"
    " --version       show the version\n"
    " [listing]       the listing to read; standard input without one, or for -\n";
