// Builds device plans from the configuration and derives each point's decode specification.
#include "daemon/southbound/plan.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/model.hpp"
#include "daemon/driver/fins/address.hpp"
#include "daemon/southbound/byte_order.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/log_target.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::southbound {

namespace {

// Groups the configured points by device into plans and settles how each point's raw value is
// decoded. build_device_plans hands the points in order to plan_point: a device's first point
// creates the plan through new_plan, which fixes protocol, endpoint and settings, and later points
// only add themselves. A point whose decode specification fails stays listed without one, and
// lookup_decode_spec turns that gap into an error instead of a default. Another group of functions
// works out where a device is reached, and finds devices that a configuration change moves to
// another endpoint although nobody named the new one.
bool protocol_is(std::string_view protocol, std::string_view word) {
  return text::eq_ignore_ascii_case(text::trim(protocol), word);
}

// Trimmed, case-folded and stripped of '-', '_' and ' ' so that "Float-32" and "u 16" match.
std::string squeeze(std::string_view s, bool upper) {
  std::string out;
  for (const char c : text::trim(s)) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out.push_back(upper ? text::ascii_upper(c) : text::ascii_lower(c));
  }
  return out;
}

// The default data type of a parsed S7 address. The process-image width forms (IB/IW/ID,
// QB/QW/QD) carry their width code in bit_index, so they map to the unsigned type of that width;
// only the bit forms default to bool.
DataType s7_default_type(const PointAddress& a) {
  // A bit address is settled before its area is looked at; only past this line can bit_index be
  // read as a width code.
  if (a.bit) return DataType::Bool;
  if (!a.area) return DataType::Uint16;
  switch (*a.area) {
    case U'B': return DataType::Uint8;
    case U'D': return DataType::Uint32;
    case U'I':
    case U'Q':
      // Code 0 is a byte, 1 a word, and any other a double word.
      return a.bit_index == 0 ? DataType::Uint8
             : a.bit_index == 1 ? DataType::Uint16
                                : DataType::Uint32;
    default: return DataType::Uint16;
  }
}

// A blank endpoint counts as none. When this returns true, both the device and its endpoint may be
// dereferenced.
bool has_endpoint(const config::DeviceConfig* device) {
  return device != nullptr && device->endpoint && !text::is_blank(*device->endpoint);
}

DevicePlan new_plan(const config::PointConfig& point, const config::DeviceConfig* device) {
  DevicePlan plan;
  plan.protocol = point.protocol;
  // Only a device's first point gets here, so without a usable device endpoint that point's own
  // endpoint or address becomes the whole device's. The order of the points in the configuration
  // therefore matters.
  plan.endpoint = has_endpoint(device) ? *device->endpoint : resolve_endpoint(point, device);
  // Points whose device has no record are still polled: the plan counts as enabled.
  plan.enabled = device == nullptr || device->enabled;
  if (device != nullptr && device->custom) {
    const CustomMap& custom = *device->custom;
    // The settings of every protocol are read, not just those of the device's own. same_connection
    // compares them all, so a changed setting of an unused protocol also counts as a changed
    // connection.
    plan.fins = fins_settings_from_custom(custom);
    plan.ads = ads_settings_from_custom(custom);
    plan.s7 = s7_settings_from_custom(custom);
    plan.http = http_settings_from_custom(custom);
    plan.opcua = opcua_settings_from_custom(custom);
    plan.mqtt = mqtt_settings_from_custom(custom);
    plan.modbus = modbus_settings_from_custom(custom);
  }
  // Has to follow the protocol and endpoint assignments, because the binding is looked up with the
  // values the plan will really use.
  plan.secret_binding = stored_secret_binding(device, plan.protocol, plan.endpoint,
                                              device != nullptr && device->custom ? &*device->custom : nullptr);
  return plan;
}

}  // namespace

std::string resolve_endpoint(const config::PointConfig& point, const config::DeviceConfig* device) {
  // The point's own endpoint wins, then the device's, and the point's address is the last resort.
  if (point.endpoint && !text::is_blank(*point.endpoint)) return *point.endpoint;
  if (device != nullptr && device->endpoint) return *device->endpoint;
  return point.address;
}

