// Outlet validation, the settings checks and the client options: every refusal with its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "daemon/north/link.hpp"
#include "daemon/north/settings.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::north {
namespace {

// Minimal outlet for the validation tests: every field but these two keeps its default, so a case
// fails only over what it sets itself. The name `up` shows up again in the expected texts and in
// the client id `brenvo-up`.
config::OutletConfig outlet(std::string broker) {
  config::OutletConfig o;
  o.name = "up";
  o.broker = std::move(broker);
  return o;
}

// Folds both outcomes into one string, so accepted and refused cases can share a table. The error
// is read only when the result holds no settings.
std::string refusal(const Result<MqttClientSettings>& r) { return r ? std::string("accepted") : r.error().to_string(); }

TEST(OutletValidation, BrokerAddressesSchemesAndPorts) {
  struct Case {
    std::string broker;
    bool tls_flag;
    std::string expect;  // "host port tls" or the error text
  };
  const Case cases[] = {
      {"192.0.2.10", false, "192.0.2.10 1883 plain"},
      {"  mqtt://broker.local:1884  ", false, "broker.local 1884 plain"},
      {"MQTTS://192.0.2.10:8884/", false, "192.0.2.10 8884 tls"},
      {"mqtts://192.0.2.10", false, "192.0.2.10 8883 tls"},
      {"mqtt://[2001:db8::1]:1884", false, "2001:db8::1 1884 plain"},
      {"mqtt://[2001:db8::1]x", false,
       "ConfigError: outlet `up`: broker URL holds text after its bracketed host other than `:port`"},
      {"mqtt://[2001:db8::1]", false, "2001:db8::1 1883 plain"},
      {"mqtt://h:+1884", false, "h 1884 plain"},
      {"tcp://192.0.2.10", false,
       "ConfigError: outlet `up`: unsupported broker scheme `tcp://` (expected `mqtt://` or `mqtts://`)"},
      {"://192.0.2.10", false,
       "ConfigError: outlet `up`: unsupported broker scheme `://` (expected `mqtt://` or `mqtts://`)"},
      {"mqtt://2001:db8::1", false,
       "ConfigError: outlet `up`: broker URL names an IPv6 address without brackets (write it [fd00::10]:1883)"},
      // User information is refused without repeating the URL, which may hold a password.
      {"mqtt://bob:pw@h:1883", false,
       "ConfigError: outlet `up`: broker URL carries user information (user:pass@); set `username`/`password` "
       "instead"},
      {"mqtts://bob@h", false,
       "ConfigError: outlet `up`: broker URL carries user information (user:pass@); set `username`/`password` "
       "instead"},
      {"mqtt://[2001:db8::1", false,
       "ConfigError: outlet `up`: broker URL has a malformed IPv6 literal (brackets only around a whole IPv6 host: "
       "[fd00::10]:1883)"},
      {"mqtt://h:0", false, "ConfigError: outlet `up`: broker URL has port 0 (ports are 1 to 65535)"},
      {"mqtt://h:70000", false,
       "ConfigError: outlet `up`: broker URL has port `70000`, which is not a number from 1 to 65535"},
      {"mqtt://h:-1", false,
       "ConfigError: outlet `up`: broker URL has port `-1`, which is not a number from 1 to 65535"},
      // Nothing after the port is quoted: a path may hold a secret.
      {"mqtt://h:54945/;token=OUT-S-SEC", false,
       "ConfigError: outlet `up`: broker URL holds a path or a `;` parameter after the host and port, which no "
       "broker connection takes"},
      {"mqtt://h:1883/[::1]:1883", false,
       "ConfigError: outlet `up`: broker URL holds a path or a `;` parameter after the host and port, which no "
       "broker connection takes"},
      {"mqtt://h:", false, "ConfigError: outlet `up`: broker URL has an empty port"},
      {"mqtt://:1883", false, "ConfigError: outlet `up`: broker URL has an empty host"},
      {"mqtt://[]:1883", false,
       "ConfigError: outlet `up`: broker URL has a bracketed host that is no IPv6 address (brackets only around an "
       "IPv6 host: [fd00::10]:1883)"},
      {"mqtt://h", true,
       "ConfigError: outlet `up`: tls = true but broker scheme is `mqtt://` (plaintext); use `mqtts://` for a "
       "TLS outlet — refusing to guess the intended transport"},
  };
  for (const Case& c : cases) {
    config::OutletConfig o = outlet(c.broker);
    o.tls = c.tls_flag;
    // The system root store is not read here: no CA file is needed for validation.
    const auto r = runtime::validate_outlet_config(o);
    // `r->tls` is tested for presence: the settings carry TLS options only when the outlet uses
    // TLS.
    const std::string got =
        r ? fmt::format("{} {} {}", r->host, r->port, r->tls ? "tls" : "plain") : r.error().to_string();
    // The whole text is compared, so a message that began to quote a password or a path would fail
    // here too.
    EXPECT_EQ(got, c.expect) << c.broker;
  }
}

// Follows one config through three validations: with half a credential, with the whole one, and
// with a QoS out of range. The same `o` is changed each time, so later steps keep the earlier
// fields.
TEST(OutletValidation, SettingsTakeTheOutletFieldsAndDropAHalfCredential) {
  config::OutletConfig o = outlet("mqtt://b:1884");
  o.topic_prefix = "plant/north";
  o.qos = 2;
  o.encoding = config::PayloadEncoding::Json;
  o.username = "u";
  auto s = runtime::validate_outlet_config(o);
  ASSERT_TRUE(s) << refusal(s);
  // The client id is derived from the outlet's name, here "brenvo-" followed by "up"; the config
  // sets no id of its own.
  EXPECT_EQ(s->client_id, "brenvo-up");
  EXPECT_EQ(s->topic_prefix, "plant/north");
  EXPECT_EQ(s->qos, 2);
  EXPECT_EQ(s->encoding, config::PayloadEncoding::Json);
  EXPECT_FALSE(s->username) << "a user name without a password is dropped";
  EXPECT_FALSE(s->password);
  // The outlet config sets nothing for this, so 32 is the default.
  EXPECT_EQ(s->send_high_water, 32u);

  o.password = "p";
  s = runtime::validate_outlet_config(o);
  ASSERT_TRUE(s);
  // Comparing the optional with a value checks presence and content at once; an empty optional
  // would not equal "u".
  EXPECT_EQ(s->username, "u");
  EXPECT_EQ(s->password, "p");

  // 3 is the first value above the range. This text begins with `outlet qos` and does not carry
  // the outlet's name, so it cannot be matched by the usual prefix.
  o.qos = 3;
  EXPECT_EQ(refusal(runtime::validate_outlet_config(o)), "ConfigError: outlet qos: 3 out of range (expected 0/1/2)");
}

// A TLS field on a plaintext outlet stops validation instead of being ignored, since the outlet
// would otherwise send in the clear although its config asks for TLS.
TEST(OutletValidation, TlsFieldsOnAPlaintextOutletAreRefusedNamingTheFirst) {
  struct Case {
    std::function<void(config::OutletConfig&)> set;
    std::string field;
  };
  // Being set is what counts, not the content: `client_cert_path` and `server_name` are refused
  // here even with an empty string. On a TLS outlet a blank path or server name is accepted
  // instead.
  const Case cases[] = {
      {[](config::OutletConfig& o) { o.ca_cert_path = "/x"; }, "ca_cert_path"},
      {[](config::OutletConfig& o) { o.client_cert_path = ""; }, "client_cert_path"},
      {[](config::OutletConfig& o) { o.client_key_path = "k"; }, "client_key_path"},
      {[](config::OutletConfig& o) { o.server_name = ""; }, "server_name"},
      {[](config::OutletConfig& o) { o.alpn = {"mqtt"}; }, "alpn"},
      {[](config::OutletConfig& o) {
         // `alpn` is assigned first, yet `server_name` is the field named: the order comes from
         // the validation's own checks, not from the order of assignment.
         o.alpn = {"mqtt"};
         o.server_name = "s";
       },
       "server_name"},
  };
  for (const Case& c : cases) {
    config::OutletConfig o = outlet("mqtt://b");
    c.set(o);
    EXPECT_EQ(refusal(runtime::validate_outlet_config(o)),
              fmt::format("ConfigError: outlet `up`: `{}` is set but TLS is not enabled; use `mqtts://` or `tls = true` "
                          "— refusing to silently send plaintext",
                          c.field));
  }
}

TEST(OutletValidation, TlsFilesMustBeRegularFilesAndServerNameMustBeTheHost) {
  test::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  const auto cert = dir.path() / "c.pem";
  const auto key = dir.path() / "k.pem";
  // The content is no usable certificate or key, yet these paths are accepted below: validation
  // looks at the kind of file and does not parse it.
  for (const auto& p : {ca, cert, key}) test::write_file(p, "-----BEGIN X-----\n");
  // The link's target exists and is a regular file, so the refusal of `link.pem` shows that links
  // are not followed.
  std::filesystem::create_symlink(ca, dir.path() / "link.pem");
  std::filesystem::create_directory(dir.path() / "d");

  struct Case {
    std::function<void(config::OutletConfig&)> set;
    std::string expect;
  };
  // The lambdas below capture this string and the paths by reference, so they may run only while
  // these locals live, as they do in the loop further down.
  const std::string d = dir.path().string();
  // Blank values count as unset here, and the server name is compared without regard to case:
  // `BROKER.Example` matches `broker.example`.
  const Case cases[] = {
      {[&](config::OutletConfig& o) { o.ca_cert_path = " " + ca.string() + " "; }, "accepted"},
      {[&](config::OutletConfig& o) { o.ca_cert_path = "   "; }, "accepted"},
      {[&](config::OutletConfig& o) { o.client_key_path = key.string(); },
       "ConfigError: outlet `up`: `client_key_path` is set but `client_cert_path` is missing (mTLS requires both)"},
      {[&](config::OutletConfig& o) { o.client_cert_path = cert.string(); },
       "ConfigError: outlet `up`: `client_cert_path` is set but `client_key_path` is missing (mTLS requires both)"},
      {[&](config::OutletConfig& o) { o.ca_cert_path = d + "/link.pem"; },
       fmt::format("ConfigError: outlet `up`: `ca_cert_path` path `{}/link.pem` does not exist or is not a file", d)},
      {[&](config::OutletConfig& o) { o.ca_cert_path = d + "/d"; },
       fmt::format("ConfigError: outlet `up`: `ca_cert_path` path `{}/d` does not exist or is not a file", d)},
      {[&](config::OutletConfig& o) {
         // The certificate is a good file, so the pair is complete and the check gets as far as
         // the missing key, which the error must then name.
         o.client_cert_path = cert.string();
         o.client_key_path = d + "/missing";
       },
       fmt::format("ConfigError: outlet `up`: `client_key_path` path `{}/missing` does not exist or is not a file", d)},
      {[&](config::OutletConfig& o) { o.server_name = "BROKER.Example"; }, "accepted"},
      {[&](config::OutletConfig& o) { o.server_name = "  "; }, "accepted"},
      {[&](config::OutletConfig& o) { o.server_name = "other"; },
       "ConfigError: outlet `up`: `server_name` = `other` differs from broker host `broker.example`; the MQTT "
       "transport takes the TLS server name from the broker address and offers no way to override it, so an "
       "independent `server_name` cannot be honored — set `broker` to the certificate's server name instead"},
  };
  for (const Case& c : cases) {
    config::OutletConfig o = outlet("mqtts://broker.example");
    c.set(o);
    EXPECT_EQ(refusal(runtime::validate_outlet_config(o)), c.expect);
  }

  // After the refusals, one complete mTLS outlet shows what reaches the settings. The leading
  // space in the CA path is there to be trimmed.
  config::OutletConfig o = outlet("mqtts://broker.example");
  o.ca_cert_path = " " + ca.string();
  o.client_cert_path = cert.string();
  o.client_key_path = key.string();
  o.alpn = {"x-a", "mqtt"};
  const auto s = runtime::validate_outlet_config(o);
  ASSERT_TRUE(s) << refusal(s);
  // Must come before the reads through `s->tls`, which would be undefined on an empty optional.
  ASSERT_TRUE(s->tls);
  EXPECT_EQ(s->tls->ca_cert_path, ca.string()) << "paths are kept trimmed";
  EXPECT_EQ(s->tls->client_key_path, key.string());
  // The protocols keep the order of the config.
  EXPECT_EQ(s->tls->alpn, (std::vector<std::string>{"x-a", "mqtt"}));
}

// Each row starts from valid defaults and breaks one rule, so the text shows which check fired.
// The rows stand in the order of the checks, but only rows that break two rules prove that order.
TEST(MqttClientSettings, TheTwelveChecksInOrder) {
  using namespace std::chrono_literals;
  struct Case {
    std::function<void(MqttClientSettings&)> change;
    std::string expect;
  };
  // The default channel capacity is 64, so a high water of 65 is refused and 64 accepted. A
  // capacity of 0 also leaves the default high water above it, so that row passes only while the
  // capacity check comes before the comparison of the two. A password without a user name is
  // refused, but a user name alone is accepted.
  const Case cases[] = {
      {[](MqttClientSettings& s) { s.name = " "; }, "outlet ` `: name must not be empty"},
      {[](MqttClientSettings& s) { s.host = " "; }, "outlet `up`: broker must not be empty"},
      {[](MqttClientSettings& s) { s.port = 0; }, "outlet `up`: port must be in 1..=65535 (0 is invalid)"},
      {[](MqttClientSettings& s) { s.client_id.clear(); },
       "outlet `up`: client_id must not be empty (required for persistent sessions)"},
      {[](MqttClientSettings& s) { s.keep_alive = 500ms; },
       "outlet `up`: keep_alive must be zero or at least 1s (the MQTT client counts keep-alive in whole seconds)"},
      {[](MqttClientSettings& s) { s.password = "p"; }, "outlet `up`: credentials password without username is invalid"},
      {[](MqttClientSettings& s) { s.topic_prefix = "a/+"; },
       "outlet `up`: topic_prefix must be non-empty and free of MQTT wildcards (`+` / `#`)"},
      {[](MqttClientSettings& s) { s.topic_prefix.clear(); },
       "outlet `up`: topic_prefix must be non-empty and free of MQTT wildcards (`+` / `#`)"},
      {[](MqttClientSettings& s) { s.request_channel_capacity = 0; },
       "outlet `up`: request_channel_capacity must be at least 1"},
      {[](MqttClientSettings& s) { s.send_high_water = 0; }, "outlet `up`: send_high_water must be at least 1"},
      {[](MqttClientSettings& s) { s.send_high_water = 65; },
       "outlet `up`: send_high_water must not exceed request_channel_capacity (the watermark must degrade before "
       "the channel can block the producer)"},
      {[](MqttClientSettings& s) { s.inflight = 0; }, "outlet `up`: inflight must be at least 1"},
      {[](MqttClientSettings& s) { s.tls = ::brenvo::mqtt::TlsSettings{{}, {}, "c.pem", {}}; },
       "outlet `up`: ConfigError: outlet tls: client_key_path is required when client_cert_path is set"},
      {[](MqttClientSettings& s) { s.tls = ::brenvo::mqtt::TlsSettings{{}, {}, {}, "k.pem"}; },
       "outlet `up`: ConfigError: outlet tls: client_cert_path is required when client_key_path is set"},
      // Accepted edges.
      {[](MqttClientSettings& s) { s.keep_alive = 0ms; }, "ok"},
      {[](MqttClientSettings& s) { s.send_high_water = 64; }, "ok"},
      {[](MqttClientSettings& s) { s.username = "u"; }, "ok"},
      // The first failing check wins.
      {[](MqttClientSettings& s) {
         s.port = 0;
         s.inflight = 0;
       },
       "outlet `up`: port must be in 1..=65535 (0 is invalid)"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no change leaks into the next one.
    MqttClientSettings s = MqttClientSettings::with_defaults("up", "h", 1883);
    c.change(s);
    const auto r = s.validate();
    // `message()` leaves out the kind of the outer error. The `ConfigError:` inside the two TLS
    // texts belongs to the nested error they wrap, and the outer kind is checked separately below.
    const std::string got = r ? "ok" : r.error().message();
    EXPECT_EQ(got, c.expect);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
    }
  }
}

// `build_mqtt_options` turns the settings into client options and makes its own checks and cuts on
// the way; `validate()` is not called here.
TEST(MqttClientSettings, OptionsCarryKeepAliveCredentialsAndTls) {
  using namespace std::chrono_literals;
  MqttClientSettings s = MqttClientSettings::with_defaults("up", "h", 1884);
  // Cut to 16 bits, 70000 would become 4464, a plausible but wrong keep-alive, so a value above
  // 65535 has to be refused.
  s.keep_alive = 70000s;
  EXPECT_EQ(mqtt::build_mqtt_options(s).error().to_string(),
            "ConfigError: keep_alive 70000s exceeds the u16 second limit (65535)");
  // Whole seconds are kept, so 1500ms becomes 1s. Anything between zero and 1s would become 0,
  // which in MQTT turns keep-alive off; `validate()` refuses that range.
  s.keep_alive = 1500ms;
  s.username = "u";
  auto o = mqtt::build_mqtt_options(s);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->keep_alive, 1s) << "the fraction of a second is dropped";
  EXPECT_FALSE(o->username) << "a user name alone sends no credentials";
  EXPECT_EQ(o->client_id, "brenvo-up");
  EXPECT_EQ(o->port, 1884);
  // No step has set `inflight` yet, so this is the default; the 7 set below must replace it.
  EXPECT_EQ(o->max_inflight, 100);
  s.password = "p";
  s.inflight = 7;
  // The fields are given by position: ALPN list, CA path, client certificate, client key.
  s.tls = ::brenvo::mqtt::TlsSettings{{"mqtt"}, "ca.pem", {}, {}};
  o = mqtt::build_mqtt_options(s);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->username, "u");
  EXPECT_EQ(o->password, "p");
  EXPECT_EQ(o->max_inflight, 7);
  ASSERT_TRUE(o->tls);
  EXPECT_EQ(o->tls->ca_cert_path, "ca.pem");
}

