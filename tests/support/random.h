// Deterministic random choices for the tests' generators: the same seed
// makes the same files on every machine, so a failure names its seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

struct prng {
  uint64_t state;

  uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  int64_t between(int64_t low, int64_t high) {
    return low + static_cast<int64_t>(next() % static_cast<uint64_t>(high - low + 1));
  }
  bool percent(uint32_t p) { return below(100) < p; }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

// The values at the edges of the variable-length integer's forms, where the
// writer's choice of form changes.
inline constexpr int32_t integer_edges[] = {0,
                                            1,
                                            -1,
                                            63,
                                            -63,
                                            64,
                                            -64,
                                            8191,
                                            -8192,
                                            8192,
                                            1048575,
                                            -1048576,
                                            134217727,
                                            -134217728,
                                            std::numeric_limits<int32_t>::max(),
                                            std::numeric_limits<int32_t>::min()};
