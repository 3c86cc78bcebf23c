// Where a device's scripts may send HTTP requests: the device's own host and port, the ones its
// custom setting "script_http_allow" lists, and never the gateway's management API unless listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::script {

struct HostPort {
  std::string host;  // a name or an address; IPv6 without brackets
  std::uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

struct ScriptTargets {
  std::optional<HostPort> device;  // the device endpoint's host and port
  std::vector<HostPort> listed;    // custom "script_http_allow"
};

inline constexpr std::string_view kAllowListKey = "script_http_allow";

// "host:port;host:port": pieces trimmed, empty pieces and pieces without a valid port skipped;
// "[v6]:port" for IPv6 addresses.
std::vector<HostPort> parse_allow_list(std::string_view text);

// "host:port", "[::1]:80".
std::string host_port_text(std::string_view host, std::uint16_t port);

// Named by the script: the device's own target or a listed one (names compared without case).
bool is_named_target(const ScriptTargets& targets, std::string_view host, std::uint16_t port);
bool is_listed_target(const ScriptTargets& targets, std::string_view host, std::uint16_t port);

// "http.request target {} is not allowed (list it in custom script_http_allow)"
std::string target_refusal(std::string_view host, std::uint16_t port);

// The management API's listener, recorded once it is bound. A resolved address counts as the
// management API when the port matches and the address is the listener's own, a loopback
// address, or (for a listener on every interface) an address of this host.
void set_management_endpoint(std::string_view address, std::uint16_t port);
bool is_management_endpoint(std::string_view address, std::uint16_t port);
// The same rule against a listener given by the caller (its address as bound, and its port).
bool is_listener_endpoint(std::string_view address, std::uint16_t port, std::string_view listener_address,
                          std::uint16_t listener_port);

// The whole check of one connection: the target must be named (device or listed), and none of
// the addresses it resolved to may be the management API unless the target is listed. The
// refusal text, or nothing when allowed.
std::optional<std::string> refuse_target(const ScriptTargets& targets, std::string_view host,
                                         std::uint16_t port, const std::vector<std::string>& addresses);

}  // namespace brenvo::script
