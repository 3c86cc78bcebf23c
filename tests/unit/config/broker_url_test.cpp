// The one reading of broker URLs: what it takes, what it refuses (every spelling that some other
// reading could take for another host), user information, and the masked form the views show.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"

namespace brenvo::config {
namespace {

TEST(BrokerUrl, ReadsSchemeHostAndPort) {
  struct Case {
    std::string_view url;
    BrokerUrl read;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1", {"tcp", "127.0.0.1", std::nullopt}},
      {"  mqtt://broker.local:1884//  ", {"mqtt", "broker.local", 1884}},
      {"MQTTS://h_1-a:+8884", {"MQTTS", "h_1-a", 8884}},
      {"10.0.0.1:1883", {"", "10.0.0.1", 1883}},
      {"plc", {"", "plc", std::nullopt}},
      {"tcp://[::1]:1884", {"tcp", "::1", 1884}},
      {"tcp://[::ffff:10.0.0.9]", {"tcp", "::ffff:10.0.0.9", std::nullopt}},
      {"tcp://[fe80::1%eth0]:1883/", {"tcp", "fe80::1%eth0", 1883}},
  };
  for (const Case& c : cases) {
    const auto got = read_broker_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().reason();
    EXPECT_EQ(*got, c.read) << c.url;
  }
}

// Each spelling one reading or another has taken for a host other than the one before the path:
// refused, never read one way for a check and another for a connection.
TEST(BrokerUrl, RefusesEverySpellingOfASecondHost) {
  struct Case {
    std::string_view url;
    BrokerUrlFault fault;
  };
  const Case cases[] = {
      {"tcp://plant:1883/[::ffff:10.0.0.9]:1883", BrokerUrlFault::path},
      {"tcp://plant:1883/[::1]:1883", BrokerUrlFault::path},
      {"tcp://plant:1883/[127.0.0.2]:1883", BrokerUrlFault::path},
      {"tcp://plant:1883/[localhost]:1883", BrokerUrlFault::path},
      {"tcp://plant:1883/x", BrokerUrlFault::path},
      {"tcp://plant:1883/;token=T-1", BrokerUrlFault::path},
      {"tcp://plant:1883;token=T-1", BrokerUrlFault::path},
      {"tcp:///1883", BrokerUrlFault::path},
      {"tcp://plant:1883?x=[::1]:1883", BrokerUrlFault::query},
      {"tcp://plant:1883#[::1]:1883", BrokerUrlFault::query},
      {"tcp://plant:1883@[::1]:1883", BrokerUrlFault::userinfo},
      {"tcp://u:p/w@[::1]:1883", BrokerUrlFault::userinfo},
      {"tcp://plant[::1]:1883", BrokerUrlFault::malformed_brackets},
      {"tcp://[::1]x", BrokerUrlFault::after_brackets},
      {"tcp://[::1]:1883[::2]", BrokerUrlFault::malformed_brackets},
      {"tcp://[::1", BrokerUrlFault::malformed_brackets},
      {"tcp://a]b[c", BrokerUrlFault::malformed_brackets},
      {"tcp://[127.0.0.2]:1883", BrokerUrlFault::not_ipv6},
      {"tcp://[localhost]:1883", BrokerUrlFault::not_ipv6},
      {"tcp://[]:1883", BrokerUrlFault::not_ipv6},
      {"tcp://::1:1884", BrokerUrlFault::unbracketed_ipv6},
      {"tcp://pl\u00e4nt", BrokerUrlFault::host_character},
      {"tcp://plant:1883\\[::1]", BrokerUrlFault::malformed_brackets},
      {"tcp://plant: 1883", BrokerUrlFault::white_space},
      {"tcp://plant\r\n:1883", BrokerUrlFault::white_space},
      {"://plant", BrokerUrlFault::empty_scheme},
      {"tcp://", BrokerUrlFault::no_host},
      {"tcp://:1883", BrokerUrlFault::empty_host},
      {"tcp://plant:", BrokerUrlFault::empty_port},
      {"tcp://plant:0", BrokerUrlFault::port_zero},
  };
  for (const Case& c : cases) {
    const auto got = read_broker_url(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().fault, c.fault) << c.url << ": " << got.error().reason();
  }
  for (const std::string_view port : {"65536", "-1", "+", "1x", "99999999999"}) {
    const auto got = read_broker_url(fmt::format("tcp://plant:{}", port));
    ASSERT_FALSE(got) << port;
    EXPECT_EQ(got.error().reason(), fmt::format("has port `{}`, which is not a number from 1 to 65535", port));
  }
}

TEST(BrokerUrl, ComparedTargetsAreTheTargetsConnectedTo) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"tcp://plant:1883", "tcp://PLANT:1883/", true},
      {"tcp://plant", "tcp://plant:1883", true},
      {"tls://plant", "tls://plant:8883", true},
      {"tcp://[::1]:1883", "tcp://[0:0::1]:1883", false},
      // Whatever a client would read as another host is no same target, however its authority
      // up to the first `/` reads.
      {"tcp://plant:1883", "tcp://plant:1883/[::ffff:10.0.0.9]:1883", false},
      {"tcp://plant:1883", "tcp://plant:1883/;token=x", false},
      {"tcp://plant:1883", "tcp://plant:1883/x", false},
      {"mqtt://plant:1883", "mqtt://plant:1883/[localhost]:1883", false},
      {"tcp://plant", "tcp://plant[::1]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_target(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_target(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(BrokerUrl, HostsAndPortsAreWrittenBackReadably) {
  EXPECT_EQ(broker_url_text("tcp", "::1", 1884), "tcp://[::1]:1884");
  EXPECT_EQ(broker_url_text("tcp", "broker", 1883), "tcp://broker:1883");
  const auto again = read_broker_url(broker_url_text("tcp", "fe80::1%eth0", 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host, "fe80::1%eth0");
}

TEST(BrokerUrl, ShowsUserInformationAndAnythingAfterThePortMasked) {
  struct Case {
    std::string_view url;
    bool userinfo;
    std::string_view shown;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1883", false, "mqtt://127.0.0.1:1883"},
      {"mqtts://[::1]:8883/", false, "mqtts://[::1]:8883/"},
      {"mqtt://bob:pw@127.0.0.1:1883", true, "mqtt://******@127.0.0.1:1883"},
      {"mqtt://bob@127.0.0.1:1883", true, "mqtt://******@127.0.0.1:1883"},
      // A password holding `@`: everything up to the last one is user information.
      {"mqtt://bob:p@ss@h:1", true, "mqtt://******@h:1"},
      // A password holding `/`, `?` or `#`: no parser takes a path, so the whole of it up to the
      // last `@` is user information, never part of a host.
      {"mqtt://ctl:Se/cr3t@h:1883", true, "mqtt://******@h:1883"},
      {"mqtt://ctl:Se?cr3t@h:1883", true, "mqtt://******@h:1883"},
      {"mqtt://ctl:Se#cr3t@h:1883", true, "mqtt://******@h:1883"},
      {"mqtt://h:1/a@b", true, "mqtt://******@b"},
      {"bob:pw@h:1", true, "******@h:1"},
      // A path, a parameter, a query or a fragment: what may hold a secret.
      {"mqtt://h:54945/;token=OUT-S-SEC", false, "mqtt://h:54945/******"},
      {"tcp://h:1883;token=T-1", false, "tcp://h:1883;******"},
      {"mqtt://h:1/path", false, "mqtt://h:1/******"},
      {"mqtt://h?u=b", false, "mqtt://h?******"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker_has_userinfo(c.url), c.userinfo) << c.url;
    EXPECT_EQ(shown_broker_url(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace brenvo::config