bool follows_device_endpoint(const config::PointConfig& point, const std::optional<std::string>& device_endpoint) {
  // With no usable device endpoint there is nothing to follow, even for a point that names none
  // itself.
  if (!device_endpoint || text::is_blank(*device_endpoint)) return false;
  // A point also follows the device when it repeats the same endpoint, leaving surrounding blanks
  // aside.
  return !point.endpoint || text::is_blank(*point.endpoint) ||
         text::trim(*point.endpoint) == text::trim(*device_endpoint);
}

// `except` is compared by address, so it must point into `config.points` to have an effect. It
// answers where the device would be reached if that point were not there.
std::optional<std::string> device_connection_endpoint(const config::GatewayConfig& config,
                                                      std::string_view device_id,
                                                      const config::PointConfig* except) {
  const config::DeviceConfig* device = nullptr;
  for (const auto& d : config.devices) {
    if (d.device_id == device_id) {
      device = &d;
      break;
    }
  }
  if (has_endpoint(device)) return *device->endpoint;
  // The first remaining point of the device decides, which matches how new_plan picks the
  // endpoint.
  for (const auto& p : config.points) {
    if (p.device_id == device_id && &p != except) return resolve_endpoint(p, device);
  }
  // Reached when the device's endpoint is blank and no point decides. The blank text is returned
  // as it is; nullopt is left for a device with no endpoint at all.
  if (device != nullptr && device->endpoint) return *device->endpoint;
  return std::nullopt;
}

// The same precedence as device_connection_endpoint, for all devices in one go: usable device
// endpoints, then first points, then blank device endpoints. try_emplace never overwrites, so the
// order of the three passes is the precedence.
std::unordered_map<std::string, std::string> device_connection_endpoints(const config::GatewayConfig& config) {
  std::unordered_map<std::string, std::string> out;
  std::unordered_map<std::string_view, const config::DeviceConfig*> devices;
  for (const auto& d : config.devices) {
    devices.try_emplace(d.device_id, &d);
    if (has_endpoint(&d)) out.try_emplace(d.device_id, *d.endpoint);
  }
  for (const auto& p : config.points) {
    const auto found = devices.find(p.device_id);
    out.try_emplace(p.device_id, resolve_endpoint(p, found == devices.end() ? nullptr : found->second));
  }
  for (const auto& d : config.devices) {
    if (d.endpoint) out.try_emplace(d.device_id, *d.endpoint);
  }
  return out;
}

namespace {

const config::DeviceConfig* device_record(const config::GatewayConfig& config, std::string_view device_id) {
  for (const auto& d : config.devices) {
    if (d.device_id == device_id) return &d;
  }
  return nullptr;
}

// Whether `first`, the point deciding where its device is reached in the configuration after a
// change, takes the device from `from` to `to` unnamed (see unnamed_connection_move).
bool moved_unnamed(const std::optional<std::string>& from, const std::optional<std::string>& to,
                   const config::DeviceConfig* record_after, const config::PointConfig* first,
                   const config::PointConfig* stored) {
  if (!from || !to || text::is_blank(*from) || text::is_blank(*to) || text::trim(*from) == text::trim(*to)) {
    return false;
  }
  // An endpoint in the device's record names the new place openly, and so does a deciding point
  // that was not there before.
  if (has_endpoint(record_after) || first == nullptr || stored == nullptr) return false;
  // The deciding point is unchanged, so the move came from elsewhere. Example: p1 at A and p2 at
  // B, no device endpoint; deleting p1 makes p2 the first point and takes the device from A to B,
  // though nobody edited p2.
  return stored->endpoint == first->endpoint && stored->address == first->address;
}

const config::PointConfig* find_point(const config::GatewayConfig& config, std::string_view device_id,
                                      std::string_view point_id) {
  for (const auto& p : config.points) {
    if (p.device_id == device_id && p.point_id == point_id) return &p;
  }
  return nullptr;
}

}  // namespace

