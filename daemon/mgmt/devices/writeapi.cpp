// Field rules of the device and point writes, the danger-confirmation body and the helpers the
// write routes share. Every rule is pure: it answers a value or a finished 400 reply.
#include "daemon/mgmt/devices/writeapi.hpp"

#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/mqtt/client.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/driver/ads/address.hpp"
#include "daemon/driver/builtin/builtin.hpp"
#include "daemon/formula/defs.hpp"
#include "daemon/formula/engine.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/script/targets.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/mqtt_settings.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/poll_plan.hpp"
#include "daemon/southbound/settings.hpp"

namespace brenvo::mgmt::devices {

namespace {

using Json = nlohmann::json;
using mgmt::validation_failed_response;

// Judges the fields of device and point writes and holds the steps the write routes share. A
// validator answers a Rule, either the normalized value or a ready 400 reply; the checks that end
// in a FieldProblem leave the reply to as_rule, so they can also be used where no reply is wanted.
// Optional fields come back as a Change, which keeps absent, cleared and set apart.
// point_content_problem chains the content checks, the secret helpers put masked values back or
// compare the configuration before and after, and the coroutines at the end write the audit record
// before they answer.
constexpr std::array<std::string_view, 10> kProtocols = {"modbus-tcp", "modbus-rtu", "opcua", "s7", "mc",
                                                         "fins", "ethernet-ip", "ads", "http", "mqtt"};

// Built from kMinFrequencyMs, so the text follows the constant.
std::string frequency_allowed() { return fmt::format("integer >= {} (ms); number or string", kMinFrequencyMs); }
constexpr std::string_view kDeadbandAllowed = "non-negative finite number (engineering units)";
constexpr std::string_view kFiniteAllowed = "finite number; number or string";
constexpr std::string_view kSimDecAllowed = "integer 0..=6";
constexpr std::string_view kSimPeriodAllowed = "positive integer (ms); number or string";

std::string compact(const Json& value) { return mgmt::json_excerpt(value); }

// Returns the unexpected part alone, so a validator of whatever value type can return it directly.
std::unexpected<mgmt::Response> refused(std::string_view field, std::string_view reason, std::string_view allowed) {
  return std::unexpected(validation_failed_response(field, reason, allowed));
}

// Decimal integer text: trimmed, an optional "+", digits, within 64 bits.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  auto parsed = text::parse_int<std::uint64_t>(text::trim(text));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The unsigned integer of a JSON number or text; Cleared for a blank text; nothing when refused.
struct UnsignedRead {
  std::optional<std::uint64_t> value;
  bool blank = false;
};
UnsignedRead read_unsigned(const Json& v) {
  // A negative number or one with a fraction, even 5.0, is not unsigned JSON and falls through to
  // the refused result. Text gets a second chance through decimal_u64.
  if (v.is_number_unsigned()) return {v.get<std::uint64_t>(), false};
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Blank text is reported on its own because callers take it as a request to clear the field,
    // while other unreadable text is an error.
    if (text::is_blank(s)) return {std::nullopt, true};
    return {decimal_u64(s), false};
  }
  return {};
}

// A float of a JSON number or a decimal number text; blank text flagged; nothing when refused.
struct FloatRead {
  std::optional<double> value;
  bool blank = false;
};
// Does not test for infinity or NaN; both callers do that themselves after reading.
FloatRead read_float(const Json& v) {
  if (v.is_number()) return {v.get<double>(), false};
  if (v.is_string()) {
    const auto trimmed = text::trim(v.get_ref<const std::string&>());
    if (trimmed.empty()) return {std::nullopt, true};
    auto parsed = text::parse_f64(trimmed);
    if (!parsed) return {};
    return {*parsed, false};
  }
  return {};
}

}  // namespace

// ---- Field rules ----

std::optional<FieldProblem> period_problem(std::string_view field, std::uint64_t ms) {
  // The limit itself passes: 86400000 is accepted and 86400001 refused. The allowed text spells
  // the number out, so it has to change together with kMaxPeriodMs.
  if (ms <= kMaxPeriodMs) return std::nullopt;
  return FieldProblem{std::string(field), fmt::format("{}ms is longer than one day ({}ms)", ms, kMaxPeriodMs),
                      "<= 86400000 (ms, one day)"};
}

Rule<void> at_most_a_day(std::string_view field, std::uint64_t ms) { return as_rule(period_problem(field, ms)); }

Rule<void> validate_protocol(std::string_view protocol) {
  // An exact comparison without trimming or case folding, so "Modbus-TCP" is refused. The allowed
  // text is a separate constant to keep in step with the array.
  for (const auto name : kProtocols) {
    if (protocol == name) return {};
  }
  return refused("protocol", fmt::format("unknown protocol {}", Excerpt{protocol}), kProtocolsAllowed);
}

// What the protocol's driver can connect to, checked when saved rather than found at every poll;
// the endpoint itself is never quoted back, as it may carry a password.
Rule<void> endpoint_form_rule(std::string_view protocol, std::string_view endpoint) {
  auto problem = config::endpoint_form_problem(protocol, endpoint);
  if (!problem) return {};
  return refused("endpoint", problem->reason, problem->expected);
}

Rule<void> validate_endpoint(std::string_view protocol, std::string_view endpoint) {
  const auto trimmed = text::trim(endpoint);
  if (trimmed.empty()) {
    return refused("endpoint", "endpoint must not be empty",
                   "non-empty device access endpoint (host:port, e.g. 127.0.0.1:502)");
  }
  // Catches a register number typed into the endpoint field. It applies to the register protocols
  // alone, and the endpoint is quoted only here, where it has already parsed as a register
  // address.
  if (register_address_endpoint(protocol, trimmed)) {
    return refused("endpoint",
                   fmt::format("endpoint {} looks like a register address (e.g. 40001); in V1 the device access "
                               "endpoint goes in `endpoint` (host:port) and the register goes in `point_id`",
                               Excerpt{trimmed}),
                   "device access endpoint (host:port) for `endpoint`; register number for `point_id`");
  }
  return {};
}

