// Tests of the configuration store on temporary directories: open and load from scratch, the
// round trip of a whole configuration, legacy section rows, the narrower saves, and failures.
#include "daemon/config_store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/config/env.hpp"
#include "daemon/logging/capture.hpp"
#include "tests/unit/config_store/support.hpp"

namespace brenvo::config_store {
namespace {

namespace fs = std::filesystem;
using config::GatewayConfig;
using testing::sqlite3_cli;

// Exact text of the gateway row for a default configuration. The comparison is by text, so member
// order and the explicit nulls count, and data_dir must equal the value SetUp exports.
constexpr std::string_view kDefaultGateway =
    R"({"gateway_id":"gw-unset","data_dir":"/var/lib/brenvo-test","cache":{"sqlite_path":"brenvo.db","max_size_mb":512,"retention_days":7},)"
    R"("security":{"tls_cert_path":null,"tls_key_path":null,"web_auth_enabled":true},)"
    R"("ota":{"enabled":true,"manifest_url":null,"poll_interval_secs":3600,"signing_key_b64":"uTzQqLqaX9B/iH13x4mrzKRu2cau5cDo/o8XhgR9mmk=","current_version":0}})";
// Default branding as JSON text. The store keeps it twice, inside the settings section and in the
// oem table, so the first-start test expects this text in both places.
constexpr std::string_view kDefaultOem =
    R"({"brand_name":"数据网关控制台","brand_subtitle":"工业边缘数据采集网关","brand_tagline":"","brand_footer":"","brand_logo":"","brand_color":"#17C3B2"})";

// Pins the environment the default configuration and the overrides read.
class StoreTest : public ::testing::Test {
protected:
  // Runs before each test. The data directory gets a fixed value and the update settings are
  // cleared, because both feed the configurations that the tests compare.
  void SetUp() override {
    ::setenv("BRENVO_DATA_DIR", "/var/lib/brenvo-test", 1);
    // A value exported by the shell that runs the tests would otherwise pass through
    // apply_env_overrides into the loaded configuration and break the comparisons with the
    // defaults.
    for (const char* v : {"BRENVO_OTA_ENABLED", "BRENVO_OTA_MANIFEST_URL",
                          "BRENVO_OTA_SIGNING_KEY_B64", "BRENVO_OTA_CURRENT_VERSION"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override { ::unsetenv("BRENVO_DATA_DIR"); }

  fs::path db() const { return dir_ / "brenvo.db"; }

  // Opens a separate store on the fixture's file at each call, which lets a test look at one
  // database through two stores. A failed open is recorded with its error text and gives a null
  // pointer.
  std::shared_ptr<ConfigStore> open() {
    auto s = ConfigStore::open(db());
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s.value_or(nullptr);
  }

  // Runs SQL through the command line, as another program would, and returns its output.
  std::string cli(std::string_view sql) const {
    // The program's output is added to the failure message, so an SQL mistake in a test shows up
    // with its cause.
    const auto r = sqlite3_cli(db(), sql);
    EXPECT_EQ(r.status, 0) << sql << ": " << r.out;
    return r.out;
  }

  // Gives the stored text of one section without the newline that the command line appends. A
  // missing row and a row with empty text both come back as "". The name is pasted into the SQL,
  // so it must not contain a quote.
  std::string section(std::string_view name) const {
    std::string out = cli(fmt::format("SELECT data FROM config WHERE section = '{}';", name));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Masking with 0777 drops the file type bits, so directories and regular files can be compared
  // with plain permission values such as 0700.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  // GoogleTest builds a new fixture object for each test, so each one starts in its own directory,
  // with no database file until something opens it.
  testing::TempDir dir_;
};

// Sets the key and the optional name and leaves the other fields at their defaults, which keeps
// the expected differences in the save tests small.
config::DeviceConfig device(std::string id, std::optional<std::string> name = std::nullopt) {
  config::DeviceConfig d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  return d;
}

// Builds an account without display name, status or timestamps. The hash is stored as given, so a
// short text such as "h" is enough.
config::MgmtAuthUser user(std::string name, std::string role, std::string hash) {
  config::MgmtAuthUser u;
  u.name = std::move(name);
  u.role = std::move(role);
  u.password_hash = std::move(hash);
  return u;
}

// A configuration that fills the sections and tables with values that are easy to lose: quotes,
// backslashes, newlines, non-ASCII text, negative numbers, the largest 64-bit value, and absent
// next to empty optionals. A field added to the configuration should be set here as well, or the
// round trip does not show that it is stored.
GatewayConfig full_config() {
  GatewayConfig c;
  c.gateway.gateway_id = "gw-7";
  c.gateway.data_dir = "/srv/brenvo";
  c.gateway.cache = {"cache.db", 64, 3};
  c.gateway.security = {"/etc/c.pem", std::nullopt, false};
  c.gateway.ota = {false, "https://updates.example/m.json", 60, std::nullopt, 5};
  config::OutletConfig o;
  o.name = "north";
  o.broker = "mqtt://10.0.0.1:1883";
  o.qos = 2;
  o.tls = true;
  o.ca_cert_path = "/ca.pem";
  o.alpn = {"mqtt"};
  o.encoding = config::PayloadEncoding::Json;
  o.username = "u";
  // The quote inside the password has to be escaped in the JSON text of the outlets row and
  // restored on load.
  o.password = "p\"w";
  o.device_filter = "plc-*";
  o.device_ids = {"d1", "d2"};
  c.outlets = {o};
  config::DeviceConfig d1;
  d1.device_id = "d1";
  d1.name = "压机 1";
  d1.enabled = false;
  d1.protocol = "modbus";
  d1.group_id = "g1";
  d1.endpoint = "10.0.0.5:502";
  // This is 2^64 - 1, which does not fit SQLite's signed 64-bit integer. It is stored with the
  // same bits as -1 and must read back as the unsigned value.
  d1.poll_interval_ms = 18446744073709551615ull;
  d1.custom = std::map<std::string, std::string>{{"unit_id", "1"}, {"quote", "a\"b\\c\n"}};
  config::DeviceConfig d2;
  d2.device_id = "d2";
  // An empty map, not an absent one. It is stored as {} where an absent map is stored as NULL, and
  // the two must not merge on the way back.
  d2.custom = std::map<std::string, std::string>{};
  c.devices = {d1, d2};
  config::PointConfig p1;
  p1.device_id = "d1";
  p1.point_id = "p1";
  p1.protocol = "modbus";
  p1.address = "40001";
  p1.endpoint = "10.0.0.5:502";
  p1.frequency_ms = 250;
  p1.push_enabled = false;
  p1.name = "温度";
  p1.data_type = "f32";
  p1.byte_order = "ABCD";
  p1.unit = "°C";
  p1.deadband = 0.5;
  p1.target_key = "temp";
  p1.point_type = "derived";
  p1.formula = "p0 * 2";
  p1.sim_enabled = true;
  p1.sim_mode = "sine";
  p1.sim_min = -1.5;
  p1.sim_max = 3;
  p1.sim_dec = 2;
  p1.sim_period_ms = 60000;
  config::PointConfig p2;
  p2.device_id = "d2";
  // Same point_id as the first point but under d2. Points are identified by device and point
  // together, so both rows must survive a save.
  p2.point_id = "p1";
  p2.protocol = "s7";
  p2.address = "DB1.DBW0";
  c.points = {p1, p2};
  c.device_groups = {{"g1", "Line 1"}, {"g2", "Line 2"}};
  config::RuleConfig rule;
  rule.id = "r1";
  rule.name = "hot";
  rule.forwarder_id = "north";
  // A nested condition: the value is above 10 and the device is not d2. It covers a group, a
  // negation, a number and a text operand in one tree.
  rule.when = rules::RuleCondition::all_of(
      {rules::RuleCondition::cmp("value", rules::RuleCmpOp::Gt,
                                 rules::ConditionValue::number(10).value()),
       rules::RuleCondition::negate(rules::RuleCondition::cmp(
           "device_id", rules::RuleCmpOp::Eq, rules::ConditionValue::text("d2")))});
  rule.actions = {rules::RuleAction::publish("alerts/hot")};
  rule.select = {"p1"};
  rule.depends_on = {"r0"};
  rule.priority = -3;
  rule.enabled = false;
  c.rules = {rule};
  config::AlarmRuleConfig alarm;
  alarm.id = "a1";
  alarm.name = "too hot";
  alarm.level = "critical";
  alarm.threshold = 85.25;
  alarm.device_id = "d1";
  alarm.point_id = "p1";
  alarm.op = "gt";
  alarm.duration_ms = 5000;
  c.alarms = config::AlarmsSection{true, {alarm}};
  c.mgmt_auth = config::MgmtAuthSection{
      {{"admin", "admin", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", "管理员", "active",
        1700000000000, 18446744073709551615ull, "5f2a09c4d1e8b7a3"},
       {"viewer", "ro", "$argon2id$x", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {{"ro", "Read only", {"devices.read", "points.read"}, false}}};
  c.settings.backup_policy = {false, 5, 30};
  c.settings.updates = {"https://src.example", std::nullopt};
  c.settings.oem = {"品牌", "副标题", "tag", "foot", "data:logo", "#000000"};
  c.ops = {"03:30", "2024-01-02"};
  return c;
}

TEST_F(StoreTest, NewDirectoryIsCreatedAndFilledWithTheDefaults) {
  ::umask(022);
  // Neither level exists yet, so opening has to create both a and b before the database file.
  const fs::path nested = dir_ / "a" / "b";
  logging::ScopedCapture capture;
  auto loaded = open_and_load(nested / "brenvo.db");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->config, config::apply_env_overrides(GatewayConfig{}));
  EXPECT_EQ(loaded->store->path(), nested / "brenvo.db");
  // Under the umask of 022 set above, default creation modes would give 0755 for directories and
  // 0644 for the file. The tighter modes therefore have to come from the store itself, for the
  // intermediate directory too.
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(nested / "brenvo.db"), 0600u);

  std::vector<std::string> messages;
  for (const auto& r : capture.records()) messages.push_back(r.message);
  // Five migrations log a pair of lines each, followed by the line about the defaults. A new
  // migration adds a pair here and raises both the user_version and the schema_migrations count
  // expected below.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "migration: applying", "migration: applied", "migration: applying",
                          "migration: applied", "migration: applying", "migration: applied",
                          "migration: applying", "migration: applied", "migration: applying",
                          "migration: applied", "config_store: empty DB; initialized with GatewayConfig::default()"}));
  EXPECT_EQ(capture.records().back().target, "daemon::config_store");
  EXPECT_EQ(capture.records().back().level, logging::Level::Info);

  // The database is read through the command line, so the check does not depend on the store's own
  // decoding. Sections are listed by rowid, which shows the order they were inserted in.
  const auto r = sqlite3_cli(nested / "brenvo.db",
                             "PRAGMA user_version; SELECT COUNT(*) FROM schema_migrations;"
                             "SELECT section || '=' || data FROM config ORDER BY rowid;"
                             "SELECT data FROM oem; SELECT COUNT(*) FROM config_meta;"
                             "SELECT COUNT(*) FROM devices; SELECT COUNT(*) FROM points;"
                             "SELECT COUNT(*) FROM users; PRAGMA journal_mode;");
  // Doubled braces are fmt escapes for single ones. The three plain {} take the gateway row, the
  // branding inside settings and the oem row. The four zeros are the counts of config_meta,
  // devices, points and users.
  EXPECT_EQ(r.out, fmt::format("5\n5\ngateway={}\ndevice_groups=[]\noutlets=[]\nrules=[]\n"
                               "alarms=null\nsettings={{\"backup_policy\":{{\"auto_before_write\":"
                               "true,\"retention_count\":20,\"interval_min\":0}},\"oem\":{}}}\n"
                               "ops={{}}\nmgmt_roles=null\n{}\n0\n0\n0\n0\nwal\n",
                               kDefaultGateway, kDefaultOem, kDefaultOem));

  capture.clear();
  // The first store is released so that the second start opens the file by itself. It must find
  // the schema and the configuration in place and log nothing: no migration and no defaults.
  loaded->store.reset();
  auto again = open_and_load(nested / "brenvo.db");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->config, loaded->config);
  EXPECT_TRUE(capture.records().empty());
}

// A start that finds the configuration stored as it would store it writes nothing, so that it needs
// neither free space nor the write lock (a full disk, another writer); a row in another form is
// written back whole.
TEST_F(StoreTest, AStartWritesOnlyWhenItChangesTheStoredConfiguration) {
  // The first start stores the defaults, so the next one has nothing left to change.
  ASSERT_TRUE(open_and_load(db()));
  {
    auto holder = sqlite::Connection::open(db().string()).value();
    // BEGIN IMMEDIATE takes the write lock without changing anything. In WAL mode readers still
    // get through, so the start below succeeds as long as it does not try to write.
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    auto again = open_and_load(db());
    EXPECT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE(holder.exec("ROLLBACK"));
  }
  // This text parses to the same empty list but differs from what the store would write, so the
  // next start replaces it with "[]". The newline in the expected output comes from the command
  // line.
  sqlite3_cli(db(), "UPDATE config SET data = ' [ ] ' WHERE section = 'outlets';");
  ASSERT_TRUE(open_and_load(db()));
  EXPECT_EQ(sqlite3_cli(db(), "SELECT data FROM config WHERE section = 'outlets';").out, "[]\n");
}

TEST_F(StoreTest, WholeConfigurationRoundTrips) {
  auto store = open();
  const GatewayConfig c = full_config();
  ASSERT_TRUE(store->save_all(c).has_value());
  // The result has two layers: the outer one carries an error, the inner optional tells whether a
  // configuration was found. Both are checked before the double dereference.
  auto loaded = store->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, c);

