// Stored secrets bound to their target: the target's canonical text and fingerprint, the check
// where a secret is sent, and the binding kept through changes of the configuration.
#include "daemon/southbound/secret_binding.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/http/client.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/model.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/script/targets.hpp"
#include "daemon/southbound/connections.hpp"
#include "daemon/southbound/log_target.hpp"
#include "daemon/southbound/mqtt_settings.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::southbound {

namespace {

// Which protocols send stored secrets, by the family their target is read in.
std::optional<std::string_view> secret_family(std::string_view protocol) {
  if (is_http_protocol(protocol)) return "http";
  if (is_mqtt_protocol(protocol)) return "mqtt";
  return std::nullopt;
}

// The endpoint text the family's driver is given.
std::string_view driver_endpoint(std::string_view family, std::string_view endpoint) {
  const std::string_view trimmed = text::trim(endpoint);
  if (family == "http" && trimmed.empty()) return kHttpDefaultUrl;
  return trimmed;
}

bool has_at_after_scheme(std::string_view text) {
  const auto sep = text.find("://");
  return text.find('@', sep == std::string_view::npos ? 0 : sep + 3) != std::string_view::npos;
}

// The scheme, host and port the family's driver reaches, read by the driver's own parser; a text it
// cannot read, or whose authority holds `@` (user information, or what a parser may take for its
// end), is only ever the same target as the very same text.
std::string endpoint_key(std::string_view family, std::string_view endpoint) {
  if (!has_at_after_scheme(endpoint)) {
    if (family == "http") {
      if (auto url = brenvo::http::parse_url(endpoint); url && url->host.find_first_of("?#") == std::string::npos) {
        return fmt::format("http://{}:{}", text::to_ascii_lower(url->host), url->port);
      }
    } else if (auto broker = parse_broker_url(endpoint)) {
      return config::broker_url_text("tcp", text::to_ascii_lower(broker->host), broker->port);
    }
  }
  return fmt::format("text:{}", endpoint);
}

bool holds_secret_setting(const CustomMap* custom) {
  if (custom == nullptr) return false;
  return std::any_of(custom->begin(), custom->end(), [](const auto& entry) {
    return config::is_secret_key(entry.first) && !text::is_blank(entry.second);
  });
}

// Whether what a driver is given from the configuration holds a secret: a secret setting, or
// user information or a query in the endpoint (what every view masks).
bool carries_secrets(std::string_view protocol, std::string_view endpoint, const CustomMap* custom) {
  if (!secret_family(protocol)) return false;
  const std::string_view trimmed = text::trim(endpoint);
  return holds_secret_setting(custom) || config::shown_endpoint(protocol, trimmed) != trimmed;
}

const CustomMap* settings_of(const config::DeviceConfig* device) {
  return device != nullptr && device->custom ? &*device->custom : nullptr;
}

std::optional<SecretTarget> record_target(std::string_view protocol, std::string_view endpoint,
                                          const CustomMap* custom) {
  if (custom == nullptr) return secret_target(protocol, endpoint, std::nullopt, std::nullopt);
  const HttpDeviceSettings http = http_settings_from_custom(*custom);
  return secret_target(protocol, endpoint, http.pre_script, http.script_http_allow, http.post_script);
}

// The canonical text of a target, each part with its length so that no two targets give the same
// text. An earlier version left the post script out (`earlier`), under a domain of its own, so
// that no binding it made is ever taken for one that covers the post script.
std::string target_digest(const SecretTarget& target, bool earlier) {
  crypto::Sha256 h;
  h.update(earlier ? std::string_view("brenvo-secret-target-1\n") : std::string_view("brenvo-secret-target-2\n"));
  const auto part = [&h](std::string_view name, std::string_view value) {
    h.update(fmt::format("{}:{}:", name, value.size())).update(value);
  };
  part("protocol", target.protocol);
  part("endpoint", target.endpoint);
  if (target.pre_script) part("pre_script", *target.pre_script);
  if (!earlier && target.post_script) part("post_script", *target.post_script);
  for (const std::string& host : target.script_hosts) part("script_host", host);
  return fmt::format("sha256:{}", text::hex_encode(h.finish()));
}

// A device as the configuration reaches it.
struct SecretReach {
  const config::DeviceConfig* record = nullptr;
  std::string protocol;  // its first point's, else its record's
  std::string endpoint;  // device_connection_endpoint; empty when it has none
};

// Every device of the configuration, by id: one pass over the points, however many devices.
std::unordered_map<std::string, SecretReach> secret_reaches(const config::GatewayConfig& config) {
  std::unordered_map<std::string, SecretReach> out;
  for (const auto& p : config.points) out.try_emplace(p.device_id, SecretReach{nullptr, p.protocol, {}});
  for (const auto& d : config.devices) {
    auto [it, added] = out.try_emplace(d.device_id, SecretReach{nullptr, d.protocol.value_or(""), {}});
    it->second.record = &d;
  }
  for (auto& [id, endpoint] : device_connection_endpoints(config)) {
    if (auto it = out.find(id); it != out.end()) it->second.endpoint = std::move(endpoint);
  }
  return out;
}

std::optional<SecretReach> secret_reach(const config::GatewayConfig& config, std::string_view device_id) {
  std::optional<SecretReach> reach;
  for (const auto& p : config.points) {
    if (p.device_id != device_id) continue;
    reach = SecretReach{nullptr, p.protocol, {}};
    break;
  }
  for (const auto& d : config.devices) {
    if (d.device_id != device_id) continue;
    if (!reach) reach = SecretReach{nullptr, d.protocol.value_or(""), {}};
    reach->record = &d;
    break;
  }
  if (reach) reach->endpoint = device_connection_endpoint(config, device_id).value_or("");
  return reach;
}

bool reach_holds(const SecretReach& reach) {
  return reach.record != nullptr && carries_secrets(reach.protocol, reach.endpoint, settings_of(reach.record));
}

std::optional<SecretTarget> reach_target(const SecretReach& reach) {
  return record_target(reach.protocol, reach.endpoint, settings_of(reach.record));
}

std::string shown_reach(const SecretReach& reach) {
  const auto family = secret_family(reach.protocol);
  return config::shown_endpoint(reach.protocol, driver_endpoint(family.value_or(""), reach.endpoint));
}

// What moved, never a secret: the endpoint as views show it, the scripts by name.
std::string target_change_text(const SecretReach& from, const std::optional<SecretTarget>& was,
                               const SecretReach& to, const SecretTarget& now) {
  std::vector<std::string> parts;
  if (!was || was->protocol != now.protocol || was->endpoint != now.endpoint) {
    parts.push_back(fmt::format("endpoint {} -> {}", text::Quoted{shown_reach(from)}, text::Quoted{shown_reach(to)}));
  }
  if (was && was->pre_script != now.pre_script) {
    parts.emplace_back(!now.pre_script ? "http_pre_script removed"
                       : was->pre_script ? "http_pre_script changed"
                                         : "new http_pre_script");
  }
  if (was && was->post_script != now.post_script) {
    parts.emplace_back(!now.post_script ? "http_post_script removed"
                       : was->post_script ? "http_post_script changed"
                                          : "new http_post_script");
  }
  if (was && was->script_hosts != now.script_hosts) parts.emplace_back("script_http_allow changed");
  return fmt::format("{}", fmt::join(parts, ", "));
}

// A device's target as a log line names it: the endpoint as views show it, and its scripts by name.
std::string target_text(std::string_view device_id, const SecretReach& reach, const SecretTarget& target) {
  std::string out = fmt::format("{} at {}", text::Quoted{device_id}, text::Quoted{shown_reach(reach)});
  std::vector<std::string> scripts;
  if (target.pre_script) scripts.emplace_back("http_pre_script");
  if (target.post_script) scripts.emplace_back("http_post_script");
  if (!target.script_hosts.empty()) {
    scripts.push_back(fmt::format("script_http_allow {}", fmt::join(target.script_hosts, ";")));
  }
  if (!scripts.empty()) fmt::format_to(std::back_inserter(out), " with {}", fmt::join(scripts, ", "));
  return out;
}

// Every secret a device's driver would be given: its secret settings and what its endpoint masks.
std::vector<std::string> secret_values(const SecretReach& reach) {
  std::vector<std::string> values;
  if (const CustomMap* custom = settings_of(reach.record)) {
    for (const auto& [key, value] : *custom) {
      if (config::is_secret_key(key) && !text::is_blank(value)) values.emplace_back(text::trim(value));
    }
  }
  for (const std::string_view part : config::endpoint_secret_parts(reach.protocol, text::trim(reach.endpoint))) {
    values.emplace_back(part);
  }
  return values;
}

// What the secrets a device holds were given for: its record's binding, or the own target of a
// device its points alone named; none when it holds no secret.
std::optional<std::string> binding_in_force(const SecretReach& reach) {
  if (!carries_secrets(reach.protocol, reach.endpoint, settings_of(reach.record))) return std::nullopt;
  if (reach.record != nullptr) return reach.record->secret_binding;
  const auto own = reach_target(reach);
  return own ? std::optional<std::string>(secret_fingerprint(*own)) : std::nullopt;
}

bool shares_a_secret(const SecretReach& a, const SecretReach& b) {
  const std::vector<std::string> theirs = secret_values(b);
  const std::vector<std::string> ours = secret_values(a);
  return std::any_of(ours.begin(), ours.end(), [&](const std::string& value) {
    return std::find(theirs.begin(), theirs.end(), value) != theirs.end();
  });
}

}  // namespace

