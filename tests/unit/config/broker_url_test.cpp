// User information in broker URLs: what counts as some, and the masked form the views show.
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

}  // namespace
}  // namespace brenvo::config