// The expected text begins with the error kind, so each row fixes both the category and the
// wording.
TEST(ConnectionErrors, EachLinkErrorKindHasItsText) {
  using K = ::brenvo::mqtt::LinkError::Kind;
  struct Case {
    ::brenvo::mqtt::LinkError error;
    std::string expect;
  };
  // Timeout and keep-alive errors have fixed texts that drop the detail, while TLS, I/O and
  // protocol errors append it. A refusal is worded from its CONNACK return code instead: 4 and 5
  // concern credentials and become a SecurityError, 3 (server unavailable) stays an MqttError.
  const Case cases[] = {
      {{K::timeout, 0, "no CONNACK within 10000ms"}, "NetworkError: mqtt network timeout"},
      {{K::keepalive, 0, "keepalive"}, "NetworkError: mqtt flush timeout"},
      {{K::tls, 0, "certificate verify failed: self-signed"}, "SecurityError: mqtt tls: certificate verify failed: self-signed"},
      {{K::io, 0, "Connection refused"}, "NetworkError: mqtt io: Connection refused"},
      {{K::refused, 4, ""}, "SecurityError: mqtt broker refused credentials: BadUserNamePassword"},
      {{K::refused, 5, ""}, "SecurityError: mqtt broker refused credentials: NotAuthorized"},
      {{K::refused, 3, ""}, "MqttError: mqtt broker refused connection: ServiceUnavailable"},
      {{K::protocol, 0, "Malformed packet"}, "MqttError: mqtt connection: Malformed packet"},
  };
  for (const Case& c : cases) EXPECT_EQ(mqtt::connection_error_text(c.error).to_string(), c.expect);
  // The same code 4 through `refused_connack` keeps its kind and reason but has a different
  // wording, so the two texts are not interchangeable.
  EXPECT_EQ(mqtt::refused_connack(4).to_string(), "SecurityError: broker refused connection: BadUserNamePassword");
}

}  // namespace
}  // namespace brenvo::north