std::optional<SecretTarget> secret_target(std::string_view protocol, std::string_view endpoint,
                                          const std::optional<std::string>& pre_script,
                                          const std::optional<std::string>& script_http_allow,
                                          const std::optional<std::string>& post_script) {
  const auto family = secret_family(protocol);
  if (!family) return std::nullopt;
  SecretTarget target;
  target.protocol = std::string(*family);
  target.endpoint = endpoint_key(*family, driver_endpoint(*family, endpoint));
  if (*family != "http") return target;
  target.pre_script = pre_script;
  target.post_script = post_script;
  if (script_http_allow) {
    for (const script::HostPort& entry : script::parse_allow_list(*script_http_allow)) {
      target.script_hosts.push_back(script::host_port_text(text::to_ascii_lower(entry.host), entry.port));
    }
    std::sort(target.script_hosts.begin(), target.script_hosts.end());
    target.script_hosts.erase(std::unique(target.script_hosts.begin(), target.script_hosts.end()),
                              target.script_hosts.end());
  }
  return target;
}

std::string secret_fingerprint(const SecretTarget& target) { return target_digest(target, false); }

bool narrows(const SecretTarget& wide, const SecretTarget& narrow) {
  return wide.protocol == narrow.protocol && wide.endpoint == narrow.endpoint &&
         (!narrow.pre_script || narrow.pre_script == wide.pre_script) &&
         (!narrow.post_script || narrow.post_script == wide.post_script) &&
         std::includes(wide.script_hosts.begin(), wide.script_hosts.end(), narrow.script_hosts.begin(),
                       narrow.script_hosts.end());
}

