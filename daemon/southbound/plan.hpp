// Device plans: what the southbound side derives from the configuration for each device (protocol,
// endpoint, point ids, settings, decode specifications, simulation settings, write metadata), and
// the decode specification record with its byte-order parser and validation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/southbound/mqtt_settings.hpp"
#include "daemon/southbound/settings.hpp"

namespace brenvo::config {
struct GatewayConfig;
}

namespace brenvo::southbound {

// ---- Decode specification (shared with the value codec) ---------------------------------------

enum class DataType : std::uint8_t {
  Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float32, Float64, Text, Bits,
};

// "Bool", "Int8", … "Bits", as decode messages name them.
std::string_view data_type_name(DataType t);

enum class ByteOrder : std::uint8_t { ABCD = 0, CDAB = 1, BADC = 2, DCBA = 3 };

// How much of a payload a Text takes.
struct TextMode {
  enum class Kind : std::uint8_t { Fixed, Terminated, Whole };
  Kind kind = Kind::Terminated;
  std::uint16_t max_len = 0;    // Fixed only
  std::uint8_t terminator = 0;  // Terminated only

  static TextMode fixed(std::uint16_t n) { return {Kind::Fixed, n, 0}; }
  static TextMode terminated(std::uint8_t byte) { return {Kind::Terminated, 0, byte}; }
  static TextMode whole() { return {Kind::Whole, 0, 0}; }
  bool operator==(const TextMode&) const = default;
};

struct DecodeSpec {
  DataType data_type = DataType::Uint16;
  ByteOrder byte_order = ByteOrder::ABCD;
  double scale = 1.0;
  double offset = 0.0;
  std::optional<std::pair<double, double>> valid_range;
  // Lowest bit read for Bool and Bits (bit 0 = least significant bit of the ordered word).
  std::uint8_t bit_index = 0;
  std::uint8_t bit_width = 16;  // Bits only
  TextMode text_mode = TextMode::terminated(0);
  bool trim_nul = true;
  bool lossy_utf8 = false;
  bool operator==(const DecodeSpec&) const = default;
};

// Trimmed, ASCII upper-cased, then exactly one of ABCD/BIG/BIG_ENDIAN, CDAB/BIG_WORD_SWAP,
// BADC/BIG_BYTE_SWAP, DCBA/LITTLE/LITTLE_ENDIAN; nothing for any other text (the caller picks the
// default).
std::optional<ByteOrder> parse_byte_order(std::string_view text);

// ConfigError "decode spec: …" for a specification the decoder must not run with.
Result<void> validate_decode_spec(const DecodeSpec& spec);

// ---- Device plans ---------------------------------------------------------------------------

struct PointWriteMeta {
  std::string protocol;    // as written
  std::string point_id;
  std::string data_type;   // as written; empty when absent
  std::string byte_order;  // as written; empty when absent
  // Index in the plan's http_points for points whose own protocol is http or https.
  std::optional<std::uint32_t> http_index;
  bool operator==(const PointWriteMeta&) const = default;
};

struct HttpPoint {
  std::string source;   // the point id: source name of its samples
  std::string address;  // the point id: its JSONPath
  bool operator==(const HttpPoint&) const = default;
};

struct DevicePlan {
  std::string protocol;  // the device's first point's protocol, as written
  std::string endpoint;
  std::vector<std::string> point_ids;  // each once, in order of first occurrence
  std::vector<HttpPoint> http_points;  // a point's position is its HTTP index
  // The settings are present exactly when the device record exists and has a `custom` map;
  // they are read whatever the protocol, and each consumer takes its own.
  std::optional<FinsSettings> fins;
  std::optional<AdsSettings> ads;
  std::optional<S7Settings> s7;
  std::optional<HttpDeviceSettings> http;
  std::optional<OpcUaSettings> opcua;
  std::optional<MqttInSettings> mqtt;
  std::optional<ModbusSettings> modbus;
  // Every point with sim_enabled: its validated settings or the error text the poll reports.
  std::unordered_map<std::string, std::expected<SimSettings, std::string>> sim;
  // Only points whose derivation succeeded; a poll that reads another point fails (fail-closed).
  std::unordered_map<std::string, DecodeSpec> decode_specs;
  std::unordered_map<std::string, PointWriteMeta> write_meta;
  bool operator==(const DevicePlan&) const = default;
};

using DevicePlans = std::unordered_map<std::string, DevicePlan>;

// Protocol word tests on the trimmed word, ASCII case-insensitive.
bool is_s7_protocol(std::string_view protocol);
bool is_mc_protocol(std::string_view protocol);
bool is_mqtt_protocol(std::string_view protocol);
bool is_ethernet_ip_protocol(std::string_view protocol);
bool is_http_protocol(std::string_view protocol);  // http or https

// One plan per device id that a point names. Never fails: a point whose decode specification
// cannot be derived gets none and is logged once (WARN, target daemon::southbound).
DevicePlans build_device_plans(const config::GatewayConfig& config);

// The decode specification of one point from its configuration fields (the builder's step; also
// what the control plane and checks may reuse). `protocol` is the point's own protocol word.
Result<DecodeSpec> derive_decode_spec(std::string_view point_id, std::string_view protocol,
                                      const std::optional<std::string>& data_type,
                                      const std::optional<std::string>& byte_order);

// The specifications of the polled point ids, in order, each validated again; the first point
// without a valid one fails the whole step with ConfigError.
Result<std::vector<DecodeSpec>> lookup_decode_spec(const DevicePlan& plan,
                                                   std::span<const std::string> point_ids);

}  // namespace brenvo::southbound
