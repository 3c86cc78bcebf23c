// The JSON payload: one compact object per device, members in ascending byte order, written
// straight into one buffer without an intermediate document. What a device object holds apart
// from its points and the cycle time is written once per devices map.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/codec/payload.hpp"
#include "daemon/codec/utf8_repair.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::codec {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTarget = "daemon::codec";

// Texts from devices and the configuration are not guaranteed UTF-8; a receiver's JSON parser
// would refuse the whole payload, so each ill-formed sequence becomes U+FFFD.
void append_text(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or backslash (most ids, names and units) needs neither the
  // UTF-8 check nor escapes: the bytes the general path writes, in one pass.
  bool plain = true;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    plain &= b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  if (text::is_valid_utf8(s)) {
    json::append_quoted(out, s);
    return;
  }
  json::append_quoted(out, replace_invalid_utf8(s));
}

// Whole numbers below 2^53 (counters, booleans as 0/1, scaled registers) are most values: their
// shortest digits are the integer's own, so the general formatter's digit search is skipped.
void append_number_or_null(std::string& out, double v) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (v > -kExactIntegers && v < kExactIntegers && v == static_cast<double>(static_cast<std::int64_t>(v))) {
    if (std::signbit(v) && v == 0) {
      out.append("-0.0"sv);
      return;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(v)).ptr;
    out.append(digits, end);
    out.append(".0"sv);
  } else if (std::isfinite(v)) {
    json::append_f64(out, v);
  } else {
    out.append("null"sv);
  }
}

void append_point(std::string& out, const CodecPoint& p) {
  out.append("{\"name\":"sv);
  append_text(out, p.name);
  out.append(",\"point_id\":"sv);
  append_text(out, p.point_id);
  out.append(",\"quality\":\""sv);
  out.append(quality_name(p.quality));
  out.append("\",\"raw_value\":"sv);
  const double raw = p.raw_value.value_or(std::nan(""));
  const std::size_t raw_at = out.size();
  append_number_or_null(out, raw);
  const std::size_t raw_len = out.size() - raw_at;
  out.append(",\"target_key\":"sv);
  append_text(out, p.target_key);
  out.append(",\"unit\":"sv);
  append_text(out, p.unit);
  out.append(",\"value\":"sv);
  if (p.value.size() != 8) {
    out.append("null}"sv);
    return;
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 8; i-- > 0;) bits = (bits << 8) | static_cast<std::uint8_t>(p.value[i]);
  const double v = std::bit_cast<double>(bits);
  if (std::bit_cast<std::uint64_t>(raw) == bits) {
    // A physical point's raw value is its value: its digits are written once and copied. The
    // reserve keeps the copied bytes in place while they are appended.
    out.reserve(out.size() + raw_len);
    out.append(out.data() + raw_at, raw_len);
  } else {
    append_number_or_null(out, v);
  }
  // Only the canonical patterns are named; any other NaN stays a bare null.
  switch (bits) {
    case 0xFFF0000000000000ULL: out.append(",\"value_f64\":\"-Infinity\""sv); break;
    case 0x7FF8000000000000ULL: out.append(",\"value_f64\":\"NaN\""sv); break;
    case 0x7FF0000000000000ULL: out.append(",\"value_f64\":\"Infinity\""sv); break;
    default: break;
  }
  out.push_back('}');
}

// The fixed members in ascending byte order. A custom key equal to one of the first three
// replaces its value; the last three always keep theirs.
constexpr std::array<std::string_view, 6> kFixed{"device_id", "device_name", "enc",
                                                 "gateway_id", "points", "ts"};
constexpr std::size_t kCustomMayReplace = 3;

// Where the per-cycle parts go into a device object written without them: the points array's
// contents right after `points_at`, the cycle time's digits right after `ts_at`.
struct FrameMarks {
  std::size_t points_at = 0;
  std::size_t ts_at = 0;
};