  // A second store on the file sees the same, and saving it back changes nothing.
  auto other = open();
  auto again = other->load();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, c);
  ASSERT_TRUE(other->save_all(**again).has_value());
  // Read through the first store after the second one has saved, so it also shows that a store
  // reads the database again and does not answer from an old copy.
  EXPECT_EQ(**store->load(), c);
  EXPECT_EQ(cli("SELECT custom_json FROM devices WHERE device_id = 'd2';"), "{}\n");
  // The poll interval 18446744073709551615 and -1 have the same 64 bits, which is why the signed
  // column shows -1 while the loaded value equals the original.
  EXPECT_EQ(cli("SELECT poll_interval_ms FROM devices WHERE device_id = 'd1';"), "-1\n");
}

TEST_F(StoreTest, LegacySectionRowsMoveIntoTheirTables) {
  { auto store = open(); }
  // Rows in the older layout, where devices, points and accounts were sections of the config
  // table. Several fields are left out, so the move also has to fill in defaults. The store opened
  // and closed just before has created the schema.
  cli(R"(INSERT INTO config VALUES ('devices', '[{"device_id":"d1","name":"one"},{"device_id":"d2","enabled":false}]');)"
      R"(INSERT INTO config VALUES ('points', '[{"device_id":"d1","point_id":"p1","protocol":"modbus","address":"40001"}]');)"
      R"(INSERT INTO config VALUES ('mgmt_auth', '{"users":[{"name":"admin","role":"admin","password_hash":"h1"},{"name":"op","role":"custom","password_hash":"h2"}],"roles":[{"id":"custom","name":"Custom","permissions":["a"]}]}');)");

  logging::ScopedCapture capture;
  auto loaded = open_and_load(db());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const GatewayConfig& c = loaded->config;
  ASSERT_EQ(c.devices.size(), 2u);
  EXPECT_EQ(c.devices[0].name, "one");
  EXPECT_FALSE(c.devices[1].enabled);
  ASSERT_EQ(c.points.size(), 1u);
  // The legacy point has no frequency_ms, so it gets the default of 1000.
  EXPECT_EQ(c.points[0].frequency_ms, 1000u);
  ASSERT_TRUE(c.mgmt_auth.has_value());
  EXPECT_EQ(c.mgmt_auth->users.size(), 2u);
  ASSERT_EQ(c.mgmt_auth->roles.size(), 1u);
  EXPECT_EQ(c.mgmt_auth->roles[0].id, "custom");
  // The legacy rows are gone after the move. If they stayed, a later start would find them again
  // beside the tables.
  EXPECT_EQ(cli("SELECT section FROM config WHERE section IN ('devices', 'points', 'mgmt_auth');"), "");
  // Roles stay a section of their own: they leave mgmt_auth for the mgmt_roles row, written in
  // full form with the missing builtin flag as false.
  EXPECT_EQ(section("mgmt_roles"), R"([{"id":"custom","name":"Custom","permissions":["a"],"builtin":false}])");
  // Three segments move but the message must appear once, since it reports the migration as a
  // whole and not each row.
  int moved_lines = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "config_store: legacy config segments migrated to normalized tables") ++moved_lines;
  }
  EXPECT_EQ(moved_lines, 1);

  // Load, save, load is the identity once the rows live in their tables.
  capture.clear();
  // A new store on the migrated file. Neither the migration message nor an unknown-section warning
  // may appear, because both would mean that a legacy row was left behind.
  auto store = open();
  auto first = store->load();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, c);
  ASSERT_TRUE(store->save_all(**first).has_value());
  EXPECT_EQ(**store->load(), c);
  EXPECT_FALSE(capture.contains("legacy config segments"));
  EXPECT_FALSE(capture.contains("unknown section"));
}

