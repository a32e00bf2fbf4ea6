// The seed of a property test: VELDRO_SEED when it is set (to replay a failure), otherwise a fresh
// one. It is printed either way, so that any failure can be played again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace fixtures {

inline std::uint64_t property_seed(const char* property) {
  std::uint64_t seed = 0;
  if (const char* given = std::getenv("VELDRO_SEED"); given != nullptr && *given != '\0') {
    seed = std::strtoull(given, nullptr, 10);
  } else {
    std::random_device device;
    seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  std::fprintf(stderr, "%s: seed %llu (VELDRO_SEED=%llu replays it)\n", property,
               static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  return seed;
}

}  // namespace fixtures
