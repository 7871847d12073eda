#include "report.h"

#include <cstdio>
#include <cstring>

void report_error(std::string_view path, std::string_view reason) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(path.size()), path.data(),
               static_cast<int>(reason.size()), reason.data());
}

void report_errno(std::string_view path, int error) { report_error(path, std::strerror(error)); }