TEST_F(StoreTest, LegacyRowsThatCannotBeMovedStayOrKeepRoles) {
  { auto store = open(); }
  // Two separate obstacles. The points row is not an array, and a points table row already exists.
  // The mgmt_auth row has users but an empty role list, while a mgmt_roles row is already there.
  cli(R"(INSERT INTO config VALUES ('points', '{"not":"an array"}');)"
      R"(INSERT INTO config VALUES ('mgmt_roles', '[{"id":"keep","name":"Keep"}]');)"
      R"(INSERT INTO config VALUES ('mgmt_auth', '{"users":[{"name":"u","role":"keep","password_hash":"h"}],"roles":[]}');)"
      R"(INSERT INTO points (device_id, point_id, protocol, address, frequency_ms) VALUES ('d', 'p', 'modbus', '1', 5);)");
  logging::ScopedCapture capture;
  auto loaded = open_and_load(db());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  ASSERT_EQ(loaded->config.points.size(), 1u);
  EXPECT_EQ(loaded->config.points[0].point_id, "p");
  // A row that cannot be converted is kept byte for byte, and the load goes on with the point from
  // the table.
  EXPECT_EQ(section("points"), R"({"not":"an array"})");
  // The empty legacy role list does not wipe the stored role. The row is only completed with the
  // default permissions and builtin flag.
  EXPECT_EQ(section("mgmt_roles"), R"([{"id":"keep","name":"Keep","permissions":[],"builtin":false}])");
  ASSERT_TRUE(loaded->config.mgmt_auth.has_value());
  EXPECT_EQ(loaded->config.mgmt_auth->users.size(), 1u);
  EXPECT_EQ(loaded->config.mgmt_auth->roles.size(), 1u);
  // The points row that stayed behind is no longer a known section name, so loading reports it as
  // unknown.
  EXPECT_TRUE(capture.contains("config_store: unknown section, skipping"));
}

