/*
 * Loads the schema file into one set of tables kept for the whole run, and hands out those tables,
 * the lookup of their names and the identity of the file read. The load passes each piece of a
 * line to the reader and judges what comes back: an unknown kind word gets at most a warning
 * unless the caller wants faults to end the run, and any other fault ends it. Callers choose a
 * path first if they want one, then load, then use the lookup.
 */
#include "schema_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "line_piece.h"
#include "report.h"
#include "shown_text.h"
#include "warnings.h"

using namespace guidefile;

namespace {

schema loaded;
// Empty until load_schema runs, so schema_names may be called only after it.
std::optional<name_lookup> names;
file_identity schema_file;
const char* chosen_path = nullptr;

// A full piece and the terminating zero, which read_line needs to find the end of the buffer's
// text.
constexpr int schema_read_limit = SCHEMA_LINE_PIECE + 1;

[[noreturn]] void schema_error(const char* path, int64_t line, const char* reason) {
  before_message();
  std::fprintf(stderr, "%s:%lld: %s\n", path, static_cast<long long>(line), reason);
  end_run();
}

[[noreturn]] void number_out_of_range(const char* path, int64_t line, const char* what,
                                      std::string_view written, int slots) {
  char shown[shown_size(schema_read_limit)];
  show_text(written, shown, sizeof shown);
  // The shown number may take four characters for each one read; the 64 more are for the words
  // around it.
  char reason[sizeof shown + 64];
  std::snprintf(reason, sizeof reason, "%s number %s is outside 0 to %d", what, shown, slots - 1);
  schema_error(path, line, reason);
}

// A schema saved with carriage-return line ends has one at the end of every
// kind word, and each of its attributes silently stays int.
void warn_unknown_kind(const schema_reporting& how, warning_limit& warnings, const char* path, int64_t line,
                       std::string_view word, int32_t kept) {
  // A fault that ends the run skips the count, so its message is always printed; otherwise take
  // also counts the warnings held back, for report_rest.
  if (!how.faults_end_run && !warnings.take()) return;
  char shown[shown_size(schema_read_limit)];
  show_text(word, shown, sizeof shown);
  char kept_text[32];
  if (kept == KIND_INT) {
    std::snprintf(kept_text, sizeof kept_text, "stays int");
  } else {
    std::snprintf(kept_text, sizeof kept_text, "keeps kind %.*s", static_cast<int>(KIND_WORDS[kept].size()),
                  KIND_WORDS[kept].data());
  }
  std::fprintf(stderr, "%s: %s:%lld: kind \"%s\"%s is not string, int, object or file: the attribute %s\n",
               how.tool, path, static_cast<long long>(line), shown,
               word.ends_with('\r') ? " (a carriage return ends it)" : "", kept_text);
  if (how.faults_end_run) end_run();
}

[[noreturn]] void unreadable(const char* path, int error) {
  report_errno(path, error);
  end_run();
}

// Returns only where reading may go on: with no fault, or after an unknown kind that does not end
// the run.
void judge(const schema_finding& found, const schema_reporting& how, warning_limit& warnings,
           const char* path, int64_t line) {
  switch (found.fault) {
    case schema_fault::none: return;
    case schema_fault::fewer_fields: schema_error(path, line, "fewer than five fields");
    case schema_fault::type_out_of_range: number_out_of_range(path, line, "type", found.text, MAX_TYPES);
    case schema_fault::attribute_out_of_range:
      number_out_of_range(path, line, "attribute", found.text, MAX_ATTRS);
    case schema_fault::unknown_kind:
      return warn_unknown_kind(how, warnings, path, line, found.text, found.kept_kind);
    case schema_fault::out_of_memory: unreadable(path, ENOMEM);
  }
}

}  // namespace

const char* schema_path() {
  if (chosen_path) return chosen_path;
  const char* path = std::getenv("KAPLO_SCHEMA");
  return path ? path : "schema.txt";
}

void choose_schema_path(const char* path) { chosen_path = path; }

const schema& loaded_schema() { return loaded; }
name_lookup& schema_names() { return *names; }
const file_identity& loaded_schema_file() { return schema_file; }

void load_schema(const char* path, const schema_reporting& how) {
  names.emplace(loaded);
  schema_reader reader(loaded);
  FILE* file = std::fopen(path, "r");
  if (!file) unreadable(path, errno);
  // Taken from the open descriptor, so it names the file being read even if another takes over the
  // path meanwhile.
  schema_file = identity_of_descriptor(fileno(file));
  warning_limit warnings;
  char buffer[schema_read_limit];
  int64_t line_number = 0;
  bool at_line_start = true;
  for (line_read read; (read = read_line_piece(buffer, sizeof buffer, file)) != line_read::none;) {
    if (at_line_start) ++line_number;
    at_line_start = read == line_read::whole;
    judge(reader.read_line(buffer), how, warnings, path, line_number);
  }
  // A read error must not pass for the end of the file: the schema would
  // load short, and every name it lost would print as Unknown#.
  if (std::ferror(file)) unreadable(path, errno);
  std::fclose(file);
  char prefix[PATH_MAX + 64];
  std::snprintf(prefix, sizeof prefix, "%s: %s", how.tool, path);
  // With 25 unknown kind words, ten warnings have been shown and this line tells of 15 more.
  warnings.report_rest(prefix);
  reader.finish();
}