std::optional<ConnectionMove> unnamed_connection_move(const config::GatewayConfig& before,
                                                      const config::GatewayConfig& after,
                                                      std::string_view device_id) {
  const config::PointConfig* first = nullptr;
  for (const auto& p : after.points) {
    if (p.device_id == device_id) {
      first = &p;
      break;
    }
  }
  // With no point left there is none to decide the endpoint, so a device that lost all its points
  // is not reported.
  if (first == nullptr) return std::nullopt;
  const auto from = device_connection_endpoint(before, device_id);
  const auto to = device_connection_endpoint(after, device_id);
  // Looked up by the id of the point that decides now, which need not be the one that decided
  // before.
  const config::PointConfig* stored = find_point(before, device_id, first->point_id);
  if (!moved_unnamed(from, to, device_record(after, device_id), first, stored)) return std::nullopt;
  return ConnectionMove{std::string(device_id), first->protocol, *from, *to};
}

std::optional<ConnectionMove> unnamed_connection_move(const config::GatewayConfig& before,
                                                      const config::GatewayConfig& after) {
  // Both configurations looked at once, whatever their size: every commit asks.
  const auto was = device_connection_endpoints(before);
  const auto is = device_connection_endpoints(after);
  std::unordered_map<std::string_view, const config::DeviceConfig*> records;
  for (const auto& d : after.devices) records.try_emplace(d.device_id, &d);
  std::unordered_map<std::string, const config::PointConfig*> stored;
  // The NUL between the ids keeps device "a", point "bc" apart from device "ab", point "c".
  for (const auto& p : before.points) stored.try_emplace(p.device_id + '\0' + p.point_id, &p);
  std::unordered_set<std::string_view> seen;
  for (const auto& p : after.points) {
    // Only a device's first point decides where it is reached, so its later points are skipped.
    if (!seen.insert(p.device_id).second) continue;
    const auto from = was.find(p.device_id);
    const auto to = is.find(p.device_id);
    if (from == was.end() || to == is.end()) continue;
    const auto record = records.find(p.device_id);
    const auto kept = stored.find(p.device_id + '\0' + p.point_id);
    if (moved_unnamed(from->second, to->second, record == records.end() ? nullptr : record->second, &p,
                      kept == stored.end() ? nullptr : kept->second)) {
      // The search ends at the first move found; further moved devices are not reported by this
      // call.
      return ConnectionMove{p.device_id, p.protocol, from->second, to->second};
    }
  }
  return std::nullopt;
}

std::optional<std::string> astray_endpoint(const config::PointConfig& point, const config::DeviceConfig* device,
                                           std::string_view reached_at) {
  std::string named;
  if (point.endpoint && !text::is_blank(*point.endpoint)) {
    named = *point.endpoint;
  } else if (!has_endpoint(device)) {
    named = resolve_endpoint(point, device);
  } else {
    // A point that names no endpoint goes along with its device's and cannot be astray.
    return std::nullopt;
  }
  if (text::trim(named) == text::trim(reached_at)) return std::nullopt;
  return named;
}

// Point ids and decode specifications take no part, so adding a point keeps the connection; HTTP
// is the exception, as its point list is compared too. Endpoints are compared exactly, so a change
// in surrounding blanks counts as a difference.
bool same_connection(const DevicePlan& a, const DevicePlan& b) {
  return a.protocol == b.protocol && a.endpoint == b.endpoint && a.fins == b.fins && a.ads == b.ads && a.s7 == b.s7 &&
         a.http == b.http && a.opcua == b.opcua && a.mqtt == b.mqtt && a.modbus == b.modbus &&
         a.secret_binding == b.secret_binding && (!is_http_protocol(a.protocol) || a.http_points == b.http_points);
}