TEST_F(StoreTest, NewerDatabaseIsRefused) {
  // The command line creates the file and sets its version before any store opens it, so the
  // database has a version but no tables.
  cli("PRAGMA user_version = 6;");
  auto r = open_and_load(db());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "StorageError: database user_version 6 is newer than supported version 5; "
            "forward-only migrations forbid downgrade");
  // An empty schema shows that the version is compared before the first migration creates a table.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sqlite_master;"), "0\n");
}

TEST_F(StoreTest, UnreadableRowFailsTheLoadAndNothingIsOverwritten) {
  { auto store = open(); ASSERT_TRUE(store->save_all(full_config()).has_value()); }
  // The cast keeps the bytes and changes the storage class from TEXT to BLOB. The reader checks
  // the class and refuses the row although its content is still valid JSON.
  cli("UPDATE config SET data = CAST(data AS BLOB) WHERE section = 'outlets';");
  // Taken after the damage and before the start. hex() shows the bytes of a BLOB and of a TEXT
  // alike, so the comparison covers the damaged row and its neighbours.
  const std::string before = cli("SELECT section, hex(data) FROM config ORDER BY section;"
                                 "SELECT COUNT(*) FROM devices;");
  auto r = open_and_load(db());
  ASSERT_FALSE(r.has_value());
  // Columns are counted from 0 in these messages: section is 0 and data is 1.
  EXPECT_EQ(r.error().to_string(),
            "StorageError: config_store load rows: column 1 (data) holds BLOB, expected TEXT");
  EXPECT_EQ(cli("SELECT section, hex(data) FROM config ORDER BY section;"
                "SELECT COUNT(*) FROM devices;"),
            before);
}

TEST_F(StoreTest, BadSectionOrBrandingRowFailsTheLoad) {
  struct Case {
    std::string sql;
    std::string prefix;
  };
  // Text that fails to decode in a section or in the branding gives a ConfigError, while a bad
  // value in a table column gives a StorageError naming the column. SQLite keeps 'yes' as text in
  // the enabled column, so the reader is what refuses it.
  const std::vector<Case> cases = {
      {R"(UPDATE config SET data = '[{"name":"n"}]' WHERE section = 'outlets';)",
       "ConfigError: config_store: deserialize outlets: missing field `broker`"},
      {"UPDATE config SET data = 'null' WHERE section = 'gateway';",
       "ConfigError: config_store: deserialize gateway: "},
      {"UPDATE oem SET data = 'not json';", "ConfigError: config_store: deserialize oem: "},
      {"UPDATE devices SET custom_json = '[]';", "StorageError: column 7 (custom_json): "},
      {"UPDATE devices SET enabled = 'yes';",
       "StorageError: column 2 (enabled) holds TEXT, expected INTEGER"},
  };
  // Each case gets its own directory and a fully saved database, so one damaged row cannot hide
  // the effect of the next.
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path file = dir / "brenvo.db";
    {
      auto store = ConfigStore::open(file);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE((*store)->save_all(full_config()).has_value());
    }
    ASSERT_EQ(sqlite3_cli(file, c.sql).status, 0);
    auto r = open_and_load(file);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
  }
}