// An empty result stands for the default group, so absent, blank and "default" all end up the
// same. A known group comes back trimmed, which is the form to store.
Rule<std::optional<std::string>> validate_group_id(const config::GatewayConfig& config,
                                                   const std::optional<std::string>& group_id) {
  if (!group_id) return std::optional<std::string>();
  const auto trimmed = text::trim(*group_id);
  if (trimmed.empty() || trimmed == "default") return std::optional<std::string>();
  for (const auto& group : config.device_groups) {
    if (group.id == trimmed) return std::optional<std::string>(std::string(trimmed));
  }
  return refused("group_id", fmt::format("unknown group {}", Excerpt{trimmed}),
                 R"(an existing group id, empty string, or the reserved "default")");
}

Rule<void> validate_point_id(std::string_view protocol, std::string_view point_id, bool derived) {
  const auto trimmed = text::trim(point_id);
  if (trimmed.empty()) {
    return refused("point_id", "point_id must not be empty",
                   "non-empty point identifier (register number for modbus/s7/mc, e.g. 40001)");
  }
  if (!unreadable_register_id(protocol, trimmed, derived)) return {};
  // Parsed a second time only to get the error. Reading parsed.error() relies on
  // unreadable_register_id having just refused the same trimmed text with the same parser.
  auto parsed = southbound::PointAddressParser::parse(trimmed);
  return refused("point_id", cut_echoes(parsed.error().to_string(), trimmed),
                 fmt::format(R"({} point_id is a register address accepted by driver::PointAddressParser (e.g. modbus "40001", s7 "DB1.DBX0.0", mc "D100"))",
                             protocol));
}

bool is_register_protocol(std::string_view protocol) {
  return protocol == "modbus-tcp" || protocol == "modbus-rtu" || protocol == "s7" || protocol == "mc";
}

// A derived point is computed, so its id is a plain name and is not held to register syntax;
// neither are ids of protocols outside is_register_protocol.
bool unreadable_register_id(std::string_view protocol, std::string_view point_id, bool derived) {
  if (derived || !is_register_protocol(protocol)) return false;
  return !southbound::PointAddressParser::parse(text::trim(point_id));
}

// The reverse use of the parser: here a text that does parse is the suspicious one.
bool register_address_endpoint(std::string_view protocol, std::string_view endpoint) {
  return is_register_protocol(protocol) && southbound::PointAddressParser::parse(text::trim(endpoint)).has_value();
}

// The lower bound comes first, then the one-day limit that period_problem shares with the other
// periods.
std::optional<FieldProblem> frequency_problem(std::uint64_t ms) {
  if (ms < kMinFrequencyMs) {
    return FieldProblem{"frequency_ms", fmt::format("{}ms is below the minimum collection frequency", ms),
                        fmt::format(">= {} (ms)", kMinFrequencyMs)};
  }
  return period_problem("frequency_ms", ms);
}

Rule<std::uint64_t> validate_frequency_ms(const std::optional<Json>& value) {
  // Only a missing value takes the default. There is no cleared outcome here, and a JSON null is
  // neither number nor string, so it is refused below.
  if (!value) return kDefaultFrequencyMs;
  const Json& v = *value;
  std::uint64_t ms = 0;
  if (v.is_number()) {
    // Both -5 and 1000.0 stop here, since only a non-negative integer is stored as unsigned.
    if (!v.is_number_unsigned()) {
      return refused("frequency_ms", fmt::format("not a valid u64: {}", compact(v)), frequency_allowed());
    }
    ms = v.get<std::uint64_t>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto parsed = decimal_u64(s);
    if (!parsed) {
      return refused("frequency_ms", fmt::format("not a valid u64: {}", Excerpt{s}), frequency_allowed());
    }
    ms = *parsed;
  } else {
    return refused("frequency_ms", fmt::format("must be number or string, got {}", compact(v)), frequency_allowed());
  }
  if (auto ok = as_rule(frequency_problem(ms)); !ok) return std::unexpected(std::move(ok.error()));
  return ms;
}

Rule<std::string> validate_point_type(const std::optional<std::string>& value) {
  // Missing and blank both mean "physical", so the caller receives one of two exact words and can
  // compare without trimming.
  if (!value) return std::string("physical");
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::string("physical");
  if (trimmed == "physical" || trimmed == "derived") return std::string(trimmed);
  return refused("point_type", fmt::format("unknown point type {}", Excerpt{trimmed}), "physical | derived");
}

Rule<std::optional<double>> validate_deadband(const std::optional<Json>& value) {
  if (!value) return std::optional<double>();
  const auto read = read_float(*value);
  // Blank text means no deadband, the same result as leaving the field out.
  if (read.blank) return std::optional<double>();
  if (!read.value) {
    return refused("deadband", fmt::format("not a number: {}", compact(*value)),
                   "non-negative finite number (engineering units); number or string");
  }
  const double d = *read.value;
  // NaN compares false with 0.0, so the sign test alone would let it through; the finiteness test
  // has to stay.
  if (!std::isfinite(d) || d < 0.0) {
    return refused("deadband", fmt::format("invalid deadband {}", text::format_f64_plain(d)), kDeadbandAllowed);
  }
  return std::optional<double>(d);
}

// Three results matter to an update: absent leaves the stored value, cleared removes it and set
// replaces it. validate_sim_range gives them the same meaning.
Rule<Change<double>> validate_finite_number(const std::optional<Json>& value, std::string_view field) {
  if (!value) return Change<double>::absent();
  const auto read = read_float(*value);
  if (read.blank) return Change<double>::cleared();
  if (!read.value) return refused(field, fmt::format("not a number: {}", compact(*value)), kFiniteAllowed);
  if (!std::isfinite(*read.value)) {
    return refused(field, fmt::format("not finite: {}", text::format_f64_plain(*read.value)), kFiniteAllowed);
  }
  return Change<double>::set(*read.value);
}

Rule<Change<std::uint32_t>> validate_sim_dec(const std::optional<Json>& value) {
  if (!value) return Change<std::uint32_t>::absent();
  const auto read = read_unsigned(*value);
  if (read.blank) return Change<std::uint32_t>::cleared();
  // Two refusals with different texts: 4294967296 is no u32, while 7 is one but exceeds the
  // maximum below. After both checks the narrowing cast loses nothing.
  if (!read.value || *read.value > 4294967295ULL) {
    return refused("sim_dec", fmt::format("not a valid u32: {}", compact(*value)), kSimDecAllowed);
  }
  if (*read.value > 6) return refused("sim_dec", fmt::format("{} exceeds max 6", *read.value), kSimDecAllowed);
  return Change<std::uint32_t>::set(static_cast<std::uint32_t>(*read.value));
}

