// Linux sources of the platform information: getifaddrs for adapters, /proc for gateways,
// resolv.conf for name servers, container and service-manager markers for the run form.
#include "daemon/platform/platform.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "daemon/common/text/utf8.hpp"

namespace brenvo::platform {
namespace {

// Gathers facts about the Linux host in two layers: parsers and builders that work on the text,
// adapters and lookups handed to them, and thin functions that feed them from the live system.
// Adapter entries go from getifaddrs through grouping by name into build_interfaces, while
// gateways and name servers come from files run through the line parsers. Nothing here returns an
// error: an unreadable file becomes empty text and so an empty list, and a getifaddrs failure is
// told in the result's note.
void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Gives the same empty string for a file that cannot be opened as for an empty one, so callers
// cannot tell the two apart.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> real_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string format_address(int family, const void* addr) {
  // Sized for the longest IPv6 text, which also covers IPv4.
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

unsigned prefix_from_mask(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 0;
  const auto bits = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return static_cast<unsigned>(__builtin_popcount(bits));
}

// The returned views point into `line`, so the text behind it must outlive them. A run of blanks
// counts as one separator.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const auto start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave `start` at the end of the line; without this test they would add an
    // empty column.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  // A last line without a newline is still passed on, and a final newline adds no extra empty
  // line: "a\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string_view run_form_text(RunForm form) {
  switch (form) {
    case RunForm::WindowsService: return "windows-service";
    case RunForm::WindowsDesktop: return "windows-desktop";
    case RunForm::LinuxSystemd: return "linux-systemd";
    case RunForm::LinuxDocker: return "linux-docker";
  }
  // Reached only by a value outside the enumerators.
  return "linux-systemd";
}

std::string format_mac(const std::vector<std::uint8_t>& bytes) {
  // A loopback or tunnel adapter reports no address or only zeros: it has no hardware address.
  if (bytes.empty() || bytes.size() > 8) return {};
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return {};
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

std::string netmask_from_prefix(unsigned prefix_len) {
  if (prefix_len > 32) return {};
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 20 shifts by
  // 12 and gives 0xfffff000, printed as 255.255.240.0.
  const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                     mask & 0xff);
}

std::vector<NetworkInterface> build_interfaces(const std::vector<RawAdapter>& adapters) {
  std::vector<NetworkInterface> out;
  out.reserve(adapters.size());
  for (const auto& a : adapters) {
    NetworkInterface nic{a.name, format_mac(a.hardware_address), a.up, {}, {}, {}};
    for (const auto& addr : a.unicast) {
      if (addr.family == RawAddress::Family::Ipv4) {
        push_unique(nic.ipv4, addr.text);
        // The first prefix that yields a mask wins. One above 32 yields an empty string, so the
        // next IPv4 address gets its turn.
        if (nic.netmask.empty() && addr.prefix_len) nic.netmask = netmask_from_prefix(*addr.prefix_len);
      } else if (addr.family == RawAddress::Family::Ipv6) {
        push_unique(nic.ipv6, addr.text);
      }
    }
    out.push_back(std::move(nic));
  }
  // A stable sort keeps adapters with equal names in system order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& l, const auto& r) { return l.name < r.name; });
  return out;
}

std::vector<std::string> parse_ipv4_routes(std::string_view text) {
  // Iface Destination Gateway Flags ...; addresses are hexadecimal in host (little-endian) order.
  std::vector<std::string> out;
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    // True only on the first call, which drops the column titles.
    if (std::exchange(header, false)) return;
    const auto cols = split_ws(line);
    if (cols.size() < 4) return;
    const auto gateway = std::strtoul(std::string(cols[2]).c_str(), nullptr, 16);
    const auto flags = std::strtoul(std::string(cols[3]).c_str(), nullptr, 16);
    // A route without the gateway bit is directly attached and names no router: flags 0003 pass,
    // 0001 do not.
    if (gateway == 0 || (flags & 0x2) == 0) return;  // RTF_GATEWAY
    // The kernel prints the address word as a host integer, so storing the number unchanged
    // restores the network byte order without htonl: on a little-endian machine 0101A8C0 becomes
    // the bytes C0 A8 01 01, or 192.168.1.1.
    in_addr addr{static_cast<in_addr_t>(gateway)};
    push_unique(out, format_address(AF_INET, &addr));
  });
  return out;
}

std::vector<std::string> parse_ipv6_routes(std::string_view text) {
  // dest dest_len src src_len next_hop metric refcnt use flags iface, all hexadecimal.
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    const auto cols = split_ws(line);
    // The exact length of 32 digits keeps the sixteen two-digit slices below in range.
    if (cols.size() < 10 || cols[4].size() != 32) return;
    const auto flags = std::strtoul(std::string(cols[8]).c_str(), nullptr, 16);
    if ((flags & 0x2) == 0) return;  // RTF_GATEWAY
    in6_addr addr{};
    // Unlike the IPv4 table, the digits are already in network order, so pair i is byte i:
    // "fe80..." starts with the bytes fe and 80.
    for (int i = 0; i < 16; ++i) {
      addr.s6_addr[i] = static_cast<std::uint8_t>(
          std::strtoul(std::string(cols[4].substr(static_cast<std::size_t>(i) * 2, 2)).c_str(), nullptr, 16));
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&addr)) return;
    push_unique(out, format_address(AF_INET6, &addr));
  });
  return out;
}