TEST_F(StoreTest, EmptySectionTableBesideFilledTablesKeepsTheTables) {
  { auto store = open(); ASSERT_TRUE(store->save_all(full_config()).has_value()); }
  // With the section rows gone the config table looks like that of a new database, but the other
  // tables still hold data. Treating this as a first start would replace that data with defaults.
  cli("DELETE FROM config;");
  logging::ScopedCapture capture;
  auto loaded = open_and_load(db());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->config.devices, full_config().devices);
  EXPECT_EQ(loaded->config.points, full_config().points);
  EXPECT_EQ(loaded->config.mgmt_auth->users, full_config().mgmt_auth->users);
  // The branding comes back although the settings row was deleted, because the oem table holds it
  // as well.
  EXPECT_EQ(loaded->config.settings.oem, full_config().settings.oem);
  // The two devices are still there and the eight section rows have been written again.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM devices; SELECT COUNT(*) FROM config;"), "2\n8\n");
  EXPECT_FALSE(capture.contains("empty DB"));
}

TEST_F(StoreTest, UnknownSectionIsWarnedAndKept) {
  { auto store = open(); }
  // The name differs from the known gateway section by its first letter alone, and it still must
  // not be read as that section.
  cli("INSERT INTO config VALUES ('Gateway', '{\"x\":1}');");
  logging::ScopedCapture capture;
  auto loaded = open_and_load(db());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config, config::apply_env_overrides(GatewayConfig{}));
  const auto records = capture.records();
  // One record in all: the migrations ran before the capture began, and a table that holds even an
  // unknown row does not produce the empty-database message.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].message, "config_store: unknown section, skipping");
  EXPECT_EQ(records[0].text("section"), "Gateway");
  EXPECT_EQ(section("Gateway"), R"({"x":1})");
}

TEST_F(StoreTest, FailedSaveLeavesTheDatabaseAsItWas) {
  auto store = open();
  ASSERT_TRUE(store->save_all(full_config()).has_value());
  // Another program refuses one device row half-way through the save.
  cli("CREATE TRIGGER refuse BEFORE INSERT ON devices WHEN NEW.device_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'device refused'); END;");
  const std::string before = cli("SELECT * FROM config ORDER BY section; SELECT * FROM devices;"
                                 "SELECT * FROM oem; SELECT * FROM users;");
  GatewayConfig changed = full_config();
  changed.gateway.gateway_id = "gw-changed";
  changed.settings.oem.brand_name = "changed";
  // The refused device comes last, after d1 and d2. The gateway and branding edits above would
  // show in the comparison if any part of the save were committed.
  changed.devices.push_back(device("bad"));
  auto r = store->save_all(changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "StorageError: device refused");
  EXPECT_EQ(cli("SELECT * FROM config ORDER BY section; SELECT * FROM devices;"
                "SELECT * FROM oem; SELECT * FROM users;"),
            before);
  // The store remains usable after the failure and reads the old configuration, so the failed
  // transaction has been ended.
  EXPECT_EQ(**store->load(), full_config());

  // A data directory path that cannot be written as JSON text writes nothing either.
  changed = full_config();
  // The byte 0xff cannot occur in valid UTF-8, so the path has no JSON form and the save stops
  // with a ConfigError instead of a StorageError.
  changed.gateway.data_dir = std::string("/bad\xff");
  r = store->save_all(changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "ConfigError: config_store: serialize gateway: path contains invalid UTF-8 characters");
  EXPECT_EQ(**store->load(), full_config());
}

// What must commit with a save (the audit record of the change) commits with it or not at all,
// and the save waits out another writer's lock held past the few seconds other stores wait.
TEST_F(StoreTest, WorkWithinASaveCommitsWithItAndTheSaveWaitsForTheLock) {
  auto store = open();
  ASSERT_TRUE(store->save_all(full_config()).has_value());
  cli("CREATE TABLE record (text TEXT)");
  GatewayConfig changed = full_config();
  changed.gateway.gateway_id = "gw-changed";
  // Makes the callback that save_all runs on its own connection, inside its transaction. With an
  // empty text it returns an error, which must undo the save; otherwise it inserts one row that
  // must commit together with the configuration.
  const auto record = [](std::string text) {
    return [text](sqlite::Connection& conn) -> Result<void> {
      if (text.empty()) return std::unexpected(DaemonError::storage("record refused"));
      if (auto r = conn.execute("INSERT INTO record VALUES (?1)", text); !r) return std::unexpected(r.error());
      return {};
    };
  };
  auto refused = store->save_all(changed, record(""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "StorageError: record refused");
  EXPECT_EQ(**store->load(), full_config());

  // Another program holds the write lock for 8 s, longer than a store's usual 5 s wait.
  auto holder = sqlite::Connection::open(db().string());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").has_value());
  // The lock is released from another thread because save_all blocks this one while it waits. The
  // holder connection is left to that thread until the join.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    (void)holder->exec("COMMIT");
  });
  auto saved = store->save_all(changed, record("changed"));
  // Joined before any assertion that can leave the test, because destroying a std::thread that is
  // still joinable ends the process.
  release.join();
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ((*store->load())->gateway.gateway_id, "gw-changed");
  // A single row: the refused attempt left no record, and the successful one wrote its record
  // once.
  EXPECT_EQ(cli("SELECT text FROM record;"), "changed\n");
}

