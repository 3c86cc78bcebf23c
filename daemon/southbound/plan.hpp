// Device plans: what the southbound side derives from the configuration for each device (protocol,
// endpoint, point ids, settings, decode specifications, simulation settings, write metadata).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/codec/value.hpp"
#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/southbound/mqtt_settings.hpp"
#include "daemon/southbound/settings.hpp"

namespace brenvo::config {
struct GatewayConfig;
struct PointConfig;
struct DeviceConfig;
}

namespace brenvo::southbound {

// The decode specification and its helpers belong to the value codec.
using codec::ByteOrder;
using codec::data_type_name;
using codec::DataType;
using codec::DecodeSpec;
using codec::parse_byte_order;
using codec::TextMode;
using codec::validate_decode_spec;

// ---- Device plans ---------------------------------------------------------------------------

// Point id -> value, kept as one sorted array: a plan holds one entry per point, and a hash map
// took a node and a bucket for each (about 40 bytes a point per map at 15,000 points).
// Insertion is cheapest in id order, the order points usually come in.
template <class V>
class PointMap {
public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  void insert_or_assign(const std::string& id, V value) {
    const bool last = entries_.empty() || entries_.back().first < id;
    auto it = last ? entries_.end() : std::lower_bound(entries_.begin(), entries_.end(), id, before);
    if (it != entries_.end() && it->first == id) {
      it->second = std::move(value);
    } else {
      entries_.emplace(it, id, std::move(value));
    }
  }