// The device object with an empty points array and an empty time: every member that does not
// change from cycle to cycle, custom keys that name secrets or hold scripts left out.
FrameMarks write_frame(std::string& out, std::string_view gateway_id, std::string_view device_id,
                       const DeviceMeta& meta) {
  FrameMarks marks;
  bool first = true;
  const auto key = [&](std::string_view k) {
    out.push_back(first ? '{' : ',');
    first = false;
    append_text(out, k);
    out.push_back(':');
  };
  auto custom = meta.custom.begin();
  const auto custom_end = meta.custom.end();
  const auto next_custom = [&] {
    while (custom != custom_end && !kept_in_payloads(custom->first)) ++custom;
  };
  next_custom();
  for (std::size_t f = 0; f < kFixed.size(); ++f) {
    const std::string_view name = kFixed[f];
    for (; custom != custom_end && custom->first < name; ++custom, next_custom()) {
      key(custom->first);
      append_text(out, custom->second);
    }
    key(name);
    if (custom != custom_end && custom->first == name) {
      const bool replaces = f < kCustomMayReplace;
      if (replaces) append_text(out, custom->second);
      ++custom;
      next_custom();
      if (replaces) continue;
    }
    switch (f) {
      case 0: append_text(out, device_id); break;
      case 1: append_text(out, meta.name); break;
      case 2: out.append("\"json\""sv); break;
      case 3: append_text(out, gateway_id); break;
      case 4:
        out.push_back('[');
        marks.points_at = out.size();
        out.push_back(']');
        break;
      default:
        out.push_back('"');
        marks.ts_at = out.size();
        out.push_back('"');
        break;
    }
  }
  for (; custom != custom_end; ++custom, next_custom()) {
    key(custom->first);
    append_text(out, custom->second);
  }
  out.push_back('}');
  return marks;
}

// One device's object cut at its per-cycle parts: head, points, middle, time digits, tail.
struct DeviceFrame {
  std::string head;
  std::string middle;
  std::string tail;
};

DeviceFrame make_frame(std::string_view gateway_id, std::string_view device_id, const DeviceMeta& meta) {
  std::string text;
  const FrameMarks marks = write_frame(text, gateway_id, device_id, meta);
  return {text.substr(0, marks.points_at), text.substr(marks.points_at, marks.ts_at - marks.points_at),
          text.substr(marks.ts_at)};
}

// The frames of every device of one devices map under one gateway id: what a configuration makes
// of each device object, written once rather than in every cycle.
class DeviceFrames {
public:
  DeviceFrames(std::shared_ptr<const DeviceMetaMap> devices, std::string gateway_id)
      : devices_(std::move(devices)), gateway_id_(std::move(gateway_id)) {
    if (!devices_) return;
    frames_.reserve(devices_->size());
    for (const auto& [id, meta] : *devices_) frames_.emplace(id, make_frame(gateway_id_, id, meta));
  }

  bool made_for(const PointBatch& batch) const {
    return devices_ == batch.devices && gateway_id_ == batch.gateway_id;
  }
  // None for a device the map does not hold.
  const DeviceFrame* find(std::string_view device_id) const {
    const auto it = frames_.find(device_id);
    return it == frames_.end() ? nullptr : &it->second;
  }

private:
  // Held, so that no later map can take its address while these frames are kept.
  std::shared_ptr<const DeviceMetaMap> devices_;
  std::string gateway_id_;
  std::unordered_map<std::string_view, DeviceFrame> frames_;  // keys view the map's own keys
};

// The frames of the latest devices map: every batch of one configuration shares its map.
std::shared_ptr<const DeviceFrames> frames_for(const PointBatch& batch) {
  static std::mutex mutex;  // held only to look up or replace the kept frames
  static std::shared_ptr<const DeviceFrames> kept;
  {
    std::lock_guard lock(mutex);
    if (kept && kept->made_for(batch)) return kept;
  }
  auto made = std::make_shared<const DeviceFrames>(batch.devices, batch.gateway_id);
  std::lock_guard lock(mutex);
  kept = made;
  return made;
}