std::optional<std::string> stored_secret_binding(const config::DeviceConfig* device, std::string_view protocol,
                                                 std::string_view endpoint, const CustomMap* custom) {
  if (!carries_secrets(protocol, endpoint, custom)) return std::nullopt;
  if (device == nullptr) {
    const auto own = secret_target(protocol, endpoint, std::nullopt, std::nullopt);
    return own ? std::optional<std::string>(secret_fingerprint(*own)) : std::nullopt;
  }
  return device->secret_binding.value_or("");
}

Result<void> check_secret_binding(std::string_view device_id, const std::optional<std::string>& binding,
                                  std::string_view protocol, std::string_view endpoint,
                                  const std::optional<std::string>& pre_script,
                                  const std::optional<std::string>& script_http_allow,
                                  const std::optional<std::string>& post_script) {
  if (!binding) return {};
  const auto target = secret_target(protocol, endpoint, pre_script, script_http_allow, post_script);
  if (!target || *binding == secret_fingerprint(*target)) return {};
  return fail(ErrorKind::ConfigError,
              fmt::format("southbound: device {}: its credentials were given for another target and must be given "
                          "again; nothing is sent to {} (nor to a script) until the device's `custom` gives them "
                          "again with the endpoint and scripts in force",
                          text::Quoted{device_id},
                          config::shown_endpoint(protocol, driver_endpoint(target->protocol, endpoint))));
}

bool holds_secrets(const config::GatewayConfig& config, std::string_view device_id) {
  const auto reach = secret_reach(config, device_id);
  return reach && reach_holds(*reach);
}

