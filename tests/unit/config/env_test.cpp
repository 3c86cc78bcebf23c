// Data directory, update-setting overrides with their warnings, default ports and secret names.
#include <gtest/gtest.h>

#include "daemon/config/endpoint.hpp"
#include "daemon/config/env.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/logging/capture.hpp"
#include "tests/unit/config/env_guard.hpp"

namespace {

using namespace brenvo;
using namespace brenvo::config;
using Opt = std::optional<std::string>;

const std::string kKey(kBuiltinSigningKeyB64);

TEST(DataDir, ComesFromTheTrimmedVariableOrDefaultsToData) {
  EnvGuard env;
  EXPECT_EQ(data_dir(), "data");
  for (const char* blank : {"", "   ", "\t\n\u3000"}) {
    env.set("BRENVO_DATA_DIR", blank);
    EXPECT_EQ(data_dir(), "data") << blank;
  }
  env.set("BRENVO_DATA_DIR", " \t/srv/brenvo data \n");
  EXPECT_EQ(data_dir(), "/srv/brenvo data");
  EXPECT_EQ(GatewaySection{}.data_dir, "/srv/brenvo data");  // read at every build of the default
  env.set("BRENVO_DATA_DIR", "/srv/\xff");
  EXPECT_EQ(data_dir(), "data");  // not valid text: not set
}

TEST(OverrideString, PrefersANonBlankEnvironmentValueAndTrimsBoth) {
  EXPECT_EQ(override_string(" cfg ", " env "), "env");
  EXPECT_EQ(override_string(" cfg ", "  "), "cfg");
  EXPECT_EQ(override_string(" cfg ", std::nullopt), "cfg");
  EXPECT_EQ(override_string("  ", std::nullopt), std::nullopt);
  EXPECT_EQ(override_string(std::nullopt, std::nullopt), std::nullopt);
}

struct OtaCase {
  const char* name;
  bool enabled;
  Opt url;
  Opt key;
  std::vector<std::pair<const char*, const char*>> env;
  bool want_enabled;
  Opt want_url;
  Opt want_key;
  std::uint64_t want_version = 3;
};

class OtaOverrides : public ::testing::TestWithParam<OtaCase> {};

TEST_P(OtaOverrides, Apply) {
  const OtaCase& c = GetParam();
  EnvGuard env;
  for (const auto& [name, value] : c.env) env.set(name, value);
  GatewayConfig config;
  config.gateway.ota.enabled = c.enabled;
  config.gateway.ota.manifest_url = c.url;
  config.gateway.ota.signing_key_b64 = c.key;
  config.gateway.ota.current_version = 3;
  const GatewayConfig before = config;

  logging::ScopedCapture capture;
  const GatewayConfig out = apply_env_overrides(config);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(out.gateway.ota.enabled, c.want_enabled);
  EXPECT_EQ(out.gateway.ota.manifest_url, c.want_url);
  EXPECT_EQ(out.gateway.ota.signing_key_b64, c.want_key);
  EXPECT_EQ(out.gateway.ota.current_version, c.want_version);
  // Nothing but the update settings changes.
  GatewayConfig rest = out;
  rest.gateway.ota = before.gateway.ota;
  EXPECT_EQ(rest, before);
}

const std::string kLegacy(kLegacyManifestUrl);

INSTANTIATE_TEST_SUITE_P(
    Table, OtaOverrides,
    ::testing::Values(
        OtaCase{"factory_settings_switch_on", false, {}, kKey, {}, true, {}, kKey},
        OtaCase{"environment_has_the_last_word", false, {}, kKey, {{"BRENVO_OTA_ENABLED", "0"}}, false, {}, kKey},
        OtaCase{"custom_url_keeps_stored_false", false, "https://u/m", {}, {}, false, "https://u/m", {}},
        OtaCase{"legacy_url_counts_as_unset", false, kLegacy, {}, {}, true, kLegacy, kKey},
        OtaCase{"blank_url_dropped", false, "   ", {}, {}, true, {}, kKey},
        OtaCase{"custom_key_keeps_stored_false", false, {}, "QUJD", {}, false, {}, "QUJD"},
        OtaCase{"empty_key_with_custom_url_becomes_absent", true, "https://u/m", "", {}, true, "https://u/m", {}},
        OtaCase{"stored_url_trimmed", true, " https://u/m \t", {}, {}, true, "https://u/m", {}},
        OtaCase{"switch_words", false, "https://u/m", {}, {{"BRENVO_OTA_ENABLED", " YES "}}, true, "https://u/m", {}},
        OtaCase{"switch_on", false, "https://u/m", {}, {{"BRENVO_OTA_ENABLED", "On"}}, true, "https://u/m", {}},
        OtaCase{"switch_true", false, "https://u/m", {}, {{"BRENVO_OTA_ENABLED", "TRUE"}}, true, "https://u/m", {}},
        OtaCase{"switch_false", true, "https://u/m", {}, {{"BRENVO_OTA_ENABLED", "False"}}, false, "https://u/m", {}},
        OtaCase{"blank_switch_ignored", false, "https://u/m", {}, {{"BRENVO_OTA_ENABLED", "  "}}, false, "https://u/m", {}},
        OtaCase{"non_utf8_ignored", false, "https://u/m", {}, {{"BRENVO_OTA_ENABLED", "\xff"}}, false, "https://u/m", {}},
        OtaCase{"url_and_key_from_env", true, "https://u/m", {},
                {{"BRENVO_OTA_MANIFEST_URL", " https://e/m "}, {"BRENVO_OTA_SIGNING_KEY_B64", "\tRUZH\n"}},
                true, "https://e/m", "RUZH"},
        OtaCase{"blank_env_url_ignored", true, " https://u/m ", {}, {{"BRENVO_OTA_MANIFEST_URL", "   "}}, true,
                "https://u/m", {}},
        OtaCase{"version_with_plus", true, "https://u/m", {}, {{"BRENVO_OTA_CURRENT_VERSION", "+42"}}, true,
                "https://u/m", {}, 42},
        OtaCase{"version_trimmed", true, "https://u/m", {}, {{"BRENVO_OTA_CURRENT_VERSION", " 7 \t"}}, true,
                "https://u/m", {}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OtaOverrides, InvalidSwitchWordsWarnAndKeepTheConfiguredValue) {
  for (const char* word : {"2", "enable", "y"}) {
    EnvGuard env;
    env.set("BRENVO_OTA_ENABLED", word);
    GatewayConfig config;
    config.gateway.ota.manifest_url = "https://u/m";
    config.gateway.ota.enabled = false;
    logging::ScopedCapture capture;
    EXPECT_FALSE(apply_env_overrides(config).gateway.ota.enabled) << word;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U) << word;
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].target, "daemon::config");
    EXPECT_EQ(records[0].message, "config: invalid ota enabled env value; falling back to config file value");
    EXPECT_EQ(records[0].text("env"), "BRENVO_OTA_ENABLED");
    EXPECT_EQ(records[0].text("value"), word);
  }
}

