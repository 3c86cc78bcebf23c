// The HTTP and MQTT probe steps' logic: the request or connection built from the probe target,
// and the verdict on an HTTP status.
#include <gtest/gtest.h>

#include "daemon/mgmt/devices/device_probe_http.hpp"
#include "daemon/mgmt/devices/device_probe_mqtt.hpp"

namespace brenvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks what the HTTP and MQTT probes would send and how results are judged, without running a
// probe. web_context builds the shared input: a target, an optional device id, a pointer to the
// custom settings and a budget of 700 ms. The plan functions turn it into a request or a
// connection, and the verdict functions turn a status or an error into the reply. The context only
// points at the settings, so the map must outlive it.
mgmt::devices::ProbeContext web_context(std::string protocol, std::string endpoint, std::string device_id,
                                const mgmt::devices::CustomMap* custom) {
  mgmt::devices::ProbeContext ctx;
  ctx.protocol = std::move(protocol);
  ctx.endpoint = std::move(endpoint);
  ctx.device_id = std::move(device_id);
  ctx.custom = custom;
  ctx.timeout_ms = 700;
  ctx.start = std::chrono::steady_clock::now();
  return ctx;
}

TEST(DeviceProbeHttp, RequestComesFromTheSettingsAndTheProbeBudget) {
  // The values test the clean-up: the method is trimmed and upper-cased, the header list is split
  // at semicolons, and "bad header" is dropped because it has no colon. The 9000 ms timeout is
  // there to be ignored.
  const mgmt::devices::CustomMap device{{"http_method", " post "},
                                {"header", "X-Site: north; bad header ;X-Line:2"},
                                {"auth", "Bearer"},
                                {"token", "t0k"},
                                {"http_timeout_ms", "9000"},
                                {"http_pre_script", "request.headers['A'] = '1';"},
                                {"http_post_script", "points.set('x', 1);"},
                                {"script_http_allow", "10.0.0.9:80"}};
  const mgmt::devices::CustomMap empty;
  struct Case {
    const char* name;
    const mgmt::devices::CustomMap* custom;
    std::string device_id;
    std::string method;
    brenvo::http::Headers headers;
    std::string identity;
    bool scripted;
  };
  // Without a device id, scripts run under an identity made from the URL, "probe:" and the
  // address. Missing and empty settings must give the same plan.
  const std::vector<Case> cases{
      {"configured device", &device, "pump-7", "POST",
       {{"X-Site", "north"}, {"X-Line", "2"}, {"Authorization", "Bearer t0k"}}, "pump-7", true},
      {"explicit, no settings", nullptr, "", "GET", {}, "probe:http://h:81/a b", false},
      {"explicit, empty settings", &empty, "", "GET", {}, "probe:http://h:81/a b", false},
  };
  for (const Case& c : cases) {
    const auto ctx = web_context("http", "http://h:81/a b", c.device_id, c.custom);
    const mgmt::devices::HttpProbePlan plan = mgmt::devices::http_probe_plan(ctx);
    EXPECT_EQ(plan.request, (driver::http::RequestParts{c.method, "http://h:81/a b", c.headers, ""})) << c.name;
    EXPECT_EQ(plan.script.device_id, c.identity) << c.name;
    // The probe's own timeout, never the device's http_timeout_ms.
    EXPECT_EQ(plan.script.timeout, 700ms) << c.name;
    EXPECT_EQ(plan.script.device_url, "http://h:81/a b") << c.name;
    EXPECT_EQ(plan.script.pre_script.has_value(), c.scripted) << c.name;
    EXPECT_EQ(plan.script.post_script.has_value(), c.scripted) << c.name;
    // Every script job ends within the guard, however long the script runs.
    EXPECT_EQ(plan.script.deadline, ctx.start + 3400ms) << c.name;
    // A probe is never the gateway's local operator, with or without a script.
    EXPECT_TRUE(mgmt::devices::http_probe_request_options(plan.script).script_peer) << c.name;
  }
  // Here the settings come without a device id, and the allow list must still reach the script
  // unchanged.
  const auto plan = mgmt::devices::http_probe_plan(web_context("https", "http://h/", "", &device));
  EXPECT_EQ(plan.script.script_http_allow, std::optional<std::string>("10.0.0.9:80"));
}

