// What both payload encodings share: quality names and the codec point of a data-plane sample.
#include "daemon/codec/payload.hpp"

#include <bit>
#include <cmath>

namespace brenvo::codec {

std::string_view quality_name(std::int32_t code) {
  switch (code) {
    case 0: return "QUALITY_UNSPECIFIED";
    case 1: return "GOOD";
    case 2: return "UNCERTAIN";
    case 3: return "BAD";
    case 4: return "SIMULATED";
    default: return "QUALITY_INVALID";
  }
}

CodecPoint point_from_sample(const SampleView& sample) {
  // Pipeline quality index 0..4 to the codes the receivers know; an index out of that range is
  // treated as the uncertain ones are.
  static constexpr std::array<Quality, 5> kQuality{Quality::Uncertain, Quality::Good, Quality::Uncertain,
                                                   Quality::Bad, Quality::Good};
  CodecPoint p;
  p.device_id = sample.device_id;
  p.point_id = sample.point_id;
  p.name = sample.name;
  p.target_key = sample.target_key.empty() ? sample.point_id : sample.target_key;
  p.unit = sample.unit;
  std::uint64_t bits = std::bit_cast<std::uint64_t>(sample.value);
  p.value.resize(8);
  for (char& byte : p.value) {
    byte = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  p.raw_value = sample.value;
  p.ts = sample.ts;
  const Quality q = !std::isfinite(sample.value)          ? Quality::Bad
                    : sample.quality_index < kQuality.size() ? kQuality[sample.quality_index]
                                                             : Quality::Uncertain;
  p.quality = static_cast<std::int32_t>(q);
  return p;
}

}  // namespace brenvo::codec
