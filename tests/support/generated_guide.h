// Generated schemas and guide files for property tests: canonical, with
// wide integers, lossy strings, kind mismatches, mutated and cut short, and
// random bytes. Each file lets in a few hazards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guide.h"
#include "guidefile/varint.h"
#include "random.h"

// One attribute of a generated type. number runs from 1 to 63, so it fits beside the two kind bits
// of a tag byte (63 << 2 | 3 is 255), and the tag is never 0, the byte that opens a subrecord or
// ends a record. kind is an index into words in make_schema, from 0 for int to 3 for file.
struct attr_plan {
  int number;
  int kind;
};
struct type_plan {
  int number;
  std::vector<attr_plan> attrs;
};

// The hazards a file may carry; each file lets in a few.
enum hazard : unsigned {
  // The values are bit positions in on, and hazards, which must stay last, is their count.
  wide_ints,
  lossy_strings,
  kind_mismatches,
  odd_types,
  no_terminators,
  mutated,
  cut_short,
  hazards
};

// make_schema must run before guide: records pick from types, and with none of them below(0) would
// divide by zero.
struct guide_file_generator {
  prng rng{0};
  unsigned on = 0;
  std::vector<type_plan> types;
  std::string schema;

  // && stops early, so a hazard that is off uses up no random number.
  bool allow(hazard h, uint32_t percent) { return (on >> h & 1) && rng.percent(percent); }

  std::string name(const char* stem, int number) {
    static const char* const odd[] = {"q\"uote", "back\\slash", "tab\x01ctl", "caf\xc3\xa9",
                                      "bad\xff", "Unknown#05",  "same",       "sp ace"};
    // One name in four is odd: quotes, a backslash, control or non-UTF-8 bytes, or "same", which
    // may serve several numbers at once.
    if (rng.percent(75)) return stem + std::to_string(number);
    return rng.pick(odd);
  }

  void make_schema() {
    // All are below 200, which leaves 200 to 255 for record_bytes as types the schema lacks. A
    // number may be picked twice; plan_of then finds the first.
    static constexpr int numbers[] = {0, 1, 3, 7, 63, 64, 150, 199};
    types.clear();
    schema.clear();
    const uint32_t count = 1 + rng.below(4);
    for (uint32_t i = 0; i < count; ++i) {
      type_plan t{rng.pick(numbers), {}};
      const std::string type_name = name("T", t.number);
      const uint32_t attrs = 1 + rng.below(6);
      for (uint32_t a = 0; a < attrs; ++a) {
        const attr_plan plan{1 + static_cast<int>(rng.below(rng.percent(85) ? 10 : 63)),
                             static_cast<int>(rng.below(4))};
        t.attrs.push_back(plan);
        static constexpr const char* words[] = {"int", "string", "object", "file"};
        schema += std::to_string(t.number) + "\t" + type_name + "\t" + std::to_string(plan.number) + "\t" +
                  name("a", plan.number) + "\t" + words[plan.kind] + "\n";
      }
      types.push_back(t);
    }
  }

  int32_t value() {
    if (rng.percent(50)) return static_cast<int32_t>(rng.between(-70, 300));
    return rng.pick(integer_edges);
  }

  // An integer in the writer's form, or with wide_ints in any wider one.
  std::string integer_of(int32_t v) {
    const int writer = guidefile::writer_size(v);
    if (!allow(wide_ints, 15)) return integer(v);
    // From the writer's width up to 7 bytes. A draw that lands on the writer's own width becomes
    // 5, so a value of fewer than 5 bytes does get a wider form.
    int width = writer + static_cast<int>(rng.below(static_cast<uint32_t>(8 - writer)));
    if (width == writer && writer < 5) width = 5;
    std::string bytes;
    if (width < 5) {
      // The low 7 bits per byte of width, under a marker that tells the width: 5 in three bytes is
      // C0 00 05, and -1 in two is BF FF.
      const auto bits = static_cast<uint32_t>(v) & ((1u << (7 * width)) - 1);
      static constexpr uint8_t markers[] = {0x00, 0x80, 0xC0, 0xE0};
      bytes += static_cast<char>(markers[width - 1] | bits >> (8 * (width - 1)));
      for (int i = width - 2; i >= 0; --i) bytes += static_cast<char>(bits >> (8 * i) & 0xFF);
      return bytes;
    }
    static constexpr uint8_t firsts[] = {0xF0, 0xF8, 0xFC};
    // From 5 bytes on, the value fills the last four. The first byte has spare low bits, three at
    // width 5 and two above it; they and the bytes between are random half of the time, else 0.
    const uint8_t spare = width == 5 ? 7 : 3;
    bytes += static_cast<char>(firsts[width - 5] | (rng.percent(50) ? rng.below(spare + 1u) : 0));
    for (int i = 0; i < width - 5; ++i) bytes += static_cast<char>(rng.percent(50) ? rng.below(256) : 0);
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes += static_cast<char>(static_cast<uint32_t>(v) >> shift & 0xFF);
    return bytes;
  }

