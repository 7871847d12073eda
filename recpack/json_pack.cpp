#include "json_pack.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "chunked_pack.h"
#include "guidefile/format.h"
#include "guidefile/name_lookup.h"
#include "guidefile/schema.h"
#include "guidefile/varint.h"
#include "json_text.h"
#include "listing.h"
#include "ordered_chunks.h"
#include "output.h"
#include "progress.h"
#include "report.h"
#include "schema_file.h"
#include "simdjson.h"

using namespace guidefile;
namespace od = simdjson::ondemand;

namespace {

const char* input_name = "standard input";
// Of the packing in order; a worker counts the lines of its stretch.
thread_local int64_t line_number = 0;

// Set while a line is packed from a batch of lines parsed at once: a
// refusal then takes the line again alone, which refuses it as ever.
thread_local bool in_batch = false;
struct take_line_alone {};

// A worker's records, packed ahead into its chunk's space; none for the
// packing in order, whose records go to the output.
struct space_ahead {
  std::span<uint8_t> bytes;
  size_t used = 0;
};
thread_local space_ahead* ahead = nullptr;

// A worker gives up the line it cannot pack, where the packing in order
// would refuse it, and every line whose packing is the run in order's own.
[[noreturn]] void give_line_up() { throw take_line_alone{}; }

[[noreturn, gnu::format(printf, 1, 2)]] void refuse(const char* format, ...) {
  if (in_batch || ahead != nullptr) give_line_up();
  before_message();
  std::fprintf(stderr, "recpack: %s:%lld: ", input_name, static_cast<long long>(line_number));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(1);
}

// A key as a message shows it: keys come from the input, so only a short,
// plain one is shown as it is.
struct shown_key {
  char text[40];
  explicit shown_key(std::string_view key) {
    size_t n = 0;
    for (const char c : key) {
      if (n + 5 >= sizeof text) {
        text[n++] = '.';
        text[n++] = '.';
        text[n++] = '.';
        break;
      }
      text[n++] = c >= 0x20 && c < 0x7f ? c : '?';
    }
    text[n] = '\0';
  }
};

[[noreturn]] void refuse_json(simdjson::error_code error) {
  refuse("not JSON Lines as recpack --json reads them: %s", simdjson::error_message(error));
}

// The result's value in place: copying a field or value just built stalls
// on the stores it was built with.
template <typename T>
T& got_in_place(simdjson::simdjson_result<T>& result) {
  if (const simdjson::error_code error = result.error()) refuse_json(error);
  return result.value_unsafe();
}

template <typename T>
T got(simdjson::simdjson_result<T>&& result) {
  T value{};
  if (const simdjson::error_code error = std::move(result).get(value)) refuse_json(error);
  return value;
}

// An integer of the guide file as the JSON gives it: its value, and the
// form it is to be written in, when not the writer's.
struct int_slot {
  int32_t value = 0;
  int8_t width = 0;  // 0: the writer's form
  int8_t padding_size = -1;
  bool given = false;
  std::array<uint8_t, 3> padding{};
};

// An integer as recdump writes it, read from the input: no sign but '-',
// no leading zero, at most 18 digits, then the comma or bracket after it.
// The parser reads anything else, and skips the value left unread here.
inline bool plain_integer(od::value& value, int64_t& n) {
  const char* p = value.raw_json_token().data();
  const bool negative = *p == '-';
  p += negative;
  const char* const digits = p;
  uint64_t v = 0;
  while (static_cast<unsigned char>(*p - '0') < 10) v = v * 10 + static_cast<unsigned char>(*p++ - '0');
  const auto count = p - digits;
  if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
  if (*p != ',' && *p != '}' && *p != ']') return false;
  n = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

int64_t integer_of(od::value& value, std::string_view key, int64_t low, int64_t high) {
  int64_t n = 0;
  if (plain_integer(value, n) && n >= low && n <= high) [[likely]] return n;
  const simdjson::error_code error = value.get_int64().get(n);
  if (error == simdjson::INCORRECT_TYPE || error == simdjson::NUMBER_ERROR)
    refuse("\"%s\" must be an integer", shown_key(key).text);
  if (error == simdjson::NUMBER_OUT_OF_RANGE || (!error && (n < low || n > high)))
    refuse("\"%s\" must be from %lld to %lld", shown_key(key).text, static_cast<long long>(low),
           static_cast<long long>(high));
  if (error) refuse_json(error);
  return n;
}

std::string_view string_of(od::value& value, std::string_view key) {
  std::string_view text;
  const simdjson::error_code error = value.get_string().get(text);
  if (error == simdjson::INCORRECT_TYPE) refuse("\"%s\" must be a string", shown_key(key).text);
  if (error) refuse_json(error);
  return text;
}

void int32_of(od::value& value, std::string_view key, int_slot& slot) {
  slot.value = static_cast<int32_t>(
      integer_of(value, key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  slot.given = true;
}

void width_of(od::value& value, std::string_view key, int_slot& slot) {
  slot.width = static_cast<int8_t>(integer_of(value, key, 1, 7));
}

void padding_of(od::value& value, std::string_view key, int_slot& slot) {
  const std::string_view hex = string_of(value, key);
  std::array<uint8_t, 4> bytes{};
  const int64_t n = hex.size() <= 6 ? json_text::hex_from(hex, bytes.data()) : -1;
  if (n < 1) refuse("\"%s\" must be 1 to 3 bytes in hexadecimal", shown_key(key).text);
  slot.padding_size = static_cast<int8_t>(n);
  std::memcpy(slot.padding.data(), bytes.data(), 3);
}

// The key sets of each line's objects. A key's bit marks it seen, so that a
// key given twice is refused.
enum key_id : uint8_t {
  // the integers' keys, each with its _width and _padding
  k_int,
  k_length,
  k_link_type,
  k_number,
  k_subnumber,
  k_form,
  k_block_size,
  k_block_count,
  k_type,
  k_first,
  k_second,
  ints_end,
  // everything else
  k_attr = ints_end,
  k_name,
  k_string,
  k_bytes,
  k_link_name,
  k_file,
  k_type_name,
  k_header,
  k_items,
  k_subrecords,
  k_terminated,
  k_offset,
  k_raw,
  k_fault,
  k_guide_type,
  keys_end,
};

enum key_role : uint8_t { value_role, width_role, padding_role };

struct key_def {
  std::string_view name;
  key_id id;
  key_role role;
};

constexpr uint64_t bit(key_id id) { return uint64_t{1} << id; }

constexpr key_def KEYS[] = {
    {"int", k_int, value_role},
    {"int_width", k_int, width_role},
    {"int_padding", k_int, padding_role},
    {"length_width", k_length, width_role},
    {"length_padding", k_length, padding_role},
    {"link_type", k_link_type, value_role},
    {"link_type_width", k_link_type, width_role},
    {"link_type_padding", k_link_type, padding_role},
    {"number", k_number, value_role},
    {"number_width", k_number, width_role},
    {"number_padding", k_number, padding_role},
    {"subnumber", k_subnumber, value_role},
    {"subnumber_width", k_subnumber, width_role},
    {"subnumber_padding", k_subnumber, padding_role},
    {"form", k_form, value_role},
    {"form_width", k_form, width_role},
    {"form_padding", k_form, padding_role},
    {"block_size", k_block_size, value_role},
    {"block_size_width", k_block_size, width_role},
    {"block_size_padding", k_block_size, padding_role},
    {"block_count", k_block_count, value_role},
    {"block_count_width", k_block_count, width_role},
    {"block_count_padding", k_block_count, padding_role},
    {"type", k_type, value_role},
    {"type_width", k_type, width_role},
    {"type_padding", k_type, padding_role},
    {"first", k_first, value_role},
    {"first_width", k_first, width_role},
    {"first_padding", k_first, padding_role},
    {"second", k_second, value_role},
    {"second_width", k_second, width_role},
    {"second_padding", k_second, padding_role},
    {"attr", k_attr, value_role},
    {"name", k_name, value_role},
    {"string", k_string, value_role},
    {"bytes", k_bytes, value_role},
    {"link_name", k_link_name, value_role},
    {"file", k_file, value_role},
    {"type_name", k_type_name, value_role},
    {"header", k_header, value_role},
    {"items", k_items, value_role},
    {"subrecords", k_subrecords, value_role},
    {"terminated", k_terminated, value_role},
    {"offset", k_offset, value_role},
    {"raw", k_raw, value_role},
    {"fault", k_fault, value_role},
    {"guide_type", k_guide_type, value_role},
};

// A key as up to three words of its bytes, zero past its end: each key is
// then found with a few word compares, not a string compare.
struct key_words {
  uint64_t w[3]{};
  size_t size = 0;
  constexpr size_t place() const {
    return static_cast<size_t>((w[0] * 0x9E3779B97F4A7C15ULL ^ w[1] ^ size) >> 54);
  }
  constexpr bool operator==(const key_words&) const = default;
};

constexpr size_t MOST_KEY = 24;

constexpr key_words words_of_literal(std::string_view key) {
  key_words k;
  k.size = key.size();
  for (size_t i = 0; i < key.size(); ++i)
    k.w[i / 8] |= uint64_t{static_cast<uint8_t>(key[i])} << (8 * (i % 8));
  return k;
}

// key may be read MOST_KEY bytes on from its start, as a key in the padded input may.
inline key_words words_of_padded(std::string_view key) {
  key_words k;
  k.size = key.size();
  std::memcpy(k.w, key.data(), sizeof k.w);
  for (size_t i = 0; i < 3; ++i) {
    if constexpr (std::endian::native == std::endian::big) k.w[i] = __builtin_bswap64(k.w[i]);
    const size_t from = 8 * i;
    if (key.size() <= from) {
      k.w[i] = 0;
    } else if (key.size() < from + 8) {
      k.w[i] &= (uint64_t{1} << (8 * (key.size() - from))) - 1;
    }
  }
  return k;
}

struct key_index {
  static constexpr size_t places = 1024;
  std::array<key_words, std::size(KEYS)> words{};
  std::array<int8_t, places> slots{};
  constexpr key_index() {
    for (auto& slot : slots) slot = -1;
    for (size_t i = 0; i < std::size(KEYS); ++i) {
      words[i] = words_of_literal(KEYS[i].name);
      size_t p = words[i].place();
      while (slots[p] >= 0) p = (p + 1) % places;
      slots[p] = static_cast<int8_t>(i);
    }
  }
  const key_def* find(std::string_view key, bool padded) const {
    if (key.empty() || key.size() > MOST_KEY) return nullptr;
    const key_words k = padded ? words_of_padded(key) : words_of_literal(key);
    for (size_t p = k.place(); slots[p] >= 0; p = (p + 1) % places)
      if (words[static_cast<size_t>(slots[p])] == k) return &KEYS[static_cast<size_t>(slots[p])];
    return nullptr;
  }
};
constexpr key_index KEY_INDEX;

// The three bits of a key and its width and padding apart: 3 × id + role.
constexpr uint64_t seen_bit(const key_def& key) {
  return uint64_t{1} << (key.id < ints_end ? 3 * key.id + key.role : 3 * ints_end + (key.id - ints_end));
}
static_assert(3 * ints_end + (keys_end - ints_end) <= 64);

// What a line's object may hold, by the object it is.
enum class object_kind : uint8_t { item, subrecord, record, raw, head };

constexpr uint64_t ITEM_KEYS = bit(k_attr) | bit(k_name) | bit(k_int) | bit(k_length) | bit(k_string) |
                               bit(k_bytes) | bit(k_link_type) | bit(k_link_name) | bit(k_number) |
                               bit(k_subnumber) | bit(k_form) | bit(k_block_size) | bit(k_block_count) |
                               bit(k_file);
constexpr uint64_t SUBRECORD_KEYS = bit(k_type) | bit(k_type_name) | bit(k_number) | bit(k_items);
constexpr uint64_t RECORD_KEYS = bit(k_type) | bit(k_type_name) | bit(k_header) | bit(k_first) |
                                 bit(k_second) | bit(k_items) | bit(k_subrecords) | bit(k_terminated) |
                                 bit(k_offset);
constexpr uint64_t RAW_KEYS = bit(k_raw) | bit(k_fault);

constexpr const char* object_name(object_kind kind) {
  switch (kind) {
    case object_kind::item: return "an item";
    case object_kind::subrecord: return "a subrecord";
    case object_kind::record: return "a record";
    case object_kind::raw: return "a raw line";
    case object_kind::head: return "the guide_type line";
  }
  return "";
}

// Which key a field is, refusing one the object cannot hold and one given twice.
struct json_key {
  std::string_view text;
  bool padded;  // a view into the input, which may be read past its end
  bool guessed = false;  // the key that followed the kind's last one before
};

// Keys mostly come in the order of the line before: the key that followed
// the last one found in an object of that kind is tried first, with three
// masked word compares.
struct key_guesses {
  static constexpr size_t none = std::size(KEYS);
  std::array<std::array<uint8_t, std::size(KEYS) + 1>, 5> follows{};
  std::array<size_t, 5> last{};
  constexpr key_guesses() {
    for (auto& row : follows) row.fill(static_cast<uint8_t>(none));
    last.fill(none);
  }
  void start(object_kind kind) { last[static_cast<size_t>(kind)] = none; }
};
// Each thread's own: they only speed the reading up. Made at compile time,
// and so read with no check that it has been made.
thread_local constinit key_guesses guesses;

struct key_masks {
  std::array<std::array<uint64_t, 3>, std::size(KEYS)> of{};
  constexpr key_masks() {
    for (size_t i = 0; i < std::size(KEYS); ++i)
      for (size_t w = 0; w < 3; ++w) {
        const size_t n = KEYS[i].name.size();
        of[i][w] = n >= 8 * (w + 1) ? ~uint64_t{0} : n <= 8 * w ? 0 : (uint64_t{1} << (8 * (n - 8 * w))) - 1;
      }
  }
};
constexpr key_masks KEY_MASKS;

inline bool padded_key_is(const char* key, size_t i) {
  uint64_t w[3];
  std::memcpy(w, key, sizeof w);
  const key_words& k = KEY_INDEX.words[i];
  const auto& m = KEY_MASKS.of[i];
  if constexpr (std::endian::native == std::endian::big)
    for (auto& word : w) word = __builtin_bswap64(word);
  return (((w[0] ^ k.w[0]) & m[0]) | ((w[1] ^ k.w[1]) & m[1]) | ((w[2] ^ k.w[2]) & m[2])) == 0;
}

[[gnu::always_inline]] inline const key_def& key_in(const json_key& json, object_kind kind, uint64_t allowed, uint64_t& seen) {
  const std::string_view key = json.text;
  size_t& last = guesses.last[static_cast<size_t>(kind)];
  uint8_t& follower = guesses.follows[static_cast<size_t>(kind)][last];
  const key_def* def = nullptr;
  if (json.guessed) [[likely]] {
    def = &KEYS[follower];
  } else {
    def = KEY_INDEX.find(key, json.padded);
    if (def != nullptr) follower = static_cast<uint8_t>(def - KEYS);
  }
  if (def == nullptr || (allowed & bit(def->id)) == 0 ||
      (def->role != value_role && def->id == k_type && kind == object_kind::subrecord))
    refuse("unknown key \"%s\" in %s", shown_key(key).text, object_name(kind));
  last = static_cast<size_t>(def - KEYS);
  const uint64_t b = seen_bit(*def);
  if ((seen & b) != 0) refuse("key \"%s\" given twice", shown_key(key).text);
  seen |= b;
  return *def;
}

// The key as it stands in the input, where it holds no escape; unescaped
// into the parser's buffer where it does.
[[gnu::always_inline]] inline json_key key_of(od::field& field, object_kind kind) {
  const char* const start = field.key().raw();
  const size_t guess =
      guesses.follows[static_cast<size_t>(kind)][guesses.last[static_cast<size_t>(kind)]];
  // No key holds a quote or a backslash: the guess's bytes and a quote
  // after them are the whole key.
  if (guess != key_guesses::none) {
    const size_t n = KEYS[guess].name.size();
    if (start[n] == '"' && padded_key_is(start, guess)) [[likely]] return {{start, n}, true, true};
  }
  for (const char* at = start;; ++at) {
    if (*at == '"') return {{start, static_cast<size_t>(at - start)}, true};
    if (*at == '\\') return {got(field.unescaped_key()), false};
  }
}

using bytes_out = std::vector<uint8_t>;

struct item_in {
  uint64_t seen = 0;
  int attr = -1;
  std::string_view name;
  std::string_view text;  // string, bytes (base64) or file (base64)
  std::string_view link_name;
  std::array<int_slot, ints_end> ints{};
};

struct subrecord_in {
  int type = -1;
  std::string_view type_name;
  uint64_t seen = 0;
  int_slot number;
  size_t items_from = 0;
  size_t items_to = 0;
};

// One record's objects as read: strings are views into the parser's
// buffers, which hold until the next line is parsed.
struct record_in {
  uint64_t seen = 0;
  std::array<int_slot, ints_end> ints{};
  std::string_view type_name;
  int header = 0;
  bool terminated = true;
  std::vector<item_in> items;
  size_t own_items = 0;
  std::vector<subrecord_in> subrecords;
};

void int_key(const key_def& def, od::value& value, std::string_view key,
             std::array<int_slot, ints_end>& ints) {
  int_slot& slot = ints[def.id];
  switch (def.role) {
    case value_role: int32_of(value, key, slot); break;
    case width_role: width_of(value, key, slot); break;
    case padding_role: padding_of(value, key, slot); break;
  }
}

od::object object_of(od::value& value, const char* what) {
  od::object object;
  const simdjson::error_code error = value.get_object().get(object);
  if (error == simdjson::INCORRECT_TYPE) refuse("%s must be an object", what);
  if (error) refuse_json(error);
  return object;
}

od::array array_of(od::value& value, std::string_view key) {
  od::array array;
  const simdjson::error_code error = value.get_array().get(array);
  if (error == simdjson::INCORRECT_TYPE) refuse("\"%s\" must be an array", shown_key(key).text);
  if (error) refuse_json(error);
  return array;
}

void read_item(od::value& value, item_in& item) {
  od::object object = object_of(value, "an item");
  guesses.start(object_kind::item);
  for (auto field_result : object) {
    od::field& field = got_in_place(field_result);
    const json_key json = key_of(field, object_kind::item);
    const std::string_view key = json.text;
    const key_def& def = key_in(json, object_kind::item, ITEM_KEYS, item.seen);
    od::value& v = field.value();
    if (def.id < ints_end) {
      int_key(def, v, key, item.ints);
      continue;
    }
    switch (def.id) {
      case k_attr: item.attr = static_cast<int>(integer_of(v, key, 0, TAG_MAX_ATTR)); break;
      case k_name: item.name = string_of(v, key); break;
      case k_link_name: item.link_name = string_of(v, key); break;
      default: item.text = string_of(v, key); break;  // string, bytes, file
    }
  }
}

void read_items(od::value& value, std::string_view key, std::vector<item_in>& items) {
  od::array array = array_of(value, key);
  for (auto element : array) {
    od::value& v = got_in_place(element);
    // Copied from a blank one: zeroing it in place is slower.
    static constexpr item_in blank{};
    read_item(v, items.emplace_back(blank));
  }
}

void read_subrecord(od::value& value, record_in& record) {
  od::object object = object_of(value, "a subrecord");
  guesses.start(object_kind::subrecord);
  subrecord_in sub;
  bool items_read = false;
  for (auto field_result : object) {
    od::field& field = got_in_place(field_result);
    const json_key json = key_of(field, object_kind::subrecord);
    const std::string_view key = json.text;
    const key_def& def = key_in(json, object_kind::subrecord, SUBRECORD_KEYS, sub.seen);
    od::value& v = field.value();
    switch (def.id) {
      case k_type: sub.type = static_cast<int>(integer_of(v, key, 0, 255)); break;
      case k_type_name: sub.type_name = string_of(v, key); break;
      case k_number:
        if (def.role == value_role) int32_of(v, key, sub.number);
        if (def.role == width_role) width_of(v, key, sub.number);
        if (def.role == padding_role) padding_of(v, key, sub.number);
        break;
      default:
        sub.items_from = record.items.size();
        read_items(v, key, record.items);
        sub.items_to = record.items.size();
        items_read = true;
    }
  }
  if (!items_read) sub.items_from = sub.items_to = record.items.size();
  record.subrecords.push_back(sub);
}

// ---- packing -------------------------------------------------------------

constexpr const char* INT_KEYS[] = {"int",        "length",      "link_type", "number", "subnumber", "form",
                                    "block_size", "block_count", "type",      "first",  "second"};

// Writes an integer in the writer's form, or in the width and padding kept for it.
void put_int(bytes_out& out, int32_t value, const int_slot& slot, key_id key) {
  if (slot.width == 0) {
    if (slot.padding_size >= 0) refuse("\"%s_padding\" needs \"%s_width\"", INT_KEYS[key], INT_KEYS[key]);
    std::array<uint8_t, MAX_INT_SIZE> form{};
    const int size = encode_int(value, form);
    out.insert(out.end(), form.begin(), form.begin() + size);
    return;
  }
  const int width = slot.width;
  const auto bits = static_cast<uint32_t>(value);
  if (width < 5) {
    const int value_bits = 7 * width;
    const int64_t most = (int64_t{1} << (value_bits - 1)) - 1;
    if (value > most || value < -most - 1)
      refuse("%d does not fit the kept \"%s_width\" of %d", value, INT_KEYS[key], width);
    if (slot.padding_size >= 0) refuse("\"%s_padding\" is only for widths of 5 to 7", INT_KEYS[key]);
    const uint32_t w = bits & ((uint32_t{1} << value_bits) - 1);
    const int extra = width - 1;
    out.push_back(static_cast<uint8_t>(writer_forms[extra].marker | (w >> (8 * extra))));
    for (int i = 1; i <= extra; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * (extra - i))));
    return;
  }
  static constexpr uint8_t plain_first[] = {0xF0, 0xF8, 0xFC};
  const auto pad = static_cast<size_t>(width - 4);
  if (slot.padding_size >= 0) {
    if (static_cast<size_t>(slot.padding_size) != pad || int_size(slot.padding[0]) != width)
      refuse("\"%s_padding\" does not begin an integer of \"%s_width\" %d", INT_KEYS[key], INT_KEYS[key],
             width);
    out.insert(out.end(), slot.padding.begin(), slot.padding.begin() + static_cast<std::ptrdiff_t>(pad));
  } else {
    out.push_back(plain_first[pad - 1]);
    for (size_t i = 1; i < pad; ++i) out.push_back(0);
  }
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

void put_slot(bytes_out& out, const int_slot& slot, key_id key) { put_int(out, slot.value, slot, key); }

// A derived number, with no value in the JSON but perhaps a kept form.
void put_derived(bytes_out& out, int64_t value, const int_slot& slot, key_id key, const char* what) {
  if (value > std::numeric_limits<int32_t>::max()) refuse("%s is past 2147483647 bytes", what);
  put_int(out, static_cast<int32_t>(value), slot, key);
}

std::string_view type_name_of(int type) {
  const schema& names = loaded_schema();
  if (type < MAX_TYPES) return names.types()[static_cast<size_t>(type)];
  return unknown_byte_name(static_cast<uint8_t>(type));
}

std::string_view link_name_of(int32_t type, unknown_name_buffer& wide) {
  const schema& names = loaded_schema();
  if (type >= 0 && type < MAX_TYPES) return names.types()[static_cast<size_t>(type)];
  return unknown_name(static_cast<uint32_t>(type), wide);
}

int type_number_of(std::string_view name, const char* key) {
  const int type = schema_names().type_number(name);
  if (type < 0) refuse("no type of the schema is named \"%s\" (\"%s\")", shown_key(name).text, key);
  return type;
}

void names_agree(std::string_view named, std::string_view given, const char* what, long long number) {
  if (named != given)
    refuse("%s %lld is named \"%s\" in the schema, not \"%s\"", what, number, shown_key(named).text,
           shown_key(given).text);
}

int attr_of(const item_in& item, int type) {
  const schema& names = loaded_schema();
  const bool named = (item.seen & seen_bit({"", k_name, value_role})) != 0;
  if (item.attr >= 0) {
    if (named) names_agree(names.attr(type, item.attr).name, item.name, "attribute", item.attr);
    return item.attr;
  }
  if (!named) refuse("an item needs \"attr\" or \"name\"");
  for (int attr = 0; attr < MAX_ATTRS; ++attr) {
    if (names.attr(type, attr).name != item.name) continue;
    if (attr > TAG_MAX_ATTR)
      refuse("attribute \"%s\" is number %d, and a guide file holds 0 to 63 only", shown_key(item.name).text,
             attr);
    return attr;
  }
  refuse("type %s has no attribute named \"%s\"", shown_key(type_name_of(type)).text,
         shown_key(item.name).text);
}

constexpr uint64_t seen_value(key_id id) {
  return uint64_t{1} << (id < ints_end ? 3 * id : 3 * ints_end + (id - ints_end));
}
constexpr uint64_t seen_any(key_id id) {
  return id < ints_end ? uint64_t{7} << (3 * id) : uint64_t{1} << (3 * ints_end + (id - ints_end));
}

constexpr uint64_t INT_GROUP = seen_any(k_int);
constexpr uint64_t STRING_GROUP = seen_any(k_string) | seen_any(k_bytes) | seen_any(k_length);
constexpr uint64_t LINK_GROUP =
    seen_any(k_link_type) | seen_any(k_link_name) | seen_any(k_number) | seen_any(k_subnumber);
constexpr uint64_t FILE_GROUP =
    seen_any(k_form) | seen_any(k_block_size) | seen_any(k_block_count) | seen_any(k_file);

int32_t kind_of(const item_in& item) {
  const uint64_t s = item.seen;
  const int groups =
      ((s & INT_GROUP) != 0) + ((s & STRING_GROUP) != 0) + ((s & LINK_GROUP) != 0) + ((s & FILE_GROUP) != 0);
  if (groups != 1 || (s & seen_value(k_string) && s & seen_value(k_bytes)))
    refuse("an item holds one value: \"int\", \"string\", \"bytes\", a link or a file");
  if (s & INT_GROUP) {
    if (!(s & seen_value(k_int))) refuse("an int item needs \"int\"");
    return KIND_INT;
  }
  if (s & STRING_GROUP) {
    if (!(s & (seen_value(k_string) | seen_value(k_bytes))))
      refuse("a string item needs \"string\" or \"bytes\"");
    return KIND_STRING;
  }
  if (s & LINK_GROUP) return KIND_OBJECT;
  return KIND_FILE;
}

// What a thread packs its lines with: the packing in order's, or a
// worker's own. Reached through a pointer, which is there at once on every
// thread: objects of their own on each would be checked on every use.
struct line_space {
  od::parser parser;
  record_in record;
  std::string_view raw_text;
  bytes_out packed;
  std::vector<uint8_t> decoded;
  std::vector<char> unescaped;  // the strings of a line read in recdump's form, where they hold escapes
};
line_space in_order_space;
thread_local constinit line_space* here = &in_order_space;

std::span<const uint8_t> base64_value(std::string_view text, const char* key) {
  std::vector<uint8_t>& decoded = here->decoded;
  decoded.resize(json_text::decoded_room(text.size()));
  const int64_t n = json_text::base64_from(text, decoded.data());
  if (n < 0) refuse("\"%s\" must be base64 (RFC 4648, padded)", key);
  return {decoded.data(), static_cast<size_t>(n)};
}

void put_link(bytes_out& out, const item_in& item) {
  const uint64_t s = item.seen;
  int32_t type = item.ints[k_link_type].value;
  const bool named = (s & seen_value(k_link_name)) != 0;
  if (s & seen_value(k_link_type)) {
    unknown_name_buffer wide;
    if (named) names_agree(link_name_of(type, wide), item.link_name, "link type", type);
  } else if (named) {
    type = type_number_of(item.link_name, "link_name");
  } else {
    refuse("a link needs \"link_type\" or \"link_name\"");
  }
  put_int(out, type, item.ints[k_link_type], k_link_type);
  if (!(s & seen_value(k_number))) refuse("a link needs \"number\"");
  const int32_t number = item.ints[k_number].value;
  put_slot(out, item.ints[k_number], k_number);
  const bool has_subnumber = (s & seen_value(k_subnumber)) != 0;
  if (link_has_subnumber(number) != has_subnumber)
    refuse(has_subnumber ? "\"subnumber\" is only for links of number 1"
                         : "a link of number 1 needs \"subnumber\"");
  if (has_subnumber) put_slot(out, item.ints[k_subnumber], k_subnumber);
}

void put_file(bytes_out& out, const item_in& item) {
  const uint64_t s = item.seen;
  if (!(s & seen_value(k_file))) refuse("a file item needs \"file\"");
  if (!(s & seen_value(k_block_size))) refuse("a file item needs \"block_size\"");
  const std::span<const uint8_t> contents = base64_value(item.text, "file");
  const int64_t size = item.ints[k_block_size].value;
  const auto length = static_cast<int64_t>(contents.size());
  int64_t count = 0;
  const bool counted_form = (s & seen_value(k_form)) && file_form_has_count(item.ints[k_form].value);
  if (s & seen_value(k_block_count)) {
    count = item.ints[k_block_count].value;
  } else if (size == 0 && length == 0 && !counted_form) {
    count = 1;  // a form that stores no count holds one block
  } else if (size != 0 && length % size == 0) {
    count = length / size;
  } else {
    refuse(size == 0 ? "a file item of \"block_size\" 0 needs \"block_count\""
                     : "\"file\" is not a whole number of blocks of \"block_size\"");
  }
  if (count * size != length)
    refuse("\"file\" holds %lld bytes, not \"block_count\" × \"block_size\" = %lld",
           static_cast<long long>(length), static_cast<long long>(count * size));
  if (count < std::numeric_limits<int32_t>::min() || count > std::numeric_limits<int32_t>::max())
    refuse("the block count is past the 32-bit range");
  const int32_t form =
      (s & seen_value(k_form)) ? item.ints[k_form].value : file_form_for(static_cast<int32_t>(count));
  if (!file_form_has_count(form) && count != 1)
    refuse("a file of form %d holds one block, not %lld", form, static_cast<long long>(count));
  if (!file_form_has_count(form) && (s & seen_any(k_block_count)))
    refuse("a file of form %d stores no \"block_count\"", form);
  if (length > std::numeric_limits<int32_t>::max()) refuse("\"file\" is past 2147483647 bytes");
  put_int(out, form, item.ints[k_form], k_form);
  put_slot(out, item.ints[k_block_size], k_block_size);
  if (file_form_has_count(form))
    put_int(out, static_cast<int32_t>(count), item.ints[k_block_count], k_block_count);
  out.insert(out.end(), contents.begin(), contents.end());
}

void put_item(bytes_out& out, const item_in& item, int type) {
  const int attr = attr_of(item, type);
  const int32_t kind = kind_of(item);
  if (kind == KIND_INT && attr == 0) refuse("attribute 0 cannot hold an int: its tag would be the zero byte");
  out.push_back(make_tag(attr, kind));
  switch (kind) {
    case KIND_INT: put_slot(out, item.ints[k_int], k_int); break;
    case KIND_STRING: {
      std::span<const uint8_t> text;
      if (item.seen & seen_value(k_string)) {
        text = {reinterpret_cast<const uint8_t*>(item.text.data()), item.text.size()};
      } else {
        text = base64_value(item.text, "bytes");
      }
      put_derived(out, static_cast<int64_t>(text.size()), item.ints[k_length], k_length, "a string");
      out.insert(out.end(), text.begin(), text.end());
      break;
    }
    case KIND_OBJECT: put_link(out, item); break;
    default: put_file(out, item);
  }
}

// A record's bytes, to the output or into a worker's space.
void put_record(std::span<const uint8_t> bytes) {
  if (ahead == nullptr) return write_guide(bytes);
  if (bytes.size() > ahead->bytes.size() - ahead->used) give_line_up();
  std::memcpy(ahead->bytes.data() + ahead->used, bytes.data(), bytes.size());
  ahead->used += bytes.size();
}

int resolved_type(bool numbered, int64_t number, int low_bits, bool named, std::string_view name) {
  if (numbered) {
    if (named) names_agree(type_name_of(low_bits), name, "type", number);
    return low_bits;
  }
  if (!named) refuse("%s needs \"type\" or \"type_name\"", "a record or subrecord");
  return type_number_of(name, "type_name");
}

void pack_record() {
  const record_in& record = here->record;
  bytes_out& packed = here->packed;
  const uint64_t s = record.seen;
  if (!(s & seen_value(k_header))) refuse("a record needs \"header\"");
  for (const key_id required : {k_first, k_second})
    if (!record.ints[required].given) refuse("a record needs \"%s\"", INT_KEYS[required]);
  const bool numbered = (s & seen_value(k_type)) != 0;
  if (!numbered && (s & seen_any(k_type))) refuse("\"type_width\" and \"type_padding\" need \"type\"");
  const int type =
      resolved_type(numbered, record.ints[k_type].value, record_type_of(record.ints[k_type].value),
                    (s & seen_value(k_type_name)) != 0, record.type_name);
  packed.assign(RECORD_LENGTH_SIZE, 0);
  packed.push_back(static_cast<uint8_t>(record.header));
  put_int(packed, numbered ? record.ints[k_type].value : type, record.ints[k_type], k_type);
  put_slot(packed, record.ints[k_first], k_first);
  put_slot(packed, record.ints[k_second], k_second);
  for (size_t i = 0; i < record.own_items; ++i) put_item(packed, record.items[i], type);
  for (const subrecord_in& sub : record.subrecords) {
    const int sub_type = resolved_type(sub.type >= 0, sub.type, sub.type,
                                       (sub.seen & seen_value(k_type_name)) != 0, sub.type_name);
    if (!sub.number.given) refuse("a subrecord needs \"number\"");
    packed.push_back(ZERO_MARKER);
    packed.push_back(static_cast<uint8_t>(sub_type));
    put_slot(packed, sub.number, k_number);
    for (size_t i = sub.items_from; i < sub.items_to; ++i) put_item(packed, record.items[i], sub_type);
  }
  if (record.terminated) packed.push_back(ZERO_MARKER);
  const size_t length = packed.size() - RECORD_LENGTH_SIZE;
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    refuse("the record is past 2147483647 bytes");
  write_record_length(record_length_field(packed.data(), RECORD_LENGTH_SIZE), static_cast<uint32_t>(length));
  put_record(packed);
}

void start_record() {
  record_in& record = here->record;
  guesses.start(object_kind::record);
  record.seen = 0;
  // A record holds these alone of the integers: zeroing all is slower.
  for (const key_id id : {k_type, k_first, k_second}) record.ints[id] = {};
  record.type_name = {};
  record.terminated = true;
  record.items.clear();
  record.subrecords.clear();
  record.own_items = 0;
}

void record_field(const json_key& json, od::value& v) {
  record_in& record = here->record;
  const std::string_view key = json.text;
  const key_def& def = key_in(json, object_kind::record, RECORD_KEYS | RAW_KEYS, record.seen);
  if (def.id < ints_end) return int_key(def, v, key, record.ints);
  switch (def.id) {
    case k_type_name: record.type_name = string_of(v, key); break;
    case k_header: record.header = static_cast<int>(integer_of(v, key, 0, 255)); break;
    case k_terminated: {
      bool terminated = true;
      if (v.get_bool().get(terminated)) refuse("\"terminated\" must be true or false");
      record.terminated = terminated;
      break;
    }
    case k_offset: (void)integer_of(v, key, 0, std::numeric_limits<int64_t>::max()); break;
    case k_raw: here->raw_text = string_of(v, key); break;
    case k_fault: (void)string_of(v, key); break;
    case k_items: {
      // The record's own items come first in its bytes, whichever key comes
      // first: items of subrecords read before them move behind them.
      const size_t before = record.items.size();
      read_items(v, key, record.items);
      const size_t added = record.items.size() - before;
      if (before > 0) {
        std::rotate(record.items.begin(), record.items.begin() + static_cast<std::ptrdiff_t>(before),
                    record.items.end());
        for (subrecord_in& sub : record.subrecords) {
          sub.items_from += added;
          sub.items_to += added;
        }
      }
      record.own_items = added;
      break;
    }
    default: {
      od::array array = array_of(v, key);
      for (auto element : array) {
        od::value& sub = got_in_place(element);
        read_subrecord(sub, record);
      }
    }
  }
}

void finish_record() {
  const record_in& record = here->record;
  const uint64_t raw_keys = seen_any(k_raw) | seen_any(k_fault) | seen_any(k_offset);
  if (record.seen & (seen_any(k_raw) | seen_any(k_fault))) {
    if (record.seen & ~raw_keys) refuse("a raw line holds \"raw\", \"fault\" and \"offset\" alone");
    if (!(record.seen & seen_any(k_raw))) refuse("a raw line needs \"raw\"");
    // Its bytes need not be records, which is all that a worker's space holds.
    if (ahead != nullptr) give_line_up();
    write_guide(base64_value(here->raw_text, "raw"));
    return;
  }
  pack_record();
}

// Of the packing in order, which alone reads the guide_type line: a
// worker's stretch is taken only after it.
bool head_read = false;

// Reads the line's object; returns whether it is the guide_type line, as
// a record's line is still to be finished.
template <typename Document>
bool read_object(Document& doc) {
  od::object object;
  const simdjson::error_code error = doc.get_object().get(object);
  if (error == simdjson::INCORRECT_TYPE) refuse("a line must be a JSON object");
  if (error) refuse_json(error);
  // The first key tells the line's kind: the guide type, or a record or raw stretch.
  size_t fields = 0;
  bool head = false;
  guesses.start(object_kind::record);
  for (auto field_result : object) {
    od::field& field = got_in_place(field_result);
    const json_key json = key_of(field, object_kind::record);
    const std::string_view key = json.text;
    od::value& value = field.value();
    if (fields++ == 0) {
      head = key == "guide_type";
      if (ahead != nullptr) {
        if (head) give_line_up();
      } else {
        if (head_read && head) refuse("\"guide_type\" belongs on the first line alone");
        if (!head_read && !head) refuse("the first line must be {\"guide_type\":N}");
      }
      if (head) {
        const auto type = static_cast<uint8_t>(integer_of(value, key, 0, 255));
        write_guide({&type, 1});
        head_read = true;
        continue;
      }
      start_record();
    }
    if (head) refuse("the guide_type line holds \"guide_type\" alone");
    record_field(json, value);
  }
  if (fields == 0)
    refuse(ahead != nullptr || head_read ? "an empty object is no line of a guide file"
                                         : "the first line must be {\"guide_type\":N}");
  return head;
}

// ---- lines as recdump --json prints them

// A line in recdump --json's own form (its keys in its order, no blanks, no
// width kept) is read straight from its text into the record, as the
// parser's walk would read it, checking it as JSON as the parser would; any
// other line, or one the reading has a doubt about, is left to the parser.
// The text may be read 16 bytes past its end.
class printed_line {
 public:
  printed_line(const char* text, const char* end, char* unescaped)
      : at_(text), end_(end), unescaped_(unescaped) {}

  bool read(record_in& record) {
    start_record();
    if (!literal("{\"type\":") || !int32(record.ints[k_type], record.seen, k_type)) return false;
    if (!literal(",\"type_name\":") || !string(record.type_name)) return false;
    record.seen |= seen_value(k_type_name);
    int64_t header = 0;
    if (!literal(",\"header\":") || !integer(0, 255, header)) return false;
    record.header = static_cast<int>(header);
    record.seen |= seen_value(k_header);
    if (!literal(",\"first\":") || !int32(record.ints[k_first], record.seen, k_first)) return false;
    if (!literal(",\"second\":") || !int32(record.ints[k_second], record.seen, k_second)) return false;
    if (!literal(",\"items\":") || !items(record.items)) return false;
    record.own_items = record.items.size();
    record.seen |= seen_value(k_items);
    if (!literal(",\"subrecords\":[")) return false;
    record.seen |= seen_value(k_subrecords);
    if (!literal("]")) {
      do {
        if (!subrecord(record)) return false;
      } while (literal(","));
      if (!literal("]")) return false;
    }
    if (literal(",\"terminated\":false")) {
      record.terminated = false;
      record.seen |= seen_value(k_terminated);
    }
    return literal("}") && at_ == end_;
  }

 private:
  template <size_t N>
  bool literal(const char (&text)[N]) {
    constexpr size_t size = N - 1;
    if (static_cast<size_t>(end_ - at_) < size || std::memcmp(at_, text, size) != 0) return false;
    at_ += size;
    return true;
  }

  // As plain_integer reads it, within the key's range.
  bool integer(int64_t low, int64_t high, int64_t& n) {
    const bool negative = at_ < end_ && *at_ == '-';
    const char* p = at_ + negative;
    const char* const digits = p;
    uint64_t v = 0;
    while (p < end_ && static_cast<unsigned char>(*p - '0') < 10)
      v = v * 10 + static_cast<unsigned char>(*p++ - '0');
    const auto count = p - digits;
    if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
    if (p == end_ || (*p != ',' && *p != '}' && *p != ']')) return false;
    n = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (n < low || n > high) return false;
    at_ = p;
    return true;
  }

  bool int32(int_slot& slot, uint64_t& seen, key_id key) {
    int64_t n = 0;
    if (!integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), n)) return false;
    slot.value = static_cast<int32_t>(n);
    slot.given = true;
    seen |= seen_value(key);
    return true;
  }

  // A string's text, unescaped into the line's own room where it holds an
  // escape. Anything the parser might take otherwise is left to it: a
  // control character, UTF-8 that is not well-formed, a surrogate.
  bool string(std::string_view& text) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* p = at_ + 1;
    const char* run = p;  // not yet copied, once an escape has been met
    char* const copied = unescaped_;
    bool escaped = false;
    for (;;) {
      p = next_mark(p);
      if (p == end_) return false;
      const auto c = static_cast<uint8_t>(*p);
      if (c == '"') break;
      if (c >= 0x80) {
        const size_t n = json_text::detail::utf8_sequence(reinterpret_cast<const uint8_t*>(p),
                                                          static_cast<size_t>(end_ - p));
        if (n == 0) return false;
        p += n;
        continue;
      }
      if (c != '\\') return false;
      copy(run, p);
      if (!unescape(p)) return false;
      run = p;
      escaped = true;
    }
    if (escaped) {
      copy(run, p);
      text = {copied, static_cast<size_t>(unescaped_ - copied)};
    } else {
      text = {at_ + 1, static_cast<size_t>(p - at_ - 1)};
    }
    at_ = p + 1;
    return true;
  }