Rule<Change<std::uint64_t>> validate_sim_period_ms(const std::optional<Json>& value) {
  if (!value) return Change<std::uint64_t>::absent();
  const auto read = read_unsigned(*value);
  if (read.blank) return Change<std::uint64_t>::cleared();
  if (!read.value) {
    return refused("sim_period_ms", fmt::format("not a valid u64: {}", compact(*value)), kSimPeriodAllowed);
  }
  // Zero is refused rather than taken as cleared; only blank text clears the period.
  if (*read.value == 0) return refused("sim_period_ms", "sim_period_ms must be >= 1", kSimPeriodAllowed);
  return Change<std::uint64_t>::set(*read.value);
}

Rule<void> validate_opcua_auth(std::string_view protocol, const std::optional<CustomMap>& custom) {
  // Case is ignored here although validate_protocol compares exactly, so the rule still applies to
  // a protocol spelled in another case.
  if (!text::eq_ignore_ascii_case(protocol, "opcua")) return {};
  const auto method = southbound::opcua_auth_method(southbound::opcua_settings_from_custom(custom.value_or(CustomMap{})));
  // No method named means the settings ask for nothing beyond what the build supports.
  if (!method) return {};
  return refused("custom", fmt::format("unsupported OPC UA authentication: {}", *method),
                 R"(current build only supports SecurityPolicy::None with anonymous access: leave `security_policy` empty or "none", and omit `username` / `password`)");
}

// Answers the key, not the value, so that a refusal can name the setting without repeating a
// secret. The view points at a literal and stays valid after `custom` is gone; `token` is reported
// before `header`.
std::optional<std::string_view> http_secret_with_line_break(std::string_view protocol,
                                                             const std::optional<CustomMap>& custom) {
  if (!text::eq_ignore_ascii_case(protocol, "http") || !custom) return std::nullopt;
  // The values as stored, not as the driver trims them: one at the edge of a value or of a header
  // is refused as one inside it is.
  for (const std::string_view key : {"token", "header"}) {
    const auto value = custom->find(std::string(key));
    // The length is given because the set contains a NUL, at which a plain literal would end and
    // leave NUL unsearched.
    if (value != custom->end() && value->second.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return key;
    }
  }
  return std::nullopt;
}

mgmt::Response http_secret_refusal(std::string_view key, std::string_view subject) {
  return mgmt::validation_failed_response(
      "custom",
      fmt::format("{}{}`{}` holds CR, LF or NUL, which no HTTP request can carry: it would never be sent", subject,
                  subject.empty() ? "" : ": ", key),
      "`token` and `header` values without CR, LF or NUL (headers as \"Name:Value;Name:Value\")");
}

Rule<void> validate_http_auth(std::string_view protocol, const std::optional<CustomMap>& custom) {
  if (!text::eq_ignore_ascii_case(protocol, "http")) return {};
  const auto settings = southbound::http_settings_from_custom(custom.value_or(CustomMap{}));
  // The auth and token pair is judged first, and line breaks are looked for only once that pair is
  // accepted. The refusal for the pair says whether a token is set, never what it is.
  if (southbound::http_auth_is_valid(settings.auth, settings.token)) {
    if (const auto key = http_secret_with_line_break(protocol, custom)) {
      return std::unexpected(http_secret_refusal(*key));
    }
    return {};
  }
  return refused("custom",
                 fmt::format("unsupported HTTP authentication: {} (token {})", settings.auth,
                             settings.token.empty() ? "empty" : "set"),
                 R"(set `auth` to "bearer" or "basic" with a non-empty `token`, or leave both empty for no authentication; extra request headers belong to the `header` key ("Name:Value;Name:Value") and can also be set from a pre-script via request.headers['x-name'] = '…')");
}

Rule<void> validate_mqtt_strings(std::string_view protocol, const std::optional<CustomMap>& custom) {
  if (!text::eq_ignore_ascii_case(protocol, "mqtt")) return {};
  const auto settings = southbound::mqtt_settings_from_custom(custom.value_or(CustomMap{}));
  // The tuples point into `settings`, which therefore has to live through the loop. The last flag
  // marks the password as binary, since it may hold bytes that are not UTF-8. A null pointer is a
  // setting that was not given.
  for (const auto& [what, text, binary] :
       {std::tuple<std::string_view, const std::string*, bool>{"client_id", &settings.client_id, false},
        {"username", settings.username ? &*settings.username : nullptr, false},
        {"password", settings.password ? &*settings.password : nullptr, true}}) {
    if (text == nullptr) continue;
    if (auto refusal = mqtt_text_refusal("custom", what, *text, binary)) return std::unexpected(std::move(*refusal));
  }
  return {};
}

// The answer is reversed compared with a Rule: nothing means the text is fine, a value is the
// finished refusal.
std::optional<mgmt::Response> mqtt_text_refusal(std::string_view field, std::string_view what, std::string_view text,
                                                bool binary) {
  auto fault = mqtt::string_fault(what, text, binary);
  if (!fault) return std::nullopt;
  return mgmt::validation_failed_response(
      field, *fault, "text an MQTT packet carries: UTF-8 without control characters, at most 65535 bytes (a password: "
                     "any bytes but NUL)");
}

Rule<void> validate_poll_interval_ms(std::optional<std::uint64_t> value) {
  if (!value) return {};
  // The allowed text below writes the bound as 100, so it has to be changed along with
  // kMinPollIntervalMs.
  if (*value < kMinPollIntervalMs) {
    return refused("poll_interval_ms", fmt::format("{}ms is below the minimum poll interval", *value), ">= 100 (ms)");
  }
  return at_most_a_day("poll_interval_ms", *value);
}