  std::string text() {
    static const char* const plain[] = {"", "ab", "hello.txt", "caf\xc3\xa9 \xe2\x82\xac", "x y z"};
    static const char* const lossy[] = {"a\nb", "}tail", "{", "\"q\"\\", "\x01\x1f\x7f"};
    if (allow(lossy_strings, 40)) {
      switch (rng.below(4)) {
        case 0: return rng.pick(lossy);
        // The explicit length keeps the zero byte and what follows it.
        case 1: return std::string("z\0z", 3);
        case 2: {
          std::string bytes;
          for (uint32_t i = rng.below(12); i > 0; --i) bytes += static_cast<char>(rng.below(256));
          return bytes;
        }
        default: return std::string(70000 + rng.below(100), 'L');
      }
    }
    return rng.pick(plain);
  }

  std::string item(const type_plan* type) {
    // Stands when there is no plan, and in 15% of the other draws: an integer under a number the
    // type may not have.
    attr_plan plan{1 + static_cast<int>(rng.below(20)), 0};
    if (type && !type->attrs.empty() && rng.percent(85)) plan = type->attrs[rng.below(type->attrs.size())];
    int kind = plan.kind;
    if (allow(kind_mismatches, 40)) kind = static_cast<int>(rng.below(4));
    std::string bytes(1, tag_byte(plan.number, kind));
    switch (kind) {
      case 0: return bytes + integer_of(value());
      case 1: {
        const std::string t = text();
        return bytes + integer_of(static_cast<int32_t>(t.size())) + t;
      }
      case 2: {
        // An object's type, then its number, and after number 1 one more integer, as in 0A 07 01
        // 09. value() may give 1 as well, so the test below looks at the number and not at how it
        // was drawn.
        const int32_t number = rng.percent(40) ? 1 : value();
        bytes += integer_of(rng.percent(80) ? (types.empty() ? 7 : types[rng.below(types.size())].number)
                                            : value());
        bytes += integer_of(number);
        if (number == 1) bytes += integer_of(value());
        return bytes;
      }
      default: {
        const int32_t count = static_cast<int32_t>(rng.below(4));
        const int32_t size = static_cast<int32_t>(rng.below(6));
        // Form 1 means one block and has no count after it. With odd_types a single block may come
        // as form 0, also without a count, or as form 2 with a count of 1.
        int32_t form = count == 1 ? 1 : 2;
        if (count == 1 && allow(odd_types, 30)) form = rng.percent(50) ? 0 : 2;
        bytes += integer_of(form) + integer_of(size);
        if (form == 2) bytes += integer_of(count);
        for (int32_t i = 0; i < count * size; ++i) bytes += static_cast<char>(rng.below(256));
        return bytes;
      }
    }
  }

  const type_plan* plan_of(int number) {
    for (const type_plan& t : types)
      if (t.number == number) return &t;
    return nullptr;
  }

  std::string record_bytes() {
    int32_t type = types[rng.below(types.size())].number;
    // Either a number no schema type has, or a schema type plus 256, such as 263 for 7. The low
    // byte of 263 is 7 again, so plan_of below still finds type 7's attributes.
    if (allow(odd_types, 30)) type = rng.percent(50) ? static_cast<int32_t>(200 + rng.below(56)) : type + 256;
    std::string body(1, static_cast<char>(rng.below(256)));
    body += integer_of(type) + integer_of(value()) + integer_of(value());
    const type_plan* plan = plan_of(type & 0xFF);
    for (uint32_t i = rng.below(5); i > 0; --i) body += item(plan);
    for (uint32_t s = rng.percent(60) ? rng.below(3) : 0; s > 0; --s) {
      const type_plan& sub = types[rng.below(types.size())];
      // A subrecord's type is one raw byte, not an integer: type 150 is 96 here.
      body += std::string(1, '\0') + static_cast<char>(sub.number) + integer_of(value());
      for (uint32_t i = rng.below(4); i > 0; --i) body += item(&sub);
    }
    // framed counts the body as it stands, so the length field is right with or without the
    // terminator.
    if (!allow(no_terminators, 50)) body += '\0';
    return framed(body);
  }

  std::string guide() {
    on = 0;
    const uint32_t mode = rng.below(10);
    if (mode == 0) {
      std::string bytes;
      for (uint32_t i = 1 + rng.below(200); i > 0; --i) bytes += static_cast<char>(rng.below(256));
      return bytes;
    }
    // Of ten modes, 0 gives random bytes, 1 and 2 no hazard, 3 to 6 one, and 7 to 9 one plus each
    // of the others at 30%.
    if (mode >= 3) on |= 1u << rng.below(hazards);
    if (mode >= 7)
      for (unsigned h = 0; h < hazards; ++h) on |= (rng.percent(30) ? 1u : 0u) << h;
    std::string bytes(1, static_cast<char>(rng.below(256)));
    for (uint32_t r = rng.below(6); r > 0; --r) bytes += record_bytes();
    // At 100 percent the hazard's bit alone decides. Offsets start at 1, so the guide type byte
    // stays, while length fields may change.
    if (allow(mutated, 100))
      for (uint32_t i = 1 + rng.below(4); i > 0 && bytes.size() > 1; --i)
        bytes[1 + rng.below(static_cast<uint32_t>(bytes.size() - 1))] = static_cast<char>(rng.below(256));
    if (allow(cut_short, 100) && bytes.size() > 1)
      bytes.resize(1 + rng.below(static_cast<uint32_t>(bytes.size() - 1)));
    return bytes;
  }
};