TEST(DeviceProbeHttp, ARequestThatStillNamesTheCheckedHostGoesOnlyWhereTheCheckLooked) {
  namespace ip = boost::asio::ip;
  auto ctx = web_context("http", "http://Plant.example:8081/x", "", nullptr);
  ctx.checked_addresses = {ip::make_address("192.0.2.7"), ip::make_address("2001:db8::7")};
  const mgmt::devices::HttpProbePlan plan = mgmt::devices::http_probe_plan(ctx);
  const std::vector<ip::tcp::endpoint> checked{{ip::make_address("192.0.2.7"), 8081},
                                               {ip::make_address("2001:db8::7"), 8081}};
  // Each checked address is paired with the URL's port, 8081, in the order given.
  ASSERT_EQ(plan.checked, checked);
  // The same URL with no checked addresses, to show that the address list comes from the check and
  // not from the name.
  const mgmt::devices::HttpProbePlan unchecked = mgmt::devices::http_probe_plan(web_context("http", ctx.endpoint, "", nullptr));
  struct Case {
    const char* url;  // the request as sent, after any pre script
    const mgmt::devices::HttpProbePlan* plan;
    std::vector<ip::tcp::endpoint> expected;
  };
  // A pre script that moves the request elsewhere is held to the script's allowed targets instead.
  const std::vector<Case> cases{{"http://Plant.example:8081/x", &plan, checked},
                                {"http://plant.EXAMPLE:8081/other?q=1", &plan, checked},
                                {"http://other.example:8081/x", &plan, {}},
                                {"http://plant.example:8082/x", &plan, {}},
                                {"http://plant.example/x", &plan, {}},
                                {"http://Plant.example:8081/x", &unchecked, {}}};
  for (const Case& c : cases) {
    const auto url = brenvo::http::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    // Host and port must both match the checked target; letter case, path and query do not matter.
    // A URL without a port means 80 for http, which is not 8081, so it gets no addresses. An empty
    // list means that the check's result does not apply to this request.
    EXPECT_EQ(mgmt::devices::http_probe_addresses(*c.plan, *url), c.expected) << c.url;
  }
}

TEST(DeviceProbeHttp, StatusCodeDecidesTheVerdict) {
  // The quotes in this URL test the escaping: the sentence for the reader shows them with
  // backslashes, while the endpoint member keeps the plain text.
  const auto ctx = web_context("https", "http://h:81/\"x\"", "", nullptr);
  // 200 and 299 are the ends of the success range, and 204 covers a success with no payload.
  for (const std::uint16_t status : {200, 204, 299}) {
    const auto outcome = mgmt::devices::http_probe_verdict(ctx, status, status == 204 ? 0 : 12, "5");
    EXPECT_TRUE(outcome.ok) << status;
    const std::string bytes = status == 204 ? "0" : "12";
    // Compared as serialised text, so the form counts too: status, size and elapsed time are
    // strings, while ok is a boolean.
    EXPECT_EQ(outcome.body.dump(),
              json({{"body_bytes", bytes},
                    {"detail", "GET to \"http://h:81/\\\"x\\\"\" returned 2xx (status " + std::to_string(status) +
                                   ") with " + bytes + " byte(s) of payload"},
                    {"elapsed_ms", "5"},
                    {"endpoint", "http://h:81/\"x\""},
                    {"ok", true},
                    {"protocol", "https"},
                    {"status", std::to_string(status)}})
                  .dump())
        << status;
  }
  // 199 and 300 lie just outside the success range. Redirects fail like any other status that is
  // not 2xx.
  for (const std::uint16_t status : {100, 199, 300, 401, 404, 503}) {
    const auto outcome = mgmt::devices::http_probe_verdict(ctx, status, 3, "9");
    EXPECT_FALSE(outcome.ok) << status;
    EXPECT_EQ(outcome.body,
              (json{{"elapsed_ms", "9"},
                    {"error_kind", "protocol_error"},
                    {"ok", false},
                    {"reason", "http endpoint \"http://h:81/\\\"x\\\"\" returned status " + std::to_string(status) +
                                   " (3 byte(s)); check the url path, the auth/token/header custom keys and the "
                                   "remote service (401 = credentials rejected, 404 = path not found, 5xx = remote "
                                   "service failure)"}}))
        << status;
  }
}

