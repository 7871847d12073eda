/*
 * Writes error messages to standard error, each after before_message has cleared the progress line
 * and run the hook, if one is set.
 */
#include "report.h"

#include "progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void (*message_hook)() = nullptr;

}  // namespace

void before_each_message(void (*hook)()) { message_hook = hook; }

void before_message() {
  clear_progress();
  if (message_hook != nullptr) message_hook();
}

void report_error(std::string_view path, std::string_view reason) {
  before_message();
  // The precisions bound the views, which need not end in a zero byte.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(path.size()), path.data(),
               static_cast<int>(reason.size()), reason.data());
}

void report_errno(std::string_view path, int error) { report_error(path, std::strerror(error)); }

void end_run() { std::exit(1); }