std::optional<SecretTarget> device_secret_target(const config::GatewayConfig& config, std::string_view device_id) {
  const auto reach = secret_reach(config, device_id);
  return reach ? reach_target(*reach) : std::nullopt;
}

void bind_secrets(config::GatewayConfig& config, std::string_view device_id) {
  const auto reach = secret_reach(config, device_id);
  if (!reach || !reach_holds(*reach)) return;
  const auto target = reach_target(*reach);
  if (!target) return;
  for (auto& device : config.devices) {
    if (device.device_id == device_id) device.secret_binding = secret_fingerprint(*target);
  }
}

std::vector<std::string> bind_unbound_secrets(config::GatewayConfig& config) {
  std::vector<std::string> bound;
  const auto reaches = secret_reaches(config);
  for (auto& device : config.devices) {
    if (device.secret_binding) continue;
    const SecretReach& reach = reaches.at(device.device_id);
    if (!reach_holds(reach)) continue;
    if (const auto target = reach_target(reach)) {
      device.secret_binding = secret_fingerprint(*target);
      bound.push_back(device.device_id);
    }
  }
  return bound;
}

EarlierBindings carry_earlier_bindings(config::GatewayConfig& config) {
  EarlierBindings out;
  const auto reaches = secret_reaches(config);
  for (auto& device : config.devices) {
    if (!device.secret_binding || device.secret_binding->empty()) continue;
    const SecretReach& reach = reaches.at(device.device_id);
    if (!reach_holds(reach)) continue;
    const auto target = reach_target(reach);
    if (!target || *device.secret_binding != target_digest(*target, true)) continue;
    // That version took a change of the post script alone: whether this one is the script the
    // secrets were given with, nothing tells.
    if (target->post_script) {
      out.held.push_back(device.device_id);
      continue;
    }
    device.secret_binding = secret_fingerprint(*target);
    out.carried.push_back(device.device_id);
  }
  return out;
}

void bind_earlier_secrets(config::GatewayConfig& config) {
  const auto told = [&config](const std::vector<std::string>& bound) {
    const auto reaches = secret_reaches(config);
    std::vector<std::string> targets;
    for (const std::string& id : bound) {
      const SecretReach& reach = reaches.at(id);
      if (const auto target = reach_target(reach)) targets.push_back(target_text(id, reach, *target));
    }
    return fmt::format("{}", fmt::join(targets, "; "));
  };
  const EarlierBindings earlier = carry_earlier_bindings(config);
  if (!earlier.carried.empty()) {
    BRENVO_LOG_INFO(kTarget)
        .field("devices", fmt::format("{}", fmt::join(earlier.carried, ",")))
        .field("targets", told(earlier.carried))
        .msg("southbound: credentials an earlier version bound to their devices' targets now bound to them as "
             "they are");
  }
  if (!earlier.held.empty()) {
    BRENVO_LOG_WARN(kTarget)
        .field("devices", fmt::format("{}", fmt::join(earlier.held, ",")))
        .field("targets", told(earlier.held))
        .msg("southbound: credentials an earlier version bound without their devices' http_post_script held back "
             "until given again: that version took a post script changed alone");
  }
  const std::vector<std::string> bound = bind_unbound_secrets(config);
  if (bound.empty()) return;
  BRENVO_LOG_INFO(kTarget)
      .field("devices", fmt::format("{}", fmt::join(bound, ",")))
      .field("targets", told(bound))
      .msg("southbound: stored credentials of an earlier version bound to the target their devices have now");
}

void bind_rolled_back_secrets(config::GatewayConfig& incoming, const config::GatewayConfig& in_force,
                              const std::set<std::string>& restored) {
  const auto then = secret_reaches(in_force);
  const auto now = secret_reaches(incoming);
  for (auto& device : incoming.devices) {
    const SecretReach& reach = now.at(device.device_id);
    if (!reach_holds(reach)) continue;
    const auto target = reach_target(reach);
    if (!target) continue;
    const std::string named = secret_fingerprint(*target);
    const auto found = then.find(device.device_id);
    const SecretReach* kept = found == then.end() ? nullptr : &found->second;
    const bool put_back = restored.contains(device.device_id);
    // The gateway wrote the binding with the secrets: given for the target the backup names.
    if (!put_back && device.secret_binding == named) continue;
    if (put_back || (kept != nullptr && shares_a_secret(reach, *kept))) {
      // Given for the target in force: the binding there, or, for a device its points alone named
      // (no settings, no scripts), that target itself.
      if (kept != nullptr && kept->record != nullptr) {
        device.secret_binding = kept->record->secret_binding.value_or("");
      } else if (const auto own = kept != nullptr ? reach_target(*kept) : std::nullopt) {
        device.secret_binding = secret_fingerprint(*own);
      } else {
        device.secret_binding = "";
      }
      continue;
    }
    if (device.secret_binding && !device.secret_binding->empty()) continue;
    // Bound to nothing by the backup: vouched for only by secrets in force given for that target.
    device.secret_binding = kept != nullptr && binding_in_force(*kept) == named ? named : "";
  }
  carry_earlier_bindings(incoming);
}

