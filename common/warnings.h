// How many warnings a run shows: the first ten of one source, then a single
// line with the count of the rest, so that one slip repeated on every line
// does not bury the messages around it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "report.h"

class warning_limit {
 public:
  // Counts a warning; true while it is among those shown.
  bool take() { return ++count_ <= shown_most; }

  // "PREFIX: N more warnings not shown", once, when some were held back.
  void report_rest(const char* prefix) {
    if (count_ > shown_most) {
      before_message();
      std::fprintf(stderr, "%s: %lld more warnings not shown\n", prefix,
                   static_cast<long long>(count_ - shown_most));
    }
    count_ = 0;
  }

 private:
  static constexpr int64_t shown_most = 10;
  int64_t count_ = 0;
};
