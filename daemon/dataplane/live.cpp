// Data points to live-view records.
#include "daemon/dataplane/live.hpp"

#include <cmath>

namespace brenvo::dataplane {

namespace {

// Infinity and NaN come out as an empty optional, just like an absent reading, so a point record
// holds no number that JSON cannot express.
std::optional<double> finite(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

}  // namespace

LivePoint live_point(const codec::DataPoint& p) {
  LivePoint lp;
  lp.device_id = p.device_id;
  lp.point_id = p.point_id;
  lp.value = finite(codec::point_value(p));
  lp.unit = p.unit;
  lp.ts = std::to_string(p.ts);
  lp.quality = codec::quality_name(p.quality);
  lp.quality_code = p.quality;
  lp.raw_value = finite(p.raw_value);
  return lp;
}

// Overwrites the caller's record in place with the same finite filter as live_point, so a later
// bad_live_point repeats what was last shown.
void keep_last_point(const codec::DataPoint& p, LastPoint& last) {
  last.point_id = p.point_id;
  last.unit = p.unit;
  last.value = finite(codec::point_value(p));
  last.raw_value = finite(p.raw_value);
  last.ts = p.ts;
}

LivePoint bad_live_point(const std::string& device_id, const LastPoint& last) {
  LivePoint lp;
  lp.device_id = device_id;
  lp.point_id = last.point_id;
  lp.value = last.value;
  lp.unit = last.unit;
  // The kept time goes out, not the time of the failure, so the value stays paired with its own
  // timestamp.
  lp.ts = std::to_string(last.ts);
  lp.quality = "BAD";
  // Set by hand alongside the name, whereas live_point derives both from one field; the two must
  // stay in step.
  lp.quality_code = 3;
  lp.raw_value = last.raw_value;
  return lp;
}

LiveBatch live_batch(std::span<const codec::DataPoint> points, std::int64_t ts_ns,
                     const std::string& gateway_id) {
  LiveBatch batch;
  batch.points.reserve(points.size());
  for (const auto& p : points) batch.points.push_back(live_point(p));
  batch.ts = std::to_string(ts_ns);
  batch.gateway_id = gateway_id;
  return batch;
}

}  // namespace brenvo::dataplane
