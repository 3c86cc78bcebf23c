// Configuration backups: the stored configuration written whole under a backup name, owner-only,
// nothing left when it cannot be written; the listing newest first by the backup-name order.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/config/export.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/mgmt/settings/config_files.hpp"
#include "daemon/southbound/secret_binding.hpp"
#include "daemon/migrations/backup.hpp"
#include "daemon/config/toml.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/config/backup_steps.hpp"
#include "tests/unit/config/env_guard.hpp"
#include "tests/unit/config/full_config.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConfigBackup, WritesTheStoredConfigurationWholeAndOwnerOnly) {
  test::TempDir dir;
  const fs::path config_path = dir / "gw.toml";  // need not exist: the configuration is the stored one
  config::GatewayConfig config;
  config.gateway.gateway_id = "gw-backup";
  config::OutletConfig outlet;
  outlet.name = "cloud";
  outlet.broker = "mqtt://127.0.0.1:1";
  outlet.password = "outlet-secret";
  config.outlets.push_back(outlet);

  auto made = mgmt::ops::write_config_backup(config_path, config);
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string name = made->path.filename().string();
  EXPECT_EQ(made->path.parent_path(), dir.path());
  EXPECT_TRUE(migrations::is_backup_name(name, "gw.toml")) << name;
  EXPECT_EQ(fs::status(made->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = slurp(made->path);
  EXPECT_EQ(made->bytes, text.size());
  auto back = config::parse_backup_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(*back == config);

  // Two in one second get two names; nothing but the two backups is left in the folder.
  auto second = mgmt::ops::write_config_backup(config_path, config);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->path, made->path);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A folder that is not there: an error, and nothing anywhere.
  EXPECT_FALSE(mgmt::ops::write_config_backup(dir / "gone" / "gw.toml", config).has_value());
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ConfigBackup, ListsRegularBackupsNewestFirstByTheirTime) {
  test::TempDir dir;
  const std::string names[] = {
      "gw.toml.bak-manual-1700000000000",       // 2023-11-14, in milliseconds
      "gw.toml.20240102-030405-001.bak",
      "gw.toml.20240102-030405-000.bak",
      "gw.toml.20230101-000000-000.bak",
      "gw.toml.bak-1800000000",                  // 2027-01-15, in seconds
  };
  for (const auto& name : names) std::ofstream(dir / name) << name;
  std::ofstream(dir / "gw.toml.20240101-000000-000.bak.tmp-7") << "partial";
  std::ofstream(dir / "other.toml.20250101-000000-000.bak") << "x";
  fs::create_directory(dir / "gw.toml.20990101-000000-000.bak");
  fs::create_symlink(dir / names[0], dir / "gw.toml.20980101-000000-000.bak");

  std::vector<std::string> listed;
  for (const auto& backup : mgmt::ops::list_config_backups(dir / "gw.toml")) {
    EXPECT_EQ(backup.bytes, backup.name.size()) << backup.name;
    listed.push_back(backup.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"gw.toml.bak-1800000000", "gw.toml.20240102-030405-001.bak",
                                              "gw.toml.20240102-030405-000.bak", "gw.toml.bak-manual-1700000000000",
                                              "gw.toml.20230101-000000-000.bak"}));
  EXPECT_TRUE(mgmt::ops::list_config_backups(dir / "gone" / "gw.toml").empty());
}

// A backup written from its pieces is, in the file, the configuration's backup written whole, for
// every kind of change the kept points text meets.
TEST(ConfigBackup, PiecesWrittenAreTheBackupWrittenWhole) {
  EnvGuard env;
  auto full = config::parse_toml(kFullToml);
  ASSERT_TRUE(full) << full.error().to_string();
  test::TempDir dir;
  const fs::path config_path = dir / "gw.toml";
  config::BackupPointsText kept;
  config::GatewayConfig c = *full;
  for (const auto& [name, edit] : test::backup_change_steps(*full)) {
    SCOPED_TRACE(name);
    edit(c);
    auto pieces = config::export_backup_pieces(c, kept);
    ASSERT_TRUE(pieces) << pieces.error().to_string();
    auto made = mgmt::ops::write_backup_text(config_path, *pieces);
    ASSERT_TRUE(made) << made.error();
    const std::string text = slurp(made->path);
    EXPECT_EQ(text, *config::export_backup_json(c));
    EXPECT_EQ(made->bytes, text.size());
    fs::remove(made->path);
  }
}

// A file the writer cannot finish (the size limit met in the middle of the points, after a short
// write): the error, and nothing left behind.
TEST(ConfigBackup, AFileStoppedShortIsAnErrorAndLeavesNothing) {
  EnvGuard env;
  auto full = config::parse_toml(kFullToml);
  ASSERT_TRUE(full) << full.error().to_string();
  config::BackupPointsText kept;
  auto pieces = config::export_backup_pieces(*full, kept);
  ASSERT_TRUE(pieces) << pieces.error().to_string();
  const std::size_t points = pieces->size() - pieces->head().size() - pieces->tail().size();
  ASSERT_GT(points, 2u);
  test::TempDir dir;
  struct Limit {
    rlimit was{};
    void (*handler)(int) = SIG_DFL;
    explicit Limit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &was);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit lower = was;
      lower.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &was);
      std::signal(SIGXFSZ, handler);
    }
  };
  std::expected<mgmt::ops::BackupCopy, std::string> made;
  {
    const Limit limit(pieces->head().size() + points / 2);
    made = mgmt::ops::write_backup_text(dir / "gw.toml", *pieces);
  }
  ASSERT_FALSE(made) << made->path;
  EXPECT_EQ(made.error(), std::error_code(EFBIG, std::system_category()).message());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// A configuration download put back as a backup: every secret it carries as the redaction mark
