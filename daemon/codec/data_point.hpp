// The data plane's output record and how one mapped sample of a cycle becomes one: the value as
// eight little-endian bytes, the sample quality translated, the publish key never empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/codec/payload.hpp"

namespace brenvo::codec {

// One physical or derived value of one cycle, as the live view, the history and the outlets get it.
using DataPoint = CodecPoint;

// One sample mapped to its configured point. A view: the texts belong to the point table (or the
// derived-point map) the caller holds for the cycle.
struct MappedSample {
  std::optional<std::uint64_t> timestamp_ns;  // the sample's own; not carried into a DataPoint
  std::string_view device_id;
  std::string_view point_id;
  std::string_view name;
  std::string_view target_key;
  std::string_view unit;
  double value = 0.0;
  std::int64_t cycle_ts_ns = 0;
  std::uint32_t quality = 0;  // the acquisition core's sample code, 0..5
};

// The DataPoint quality of a sample quality code: 0→2, 1→1, 2→2, 3→3, 4→1, 5→0; a code the
// acquisition core never produces is treated as uncertain. The one table of every conversion.
std::int32_t data_point_quality(std::uint32_t sample_quality);

// Never fails: a NaN or infinite value gives a BAD point, a blank target key falls back to the
// point id, ts is the cycle time and raw_value the value.
DataPoint point_from_sample(const MappedSample& mapped);

// The 8 value bytes as a double; none when the point does not hold exactly 8 bytes.
std::optional<double> point_value(const DataPoint& point);

}  // namespace brenvo::codec
