// The lenient packing of a large listing, spread over the CPUs there are to
// spare. A reader cuts the listing into chunks where a record's closing line
// ends; workers pack each chunk's records into buffers of their own, and the
// thread that started the run writes them in the listing's order.
//
// A worker only ever packs. At the first record it cannot pack on its own
// (one that would warn or fail, a line that is not plain, an attached file
// it may not read ahead, a string over more than its line, a record that
// outgrows its buffer) it gives the chunk up from that record on, and the packing in order reads
// the rest itself, exactly as a run without workers would: its warnings,
// its errors, its status and the records before them are that run's. The
// packing in order also takes whole chunks whenever it does not stand
// between records where one begins, so a worker's guess about where records
// begin is never trusted: it is checked.
#pragma once

#include "guidefile/encoder.h"

// Whether the listing may be packed in chunks: there is a CPU to spare.
bool worth_chunking();

// Packs the whole listing: pack_in_order packs its next line in order with
// in_order, and is false at the end of the listing; wherever the packing in
// order stands between records where a worker's stretch begins, that
// stretch's records are taken instead. Returns at the end of the listing.
void pack_in_chunks(guidefile::encoder& in_order, bool (*pack_in_order)(guidefile::encoder&));