NaturalType natural_data_type(std::string_view protocol, std::string_view point_id) {
  if (is_s7_protocol(protocol)) {
    const auto address = PointAddressParser::parse(point_id);
    // An id that does not parse falls back to Uint16 here; derive_decode_spec refuses such an id
    // before it asks for the natural type.
    return {address ? s7_default_type(*address) : DataType::Uint16, ByteOrder::ABCD};
  }
  if (is_mc_protocol(protocol)) {
    // M, X and Y are single bits; a D word travels low byte first, and a value of several words
    // has its lowest word at the lowest device: the whole value is little-endian.
    const auto address = PointAddressParser::parse(point_id);
    return {address && address->bit ? DataType::Bool : DataType::Uint16, ByteOrder::DCBA};
  }
  if (protocol_is(protocol, "fins")) {
    // A dotted address (CIO0.5) is one bit of its word, read and written alone by its driver.
    const auto address = driver::fins::parse_address(point_id);
    return {address && address->bit ? DataType::Bool : DataType::Uint16, ByteOrder::ABCD};
  }
  // The device reports each value with its type: CIP and ADS values are little-endian, OPC UA
  // values are mapped big-endian by the driver.
  if (is_ethernet_ip_protocol(protocol) || protocol_is(protocol, "ads")) {
    // The missing type makes derive_decode_spec mark the point as typed by the device, unless the
    // configuration gives a type.
    return {std::nullopt, ByteOrder::DCBA};
  }
  if (protocol_is(protocol, "opcua")) return {std::nullopt, ByteOrder::ABCD};
  // All other protocols, and unknown ones too, get one unsigned 16-bit word with its high byte
  // first.
  return {DataType::Uint16, ByteOrder::ABCD};
}

// These tests need the whole word after trimming, in any letter case: " MC " matches "mc", "mc2"
// does not.
bool is_s7_protocol(std::string_view p) { return protocol_is(p, "s7"); }
bool is_mc_protocol(std::string_view p) { return protocol_is(p, "mc"); }
bool is_mqtt_protocol(std::string_view p) { return protocol_is(p, "mqtt"); }
bool is_ethernet_ip_protocol(std::string_view p) { return protocol_is(p, "ethernet-ip"); }
bool is_http_protocol(std::string_view p) {
  return protocol_is(p, "http") || protocol_is(p, "https");
}

// Nullopt stands for blank as well as for unknown, so a caller that treats them differently has to
// test for blank first. "cd-ab" is read as CDAB.
std::optional<ByteOrder> point_byte_order(std::string_view byte_order) {
  const std::string word = squeeze(byte_order, true);
  if (word.empty()) return std::nullopt;
  return parse_byte_order(word);
}

Result<DecodeSpec> derive_decode_spec(std::string_view point_id, std::string_view protocol,
                                      const std::optional<std::string>& data_type,
                                      const std::optional<std::string>& byte_order) {
  DecodeSpec spec;
  // A blank order counts as not given and is filled in from the protocol further down; only a
  // non-blank unknown word is an error.
  if (byte_order && !squeeze(*byte_order, true).empty()) {
    const auto order = point_byte_order(*byte_order);
    if (!order) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("unknown byte_order {} (expected one of: ABCD, CDAB, BADC, DCBA)",
                              text::Quoted{*byte_order}));
    }
    spec.byte_order = *order;
  }

  // Held back until the protocol is known, because without a given type the fallback differs
  // between protocols.
  std::optional<DataType> given;
  if (data_type && !text::is_blank(*data_type)) {
    given = codec::parse_data_type(*data_type);
    if (!given) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound decode: unparseable data_type {} for point {} (protocol "
                              "{}); expected one of "
                              "bool/int8/int16/int32/int64/uint8/uint16/uint32/uint64/float32/"
                              "float64/text/bits",
                              text::Quoted{*data_type}, text::Quoted{point_id},
                              text::Quoted{protocol}));
    }
  }

  if (is_s7_protocol(protocol)) {
    // Parsed even when a data type is given: an S7 id that is no address has no specification.
    auto address = PointAddressParser::parse(point_id);
    if (!address) return std::unexpected(std::move(address.error()));
  }
  const NaturalType natural = natural_data_type(protocol, point_id);
  // Uses the same blank test as above, so the protocol's order never replaces one the
  // configuration gave.
  if (!byte_order || squeeze(*byte_order, true).empty()) spec.byte_order = natural.byte_order;
  if (is_http_protocol(protocol) || is_mqtt_protocol(protocol)) {
    // The answer holds a number, not memory: it is shown in the point's type, or as it is.
    spec.number_source = true;
    // The natural type would be Uint16 for these protocols, which could not hold a value such as
    // 21.5; hence Float64. This branch has to come before the one that takes the natural type.
    spec.data_type = given.value_or(DataType::Float64);
  } else if (given) {
    spec.data_type = *given;
  } else if (natural.type) {
    spec.data_type = *natural.type;
  } else {
    // Left for EtherNet/IP, ADS and OPC UA points without a configured type.
    spec.device_typed = true;
  }
  // bit_index stays 0 for S7: its driver answers a bit address with that one bit (0x00/0x01), so
  // the address's bit number is not applied a second time.

  if (auto valid = validate_decode_spec(spec); !valid) return std::unexpected(valid.error());
  return spec;
}

