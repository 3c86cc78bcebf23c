// Data triggers: the store's changes, the cached per-point selection with its cooldowns, the
// memory fallback, and the data plane's port issuing a due trigger through the control service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "daemon/control/data_trigger/control_port.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::control_data_trigger {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kT0 = 1'700'000'000 * kSec;

ControlDataTriggerConfig config(std::string point = "temp", std::uint64_t cooldown_ms = 1000) {
  return ControlDataTriggerConfig{"cool down", "plc1", std::move(point), "write_register", "40001",
                                  nlohmann::json(258), cooldown_ms};
}

std::vector<std::string> ids(const std::vector<ControlDataTrigger>& triggers) {
  std::vector<std::string> out;
  for (const auto& t : triggers) out.push_back(t.id);
  return out;
}

class TriggerStoreTest : public ::testing::TestWithParam<bool> {
protected:
  test::TempDir dir{"brenvo-cdt"};
  std::shared_ptr<ControlDataTriggerStore> store =
      GetParam() ? ControlDataTriggerStore::open(dir / "brenvo.db") : ControlDataTriggerStore::open_in_memory();
};

TEST_P(TriggerStoreTest, InsertListAndView) {
  EXPECT_EQ(store->backend(), GetParam() ? "sqlite" : "in-memory");
  const std::string a = store->insert(config(), kT0);
  const std::string b = store->insert(config("other"), kT0 + 1);
  const std::string prefix = "cdt-" + std::to_string(kT0) + "-";
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  const std::string hex = a.substr(prefix.size());
  EXPECT_TRUE(!hex.empty() && hex.find_first_not_of("0123456789abcdef") == std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(ids(store->list()), (std::vector<std::string>{a, b}));
  auto got = store->get(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "258");
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->created_at_ns, kT0);
  EXPECT_EQ(nlohmann::json(to_json(to_view(*got))).dump(),
            nlohmann::json::parse(fmt::format(R"({{"id":"{}","name":"cool down","enabled":true,"device_id":"plc1",)"
                                              R"("point_id":"temp","op":"write_register","address":"40001","value":258,)"
                                              R"("cooldown_ms":1000,"created_at_ns":"{}","updated_at_ns":"{}"}})",
                                              a, kT0, kT0))
                .dump());
  EXPECT_EQ(store->get("nope"), std::nullopt);
}

TEST_P(TriggerStoreTest, CooldownDecidesWhenATriggerFiresAgain) {
  const std::string id = store->insert(config(), kT0);
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0)), std::vector<std::string>{id});
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0 + 500'000'000).empty());
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0 + kSec)), std::vector<std::string>{id});
  // Matching is exact and case-sensitive.
  EXPECT_TRUE(store->due_triggers("plc1", "Temp", kT0 + 10 * kSec).empty());
  EXPECT_TRUE(store->due_triggers("PLC1", "temp", kT0 + 10 * kSec).empty());

  const std::string every = store->insert(config("fast", 0), kT0);
  EXPECT_EQ(ids(store->due_triggers("plc1", "fast", kT0)), std::vector<std::string>{every});
  EXPECT_EQ(ids(store->due_triggers("plc1", "fast", kT0)), std::vector<std::string>{every}) << "same cycle";
}

TEST_P(TriggerStoreTest, ChangesReachTheSelectionAtOnce) {
  const std::string id = store->insert(config(), kT0);
  ASSERT_TRUE(store->set_enabled(id, false));
  EXPECT_FALSE(store->has_enabled());
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0).empty());
  ASSERT_TRUE(store->set_enabled(id, true));
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0)), std::vector<std::string>{id});

  // A change re-enables, also the only trigger, and moves the watched point.
  ASSERT_TRUE(store->set_enabled(id, false));
  ASSERT_TRUE(store->update(id, config("pressure"), kT0 + 5));
  EXPECT_TRUE(store->has_enabled());
  EXPECT_EQ(store->get(id)->updated_at_ns, kT0 + 5);
  EXPECT_EQ(store->get(id)->created_at_ns, kT0);
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0 + 10 * kSec).empty());
  EXPECT_EQ(ids(store->due_triggers("plc1", "pressure", kT0 + 10 * kSec)), std::vector<std::string>{id});

  EXPECT_FALSE(store->update("nope", config(), kT0));
  EXPECT_FALSE(store->set_enabled("nope", true));
  EXPECT_FALSE(store->remove("nope"));
}

// Deleting forgets the firing time; a new trigger never inherits another's cooldown.
TEST_P(TriggerStoreTest, RemoveForgetsTheFiringTime) {
  const std::string id = store->insert(config(), kT0);
  ASSERT_EQ(store->due_triggers("plc1", "temp", kT0).size(), 1u);
  ASSERT_TRUE(store->remove(id));
  EXPECT_FALSE(store->has_enabled());
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0 + kSec).empty());
  const std::string next = store->insert(config(), kT0);
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0 + 1)), std::vector<std::string>{next});
}

