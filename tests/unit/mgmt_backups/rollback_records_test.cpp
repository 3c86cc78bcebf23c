// The schedules and data triggers a rollback takes along: their place in the copy it makes (a
// backup without them stays a backup), and what a rollback does to each as its devices go, come
// back, are brought back elsewhere or stay.
#include <gtest/gtest.h>

#include "daemon/common/json/reader.hpp"
#include "daemon/config/export.hpp"
#include "daemon/mgmt/settings/rollback_records.hpp"

namespace brenvo {
namespace {

using control_data_trigger::ControlDataTrigger;
using control_schedule::ControlSchedule;
using mgmt::settings::BackupRecords;
using mgmt::settings::NamedRecord;

config::GatewayConfig with_devices(std::initializer_list<std::pair<std::string, std::string>> devices) {
  config::GatewayConfig config;
  for (const auto& [id, endpoint] : devices) {
    config::DeviceConfig d;
    d.device_id = id;
    d.protocol = "modbus-tcp";
    d.endpoint = endpoint;
    config.devices.push_back(d);
  }
  return config;
}

ControlSchedule schedule(std::string id, std::string device, std::string value) {
  ControlSchedule s;
  s.id = std::move(id);
  s.name = "s-" + s.id;
  s.device_id = std::move(device);
  s.address = "40010";
  s.op = "write_register";
  s.value = std::move(value);
  s.every_seconds = 60;
  s.next_run_at_ns = 5;
  s.last_run_at_ns = 4;
  s.last_outcome = "ok";
  s.created_at_ns = 1;
  s.updated_at_ns = 2;
  return s;
}

ControlDataTrigger trigger(std::string id, std::string device) {
  ControlDataTrigger t;
  t.id = std::move(id);
  t.name = "t-" + t.id;
  t.device_id = std::move(device);
  t.point_id = "40001";
  t.op = "write_register";
  t.address = "40011";
  t.value = "7";
  t.created_at_ns = 3;
  t.updated_at_ns = 4;
  return t;
}

std::vector<std::string> ids(const std::vector<NamedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.kind + ":" + r.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RollbackRecords, TheCopyHoldsThemWholeAndABackupWithoutThemStaysABackup) {
  const auto config = with_devices({{"d1", "127.0.0.1:502"}});
  const BackupRecords records{{schedule("s1", "d1", "{\"a\":[1,2.5]}")}, {trigger("t1", "d1")}};
  auto text = config::export_backup_json(config);
  ASSERT_TRUE(text);
  const std::string copy = mgmt::settings::with_backup_records(*text, records);

  auto parsed = config::parse_backup_json(copy);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->devices, config.devices);
  auto doc = brenvo::json::parse_value(copy);
  ASSERT_TRUE(doc);
  auto read = mgmt::settings::read_backup_records(*doc);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error());
  EXPECT_EQ((*read)->schedules, records.schedules);
  EXPECT_EQ((*read)->data_triggers, records.data_triggers);

  // Every backup without the member, and a member given as null, holds none.
  for (const char* plain : {R"({"gateway":{}})", R"({"device_records":null})", "{}"}) {
    auto none = mgmt::settings::read_backup_records(*brenvo::json::parse_value(plain));
    ASSERT_TRUE(none) << plain;
    EXPECT_FALSE(*none) << plain;
  }
  // A member of another shape is named where it is wrong.
  const std::pair<const char*, const char*> wrong[] = {
      {R"({"device_records":[]})", "device_records: expected an object"},
      {R"({"device_records":{"schedules":{}}})", "device_records.schedules: expected an array"},
      {R"({"device_records":{"data_triggers":[{"id":"t"}]}})", "device_records.data_triggers[0].name: expected a string"},
      {R"({"device_records":{"schedules":[{"id":"s","name":"n","enabled":true,"device_id":"d","address":"1","op":"o",
           "value":"1","every_seconds":-1}]}})", "device_records.schedules[0].every_seconds: expected a non-negative integer"},
  };
  for (const auto& [member, error] : wrong) {
    auto refused = mgmt::settings::read_backup_records(*brenvo::json::parse_value(member));
    ASSERT_FALSE(refused) << member;
    EXPECT_EQ(refused.error(), error);
  }
}