namespace {

// One point's part of its device's plan.
void plan_point(DevicePlans& plans, const config::PointConfig& point, const config::DeviceConfig* device) {
  auto [it, inserted] = plans.try_emplace(point.device_id);
  DevicePlan& plan = it->second;
  // Filled once, by the device's first point. Later points with another protocol or endpoint do
  // not change these fields.
  if (inserted) plan = new_plan(point, device);
  // An astray point remains in point_ids; it is only recorded here with the endpoint it names, for
  // code such as validate_mqtt_device to leave it out.
  if (auto named = astray_endpoint(point, device, plan.endpoint)) {
    plan.astray.insert_or_assign(point.point_id, std::move(*named));
  }

  // A repeated id keeps its first place in the list, while its write metadata and any newly
  // derived specification are replaced by the later entry's.
  if (std::find(plan.point_ids.begin(), plan.point_ids.end(), point.point_id) == plan.point_ids.end()) {
    plan.point_ids.push_back(point.point_id);
  }

  // A failure concerns this point alone: the rest of the plan is still built, and the missing
  // entry is what lookup_decode_spec later reports.
  if (auto spec = derive_decode_spec(point.point_id, point.protocol, point.data_type, point.byte_order)) {
    plan.decode_specs.insert_or_assign(point.point_id, *spec);
  } else {
    BRENVO_LOG_WARN(kTarget)
        .field("group", point.device_id)
        .field("point_id", point.point_id)
        .field("error", spec.error())
        .msg("southbound: point decode spec derivation failed; the point is left out of its "
             "device's polls until the configuration changes (never decoded with defaults)");
  }

  if (point.sim_enabled) {
    auto sim = validate_sim_config(point.sim_mode, point.sim_min, point.sim_max, point.sim_dec);
    if (sim && point.data_type) sim->data_type = codec::parse_data_type(*point.data_type);
    // The result is stored even when validation failed, so the point still counts as simulated and
    // is not taken for one read from the device.
    plan.sim.insert_or_assign(point.point_id, std::move(sim));
  }

  if (point.point_type == "derived") {
    plan.derived.insert(point.point_id);
  } else {
    // Matters when an id occurs twice: the later entry decides, so a mark left by an earlier one
    // has to go.
    plan.derived.erase(point.point_id);
  }

  std::optional<std::uint32_t> http_index;
  if (is_http_protocol(point.protocol)) {
    const auto pos = std::find_if(plan.http_points.begin(), plan.http_points.end(),
                                  [&](const HttpPoint& p) { return p.source == point.point_id; });
    // Taken before the push_back below, which may invalidate `pos`. For a new point the search
    // ends at end(), so the difference is the current size: with two points stored, the new one
    // gets index 2.
    http_index = static_cast<std::uint32_t>(pos - plan.http_points.begin());
    if (pos == plan.http_points.end()) {
      plan.http_points.push_back(HttpPoint{point.point_id, point.point_id});
    }
  }

  // Keeps the type and byte order as configured text, with "" for one not given. http_index stays
  // empty unless the point's protocol is HTTP.
  plan.write_meta.insert_or_assign(
      point.point_id, PointWriteMeta{.protocol = point.protocol,
                                     .point_id = point.point_id,
                                     .data_type = point.data_type.value_or(""),
                                     .byte_order = point.byte_order.value_or(""),
                                     .http_index = http_index,
                                     .natural = natural_data_type(point.protocol, point.point_id),
                                     .derived = point.point_type == "derived"});
}

}  // namespace