// Judges the range as it will be after the write, mixing given and stored bounds. With a stored
// maximum of 50, a request that only sets the minimum to 80 compares 80 with 50 and is refused.
// With nothing stored, a minimum of 120 fails against the fallback of 100.
Rule<void> validate_sim_range(const Change<double>& min, const Change<double>& max, std::optional<double> stored_min,
                              std::optional<double> stored_max) {
  // The plan builder reads an absent lower bound as 0 and an absent upper bound as 100.
  const auto effective = [](const Change<double>& given, std::optional<double> stored, double fallback) {
    if (given.kind == Change<double>::Kind::Set) return given.value;
    // Clearing removes the stored bound, so the fallback counts here and not the stored value.
    if (given.kind == Change<double>::Kind::Cleared) return fallback;
    return stored.value_or(fallback);
  };
  const double lo = effective(min, stored_min, 0.0);
  const double hi = effective(max, stored_max, 100.0);
  // Equal bounds pass.
  if (!(lo > hi)) return {};
  return refused("sim_min",
                 fmt::format("sim_min {} > sim_max {}", text::format_f64_plain(lo), text::format_f64_plain(hi)),
                 "sim_min <= sim_max");
}

// ---- What the device's driver can serve ----

std::optional<std::string> device_protocol(const config::GatewayConfig& config, std::string_view device_id,
                                           const config::PointConfig* except) {
  // A record's protocol wins when it is not blank, and comes back trimmed. Otherwise the first
  // point of the device decides, so the order of points matters if they differ.
  for (const auto& d : config.devices) {
    if (d.device_id == device_id && d.protocol && !text::is_blank(*d.protocol)) {
      return std::string(text::trim(*d.protocol));
    }
  }
  for (const auto& p : config.points) {
    // `except` is compared by address, so it must point into this very configuration; a copy of
    // the point would not be left out.
    if (&p != except && p.device_id == device_id) return p.protocol;
  }
  return std::nullopt;
}

std::optional<FieldProblem> point_protocol_problem(const config::GatewayConfig& config, std::string_view device_id,
                                                   std::string_view protocol, const config::PointConfig* except) {
  const auto own = device_protocol(config, device_id, except);
  // With no record protocol and no other point there is nothing to differ from, so a device's
  // first point is free to choose the protocol.
  if (!own || *own == protocol) return std::nullopt;
  return FieldProblem{"protocol",
                      fmt::format("point protocol {} differs from device {}'s protocol {}: the device would be "
                                  "polled with one protocol for all its points",
                                  Excerpt{protocol}, Excerpt{device_id}, Excerpt{*own}),
                      fmt::format("{} (the device's protocol)", *own)};
}

// The other direction of point_protocol_problem: it tests a new device protocol against the
// existing points and reports the first one that differs.
std::optional<FieldProblem> device_protocol_problem(const config::GatewayConfig& config, std::string_view device_id,
                                                    std::string_view protocol) {
  for (const auto& p : config.points) {
    if (p.device_id != device_id || p.protocol == protocol) continue;
    return FieldProblem{"protocol",
                        fmt::format("device {} has points of protocol {}; it cannot be polled as {} while they are "
                                    "there",
                                    Excerpt{device_id}, Excerpt{p.protocol}, Excerpt{protocol}),
                        fmt::format("{} (its points' protocol); delete its points first to change it", p.protocol)};
  }
  return std::nullopt;
}

std::optional<FieldProblem> point_address_problem(std::string_view protocol, std::string_view point_id, bool derived) {
  // Topic and path rules concern what is fetched from a device, and a derived point fetches
  // nothing.
  if (derived) return std::nullopt;
  if (protocol == "mqtt" && !southbound::is_exact_topic(point_id)) {
    return FieldProblem{"point_id",
                        fmt::format("mqtt topic {} is not one exact topic (`+` and `#` wildcards are not served)",
                                    Excerpt{point_id}),
                        "an exact MQTT topic without `+` / `#` wildcards (one subscription per point)"};
  }
  if (protocol == "http") {
    if (auto path = southbound::validate_json_path_address(point_id, "point_id"); !path) {
      return FieldProblem{"point_id",
                          fmt::format("{} is no JSONPath the HTTP extractor can read: {}", Excerpt{point_id},
                                      cut_echoes(path.error().message(), point_id)),
                          "a JSONPath of member names and whole-number indexes, e.g. $.data.items[2].value"};
    }
  }
  return std::nullopt;
}

namespace {

// The driver's refusal of the point before any traffic, which every poll would skip it for: its
// address (an S7 V100, an MC device number no frame carries, a FINS DM bit), or what its data_type
// asks of it (FINS words past the end of an area, an OPC UA node as text).
std::optional<FieldProblem> driver_read_problem(std::string_view protocol, std::string_view point_id,
                                                const std::optional<std::string>& data_type) {
  // These protocols are not put to the drivers' read check; point_address_problem covers their ids
  // for http and mqtt.
  if (protocol == "http" || protocol == "https" || protocol == "mqtt") return std::nullopt;
  const auto& drivers = *driver::builtin_drivers();
  const std::string id(text::trim(point_id));
  const auto spec = southbound::derive_decode_spec(id, protocol, data_type, std::nullopt);
  // No decode spec means the word or the address could not be read that far, which is not judged
  // here; data_type_problem reports an unknown word.
  if (!spec) return std::nullopt;
  auto read = southbound::check_point_read(drivers, protocol, id, *spec);
  if (read) return std::nullopt;
  // Refused as the address's own type too: the address is at fault, else what the type asks.
  const auto natural = southbound::derive_decode_spec(id, protocol, std::nullopt, std::nullopt);
  // Asks again with the address's own type. If that is refused as well, the address is to blame
  // and point_id is named; if it passes, the requested type is what the driver cannot serve.
  const bool address = !natural || !southbound::check_point_read(drivers, protocol, id, *natural);
  return FieldProblem{address ? "point_id" : "data_type", cut_echoes(read.error().message(), id),
                      address ? fmt::format("an address the {} driver reads", protocol)
                              : fmt::format("a data_type the {} driver reads at {}", protocol, text::Quoted{id})};
}

}  // namespace

