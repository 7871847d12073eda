// The small pieces of JSON text that recdump writes and recpack reads back:
// a string's body escaped as RFC 8259 asks, base64 for bytes that are no
// text, and hexadecimal for the few bytes an integer's padding holds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_text {

// The most bytes the escaped body of n bytes of text can take: \u00XX for each.
constexpr size_t escaped_room(size_t n) { return 6 * n; }

namespace detail {

// For each byte: 0 to copy as it is, 1 to escape, 2 to start a multi-byte
// UTF-8 sequence (or to be no UTF-8 at all).
constexpr auto byte_classes = [] {
  struct table {
    uint8_t of[256];
  } t{};
  for (int b = 0; b < 256; ++b) t.of[b] = b < 0x20 || b == '"' || b == '\\' ? 1 : b >= 0x80 ? 2 : 0;
  return t;
}();

// The length of the well-formed UTF-8 sequence at the start of s (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
inline size_t utf8_sequence(const uint8_t* s, size_t left) {
  const uint8_t b = s[0];
  const auto continuation = [&](size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3 || !continuation(2)) return 0;
    const uint8_t second = s[1];
    const uint8_t low = b == 0xE0 ? 0xA0 : 0x80;
    const uint8_t high = b == 0xED ? 0x9F : 0xBF;
    return second >= low && second <= high ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4 || !continuation(2) || !continuation(3)) return 0;
    const uint8_t second = s[1];
    const uint8_t low = b == 0xF0 ? 0x90 : 0x80;
    const uint8_t high = b == 0xF4 ? 0x8F : 0xBF;
    return second >= low && second <= high ? 4 : 0;
  }
  return 0;
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes in v that is below 0x20, a quote, a
// backslash or past 0x7F.
inline unsigned marks_in(__m128i v) {
  const __m128i control_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control_or_high, _mm_or_si128(quote, backslash))));
}

inline unsigned marks16(const uint8_t* s) { return marks_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))); }

// The marks of the n bytes at s, with the first byte lowest, for w <= n <=
// 2w: the first w bytes and the last w are looked at, which overlap, and a
// byte in both is marked by both or by neither. No branch on n within its
// class.
inline unsigned marks_of_16_to_32(const uint8_t* s, size_t n) { return marks16(s) | marks16(s + n - 16) << (n - 16); }

inline unsigned marks_of_8_to_16(const uint8_t* s, size_t n) {
  const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
  const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + n - 8));
  const unsigned marks = marks_in(_mm_unpacklo_epi64(head, tail));
  return (marks & 0xFF) | (marks >> 8) << (n - 8);
}

inline unsigned marks_of_4_to_8(const uint8_t* s, size_t n) {
  int32_t head = 0;
  int32_t tail = 0;
  std::memcpy(&head, s, 4);
  std::memcpy(&tail, s + n - 4, 4);
  // The upper half is zero bytes, which are marked: only the low eight bits count.
  const unsigned marks = marks_in(_mm_unpacklo_epi32(_mm_cvtsi32_si128(head), _mm_cvtsi32_si128(tail)));
  return (marks & 0xF) | (marks >> 4 & 0xF) << (n - 4);
}

// For 1 <= n <= 3, whose three bytes (the first, the middle and the last)
// cover them all.
inline unsigned marks_of_1_to_3(const uint8_t* s, size_t n) {
  const auto mark = [&](size_t i) { return static_cast<unsigned>(byte_classes.of[s[i]] != 0) << i; };
  return mark(0) | mark(n / 2) | mark(n - 1);
}
#endif

}  // namespace detail

