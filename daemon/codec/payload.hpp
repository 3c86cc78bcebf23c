// The northbound payload codecs: one outlet's share of a data-plane cycle as the bytes of MQTT
// messages, JSON (one payload per device) or protobuf (one payload per batch, schema in proto/).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::codec {

using Payload = std::vector<std::uint8_t>;

enum class Quality : std::int32_t { Unspecified = 0, Good = 1, Uncertain = 2, Bad = 3, Simulated = 4 };

// "QUALITY_UNSPECIFIED", "GOOD", "UNCERTAIN", "BAD", "SIMULATED"; "QUALITY_INVALID" otherwise.
std::string_view quality_name(std::int32_t code);

struct DeviceMeta {
  std::string name;  // empty when the device has none
  std::map<std::string, std::string> custom;
  bool operator==(const DeviceMeta&) const = default;
};

// Whether a device's custom setting goes into payloads: not one that names a secret (password,
// token, header, ...), nor a script (`http_pre_script`, `http_post_script`, any name ending in
// "script"): a pre script is where a device logs in, and every subscriber of every outlet gets
// each batch.
bool kept_in_payloads(std::string_view custom_key);

// Keys in ascending byte order, so that both encodings walk devices in one order.
using DeviceMetaMap = std::map<std::string, DeviceMeta, std::less<>>;

// Four fields only the protobuf encoding writes (batch field 4); the data plane never sets it.
struct Annex {
  std::string first;
  std::string second;
  std::uint64_t number = 0;
  std::string bytes;
  bool operator==(const Annex&) const = default;
};

struct CodecPoint {
  std::string device_id;
  std::string point_id;
  std::string name;
  std::string target_key;
  std::string unit;
  std::string value;  // 8 bytes: the value as a little-endian IEEE-754 double
  std::optional<double> raw_value;
  std::uint64_t ts = 0;  // ns since the Unix epoch
  std::int32_t quality = 0;
  bool operator==(const CodecPoint&) const = default;
};

struct PointBatch {
  std::vector<CodecPoint> points;  // in the data plane's order
  std::string gateway_id;
  std::optional<Annex> annex;
  // Every configured device, with or without points here. Shared, since it changes only with the
  // configuration and every batch of every lane carries it; null stands for an empty map.
  std::shared_ptr<const DeviceMetaMap> devices;
  std::uint64_t ts = 0;  // cycle time, ns since the Unix epoch
};

// The fields of a data-plane point that a codec point is made of.
struct SampleView {
  std::string_view device_id;
  std::string_view point_id;
  std::string_view name;
  std::string_view target_key;  // may be empty: the point id stands in
  std::string_view unit;
  double value = 0;
  std::uint64_t ts = 0;
  std::uint8_t quality_index = 0;  // the sample's quality code, mapped as data_point_quality maps it
};

// Never fails. A non-finite value is BAD whatever the pipeline said.
CodecPoint point_from_sample(const SampleView& sample);

class PayloadCodec {
public:
  virtual ~PayloadCodec() = default;
  // True: call encode_json_per_device and submit each payload as its own batch; false: call
  // encode and submit the one payload.
  virtual bool per_device_payloads() const = 0;
  virtual Result<Payload> encode(const PointBatch& batch) const = 0;
  virtual std::string_view content_type() const = 0;
};

// ---- JSON -----------------------------------------------------------------------------------

// One payload per device that has points, in order of the devices' first points. A device that
// cannot be serialised is logged (ERROR, naming it) and left out; the others still get theirs.
std::vector<Payload> encode_json_per_device(const PointBatch& batch);

// The compact JSON text of one point object / one device object (members in ascending byte order,
// invalid UTF-8 replaced by U+FFFD, custom keys not kept_in_payloads left out).
std::string point_json(const CodecPoint& point);
std::string device_json(const PointBatch& batch, std::string_view device_id, const DeviceMeta& meta);

class JsonCodec final : public PayloadCodec {
public:
  bool per_device_payloads() const override { return true; }
  // The first device's payload; for a batch without points, the object of the empty device id.
  Result<Payload> encode(const PointBatch& batch) const override;
  std::string_view content_type() const override { return "application/json"; }
};

// ---- Protobuf -------------------------------------------------------------------------------

// Appends the base-128 varint form of v.
void encode_varint(std::uint64_t v, Payload& out);

class ProtobufCodec final : public PayloadCodec {
public:
  bool per_device_payloads() const override { return false; }
  // Exact length first, one allocation, then the fields; never fails.
  Result<Payload> encode(const PointBatch& batch) const override;
  std::string_view content_type() const override { return "application/x-protobuf"; }

private:
  // The encoded device entries (field 5) of one devices map. Every batch of one configuration
  // shares its map and carries every configured device, so this is most of each payload and is
  // written once per configuration, then copied.
  std::shared_ptr<const Payload> device_section(const std::shared_ptr<const DeviceMetaMap>& devices) const;

  mutable std::mutex section_mutex_;  // held only to look up or replace the two below
  // The map the section was written for: its address, and a weak reference that tells whether it
  // still lives, so that a later map at the same address is never taken for it.
  mutable std::weak_ptr<const DeviceMetaMap> section_of_;
  mutable const DeviceMetaMap* section_key_ = nullptr;
  mutable std::shared_ptr<const Payload> section_;
};

}  // namespace brenvo::codec
