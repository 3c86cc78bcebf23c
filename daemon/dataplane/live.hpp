// The live view of the data plane: what one cycle's points look like on the live-event broadcast
// that the management API's live stream relays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/codec/data_point.hpp"
#include "daemon/common/async/broadcast.hpp"

namespace brenvo::dataplane {

struct LivePoint {
  std::string device_id;
  std::string point_id;
  std::optional<double> value;  // null unless the point holds a finite 8-byte value
  std::string unit;
  std::string ts;               // ns since the epoch, decimal text
  std::string quality;          // the quality name
  std::int32_t quality_code = 0;
  std::optional<double> raw_value;  // null unless finite
  bool operator==(const LivePoint&) const = default;
};

struct LiveBatch {
  std::string enc = "json";
  std::vector<LivePoint> points;
  std::string ts;  // decimal text, ns since the epoch
  std::string gateway_id;
  std::optional<nlohmann::json> auth;  // never set by the data plane
  bool operator==(const LiveBatch&) const = default;
};

// 256 entries; with no subscriber a send drops the batch.
using LiveSender = async::Broadcast<LiveBatch>;
inline constexpr std::size_t kLiveCapacity = 256;

LivePoint live_point(const codec::DataPoint& point);

// What a failed poll re-sends of one of a device's points: the point as its device's latest cycle
// with points had it, in the live view's terms. One is kept per configured point, so it holds
// only what a BAD mark needs (its device is the key it is kept under).
struct LastPoint {
  std::string point_id;
  std::string unit;
  std::optional<double> value;      // as live_point gives it
  std::optional<double> raw_value;  // as live_point gives it
  std::uint64_t ts = 0;
};
void keep_last_point(const codec::DataPoint& point, LastPoint& last);
// The point marked BAD.
LivePoint bad_live_point(const std::string& device_id, const LastPoint& last);
LiveBatch live_batch(std::span<const codec::DataPoint> points, std::int64_t ts_ns, const std::string& gateway_id);

}  // namespace brenvo::dataplane
