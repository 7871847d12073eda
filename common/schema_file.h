// The schema file that a tool loads once, before it reads anything else:
// which file, how its faults are told, and the tables it gives.
#pragma once

#include "file_identity.h"
#include "guidefile/name_lookup.h"
#include "guidefile/schema.h"

// The schema file's path: the one chosen on the command line, else
// KAPLO_SCHEMA when it is set, even to nothing, else "schema.txt" in the
// current directory.
const char* schema_path();
void choose_schema_path(const char* path);

// How the loader tells of what it took on a guess: an unknown kind word
// leaves the slot's kind as it was. Each such line gets a warning on
// standard error, "TOOL: PATH:LINE: ...", or with faults_end_run it ends the
// run with status 1 instead.
struct schema_reporting {
  const char* tool;
  bool faults_end_run = false;
};

// Reads the schema file at path into the tool's schema. A file that cannot
// be read, or a line that cannot be taken, is reported on standard error and
// ends the run with status 1. A second load (the tests make many) starts
// again from empty tables.
void load_schema(const char* path, const schema_reporting& reporting);

// The tool's schema, and the lookups of its names.
const guidefile::schema& loaded_schema();
guidefile::name_lookup& schema_names();

// The schema file that load_schema read, as its descriptor named it.
const file_identity& loaded_schema_file();
