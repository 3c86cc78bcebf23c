// Simulated point values: deterministic per point id and poll counter, so a simulated point
// changes only when its group is polled.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/southbound/settings.hpp"

namespace brenvo::southbound {

// FNV-1a 64-bit of the text's bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// A number in [0, 1) from the point id and the poll counter: the point's hash mixed with the
// counter through the splitmix64 finalizer; unrelated across points of one poll.
double sim_unit_interval(std::string_view point_id, std::uint64_t n);

// The value of a simulated point at poll counter n: fixed gives sim_min, ramp walks the range in
// steps of 1/100 and wraps, random draws from the range; rounded to min(decimals, 6) places,
// halves away from zero.
double simulate_value(std::string_view point_id, const SimSettings& settings, std::uint64_t n);

// One simulated point with what does not change between polls worked out once (the id's hash and
// the rounding factor), so that a poll computes only the value.
struct SimPoint {
  SimSettings settings;
  std::uint64_t id_hash = 0;
  double rounding = 1.0;  // 10^min(decimals, 6)
};
SimPoint prepare_sim_point(std::string_view point_id, const SimSettings& settings);

// Equal to simulate_value(point_id, settings, n) for the point it was prepared from.
double simulate_value(const SimPoint& point, std::uint64_t n);

// Whether every value of settings with sim_min <= sim_max stays finite, through the span and the
// rounding (1e307 with 2 decimals would not).
bool sim_values_stay_finite(const SimSettings& settings);

}  // namespace brenvo::southbound
