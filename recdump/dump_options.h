// What the command line asks of a dump, set once by main.
#pragma once

struct dump_options {
  int verbose = 0;
  bool save_files = false;
  bool check_round_trip = false;
  bool json = false;
};

extern dump_options options;