std::optional<FieldProblem> address_width_problem(std::string_view protocol, std::string_view point_id,
                                                  const std::optional<std::string>& data_type) {
  // What the driver refuses outright comes first. The rest compares the bytes the type needs with
  // the bytes the address holds, and gives no verdict where either is unknown.
  if (auto problem = driver_read_problem(protocol, point_id, data_type)) return problem;
  if (!data_type || text::is_blank(*data_type)) return std::nullopt;
  // Protocol and address are left empty so that the result reflects the data_type alone.
  const auto spec = southbound::derive_decode_spec("", "", data_type, std::nullopt);
  if (!spec) return std::nullopt;
  const std::size_t need = codec::data_type_size(spec->data_type);
  if (need == 0) return std::nullopt;  // a bit, a bit field or a text reads what the address holds
  std::size_t holds = 0;
  std::string wider;  // an address of the point's area that holds the type, where there is one
  if (protocol == "s7") {
    if (!southbound::PointAddressParser::parse(point_id)) return std::nullopt;
    const auto natural = southbound::natural_data_type(protocol, point_id).type;
    // A bit travels as one byte 0 or 1.
    holds = natural == codec::DataType::Bool ? 1 : codec::data_type_size(natural.value_or(codec::DataType::Uint16));
  } else if (protocol == "mc" || protocol == "fins") {
    // A bit (an MC M, X or Y device, a FINS CIO0.3) travels as one byte 0 or 1.
    southbound::DevicePlan plan;
    // Only the protocol is filled in, because the plan serves just to resolve this one address.
    plan.protocol = std::string(protocol);
    const auto address =
        southbound::point_read_address(plan, std::string(text::trim(point_id)), *driver::builtin_drivers());
    // Only bit addresses are narrowed here. A word address is left to the driver check above.
    if (!address || !address->bit) return std::nullopt;
    holds = 1;
  } else if (protocol == "ads") {
    auto address = driver::ads::parse_address(point_id);
    // The pointer leads into `address`, which has to stay in scope. It is null when parsing failed
    // or gave something other than a memory range.
    const auto* range = address ? std::get_if<driver::ads::MemoryRange>(&*address) : nullptr;
    if (range == nullptr) return std::nullopt;  // a symbol is as wide as the controller says
    holds = range->size;
    // A copy of the range resized to what the type needs, so that the message can offer it: a
    // 2-byte range asked for float32 is shown again with 4 bytes.
    driver::ads::MemoryRange fitting = *range;
    fitting.size = static_cast<std::uint32_t>(need);
    wider = fmt::format("; {} holds {}", driver::ads::address_text(fitting), need);
  }
  // Zero means the width is unknown. A type smaller than the address is accepted.
  if (holds == 0 || need <= holds) return std::nullopt;
  return FieldProblem{"data_type",
                      fmt::format("data_type {} takes {} bytes; {} holds {}{}", text::Quoted{text::trim(*data_type)},
                                  need, text::Quoted{point_id}, holds, wider),
                      fmt::format("a data_type of at most {} bytes for {} (a wider type needs an address that "
                                  "holds it)",
                                  holds, text::Quoted{point_id})};
}

// ---- Point content ----

Rule<void> as_rule(std::optional<FieldProblem> problem) {
  // The bridge from a check to a route's reply: no problem becomes success, a problem becomes the
  // 400 with its three texts.
  if (!problem) return {};
  return refused(problem->field, problem->reason, problem->allowed);
}

FieldProblem unknown_device_problem(std::string_view device_id) {
  return FieldProblem{"device_id", fmt::format("unknown device {}", Excerpt{device_id}),
                      "device registered in [[devices]] or having existing [[points]] rows"};
}

std::optional<FieldProblem> id_problem(std::string_view field, std::string_view id, std::string_view what) {
  // `what` goes to the rule as the noun for its message, while `field` names the request member at
  // fault.
  auto problem = config::id_rule_problem(id, what);
  if (!problem) return std::nullopt;
  return FieldProblem{std::string(field), std::move(*problem), std::string(config::kIdRuleAllowed)};
}

std::optional<FieldProblem> data_type_problem(const std::optional<std::string>& data_type) {
  // Blank stands for the address's default and passes, as in the other checks of this field.
  if (!data_type || text::is_blank(*data_type)) return std::nullopt;
  // The plan builder's own reading of the word; no protocol, so only the word is judged.
  if (southbound::derive_decode_spec("", "", data_type, std::nullopt)) return std::nullopt;
  return FieldProblem{"data_type", fmt::format("unknown data_type {}", Excerpt{*data_type}),
                      "bool | int8 | int16 | int32 | int64 | uint8 | uint16 | uint32 | uint64 | float32 | float64 | "
                      "bits (empty: the address's default)"};
}

std::optional<FieldProblem> shown_type_problem(std::string_view protocol, bool derived,
                                               const std::optional<std::string>& data_type) {
  if (!data_type || text::is_blank(*data_type)) return std::nullopt;
  const auto type = codec::parse_data_type(*data_type);
  // An unknown word is passed over, since data_type_problem has refused it earlier in
  // point_content_problem.
  if (!type) return std::nullopt;
  constexpr std::string_view kNumberTypes =
      "bool | int8 | int16 | int32 | int64 | uint8 | uint16 | uint32 | uint64 | float32 | float64 (empty: the "
      "address's default, or the number as it is)";
  if (*type == codec::DataType::Text) {
    return FieldProblem{"data_type",
                        fmt::format("data_type {} holds no number, and a point's value is one: the point would be BAD "
                                    "at every poll",
                                    text::Quoted{text::trim(*data_type)}),
                        std::string(kNumberTypes)};
  }
  // These points deliver a finished number, so there is no device memory to take bits from. Text
  // is refused above for every protocol, while Bits is refused only here.
  const bool number = derived || protocol == "http" || protocol == "https" || protocol == "mqtt";
  if (number && *type == codec::DataType::Bits) {
    return FieldProblem{"data_type",
                        fmt::format("data_type {} takes bits out of device memory, and this point's value is a number "
                                    "{}: the point would be BAD at every poll",
                                    text::Quoted{text::trim(*data_type)},
                                    derived ? "its formula computes" : "its device answers as such"),
                        std::string(kNumberTypes)};
  }
  return std::nullopt;
}

std::optional<FieldProblem> byte_order_problem(const std::optional<std::string>& byte_order) {
  if (!byte_order || text::is_blank(*byte_order)) return std::nullopt;
  // The data_type is left out, so only the byte order can make the spec fail.
  if (southbound::derive_decode_spec("", "", std::nullopt, byte_order)) return std::nullopt;
  return FieldProblem{"byte_order", fmt::format("unknown byte_order {}", Excerpt{*byte_order}),
                      "ABCD | CDAB | BADC | DCBA (empty: ABCD)"};
}

