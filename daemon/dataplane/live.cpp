// Data points to live-view records.
#include "daemon/dataplane/live.hpp"

#include <cmath>

namespace brenvo::dataplane {

namespace {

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