INSTANTIATE_TEST_SUITE_P(Backends, TriggerStoreTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

TEST(TriggerStore, RowsWrittenElsewhereAndRestarts) {
  test::TempDir dir{"brenvo-cdt"};
  const auto db = dir / "brenvo.db";
  const std::string id = ControlDataTriggerStore::open(db)->insert(config(), kT0);
  {
    auto conn = sqlite::Connection::open(db.string()).value();
    ASSERT_TRUE(conn.exec("INSERT INTO control_data_trigger VALUES ('odd', 'n', 1, 'plc1', 'temp', 'write_register', "
                          "'40002', 'not json', 'soon', 1, 2)"));
  }
  // A fresh start (the memory of firings is gone) fires every enabled trigger at once.
  auto reopened = ControlDataTriggerStore::open(db);
  auto odd = reopened->get("odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->cooldown_ms, 1000u);
  EXPECT_TRUE(to_view(*odd).value.is_null());
  EXPECT_EQ(ids(reopened->due_triggers("plc1", "temp", kT0)), (std::vector<std::string>{"odd", id}));
}

TEST(TriggerStore, FallsBackToMemoryWhenTheDatabaseCannotBePrepared) {
  test::TempDir dir{"brenvo-cdt"};
  { std::ofstream(dir / "file") << "x"; }
  auto store = ControlDataTriggerStore::open(dir / "file" / "brenvo.db");
  EXPECT_EQ(store->backend(), "in-memory");
  EXPECT_EQ(store->path(), ":memory:");
  const std::string id = store->insert(config(), kT0);
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0)), std::vector<std::string>{id});
}

// ---- The data plane's port --------------------------------------------------------------------

class RecordingPort final : public southbound::ControlWritePort {
public:
  std::vector<driver::WritePoint> written;
  asio::awaitable<Result<void>> check_write(std::string, std::optional<std::string>, std::string) override {
    co_return Result<void>{};
  }
  bool has_device(std::string_view device_id) const override { return device_id == "plc1"; }
  asio::awaitable<Result<std::vector<southbound::PointWriteResult>>> write(
      std::string, std::vector<driver::WritePoint> points) override {
    written.insert(written.end(), points.begin(), points.end());
    co_return std::vector<southbound::PointWriteResult>{{"ok", true}};
  }
  std::optional<southbound::PointWriteMeta> point_write_meta(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

std::expected<void, dataplane::TriggerFailure> run_issue(DataTriggerControl& control,
                                                         dataplane::TriggerRequest request) {
  asio::io_context io;
  std::optional<std::expected<void, dataplane::TriggerFailure>> out;
  asio::co_spawn(io, control.issue(std::move(request), "data-trigger"),
                 [&](std::exception_ptr e, std::expected<void, dataplane::TriggerFailure> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  io.run_for(std::chrono::seconds(20));
  if (!out) throw std::runtime_error("the trigger issue did not finish within 20 s");
  return std::move(*out);
}

TEST(DataTriggerControl, IssuesDueTriggersThroughTheControlService) {
  auto store = ControlDataTriggerStore::open_in_memory();
  const std::string id = store->insert(config(), kT0);
  auto port = std::make_shared<RecordingPort>();
  auto plane = ctrl::ControlPlane::create({}, nullptr);
  plane->mount_write_port(port);
  DataTriggerControl control(store, plane);

  auto due = control.due_triggers("plc1", "temp", kT0);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, id);
  EXPECT_EQ(due[0].value, "258");

  dataplane::TriggerRequest request;
  request.commands.push_back(dataplane::TriggerCommand{"plc1", "temp", "40001", "write_register", 258});
  request.idempotency_key = "data-trigger:" + id + ":1";
  request.reason = "数据触发: cool down";
  ASSERT_TRUE(run_issue(control, request));
  ASSERT_EQ(port->written.size(), 1u);
  EXPECT_EQ(port->written[0].value, (std::vector<std::uint8_t>{0x01, 0x02}));
  ASSERT_TRUE(run_issue(control, request)) << "a replayed key is a success";
  EXPECT_EQ(port->written.size(), 1u);

  request.commands[0].op = "write_registers";
  auto refused = run_issue(control, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, dataplane::TriggerFailure::Step::parse);
  EXPECT_EQ(refused.error().error.message(),
            "unsupported op write_registers; supported: write_register, write_coil, write_value, publish_mqtt");

  request.commands[0] = dataplane::TriggerCommand{"plc9", "temp", "40001", "write_register", 1};
  request.idempotency_key = "other";
  auto unknown = run_issue(control, request);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().step, dataplane::TriggerFailure::Step::issue);
  EXPECT_EQ(unknown.error().error.to_string(),
            "ConfigError: not_found: device plc9 is not registered (no device or point row)");
}

}  // namespace
}  // namespace brenvo::control_data_trigger
