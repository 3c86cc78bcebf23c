// The target check of script HTTP requests and the registry of script connections.
#include "daemon/script/targets.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"

namespace brenvo::script {

namespace {

namespace ip = boost::asio::ip;

// Decides whether a script may connect to a host and port, and keeps the process-wide record of
// the management listener. refuse_target first compares the requested name with the device's
// target and the listed ones, then tests the resolved addresses of an unlisted target against that
// listener. Names are compared as text, addresses in parsed form, so different spellings of one
// address count as equal in the second step. set_management_endpoint has to run before the
// listener can be recognised; until then the recorded port is 0 and matches nothing.
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A name or address in any ASCII case; an IPv6 zone (after `%`) as written, since it names an
// interface and interface names are case-sensitive.
bool same_host(std::string_view a, std::string_view b) {
  const auto a_zone = a.find('%');
  const auto b_zone = b.find('%');
  if (!text::eq_ignore_ascii_case(a.substr(0, a_zone), b.substr(0, b_zone))) return false;
  // With a zone on one side only the hosts differ: "fe80::1" does not match "fe80::1%eth0". Two
  // missing zones are both npos and compare equal.
  if (a_zone == std::string_view::npos || b_zone == std::string_view::npos) return a_zone == b_zone;
  return a.substr(a_zone) == b.substr(b_zone);
}

// Brackets are removed from the requested host only, so target.host must be stored without them,
// as parse_allow_list does.
bool matches(const HostPort& target, std::string_view host, std::uint16_t port) {
  return target.port == port && same_host(target.host, unbracketed(host));
}

std::optional<ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An IPv4 address seen through an IPv6 socket is the same peer.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool is_host_address(const ip::address& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An interface may have an entry without an address.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ip::address_v4::bytes_type bytes;
      // Both sides hold the bytes in network order, so they are copied without swapping.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      found = ip::address_v4(bytes) == address.to_v4();
    } else if (it->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      found = ip::address_v6(bytes) == address.to_v6();
    }
  }
  // The loop stops through `found` rather than a return, so the list is freed on both outcomes.
  freeifaddrs(list);
  return found;
}

// The mutex guards both fields, so a reader does not pair an old address with a new port. Port 0
// means that no listener is recorded.
struct Management {
  std::mutex mutex;
  std::optional<ip::address> address;
  std::uint16_t port = 0;
};

Management& management() {
  static Management m;
  return m;
}

}  // namespace

// For example, " a:80 ; [::1]:443;x" gives a with port 80 and ::1 with port 443; "x" has no colon
// and is skipped. Order and duplicates are kept.
std::vector<HostPort> parse_allow_list(std::string_view text) {
  std::vector<HostPort> out;
  while (!text.empty()) {
    const auto cut = text.find(';');
    const std::string_view piece = text::trim(text.substr(0, cut));
    // After the last piece the rest becomes empty, which ends the loop.
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    // The last colon separates the port, so the colons of an IPv6 address stay in the host.
    const auto colon = piece.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view host = unbracketed(text::trim(piece.substr(0, colon)));
    const auto port = text::parse_int<std::uint16_t>(text::trim(piece.substr(colon + 1)));
    if (host.empty() || !port || *port == 0) continue;
    out.push_back({std::string(host), *port});
  }
  return out;
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
  // Stripping first keeps "[::1]" from getting a second pair of brackets below.
  host = unbracketed(host);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool is_listed_target(const ScriptTargets& targets, std::string_view host, std::uint16_t port) {
  return std::any_of(targets.listed.begin(), targets.listed.end(),
                     [&](const HostPort& t) { return matches(t, host, port); });
}

bool is_named_target(const ScriptTargets& targets, std::string_view host, std::uint16_t port) {
  return (targets.device && matches(*targets.device, host, port)) ||
         is_listed_target(targets, host, port);
}

std::string target_refusal(std::string_view host, std::uint16_t port) {
  return fmt::format("http.request target {} is not allowed (list it in custom {})",
                     host_port_text(host, port), kAllowListKey);
}

void set_management_endpoint(std::string_view address, std::uint16_t port) {
  auto& m = management();
  std::lock_guard lock(m.mutex);
  // Text that is not an address leaves this empty, which listener_matches treats like a listener
  // on every interface.
  m.address = address_of(address);
  m.port = port;
}

namespace {

bool listener_matches(std::string_view address, std::uint16_t port, const std::optional<ip::address>& listener,
                      std::uint16_t listener_port) {
  if (listener_port == 0 || listener_port != port) return false;
  const auto target = address_of(address);
  if (!target) return true;  // not an address: never let it through on the management port
  if (target->is_loopback() || target->is_unspecified()) return true;
  if (!listener || listener->is_unspecified()) return is_host_address(*target);
  // A listener bound to one address still covers the other addresses of this host.
  return *listener == *target || is_host_address(*target);
}

}  // namespace

bool is_management_endpoint(std::string_view address, std::uint16_t port) {
  auto& m = management();
  std::optional<ip::address> listener;
  std::uint16_t listener_port = 0;
  {
    // Copies under the lock and compares after it, so the mutex is not held while the interfaces
    // are read.
    std::lock_guard lock(m.mutex);
    listener = m.address;
    listener_port = m.port;
  }
  return listener_matches(address, port, listener, listener_port);
}

bool is_listener_endpoint(std::string_view address, std::uint16_t port, std::string_view listener_address,
                          std::uint16_t listener_port) {
  return listener_matches(address, port, address_of(listener_address), listener_port);
}

std::optional<std::string> refuse_target(const ScriptTargets& targets, std::string_view host,
                                         std::uint16_t port, const std::vector<std::string>& addresses) {
  if (!is_named_target(targets, host, port)) return target_refusal(host, port);
  // Has to come before the address loop: listing a target is what permits the management API.
  if (is_listed_target(targets, host, port)) return std::nullopt;
  // One matching address refuses the whole target, even if the name also resolved to others. The
  // text is the same as for an unnamed target.
  for (const std::string& address : addresses) {
    if (is_management_endpoint(address, port)) return target_refusal(host, port);
  }
  return std::nullopt;
}

}  // namespace brenvo::script