  // The first byte at or after p that is a quote, a backslash, a control
  // character or past 0x7F; the end when there is none.
  const char* next_mark(const char* p) const {
#if defined(__SSE2__)
    for (; p < end_; p += 16) {
      if (const unsigned marks = json_text::detail::marks16(reinterpret_cast<const uint8_t*>(p)))
        return std::min(end_, p + std::countr_zero(marks));
    }
    return end_;
#else
    while (p < end_ && json_text::detail::byte_classes.of[static_cast<uint8_t>(*p)] == 0) ++p;
    return p;
#endif
  }

  void copy(const char* from, const char* to) {
    std::memcpy(unescaped_, from, static_cast<size_t>(to - from));
    unescaped_ += to - from;
  }

  // The escape at p, which it passes.
  bool unescape(const char*& p) {
    if (end_ - p < 2) return false;
    char c = 0;
    switch (p[1]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': return unescape_code_point(p);
      default: return false;
    }
    *unescaped_++ = c;
    p += 2;
    return true;
  }

  bool unescape_code_point(const char*& p) {
    if (end_ - p < 6) return false;
    uint32_t code = 0;
    for (int i = 2; i < 6; ++i) {
      const char h = p[i];
      const int digit = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      code = code << 4 | static_cast<uint32_t>(digit);
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    if (code < 0x80) {
      *unescaped_++ = static_cast<char>(code);
    } else if (code < 0x800) {
      *unescaped_++ = static_cast<char>(0xC0 | code >> 6);
      *unescaped_++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *unescaped_++ = static_cast<char>(0xE0 | code >> 12);
      *unescaped_++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
      *unescaped_++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    p += 6;
    return true;
  }

  bool item(item_in& item) {
    int64_t attr = 0;
    if (!literal("{\"attr\":") || !integer(0, TAG_MAX_ATTR, attr)) return false;
    item.attr = static_cast<int>(attr);
    item.seen |= seen_value(k_attr);
    if (!literal(",\"name\":") || !string(item.name)) return false;
    item.seen |= seen_value(k_name);
    if (literal(",\"int\":")) return int32(item.ints[k_int], item.seen, k_int) && literal("}");
    if (literal(",\"string\":")) return text_value(item, k_string);
    if (literal(",\"bytes\":")) return text_value(item, k_bytes);
    if (literal(",\"link_type\":")) {
      if (!int32(item.ints[k_link_type], item.seen, k_link_type)) return false;
      if (!literal(",\"link_name\":") || !string(item.link_name)) return false;
      item.seen |= seen_value(k_link_name);
      if (!literal(",\"number\":") || !int32(item.ints[k_number], item.seen, k_number)) return false;
      if (literal(",\"subnumber\":") && !int32(item.ints[k_subnumber], item.seen, k_subnumber)) return false;
      return literal("}");
    }
    if (literal(",\"block_size\":")) {
      if (!int32(item.ints[k_block_size], item.seen, k_block_size)) return false;
      if (literal(",\"block_count\":") && !int32(item.ints[k_block_count], item.seen, k_block_count))
        return false;
      return literal(",\"file\":") && text_value(item, k_file);
    }
    return false;
  }

  bool text_value(item_in& item, key_id key) {
    if (!string(item.text)) return false;
    item.seen |= seen_value(key);
    return literal("}");
  }

  bool items(std::vector<item_in>& items) {
    if (!literal("[")) return false;
    if (literal("]")) return true;
    do {
      // Copied from a blank one, as read_items makes them.
      static constexpr item_in blank{};
      if (!item(items.emplace_back(blank))) return false;
    } while (literal(","));
    return literal("]");
  }

  bool subrecord(record_in& record) {
    subrecord_in sub;
    int64_t type = 0;
    if (!literal("{\"type\":") || !integer(0, 255, type)) return false;
    sub.type = static_cast<int>(type);
    sub.seen |= seen_value(k_type);
    if (!literal(",\"type_name\":") || !string(sub.type_name)) return false;
    sub.seen |= seen_value(k_type_name);
    if (!literal(",\"number\":") || !int32(sub.number, sub.seen, k_number)) return false;
    sub.items_from = record.items.size();
    if (!literal(",\"items\":") || !items(record.items)) return false;
    sub.items_to = record.items.size();
    record.subrecords.push_back(sub);
    return literal("}");
  }

  const char* at_;
  const char* const end_;
  char* unescaped_;  // room for the line's strings, as long as the line
};

// Reads the object of a line that holds it alone, between blanks, in
// recdump's form; false when the line is not in that form. Only the packing
// in order, past the guide_type line, or a worker, reads a record so. The
// line, read as JSON, is that record: what packing it refuses, the parser's
// reading would refuse just so.
bool read_printed_line(const char* text, const char* end) {
  if (ahead == nullptr && !head_read) return false;
  while (text < end && (*text == ' ' || *text == '\t' || *text == '\r')) ++text;
  while (end > text && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
  std::vector<char>& room = here->unescaped;
  if (room.size() < static_cast<size_t>(end - text)) room.resize(static_cast<size_t>(end - text));
  return printed_line(text, end, room.data()).read(here->record);
}

void pack_line(const char* text, size_t size, size_t capacity) {
  size_t start = 0;
  while (start < size && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r')) ++start;
  if (start == size) return;
  if (read_printed_line(text, text + size)) return finish_record();
  od::document doc;
  if (const simdjson::error_code error = here->parser.iterate(text, size, capacity).get(doc))
    refuse_json(error);
  if (!read_object(doc)) finish_record();
  // Nothing may follow the line's object.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) refuse("text after the line's object");
}

// Whether the line holds a whole object, as every line of recdump --json and
// of jq -c does, or nothing; a line that opens an object and does not close
// it begins one spread over lines, as jq prints it without -c.
bool one_line_value(const char* text, size_t size) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t from = 0;
  while (from < size && blank(text[from])) ++from;
  while (size > from && blank(text[size - 1])) --size;
  return from == size || text[from] != '{' || text[size - 1] == '}';
}

// Where the value that starts at from ends, found by its brackets outside
// strings; false when it does not end before to.
bool value_end_within(const char* data, size_t from, size_t to, size_t& value_end) {
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = from; i < to; ++i) {
    const char c = data[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      value_end = i + 1;
      return true;
    }
  }
  return false;
}

od::parser batch_parser;

// Packs the lines of data[from, to), each ending in a newline, from one
// parse of them all, as long as each is one object that the parse finds
// just where the line holds it. Returns where the lines to take one by one
// begin: to, or the first line that is not such, or that is refused.
size_t pack_batch(char* data, size_t from, size_t to) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  batch_parser.threaded = false;
  od::document_stream stream;
  if (batch_parser.iterate_many(data + from, to - from, std::max(to - from, simdjson::dom::MINIMAL_BATCH_SIZE))
          .get(stream))
    return from;
  auto it = stream.begin();
  size_t at = from;
  while (at < to) {
    const size_t line_end = static_cast<size_t>(static_cast<char*>(std::memchr(data + at, '\n', to - at)) - data);
    size_t first = at;
    size_t last = line_end;
    while (first < last && blank(data[first])) ++first;
    while (last > first && blank(data[last - 1])) --last;
    if (first == last || data[first] != '{' || data[last - 1] != '}' || !(it != stream.end())) return at;
    od::document_reference doc;
    if ((*it).get(doc) || it.current_index() != first - from) return at;
    ++line_number;
    in_batch = true;
    try {
      const bool head = read_object(doc);
      // The object read must end where the line does: the next token is the
      // next line's first, or there is none and nothing but blanks follows.
      size_t next = line_end;
      while (next < to && (blank(data[next]) || data[next] == '\n')) ++next;
      const char* token = nullptr;
      if (doc.current_location().get(token) ? next != to : token != data + next) throw take_line_alone{};
      if (!head) finish_record();
    } catch (const take_line_alone&) {
      in_batch = false;
      --line_number;
      return at;
    }
    in_batch = false;
    at = line_end + 1;
    ++it;
  }
  return at;
}

// Packs the lines of data[from, to), each ending in a newline: those in
// recdump's form straight from their text, and from the first that is not,
// the rest from one parse of them all. Returns where the lines to take one
// by one begin, as pack_batch does.
size_t pack_lines(char* data, size_t from, size_t to) {
  size_t at = from;
  while (at < to) {
    const auto line_end =
        static_cast<size_t>(static_cast<char*>(std::memchr(data + at, '\n', to - at)) - data);
    if (!read_printed_line(data + at, data + line_end)) break;
    ++line_number;
    finish_record();
    at = line_end + 1;
  }
  return at < to ? pack_batch(data, at, to) : at;
}

// ---- spread over threads

// A worker's lines: whole lines, each a one-line object that packs alone
// into a record. It gives up at the first other.
bool pack_line_ahead(const char* text, size_t size, size_t capacity) {
  if (!one_line_value(text, size)) return false;
  try {
    pack_line(text, size, capacity);
  } catch (...) {
    return false;
  }
  return true;
}

std::array<std::unique_ptr<line_space>, ordered_chunks::most_workers + 1> worker_spaces;

void pack_json_stretch(size_t worker, uint64_t, bool, std::span<const char> lines, std::span<uint8_t> space,
                       chunk_progress& progress) {
  static_assert(chunk_padding >= simdjson::SIMDJSON_PADDING);
  if (worker_spaces[worker] == nullptr) worker_spaces[worker] = std::make_unique<line_space>();
  here = worker_spaces[worker].get();
  space_ahead out{space};
  ahead = &out;
  size_t at = 0;
  int64_t count = 0;
  while (const auto* newline =
             static_cast<const char*>(std::memchr(lines.data() + at, '\n', lines.size() - at))) {
    const auto line_end = static_cast<size_t>(newline - lines.data());
    if (!pack_line_ahead(lines.data() + at, line_end - at, lines.size() - at + chunk_padding)) break;
    at = line_end + 1;
    progress.taken = at;
    progress.lines = ++count;
    progress.packed = out.used;
  }
  ahead = nullptr;
  here = &in_order_space;
}

// A chunk of JSON Lines ends after its last whole line.
size_t json_cut_point(std::span<const char> bytes, bool input_ends) {
  if (input_ends) return bytes.size();
  const auto* newline = static_cast<const char*>(memrchr(bytes.data(), '\n', bytes.size()));
  return newline != nullptr ? static_cast<size_t>(newline - bytes.data()) + 1 : bytes.size();
}

size_t next_json_line(std::span<const char> input, size_t from) {
  const auto* newline = static_cast<const char*>(std::memchr(input.data() + from, '\n', input.size() - from));
  return newline != nullptr ? static_cast<size_t>(newline - input.data()) + 1 : input.size();
}

// Set by the packing in order just before it asks for a stretch: every
// byte read has been taken, at the start of a line, after the guide_type line.
bool between_lines = false;
bool json_between_records() { return between_lines; }

uint64_t packed_bytes = 0;

void take_json_over(const chunk_progress& done) {
  line_number += done.lines;
  packed_bytes += done.taken;
  note_progress(packed_bytes);
}

void drop_worker_spaces() {
  for (auto& space : worker_spaces) space.reset();
}

constexpr chunk_format json_format{json_cut_point,       next_json_line, pack_json_stretch,
                                   json_between_records, take_json_over, drop_worker_spaces};

// Whether threads have started, or may start once enough has been read.
struct chunking {
  bool may_start = false;
  bool started = false;
  void start() {
    may_start = false;
    // The parser's implementations are made on first use, and destroyed at
    // exit before whatever was set to run at exit before they were made:
    // made now, they outlast the workers, which are stopped at exit.
    (void)simdjson::get_active_implementation()->name();
    started = start_packing_in_chunks(json_format);
  }
};

}  // namespace

