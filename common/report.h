// The "path: reason" report of a failed system call, as perror prints it,
// but with the prefix even when the path is empty.
#pragma once

#include <string_view>

void report_error(std::string_view path, std::string_view reason);
void report_errno(std::string_view path, int error);

// Output that a tool holds back goes before each of its messages, so that
// the two keep their order where both go to one file, and a progress line
// shown is cleared, so that the message stands on a line of its own. Every
// writer of messages on standard error calls before_message first; a tool
// that holds nothing back sets no hook.
void before_each_message(void (*hook)());
void before_message();

// Every error that stops a tool ends the run here, with status 1, once its
// message is out; the output written before it stays written.
[[noreturn]] void end_run();