TEST(OtaOverrides, InvalidVersionsWarnWithTheFallback) {
  for (const char* text : {"-1", "+", "1.0", "0x10", " 18446744073709551616 "}) {
    EnvGuard env;
    env.set("BRENVO_OTA_CURRENT_VERSION", text);
    GatewayConfig config;
    config.gateway.ota.current_version = 9;
    logging::ScopedCapture capture;
    EXPECT_EQ(apply_env_overrides(config).gateway.ota.current_version, 9U) << text;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U) << text;
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].target, "daemon::config");
    EXPECT_EQ(records[0].message,
              "config: invalid ota current_version env value; falling back to config file value");
    EXPECT_EQ(records[0].text("env"), "BRENVO_OTA_CURRENT_VERSION");
    EXPECT_EQ(records[0].text("value"), text);
    const auto* fallback = records[0].field("fallback");
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(*fallback, logging::FieldValue(std::uint64_t{9}));
  }
  EnvGuard env;
  env.set("BRENVO_OTA_CURRENT_VERSION", "18446744073709551615");
  EXPECT_EQ(apply_env_overrides(GatewayConfig{}).gateway.ota.current_version, 18446744073709551615ULL);
}

TEST(EndpointPort, KnownProtocolsAndTheModbusDefault) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases{
      {" S7 ", 102}, {"MQTT", 1883}, {"Ethernet-IP", 44818}, {"https", 80}, {"http", 80},
      {"mc", 5007},  {"ads", 48898}, {"\tFINS\n", 9600},     {"", 502},     {"opcua", 502},
      {"modbus-tcp", 502}, {"ethernetip", 502}, {"\u3000", 502}};
  for (const auto& [name, port] : cases) EXPECT_EQ(endpoint_port(name), port) << name;
  EXPECT_EQ(default_point_type(), "physical");
}

TEST(SecretKeys, PasswordsSecretsAndTokensInAnyCase) {
  for (const char* key : {"password", "token", "PassWord", "db_password_2", "clientSecret", "API_TOKEN", "secret",
                          "api_key", "ApiKey", "x_apikey", "pwd", "db_PWD", "passwd", "private_key", "tls_Private_Key"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  for (const char* key : {"user", "pass", "unit_id", "auth", "host", "key", "key_id", "api", "private", ""}) EXPECT_FALSE(is_secret_key(key)) << key;
}

}  // namespace
