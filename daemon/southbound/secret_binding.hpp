// Stored secrets and the target they were given for. A device's secrets (its secret `custom`
// values, the user information or query of its endpoint) are bound to where it was reached and,
// for HTTP, to the pre script that sees its requests, the post script that reads what the pre
// script keeps in the device's variables, and the hosts its scripts may reach; they are sent only
// while the device's target is still that one. The binding is a fingerprint kept beside
// the secrets in the configuration; the check runs where a secret is sent.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/southbound/settings.hpp"

namespace brenvo::config {
struct GatewayConfig;
struct DeviceConfig;
}  // namespace brenvo::config

namespace brenvo::southbound {

// Where a device's stored secrets go.
struct SecretTarget {
  std::string protocol;  // "http" (http and https) or "mqtt"
  // Scheme, host and port as the driver reaches them ("http://host:80", "tcp://host:1883"); a text
  // whose authority holds `@`, or that the driver cannot read, stands for itself ("text:{text}").
  std::string endpoint;
  std::optional<std::string> pre_script;  // HTTP: sees each request with its secrets
  std::optional<std::string> post_script;  // HTTP: reads the variables the pre script keeps
  std::vector<std::string> script_hosts;  // HTTP: "host:port" its scripts may reach; lower case, sorted
  bool operator==(const SecretTarget&) const = default;
};

// The target of a device of `protocol` reached at `endpoint` (as the driver takes it: an HTTP
// device with a blank one is polled at the default URL); none for a protocol whose driver sends no
// stored secret (only http, https and mqtt do).
std::optional<SecretTarget> secret_target(std::string_view protocol, std::string_view endpoint,
                                          const std::optional<std::string>& pre_script,
                                          const std::optional<std::string>& script_http_allow,
                                          const std::optional<std::string>& post_script = std::nullopt);
// "sha256:{hex}" over a canonical text of the target.
std::string secret_fingerprint(const SecretTarget& target);
// Whether secrets given for `wide` may stay with `narrow`: the same protocol and endpoint, no pre
// or post script or the same one, and no script host that `wide` does not list.
bool narrows(const SecretTarget& wide, const SecretTarget& narrow);

// The binding a driver checks before it sends what it was given from the configuration: none when
// that holds no secret (`custom`: the stored settings it uses, null where it uses others); the
// fingerprint of the device's own target for a device without a record (no settings, no scripts:
// its endpoint's secrets can go nowhere else); else the record's binding, empty when it has none
// (bound nowhere: never sent).
std::optional<std::string> stored_secret_binding(const config::DeviceConfig* device, std::string_view protocol,
                                                 std::string_view endpoint, const CustomMap* custom);

// The check where a secret is sent: with a binding, the target the request goes to (its endpoint,
// scripts and script hosts) must be the one it names. ConfigError otherwise, naming the device
// and the endpoint as views show it, never a secret.
Result<void> check_secret_binding(std::string_view device_id, const std::optional<std::string>& binding,
                                  std::string_view protocol, std::string_view endpoint,
                                  const std::optional<std::string>& pre_script,
                                  const std::optional<std::string>& script_http_allow,
                                  const std::optional<std::string>& post_script = std::nullopt);

// ---- The configuration's side ----

// Whether the device's record stores a secret its driver would send.
bool holds_secrets(const config::GatewayConfig& config, std::string_view device_id);
// The target the device has in `config`: its protocol (its first point's, else its record's), the
// one endpoint it is reached at, and its HTTP scripts. None when its protocol sends no secret.
std::optional<SecretTarget> device_secret_target(const config::GatewayConfig& config, std::string_view device_id);
// Binds the device's stored secrets to the target it has in `config`: they were given for it.
void bind_secrets(config::GatewayConfig& config, std::string_view device_id);
// Every device holding secrets without a binding (stored by an earlier version, or read from a
// file that carries none) bound to the target it has now. The ids of the devices bound.
std::vector<std::string> bind_unbound_secrets(config::GatewayConfig& config);
// The bindings an earlier version made, which left the post script out, that name the target their
// device has now. Such a binding says nothing of the post script, which that version let change
// alone: only a device without one is bound to its target (`carried`); a device with one keeps
// the earlier binding, which names no target now, so its secrets are held back until given again
// (`held`). The ids of the devices of each.
struct EarlierBindings {
  std::vector<std::string> carried;
  std::vector<std::string> held;
};
EarlierBindings carry_earlier_bindings(config::GatewayConfig& config);
// The start's migration of what an earlier version stored (carry_earlier_bindings, then
// bind_unbound_secrets), each told in one line that names every device and its target.
void bind_earlier_secrets(config::GatewayConfig& config);
// A rollback to `incoming` from `in_force`, for each device whose backup record holds secrets:
// - secrets put back from the configuration in force (`restored`) keep the binding in force;
// - secrets of the backup's own whose binding there names the target the backup gives the device
//   were given for it: they stay bound to it;
// - otherwise, secrets any of which the device holds in force keep the binding in force;
// - otherwise the backup's binding stays, an earlier version's carried as carry_earlier_bindings
//   says; and secrets the backup binds to nothing (one written by an earlier version) are bound to
//   the target they have there only where the device in force has its secrets bound to that very
//   target. With nothing in force to vouch for it, they are held back until given again.
void bind_rolled_back_secrets(config::GatewayConfig& incoming, const config::GatewayConfig& in_force,
                              const std::set<std::string>& restored);
// A change from `before` to `after`, for every device that holds secrets and whose target it
// changes: a binding the change gave stays; a binding in force whose target only narrowed follows
// it; any other stays with the target it names, so the secrets are held back until given again.
// One note per such device for the change's record, never naming a secret.
std::vector<std::string> settle_secret_bindings(const config::GatewayConfig& before, config::GatewayConfig& after);

// ---- What a device's scripts keep ----

// The identity of the configuration an HTTP device's script variables belong to: where it is
// reached (`endpoint` as its driver takes it, query and all), its headers (its token and `header`
// settings), its scripts and the hosts they may reach, and the binding of its secrets. A device
// made anew with any of these changed, or changed in any of them by whatever route, has an
// identity of its own: its scripts never read what the earlier configuration's kept. "sha256:{hex}",
// never a secret.
std::string script_vars_identity(std::string_view protocol, std::string_view endpoint,
                                 const HttpDeviceSettings& settings, const std::optional<std::string>& binding);
// Every HTTP device of `config` by id, with the identity its scripts run under there: what its
// polls and a probe as configured give their scripts.
std::unordered_map<std::string, std::string> script_vars_identities(const config::GatewayConfig& config);

}  // namespace brenvo::southbound