namespace detail {

// Eight bytes from s, the first one lowest whatever the host's order.
inline uint64_t load_low_first(const uint8_t* s) {
  uint64_t w = 0;
  std::memcpy(&w, s, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of each byte of w that is below 0x20, a quote, a backslash or
// past 0x7F. Every such byte is marked; a byte above a marked one may be
// marked too, so the lowest mark is the first byte to look at, and the bytes
// below it are plain.
constexpr uint64_t marks8(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (ones * '"');
  const uint64_t backslash = w ^ (ones * '\\');
  return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | w) & highs;
}

// Copies n bytes, fewer than 16, with no loop for four or more.
inline void copy_short(char* to, const uint8_t* s, size_t n) {
  if (n >= 8) {
    std::memcpy(to, s, 8);
    std::memcpy(to + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, s, 4);
    std::memcpy(to + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<char>(s[i]);
  }
}

// The marks of the last left bytes of a text of size bytes, fewer than
// eight, with the first of them lowest; every byte of the text before them
// may be read.
inline uint64_t tail_marks(const uint8_t* s, size_t left, size_t size) {
  if (size >= 8) return marks8(load_low_first(s + left - 8)) >> (8 * (8 - left));
  if (left >= 4) {
    uint32_t head = 0;
    uint32_t tail = 0;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + left - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      head = __builtin_bswap32(head);
      tail = __builtin_bswap32(tail);
    }
    // The head's marks are exact; the tail's count only when the head has
    // none, and then stand where its bytes do.
    const uint64_t marks = marks8(uint64_t{tail} << 32 | head);
    if ((marks & 0xFFFFFFFFULL) != 0) return marks;
    return (marks >> 32) << (8 * (left - 4));
  }
  const uint64_t w = uint64_t{s[0]} | uint64_t{s[left / 2]} << 8 | uint64_t{s[left - 1]} << 16;
  return marks8(w) & 0x808080ULL;
}

#if defined(__SSE2__)
// Copies the plain bytes from s on and stops at the end or at a byte that
// may need an escape. The bytes from a marked one on are copied too, to be
// written over: the room holds six bytes for each byte left. The length
// left is judged once, into a class that is read in two overlapping
// windows, so that the data decides as few branches as may be.
[[gnu::always_inline]] inline void copy_plain_wide(char*& to, const uint8_t*& s, const uint8_t* end) {
  const auto n = static_cast<size_t>(end - s);
  const auto copy_two = [&](size_t width) {
    std::memcpy(to, s, width);
    std::memcpy(to + n - width, end - width, width);
  };
  unsigned marks = 0;
  if (n >= 32) {
    while (end - s > 32) {
      const unsigned step = marks16(s) | marks16(s + 16) << 16;
      std::memcpy(to, s, 32);
      if (step != 0) {
        to += std::countr_zero(step);
        s += std::countr_zero(step);
        return;
      }
      to += 32;
      s += 32;
    }
    // The last 32 bytes, of which those before s were copied as they are.
    const auto left = static_cast<size_t>(end - s);
    marks = (marks16(end - 32) | marks16(end - 16) << 16) >> (32 - left);
    std::memcpy(to + left - 32, end - 32, 32);
    const size_t plain = marks != 0 ? static_cast<size_t>(std::countr_zero(marks)) : left;
    to += plain;
    s += plain;
    return;
  }
  if (n >= 16) {
    marks = marks_of_16_to_32(s, n);
    copy_two(16);
  } else if (n >= 8) {
    marks = marks_of_8_to_16(s, n);
    copy_two(8);
  } else if (n >= 4) {
    marks = marks_of_4_to_8(s, n);
    copy_two(4);
  } else if (n > 0) {
    marks = marks_of_1_to_3(s, n);
    to[0] = static_cast<char>(s[0]);
    to[n / 2] = static_cast<char>(s[n / 2]);
    to[n - 1] = static_cast<char>(s[n - 1]);
  }
  const size_t plain = marks != 0 ? static_cast<size_t>(std::countr_zero(marks)) : n;
  to += plain;
  s += plain;
}
#endif

// Copies the plain bytes from s on, several at a time, and stops at the end
// or at a byte that may need an escape. begin is where the text starts.
inline void copy_plain(char*& to, const uint8_t*& s, [[maybe_unused]] const uint8_t* begin, const uint8_t* end) {
#if defined(__SSE2__)
  copy_plain_wide(to, s, end);
#else
  const auto skip = [&](size_t n) {
    to += n;
    s += n;
  };
  // After a whole word copied as it is, the last bytes of the text go with
  // the word that ends them, written over the same plain bytes again.
  const uint8_t* const from = s;
  while (end - s >= 8) {
    const uint64_t marks = marks8(load_low_first(s));
    std::memcpy(to, s, 8);
    if (marks != 0) return skip(static_cast<size_t>(std::countr_zero(marks)) / 8);
    skip(8);
  }
  if (s == end) return;
  const auto left = static_cast<size_t>(end - s);
  const uint64_t marks = tail_marks(s, left, static_cast<size_t>(end - begin));
  if (marks == 0 && s - from >= 8) {
    std::memcpy(to + left - 8, end - 8, 8);
    return skip(left);
  }
  const size_t plain = marks != 0 ? static_cast<size_t>(std::countr_zero(marks)) / 8 : left;
  copy_short(to, s, plain);
  skip(plain);
#endif
}

}  // namespace detail

// Writes text as the body of a JSON string (without its quotes) at to, which
// has escaped_room(text.size()) bytes of room, and returns the end; null when
// text is not well-formed UTF-8, which no JSON string can carry byte for byte.
inline char* escape_into(char* to, std::span<const uint8_t> text) {
  static constexpr char hex[] = "0123456789abcdef";
  const uint8_t* s = text.data();
  const uint8_t* const end = s + text.size();
  while (true) {
    detail::copy_plain(to, s, text.data(), end);
    if (s == end) break;
    const uint8_t b = *s;
    switch (detail::byte_classes.of[b]) {
      case 0:
        *to++ = static_cast<char>(b);
        ++s;
        break;
      case 1: {
        *to++ = '\\';
        switch (b) {
          case '"': *to++ = '"'; break;
          case '\\': *to++ = '\\'; break;
          case '\n': *to++ = 'n'; break;
          case '\t': *to++ = 't'; break;
          case '\r': *to++ = 'r'; break;
          case '\b': *to++ = 'b'; break;
          case '\f': *to++ = 'f'; break;
          default:
            *to++ = 'u';
            *to++ = '0';
            *to++ = '0';
            *to++ = hex[b >> 4];
            *to++ = hex[b & 15];
        }
        ++s;
        break;
      }
      default: {
        const size_t size = detail::utf8_sequence(s, static_cast<size_t>(end - s));
        if (size == 0) return nullptr;
        for (size_t i = 0; i < size; ++i) *to++ = static_cast<char>(s[i]);
        s += size;
      }
    }
  }
  return to;
}

// Whether text is well-formed UTF-8 that needs no escape: what a name
// written between quotes as it is may hold.
inline bool plain_text(std::string_view text) {
  for (const char c : text)
    if (detail::byte_classes.of[static_cast<uint8_t>(c)] != 0) return false;
  return true;
}

constexpr size_t base64_size(size_t n) { return (n + 2) / 3 * 4; }

// The 64 digits of base64 (RFC 4648), by value.
inline constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes bytes in base64 (RFC 4648, with padding) at to; returns the end.
inline char* base64_into(char* to, std::span<const uint8_t> bytes) {
  constexpr const char* digits = base64_digits;
  // Two digits for each 12 bits, so that three bytes take two lookups.
  static constexpr auto pairs = [] {
    struct table {
      char of[4096][2];
    } t{};
    for (int i = 0; i < 4096; ++i) {
      t.of[i][0] = digits[i >> 6];
      t.of[i][1] = digits[i & 63];
    }
    return t;
  }();
  const uint8_t* s = bytes.data();
  size_t n = bytes.size();
  // Six bytes at a time, read as a word of eight, so long as eight are there
  // to read: four lookups and four stores for eight digits (put together
  // into one word first, they take more steps than the stores they spare).
  for (; n >= 8; n -= 6, s += 6) {
    uint64_t w = 0;
    std::memcpy(&w, s, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(to, pairs.of[w >> 52], 2);
    std::memcpy(to + 2, pairs.of[w >> 40 & 0xFFF], 2);
    std::memcpy(to + 4, pairs.of[w >> 28 & 0xFFF], 2);
    std::memcpy(to + 6, pairs.of[w >> 16 & 0xFFF], 2);
    to += 8;
  }
  for (; n >= 3; n -= 3, s += 3) {
    const uint32_t w = uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | s[2];
    std::memcpy(to, pairs.of[w >> 12], 2);
    std::memcpy(to + 2, pairs.of[w & 0xFFF], 2);
    to += 4;
  }
  if (n > 0) {
    const uint32_t w = uint32_t{s[0]} << 16 | (n == 2 ? uint32_t{s[1]} << 8 : 0);
    to[0] = digits[w >> 18];
    to[1] = digits[w >> 12 & 63];
    to[2] = n == 2 ? digits[w >> 6 & 63] : '=';
    to[3] = '=';
    to += 4;
  }
  return to;
}

// The bytes that base64 text stands for, at most base64_size's inverse.
constexpr size_t decoded_room(size_t text_size) { return text_size / 4 * 3; }

// Reads base64 text (RFC 4648, padded, nothing else in it) into to, which
// has decoded_room(text.size()) bytes of room; returns the count of bytes,
// or -1 when text is not such base64.
inline int64_t base64_from(std::string_view text, uint8_t* to) {
  static constexpr auto values = [] {
    struct table {
      int8_t of[256];
    } t{};
    for (auto& v : t.of) v = -1;
    for (int i = 0; i < 64; ++i) t.of[static_cast<uint8_t>(base64_digits[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return -1;
  uint8_t* const start = to;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int32_t v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = values.of[static_cast<uint8_t>(text[i + static_cast<size_t>(k)])];
      if (v[k] < 0) return -1;
    }
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    const auto w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // The bits that padding stands over must be zero, so that each bytes have one text only.
    if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0)) return -1;
    *to++ = static_cast<uint8_t>(w >> 16);
    if (pad < 2) *to++ = static_cast<uint8_t>(w >> 8);
    if (pad < 1) *to++ = static_cast<uint8_t>(w);
  }
  return to - start;
}

// Lower-case hexadecimal, two digits a byte.
inline char* hex_into(char* to, std::span<const uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    *to++ = hex[b >> 4];
    *to++ = hex[b & 15];
  }
  return to;
}

// Reads hexadecimal digits, either case, two a byte, into to; returns the
// count of bytes, or -1 when text is no such digits.
inline int64_t hex_from(std::string_view text, uint8_t* to) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return -1;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return -1;
    to[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return static_cast<int64_t>(text.size() / 2);
}

}  // namespace json_text
