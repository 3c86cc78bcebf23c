// The device probe route: permission, body, budget and target resolution, dispatch to the
// protocol step, then the journal and liveness records of the outcome.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/http/client.hpp"
#include "daemon/common/net/lookup.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/dataplane/liveness.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/driver/ads/address.hpp"
#include "daemon/driver/eip/driver.hpp"
#include "daemon/driver/fins/address.hpp"
#include "daemon/driver/mc/driver.hpp"
#include "daemon/driver/opcua/address.hpp"
#include "daemon/mgmt/devices/device_probe.hpp"
#include "daemon/mgmt/devices/device_probe_steps.hpp"
#include "daemon/mgmt/devices/device_probe_http.hpp"
#include "daemon/mgmt/devices/device_probe_mqtt.hpp"
#include "daemon/mgmt/devices/probe_gate.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/mgmt/forwarders/forwarders.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/driver/opcua/messages.hpp"
#include "daemon/script/targets.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/connections.hpp"
#include "daemon/southbound/mqtt_settings.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::mgmt::devices {

namespace {

// The budget base in milliseconds: what a probe gets when the caller names no timeout, and the two
// ends parse_probe_timeout clamps a given one to. The name lookup and the protocol step are each
// handed this base, so it does not limit the whole request.
constexpr std::uint64_t kProbeDefaultMs = 3000;
constexpr std::uint64_t kProbeMinMs = 100;
constexpr std::uint64_t kProbeMaxMs = 10000;
constexpr std::string_view kProbeBodyShape = "object {device_id} or {protocol, address, register?, slave?, timeout_ms?}";

// Protocols the probe has a step for.
constexpr std::array<std::string_view, 11> kProbeProtocols{"modbus-tcp", "modbus-rtu", "s7",   "fins",
                                                           "mc",         "ads",        "ethernet-ip", "opcua",
                                                           "http",       "https",      "mqtt"};
// Tells which of two lookup paths probe_device takes. True stands for the host:port protocols,
// whose address is resolved for configured devices and explicit targets alike; the four named here
// carry a URL and are looked up beforehand only for an explicit target. A new URL-addressed
// protocol has to be named here and in probe_url_target.
bool resolved_before_probe(std::string_view protocol) {
  return protocol != "opcua" && protocol != "http" && protocol != "https" && protocol != "mqtt";
}

// A "+digits" text (trimmed) as u64, overflow refused.
std::optional<std::uint64_t> probe_plus_digits(std::string_view text) {
  const auto t = text::trim(text);
  // A leading minus is refused before parsing, so even "-0" gives nothing, and so does blank text.
  if (t.empty() || t.front() == '-') return std::nullopt;
  auto parsed = text::parse_int<std::uint64_t>(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Reads a count that callers may send as a number or as text: 2500 and " 2500 " both give 2500,
// while -1, 2.5, true and null give nothing. The unsigned test comes first because the JSON
// library also reports unsigned numbers as integers, and one above the signed 64-bit maximum would
// not survive the signed read.
std::optional<std::uint64_t> probe_json_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) return probe_plus_digits(value.get_ref<const std::string&>());
  return std::nullopt;
}

// The pointer leads into the map itself, so it is good only while that map lives. Null means
// either no map or no such key; callers treat both as "not set".
const std::string* probe_custom_value(const CustomMap* custom, std::string_view key) {
  if (custom == nullptr) return nullptr;
  const auto found = custom->find(std::string(key));
  return found == custom->end() ? nullptr : &found->second;
}

// Missing and unreadable values both give the fallback. No upper limit is applied here, so each
// caller bounds the result before narrowing it to a byte.
std::uint64_t probe_custom_number(const CustomMap* custom, std::string_view key, std::uint64_t fallback) {
  const std::string* text = probe_custom_value(custom, key);
  if (text == nullptr) return fallback;
  return probe_plus_digits(*text).value_or(fallback);
}

// Takes the brackets off an IPv6 literal, "[::1]" to "::1", since the result goes to a name lookup
// and not back into a URL. The size test keeps a lone "[" from underflowing the length.
std::string probe_unbracketed(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The host and port a URL-addressed probe step connects to, read as that step reads its endpoint;
// none where the step cannot read it either (it then fails without connecting).
std::optional<std::pair<std::string, std::uint16_t>> probe_url_target(std::string_view protocol,
                                                                      std::string_view endpoint) {
  if (protocol == "http" || protocol == "https") {
    auto url = brenvo::http::parse_url(endpoint);
    if (!url) return std::nullopt;
    return std::pair{probe_unbracketed(std::move(url->host)), url->port};
  }
  if (protocol == "mqtt") {
    auto broker = southbound::parse_broker_url(endpoint);
    if (!broker) return std::nullopt;
    return std::pair{probe_unbracketed(std::move(broker->host)), broker->port};
  }
  if (protocol == "opcua") {
    auto server = driver::opcua::parse_endpoint_url(endpoint);
    if (!server) return std::nullopt;
    return std::pair{probe_unbracketed(std::move(server->host)), server->port};
  }
  return std::nullopt;
}

// True when any one listener matches; with no listeners it is false. What counts as a match is
// decided by script::is_listener_endpoint, not by comparing texts here. Begin and end come from
// separate calls, so the getter has to hand out the same container each time.
bool is_management_listener(const mgmt::MgmtState& state, std::string_view address, std::uint16_t port) {
  return std::any_of(state.management_listeners().begin(), state.management_listeners().end(),
                     [&](const boost::asio::ip::tcp::endpoint& listener) {
                       return script::is_listener_endpoint(address, port, listener.address().to_string(),
                                                           listener.port());
                     });
}

// Where a URL-addressed explicit target points: every address its host names, and its port.
struct CheckedUrlTarget {
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
};

// The URL's host looked up once, within the probe's budget base. The step connects only to these
// addresses, so what the listener check sees is where the probe goes. None when the host cannot be
// resolved (nothing to probe: the probe stops there); no addresses when the step cannot read the
// URL either (it then fails without connecting).
boost::asio::awaitable<std::optional<CheckedUrlTarget>> look_up_url_target(std::string protocol, std::string endpoint,
                                                                          std::uint64_t timeout_ms) {
  auto target = probe_url_target(protocol, endpoint);
  if (!target) co_return CheckedUrlTarget{};
  const std::uint16_t port = target->second;
  auto found = co_await async::with_timeout(net::lookup_host(std::move(target->first)),
                                            std::chrono::milliseconds(timeout_ms));
  // Two failures become one answer: the outer value is missing when the time ran out, the inner
  // one when the lookup itself failed.
  if (!found || !*found) co_return std::nullopt;
  co_return CheckedUrlTarget{std::move(**found), port};
}

// One matching address is enough to refuse, as a host name may resolve to several and the step
// could pick any. A target with no addresses does not match and goes on to its step.
bool targets_management(const mgmt::MgmtState& state, const CheckedUrlTarget& target) {
  return std::any_of(target.addresses.begin(), target.addresses.end(), [&](const boost::asio::ip::address& address) {
    return is_management_listener(state, address.to_string(), target.port);
  });
}

// The reply for a failed lookup and for one that ran out of time, shared by both lookup paths.
// probe_device returns it at once, so such a probe leaves neither a journal entry nor a liveness
// record.
mgmt::Response cannot_resolve(std::string_view endpoint) {
  return forwarders::probe_failure_json(
      "invalid_endpoint",
      fmt::format("cannot resolve endpoint {} (expected host:port or resolvable host)", Excerpt{endpoint}));
}

mgmt::Response management_target_refusal(mgmt::OpsJournal& journal, const std::string& actor, std::string_view endpoint) {
  // The flag before the outcome word is false only for entries with "denied"; a request that
  // passed the permission checks is written with true even when it ends as "bad_request" or as a
  // refused probe.
  journal.append(actor, mgmt::OpsAction::device_test, false, "denied",
                 fmt::format("probe target {} is the management listener", Excerpt{endpoint}));
  return rbac::auth_error_response(
      {rbac::AuthRejection::Kind::Forbidden,
       fmt::format("probe target {} is this gateway's management API; only a configured device whose own endpoint "
                   "is that address is probed there",
                   Excerpt{endpoint})});
}

// Wall-clock time for the liveness records, which need a point in time; durations are measured on
// the steady clock instead. A clock set before 1970 gives 0, as the unsigned cast would otherwise
// turn a negative count into a huge one.
std::uint64_t probe_wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Ties the JSON member names to the fields of the body. The field is called register_ because
// `register` is a C++ keyword; the JSON name stays without the underscore. The table is a
// function-local static, built once on first use.
const record::Table<DeviceTestBody>& record_table(std::type_identity<DeviceTestBody>) {
  using D = DeviceTestBody;
  static const record::Table<D> t{"DeviceTestBody",
                                  {record::field<&D::device_id>("device_id"), record::field<&D::protocol>("protocol"),
                                   record::field<&D::address>("address"), record::field<&D::register_>("register"),
                                   record::field<&D::slave>("slave"), record::field<&D::rack>("rack"),
                                   record::field<&D::slot>("slot"), record::field<&D::timeout_ms>("timeout_ms"),
                                   record::field<&D::ams_net_id>("ams_net_id"),
                                   record::field<&D::ams_port>("ams_port"), record::field<&D::custom>("custom")}};
  return t;
}

// The decoder's error is flattened to text here because probe_device puts the same words into both
// the journal and the 400 reply.
std::expected<DeviceTestBody, std::string> decode_device_test_body(std::string_view body) {
  auto decoded = record::decode_json<DeviceTestBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

// Absent and null mean the default of 3000. A readable value out of range is moved to the nearest
// end, not refused: 50 becomes 100 and 60000 becomes 10000. Only something that is no count at
// all, such as "abc", 2.5 or -1, gives the 400 reply.
std::expected<std::uint64_t, mgmt::Response> parse_probe_timeout(const std::optional<nlohmann::json>& value) {
  if (!value || value->is_null()) return kProbeDefaultMs;
  if (auto ms = probe_json_u64(*value)) return std::clamp(*ms, kProbeMinMs, kProbeMaxMs);
  return std::unexpected(mgmt::validation_failed_response(
      "timeout_ms", fmt::format("not a valid u64: {}", mgmt::json_excerpt(*value)),
      fmt::format("integer in [{}, {}] (ms); number or string", kProbeMinMs, kProbeMaxMs)));
}

// Never fails: absent, null and unreadable values give the fallback, larger ones the maximum, so
// 40 with a maximum of 31 gives 31. The limit is applied to the 64-bit value before the cast,
// because narrowing first would turn 4294967296 into 0.
std::uint32_t parse_u64_field(const std::optional<nlohmann::json>& value, std::uint32_t fallback, std::uint8_t maximum) {
  if (!value) return fallback;
  const auto v = probe_json_u64(*value);
  if (!v) return fallback;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, maximum));
}

// Absent or null gives 255 for modbus-tcp and 1 for other protocols. A non-negative number keeps
// its low eight bits, so 257 gives 1, whereas text has to fit a byte as a whole. Whatever cannot
// be read gives 255, whichever the protocol. For a configured Modbus device probed without a
// slave, probe_device replaces this result with the unit its polls use.
std::uint8_t parse_slave(const std::optional<nlohmann::json>& value, std::string_view protocol) {
  if (!value || value->is_null()) return protocol == "modbus-tcp" ? 255 : 1;
  if (value->is_number_unsigned()) return static_cast<std::uint8_t>(value->get<std::uint64_t>() & 0xFF);
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint8_t>(value->get<std::int64_t>() & 0xFF);
  }
  if (value->is_string()) {
    const auto t = text::trim(value->get_ref<const std::string&>());
    if (!t.empty() && t.front() != '-') {
      if (auto unit = text::parse_int<std::uint8_t>(t)) return *unit;
    }
  }
  return 255;
}

