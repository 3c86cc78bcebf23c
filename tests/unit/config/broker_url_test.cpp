// User information in broker URLs: what counts as some, and the masked form the views show; and
// whether two URLs name the same target.
#include <gtest/gtest.h>

#include "daemon/config/broker_url.hpp"

namespace brenvo::config {
namespace {

TEST(BrokerUrl, FindsAndMasksEverythingUpToTheLastAt) {
  struct Case {
    std::string_view url;
    bool has;
    std::string_view masked;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1883", false, "mqtt://127.0.0.1:1883"},
      {"mqtts://[::1]:8883", false, "mqtts://[::1]:8883"},
      {"mqtt://bob:pw@127.0.0.1:1883", true, "mqtt://******@127.0.0.1:1883"},
      {"mqtt://bob@127.0.0.1:1883", true, "mqtt://******@127.0.0.1:1883"},
      {"mqtts://@h", true, "mqtts://******@h"},
      // A password holding `@`: everything up to the last one is user information.
      {"mqtt://bob:p@ss@h:1", true, "mqtt://******@h:1"},
      // A password holding `/`, `?` or `#`: no parser takes a path, so the whole of it up to the
      // last `@` is user information, never part of a host.
      {"mqtt://ctl:Se/cr3t@h:1883", true, "mqtt://******@h:1883"},
      {"mqtt://ctl:Se?cr3t@h:1883", true, "mqtt://******@h:1883"},
      {"mqtt://ctl:Se#cr3t@h:1883", true, "mqtt://******@h:1883"},
      {"mqtt://bob:pw@h/path@x", true, "mqtt://******@x"},
      {"mqtt://h:1/a@b", true, "mqtt://******@b"},
      {"mqtt://h:1/path", false, "mqtt://h:1/path"},
      {"mqtt://h?u=b", false, "mqtt://h?u=b"},
      {"bob:pw@h:1", true, "******@h:1"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker_has_userinfo(c.url), c.has) << c.url;
    EXPECT_EQ(mask_broker_userinfo(c.url), c.masked) << c.url;
  }
}

TEST(BrokerUrl, SameTargetIsTheSameSchemeHostAndPort) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"mqtt://h:1883", " mqtt://h:1883", true},
      {"MQTT://Broker.Example:1883", "mqtt://broker.example:1883", true},
      {"http://10.0.0.5:80/a?x=1", "http://10.0.0.5:80/b", true},
      {"tcp://[::1]:1883", "tcp://[::1]:1883/", true},
      {"10.0.0.1:502", "10.0.0.1:502", true},
      {"mqtt://h:1883", "mqtt://h:1884", false},
      {"mqtt://h:1883", "mqtts://h:1883", false},
      {"tcp://h:1883", "mqtt://h:1883", false},
      {"mqtt://h:1883", "mqtt://g:1883", false},
      {"tcp://[::1]:1883", "tcp://[::2]:1883", false},
      {"10.0.0.1:502", "10.0.0.2:502", false},
      // The port as written: a default port is not filled in.
      {"mqtt://h", "mqtt://h:1883", false},
      // User information, or an `@` a parser may take for its end: the URL itself only.
      {"mqtt://u:p@h:1", "mqtt://h:1", false},
      {"mqtt://h:1/a@evil:2", "mqtt://h:1", false},
      {"http://h/a@b", "http://h/a@b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_target(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(same_target(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

}  // namespace
}  // namespace brenvo::config
