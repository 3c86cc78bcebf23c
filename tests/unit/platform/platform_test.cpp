/*
 * Feeds the platform probes fixed input and compares the exact result: adapter records, routing
 * and resolver text, environment lookups and a made-up file system root. Because these functions
 * take their sources as arguments, the cases do not depend on the host. The last test is the
 * exception: it calls network_interfaces() on the running machine and checks only what a usual
 * Linux loopback guarantees, plus the sort order. The run form test builds up one directory step
 * by step, so its order matters.
 */
#include "daemon/platform/platform.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace brenvo::platform {
namespace {

using Family = RawAddress::Family;

TEST(PlatformInterfaces, SortsDedupesAndTakesFirstUsableNetmask) {
  const std::vector<RawAdapter> adapters = {
      {"eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, true,
       {{Family::Ipv4, "10.0.0.5", 40},  // prefix above 32 leaves the mask to a later address
        {Family::Ipv4, "10.0.0.6", 24},
        {Family::Ipv4, "10.0.0.7", 16},
        {Family::Ipv4, "10.0.0.6", 24},
        {Family::Ipv6, "fe80::1", {}},
        {Family::Other, "x", {}}}},
      {"Eth1", {}, false, {{Family::Ipv4, "192.168.1.2", 0}}},
      {"lo", {0, 0, 0, 0, 0, 0}, true, {{Family::Ipv4, "127.0.0.1", 8}, {Family::Ipv6, "::1", {}}}},
  };
  const auto out = build_interfaces(adapters);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "Eth1");  // capital letters sort first in byte order
  EXPECT_EQ(out[0].netmask, "0.0.0.0");
  EXPECT_EQ(out[0].mac, "");
  EXPECT_FALSE(out[0].up);
  EXPECT_EQ(out[1].name, "eth0");
  EXPECT_EQ(out[1].mac, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(out[1].ipv4, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  EXPECT_EQ(out[1].ipv6, (std::vector<std::string>{"fe80::1"}));
  EXPECT_EQ(out[1].netmask, "255.255.255.0");
  EXPECT_EQ(out[2].name, "lo");
  EXPECT_EQ(out[2].mac, "");  // loopback: no hardware address
}

TEST(PlatformInterfaces, MacAndNetmaskForms) {
  EXPECT_EQ(format_mac({0xAB, 0x01}), "ab:01");
  // Nine bytes are refused as a whole rather than cut to a shorter address.
  EXPECT_EQ(format_mac(std::vector<std::uint8_t>(9, 1)), "");
  EXPECT_EQ(netmask_from_prefix(0), "0.0.0.0");
  // The prefix fills from the top bit: one bit set in the first octet is 128.
  EXPECT_EQ(netmask_from_prefix(1), "128.0.0.0");
  EXPECT_EQ(netmask_from_prefix(24), "255.255.255.0");
  EXPECT_EQ(netmask_from_prefix(32), "255.255.255.255");
  EXPECT_EQ(netmask_from_prefix(33), "");
}

TEST(PlatformRoutes, GatewaysAndNameServersOncePerAddress) {
  // The gateway column is hex of a little-endian word: 0102A8C0 holds the bytes C0 A8 02 01 from
  // the lowest up, which is 192.168.2.1. Two interfaces share it and it is listed once; the last
  // row has a zero gateway and adds nothing.
  const char* route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n"
      "eth1\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n";
  EXPECT_EQ(parse_ipv4_routes(route), (std::vector<std::string>{"192.168.2.1"}));

  // IPv6 columns are already in network byte order, so the next hop is read left to right. The
  // second row is the on-link fe80::/64 (hex 40) with an all-zero next hop, which is no gateway.
  const char* route6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n";
  EXPECT_EQ(parse_ipv6_routes(route6), (std::vector<std::string>{"fe80::1"}));

  // Covers a repeated server, a zone suffix that is cut off, a word that is no address, and a last
  // line with leading blanks, a tab and no newline.
  const char* resolv =
      "# comment\nnameserver 1.1.1.1\nsearch example.org\nnameserver 1.1.1.1\n"
      "nameserver fe80::1%eth0\nnameserver not-an-address\n  nameserver\t8.8.8.8";
  EXPECT_EQ(parse_resolv_conf(resolv), (std::vector<std::string>{"1.1.1.1", "fe80::1", "8.8.8.8"}));
}

TEST(PlatformHostName, EnvironmentThenSystemThenUnknown) {
  auto env_of = [](std::map<std::string, std::string> vars) {
    // The map is captured by value, since the returned lookup outlives the parameter.
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto sys = [](std::optional<std::string> v) { return [v] { return v; }; };
  EXPECT_EQ(host_name_from(env_of({{"HOSTNAME", "plc-gw"}}), sys("box")), "plc-gw");
  // A variable that is set but empty still wins over the system name; only a missing or unusable
  // one falls through.
  EXPECT_EQ(host_name_from(env_of({{"HOSTNAME", ""}}), sys("box")), "");
  // A lone 0xff byte is not valid UTF-8, so the system name is used instead.
  EXPECT_EQ(host_name_from(env_of({{"HOSTNAME", "\xff"}}), sys("box")), "box");
  EXPECT_EQ(host_name_from(env_of({}), sys(std::nullopt)), "unknown");
}

TEST(PlatformRunForm, ContainerMarkersThenServiceManager) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "platform-root";
  // Files left by an aborted run, .dockerenv above all, would change the first guess.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "proc/1");
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto systemd = [](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "INVOCATION_ID") return "abc";
    return std::nullopt;
  };

  auto guess = run_form_from(none, root);
  // With no marker at all systemd is still the answer, but flagged as a guess; INVOCATION_ID below
  // makes the same answer firm.
  EXPECT_EQ(run_form_text(guess.form), "linux-systemd");
  EXPECT_TRUE(guess.low_confidence);

  guess = run_form_from(systemd, root);
  EXPECT_EQ(run_form_text(guess.form), "linux-systemd");
  EXPECT_FALSE(guess.low_confidence);

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next probe. A docker cgroup name outranks INVOCATION_ID, yet stays low confidence.
  std::ofstream(root / "proc/1/cgroup") << "0::/system.slice/docker-abc.scope\n";
  guess = run_form_from(systemd, root);
  EXPECT_EQ(run_form_text(guess.form), "linux-docker");
  EXPECT_TRUE(guess.low_confidence);

  // The file's presence is enough: it is empty, and it makes the docker answer firm.
  std::ofstream(root / ".dockerenv") << "";
  guess = run_form_from(none, root);
  EXPECT_EQ(run_form_text(guess.form), "linux-docker");
  EXPECT_FALSE(guess.low_confidence);
  std::filesystem::remove_all(root);
}

TEST(PlatformInterfaces, ListsThisMachine) {
  const auto info = network_interfaces();
  EXPECT_EQ(info.note, "");
  EXPECT_FALSE(info.hostname.empty());
  const auto lo = std::find_if(info.interfaces.begin(), info.interfaces.end(),
                               [](const auto& i) { return i.name == "lo"; });
  // Must be an ASSERT, because lo is dereferenced right below.
  ASSERT_NE(lo, info.interfaces.end());
  EXPECT_EQ(lo->ipv4, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(lo->netmask, "255.0.0.0");
  EXPECT_TRUE(std::is_sorted(info.interfaces.begin(), info.interfaces.end(),
                             [](const auto& l, const auto& r) { return l.name < r.name; }));
}

}  // namespace
}  // namespace brenvo::platform
