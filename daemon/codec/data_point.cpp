// Mapped samples to data points.
#include "daemon/codec/data_point.hpp"

#include <array>
#include <bit>
#include <cmath>

namespace brenvo::codec {

std::int32_t data_point_quality(std::uint32_t sample_quality) {
  static constexpr std::array<std::int32_t, 6> kTable{2, 1, 2, 3, 1, 0};
  // The code is unsigned, so this one comparison bounds the index: 5 reads the last entry, 0,
  // while 6 and above give 2.
  return sample_quality < kTable.size() ? kTable[sample_quality] : 2;
}

DataPoint point_from_sample(const MappedSample& m) {
  DataPoint p;
  p.device_id = m.device_id;
  p.point_id = m.point_id;
  p.name = m.name;
  p.target_key = m.target_key.empty() ? m.point_id : m.target_key;
  p.unit = m.unit;
  // Shifting puts the low byte first whatever the host's byte order: 1.0 (0x3FF0000000000000)
  // becomes six zero bytes, then F0 and 3F.
  std::uint64_t bits = std::bit_cast<std::uint64_t>(m.value);
  p.value.resize(8);
  for (char& byte : p.value) {
    byte = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  p.raw_value = m.value;
  // A negative time would wrap to a huge unsigned one.
  p.ts = m.cycle_ts_ns > 0 ? static_cast<std::uint64_t>(m.cycle_ts_ns) : 0;
  p.quality = std::isfinite(m.value) ? data_point_quality(m.quality) : 3;
  return p;
}

std::optional<double> point_value(const DataPoint& point) {
  if (point.value.size() != 8) return std::nullopt;
  std::uint64_t bits = 0;
  // Starts at the high byte, undoing point_from_sample; without the cast, bytes from 0x80 up could
  // sign-extend over the bits already gathered.
  for (std::size_t i = 8; i-- > 0;) bits = (bits << 8) | static_cast<std::uint8_t>(point.value[i]);
  return std::bit_cast<double>(bits);
}

}  // namespace brenvo::codec
