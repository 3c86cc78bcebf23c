// Values of simulated points.
#include "daemon/southbound/simulate.hpp"

#include <algorithm>
#include <cmath>

namespace brenvo::southbound {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

double sim_unit_interval(std::string_view point_id, std::uint64_t n) {
  constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = (fnv1a64(point_id) ^ (n * kGamma)) + kGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double simulate_value(std::string_view point_id, const SimSettings& s, std::uint64_t n) {
  double v = s.sim_min;
  switch (s.mode) {
    case SimMode::fixed:
      break;
    case SimMode::ramp:
      v = s.sim_min + (s.sim_max - s.sim_min) * (static_cast<double>(n % 100) / 100.0);
      break;
    case SimMode::random:
      v = s.sim_min + (s.sim_max - s.sim_min) * sim_unit_interval(point_id, n);
      break;
  }
  if (std::isfinite(v)) {
    const double p = std::pow(10.0, static_cast<double>(std::min<std::uint32_t>(s.decimals, 6)));
    v = std::round(v * p) / p;
  }
  return v;
}

}  // namespace brenvo::southbound