TEST_F(StoreTest, NarrowSaves) {
  auto store = open();
  const GatewayConfig stored = full_config();
  ASSERT_TRUE(store->save_all(stored).has_value());

  GatewayConfig changed = stored;
  // The devices are cleared in the configuration but save_sections does not touch the devices
  // table, so the stored ones must remain. The ops change belongs to a section and is written.
  changed.devices.clear();
  changed.ops.last_restart_date = "2024-02-03";
  ASSERT_TRUE(store->save_sections(changed).has_value());
  auto loaded = **store->load();
  EXPECT_EQ(loaded.devices, stored.devices);
  EXPECT_EQ(loaded.ops.last_restart_date, "2024-02-03");

  config::MgmtAuthUser admin = stored.mgmt_auth->users[0];
  admin.last_login_at_ms = 42;
  // An existing name replaces its row and a new name adds one, so two stored users become three.
  ASSERT_TRUE(store->upsert_user(admin).has_value());
  ASSERT_TRUE(store->upsert_user(user("new", "ro", "h")).has_value());
  loaded = **store->load();
  ASSERT_EQ(loaded.mgmt_auth->users.size(), 3u);
  // A replaced row comes after the others: rows come in storage order.
  EXPECT_EQ(loaded.mgmt_auth->users[0].name, "viewer");
  EXPECT_EQ(loaded.mgmt_auth->users[1], admin);
  EXPECT_EQ(loaded.mgmt_auth->users[2].name, "new");
  // Writing an account leaves the roles alone, since they live in the mgmt_roles section.
  EXPECT_EQ(loaded.mgmt_auth->roles, stored.mgmt_auth->roles);

  // Without mgmt_auth the users table empties and mgmt_auth reads back absent.
  changed = stored;
  changed.mgmt_auth.reset();
  ASSERT_TRUE(store->save_all(changed).has_value());
  EXPECT_EQ(cli("SELECT COUNT(*) FROM users;"), "0\n");
  EXPECT_FALSE((**store->load()).mgmt_auth.has_value());
}