TEST(DeviceProbeMqtt, ConnectionComesFromTheSettings) {
  // A client id of spaces counts as none, so the expected id is the same default as with no
  // settings at all.
  const mgmt::devices::CustomMap blank_id{{"client_id", "  "}};
  // The id is trimmed before "-probe" is added, giving line-3-probe. The keep-alive of 12500 ms
  // becomes 12 whole seconds; without the setting it is 30.
  const mgmt::devices::CustomMap named{{"client_id", " line-3 "},
                               {"username", "op"},
                               {"password", "pw"},
                               {"keep_alive_ms", "12500"}};
  struct Case {
    const mgmt::devices::CustomMap* custom;
    std::string endpoint;
    southbound::MqttProbeConnection expected;
  };
  // A probe's client id never equals a subscriber's: the broker would drop the running session.
  const std::vector<Case> cases{
      {nullptr, "mqtt://127.0.0.1", {"tcp://127.0.0.1:1883", "brenvo-sb-probe-probe", {}, {}, 700ms, 30}},
      {&blank_id, "broker:1999", {"tcp://broker:1999", "brenvo-sb-probe-probe", {}, {}, 700ms, 30}},
      {&named, "tcp://b:2", {"tcp://b:2", "line-3-probe", "op", "pw", 700ms, 12}},
  };
  for (const Case& c : cases) {
    auto got = mgmt::devices::mqtt_probe_connection(web_context("mqtt", c.endpoint, "dev", c.custom));
    ASSERT_TRUE(got) << c.endpoint;
    // Each probe connection has an id of its own: the expected one and a counter.
    EXPECT_TRUE(got->client_id.starts_with(c.expected.client_id + "-")) << got->client_id;
    // Once its prefix is checked, the id is replaced by the expected one, because the counter
    // would otherwise make the comparison of the whole struct fail.
    got->client_id = c.expected.client_id;
    EXPECT_EQ(*got, c.expected) << c.endpoint;
  }
  // A refused URL is an invalid endpoint; other failures keep the usual classification.
  for (const std::string endpoint : {"mqtts://b:8883", "ssl://b", "tcp://", "b:x"}) {
    // The four endpoints fail for different reasons: two schemes that are not accepted, a missing
    // host and a port that is not a number.
    const auto got = mgmt::devices::mqtt_probe_connection(web_context("mqtt", endpoint, "", nullptr));
    ASSERT_FALSE(got) << endpoint;
    EXPECT_EQ(mgmt::devices::mqtt_probe_error_kind(got.error()), "invalid_endpoint") << endpoint;
  }
  // The kind of the error decides the answer, not its text, which is "x" in all three lines.
  EXPECT_EQ(mgmt::devices::mqtt_probe_error_kind(DaemonError::network("x")), "unreachable");
  EXPECT_EQ(mgmt::devices::mqtt_probe_error_kind(DaemonError::protocol("x")), "protocol_error");
  EXPECT_EQ(mgmt::devices::mqtt_probe_error_kind(DaemonError::mqtt("x")), "error");
}

}  // namespace
}  // namespace brenvo
