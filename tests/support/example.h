// The smallest example that shows a record, its items and a subrecord: 28
// bytes and the eleven lines of their listing.
#pragma once

#include <string>

#include "guide.h"

// The shipped example's schema, without its comment line.
inline const char* const shipped_schema =
    "3\tAlpha\t1\tlabel\tstring\n"
    "3\tAlpha\t2\tref\tobject\n"
    "3\tAlpha\t3\tdata\tfile\n"
    "7\tBeta\t1\tsize\tint\n";

inline const std::string example_guide =
    hex_bytes("02 00 00 00 17 01 03 80 64 7F 05 02 61 62 0A 07 01 09 14 80 40 00 07 00 04 81 2C 00");

inline const std::string example_listing =
    "Guide type=2\n"
    "\n"
    "Alpha/1/100/-1 {\n"
    "\tlabel: {ab}\n"
    "\tref: Beta/1/9\n"
    "\tUnknown#05: 64\n"
    "\tSubrecord Beta/0 {\n"
    "\t\tsize: 300\n"
    "\t}\n"
    "}\n"
    "\n";
