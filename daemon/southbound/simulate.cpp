// Values of simulated points.
#include "daemon/southbound/simulate.hpp"

#include <algorithm>
#include <cmath>

namespace brenvo::southbound {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, changing
    // the hash and with it the point's random values.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

double unit_interval(std::uint64_t id_hash, std::uint64_t n) {
  constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
  // Unsigned arithmetic wraps by design here; at n = 0 the state is the hash plus kGamma.
  std::uint64_t z = (id_hash ^ (n * kGamma)) + kGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // Keeps the top 53 bits, which a double holds exactly; more bits could round up to 1.0 and leave
  // [0, 1).
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// The largest draws of each mode: ramp's 99/100 and random's (2^53 - 1) / 2^53.
double top_fraction(SimMode mode) {
  switch (mode) {
    case SimMode::fixed: return 0.0;
    case SimMode::ramp: return 99.0 / 100.0;
    case SimMode::random: return static_cast<double>((std::uint64_t{1} << 53) - 1) * 0x1.0p-53;
  }
  return 1.0;
}

double unrounded(const SimSettings& s, double fraction) {
  // Returns before the span is computed, since an infinite span times 0 would give NaN.
  if (s.mode == SimMode::fixed) return s.sim_min;
  return s.sim_min + (s.sim_max - s.sim_min) * fraction;
}

double scale_of(const SimSettings& s) {
  return std::pow(10.0, static_cast<double>(std::min<std::uint32_t>(s.decimals, 6)));
}

}  // namespace

double sim_unit_interval(std::string_view point_id, std::uint64_t n) {
  return unit_interval(fnv1a64(point_id), n);
}

// The result holds a copy of the settings and only the id's hash, so it may outlive both
// arguments.
SimPoint prepare_sim_point(std::string_view point_id, const SimSettings& settings) {
  return SimPoint{settings, fnv1a64(point_id), scale_of(settings)};
}

double simulate_value(const SimPoint& point, std::uint64_t n) {
  const SimSettings& s = point.settings;
  double fraction = 0.0;
  if (s.mode == SimMode::ramp) fraction = static_cast<double>(n % 100) / 100.0;
  if (s.mode == SimMode::random) fraction = unit_interval(point.id_hash, n);
  double v = unrounded(s, fraction);
  // Ramp from 10 to 20 with 0 decimals at n = 137: the fraction is 0.37, v is 13.7 and the result
  // 14.
  if (std::isfinite(v)) v = std::round(v * point.rounding) / point.rounding;
  return v;
}

double simulate_value(std::string_view point_id, const SimSettings& s, std::uint64_t n) {
  return simulate_value(prepare_sim_point(point_id, s), n);
}

bool sim_values_stay_finite(const SimSettings& s) {
  // With sim_min <= sim_max every step of the computation is monotonic in the draw, so the
  // values of the smallest and the largest draw bound all others, rounding included.
  const double p = scale_of(s);
  for (const double fraction : {0.0, top_fraction(s.mode)}) {
    const double v = unrounded(s, fraction);
    // The product is tested too, because simulate_value multiplies by the factor before dividing.
    if (!std::isfinite(v) || !std::isfinite(v * p)) return false;
  }
  return true;
}

}  // namespace brenvo::southbound
