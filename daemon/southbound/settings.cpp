// Readers of the device protocol settings and the checks shared by their users.
#include "daemon/southbound/settings.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/southbound/simulate.hpp"

namespace brenvo::southbound {

namespace {

// The pointer leads into the map's own string, so it holds only while `custom` lives and the entry
// stays unchanged. Null means a missing key alone; a blank value still gives a pointer, which lets
// present_text tell the two apart.
const std::string* raw_value(const CustomMap& custom, std::string_view key) {
  const auto it = custom.find(std::string(key));
  return it == custom.end() ? nullptr : &it->second;
}

// An optional '+' then decimal digits within T, after trimming; anything else is the default.
template <typename T>
T number_setting(const CustomMap& custom, std::string_view key, T fallback) {
  const std::string* value = raw_value(custom, key);
  if (value == nullptr) return fallback;
  // A number outside T does not wrap: "256" for a std::uint8_t setting such as dest_node gives its
  // default 0.
  const auto parsed = text::parse_int<T>(text::trim(*value));
  return parsed ? *parsed : fallback;
}

// Present (possibly empty) whenever the key is.
std::optional<std::string> present_text(const CustomMap& custom, std::string_view key) {
  const std::string* value = raw_value(custom, key);
  if (value == nullptr) return std::nullopt;
  return std::string(text::trim(*value));
}

// Common wording for the refusals of validate_json_path_address, which passes the address as it
// received it, before trimming.
std::string dotted_index_error(std::string_view label, std::string_view address,
                               std::string_view what) {
  return fmt::format("southbound poll: {} address {} {}", text::Quoted{label},
                     text::Quoted{address}, what);
}

}  // namespace

std::optional<std::string> text_setting(const CustomMap& custom, std::string_view key) {
  auto value = present_text(custom, key);
  // Folds a blank value into a missing key, so that callers have one unset state to handle;
  // readers that must keep the two apart call present_text.
  if (value && value->empty()) return std::nullopt;
  return value;
}

FinsSettings fins_settings_from_custom(const CustomMap& custom) {
  FinsSettings s;
  s.source_node = number_setting<std::uint8_t>(custom, "source_node", 1);
  s.dest_node = number_setting<std::uint8_t>(custom, "dest_node", 0);
  // The assignment also runs for a blank value, so "udp" survives only when the key is missing.
  if (auto transport = present_text(custom, "transport")) {
    s.transport = text::to_ascii_lower(*transport);
  }
  return s;
}

AdsSettings ads_settings_from_custom(const CustomMap& custom) {
  return AdsSettings{.ams_net_id = present_text(custom, "ams_net_id"),
                     .ams_port = number_setting<std::uint16_t>(custom, "ams_port", 851)};
}

S7Settings s7_settings_from_custom(const CustomMap& custom) {
  return S7Settings{.rack = number_setting<std::uint8_t>(custom, "rack", 0),
                    .slot = number_setting<std::uint8_t>(custom, "slot", 0)};
}

HttpDeviceSettings default_http_settings() { return HttpDeviceSettings{}; }

HttpDeviceSettings http_settings_from_custom(const CustomMap& custom) {
  HttpDeviceSettings s;
  s.auth = text::to_ascii_lower(present_text(custom, "auth").value_or(""));
  s.token = present_text(custom, "token").value_or("");
  if (const std::string* header = raw_value(custom, "header")) {
    std::string_view rest = *header;
    // One pass for each ';'-separated piece, split at its first colon. "X-A: 1; ;B;:x;X-C: a:b"
    // gives X-A = "1" and X-C = "a:b": a piece without a colon or without a name is skipped, and a
    // value keeps its later colons but cannot hold a ';'.
    while (true) {
      const std::size_t semi = rest.find(';');
      // Without a further ';', `semi` is npos and substr takes all that is left, so the last piece
      // needs no terminator.
      const std::string_view piece = text::trim(rest.substr(0, semi));
      const std::size_t colon = piece.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = text::trim(piece.substr(0, colon));
        if (!name.empty()) {
          s.headers.emplace_back(std::string(name), std::string(text::trim(piece.substr(colon + 1))));
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  // The comparison can be exact because `auth` was lowered above. The Authorization header goes
  // after the configured ones.
  if (!s.token.empty() && s.auth == "basic") {
    // `user:password` goes Base64-encoded, as the scheme wants it. Base64 has no colon and the
    // credentials always one, so a token without it is the encoded form itself, as configurations
    // made before the gateway encoded it hold it.
    const bool plain = s.token.find(':') != std::string::npos;
    s.headers.emplace_back("Authorization", fmt::format("Basic {}", plain ? text::base64_encode(s.token) : s.token));
  } else if (!s.token.empty()) {
    // Reached for an empty `auth` too, so a token alone is enough to send it as a Bearer token.
    s.headers.emplace_back("Authorization", fmt::format("Bearer {}", s.token));
  }
  // One setting replaces both methods; without it, or with a blank one, reads stay GET and writes
  // POST.
  if (auto method = text_setting(custom, "http_method")) {
    s.read_method = text::to_ascii_upper(*method);
    s.write_method = s.read_method;
  }
  // Milliseconds beyond the duration's range mean "practically never"; saturate instead of wrapping.
  const std::uint64_t timeout_ms = number_setting<std::uint64_t>(custom, "http_timeout_ms", 3000);
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit has to be applied before the cast: 9223372036854775808 would turn negative, and
  // becomes 9223372036854775807 instead. Text beyond std::uint64_t does not parse and has already
  // given 3000.
  s.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kMaxMs)));
  s.pre_script = text_setting(custom, "http_pre_script");
  s.post_script = text_setting(custom, "http_post_script");
  s.script_http_allow = text_setting(custom, "script_http_allow");
  return s;
}

// Blank values are kept as empty strings because opcua_auth_method decides by presence: a
// `username` key with nothing in it still counts as a request for authentication.
OpcUaSettings opcua_settings_from_custom(const CustomMap& custom) {
  return OpcUaSettings{.security_policy = present_text(custom, "security_policy"),
                       .username = present_text(custom, "username"),
                       .password = present_text(custom, "password")};
}

ModbusSettings modbus_settings_from_custom(const CustomMap& custom) {
  return ModbusSettings{.unit_id = text_setting(custom, "unit_id"),
                        .max_outstanding = text_setting(custom, "max_outstanding")};
}

// Letter case is ignored but white space is not, so " basic" is invalid here;
// http_settings_from_custom has already trimmed both texts it reads.
bool http_auth_is_valid(std::string_view auth, std::string_view token) {
  if (auth.empty() || text::eq_ignore_ascii_case(auth, "none")) return true;
  if (text::eq_ignore_ascii_case(auth, "basic") || text::eq_ignore_ascii_case(auth, "bearer")) {
    return !token.empty();
  }
  return false;
}

std::optional<std::string> opcua_auth_method(const OpcUaSettings& settings) {
  // Only a missing policy becomes "none". A blank one stays empty, matches nothing below and is
  // returned as a present, empty text, which callers must not take for anonymous access.
  const std::string policy = settings.security_policy.value_or("none");
  if (text::eq_ignore_ascii_case(policy, "none")) {
    // Either credential alone is enough to leave anonymous access, even an empty one.
    if (!settings.username && !settings.password) return std::nullopt;
    return "username";
  }
  return policy;
}

Result<std::uint8_t> modbus_unit_id(std::string_view device_id, std::string_view protocol,
                                    const std::optional<ModbusSettings>& settings) {
  if (!settings || !settings->unit_id) return kDefaultModbusUnitId;
  const bool rtu = text::eq_ignore_ascii_case(text::trim(protocol), "modbus-rtu");
  // The range follows the protocol: "0" and "248" pass for modbus-tcp and are refused for
  // modbus-rtu. Any protocol word other than modbus-rtu gets the TCP range and is called
  // modbus-tcp in the message.
  const std::uint32_t low = rtu ? 1 : 0;
  const std::uint32_t high = rtu ? 247 : 255;
  const auto value = text::parse_int<std::uint32_t>(*settings->unit_id);
  // The range check comes first, so the narrowing cast cannot lose bits: `high` is at most 255.
  if (value && *value >= low && *value <= high) return static_cast<std::uint8_t>(*value);
  return fail(ErrorKind::ConfigError,
              fmt::format("southbound poll: device {} ({}) has an invalid unit_id {} (expected a "
                          "whole number {}-{}); collection refused (fail-closed)",
                          device_id, rtu ? "modbus-rtu" : "modbus-tcp",
                          text::Quoted{*settings->unit_id}, low, high));
}

Result<std::uint32_t> modbus_max_outstanding(std::string_view device_id, std::string_view protocol,
                                             const std::optional<ModbusSettings>& settings) {
  if (!settings || !settings->max_outstanding) return 1;
  const bool rtu = text::eq_ignore_ascii_case(text::trim(protocol), "modbus-rtu");
  // With a ceiling of 1, the only value RTU accepts is 1: "4" returns 4 for modbus-tcp and is an
  // error for modbus-rtu, not lowered to 1.
  const std::uint32_t high = rtu ? 1 : kMaxModbusOutstanding;
  const auto value = text::parse_int<std::uint32_t>(*settings->max_outstanding);
  if (value && *value >= 1 && *value <= high) return *value;
  return fail(ErrorKind::ConfigError,
              fmt::format("southbound poll: device {} ({}) has an invalid max_outstanding {} "
                          "(expected {}); collection refused (fail-closed)",
                          device_id, rtu ? "modbus-rtu" : "modbus-tcp",
                          text::Quoted{*settings->max_outstanding},
                          rtu ? "1: RTU frames carry no transaction id"
                              : fmt::format("a whole number 1-{}", high)));
}

// Copies the path character by character and rewrites each bracketed index as a dotted segment;
// the first malformed index ends the translation with an error. Names between the dots are not
// checked.
Result<std::string> validate_json_path_address(std::string_view address, std::string_view label) {
  const std::string_view trimmed = text::trim(address);
  if (trimmed.empty() || trimmed[0] != '$') {
    return fail(ErrorKind::ConfigError,
                dotted_index_error(label, address,
                                   "is not a JSONPath (must start with '$', e.g. $.data.temperature)"));
  }
  // All leading dots are dropped, so "$.a" and "$a" both give "a", while "$" and "$." leave
  // nothing and are refused.
  std::string_view rest = trimmed.substr(1);
  while (!rest.empty() && rest[0] == '.') rest.remove_prefix(1);
  if (rest.empty()) {
    return fail(ErrorKind::ConfigError,
                dotted_index_error(label, address, "has an empty path after '$'"));
  }
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '[') {
      out.push_back(rest[i]);
      continue;
    }
    std::size_t close = i + 1;
    // Besides ']', the scan stops at characters that cannot belong to an index, so a missing
    // bracket is not hidden by a later one: in "$.a[1.b[2]" it stops at the '.' after 1 and
    // reports the first bracket as unclosed.
    while (close < rest.size() && rest[close] != ']' && rest[close] != '$' && rest[close] != '.' &&
           rest[close] != '[') {
      ++close;
    }
    if (close >= rest.size() || rest[close] != ']') {
      return fail(ErrorKind::ConfigError,
                  dotted_index_error(label, address,
                                     fmt::format("has an unclosed array index at byte {}", i)));
    }
    const std::string_view inside = rest.substr(i + 1, close - i - 1);
    // Only unsigned whole numbers pass, with white space around them allowed: "[ 2 ]" is index 2,
    // while "[*]", "[-1]" and "['k']" are refused.
    const auto index = text::parse_int<std::uint64_t>(text::trim(inside));
    if (!index) {
      return fail(ErrorKind::ConfigError,
                  dotted_index_error(label, address,
                                     fmt::format("has a non-integer array index [{}]", inside)));
    }
    // The parsed number is written, not the text between the brackets, so "[+2]" becomes ".2".
    fmt::format_to(std::back_inserter(out), ".{}", *index);
    // The loop's own increment then steps past the ']'. In "data.items[2].value" the bracket opens
    // at 10 and closes at 12; ".2" is appended and copying resumes at 13 with ".value".
    i = close;
  }
  return out;
}