DevicePlans build_device_plans(const config::GatewayConfig& config) {
  // The last record of an id is the device's.
  std::unordered_map<std::string_view, const config::DeviceConfig*> devices;
  devices.reserve(config.devices.size());
  for (const config::DeviceConfig& d : config.devices) devices[d.device_id] = &d;

  DevicePlans plans;
  // Configuration order has to be kept, because the first point of a device shapes its plan.
  for (const config::PointConfig& point : config.points) {
    const auto found = devices.find(point.device_id);
    plan_point(plans, point, found == devices.end() ? nullptr : found->second);
  }
  return plans;
}

DevicePlans build_device_plans(const config::GatewayConfig& config, const std::set<std::string, std::less<>>& wanted) {
  std::unordered_map<std::string_view, const config::DeviceConfig*> devices;
  for (const config::DeviceConfig& d : config.devices) {
    if (wanted.contains(d.device_id)) devices[d.device_id] = &d;
  }
  DevicePlans plans;
  // No wanted device means no plan, so the walk over the points is saved.
  if (wanted.empty()) return plans;
  // A device's points mostly follow one another: whether a point is wanted is looked up only where
  // its device differs from the point before's.
  const config::PointConfig* last = nullptr;
  bool last_wanted = false;
  for (const config::PointConfig& point : config.points) {
    // Three points of A followed by two of B cost two set lookups instead of five.
    if (last == nullptr || point.device_id != last->device_id) last_wanted = wanted.contains(point.device_id);
    // Must be set before the skip. Otherwise, in the order A, B, A with only A wanted, the last A
    // would be compared with the first one and take over B's answer.
    last = &point;
    if (!last_wanted) continue;
    const auto found = devices.find(point.device_id);
    plan_point(plans, point, found == devices.end() ? nullptr : found->second);
  }
  return plans;
}

std::uint32_t read_unit_count(std::string_view protocol, const driver::PointAddress& address,
                              const DecodeSpec& spec) {
  // A single bit, or an address without an area, always counts as one unit, whatever the data
  // type.
  if (address.bit || !address.area) return 1;
  const std::string word = text::to_ascii_lower(text::trim(protocol));
  const char32_t area = *address.area;
  // Any protocol word that begins with "modbus" matches, while "mc" and "fins" must match whole.
  // Only the areas listed are counted in registers.
  const bool words = (word.starts_with("modbus") && (area == U'4' || area == U'3')) ||
                     (word == "mc" && area == U'D') || (word == "fins" && area == U'F');
  return words ? codec::register_units(spec) : 1;
}

// Gives one specification per id, in the order of the ids, so both lists can be walked by the same
// index. One bad id fails the whole call.
Result<std::vector<DecodeSpec>> lookup_decode_spec(const DevicePlan& plan,
                                                   std::span<const std::string> point_ids) {
  std::vector<DecodeSpec> specs;
  specs.reserve(point_ids.size());
  for (const std::string& id : point_ids) {
    const auto it = plan.decode_specs.find(id);
    if (it == plan.decode_specs.end()) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound poll: point {} has no valid decode spec (check data_type "
                              "/ byte_order / address syntax); refusing to fall back to default to "
                              "avoid silently returning a wrong value",
                              id));
    }
    // Validated again, so that a specification put into the plan by other means than
    // derive_decode_spec is refused here too.
    if (auto valid = validate_decode_spec(it->second); !valid) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound poll: point {} decode spec build failed: {}", id,
                              valid.error()));
    }
    specs.push_back(it->second);
  }
  return specs;
}

}  // namespace brenvo::southbound
