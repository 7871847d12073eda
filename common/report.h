// The "path: reason" report of a failed system call, as perror prints it,
// but with the prefix even when the path is empty.
#pragma once

#include <string_view>

void report_error(std::string_view path, std::string_view reason);
void report_errno(std::string_view path, int error);