// `points` are the indices of the device's points in the batch, in batch order.
void write_device(std::string& out, const DeviceFrame& frame, const PointBatch& batch,
                  std::span<const std::uint32_t> points) {
  out.append(frame.head);
  for (const std::uint32_t i : points) {
    if (i != points.front()) out.push_back(',');
    append_point(out, batch.points[i]);
  }
  out.append(frame.middle);
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, batch.ts / 1'000'000).ptr);
  out.append(frame.tail);
}

// Built up in one reused buffer, then copied once into a payload of the exact size.
Payload serialise_device(const DeviceFrame& frame, const PointBatch& batch, std::span<const std::uint32_t> points) {
  thread_local std::string buffer;
  buffer.clear();
  write_device(buffer, frame, batch, points);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
  return Payload(bytes, bytes + buffer.size());
}

}  // namespace

std::string point_json(const CodecPoint& point) {
  std::string out;
  append_point(out, point);
  return out;
}

std::string device_json(const PointBatch& batch, std::string_view device_id, const DeviceMeta& meta) {
  std::vector<std::uint32_t> points;
  for (std::uint32_t i = 0; i < batch.points.size(); ++i) {
    if (batch.points[i].device_id == device_id) points.push_back(i);
  }
  std::string out;
  write_device(out, make_frame(batch.gateway_id, device_id, meta), batch, points);
  return out;
}

std::vector<Payload> encode_json_per_device(const PointBatch& batch) {
  const std::shared_ptr<const DeviceFrames> frames = frames_for(batch);
  const auto encode = [&](std::string_view id, std::span<const std::uint32_t> points, std::vector<Payload>& out) {
    try {
      if (const DeviceFrame* frame = frames->find(id)) {
        out.push_back(serialise_device(*frame, batch, points));
      } else {
        out.push_back(serialise_device(make_frame(batch.gateway_id, id, DeviceMeta{}), batch, points));
      }
    } catch (const std::exception& e) {
      BRENVO_LOG_ERROR(kTarget)
          .field("device_id", id)
          .field("error", e.what())
          .msg("codec: json payload of device {} could not be built; its points are left out of "
               "this batch",
               id);
    }
  };

  const std::size_t n = batch.points.size();
  std::vector<Payload> payloads;
  if (n == 0) return payloads;
  // A poll's batch holds one device's points: nothing to group.
  thread_local std::vector<std::uint32_t> grouped;
  const std::string_view first = batch.points.front().device_id;
  if (std::all_of(batch.points.begin(), batch.points.end(),
                  [first](const CodecPoint& p) { return p.device_id == first; })) {
    grouped.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) grouped[i] = i;
    payloads.reserve(1);
    encode(first, grouped, payloads);
    return payloads;
  }

  // Points grouped by device in one linear pass (a counting sort that keeps batch order within a
  // device), so that many devices do not mean many scans of the batch.
  std::vector<std::string_view> devices;
  std::vector<std::uint32_t> device_of(n);
  {
    std::unordered_map<std::string_view, std::uint32_t> index;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [it, inserted] =
          index.try_emplace(batch.points[i].device_id, static_cast<std::uint32_t>(devices.size()));
      if (inserted) devices.push_back(it->first);
      device_of[i] = it->second;
    }
  }
  std::vector<std::uint32_t> start(devices.size() + 1, 0);
  for (const std::uint32_t d : device_of) ++start[d + 1];
  for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  grouped.resize(n);
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) grouped[next[device_of[i]]++] = i;
  }

  payloads.reserve(devices.size());
  for (std::size_t d = 0; d < devices.size(); ++d) {
    encode(devices[d], std::span<const std::uint32_t>(grouped.data() + start[d], start[d + 1] - start[d]),
           payloads);
  }
  return payloads;
}

Result<Payload> JsonCodec::encode(const PointBatch& batch) const {
  std::vector<Payload> payloads = encode_json_per_device(batch);
  if (!payloads.empty()) return std::move(payloads.front());
  try {
    return serialise_device(make_frame(batch.gateway_id, "", DeviceMeta{}), batch, {});
  } catch (const std::exception& e) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("northbound payload codec: serialize batch to json failed: {}", e.what()));
  }
}

}  // namespace brenvo::codec