  const_iterator find(std::string_view id) const { return find_in(*this, id); }
  iterator find(std::string_view id) { return find_in(*this, id); }
  const V& at(std::string_view id) const { return at_in(*this, id); }
  V& at(std::string_view id) { return at_in(*this, id); }
  bool contains(std::string_view id) const { return find(id) != end(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const PointMap&) const = default;

private:
  static bool before(const value_type& entry, std::string_view id) { return entry.first < id; }
  template <class Self>
  static auto find_in(Self& self, std::string_view id) {
    auto it = std::lower_bound(self.entries_.begin(), self.entries_.end(), id, before);
    return it != self.entries_.end() && it->first == id ? it : self.entries_.end();
  }
  template <class Self>
  static auto& at_in(Self& self, std::string_view id) {
    auto it = find_in(self, id);
    if (it == self.entries_.end()) throw std::out_of_range("no entry for this point id");
    return it->second;
  }

  std::vector<value_type> entries_;
};

// What a point without a `data_type` or `byte_order` holds, decided here once for the read plan
// and the control write encoding. The type is the natural width of its address (S7 by its form,
// MC bits M/X/Y and FINS bits such as CIO0.5 as bool, every other register as uint16), or none
// where the device reports the type with each value (EtherNet/IP tags, OPC UA nodes, ADS symbols
// and ranges). The order is the protocol's own order of a value's bytes: MC words low byte first
// and multi-word values low word first, ADS and CIP little-endian (DCBA); Modbus, FINS, S7 and
// OPC UA big-endian (ABCD).
struct NaturalType {
  std::optional<DataType> type;
  ByteOrder byte_order = ByteOrder::ABCD;
  bool operator==(const NaturalType&) const = default;
};
NaturalType natural_data_type(std::string_view protocol, std::string_view point_id);

struct PointWriteMeta {
  std::string protocol;    // as written
  std::string point_id;
  std::string data_type;   // as written; empty when absent
  std::string byte_order;  // as written; empty when absent
  // Index in the plan's http_points for points whose own protocol is http or https.
  std::optional<std::uint32_t> http_index;
  // What the point is written as where it names no data_type or byte_order (natural_data_type).
  NaturalType natural = {};
  // Computed by its formula from other points: it has no place on a device to write to.
  bool derived = false;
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
  // The device record's `enabled`: a disabled device is neither polled nor written.
  bool enabled = true;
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
  // Points computed by a formula (`point_type` "derived"): no register of the device holds them, so
  // a poll never reads them (unless simulated); the data plane emits their formula value.
  std::unordered_set<std::string> derived;
  // Only points whose derivation succeeded; a poll that reads another point fails (fail-closed).
  PointMap<DecodeSpec> decode_specs;
  PointMap<PointWriteMeta> write_meta;
  // Points that name an endpoint other than the device's (a configuration stored before a device
  // was reached at one endpoint): the endpoint each names, as written. The device's connection is
  // not theirs, so they are never read or written; their polls report them BAD.
  PointMap<std::string> astray;
  // What the device's stored secrets were given for (stored_secret_binding): its driver sends them
  // only while its target is that one. None when it stores no secret its driver sends.
  std::optional<std::string> secret_binding;
  bool operator==(const DevicePlan&) const = default;
};

using DevicePlans = std::unordered_map<std::string, DevicePlan>;

// Whether a driver built for `a` serves `b` as well: the same protocol, endpoint, settings and
// binding of stored secrets (and, for HTTP, whose driver is built with its paths, the same points). Points added, removed or
// renamed elsewhere keep the device's session: controllers with few sessions feel every new one.
bool same_connection(const DevicePlan& a, const DevicePlan& b);

// Protocol word tests on the trimmed word, ASCII case-insensitive.
bool is_s7_protocol(std::string_view protocol);
bool is_mc_protocol(std::string_view protocol);
bool is_mqtt_protocol(std::string_view protocol);
bool is_ethernet_ip_protocol(std::string_view protocol);
bool is_http_protocol(std::string_view protocol);  // http or https

// The endpoint a point names as a device's first point: its own, else the device's, else the
// point's address.
std::string resolve_endpoint(const config::PointConfig& point, const config::DeviceConfig* device);
// The one endpoint a device is reached at, its polls and writes alike: its record's endpoint when
// that is not blank, else what its first point names (resolve_endpoint). `except`, when given, is
// left out of the points, so that a point being edited is judged against the device without it.
// None for a device that has neither.
std::optional<std::string> device_connection_endpoint(const config::GatewayConfig& config,
                                                      std::string_view device_id,
                                                      const config::PointConfig* except = nullptr);
// device_connection_endpoint of every device the configuration names, by device id.
std::unordered_map<std::string, std::string> device_connection_endpoints(const config::GatewayConfig& config);
// The endpoint a point names where it is not `reached_at`, its device's (trimmed texts compared):
// its own endpoint, or, under a device record without one, its address. Such a point is never read
// or written. None for a point that follows its device.
std::optional<std::string> astray_endpoint(const config::PointConfig& point, const config::DeviceConfig* device,
                                           std::string_view reached_at);
// Whether a point follows its device's endpoint (the device's, before any change): it names none
// of its own, or the very same.
bool follows_device_endpoint(const config::PointConfig& point, const std::optional<std::string>& device_endpoint);

// A change that moves a device's one connection to another endpoint without naming it: after the
// change the device has no endpoint of its own, and the point that now decides where it is reached
// (its first) was stored before the change with the very same endpoint and address. That point
// named another endpoint than the device was reached at, so it was never read or written: the
// device's connection would follow it there, the point alone would read GOOD and the device's
// other points BAD. `from` and `to` as the two configurations name them.
struct ConnectionMove {
  std::string device_id;
  std::string protocol;  // the device's first point's after the change
  std::string from;
  std::string to;
  bool operator==(const ConnectionMove&) const = default;
};
// The move of `device_id`'s connection from `before` to `after`, if it is such a one.
std::optional<ConnectionMove> unnamed_connection_move(const config::GatewayConfig& before,
                                                      const config::GatewayConfig& after,
                                                      std::string_view device_id);
// The first such move of any device, in the order of the devices' first points in `after`.
std::optional<ConnectionMove> unnamed_connection_move(const config::GatewayConfig& before,
                                                      const config::GatewayConfig& after);

// One plan per device id that a point names. Never fails: a point whose decode specification
// cannot be derived gets none and is logged once (WARN, target daemon::southbound).
DevicePlans build_device_plans(const config::GatewayConfig& config);
// The same for the devices named in `devices` alone (config::DeviceIds), each plan as the whole
// configuration's would be: a device's plan is made of its own record (the last of its id) and its
// own points, in order, and of nothing of another device's.
DevicePlans build_device_plans(const config::GatewayConfig& config, const std::set<std::string, std::less<>>& devices);

// The decode specification of one point from its configuration fields (the builder's step; also
// what the control plane and checks may reuse). `protocol` is the point's own protocol word.
Result<DecodeSpec> derive_decode_spec(std::string_view point_id, std::string_view protocol,
                                      const std::optional<std::string>& data_type,
                                      const std::optional<std::string>& byte_order);

// Units a read of the point asks for: the 16-bit units its decode specification needs for Modbus
// registers, MC D words and FINS words; 1 for every other carrier (bits, S7, ADS, EtherNet/IP,
// OPC UA, HTTP), whose width is in the address or in the answer.
std::uint32_t read_unit_count(std::string_view protocol, const driver::PointAddress& address,
                              const DecodeSpec& spec);

// The specifications of the polled point ids, in order, each validated again; the first point
// without a valid one fails the whole step with ConfigError.
Result<std::vector<DecodeSpec>> lookup_decode_spec(const DevicePlan& plan,
                                                   std::span<const std::string> point_ids);

}  // namespace brenvo::southbound
