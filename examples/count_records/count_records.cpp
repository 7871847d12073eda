// count_records GUIDE_FILE [SCHEMA_FILE]: how many records of each type a
// guide file holds, one "NAME COUNT" line per type it holds, in type order,
// the names from the schema file (SCHEMA_FILE, else $KAPLO_SCHEMA, else
// schema.txt). Built against the installed library with CMake (see
// CMakeLists.txt beside it) or with pkg-config:
//
//   c++ -std=c++20 count_records.cpp $(pkg-config --cflags --libs guidefile)
#include <guidefile/format.h>
#include <guidefile/schema.h>
#include <guidefile/varint.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> read_file(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    std::fprintf(stderr, "count_records: %s: %s\n", path, std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  while (const size_t got = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, got);
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "count_records: %s: read error\n", path);
    return std::nullopt;
  }
  return text;
}

const char* fault_text(guidefile::schema_fault fault) {
  switch (fault) {
    case guidefile::schema_fault::fewer_fields: return "fewer than five fields";
    case guidefile::schema_fault::type_out_of_range: return "type number out of range:";
    case guidefile::schema_fault::attribute_out_of_range: return "attribute number out of range:";
    default: return "out of memory";
  }
}

// The reader takes a line of at most SCHEMA_LINE_PIECE characters, and a
// longer one in pieces, each a line of its own, as the tools read it.
bool load_schema(const char* path, guidefile::schema& names) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return false;
  guidefile::schema_reader reader(names);
  std::string_view rest = *text;
  for (int number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    do {
      const guidefile::schema_finding found = reader.read_line(line.substr(0, guidefile::SCHEMA_LINE_PIECE));
      // An unknown kind word leaves the attribute's kind as it was, and no name changes.
      if (found.ends_reading()) {
        std::fprintf(stderr, "count_records: %s:%d: %s %.*s\n", path, number, fault_text(found.fault),
                     static_cast<int>(found.text.size()), found.text.data());
        return false;
      }
      line.remove_prefix(std::min(line.size(), guidefile::SCHEMA_LINE_PIECE));
    } while (!line.empty());
  }
  reader.finish();
  return true;
}

std::string_view type_name(const guidefile::schema& names, size_t type) {
  if (type < guidefile::MAX_TYPES) return names.types()[type];
  return guidefile::unknown_byte_name(static_cast<uint8_t>(type));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: count_records GUIDE_FILE [SCHEMA_FILE]\n");
    return 2;
  }
  const char* schema_path = argc > 2 ? argv[2] : std::getenv("KAPLO_SCHEMA");
  // Static: a schema holds tables for every type, too large for the stack.
  static guidefile::schema names;
  if (!load_schema(schema_path ? schema_path : "schema.txt", names)) return 1;

  const char* path = argv[1];
  const std::optional<std::string> text = read_file(path);
  if (!text) return 1;
  if (text->empty()) {
    std::fprintf(stderr, "count_records: %s: empty file\n", path);
    return 1;
  }
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(text->data()), text->size());

  // The guide type is the file's first byte; the records follow, each its
  // length and then that many bytes, which begin with the header byte and
  // the record type.
  std::array<uint64_t, 256> counts{};
  const char* damage = nullptr;
  size_t at = 1;
  while (at < file.size()) {
    if (file.size() - at < guidefile::RECORD_LENGTH_SIZE) {
      damage = "the record length runs past the end of the file";
      break;
    }
    const int32_t length = guidefile::read_record_length(file.subspan(at).first<guidefile::RECORD_LENGTH_SIZE>());
    const size_t start = at + guidefile::RECORD_LENGTH_SIZE;
    if (length < 0 || static_cast<size_t>(length) > file.size() - start) {
      damage = "the record runs past the end of the file";
      break;
    }
    const std::span<const uint8_t> record = file.subspan(start, static_cast<size_t>(length));
    int32_t type = 0;
    if (record.empty() || guidefile::decode_int(record.subspan(1), type) == 0) {
      damage = "the record is too short for its type";
      break;
    }
    ++counts[static_cast<size_t>(guidefile::record_type_of(type))];
    at = start + record.size();
  }

  // The records before a damaged one are counted too.
  for (size_t type = 0; type < counts.size(); ++type) {
    if (counts[type] == 0) continue;
    const std::string_view name = type_name(names, type);
    std::printf("%.*s %llu\n", static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long long>(counts[type]));
  }
  if (damage) {
    std::fprintf(stderr, "count_records: %s: at 0x%zx: %s\n", path, at, damage);
    return 1;
  }
  return 0;
}