// Three stages, each relying on the one before: the expression compiles, its references resolve,
// and the engine builds over every formula in `config`. The last stage needs `config` to hold the
// point as it will be saved; without it, cycles through the new formula would go unseen.
std::optional<FieldProblem> formula_problem(const config::GatewayConfig& config, const config::PointConfig& point) {
  if (!point.formula || text::is_blank(*point.formula)) return std::nullopt;
  const formula::FormulaLimits limits;
  const std::string allowed =
      fmt::format("an expression over numbers, [point] references to configured points ([point_id] or "
                  "[device_id/point_id]) and the functions {}",
                  formula::allowed_functions());
  // Trimmed once here; this same text is compiled, compared with the collected definitions and
  // quoted in the messages. It views the point's own string.
  const std::string_view expression = text::trim(*point.formula);
  auto compiled = formula::compile_expr(expression, limits);
  if (!compiled) return FieldProblem{"formula", compiled.error().to_string(), allowed};
  // Each reference as the data plane resolves it: one that leads to no point never receives a
  // value, and one that several other devices could mean would read none of them. The point's own
  // definition among every formula's says so when the data plane evaluates it: a walk over a
  // plant's points less.
  auto all = formula::defs_from_points(config.points);
  const std::string key = formula::point_key(point.device_id, point.point_id);
  // Key and expression both have to match. If `config` still holds an older formula for this
  // point, the problems collected for it say nothing about the new one, and the references are
  // resolved by hand below.
  const bool evaluated = std::any_of(all.defs.begin(), all.defs.end(), [&](const formula::FormulaDef& d) {
    return d.point_id == key && d.expression == expression;
  });
  std::optional<formula::ReferenceProblem> unresolved;
  if (evaluated) {
    for (auto& problem : all.problems) {
      if (problem.device_id == point.device_id && problem.point_id == point.point_id) {
        unresolved = std::move(problem);
        break;
      }
    }
  } else {
    const formula::PointNames names(config.points, compiled->refs);
    for (const auto& ref : compiled->refs) {
      auto resolved = names.resolve(point.device_id, ref);
      // An empty key is an unresolved reference. Its candidates tell the two cases apart: none
      // means the name is unknown, some mean it is ambiguous. The first failing reference ends the
      // search.
      if (resolved.key.empty()) {
        unresolved = formula::ReferenceProblem{point.device_id, point.point_id, ref, std::move(resolved.candidates)};
        break;
      }
    }
  }
  if (unresolved && unresolved->candidates.empty()) {
    return FieldProblem{"formula",
                        fmt::format("formula {} references {}, which no configured point is named",
                                    Excerpt{expression}, Excerpt{unresolved->written}),
                        allowed};
  }
  // Only ambiguous references get this far, as the branch above has returned for an empty
  // candidate list.
  if (unresolved) {
    std::string candidates;
    for (const auto& c : unresolved->candidates) {
      if (!candidates.empty()) candidates += ", ";
      text::append_quoted(candidates, c);
    }
    return FieldProblem{"formula",
                        fmt::format("formula {} references {}, which could mean any of {}; name one as "
                                    "[device/point]",
                                    Excerpt{expression}, Excerpt{unresolved->written}, candidates),
                        allowed};
  }
  // The whole engine as the data plane builds it (cycles, chain depth); formulas that do not
  // compile are left out, as the engine itself skips them.
  std::vector<formula::FormulaDef> defs;
  // Definitions are moved out of `all`, so its use for references has to be finished by now.
  for (auto& def : all.defs) {
    if (formula::compile_expr(def.expression, limits)) defs.push_back(std::move(def));
  }
  // The build covers the whole plant, so a cycle or an overlong chain among other points is
  // reported against this point as well.
  auto engine = formula::FormulaEngine::build(std::move(defs), limits);
  if (!engine) return FieldProblem{"formula", engine.error().to_string(), allowed};
  return std::nullopt;
}

std::optional<FieldProblem> point_content_problem(const config::GatewayConfig& config,
                                                  const config::PointConfig& point) {
  // The word comes first because the width and shown-type checks stay silent on one they cannot
  // read. Only the first problem is reported.
  if (auto problem = data_type_problem(point.data_type)) return problem;
  // A derived point has no device address, so width and driver checks do not apply to it.
  if (point.point_type != "derived") {
    if (auto problem = address_width_problem(point.protocol, point.point_id, point.data_type)) return problem;
  }
  if (auto problem = shown_type_problem(point.protocol, point.point_type == "derived", point.data_type)) {
    return problem;
  }
  if (auto problem = byte_order_problem(point.byte_order)) return problem;
  return formula_problem(config, point);
}

// ---- Danger-confirmation body ----

const record::Table<DangerTrio>& record_table(std::type_identity<DangerTrio>) {
  // Built on the first call and shared afterwards. The type_identity parameter carries no data; it
  // selects this overload for DangerTrio.
  static const record::Table<DangerTrio> t{"DangerTrio",
                                           {record::field<&DangerTrio::reason>("reason"),
                                            record::field<&DangerTrio::note>("note"),
                                            record::field<&DangerTrio::confirm>("confirm")}};
  return t;
}

