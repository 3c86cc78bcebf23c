// The control-MQTT settings store: decoding over the defaults, saves and their generation, the
// observation ring and the shortened details, and the in-memory fallback.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/control/mqtt/store.hpp"

namespace brenvo::control_mqtt {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("control_mqtt_store_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = dir_ / "nested" / "brenvo.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw rows behind the store's back, as an operator or an older version would.
  void seed(std::initializer_list<std::pair<std::string, std::string>> rows) {
    auto conn = sqlite::Connection::open(path_.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS control_mqtt_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
    for (const auto& [k, v] : rows) {
      ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO control_mqtt_config (key, value) VALUES (?1, ?2)", k, v));
    }
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(StoreTest, EmptyTableLoadsTheDefaults) {
  auto store = ControlMqttStore::open(path_);
  EXPECT_EQ(store->backend_label(), "sqlite");
  const ControlMqttConfig c = store->load_config();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.broker_url, "tcp://127.0.0.1:1883");
  EXPECT_EQ(c.client_id, "brenvo-control");
  EXPECT_EQ(c.topic, "brenvo/control/issue");
  EXPECT_EQ(c.qos, 1);
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.username, "");
  EXPECT_EQ(c.password, "");
  const ControlMqttStatus s = store->status();
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.idle);
  EXPECT_EQ(s.generation, 0U);
  EXPECT_EQ(s.last_inbound_status, "");
}

TEST_F(StoreTest, StoredTextsDecodeOverTheDefaults) {
  struct Case {
    std::string key, stored;
    std::function<void(const ControlMqttConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"enabled", " yes ", [](const auto& c) { EXPECT_TRUE(c.enabled); }},
      {"enabled", "1", [](const auto& c) { EXPECT_TRUE(c.enabled); }},
      {"enabled", "on", [](const auto& c) { EXPECT_TRUE(c.enabled); }},
      {"enabled", "TRUE", [](const auto& c) { EXPECT_FALSE(c.enabled); }},
      {"enabled", "enabled", [](const auto& c) { EXPECT_FALSE(c.enabled); }},
      {"qos", "2", [](const auto& c) { EXPECT_EQ(c.qos, 1); }},
      {"qos", "0", [](const auto& c) { EXPECT_EQ(c.qos, 0); }},
      {"qos", "+0", [](const auto& c) { EXPECT_EQ(c.qos, 0); }},
      {"qos", " 0 ", [](const auto& c) { EXPECT_EQ(c.qos, 0); }},
      {"qos", "-1", [](const auto& c) { EXPECT_EQ(c.qos, 1); }},
      {"qos", "256", [](const auto& c) { EXPECT_EQ(c.qos, 1); }},
      {"qos", "x", [](const auto& c) { EXPECT_EQ(c.qos, 1); }},
      {"broker_url", "   ", [](const auto& c) { EXPECT_EQ(c.broker_url, "tcp://127.0.0.1:1883"); }},
      {"broker_url", " tcp://10.0.0.1:1884 ", [](const auto& c) { EXPECT_EQ(c.broker_url, "tcp://10.0.0.1:1884"); }},
      {"client_id", "", [](const auto& c) { EXPECT_EQ(c.client_id, "brenvo-control"); }},
      {"topic", " a/b ", [](const auto& c) { EXPECT_EQ(c.topic, "a/b"); }},
      {"password", " p w ", [](const auto& c) { EXPECT_EQ(c.password, " p w "); }},
      {"token", " t ", [](const auto& c) { EXPECT_EQ(c.token, " t "); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key + "=" + k.stored);
    fs::remove_all(dir_);
    fs::create_directories(path_.parent_path());
    seed({{k.key, k.stored}});
    k.check(ControlMqttStore::open(path_)->load_config());
  }
}

TEST_F(StoreTest, SaveWritesEveryFieldAndAdvancesTheGenerationOnTheWatch) {
  auto store = ControlMqttStore::open(path_);
  auto watch = store->subscribe_config();
  ControlMqttConfig c;
  c.enabled = true;
  c.broker_url = "tcp://127.0.0.1:1999";
  c.qos = 0;
  c.token = "tok";
  c.username = "user";
  c.password = " pw ";
  ASSERT_EQ(store->save_config(c), 1U);
  EXPECT_TRUE(watch.consume_change());
  EXPECT_EQ(store->get_key("enabled"), "true");
  EXPECT_EQ(store->get_key("qos"), "0");
  c.topic = "x/y";
  ASSERT_EQ(store->save_config(c), 2U);
  EXPECT_EQ(store->generation(), 2U);
  EXPECT_EQ(watch.borrow(), 2U);
  // A second store on the same file sees what the first saved.
  EXPECT_EQ(ControlMqttStore::open(path_)->load_config(), c);
}

TEST_F(StoreTest, FailedSaveWritesNothingAndKeepsTheGeneration) {
  auto store = ControlMqttStore::open(path_);
  // Another connection holds the write lock longer than the store's busy timeout.
  auto blocker = sqlite::Connection::open(path_.string());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE; INSERT INTO control_mqtt_config VALUES ('x', 'y');"));
  ControlMqttConfig c;
  c.enabled = true;
  auto saved = store->save_config(c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::StorageError);
  // The write lock is taken up front, before any key is written.
  EXPECT_TRUE(saved.error().message().starts_with("control mqtt store tx: ")) << saved.error().message();
  EXPECT_EQ(store->generation(), 0U);
  ASSERT_TRUE(blocker->exec("ROLLBACK"));
  EXPECT_FALSE(store->load_config().enabled);
  EXPECT_EQ(store->get_key("enabled"), std::nullopt);
}

TEST_F(StoreTest, ObservationsKeepTheNewestThreeAndShortenLongDetails) {
  auto store = ControlMqttStore::open(path_);
  for (int i = 1; i <= 5; ++i) store->record_inbound("t/" + std::to_string(i), "ok", "accepted", 100 + i);
  const auto recent = store->recent_inbound();
  ASSERT_EQ(recent.size(), 3U);
  EXPECT_EQ(recent[0], (ControlMqttInboundEvent{"t/3", "ok", "103"}));
  EXPECT_EQ(recent[2], (ControlMqttInboundEvent{"t/5", "ok", "105"}));

  store->record_inbound("t", "not_found", std::string(600, 'd'), 7);
  EXPECT_EQ(store->get_key("last_inbound_detail"), std::string(512, 'd') + "\u2026");
  EXPECT_EQ(store->get_key("last_inbound_status"), "not_found");
  EXPECT_EQ(store->get_key("last_message_at_ns"), "7");
  const ControlMqttStatus s = store->status();
  EXPECT_EQ(s.last_message_at_ns, "7");
  EXPECT_EQ(s.recent.back().status, "not_found");
}

TEST_F(StoreTest, UnusableDatabaseFallsBackToMemory) {
  // The parent "directory" is a regular file, so nothing can be created below it.
  fs::create_directories(dir_);
  { std::FILE* f = std::fopen((dir_ / "nested").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto store = ControlMqttStore::open(path_);
  EXPECT_EQ(store->backend_label(), "in-memory");
  ControlMqttConfig c;
  c.enabled = true;
  c.token = "t";
  ASSERT_EQ(store->save_config(c), 1U);
  EXPECT_EQ(store->load_config(), c);
  store->record_inbound("t", "ok", "accepted", 1);
  EXPECT_EQ(store->status().last_inbound_status, "ok");
}

TEST(ConfigHelpers, MergeKeepsStoredFieldsAndTrimsGivenOnes) {
  ControlMqttConfig stored;
  stored.enabled = true;
  stored.password = " keep ";
  SaveConfigRequest request;
  request.topic = "  a/b  ";
  ControlMqttConfig merged = merge(request, stored);
  EXPECT_EQ(merged.topic, "a/b");
  EXPECT_TRUE(merged.enabled);
  EXPECT_EQ(merged.password, " keep ");
  EXPECT_EQ(request.present_fields(), std::vector<std::string>{"topic"});

  request.qos = 2;
  request.enabled = false;
  request.password = " new ";
  merged = merge(request, stored);
  EXPECT_EQ(merged.qos, 2) << "taken as given, for the settings check to refuse";
  EXPECT_FALSE(merged.enabled);
  EXPECT_EQ(merged.password, "new");
  EXPECT_EQ(request.present_fields(), (std::vector<std::string>{"enabled", "topic", "qos", "password"}));
}

TEST(ConfigHelpers, DetailsAreCutAtFiveHundredTwelveCharacters) {
  EXPECT_EQ(sanitize_detail(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(sanitize_detail(std::string(513, 'a')), std::string(512, 'a') + "\u2026");
  // Characters, not bytes: 600 three-byte characters keep 512 of them whole.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\u6c34";
  std::string expected;
  for (int i = 0; i < 512; ++i) expected += "\u6c34";
  EXPECT_EQ(sanitize_detail(wide), expected + "\u2026");
  EXPECT_EQ(sanitize_detail(""), "");
}

}  // namespace
}  // namespace brenvo::control_mqtt