// A change writes the rows it changes and no other, and the database ends up holding exactly what
// a whole save of the same configuration leaves; where the storage order cannot follow, or the
// database is not what the store last wrote, the table is written whole.
TEST_F(StoreTest, ASaveWritesTheRowsThatChangedAndStoresWhatAWholeSaveStores) {
  // Three devices, four points and one account, few enough that the expected row operations can be
  // written out in full.
  GatewayConfig base;
  base.devices = {device("d1"), device("d2"), device("d3")};
  // Builds a point whose address repeats its id. The other fields keep their defaults, so an edit
  // to one of them is the whole difference.
  const auto point_of = [](std::string d, std::string id) {
    config::PointConfig p;
    p.device_id = std::move(d);
    p.point_id = std::move(id);
    p.protocol = "modbus-tcp";
    p.address = p.point_id;
    return p;
  };
  base.points = {point_of("d1", "p1"), point_of("d1", "p2"), point_of("d2", "p1"), point_of("d3", "p1")};
  base.mgmt_auth = config::MgmtAuthSection{{user("admin", "admin", "$argon2id$h")}, {}};
  using Edit = std::function<void(GatewayConfig&)>;
  // Done to the database between the first save and the change (none: nothing).
  using Meddle = std::function<void(ConfigStore&, const fs::path&)>;
  // One change and the row operations it may cause. The list is compared as a whole, so an extra
  // write fails the case just as a missing one does.
  struct Case {
    std::string name;
    Edit edit;
    std::vector<std::string> written;  // "{table}{+ new, ~ updated, - removed}{key}", in order
    Meddle meddle = {};
  };
  // What rewriting the points table looks like after the first two points are swapped: the old
  // rows go in stored order, then all come back in the new order, p2 before p1. Load order follows
  // rowid, so updating rows in place could not produce it.
  const std::vector<std::string> all_points_again = {
      "points-d1/p1", "points-d1/p2", "points-d2/p1", "points-d3/p1",
      "points+d1/p2", "points+d1/p1", "points+d2/p1", "points+d3/p1"};
  // Changes that keep the relative order of the rows become single updates, inserts at the end or
  // deletes. A row placed before kept ones forces a rewrite, because a new row gets a rowid after
  // them. Accounts and branding are rewritten whole, and a branding change also writes the
  // settings section that contains it.
  const std::vector<Case> cases = {
      {"nothing", [](GatewayConfig&) {}, {}},
      {"one device's poll interval", [](GatewayConfig& c) { c.devices[1].poll_interval_ms = 2000; }, {"devices~d2"}},
      {"one point's unit", [](GatewayConfig& c) { c.points[1].unit = "bar"; }, {"points~d1/p2"}},
      {"a point added", [&](GatewayConfig& c) { c.points.push_back(point_of("d3", "p2")); }, {"points+d3/p2"}},
      {"a device and its point removed",
       [](GatewayConfig& c) {
         // Index 1 is d2 and index 2 is its point d2/p1, so the device and its point disappear
         // together. In the log devices come before points.
         c.devices.erase(c.devices.begin() + 1);
         c.points.erase(c.points.begin() + 2);
       },
       {"devices-d2", "points-d2/p1"}},
      {"a device added and one changed",
       [](GatewayConfig& c) {
         c.devices.push_back(device("d4"));
         c.devices[0].name = "press";
       },
       {"devices~d1", "devices+d4"}},
      {"points in another order", [](GatewayConfig& c) { std::swap(c.points[0], c.points[1]); }, all_points_again},
      {"a point put before the kept ones",
       [&](GatewayConfig& c) { c.points.insert(c.points.begin(), point_of("d1", "p0")); },
       {"points-d1/p1", "points-d1/p2", "points-d2/p1", "points-d3/p1", "points+d1/p0", "points+d1/p1",
        "points+d1/p2", "points+d2/p1", "points+d3/p1"}},
      {"an account's role", [](GatewayConfig& c) { c.mgmt_auth->users[0].role = "ops"; },
       {"users-admin", "users+admin"}},
      {"the branding", [](GatewayConfig& c) { c.settings.oem.brand_name = "品牌"; },
       {"config+settings", "oem-", "oem+"}},
      {"a setting", [](GatewayConfig& c) { c.ops.scheduled_restart_at = "03:00"; }, {"config+ops"}},
      // Another program removed the row the change rewrites: the points table is written whole.
      {"a point changed after another program removed its row",
       [](GatewayConfig& c) { c.points[0].unit = "bar"; },
       {"points-d1/p2", "points-d2/p1", "points-d3/p1", "points+d1/p1", "points+d1/p2", "points+d2/p1",
        "points+d3/p1"},
       [](ConfigStore&, const fs::path& db) {
         // The triggers fire for this connection too, so the row logged by the deletion is
         // cleared. The save then finds no row to update for d1/p1 and rewrites the table: three
         // deletes for the rows still there, four inserts.
         sqlite3_cli(db, "DELETE FROM points WHERE device_id = 'd1' AND point_id = 'p1'; DELETE FROM written;");
       }},
      // An account written by itself (a login) leaves the users table for the next save to write.
      {"a point changed after an account was written alone",
       [](GatewayConfig& c) { c.points[3].unit = "bar"; },
       {"points~d3/p1", "users-admin", "users+admin"},
       [](ConfigStore& store, const fs::path& db) {
         // The account is written with the values it already has. The next save still rewrites the
         // users table, since a write outside save leaves its state unknown to the comparison.
         ASSERT_TRUE(store.upsert_user(user("admin", "admin", "$argon2id$h")).has_value());
         sqlite3_cli(db, "DELETE FROM written;");
       }},
  };
  // Triggers are stored in the database and so fire for the store's connection as well, logging
  // its row operations in order. The config table has an insert trigger alone, so a replaced
  // section shows as one "config+" entry.
  constexpr std::string_view kTriggers =
      "CREATE TABLE written (what TEXT);"
      "CREATE TRIGGER w1 AFTER INSERT ON devices BEGIN INSERT INTO written VALUES ('devices+' || new.device_id); END;"
      "CREATE TRIGGER w2 AFTER UPDATE ON devices BEGIN INSERT INTO written VALUES ('devices~' || new.device_id); END;"
      "CREATE TRIGGER w3 AFTER DELETE ON devices BEGIN INSERT INTO written VALUES ('devices-' || old.device_id); END;"
      "CREATE TRIGGER w4 AFTER INSERT ON points BEGIN INSERT INTO written VALUES "
      "  ('points+' || new.device_id || '/' || new.point_id); END;"
      "CREATE TRIGGER w5 AFTER UPDATE ON points BEGIN INSERT INTO written VALUES "
      "  ('points~' || new.device_id || '/' || new.point_id); END;"
      "CREATE TRIGGER w6 AFTER DELETE ON points BEGIN INSERT INTO written VALUES "
      "  ('points-' || old.device_id || '/' || old.point_id); END;"
      "CREATE TRIGGER w7 AFTER INSERT ON users BEGIN INSERT INTO written VALUES ('users+' || new.name); END;"
      "CREATE TRIGGER w8 AFTER DELETE ON users BEGIN INSERT INTO written VALUES ('users-' || old.name); END;"
      "CREATE TRIGGER w9 AFTER INSERT ON oem BEGIN INSERT INTO written VALUES ('oem+'); END;"
      "CREATE TRIGGER w10 AFTER DELETE ON oem BEGIN INSERT INTO written VALUES ('oem-'); END;"
      "CREATE TRIGGER w11 AFTER INSERT ON config BEGIN INSERT INTO written VALUES ('config+' || new.section); END;";
  // Devices, points and users are dumped by rowid, so a difference in storage order counts as a
  // difference. Sections are sorted by name because their position carries no meaning.
  constexpr std::string_view kRows =
      "SELECT * FROM config ORDER BY section; SELECT * FROM devices ORDER BY rowid;"
      "SELECT * FROM points ORDER BY rowid; SELECT * FROM users ORDER BY rowid; SELECT * FROM oem;";
  // Splits the command line output into lines. Empty output gives an empty vector, which matches
  // the case that expects no writes.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = ConfigStore::open(dir / "brenvo.db").value();
    // This first save gives the store its basis for comparison. The triggers are installed after
    // it, so that its own inserts are not logged.
    ASSERT_TRUE(store->save(std::make_shared<const GatewayConfig>(base)).has_value());
    ASSERT_EQ(sqlite3_cli(dir / "brenvo.db", kTriggers).status, 0);
    if (c.meddle) c.meddle(*store, dir / "brenvo.db");
    GatewayConfig next = base;
    c.edit(next);
    auto saved = store->save(std::make_shared<const GatewayConfig>(next));
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    EXPECT_EQ(lines(sqlite3_cli(dir / "brenvo.db", "SELECT what FROM written ORDER BY rowid;").out), c.written);

    // The same configuration is saved whole into a new database. Equal dumps show that the
    // incremental save left neither stale rows nor a different order.
    testing::TempDir whole;
    auto other = ConfigStore::open(whole / "brenvo.db").value();
    ASSERT_TRUE(other->save_all(next).has_value());
    EXPECT_EQ(sqlite3_cli(dir / "brenvo.db", kRows).out, sqlite3_cli(whole / "brenvo.db", kRows).out);
    EXPECT_EQ(**store->load(), next);
  }
}

