// The long options that both tools take beside their own short ones.
#pragma once

#include <getopt.h>

#include <cstdio>

// getopt_long's results for them, past every character a short option can be.
enum long_option : int { HELP_OPTION = 256, VERSION_OPTION, SCHEMA_OPTION, JSON_OPTION, NO_PROGRESS_OPTION };

inline constexpr struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"schema", required_argument, nullptr, SCHEMA_OPTION},
    {"json", no_argument, nullptr, JSON_OPTION},
    {"no-progress", no_argument, nullptr, NO_PROGRESS_OPTION},
    {nullptr, 0, nullptr, 0},
};

// A tool takes one operand at most; the first one past it is named before
// the usage text.
inline void extra_operand(const char* tool, const char* operand) {
  std::fprintf(stderr, "%s: extra operand '%s'\n", tool, operand);
}

// The version is the project's, given by the build to both tools.
inline void print_version(const char* tool) { std::printf("%s %s\n", tool, RECDUMP_RECPACK_VERSION); }