std::string mqtt_client_id(std::string_view device_id, std::string_view client_id) {
  const std::string_view trimmed = text::trim(client_id);
  // Built from the device id, the default differs between devices with different ids; an MQTT
  // broker ends an existing session when another client connects under the same client id.
  if (trimmed.empty()) return fmt::format("brenvo-sb-{}", device_id);
  return std::string(trimmed);
}

// An empty result means an unknown word, never a missing setting, which gives random.
std::optional<SimMode> sim_mode_name(const std::optional<std::string>& sim_mode) {
  if (!sim_mode || text::is_blank(*sim_mode)) return SimMode::random;
  const std::string word = text::to_ascii_lower(text::trim(*sim_mode));
  if (word == "random") return SimMode::random;
  if (word == "fixed") return SimMode::fixed;
  if (word == "ramp") return SimMode::ramp;
  return std::nullopt;
}

std::expected<SimSettings, std::string> validate_sim_config(
    const std::optional<std::string>& sim_mode, std::optional<double> sim_min,
    std::optional<double> sim_max, std::optional<std::uint32_t> sim_dec) {
  const auto mode = sim_mode_name(sim_mode);
  if (!mode) {
    // Dereferencing `sim_mode` is valid here: sim_mode_name gives no mode only for text that is
    // present and not blank.
    return std::unexpected(fmt::format("unknown sim_mode {} (supported: random | fixed | ramp)",
                                       text::Quoted{*sim_mode}));
  }
  // Each bound gets its default on its own, so a sim_min of 150 without a sim_max meets 100 and is
  // refused below.
  const double lo = sim_min.value_or(0.0);
  const double hi = sim_max.value_or(100.0);
  // Must precede the order check: a comparison with NaN is false, so `lo > hi` would let it
  // through.
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    return std::unexpected(fmt::format("sim_min / sim_max must be finite numbers (got min={}, max={})",
                                       text::format_f64_plain(lo), text::format_f64_plain(hi)));
  }
  // Equal bounds are allowed and make a constant point in any mode.
  if (lo > hi) {
    return std::unexpected(fmt::format("sim_min ({}) must not exceed sim_max ({})",
                                       text::format_f64_plain(lo), text::format_f64_plain(hi)));
  }
  // More than 6 decimals are lowered to 6 without an error. `data_type` stays unset, since this
  // function is not given one.
  const SimSettings settings{.sim_min = lo,
                             .sim_max = hi,
                             .decimals = std::min<std::uint32_t>(sim_dec.value_or(2), 6),
                             .mode = *mode};
  // Comes last because sim_values_stay_finite relies on ordered bounds. Finite bounds alone are
  // not enough: in random mode, -1e308 to 1e308 has a span of 2e308, beyond a double.
  if (!sim_values_stay_finite(settings)) {
    return std::unexpected(fmt::format(
        "sim_min / sim_max too large: simulated values would overflow (got min={}, max={}, "
        "decimals={})",
        lo, hi, settings.decimals));
  }
  return settings;
}

}  // namespace brenvo::southbound