// A store told what the database holds writes only what a change changes from the first save on;
// one that was not writes everything.
TEST_F(StoreTest, AnAdoptedConfigurationIsTheOneTheFirstSaveComparesAgainst) {
  auto store = open();
  GatewayConfig stored = full_config();
  ASSERT_TRUE(store->save_all(stored).has_value());
  cli("CREATE TABLE written (what TEXT);"
      "CREATE TRIGGER w1 AFTER INSERT ON devices BEGIN INSERT INTO written VALUES ('+' || new.device_id); END;"
      "CREATE TRIGGER w2 AFTER UPDATE ON devices BEGIN INSERT INTO written VALUES ('~' || new.device_id); END;");
  GatewayConfig next = stored;
  next.devices[1].poll_interval_ms = 500;
  // The earlier save_all did not give the store a configuration to compare against, so this save
  // inserts both devices again although d2 alone changed. Deletes do not show because no delete
  // trigger is installed.
  ASSERT_TRUE(store->save(std::make_shared<const GatewayConfig>(next)).has_value());
  EXPECT_EQ(cli("SELECT what FROM written ORDER BY rowid;"), "+d1\n+d2\n");

  cli("DELETE FROM written;");
  // The adopted configuration has to be what the database holds, here the one just saved. The next
  // save writes the difference to it, so rows that differ elsewhere would go unnoticed.
  store->adopt(std::make_shared<const GatewayConfig>(next));
  GatewayConfig after = next;
  after.devices[0].name = "press";
  ASSERT_TRUE(store->save(std::make_shared<const GatewayConfig>(after)).has_value());
  EXPECT_EQ(cli("SELECT what FROM written ORDER BY rowid;"), "~d1\n");
  EXPECT_EQ(**store->load(), after);
}

TEST_F(StoreTest, TableValuesReadBackByTheirRules) {
  auto store = open();
  GatewayConfig c;
  // Two devices with the same key: the save succeeds and the later one replaces the earlier,
  // leaving a single row named second.
  c.devices = {device("same", "first"), device("same", "second")};
  config::PointConfig p;
  p.device_id = "d";
  p.point_id = "p";
  p.protocol = "modbus";
  p.address = "1";
  c.points = {p};
  ASSERT_TRUE(store->save_all(c).has_value());
  // quote() tells text from NULL in the output. The point was given nothing beyond its key,
  // protocol and address, so the second line shows stored defaults, then 1 for each optional
  // column that is NULL.
  EXPECT_EQ(cli("SELECT quote(name), custom_json IS NULL FROM devices;"
                "SELECT frequency_ms, push_enabled, point_type, sim_enabled, endpoint IS NULL, "
                "deadband IS NULL, sim_dec IS NULL FROM points;"),
            "'second'|1\n1000|1|physical|0|1|1|1\n");

  // Values the store itself would not write. Any non-zero enabled counts as true, and an empty
  // custom_json reads as absent. For sim_dec, 4294967298 is 2^32 + 2, so its low 32 bits give 2.
  cli("UPDATE devices SET enabled = 7, custom_json = '';"
      "UPDATE points SET deadband = 5, sim_dec = 4294967298;"
      "INSERT INTO oem VALUES ('{}');");
  auto loaded = **store->load();
  ASSERT_EQ(loaded.devices.size(), 1u);
  EXPECT_TRUE(loaded.devices[0].enabled);
  EXPECT_FALSE(loaded.devices[0].custom.has_value());
  EXPECT_EQ(loaded.points[0].deadband, 5.0);
  EXPECT_EQ(loaded.points[0].sim_dec, 2u);  // the low 32 bits
  EXPECT_EQ(loaded.settings.oem, config::OemConfig{});  // the first of the two rows
}

TEST_F(StoreTest, CheckpointAndOnlineCopy) {
  auto store = open();
  ASSERT_TRUE(store->save_all(full_config()).has_value());
  auto done = store->checkpoint();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_TRUE(*done);
  // The checkpoint has moved the log into the main file and cut the log to zero length, while the
  // store is still open.
  EXPECT_EQ(fs::file_size(dir_ / "brenvo.db-wal"), 0u);

  const fs::path copy = dir_ / "copy.db";
  ASSERT_TRUE(store->backup_to(copy).has_value());
  // The copy is opened as a store of its own, so it has to be complete without the original's
  // write-ahead log.
  auto copied = ConfigStore::open(copy);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(**(*copied)->load(), full_config());
  // The target now exists, and a second backup to it must be refused instead of overwriting the
  // earlier copy.
  auto again = store->backup_to(copy);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("config_store backup: ")) << again.error().message();
}

TEST_F(StoreTest, OpenFailures) {
  { std::ofstream(dir_ / "file") << "x"; }
  // One component of the path is a regular file, so creating the directory below it fails with
  // "Not a directory" before SQLite is involved.
  auto r = ConfigStore::open(dir_ / "file" / "sub" / "brenvo.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            fmt::format("StorageError: config_store 创建数据目录 {} 失败: Not a directory",
                        (dir_ / "file" / "sub").string()));

  // Here the parent directory is fine but the database path itself is a directory, so the failure
  // comes from opening the database. The test checks the prefix with the path and leaves the
  // reason that follows open.
  fs::create_directory(dir_ / "dir.db");
  r = ConfigStore::open(dir_ / "dir.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with(
      fmt::format("StorageError: config_store open {}: ", (dir_ / "dir.db").string())))
      << r.error().to_string();
}

}  // namespace
}  // namespace brenvo::config_store
