// Configuration backups: the stored configuration written whole under a backup name, owner-only,
// nothing left when it cannot be written; the listing newest first by the backup-name order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/config/export.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/migrations/backup.hpp"
#include "tests/support/temp_dir.hpp"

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

  auto made = ops_api::write_config_backup(config_path, config);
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
  auto second = ops_api::write_config_backup(config_path, config);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->path, made->path);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A folder that is not there: an error, and nothing anywhere.
  EXPECT_FALSE(ops_api::write_config_backup(dir / "gone" / "gw.toml", config).has_value());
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
  for (const auto& backup : ops_api::list_config_backups(dir / "gw.toml")) {
    EXPECT_EQ(backup.bytes, backup.name.size()) << backup.name;
    listed.push_back(backup.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"gw.toml.bak-1800000000", "gw.toml.20240102-030405-001.bak",
                                              "gw.toml.20240102-030405-000.bak", "gw.toml.bak-manual-1700000000000",
                                              "gw.toml.20230101-000000-000.bak"}));
  EXPECT_TRUE(ops_api::list_config_backups(dir / "gone" / "gw.toml").empty());
}

}  // namespace
}  // namespace brenvo