// Null stands for an unknown device as well as for a known one without custom settings. The first
// device with the id decides, even if a later one has settings. The pointer leads into `config`,
// so the caller must keep that configuration alive for as long as it uses the map.
const CustomMap* find_device_config(const config::GatewayConfig& config, std::string_view device_id) {
  for (const auto& device : config.devices) {
    if (device.device_id == device_id) return device.custom ? &*device.custom : nullptr;
  }
  return nullptr;
}

// Values on file are limited, not refused: rack 9 gives 7 and slot 40 gives 31. Without a custom
// map or the key, both are 0.
std::pair<std::uint8_t, std::uint8_t> parse_s7_rack_slot(const config::GatewayConfig& config,
                                                         std::string_view device_id) {
  const CustomMap* custom = find_device_config(config, device_id);
  return {static_cast<std::uint8_t>(std::min<std::uint64_t>(probe_custom_number(custom, "rack", 0), 7)),
          static_cast<std::uint8_t>(std::min<std::uint64_t>(probe_custom_number(custom, "slot", 0), 31))};
}

// Returns source node, destination node and transport, in that order; the caller unpacks them by
// position. Without settings they are 1, 0 and "udp". Nodes above 255 become 255. The transport is
// trimmed and lower-cased, so " TCP " compares equal to "tcp" later, but an unknown word is passed
// on as it is.
std::tuple<std::uint8_t, std::uint8_t, std::string> parse_device_custom(const config::GatewayConfig& config,
                                                                        std::string_view device_id) {
  const CustomMap* custom = find_device_config(config, device_id);
  std::string transport = "udp";
  if (const std::string* t = probe_custom_value(custom, "transport")) {
    transport = std::string(text::trim(*t));
    std::transform(transport.begin(), transport.end(), transport.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return {static_cast<std::uint8_t>(std::min<std::uint64_t>(probe_custom_number(custom, "source_node", 1), 255)),
          static_cast<std::uint8_t>(std::min<std::uint64_t>(probe_custom_number(custom, "dest_node", 0), 255)),
          std::move(transport)};
}

// The net id is trimmed but not checked for form, and is absent when not on file. A port that
// cannot be read or exceeds 65535 is ignored, not limited: "70000" leaves 851.
std::pair<std::optional<std::string>, std::uint16_t> parse_ads_target(const config::GatewayConfig& config,
                                                                      std::string_view device_id) {
  const CustomMap* custom = find_device_config(config, device_id);
  std::optional<std::string> net_id;
  if (const std::string* t = probe_custom_value(custom, "ams_net_id")) net_id = std::string(text::trim(*t));
  std::uint16_t port = 851;
  if (const std::string* t = probe_custom_value(custom, "ams_port")) {
    if (auto v = probe_plus_digits(*t); v && *v <= 65535) port = static_cast<std::uint16_t>(*v);
  }
  return {std::move(net_id), port};
}

// The shape is tested besides the parser because the same parser also reads addresses of other
// protocols: "40001" may parse, but is no S7 address. Upper case is used for the test alone;
// callers keep the text as stored.
bool is_s7_probe_address(std::string_view text) {
  std::string upper(text::trim(text));
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const bool shape = (upper.starts_with("DB") && upper.size() > 1) || upper.starts_with('I') || upper.starts_with('Q');
  return shape && southbound::PointAddressParser::parse(upper).has_value();
}

// Picks something the probe can read from the points the device already has: the first one in
// configuration order whose id is an address in the given protocol. Unfit ids are passed over, not
// reported. For http, https and mqtt no branch applies, so the result is none.
std::optional<std::string> probe_address_for_device(const config::GatewayConfig& config, std::string_view device_id,
                                                    std::string_view protocol) {
  for (const auto& point : config.points) {
    // A derived point is no address on the device.
    if (point.device_id != device_id || point.point_type == "derived") continue;
    const std::string& id = point.point_id;
    bool usable = false;
    if (protocol == "s7") {
      usable = is_s7_probe_address(id);
    } else if (protocol == "fins") {
      usable = driver::fins::is_valid_address(id);
    } else if (protocol == "modbus-tcp" || protocol == "modbus-rtu") {
      auto parsed = southbound::PointAddressParser::parse(id);
      // Only areas 3 and 4 qualify; an id that parses into another area is skipped and the search
      // goes on.
      usable = parsed && (parsed->area == U'3' || parsed->area == U'4');
    } else if (protocol == "mc") {
      auto parsed = southbound::PointAddressParser::parse(id);
      usable = parsed && driver::mc::device_area(*parsed).has_value();
    } else if (protocol == "opcua") {
      usable = driver::opcua::parse_node_address(id).has_value();
    } else if (protocol == "ethernet-ip") {
      usable = driver::eip::check_tag(id).has_value();
    } else if (protocol == "ads") {
      usable = driver::ads::is_valid_address(id);
    }
    if (usable) return id;
  }
  return std::nullopt;
}

// Whole milliseconds, rounded down, as text: 12.9 ms gives "12". Text is also what
// probe_failure_object puts into the reply's elapsed_ms, so clients see a string there and not a
// number.
std::string probe_elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::to_string(ms.count() < 0 ? 0 : ms.count());
}

// Reduces an error to the short word a client can branch on. Kinds other than the two named become
// "error", so a newly added kind needs a case here only if clients are to tell it apart.
std::string_view probe_error_kind(const DaemonError& error) {
  switch (error.kind()) {
    case ErrorKind::NetworkError: return "unreachable";
    case ErrorKind::ProtocolError: return "protocol_error";
    default: return "error";
  }
}

nlohmann::json probe_failure_object(std::string_view kind, std::string_view reason, std::string_view elapsed_ms) {
  return nlohmann::json{{"elapsed_ms", elapsed_ms}, {"error_kind", kind}, {"ok", false}, {"reason", reason}};
}

// Each check returns on its own, so the order decides which refusal a caller sees and what is
// recorded. Requests that are wrong in themselves get an error reply; a sound request whose probe
// cannot be made or fails gets a structured failure. The context borrows pointers from `body` and
// `snapshot`, so both must stay in this frame until the step has finished. The request is held by
// reference and must outlive the coroutine.
boost::asio::awaitable<mgmt::Response> probe_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::device_test;
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  auto journal = mgmt::journal_for(state);
  const std::string& actor = principal->sub;

  // The view right is checked before the body is parsed, so a caller without it learns nothing
  // about the body. Whether the write right is needed too can only be told from the parsed body.
  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::DeviceView)) {
    journal->append(actor, action, false, "denied", rejection->to_string());
    co_return rbac::auth_error_response(*rejection);
  }
  auto body = decode_device_test_body(request.body);
  if (!body) {
    journal->append(actor, action, true, "bad_request", fmt::format("malformed json body: {}", body.error()));
    co_return mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", body.error()),
                                               kProbeBodyShape);
  }
  // A configured device probed as configured is a read of what is on file; an explicit target or
  // any setting of the caller's own makes the gateway connect where and how the caller says (an
  // internal address, a script, a scan), which is a write's right.
  const bool as_configured = !text::is_blank(body->device_id) && text::is_blank(body->register_) && !body->slave &&
                             !body->rack && !body->slot && !body->ams_net_id && !body->ams_port &&
                             (!body->custom || body->custom->empty());
  if (!as_configured) {
    if (auto rejection = rbac::require(*principal, auth_jwt::Permission::DeviceWrite)) {
      journal->append(actor, action, false, "denied", rejection->to_string());
      co_return rbac::auth_error_response(*rejection);
    }
  }
  auto timeout_ms = parse_probe_timeout(body->timeout_ms);
  if (!timeout_ms) {
    journal->append(actor, action, true, "bad_request", "invalid timeout_ms");
    co_return std::move(timeout_ms.error());
  }
  // Held to the end of the probe; a refusal here writes no record, so that a flood of probes
  // cannot fill the journal either.
  const auto probe_slot = probe_gate().try_enter(actor);
  if (!probe_slot) co_return probes_busy_response(probe_gate().limits());

  // One snapshot serves the whole probe: a configuration published during a wait does not change
  // what is probed, and the pointers into its devices stay valid because the snapshot is held
  // here.
  const auto snapshot = state->shared()->config_snapshot();
  const auto& config = *snapshot;
  ProbeContext ctx;
  ctx.timeout_ms = *timeout_ms;
  ctx.device_id = std::string(text::trim(body->device_id));
  if (!ctx.device_id.empty()) {
    const auto first = std::find_if(config.points.begin(), config.points.end(),
                                    [&](const config::PointConfig& p) { return p.device_id == ctx.device_id; });
    const auto device = std::find_if(config.devices.begin(), config.devices.end(),
                                     [&](const config::DeviceConfig& d) { return d.device_id == ctx.device_id; });
    // A device is known when either a device record or a point names it, so one that exists only
    // through its points can be probed. Later code therefore must not assume that `device` was
    // found.
    if (first == config.points.end() && device == config.devices.end()) {
      journal->append(actor, action, true, "bad_request", fmt::format("unknown device {}", Excerpt{ctx.device_id}));
      co_return mgmt::not_found_response(fmt::format("device {} not found", Excerpt{ctx.device_id}));
    }
    // The device's own protocol and endpoint, as its polls use them; a point row's are the fallback
    // of configurations that keep them per point.
    const bool device_protocol = device != config.devices.end() && device->protocol && !text::is_blank(*device->protocol);
    // With no protocol on the device and no point either, this is empty, and the probe ends
    // further down as an unsupported protocol.
    ctx.protocol = device_protocol ? std::string(text::trim(*device->protocol))
                                   : first != config.points.end() ? first->protocol : std::string();
    // Where the southbound reaches the device, by its one rule (a first point's endpoint, or a
    // legacy row's address, where the device names none).
    ctx.endpoint = std::string(text::trim(southbound::device_connection_endpoint(config, ctx.device_id).value_or("")));
    // The request was sound and the configuration is what lacks something, hence "accepted" in the
    // journal and a structured failure instead of a 400.
    if (ctx.endpoint.empty()) {
      journal->append(actor, action, true, "accepted",
                      fmt::format("device {} has no endpoint on file", Excerpt{ctx.device_id}));
      co_return forwarders::probe_failure_json(
          "no_endpoint", fmt::format("device {} has no endpoint on file; set the device's endpoint or probe with "
                                     "explicit protocol/address",
                                     Excerpt{ctx.device_id}));
    }
    // A usable point on file comes first; the body's register fills in only when no point fits.
    ctx.register_ = probe_address_for_device(config, ctx.device_id, ctx.protocol).value_or(body->register_);
  } else {
    ctx.protocol = std::string(text::trim(body->protocol));
    ctx.endpoint = std::string(text::trim(body->address));
    ctx.register_ = std::string(text::trim(body->register_));
  }

  // The save routes' rule for an HTTP device's token and headers: one holding CR, LF or NUL, at its
  // edge too, is refused rather than sent trimmed.
  if (southbound::is_http_protocol(ctx.protocol)) {
    if (const auto key = http_secret_with_line_break("http", body->custom)) {
      journal->append(actor, action, true, "bad_request", fmt::format("custom `{}` holds CR, LF or NUL", *key));
      co_return http_secret_refusal(*key);
    }
  }
  // Tested before any lookup, so nothing is sent to such an address. Who supplied it decides the
  // reply: a caller's own address is a bad request, a stored one a structured failure. The journal
  // entries name the problem without the address, which may hold a password.
  if (config::endpoint_has_userinfo(ctx.protocol, ctx.endpoint)) {
    if (ctx.device_id.empty()) {
      journal->append(actor, action, true, "bad_request", "address carries user information");
      co_return mgmt::validation_failed_response(
          "address", "address carries user information (`user:password@`); it is never sent anywhere",
          "an address without `user@`; credentials go in `custom`");
    }
    journal->append(actor, action, true, "accepted",
                    fmt::format("device {} endpoint carries user information; not probed", Excerpt{ctx.device_id}));
    co_return forwarders::probe_failure_json(
        "invalid_endpoint", fmt::format("device {} endpoint {} carries user information and is never connected to; "
                                        "set the credentials in the device's `custom` and an endpoint without `user@`",
                                        Excerpt{ctx.device_id}, Excerpt{ctx.shown()}));
  }
  // A URL where the protocol takes a host and port would be looked up whole, query and all.
  if (config::url_for_host_port(ctx.protocol, ctx.endpoint)) {
    if (ctx.device_id.empty()) {
      journal->append(actor, action, true, "bad_request", "address is a URL");
      co_return mgmt::validation_failed_response(
          "address", fmt::format("address is a URL, which protocol {} does not take", Excerpt{ctx.protocol}),
          "host[:port]");
    }
    journal->append(actor, action, true, "accepted",
                    fmt::format("device {} endpoint is a URL; not probed", Excerpt{ctx.device_id}));
    co_return forwarders::probe_failure_json(
        "invalid_endpoint",
        fmt::format("device {} endpoint is a URL, which protocol {} does not take (host[:port]); it is never "
                    "connected to",
                    Excerpt{ctx.device_id}, Excerpt{ctx.protocol}));
  }
  // The comparison is exact, so "S7" is refused where "s7" is accepted. The dispatch below relies
  // on this test: its last branch takes whatever is left to be Modbus. A new protocol needs an
  // entry in the list and a branch there.
  const bool known = std::find(kProbeProtocols.begin(), kProbeProtocols.end(), ctx.protocol) != kProbeProtocols.end();
  if (!known) {
    journal->append(actor, action, true, "accepted",
                    fmt::format("probe refused: unsupported protocol {} (honest limitation)", Excerpt{ctx.protocol}));
    co_return forwarders::probe_failure_json(
        "unsupported_protocol",
        fmt::format("only modbus-tcp / modbus-rtu (RTU-over-TCP) / s7 (ISO-on-TCP) / fins (FINS/UDP, {}) / "
                    "ads (TwinCAT, brenvo ads client) / mc (Mitsubishi MC 3E, brenvo mc client) / "
                    "ethernet-ip (EtherNet/IP CIP, brenvo eip client) / opcua (OPC UA client, brenvo opcua client, "
                    "anonymous / security policy None only) / http / mqtt (third-party broker, plaintext tcp:// "
                    "only) support structured connectivity probes; {} has no probe driver yet (honest limitation, "
                    "no fabricated results)",
                    kFinsClientName, Excerpt{ctx.protocol}));
  }
  // Only an explicit target gets here with an empty endpoint, as a device without one was answered
  // above.
  if (ctx.endpoint.empty()) co_return forwarders::probe_failure_json("no_endpoint", "no endpoint address available for the probe");
  // An explicit target is where the caller says; the management API itself is never one of them
  // (a configured device that lists it is probed as configured).
  const bool explicit_target = ctx.device_id.empty();
  if (explicit_target && !resolved_before_probe(ctx.protocol)) {
    auto target = co_await look_up_url_target(ctx.protocol, ctx.endpoint, ctx.timeout_ms);
    if (!target) co_return cannot_resolve(ctx.shown());
    if (targets_management(*state, *target)) co_return management_target_refusal(*journal, actor, ctx.shown());
    // Handed to the step so that it uses the addresses just checked; a second lookup could give
    // different ones. For a configured device the field is left as it was.
    ctx.checked_addresses = std::move(target->addresses);
  }

  if (resolved_before_probe(ctx.protocol)) {
    // A name server that never answers must not hold the request past its budget: the lookup is
    // abandoned to its pool thread once the budget base has passed.
    auto resolved = co_await async::with_timeout(forwarders::resolve_endpoint(ctx.endpoint, config::endpoint_port(ctx.protocol)),
                                                 std::chrono::milliseconds(ctx.timeout_ms));
    if (!resolved || !*resolved) {
      co_return cannot_resolve(ctx.shown());
    }
    ctx.resolved_host = (*resolved)->address;
    ctx.resolved_port = (*resolved)->port;
    // The resolved address is compared, not the text, so a host name that leads to the listener is
    // refused like its literal address.
    if (explicit_target && is_management_listener(*state, ctx.resolved_host->to_string(), ctx.resolved_port)) {
      co_return management_target_refusal(*journal, actor, ctx.shown());
    }
  }

  // Only Modbus gets a default register; for the others an empty one is passed to the step.
  if (ctx.register_.empty() && (ctx.protocol == "modbus-tcp" || ctx.protocol == "modbus-rtu")) ctx.register_ = "40001";
  // The values on file come first and the body's are laid over them. With slot 2 on file, a null
  // in the body keeps 2, 1 gives 1, 40 gives 31, and an unreadable value gives 0, not the stored
  // 2.
  auto [rack, slot] = parse_s7_rack_slot(config, ctx.device_id);
  if (body->rack && !body->rack->is_null()) rack = static_cast<std::uint8_t>(parse_u64_field(body->rack, 0, 7));
  if (body->slot && !body->slot->is_null()) slot = static_cast<std::uint8_t>(parse_u64_field(body->slot, 0, 31));
  ctx.rack = rack;
  ctx.slot = slot;
  std::tie(ctx.source_node, ctx.dest_node, ctx.transport) = parse_device_custom(config, ctx.device_id);
  std::tie(ctx.ams_net_id, ctx.ams_port) = parse_ads_target(config, ctx.device_id);
  if (body->ams_net_id && !text::is_blank(*body->ams_net_id)) ctx.ams_net_id = std::string(text::trim(*body->ams_net_id));
  if (body->ams_port) {
    // A port that is unreadable or above 65535 leaves the value on file, or 851, in place.
    if (auto v = probe_plus_digits(*body->ams_port); v && *v <= 65535) ctx.ams_port = static_cast<std::uint16_t>(*v);
  }
  ctx.slave = parse_slave(body->slave, ctx.protocol);
  ctx.custom_brought = body->custom && !body->custom->empty();
  // The body's map replaces the stored one as a whole; the two are not merged. A caller who sends
  // one key therefore has to send every other key the step needs.
  ctx.custom = ctx.custom_brought ? &*body->custom : find_device_config(config, ctx.device_id);
  if (!ctx.device_id.empty()) {
    // The endpoint on file and, unless the body gives its own, the settings on file are the
    // device's stored secrets: they go only to the target they were given for.
    const auto record = std::find_if(config.devices.begin(), config.devices.end(),
                                     [&](const config::DeviceConfig& d) { return d.device_id == ctx.device_id; });
    const CustomMap* stored = find_device_config(config, ctx.device_id);
    ctx.secret_binding =
        southbound::stored_secret_binding(record == config.devices.end() ? nullptr : &*record, ctx.protocol,
                                          ctx.endpoint, ctx.custom == stored ? stored : nullptr);
  }
  // Has to follow the choice of ctx.custom, since the unit is derived from that map. A slave in
  // the body skips this and keeps what parse_slave read.
  if (!ctx.device_id.empty() && !body->slave && (ctx.protocol == "modbus-tcp" || ctx.protocol == "modbus-rtu")) {
    // A configured device is asked at the unit its polls ask.
    std::optional<southbound::ModbusSettings> settings;
    if (ctx.custom != nullptr) settings = southbound::modbus_settings_from_custom(*ctx.custom);
    auto unit = southbound::modbus_unit_id(ctx.device_id, ctx.protocol, settings);
    if (!unit) {
      journal->append(actor, action, true, "accepted", fmt::format("probe refused: {}", unit.error().to_string()));
      co_return forwarders::probe_failure_json(probe_error_kind(unit.error()), unit.error().to_string());
    }
    ctx.slave = *unit;
  }
  // Tells the step whether the caller named a register; one taken from a point or the Modbus
  // default does not set it.
  ctx.register_explicit = !text::is_blank(body->register_);
  if (ctx.protocol == "fins" && southbound::is_tcp_transport(ctx.transport)) {
    journal->append(actor, action, true, "accepted", "probe refused: fins over tcp not supported (honest limitation)");
    co_return forwarders::probe_failure_json(
        "unsupported_protocol",
        fmt::format("fins over TCP is not supported by {} (UDP only); set transport=\"udp\"", kFinsClientName));
  }

  // Started after the lookups, so the elapsed time covers the protocol step and not name
  // resolution.
  ctx.start = std::chrono::steady_clock::now();
  ProbeOutcome outcome;
  if (ctx.protocol == "s7") {
    outcome = co_await probe_s7(ctx);
  } else if (ctx.protocol == "fins") {
    outcome = co_await probe_fins(ctx);
  } else if (ctx.protocol == "mc") {
    outcome = co_await probe_mc(ctx);
  } else if (ctx.protocol == "opcua") {
    outcome = co_await probe_opcua(ctx);
  } else if (ctx.protocol == "ethernet-ip") {
    outcome = co_await probe_eip(ctx);
  } else if (ctx.protocol == "ads") {
    outcome = co_await probe_ads(ctx);
  } else if (ctx.protocol == "http" || ctx.protocol == "https") {
    outcome = co_await probe_http(ctx);
  } else if (ctx.protocol == "mqtt") {
    outcome = co_await probe_mqtt(ctx);
  } else {
    outcome = co_await probe_modbus(ctx);
  }
  const std::string elapsed = probe_elapsed_ms(ctx.start);
  // An explicit target has no device to record for. The refusals above have returned by now, so
  // only a probe whose step ran changes a device's liveness: a missing endpoint or a failed lookup
  // does not count as a device failure.
  if (!ctx.device_id.empty()) {
    if (const auto& liveness = state->shared()->device_liveness()) {
      if (outcome.ok) {
        liveness->record_success(ctx.device_id, probe_wall_ms());
      } else {
        liveness->record_failure(ctx.device_id, probe_wall_ms());
      }
    }
  }
  // One entry for each probe whose step ran. "accepted" speaks of the request; whether the device
  // answered is in the text at the end.
  journal->append(actor, action, true, "accepted",
                  fmt::format("device test protocol={} endpoint={} register={} elapsed_ms={}: {}", ctx.protocol,
                              Excerpt{ctx.shown()}, ctx.register_, elapsed,
                              outcome.ok ? "probe ok" : "probe failed (structured)"));
  // The status is 200 for a failed probe too, so clients have to read the outcome from the body.
  co_return mgmt::json_response(200, std::move(outcome.body));
}

boost::asio::awaitable<mgmt::Response> test_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  co_return co_await probe_device(std::move(state), request);
}

}  // namespace brenvo::mgmt::devices
