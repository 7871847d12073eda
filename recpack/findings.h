// What recpack does with what the encoder finds: a guess is a warning on
// standard error, "recpack: LISTING:N: ...", with the listing's name; a
// refusal is the parse error that ends the run with status 1. A guess after
// which the output is not a guide file is refused too, with -o.
#pragma once

#include "guidefile/encoder.h"

// Warns of the line's guess, ends the run at a refusal, or at a read error
// of the listing where the encoder stopped, then writes what the line
// finished. Nearly every line packs with nothing to say.
[[gnu::cold]] void settle_findings(const guidefile::encoder& encoder, guidefile::line_status status);
void write_finished(const guidefile::encoder& encoder);

inline void settle(const guidefile::encoder& encoder, guidefile::line_status status) {
  if (status != guidefile::line_status::packed || encoder.guessed()) [[unlikely]]
    settle_findings(encoder, status);
  if (!encoder.output().empty()) write_finished(encoder);
}

// At the end of the listing: a record still open is refused. A listing
// without a guide-type line gives no guide file: refused, with status 1,
// when the run is to check the listing or to put a guide file in place,
// else a warning. Then the count of the warnings not shown.
void settle_end(guidefile::encoder& encoder, bool refuse_no_guide_type);

// One warning a line, the first found; only the first ten are shown, and
// this counts the rest.
void report_warnings_not_shown();
