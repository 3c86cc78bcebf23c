// The configuration download (redacted secrets, headers, the export_failed reply) and the
// rollback's pure parts: its body, the backup name checks and the choice of backup entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/mgmt/settings/config_files.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

TEST(ConfigExport, SecretsAreRedactedAndTheDownloadIsAnAttachment) {
  config::GatewayConfig c;
  config::OutletConfig outlet;
  outlet.name = "cloud";
  outlet.password = "broker-pass";
  c.outlets.push_back(outlet);
  outlet.name = "anon";
  outlet.password.reset();
  c.outlets.push_back(outlet);
  c.mgmt_auth.emplace();
  config::MgmtAuthUser user;
  user.name = "admin";
  user.role = "system";
  user.password_hash = "$argon2id$v=19$secret";
  c.mgmt_auth->users.push_back(user);
  c.gateway.ota.signing_key_b64 = "b3RhLWtleQ==";
  c.settings.updates.signing_key = "update-key";
  c.settings.updates.source_url = "https://u.example";

  const auto reply = mgmt::settings::config_export_response(c);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers, (mgmt::Headers{{"content-type", "application/json; charset=utf-8"},
                                          {"content-disposition", R"(attachment; filename="config.json")"}}));
  for (const char* secret : {"broker-pass", "argon2id", "b3RhLWtleQ==", "update-key"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }
  const auto doc = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(doc["outlets"][0]["password"], "<redacted>");
  EXPECT_FALSE(doc["outlets"][1].contains("password"));  // absent stays absent
  EXPECT_EQ(doc["mgmt_auth"]["users"][0]["password_hash"], "<redacted>");
  EXPECT_EQ(doc["gateway"]["ota"]["signing_key_b64"], "<redacted>");
  EXPECT_EQ(doc["settings"]["updates"]["signing_key"], "<redacted>");
  EXPECT_EQ(doc["settings"]["updates"]["source_url"], "https://u.example");

  c.gateway.ota.signing_key_b64.reset();
  EXPECT_TRUE(nlohmann::json::parse(mgmt::settings::config_export_response(c).body)["gateway"]["ota"]["signing_key_b64"].is_null());

  c.gateway.data_dir = std::string("/srv/\xc3\x28");
  const auto failed = mgmt::settings::config_export_response(c);
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.headers, (mgmt::Headers{{"content-type", "application/json; charset=utf-8"}}));
  EXPECT_EQ(failed.body, R"({"error":"export_failed","message":"path contains invalid UTF-8 characters"})");
}

TEST(Rollback, BodyForms) {
  auto show = [](std::string_view body) {
    auto b = mgmt::settings::decode_rollback_body(body);
    if (!b) return "error: " + b.error();
    return b->backup.value_or("-") + "|" + b->reason.value_or("-");
  };
  EXPECT_EQ(show(""), "-|-");
  EXPECT_EQ(show("{}"), "-|-");
  EXPECT_EQ(show(R"({"backup":"b","reason":"r","other":[1]})"), "b|r");
  EXPECT_EQ(show(R"({"backup":null})"), "-|-");
  EXPECT_EQ(show(R"(["b","r"])"), "b|r");
  EXPECT_EQ(show(R"(["b"])"), "b|-");
  EXPECT_EQ(show(R"({"backup":"a","backup":"b"})"), "error: duplicate field `backup` at line 1 column 22");
  EXPECT_EQ(show("   "), "error: EOF while parsing a value at line 1 column 3");
  EXPECT_TRUE(show(R"(["b","r","x"])").starts_with("error: trailing characters"));
  EXPECT_TRUE(show(R"({"backup":5})").starts_with("error: invalid type: integer `5`, expected a string"));
}

TEST(Rollback, NamesAndLocation) {
  const std::vector<std::pair<std::string_view, bool>> names = {
      {"config.toml.20240102-030405-000.bak", true},
      {"config.toml.bak-manual-1", true},
      {"config.toml.bak-", false},
      {"other.toml.20240102-030405-000.bak", false},
      {"config.toml.20240102-030405-000.bak.tmp", false},
      {"sub/config.toml.20240102-030405-000.bak", false},
      {"config.toml.bak-a/b", false},
      {"config.toml.bak-a\\b", false},
      {"config.toml.bak-..x", false},
      {"config.toml", false},
  };
  for (auto [name, ok] : names) EXPECT_EQ(mgmt::settings::is_rollback_name(name, "config.toml"), ok) << name;

  EXPECT_EQ(mgmt::settings::config_file_location("config.toml").dir, fs::path("."));
  EXPECT_EQ(mgmt::settings::config_file_location("/etc/brenvo/gw.toml").dir, fs::path("/etc/brenvo"));
  EXPECT_EQ(mgmt::settings::config_file_location("/etc/brenvo/gw.toml").file_name, "gw.toml");
  EXPECT_EQ(mgmt::settings::config_file_location("/etc/\xff.toml").file_name, "config.toml");

  const auto reply = mgmt::settings::no_backup_error("gw.toml");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body,
            R"x({"error":"no_backup","message":"no gw.toml.YYYYMMDD-HHmmss-NNN.bak (or legacy gw.toml.bak-*) backup found; )x"
            R"x(write a config change first (each write creates a pre-write backup)"})x");
}

TEST(Rollback, ListingTakesRegularBackupFilesOnly) {
  char tmpl[] = "/tmp/brenvo-rollback-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  for (const char* name : {"config.toml", "config.toml.20240102-030405-000.bak", "config.toml.bak-old",
                           "config.toml.20240102-030405-001.bak.tmp", "other.toml.20240102-030405-000.bak"}) {
    std::ofstream(dir / name) << "x";
  }
  fs::create_directory(dir / "config.toml.20250101-000000-000.bak");
  fs::create_symlink(dir / "config.toml", dir / "config.toml.20260101-000000-000.bak");

  std::vector<std::string> found;
  fs::directory_iterator it(dir);
  while (auto name = mgmt::settings::next_backup_entry(it, "config.toml")) found.push_back(*name);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"config.toml.20240102-030405-000.bak", "config.toml.bak-old"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brenvo
