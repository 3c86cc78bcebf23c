// The JSON payload: one compact object per device, members in ascending byte order, written
// straight into one buffer without an intermediate document.
#include <bit>
#include <cmath>
#include <exception>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/codec/payload.hpp"
#include "daemon/codec/utf8_repair.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/secret.hpp"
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

void append_number_or_null(std::string& out, double v) {
  if (std::isfinite(v)) {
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

// `points` are the indices of the device's points in the batch, in batch order.
void write_device(std::string& out, const PointBatch& batch, std::string_view device_id,
                  const DeviceMeta& meta, std::span<const std::uint32_t> points) {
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
    while (custom != custom_end && config::is_secret_key(custom->first)) ++custom;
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
      case 3: append_text(out, batch.gateway_id); break;
      case 4: {
        out.push_back('[');
        for (const std::uint32_t i : points) {
          if (i != points.front()) out.push_back(',');
          append_point(out, batch.points[i]);
        }
        out.push_back(']');
        break;
      }
      default: fmt::format_to(std::back_inserter(out), "\"{}\"", batch.ts / 1'000'000); break;
    }
  }
  for (; custom != custom_end; ++custom, next_custom()) {
    key(custom->first);
    append_text(out, custom->second);
  }
  out.push_back('}');
}

const DeviceMeta& meta_of(const PointBatch& batch, std::string_view device_id) {
  static const DeviceMeta kNone;
  if (!batch.devices) return kNone;
  const auto it = batch.devices->find(device_id);
  return it == batch.devices->end() ? kNone : it->second;
}

// Built up in one reused buffer, then copied once into a payload of the exact size.
Payload serialise_device(const PointBatch& batch, std::string_view device_id, const DeviceMeta& meta,
                         std::span<const std::uint32_t> points) {
  thread_local std::string buffer;
  buffer.clear();
  buffer.reserve(128);
  write_device(buffer, batch, device_id, meta, points);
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
  out.reserve(128);
  write_device(out, batch, device_id, meta, points);
  return out;
}

std::vector<Payload> encode_json_per_device(const PointBatch& batch) {
  // Points grouped by device in one linear pass (a counting sort that keeps batch order within a
  // device), so that many devices do not mean many scans of the batch.
  const std::size_t n = batch.points.size();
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
  std::vector<std::uint32_t> grouped(n);
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) grouped[next[device_of[i]]++] = i;
  }

  std::vector<Payload> payloads;
  payloads.reserve(devices.size());
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const std::string_view id = devices[d];
    const std::span<const std::uint32_t> points(grouped.data() + start[d], start[d + 1] - start[d]);
    try {
      payloads.push_back(serialise_device(batch, id, meta_of(batch, id), points));
    } catch (const std::exception& e) {
      BRENVO_LOG_ERROR(kTarget)
          .field("device_id", id)
          .field("error", e.what())
          .msg("codec: json payload of device {} could not be built; its points are left out of "
               "this batch",
               id);
    }
  }
  return payloads;
}

Result<Payload> JsonCodec::encode(const PointBatch& batch) const {
  std::vector<Payload> payloads = encode_json_per_device(batch);
  if (!payloads.empty()) return std::move(payloads.front());
  try {
    return serialise_device(batch, "", DeviceMeta{}, {});
  } catch (const std::exception& e) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("northbound payload codec: serialize batch to json failed: {}", e.what()));
  }
}

}  // namespace brenvo::codec