TEST(RollbackRecords, EachGoesWithTheDeviceItWasMadeFor) {
  // In force: `gone` (dropped by the rollback), `moved` (brought back at another endpoint), `kept`.
  // The backup: `moved` at its old endpoint, `kept`, and `back` (absent now).
  const auto now = with_devices({{"gone", "10.0.0.1:502"}, {"moved", "10.0.0.2:502"}, {"kept", "10.0.0.3:502"}});
  const auto then = with_devices({{"moved", "10.0.0.9:502"}, {"kept", "10.0.0.3:502"}, {"back", "10.0.0.4:502"}});
  const BackupRecords stored{
      {schedule("s-gone", "gone", "1"), schedule("s-moved-now", "moved", "1"), schedule("s-kept", "kept", "2"),
       schedule("s-kept-same", "kept", "1"), schedule("s-kept-new", "kept", "1")},
      {trigger("t-moved-now", "moved")}};
  const BackupRecords backup{
      {schedule("s-moved-then", "moved", "1"), schedule("s-kept", "kept", "1"), schedule("s-kept-same", "kept", "1"),
       schedule("s-kept-deleted", "kept", "1"), schedule("s-back", "back", "1"), schedule("s-nowhere", "nowhere", "1")},
      {trigger("t-back", "back")}};

  EXPECT_EQ(mgmt::settings::replaced_devices(now, then), std::vector<std::string>{"moved"});
  const auto plan = mgmt::settings::plan_rollback_records(now, then, stored, backup, 1'000'000'000'000, 0);
  EXPECT_EQ(ids(plan.removed), (std::vector<std::string>{"data_trigger:t-moved-now", "schedule:s-gone",
                                                         "schedule:s-moved-now"}));
  EXPECT_EQ(ids(plan.restored), (std::vector<std::string>{"data_trigger:t-back", "schedule:s-back",
                                                          "schedule:s-moved-then"}));
  // Changed, deleted or made since, for a device kept as it is: left as they are, and named.
  EXPECT_EQ(ids(plan.left_changed), (std::vector<std::string>{"schedule:s-kept", "schedule:s-kept-deleted",
                                                              "schedule:s-kept-new"}));
  EXPECT_EQ(plan.changes.replaced_devices, std::vector<std::string>{"moved"});
  // Put back whole, but for the next run, planned from now rather than at once.
  ASSERT_EQ(plan.changes.restored_schedules.size(), 2u);
  for (const auto& s : plan.changes.restored_schedules) {
    EXPECT_EQ(s.next_run_at_ns, 1'000'000'000'000 + 60'000'000'000ull) << s.id;
    EXPECT_EQ(s.last_outcome, std::optional<std::string>("ok")) << s.id;
  }
  EXPECT_EQ(plan.changes.restored_triggers, backup.data_triggers);

  // A backup without records takes those of dropped and moved devices and brings none back.
  const auto bare = mgmt::settings::plan_rollback_records(now, then, stored, std::nullopt, 0, 0);
  EXPECT_EQ(ids(bare.removed), ids(plan.removed));
  EXPECT_TRUE(bare.restored.empty() && bare.left_changed.empty());
}

TEST(RollbackRecords, AnotherProtocolIsAnotherDeviceButTheSameEndpointMaskedIsNot) {
  auto now = with_devices({{"p", "10.0.0.1:502"}, {"u", "http://user:one@10.0.0.5/x"}});
  auto then = now;
  then.devices[0].protocol = "s7";
  now.devices[1].protocol = then.devices[1].protocol = "http";
  then.devices[1].endpoint = "http://user:two@10.0.0.5/x";
  EXPECT_EQ(mgmt::settings::replaced_devices(now, then), std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace brenvo
