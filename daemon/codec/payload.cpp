// What both payload encodings share: quality names and the codec point of a data-plane sample.
#include "daemon/codec/payload.hpp"

#include "daemon/codec/data_point.hpp"

#include <bit>
#include <cmath>

#include "daemon/common/text/ascii.hpp"
#include "daemon/config/secret.hpp"

namespace brenvo::codec {

// The views refer to string literals, so they stay valid after the call; negative codes and those
// above 4 share the default name.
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

bool kept_in_payloads(std::string_view custom_key) {
  constexpr std::string_view kScript = "script";
  // The size test must come first: for a shorter key the subtraction would wrap and substr would
  // throw. "Init_SCRIPT" matches, "script_name" does not.
  const bool script = custom_key.size() >= kScript.size() &&
                      text::eq_ignore_ascii_case(custom_key.substr(custom_key.size() - kScript.size()), kScript);
  return !script && !config::is_secret_key(custom_key);
}

CodecPoint point_from_sample(const SampleView& sample) {
  CodecPoint p;
  p.device_id = sample.device_id;
  p.point_id = sample.point_id;
  p.name = sample.name;
  p.target_key = sample.target_key.empty() ? sample.point_id : sample.target_key;
  p.unit = sample.unit;
  // Lowest byte first, the order in which append_point and point_value reassemble the double.
  std::uint64_t bits = std::bit_cast<std::uint64_t>(sample.value);
  p.value.resize(8);
  for (char& byte : p.value) {
    byte = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  // Same bits as the value bytes, which lets append_point copy the digits already written.
  p.raw_value = sample.value;
  p.ts = sample.ts;
  // A non-finite value is BAD whatever its sample code says.
  p.quality = std::isfinite(sample.value) ? data_point_quality(sample.quality_index) : 3;
  return p;
}

}  // namespace brenvo::codec