int pack_json(const char* path) {
  if (path != nullptr && std::string_view(path) != "-") input_name = path;
  chunking threads{worth_chunking()};
  if (threads.may_start && known_to_be_long()) threads.start();
  std::vector<char> buffer(size_t{1} << 20);
  size_t begin = 0;
  size_t end = 0;
  bool at_end = false;
  // The next line's start is in the middle of the line counted last, after
  // a value spread over lines.
  bool mid_line = false;
  // Lines before this are taken one by one, as a batch stopped at them.
  size_t alone_until = 0;
  for (;;) {
    char* const data = buffer.data();
    if (head_read && !mid_line && begin >= alone_until && begin < end) {
      const char* const last_newline = static_cast<const char*>(memrchr(data + begin, '\n', end - begin));
      if (last_newline != nullptr) {
        const auto to = static_cast<size_t>(last_newline - data) + 1;
        begin = pack_lines(data, begin, to);
        alone_until = to;
      }
    }
    char* const newline = static_cast<char*>(std::memchr(data + begin, '\n', end - begin));
    if (newline != nullptr || (at_end && begin < end)) {
      const size_t line_end = newline ? static_cast<size_t>(newline - data) : end;
      const bool continues = mid_line;
      if (!continues) ++line_number;
      mid_line = false;
      if (one_line_value(data + begin, line_end - begin)) {
        pack_line(data + begin, line_end - begin, buffer.size() - begin);
        begin = newline ? line_end + 1 : end;
        continue;
      }
      size_t value_end = 0;
      if (value_end_within(data, begin, end, value_end) || at_end) {
        if (!value_end) value_end = end;
        pack_line(data + begin, value_end - begin, buffer.size() - begin);
        line_number += std::count(data + begin, data + value_end, '\n');
        begin = value_end;
        mid_line = true;
        continue;
      }
      // The value goes on past what has been read: the line is taken again.
      if (!continues) --line_number;
      mid_line = continues;
    }
    if (at_end) break;
    if (threads.started && begin == end) {
      between_lines = !mid_line && head_read;
      if (take_stretch_if_at_one()) continue;
    }
    packed_bytes += begin;
    note_progress(packed_bytes);
    std::memmove(data, data + begin, end - begin);
    alone_until -= std::min(alone_until, begin);
    end -= begin;
    begin = 0;
    if (buffer.size() - end < simdjson::SIMDJSON_PADDING + (size_t{1} << 16))
      buffer.resize(buffer.size() * 2);
    const size_t room = buffer.size() - end - simdjson::SIMDJSON_PADDING;
    const ssize_t got_bytes = read_listing({buffer.data() + end, room});
    if (got_bytes < 0) {
      if (errno == EINTR) continue;
      before_message();
      std::fprintf(stderr, "recpack: %s: %s\n", input_name, std::strerror(errno));
      std::exit(1);
    }
    if (got_bytes == 0) at_end = true;
    end += static_cast<size_t>(got_bytes);
    if (threads.may_start && read_enough_to_chunk()) threads.start();
  }
  if (threads.started) stop_packing_in_chunks();
  if (!head_read) {
    line_number = line_number + 1;
    refuse("the first line must be {\"guide_type\":N}");
  }
  flush_guide();
  commit_output();
  return 0;
}
