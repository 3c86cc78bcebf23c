// Where scripts may send requests: the allow list, the device's own target, the management API.
#include <gtest/gtest.h>

#include "daemon/script/targets.hpp"

namespace brenvo::script {
namespace {

TEST(ScriptTargets, AllowListReadsHostPortPairs) {
  EXPECT_EQ(parse_allow_list(" a.example:81 ;;[::1]:90; nocolon; b:0; c:99999; d:x ;127.0.0.1:29105"),
            (std::vector<HostPort>{{"a.example", 81}, {"::1", 90}, {"127.0.0.1", 29105}}));
  EXPECT_EQ(host_port_text("::1", 90), "[::1]:90");
  EXPECT_EQ(host_port_text("[::1]", 90), "[::1]:90");
}

struct ManagementFixture : ::testing::Test {
  void SetUp() override { set_management_endpoint("127.0.0.1", 29105); }
  void TearDown() override { set_management_endpoint("", 0); }
};

TEST_F(ManagementFixture, OnlyNamedTargetsAndTheManagementPortOnlyWhenListed) {
  const ScriptTargets targets{HostPort{"dev.local", 8080}, parse_allow_list("helper:9000; LOCALHOST:29105")};
  const std::vector<std::string> local{"127.0.0.1"};
  const std::vector<std::string> remote{"10.1.2.3"};
  EXPECT_EQ(refuse_target(targets, "DEV.local", 8080, remote), std::nullopt);
  EXPECT_EQ(refuse_target(targets, "helper", 9000, remote), std::nullopt);
  EXPECT_EQ(refuse_target(targets, "helper", 9001, remote),
            "http.request target helper:9001 is not allowed (list it in custom script_http_allow)");
  EXPECT_EQ(refuse_target(targets, "other", 8080, remote),
            "http.request target other:8080 is not allowed (list it in custom script_http_allow)");
  // Listed under its name: allowed on whatever address the name gives.
  EXPECT_EQ(refuse_target(targets, "localhost", 29105, local), std::nullopt);
  // An IPv6 zone names an interface: another spelling of the address is the same target, another
  // interface is not.
  const ScriptTargets zoned{HostPort{"fe80::1%eth0", 80}, parse_allow_list("[fe80::2%eth0]:81")};
  EXPECT_EQ(refuse_target(zoned, "[FE80::1%eth0]", 80, remote), std::nullopt);
  EXPECT_EQ(refuse_target(zoned, "[FE80::2%eth0]", 81, remote), std::nullopt);
  EXPECT_EQ(refuse_target(zoned, "[fe80::1%ETH0]", 80, remote),
            "http.request target [fe80::1%ETH0]:80 is not allowed (list it in custom script_http_allow)");
  EXPECT_EQ(refuse_target(zoned, "[fe80::2%Eth0]", 81, remote),
            "http.request target [fe80::2%Eth0]:81 is not allowed (list it in custom script_http_allow)");
  EXPECT_EQ(refuse_target(zoned, "fe80::1", 80, remote),
            "http.request target [fe80::1]:80 is not allowed (list it in custom script_http_allow)");

  // The device itself on the management port, at a local address: refused unless listed.
  const ScriptTargets self{HostPort{"gw", 29105}, {}};
  EXPECT_EQ(refuse_target(self, "gw", 29105, {"10.1.2.3", "::1"}),
            "http.request target gw:29105 is not allowed (list it in custom script_http_allow)");
  EXPECT_EQ(refuse_target(self, "gw", 29105, {"::ffff:127.0.0.1"}),
            "http.request target gw:29105 is not allowed (list it in custom script_http_allow)");
  EXPECT_EQ(refuse_target(self, "gw", 29105, remote), std::nullopt);
}

TEST_F(ManagementFixture, TheManagementEndpointIsAnyLocalAddressOnItsPort) {
  EXPECT_TRUE(is_management_endpoint("127.0.0.1", 29105));
  EXPECT_TRUE(is_management_endpoint("127.3.4.5", 29105));
  EXPECT_TRUE(is_management_endpoint("0.0.0.0", 29105));
  EXPECT_FALSE(is_management_endpoint("127.0.0.1", 29106));
  EXPECT_FALSE(is_management_endpoint("192.0.2.7", 29105));
}

}  // namespace
}  // namespace brenvo::script