std::expected<DangerTrio, std::string> decode_danger_body(std::string_view body) {
  // Answers the decoder's message as plain text, so both callers below can put it in their own
  // reply.
  auto decoded = record::decode_json<DangerTrio>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

boost::asio::awaitable<std::expected<DangerTrio, mgmt::Response>> parse_danger_body(
    std::shared_ptr<mgmt::MgmtState> state, std::string actor, mgmt::OpsAction action, std::string body) {
  auto decoded = decode_danger_body(body);
  if (decoded) co_return std::move(*decoded);
  // Refusing here includes the audit record, so the caller returns the reply as it is and must not
  // record it again. The strings arrive by value because the coroutine can suspend.
  auto refused = co_await refuse_malformed_body(std::move(state), std::move(actor), action, std::move(decoded.error()),
                                                "object {reason?, note?, confirm?} (all optional)");
  co_return std::unexpected(std::move(refused));
}

// The variant for callers that do not wait here: nothing is audited, and the Refusal carries the
// audit text along with the reply.
std::expected<DangerTrio, Refusal> read_danger_body(std::string_view body) {
  auto decoded = decode_danger_body(body);
  if (decoded) return std::move(*decoded);
  return std::unexpected(malformed_body(decoded.error(), "object {reason?, note?, confirm?} (all optional)"));
}

// ---- Shared helpers ----

std::optional<std::size_t> find_point(const config::GatewayConfig& config, std::string_view device_id,
                                      std::string_view point_id) {
  // Answers an index, so the caller can edit the point in its own copy of the configuration. Both
  // ids are compared exactly and the first match counts.
  for (std::size_t i = 0; i < config.points.size(); ++i) {
    if (config.points[i].device_id == device_id && config.points[i].point_id == point_id) return i;
  }
  return std::nullopt;
}

bool device_exists(const config::GatewayConfig& config, std::string_view device_id) {
  for (const auto& d : config.devices) {
    if (d.device_id == device_id) return true;
  }
  // A device without a record still exists as long as a point names it.
  for (const auto& p : config.points) {
    if (p.device_id == device_id) return true;
  }
  return false;
}

// Makes blank and absent the same and trims the rest, so no empty text gets stored.
std::optional<std::string> non_empty_opt(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Undoes the masking of the views when a client sends back what it read. A secret that still shows
// the mask gets its stored value again, and a new value passes through.
CustomMap restore_masked_secrets(CustomMap given, const std::optional<CustomMap>& stored) {
  for (auto it = given.begin(); it != given.end();) {
    // The mask counts only under a secret key; the same text under another key is an ordinary
    // value and is kept.
    if (it->second != config::kMaskedSecret || !config::is_secret_key(it->first)) {
      ++it;
      continue;
    }
    const std::string* kept = nullptr;
    if (stored) {
      const auto found = stored->find(it->first);
      if (found != stored->end()) kept = &found->second;
    }
    if (kept != nullptr) {
      it->second = *kept;
      ++it;
    } else {
      // With nothing stored, the key is dropped; otherwise the mask itself would be saved as the
      // secret. erase() returns the next element, so this branch must not advance again.
      it = given.erase(it);
    }
  }
  return given;
}

std::optional<FieldProblem> astray_endpoint_problem(const config::GatewayConfig& config, const std::string& device_id,
                                                    std::string_view protocol, std::string_view given,
                                                    const config::PointConfig* except) {
  // Leaving out `except` keeps an edited point from being measured against its own old endpoint.
  const auto reached = southbound::device_connection_endpoint(config, device_id, except);
  // A device without a known endpoint accepts whatever is given, and edge spaces make no
  // difference.
  if (!reached || text::is_blank(*reached) || text::trim(*reached) == text::trim(given)) return std::nullopt;
  return FieldProblem{
      "endpoint",
      fmt::format("endpoint {} is not the device endpoint {} of device {}: a device is read and written at one "
                  "endpoint",
                  text::Quoted{config::shown_endpoint(protocol, given)},
                  text::Quoted{config::shown_endpoint(protocol, *reached)}, text::Quoted{device_id}),
      "empty (the point follows its device) or the device's endpoint; change the device's endpoint to move all its "
      "points"};
}

std::optional<std::string> restore_masked_endpoint(const std::optional<std::string>& given,
                                                   const std::optional<std::string>& stored, std::string_view protocol) {
  if (!given || !stored) return given;
  const auto trimmed = text::trim(*given);
  // Compares with the form in which the stored endpoint is shown. An unchanged field therefore
  // keeps the stored text with its password, and every edit is taken literally.
  return trimmed == config::shown_endpoint(protocol, *stored) ? stored : given;
}

namespace {

const config::DeviceConfig* device_record(const config::GatewayConfig& config, std::string_view device_id) {
  const auto it = std::find_if(config.devices.begin(), config.devices.end(),
                               [&](const config::DeviceConfig& d) { return d.device_id == device_id; });
  return it == config.devices.end() ? nullptr : &*it;
}

// A missing record, missing settings and a missing key all read as absent, so before and after can
// be compared without further tests.
std::optional<std::string> custom_text(const config::DeviceConfig* device, std::string_view key) {
  if (device == nullptr || !device->custom) return std::nullopt;
  return southbound::text_setting(*device->custom, key);
}

}  // namespace

// Lists the changes that could let a script send the device's secrets somewhere new. Removing a
// script or a host adds nothing to the list.
std::vector<std::string> script_target_changes(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                               std::string_view device_id) {
  std::vector<std::string> changes;
  // The protocol after the change decides, so a device that becomes an HTTP device is examined as
  // well.
  if (!southbound::is_http_protocol(device_protocol(after, device_id).value_or(""))) return changes;
  const config::DeviceConfig* was = device_record(before, device_id);
  const config::DeviceConfig* now = device_record(after, device_id);
  // The post script reads what the pre script keeps in the device's variables.
  for (const std::string_view key : {"http_pre_script", "http_post_script"}) {
    const auto script_then = custom_text(was, key);
    const auto script_now = custom_text(now, key);
    if (script_now && script_now != script_then) {
      changes.push_back(fmt::format("{} {}", script_then ? "changed" : "new", key));
    }
  }
  // Read as the script engine reads the list: a respelled entry names no new host.
  script::ScriptTargets listed;
  // Without an earlier list this stays empty, so each entry of the new list counts as added.
  if (const auto then = custom_text(was, script::kAllowListKey)) listed.listed = script::parse_allow_list(*then);
  if (const auto list = custom_text(now, script::kAllowListKey)) {
    const auto entries = script::parse_allow_list(*list);
    // One entry that the old list does not cover is enough; reordering or shortening the list
    // reports nothing.
    if (std::any_of(entries.begin(), entries.end(), [&](const script::HostPort& entry) {
          return !script::is_listed_target(listed, entry.host, entry.port);
        })) {
      changes.push_back("new script_http_allow entry");
    }
  }
  return changes;
}

// Refuses a change that would send stored secrets to a target they were not entered for. It needs
// a reason, a moved endpoint or a script change, and at least one secret the request does not give
// again.
std::optional<FieldProblem> stranded_secrets_problem(const config::GatewayConfig& before,
                                                     const config::GatewayConfig& after, std::string_view device_id,
                                                     const std::optional<CustomMap>& given, std::string_view field) {
  const auto from = southbound::device_connection_endpoint(before, device_id);
  const auto to = southbound::device_connection_endpoint(after, device_id);
  // Both sides must have an endpoint. Giving a device its first one, or taking the last one away,
  // is not a move.
  const bool moved = from && to && !config::same_target(*from, *to);
  // A move is reason enough, so script changes are worked out only when there is none.
  const std::vector<std::string> scripted = moved ? std::vector<std::string>{}
                                                  : script_target_changes(before, after, device_id);
  if (!moved && scripted.empty()) return std::nullopt;
  const config::DeviceConfig* device = device_record(after, device_id);
  if (device == nullptr || !device->custom) return std::nullopt;
  const std::string protocol = device_protocol(after, device_id).value_or("");
  if (!config::sends_credentials(protocol)) return std::nullopt;
  std::vector<std::string_view> stranded;
  for (const auto& [key, value] : *device->custom) {
    if (!config::is_secret_key(key) || text::is_blank(value)) continue;
    // The empty iterator is only a placeholder for a request without `custom`; the next line tests
    // `given` before comparing it.
    const auto again = given ? given->find(key) : CustomMap::const_iterator{};
    // Only a real value counts as given again. A mask sent back shows that the client does not
    // know the secret, so the key stays stranded, as does one left out of the request.
    if (given && again != given->end() && again->second != config::kMaskedSecret) continue;
    stranded.push_back(key);
  }
  if (stranded.empty()) return std::nullopt;
  const std::string keys = fmt::format("`{}`", fmt::join(stranded, "`, `"));
  if (!moved) {
    // The message names keys and changes but no values, and so does the one for a move, which
    // passes both endpoints through shown_endpoint.
    return FieldProblem{
        std::string(field),
        fmt::format("the change gives device {} a script or script target its stored {} were not given for ({}), "
                    "where a script could send them; give them again in `custom` together with the change, or remove "
                    "them",
                    Excerpt{device_id}, keys, fmt::join(scripted, ", ")),
        "stored credentials stay with the pre script and script hosts they were given with"};
  }
  return FieldProblem{
      std::string(field),
      fmt::format("the change moves device {} from {} to {}, while its stored {} were given for the old target; give "
                  "them again in `custom` together with the new endpoint, or remove them",
                  Excerpt{device_id}, Excerpt{config::shown_endpoint(protocol, *from)},
                  Excerpt{config::shown_endpoint(protocol, *to)}, keys),
      "stored credentials stay with the scheme, host and port they were given for"};
}

// Answers the principal or a finished refusal. A request without a valid principal is refused
// without an audit record, as there is no actor to name; a missing permission is recorded under
// the principal's name first.
boost::asio::awaitable<std::expected<rbac::Principal, mgmt::Response>> authorize(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request, auth_jwt::Permission permission,
    mgmt::OpsAction action) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return std::unexpected(rbac::auth_error_response(principal.error()));
  auto rejection = rbac::require(*principal, permission);
  // The test reads backwards: an empty `rejection` means the permission is held.
  if (!rejection) co_return std::move(*principal);
  co_await write_audit_record(state, principal->sub, action, false, "denied", rejection->to_string());
  co_return std::unexpected(rbac::auth_error_response(*rejection));
}

boost::asio::awaitable<mgmt::Response> refuse(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                              mgmt::OpsAction action, std::string detail, mgmt::Response reply) {
  // Awaited before the reply is returned, so the client gets its answer after the audit step has
  // finished.
  co_await write_audit_record(std::move(state), std::move(actor), action, true, "bad_request", std::move(detail));
  co_return reply;
}

boost::asio::awaitable<mgmt::Response> refuse_malformed_body(std::shared_ptr<mgmt::MgmtState> state,
                                                             std::string actor, mgmt::OpsAction action,
                                                             std::string error, std::string_view shape) {
  // The reply is built before the audit write suspends, so the view `shape` is not needed
  // afterwards. `error` goes into both texts, worded differently for client and audit.
  auto reply = validation_failed_response("body", fmt::format("malformed JSON: {}", error), shape);
  co_await write_audit_record(std::move(state), std::move(actor), action, true, "bad_request",
                              fmt::format("malformed json body: {}", error));
  co_return reply;
}

Refusal malformed_body(std::string_view error, std::string_view shape) {
  // The same two wordings as refuse_malformed_body, handed back as a pair so that the caller can
  // audit later.
  return Refusal{fmt::format("malformed json body: {}", error),
                 validation_failed_response("body", fmt::format("malformed JSON: {}", error), shape)};
}

Refusal unknown_id(std::string_view noun, std::string_view id, std::string_view kind) {
  const Excerpt quoted{id};
  // The audit text uses `kind` when there is one and falls back to `noun`; the 404 reply uses
  // `noun` in both cases.
  return Refusal{fmt::format("unknown {} {}", kind.empty() ? noun : kind, quoted),
                 mgmt::not_found_response(fmt::format("{} {} not found", noun, quoted))};
}

boost::asio::awaitable<mgmt::Response> refuse(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                              mgmt::OpsAction action, Refusal refusal) {
  // The detail goes to the audit record and the reply stays in `refusal` until that write is done.
  co_await write_audit_record(std::move(state), std::move(actor), action, true, "bad_request",
                              std::move(refusal.detail));
  co_return std::move(refusal.reply);
}

boost::asio::awaitable<std::expected<std::uint64_t, mgmt::Response>> commit_and_announce(
    std::shared_ptr<mgmt::MgmtState> state, config::GatewayConfig next, std::string actor, mgmt::OpsAction action,
    std::string summary) {
  auto committed =
      co_await mgmt::persist_config_and_reply(state, std::move(next), std::move(actor), action, std::move(summary));
  // Announced only after the configuration was persisted, with the version that came back; a
  // failed commit returns its reply and publishes nothing.
  if (committed) state->publish_event(mgmt::ConfigReloaded{*committed});
  co_return committed;
}

mgmt::Response versioned_reply(unsigned status, nlohmann::json body, std::uint64_t version) {
  // The body has to be an object or null, since nlohmann::json throws when a string key is applied
  // to another type. The version goes out as text in the body and as a number on the reply, and
  // both must stay the same.
  body["config_version"] = std::to_string(version);
  auto reply = mgmt::json_response(status, body);
  reply.config_version = version;
  return reply;
}

}  // namespace brenvo::mgmt::devices
