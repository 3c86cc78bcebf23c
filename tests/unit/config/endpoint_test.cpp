// Device endpoints: the form each protocol takes, user information and queries kept out of what is
// shown, and when two endpoints are one target.
#include <gtest/gtest.h>

#include "daemon/config/endpoint.hpp"

namespace brenvo::config {
namespace {

TEST(EndpointForm, EachProtocolTakesWhatItsDriverReads) {
  struct Case {
    std::string_view protocol;
    std::string_view endpoint;
    std::string_view refused;  // a part of the reason; empty: accepted
  };
  const Case cases[] = {
      {"modbus-tcp", "192.168.1.10:502", ""},
      {"modbus-tcp", "plc-1", ""},
      {"s7", "[fd00::10]:102", ""},
      {"modbus-tcp", "tcp://192.168.1.10:502", "scheme"},
      {"modbus-tcp", "fd00::10", "without brackets"},
      {"modbus-tcp", "plc-1:70000", "is not a number from 1 to 65535"},
      {"fins", "plc-1:", "is not a number from 1 to 65535"},
      {"ads", "plc-1:0", "is not a number from 1 to 65535"},
      {"mc", "plc-1/x", "path"},
      {"ethernet-ip", "plc 1:44818", "white space"},
      {"modbus-rtu", ":502", "names no host"},
      {"opcua", "opc.tcp://192.168.1.30:4840/ua/server", ""},
      {"opcua", "opc.tcp://server", ""},
      {"opcua", "192.168.1.30:4840", "lacks the scheme opc.tcp://"},
      {"opcua", "OPC.TCP://server", "scheme"},
      {"opcua", "opc.tcp://:4840", "names no host"},
      {"http", "http://192.168.1.40:8080/values?unit=c", ""},
      {"http", "http://meter", ""},
      {"http", "https://meter/values", "scheme"},
      {"http", "http://meter?token=x", "query before its path"},
      {"http", "meter:8080/values", "lacks the scheme http://"},
      {"mqtt", "tcp://broker:1883", ""},
      {"mqtt", "mqtt://broker/", ""},
      {"mqtt", "broker", ""},
      {"mqtt", "mqtts://broker:8883", "scheme"},
      {"mqtt", "tcp://broker/plant", "path"},
      // What the broker clients' parser refuses is refused when saved, not at the first poll.
      {"mqtt", "tcp://[127.0.0.2]:1883", "no IPv6 address"},
      {"mqtt", "tcp://[localhost]:1883", "no IPv6 address"},
      {"mqtt", "tcp://[::1]:1883", ""},
      // Never quoted back: the reason names the fault, not the password.
      {"mqtt", "tcp://u:pw@broker:1883", "user information"},
      {"mqtt", "tcp://u:p/w@broker", "user information"},
      {"http", "http://u:pw@meter/v", "user information"},
      // A password holding `/` ends where the path would start: any `@` before the query counts.
      {"http", "http://u:pw/x@meter:8080/v", "user information"},
      {"opcua", "opc.tcp://u:pw@server", "user information"},
      {"opcua", "opc.tcp://u:pw/x@server/ua", "user information"},
      // Nor at a `?` or `#` where what stands before it is no host and port.
      {"http", "http://u:pw?x@meter/v", "user information"},
      {"http", "http://u:pw#x/y@meter:8080/v", "user information"},
      {"opcua", "opc.tcp://u:pw?x@server:4840/ua", "user information"},
      // Text before `://` that is no scheme is the endpoint's own: its `@` ends user information too.
      {"http", "u:pw@x://meter/v", "user information"},
      {"modbus-tcp", "u:pw@10.0.0.1:502", "user information"},
      // A protocol of no form is the protocol rule's to refuse.
      {"profinet", "anything at all", ""},
  };
  for (const auto& c : cases) {
    const auto problem = endpoint_form_problem(c.protocol, c.endpoint);
    if (c.refused.empty()) {
      EXPECT_FALSE(problem) << c.protocol << " " << c.endpoint << ": " << problem->reason;
      continue;
    }
    ASSERT_TRUE(problem) << c.protocol << " " << c.endpoint;
    EXPECT_NE(problem->reason.find(c.refused), std::string::npos) << problem->reason;
    EXPECT_EQ(problem->reason.find("pw"), std::string::npos) << problem->reason;
    EXPECT_FALSE(problem->expected.empty());
  }
}

TEST(EndpointSecrets, UserInformationAndQueriesAreMasked) {
  struct Case {
    std::string_view protocol;
    std::string_view endpoint;
    bool userinfo;
    std::string_view masked;  // user information masked
    std::string_view shown;   // and the query
  };
  const Case cases[] = {
      {"mqtt", "tcp://u:pw@broker:1883", true, "tcp://******@broker:1883", "tcp://******@broker:1883"},
      // No path in a broker address: a password holding `/` is user information all the same.
      {"mqtt", "tcp://u:p/w@broker", true, "tcp://******@broker", "tcp://******@broker"},
      {"http", "http://u:pw@meter/v", true, "http://******@meter/v", "http://******@meter/v"},
      // Any `@` before the query ends user information: a path holding one is refused, not guessed at.
      {"http", "http://u:Leg/pw@meter:8080/v", true, "http://******@meter:8080/v", "http://******@meter:8080/v"},
      {"http", "http://meter/users/a@b", true, "http://******@b", "http://******@b"},
      {"http", "http://meter/v?mail=a@b", false, "http://meter/v?mail=a@b", "http://meter/v?******"},
      {"opcua", "opc.tcp://u:p/w@server:4840/ua?x=1", true, "opc.tcp://******@server:4840/ua?x=1",
       "opc.tcp://******@server:4840/ua?******"},
      {"http", "http://meter/v?token=abc", false, "http://meter/v?token=abc", "http://meter/v?******"},
      {"http", "http://u:pw@meter/v?token=abc", true, "http://******@meter/v?token=abc", "http://******@meter/v?******"},
      {"opcua", "opc.tcp://u:pw@server:4840", true, "opc.tcp://******@server:4840", "opc.tcp://******@server:4840"},
      {"modbus-tcp", "u:pw@10.0.0.1:502", true, "******@10.0.0.1:502", "******@10.0.0.1:502"},
      {"modbus-tcp", "10.0.0.1:502", false, "10.0.0.1:502", "10.0.0.1:502"},
      // A password holding `?` or `#`: what stands before it is no host and port, so the whole text
      // up to the last `@` is user information, not a host followed by a query.
      {"http", "http://plantuser:QA1secret?QB1tail@host/v", true, "http://******@host/v", "http://******@host/v"},
      {"http", "http://u:QA1#QB1@meter:8080/v?token=abc", true, "http://******@meter:8080/v?token=abc",
       "http://******@meter:8080/v?******"},
      {"opcua", "opc.tcp://u:QA1?QB1@server:4840/ua?x=1", true, "opc.tcp://******@server:4840/ua?x=1",
       "opc.tcp://******@server:4840/ua?******"},
      // A host and port before it: a query, whatever it holds.
      {"http", "http://meter:8080?mail=a@b", false, "http://meter:8080?mail=a@b", "http://meter:8080?******"},
      // A URL an earlier build took for a protocol of host and port: its query is masked all the same.
      {"mc", "http://127.0.0.1:1/v?token=abc", false, "http://127.0.0.1:1/v?token=abc", "http://127.0.0.1:1/v?******"},
      // Path parameters may hold a token as a query does.
      {"http", "http://meter/v;token=abc?x=1", false, "http://meter/v;token=abc?x=1", "http://meter/v;******"},
      {"opcua", "opc.tcp://server:4840/ua;sid=abc", false, "opc.tcp://server:4840/ua;sid=abc",
       "opc.tcp://server:4840/ua;******"},
      // A form without a path: whatever follows the host is no part of it, and may be a password;
      // slashes alone, which a broker address may end in, hide nothing.
      {"mqtt", "tcp://broker:1883/?password=abc", false, "tcp://broker:1883/?password=abc", "tcp://broker:1883/******"},
      {"mqtt", "tcp://broker:1883#abc", false, "tcp://broker:1883#abc", "tcp://broker:1883#******"},
      {"mqtt", "tcp://broker:1883/abc", false, "tcp://broker:1883/abc", "tcp://broker:1883/******"},
      {"mqtt", "tcp://broker:1883//", false, "tcp://broker:1883//", "tcp://broker:1883//"},
      {"modbus-tcp", "10.0.0.1:502/abc", false, "10.0.0.1:502/abc", "10.0.0.1:502/******"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_has_userinfo(c.protocol, c.endpoint), c.userinfo) << c.endpoint;
    EXPECT_EQ(mask_endpoint_userinfo(c.protocol, c.endpoint), c.masked) << c.endpoint;
    EXPECT_EQ(shown_endpoint(c.protocol, c.endpoint), c.shown) << c.endpoint;
  }
  // A driver's error that quotes the endpoint keeps none of its secrets.
  EXPECT_EQ(mask_endpoint_in("GET http://meter/v?token=abc: 401 (token=abc)", "http", "http://meter/v?token=abc"),
            "GET http://meter/v?******: 401 (******)");
  EXPECT_EQ(mask_endpoint_in("connect u:pw@10.0.0.1:502 failed", "modbus-tcp", "u:pw@10.0.0.1:502"),
            "connect ******@10.0.0.1:502 failed");
  EXPECT_EQ(mask_endpoint_in("http precheck connect plantuser:QA1secret?QB1tail@host:80: not found", "http",
                             "http://plantuser:QA1secret?QB1tail@host/v"),
            "http precheck connect ******@host:80: not found");
  // A query behind path parameters is masked where an error quotes it alone too.
  EXPECT_EQ(mask_endpoint_in("GET /v;sid=s1?token=abc: 401 (token=abc)", "http", "http://meter/v;sid=s1?token=abc"),
            "GET /v;******: 401 (******)");
  EXPECT_EQ(mask_endpoint_in("port 1883/?password=abc", "mqtt", "tcp://b:1883/?password=abc"), "port 1883/******");
  // A refusal names an endpoint as shown, and one holding an `@` not at all.
  EXPECT_EQ(refused_endpoint_text("mc", "plc-1:70000"), R"("plc-1:70000")");
  EXPECT_EQ(refused_endpoint_text("mc", "http://127.0.0.1:1/v?token=abc"), R"("http://127.0.0.1:1/v?******")");
  EXPECT_EQ(refused_endpoint_text("http", "http://u:QA1?QB1@meter/v"), "(not quoted: it holds an @)");
  EXPECT_EQ(refused_endpoint_text("http", "http://meter:1?a@b"), "(not quoted: it holds an @)");
  EXPECT_EQ(refused_endpoint_text("mqtt", "tcp://broker:1883/pw"), R"("tcp://broker:1883/******")");
}

TEST(EndpointForm, ProtocolsOfHostAndPortAreGivenNoUrl) {
  for (const std::string_view protocol : {"modbus-tcp", "modbus-rtu", "s7", "mc", "fins", "ads", "ethernet-ip"}) {
    EXPECT_TRUE(url_for_host_port(protocol, "http://127.0.0.1:1/v?token=abc")) << protocol;
    EXPECT_TRUE(url_for_host_port(protocol, "127.0.0.1:1?token=abc")) << protocol;
    EXPECT_TRUE(url_for_host_port(protocol, "127.0.0.1:1#abc")) << protocol;
    EXPECT_FALSE(url_for_host_port(protocol, "127.0.0.1:1")) << protocol;
  }
  // Protocols that take a URL are judged by their form, not by this.
  for (const std::string_view protocol : {"http", "opcua", "mqtt", "profinet"}) {
    EXPECT_FALSE(url_for_host_port(protocol, "http://127.0.0.1:1/v?token=abc")) << protocol;
  }
}

TEST(SameTarget, SchemeHostAndPortCount) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"mqtt://broker:1883", "mqtt://BROKER:1883", true},
      {"mqtt://broker", "mqtt://broker:1883", true},
      {"http://meter:80/a", "http://meter/b?x=1", true},
      {"MQTT://Broker.Example:1883", "mqtt://broker.example:1883", true},
      {"tcp://[::1]:1883", "tcp://[::1]:1883/", true},
      {"[fd00::1]:502", "[FD00::1]:502", true},
      {"10.0.0.1:502", " 10.0.0.1:502 ", true},
      {"tcp://broker:1883", "mqtt://broker:1883", false},
      {"http://meter", "https://meter", false},
      {"http://meter", "http://meter:8080", false},
      {"http://meter/v", "http://evil/v", false},
      {"10.0.0.1:502", "10.0.0.2:502", false},
      // Without a scheme there is no default port to fill in: asked again rather than guessed.
      {"plc-1", "plc-1:502", false},
      {"mqtt://h:1883", "mqtts://h:1883", false},
      {"tcp://[::1]:1883", "tcp://[::2]:1883", false},
      // User information, or an `@` a parser may take for its end: the very same text only.
      {"http://a@meter/", "http://a@evil/", false},
      {"http://u:pw@meter/", "http://meter/", false},
      {"mqtt://u:p@h:1", "mqtt://h:1", false},
      {"mqtt://h:1/a@evil:2", "mqtt://h:1", false},
      {"http://h/a@b", "http://h/a@b", true},
      {"", "", true},
      {"", "meter", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_target(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_target(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace brenvo::config
