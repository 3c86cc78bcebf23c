// What the daemon knows about the machine it runs on: network adapters, host name, run form.
// Read-only and infallible: what cannot be found is reported inside the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::platform {

struct NetworkInterface {
  std::string name;
  std::string mac;  // "00:1a:2b:3c:4d:5e"; empty without a hardware address
  bool up = false;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;  // RFC 5952 text, no zone suffix
  std::string netmask;            // of the first IPv4 address with a usable prefix
};

struct NetworkInfo {
  std::string hostname;
  std::vector<NetworkInterface> interfaces;  // sorted by name, byte order
  std::vector<std::string> gateways;         // each once, in order of first appearance
  std::vector<std::string> dns;              // each once, in order of first appearance
  std::string note;                          // failure texts joined by "；"; empty on success
};

enum class RunForm { WindowsService, WindowsDesktop, LinuxSystemd, LinuxDocker };
std::string_view run_form_text(RunForm form);

struct RunFormGuess {
  bool low_confidence = false;
  RunForm form = RunForm::LinuxSystemd;
};

NetworkInfo network_interfaces();
std::string host_name();
RunFormGuess run_form();

// ---- Pieces of the above, exposed for tests ----

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// One address of an adapter as the system lists it.
struct RawAddress {
  enum class Family { Ipv4, Ipv6, Other } family = Family::Other;
  std::string text;
  std::optional<unsigned> prefix_len;  // IPv4 on-link prefix length when known
};

struct RawAdapter {
  std::string name;
  std::vector<std::uint8_t> hardware_address;
  bool up = false;
  std::vector<RawAddress> unicast;
};

// Builds the interface list (dedupe, netmask rule, sorting) from adapters in system order.
std::vector<NetworkInterface> build_interfaces(const std::vector<RawAdapter>& adapters);
std::string format_mac(const std::vector<std::uint8_t>& bytes);
std::string netmask_from_prefix(unsigned prefix_len);  // empty above 32

// Gateways from the text of /proc/net/route and /proc/net/ipv6_route; name servers from the
// text of /etc/resolv.conf. Each address once, in order of appearance.
std::vector<std::string> parse_ipv4_routes(std::string_view proc_net_route);
std::vector<std::string> parse_ipv6_routes(std::string_view proc_net_ipv6_route);
std::vector<std::string> parse_resolv_conf(std::string_view resolv_conf);

std::string host_name_from(const EnvLookup& env, const std::function<std::optional<std::string>()>& system_name);
RunFormGuess run_form_from(const EnvLookup& env, const std::filesystem::path& root);

}  // namespace brenvo::platform