std::vector<std::string> settle_secret_bindings(const config::GatewayConfig& before, config::GatewayConfig& after) {
  std::vector<std::string> notes;
  const auto then = secret_reaches(before);
  const auto now = secret_reaches(after);
  for (auto& device : after.devices) {
    const SecretReach& to = now.at(device.device_id);
    if (!reach_holds(to)) continue;
    const auto target = reach_target(to);
    const auto found = then.find(device.device_id);
    // A device the change made: it bound what it was given.
    if (!target || found == then.end()) continue;
    const SecretReach& from = found->second;
    const auto was_target = reach_target(from);
    // The binding before: the record's, or the own target of a device its points alone named.
    std::optional<std::string> was;
    if (from.record != nullptr) {
      was = from.record->secret_binding;
    } else if (was_target) {
      was = secret_fingerprint(*was_target);
    }
    const bool given = from.record != nullptr ? device.secret_binding != from.record->secret_binding
                                              : device.secret_binding.has_value();
    // A record made for such a device keeps what its secrets had.
    if (!given && from.record == nullptr) device.secret_binding = was;
    if (was_target && *was_target == *target) continue;

    const std::string bound_now = secret_fingerprint(*target);
    std::string_view outcome;
    if (given && device.secret_binding == bound_now) {
      outcome = "given again with the change";
    } else if (device.secret_binding == bound_now) {
      outcome = "back at the target they were given for";
    } else if (!given && was_target && was == secret_fingerprint(*was_target) && narrows(*was_target, *target)) {
      device.secret_binding = bound_now;
      outcome = "kept, the target only narrowed";
    } else {
      outcome = "held back until given again";
    }
    notes.push_back(fmt::format("credentials of device {}: target changed ({}), {}", text::Quoted{device.device_id},
                                target_change_text(from, was_target, to, *target), outcome));
  }
  return notes;
}

std::string script_vars_identity(std::string_view protocol, std::string_view endpoint,
                                 const HttpDeviceSettings& settings, const std::optional<std::string>& binding) {
  crypto::Sha256 h;
  h.update(std::string_view("brenvo-script-vars-1\n"));
  const auto part = [&h](std::string_view name, std::string_view value) {
    h.update(fmt::format("{}:{}:", name, value.size())).update(value);
  };
  const auto family = secret_family(protocol).value_or(protocol);
  part("family", family);
  part("endpoint", driver_endpoint(family, endpoint));
  for (const auto& [name, value] : settings.headers) {
    part("header_name", name);
    part("header_value", value);
  }
  if (settings.pre_script) part("pre_script", *settings.pre_script);
  if (settings.post_script) part("post_script", *settings.post_script);
  if (settings.script_http_allow) part("script_http_allow", *settings.script_http_allow);
  if (binding) part("secret_binding", *binding);
  return fmt::format("sha256:{}", text::hex_encode(h.finish()));
}

std::unordered_map<std::string, std::string> script_vars_identities(const config::GatewayConfig& config) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, reach] : secret_reaches(config)) {
    if (secret_family(reach.protocol) != "http") continue;
    const CustomMap* custom = settings_of(reach.record);
    const HttpDeviceSettings settings = custom != nullptr ? http_settings_from_custom(*custom) : default_http_settings();
    const auto binding = stored_secret_binding(reach.record, reach.protocol, reach.endpoint, custom);
    out.emplace(id, script_vars_identity(reach.protocol, reach.endpoint, settings, binding));
  }
  return out;
}

}  // namespace brenvo::southbound