std::vector<std::string> parse_resolv_conf(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    const auto cols = split_ws(line);
    if (cols.size() >= 2 && cols[0] == "nameserver") {
      // Keep only well-formed addresses; drop a zone suffix as the adapter list does.
      std::string addr(cols[1].substr(0, cols[1].find('%')));
      in6_addr v6{};
      in_addr v4{};
      // Writing the address back from its binary form gives one spelling per address, so
      // 2001:DB8:0:0::1 and 2001:db8::1 count as duplicates.
      if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) push_unique(out, format_address(AF_INET, &v4));
      else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) push_unique(out, format_address(AF_INET6, &v6));
    }
  });
  return out;
}

NetworkInfo network_interfaces() {
  NetworkInfo info;
  // Filled in first so that the early return below still carries a host name.
  info.hostname = host_name();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    info.note = fmt::format("getifaddrs failed (errno {}); no network information", errno);
    return info;
  }
  // getifaddrs gives one entry per address; gather them per adapter in first-seen order.
  std::vector<RawAdapter> adapters;
  std::map<std::string, std::size_t, std::less<>> index;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // The stored value is the index the push_back on the next line will take, so the two must stay
    // together. Indexes are kept rather than pointers because the vector moves its elements when
    // it grows.
    auto [pos, inserted] = index.try_emplace(it->ifa_name, adapters.size());
    if (inserted) adapters.push_back(RawAdapter{it->ifa_name, {}, false, {}});
    auto& a = adapters[pos->second];
    // An adapter that is enabled but not running, such as one with no cable, does not count as up.
    a.up = a.up || ((it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0);
    // An entry without an address has still registered its adapter and state above, so the adapter
    // is listed.
    if (it->ifa_addr == nullptr) continue;
    switch (it->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // sll_addr holds 8 bytes, so a longer reported length must not be followed.
        a.hardware_address.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        a.unicast.push_back({RawAddress::Family::Ipv4, format_address(AF_INET, &in->sin_addr),
                             prefix_from_mask(it->ifa_netmask)});
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        a.unicast.push_back({RawAddress::Family::Ipv6, format_address(AF_INET6, &in6->sin6_addr), {}});
        break;
      }
      default: break;
    }
  }
  // Names and addresses point into this list, so it is freed only after the loop has copied them.
  freeifaddrs(list);
  info.interfaces = build_interfaces(adapters);
  info.gateways = parse_ipv4_routes(read_file("/proc/net/route"));
  // IPv4 gateways come first, then the IPv6 ones in table order.
  for (auto& gw : parse_ipv6_routes(read_file("/proc/net/ipv6_route"))) push_unique(info.gateways, std::move(gw));
  info.dns = parse_resolv_conf(read_file("/etc/resolv.conf"));
  return info;
}

std::string host_name_from(const EnvLookup& env,
                           const std::function<std::optional<std::string>()>& system_name) {
  // The environment wins over the system name; a value that is not valid UTF-8 is passed over for
  // the next source.
  if (auto v = env("HOSTNAME"); v && text::is_valid_utf8(*v)) return *v;
  if (auto v = system_name(); v && text::is_valid_utf8(*v)) return *v;
  return "unknown";
}

std::string host_name() {
  return host_name_from(real_env, []() -> std::optional<std::string> {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the string even if a
    // long name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  });
}

// Tests run from container to service manager, so a container that also has the systemd variables
// is reported as Docker. The first member of each result marks a weak guess: true for a cgroup
// match and for the final fallback.
RunFormGuess run_form_from(const EnvLookup& env, const std::filesystem::path& root) {
  // With an error code, exists() reports a failed lookup as false instead of throwing.
  std::error_code ec;
  // Container runtimes leave a marker file at the root; a cgroup path naming one is a weaker hint.
  if (std::filesystem::exists(root / ".dockerenv", ec) ||
      std::filesystem::exists(root / "run/.containerenv", ec)) {
    return {false, RunForm::LinuxDocker};
  }
  const auto cgroup = read_file(root / "proc/1/cgroup");
  for (std::string_view hint : {"docker", "containerd", "kubepods", "libpod"}) {
    if (cgroup.find(hint) != std::string::npos) return {true, RunForm::LinuxDocker};
  }
  // systemd sets these for the services it starts.
  if (env("INVOCATION_ID") || env("NOTIFY_SOCKET")) return {false, RunForm::LinuxSystemd};
  return {true, RunForm::LinuxSystemd};
}

RunFormGuess run_form() { return run_form_from(real_env, "/"); }

}  // namespace brenvo::platform