// takes the stored value, and one with nothing stored to keep is named.
TEST(ConfigRollback, ADownloadKeepsEveryStoredSecretAndNamesOneThatHasNone) {
  config::GatewayConfig stored;
  config::OutletConfig outlet;
  outlet.name = "cloud";
  outlet.broker = "mqtt://127.0.0.1:1";
  outlet.password = "outlet-secret";
  stored.outlets.push_back(outlet);
  config::DeviceConfig device;
  device.device_id = "plc";
  device.custom = std::map<std::string, std::string>{{"api_key", "device-secret"}, {"unit_id", "1"}};
  stored.devices.push_back(device);
  // A query token in an HTTP endpoint is downloaded masked, on the device and on its point.
  config::DeviceConfig meter;
  meter.device_id = "meter";
  meter.protocol = "http";
  meter.endpoint = "http://10.0.0.8/v?token=query-secret";
  stored.devices.push_back(meter);
  config::PointConfig reading;
  reading.device_id = "meter";
  reading.point_id = "$.v";
  reading.protocol = "http";
  reading.address = *meter.endpoint;
  reading.endpoint = meter.endpoint;
  stored.points.push_back(reading);
  stored.mgmt_auth.emplace();
  for (const char* name : {"admin", "op"}) {
    config::MgmtAuthUser user;
    user.name = name;
    user.role = "system";
    user.password_hash = std::string("$argon2id$v=19$") + name;
    stored.mgmt_auth->users.push_back(user);
  }
  stored.settings.updates.signing_key = "update-key";
  stored.gateway.ota.signing_key_b64 = "b3RhLWtleQ==";
  // As a store holds them: every device's secrets bound to their target (the download leaves the
  // binding out, and a secret put back takes the stored one).
  ASSERT_EQ(southbound::bind_unbound_secrets(stored), std::vector<std::string>{"meter"});
  const auto download = [](const config::GatewayConfig& config) {
    auto text = config::export_json(config);
    EXPECT_TRUE(text.has_value());
    auto parsed = config::parse_backup_json(*text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    return std::move(*parsed);
  };

  auto incoming = download(stored);
  ASSERT_EQ(incoming.mgmt_auth->users[1].password_hash, config::kExportRedacted);
  ASSERT_EQ(incoming.devices[1].endpoint, "http://10.0.0.8/v?******");
  ASSERT_EQ(incoming.points[0].address, "http://10.0.0.8/v?******");
  EXPECT_EQ(mgmt::settings::keep_redacted_secrets(incoming, stored), std::nullopt);
  EXPECT_EQ(incoming.outlets, stored.outlets);
  EXPECT_EQ(incoming.devices, stored.devices);
  EXPECT_EQ(incoming.points, stored.points);
  EXPECT_EQ(incoming.mgmt_auth, stored.mgmt_auth);
  EXPECT_EQ(incoming.settings.updates, stored.settings.updates);
  EXPECT_EQ(incoming.gateway.ota.signing_key_b64, stored.gateway.ota.signing_key_b64);

  struct Case {
    void (*forget)(config::GatewayConfig&);
    mgmt::settings::UnkeptSecret named;
  };
  const Case cases[] = {
      {[](config::GatewayConfig& c) { c.mgmt_auth->users.pop_back(); },
       {"account", "op", "mgmt_auth.users.password_hash"}},
      {[](config::GatewayConfig& c) { c.outlets[0].name = "other"; }, {"outlet", "cloud", "outlets.password"}},
      // The password in force was given for another broker than the download's.
      {[](config::GatewayConfig& c) { c.outlets[0].broker = "mqtt://elsewhere.example:1883"; },
       {"outlet", "cloud", "outlets.password"}},
      {[](config::GatewayConfig& c) { c.devices[0].custom->erase("api_key"); },
       {"device setting", "plc.api_key", "devices.custom"}},
      {[](config::GatewayConfig& c) { c.settings.updates.signing_key.reset(); },
       {"signing key", "settings.updates.signing_key", "settings.updates.signing_key"}},
      {[](config::GatewayConfig& c) { c.gateway.ota.signing_key_b64.reset(); },
       {"signing key", "gateway.ota.signing_key_b64", "gateway.ota.signing_key_b64"}},
      // Another target in force: the masked query is no longer the stored one's.
      {[](config::GatewayConfig& c) { c.devices[1].endpoint = "http://10.0.0.9/v?token=query-secret"; },
       {"device endpoint", "meter", "devices.endpoint"}},
      {[](config::GatewayConfig& c) { c.points[0].address = "http://10.0.0.9/v?token=query-secret"; },
       {"point endpoint", "meter/$.v", "points.address"}},
  };
  for (const Case& c : cases) {
    config::GatewayConfig now = stored;
    c.forget(now);
    auto from_download = download(stored);
    EXPECT_EQ(mgmt::settings::keep_redacted_secrets(from_download, now), c.named) << c.named.name;
  }
}

}  // namespace
}  // namespace brenvo
