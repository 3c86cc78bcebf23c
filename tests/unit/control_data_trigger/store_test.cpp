// Data triggers: the store's changes, the cached per-point selection with its cooldowns, the
// memory fallback, and the data plane's port issuing a due trigger through the control service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "daemon/common/async/notify.hpp"
#include "daemon/control/data_trigger/control_port.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::control_data_trigger {
namespace {

namespace asio = boost::asio;

// Times in these tests are nanoseconds. The 64-bit type matters: kT0 comes to 1.7e18, far beyond
// 32 bits but within the int64 limit of about 9.2e18.
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kT0 = 1'700'000'000 * kSec;

// Only the watched point and the cooldown vary between tests. The value is the JSON number 258,
// which the store hands back as the text "258" and which reaches the port as the bytes 0x01 0x02.
ControlDataTriggerConfig config(std::string point = "temp", std::uint64_t cooldown_ms = 1000) {
  return ControlDataTriggerConfig{"cool down", "plc1", std::move(point), "write_register", "40001",
                                  nlohmann::json(258), cooldown_ms};
}

// Keeps the order of the triggers, so comparing the result with a list of ids checks the order as
// well as the membership.
std::vector<std::string> ids(const std::vector<ControlDataTrigger>& triggers) {
  std::vector<std::string> out;
  for (const auto& t : triggers) out.push_back(t.id);
  return out;
}

// The parameter picks the backend, true for the database file and false for memory. Each TEST_P
// below runs on both, so a rule stated there has to hold for either one.
class TriggerStoreTest : public ::testing::TestWithParam<bool> {
protected:
  // Must stay declared before the store: the store's initializer uses this path, and members are
  // destroyed in reverse order, so the fixture lets go of the store before the directory.
  test::TempDir dir{"brenvo-cdt"};
  std::shared_ptr<ControlDataTriggerStore> store =
      GetParam() ? ControlDataTriggerStore::open(dir / "brenvo.db") : ControlDataTriggerStore::open_in_memory();
};

TEST_P(TriggerStoreTest, InsertListAndView) {
  EXPECT_EQ(store->backend(), GetParam() ? "sqlite" : "in-memory");
  const std::string a = store->insert(config(), kT0);
  const std::string b = store->insert(config("other"), kT0 + 1);
  const std::string prefix = "cdt-" + std::to_string(kT0) + "-";
  // An ASSERT, not an EXPECT, because the substr below throws when the id is shorter than the
  // prefix. An id is the prefix "cdt-", the creation time, a dash and a lowercase hex suffix.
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
  // Both sides pass through nlohmann::json before the dump, so key order and spacing cannot make
  // them differ. The view turns the stored text "258" back into a number but gives the times as
  // strings: 1.7e18 is above 2^53, where a reader that uses doubles would round it. Outcome and
  // detail are null until a firing reports one.
  EXPECT_EQ(nlohmann::json(to_json(to_view(*got))).dump(),
            nlohmann::json::parse(fmt::format(R"({{"id":"{}","name":"cool down","enabled":true,"device_id":"plc1",)"
                                              R"("point_id":"temp","op":"write_register","address":"40001","value":258,)"
                                              R"("cooldown_ms":1000,"created_at_ns":"{}","updated_at_ns":"{}",)"
                                              R"("last_outcome":null,"last_detail":null}})",
                                              a, kT0, kT0))
                .dump());
  EXPECT_EQ(store->get("nope"), std::nullopt);
}

// due_triggers is more than a query: a trigger it returns counts as fired at the time passed in,
// and its cooldown runs from there. With 1000 ms and a firing at kT0, a call at kT0 + 0.5 s gets
// nothing and one at kT0 + 1 s gets the trigger again.
TEST_P(TriggerStoreTest, CooldownDecidesWhenATriggerFiresAgain) {
  const std::string id = store->insert(config(), kT0);
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0)), std::vector<std::string>{id});
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0 + 500'000'000).empty());
  // The limit is inclusive: exactly 1000 ms after the last firing is already due.
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0 + kSec)), std::vector<std::string>{id});
  // Matching is exact and case-sensitive.
  EXPECT_TRUE(store->due_triggers("plc1", "Temp", kT0 + 10 * kSec).empty());
  // Ten seconds on, the cooldown is long over, so only the differing case can explain the empty
  // result.
  EXPECT_TRUE(store->due_triggers("PLC1", "temp", kT0 + 10 * kSec).empty());

  // A cooldown of 0 never holds a trigger back, not even for a second call with the same
  // timestamp.
  const std::string every = store->insert(config("fast", 0), kT0);
  EXPECT_EQ(ids(store->due_triggers("plc1", "fast", kT0)), std::vector<std::string>{every});
  EXPECT_EQ(ids(store->due_triggers("plc1", "fast", kT0)), std::vector<std::string>{every}) << "same cycle";
}

TEST_P(TriggerStoreTest, ChangesReachTheSelectionAtOnce) {
  const std::string id = store->insert(config(), kT0);
  ASSERT_TRUE(store->set_enabled(id, false));
  EXPECT_FALSE(store->has_enabled());
  // A disabled trigger is not handed out, and this call starts no cooldown: the same kT0 still
  // finds it due once it is enabled again.
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0).empty());
  ASSERT_TRUE(store->set_enabled(id, true));
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0)), std::vector<std::string>{id});

  // A change re-enables, also the only trigger, and moves the watched point.
  ASSERT_TRUE(store->set_enabled(id, false));
  ASSERT_TRUE(store->update(id, config("pressure"), kT0 + 5));
  EXPECT_TRUE(store->has_enabled());
  // An update stamps only updated_at_ns; the creation time stays that of the insert.
  EXPECT_EQ(store->get(id)->updated_at_ns, kT0 + 5);
  EXPECT_EQ(store->get(id)->created_at_ns, kT0);
  // The trigger fired at kT0 with a cooldown of 1 s, so at kT0 + 10 s the result is empty because
  // the watched point has moved, not because of the cooldown.
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0 + 10 * kSec).empty());
  EXPECT_EQ(ids(store->due_triggers("plc1", "pressure", kT0 + 10 * kSec)), std::vector<std::string>{id});

  // An unknown id is reported as false by each of the three changes; update does not create the
  // missing trigger.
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
  // At kT0 + 1 s the cooldown would be over, so the empty result shows that the trigger has left
  // the selection.
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0 + kSec).empty());
  const std::string next = store->insert(config(), kT0);
  // One nanosecond after the removed trigger fired, on the same point and with the same settings:
  // a firing time carried over would keep this one back for the rest of the second.
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0 + 1)), std::vector<std::string>{next});
}

// A device's triggers go with it: their rows, their firing times and outcomes, and their place in
// the selection; other devices' stay.
TEST_P(TriggerStoreTest, RemoveOfDevicesTakesTheirTriggersWhole) {
  ControlDataTriggerConfig other = config();
  other.device_id = "plc2";
  const std::string a = store->insert(config(), kT0);
  const std::string b = store->insert(config("fast", 0), kT0 + 1);
  const std::string kept = store->insert(other, kT0 + 2);
  // Gives the first trigger a firing time, and the next line an outcome, so the removal has more
  // than bare rows to take away.
  ASSERT_EQ(store->due_triggers("plc1", "temp", kT0).size(), 1u);
  store->note_outcome(a, kT0, "not_found", "device plc1 has no point 40001");
  // "plc9" has no triggers here; such a device is passed over without spoiling the removal for the
  // others. The removed triggers are returned, in the order they were made.
  const auto removed = store->remove_of_devices({"plc1", "plc9"});
  EXPECT_EQ(ids(removed), (std::vector<std::string>{a, b}));
  EXPECT_EQ(ids(store->list()), std::vector<std::string>{kept});
  EXPECT_TRUE(store->due_triggers("plc1", "temp", kT0 + kSec).empty());
  EXPECT_EQ(ids(store->due_triggers("plc2", "temp", kT0 + kSec)), std::vector<std::string>{kept});
  // Repeating the removal is harmless and returns an empty list.
  EXPECT_TRUE(store->remove_of_devices({"plc1"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, TriggerStoreTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

TEST(TriggerStore, RowsWrittenElsewhereAndRestarts) {
  test::TempDir dir{"brenvo-cdt"};
  const auto db = dir / "brenvo.db";
  // The store handle is a temporary released at the end of this statement, so the checks after the
  // reopening rest on what the file holds.
  const std::string id = ControlDataTriggerStore::open(db)->insert(config(), kT0);
  {
    auto conn = sqlite::Connection::open(db.string()).value();
    // The insert names no columns, so it needs one value for each column of the table, in table
    // order. 'not json' lands in the value and 'soon' in the cooldown: text that the store would
    // have to read as JSON and as a number.
    ASSERT_TRUE(conn.exec("INSERT INTO control_data_trigger VALUES ('odd', 'n', 1, 'plc1', 'temp', 'write_register', "
                          "'40002', 'not json', 'soon', 1, 2)"));
  }
  // A fresh start (the memory of firings is gone) fires every enabled trigger at once.
  auto reopened = ControlDataTriggerStore::open(db);
  auto odd = reopened->get("odd");
  ASSERT_TRUE(odd);
  // A cooldown that is not a number reads as 1000 ms, and a value that is not JSON shows as null
  // in the view; neither makes the row unreadable.
  EXPECT_EQ(odd->cooldown_ms, 1000u);
  EXPECT_TRUE(to_view(*odd).value.is_null());
  // The odd row was inserted second but carries the creation time 1, so it comes before the
  // trigger created at kT0.
  EXPECT_EQ(ids(reopened->due_triggers("plc1", "temp", kT0)), (std::vector<std::string>{"odd", id}));
}

// Removed in another connection's transaction (the commit that removes their device): the store
// follows once told, forgetting their firing times.
TEST(TriggerStore, RowsRemovedInAnotherTransactionLeaveTheSelection) {
  test::TempDir dir{"brenvo-cdt-within"};
  auto store = ControlDataTriggerStore::open(dir / "brenvo.db");
  // A cooldown of 3'600'000 ms is one hour, long enough that the firing at kT0 would still block
  // the check made one second later.
  const std::string id = store->insert(config("temp", 3'600'000), kT0);
  ASSERT_EQ(store->due_triggers("plc1", "temp", kT0).size(), 1u);
  auto conn = sqlite::Connection::open((dir / "brenvo.db").string());
  ASSERT_TRUE(conn);
  // Works on the caller's connection rather than on a store, so the open store's cached selection
  // does not learn of the deletion from this call.
  auto removed = ControlDataTriggerStore::remove_of_devices_within(*conn, {"plc1"});
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(ids(*removed), std::vector<std::string>{id});
  // The rows are gone already, hence the empty result. The call is how the store is told: after it
  // the selection no longer counts the trigger as enabled.
  EXPECT_TRUE(store->remove_of_devices({"plc1"}).empty());
  EXPECT_FALSE(store->has_enabled());
  // The same id made again (rows copied back, say) fires at once: nothing of the old one is kept.
  ASSERT_TRUE(conn->execute("INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address, "
                            "value, cooldown_ms, created_at_ns, updated_at_ns) VALUES (?1, 'n', 1, 'plc1', 'temp', "
                            "'write_register', '40001', '1', 3600000, 1, 1)",
                            id));
  // The row came in through the other connection, so the store has to reread its selection before
  // it can offer the trigger.
  store->reload_cache();
  // Only one second of the old one-hour cooldown has passed, so the trigger is due only because
  // its former firing time was dropped.
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0 + kSec)), std::vector<std::string>{id});

  auto empty = sqlite::Connection::open((dir / "other.db").string());
  ASSERT_TRUE(empty);
  auto none = ControlDataTriggerStore::remove_of_devices_within(*empty, {"plc1"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no trigger table: nothing to remove";
}

TEST(TriggerStore, FallsBackToMemoryWhenTheDatabaseCannotBePrepared) {
  test::TempDir dir{"brenvo-cdt"};
  { std::ofstream(dir / "file") << "x"; }
  // The parent of this path is a regular file, so no database can be created beneath it. Opening
  // still yields a working store, which tells of the fallback through its backend and path.
  auto store = ControlDataTriggerStore::open(dir / "file" / "brenvo.db");
  EXPECT_EQ(store->backend(), "in-memory");
  EXPECT_EQ(store->path(), ":memory:");
  const std::string id = store->insert(config(), kT0);
  EXPECT_EQ(ids(store->due_triggers("plc1", "temp", kT0)), std::vector<std::string>{id});
}

// ---- The data plane's port --------------------------------------------------------------------

class RecordingPort final : public southbound::ControlWritePort {
public:
  // Filled only once a write has got past its hold. A write cut off while held leaves nothing
  // here, though writes_started has counted it.
  std::vector<driver::WritePoint> written;
  std::shared_ptr<async::Notify> hold;  // when set, every write waits for a notification
  std::shared_ptr<async::Notify> hold_check;  // when set, every check does
  bool deaf = false;  // the waits on those holds do not heed an abort (a device keeping its answer)
  // Both counters go up on entry, before any hold, so a test can poll them to learn that the batch
  // has reached the device.
  int writes_started = 0;
  int checks_started = 0;
  asio::awaitable<Result<void>> check_write(std::string, std::optional<std::string>, std::string) override {
    ++checks_started;
    if (hold_check) co_await held(*hold_check);
    co_return Result<void>{};
  }
  asio::awaitable<void> held(async::Notify& notify) {
    // The filter turns every cancellation request into none, so an abort does not reach the wait
    // below and only a notification ends it.
    if (deaf) co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
      return asio::cancellation_type::none;
    });
    co_await notify.notified();
  }
  // Only plc1 is known; commands for plc9 fail as not_found because of this.
  bool has_device(std::string_view device_id) const override { return device_id == "plc1"; }
  asio::awaitable<Result<std::vector<southbound::PointWriteResult>>> write(
      std::string, std::vector<driver::WritePoint> points) override {
    ++writes_started;
    if (hold) co_await held(*hold);
    written.insert(written.end(), points.begin(), points.end());
    // One successful result whatever the number of points, which fits the one-command batches sent
    // in these tests.
    co_return std::vector<southbound::PointWriteResult>{{"ok", true}};
  }
  std::optional<southbound::PointWriteMeta> point_write_meta(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

// Drives a single issue to its end on a private io_context and returns its result. Each call
// blocks until the coroutine is done or 20 s have passed.
std::expected<void, dataplane::TriggerFailure> run_issue(DataTriggerControl& control,
                                                         dataplane::TriggerRequest request) {
  asio::io_context io;
  std::optional<std::expected<void, dataplane::TriggerFailure>> out;
  // The handler writes to a local by reference, which holds because the context runs only inside
  // this function. An exception from the coroutine is rethrown in the handler and leaves through
  // run_for to the test.
  asio::co_spawn(io, control.issue(std::move(request), "data-trigger"),
                 [&](std::exception_ptr e, std::expected<void, dataplane::TriggerFailure> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  // Returns as soon as no work is left, so the 20 s are spent only when the coroutine hangs; the
  // result is then still unset and the throw below fails the test.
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

  // A register write names no point: the watched one is not what it writes.
  EXPECT_EQ(due[0].point_id, "");

  dataplane::TriggerRequest request;
  request.commands.push_back(dataplane::TriggerCommand{"plc1", "", "40001", "write_register", 258});
  request.idempotency_key = "data-trigger:" + id + ":1";
  request.reason = "数据触发: cool down";
  request.trigger_id = id;
  ASSERT_TRUE(run_issue(control, request));
  ASSERT_EQ(port->written.size(), 1u);
  // The register value goes out high byte first: 258 = 1 * 256 + 2, hence 0x01, 0x02.
  EXPECT_EQ(port->written[0].value, (std::vector<std::uint8_t>{0x01, 0x02}));
  ASSERT_TRUE(run_issue(control, request)) << "a replayed key is a success";
  // The replay with the same key succeeded without a second write to the device.
  EXPECT_EQ(port->written.size(), 1u);
  EXPECT_EQ(store->get(id)->last_outcome, "ok");

  // Each failure is told once however often the trigger fires into it, and shown on the trigger;
  // another failure, or one after a success, is told again.
  struct Firing {
    dataplane::TriggerCommand command;
    // The step tells where the command was turned down: an unsupported op fails in parse, while a
    // well-formed command for an unknown device gets as far as issue.
    dataplane::TriggerFailure::Step step;
    std::string error;
    // What the failure should say about earlier telling: false the first time an error appears,
    // true when the same one follows it.
    bool told;
  };
  const std::string parse_error =
      "unsupported op write_registers; supported: write_register, write_coil, write_value, publish_mqtt";
  const std::string unknown_error = "device plc9 is not registered (no device or point row)";
  const std::vector<Firing> firings = {
      {{"plc1", "", "40001", "write_registers", 1}, dataplane::TriggerFailure::Step::parse, "ConfigError: " + parse_error,
       false},
      {{"plc1", "", "40001", "write_registers", 1}, dataplane::TriggerFailure::Step::parse, "ConfigError: " + parse_error,
       true},
      {{"plc9", "", "40001", "write_register", 1}, dataplane::TriggerFailure::Step::issue,
       "ConfigError: not_found: " + unknown_error, false},
      {{"plc9", "", "40001", "write_register", 1}, dataplane::TriggerFailure::Step::issue,
       "ConfigError: not_found: " + unknown_error, true},
  };
  for (std::size_t i = 0; i < firings.size(); ++i) {
    request.commands[0] = firings[i].command;
    // Each firing needs a key of its own, here ending in 10 to 13; reusing ":1" would run into the
    // batch already recorded under that key.
    request.idempotency_key = fmt::format("data-trigger:{}:{}", id, 10 + i);
    auto failed = run_issue(control, request);
    ASSERT_FALSE(failed) << i;
    EXPECT_EQ(failed.error().step, firings[i].step) << i;
    EXPECT_EQ(failed.error().error.to_string(), firings[i].error) << i;
    EXPECT_EQ(failed.error().told, firings[i].told) << i;
  }
  // The trigger shows the last failure split in two: the kind as its outcome and the bare message
  // as its detail, without the "ConfigError: not_found: " in front.
  const auto shown = to_view(*store->get(id));
  EXPECT_EQ(shown.last_outcome, "not_found");
  EXPECT_EQ(shown.last_detail, unknown_error);
  // A success between two equal failures. It ends the run of repeats, so the next not_found counts
  // as new although its text matches the last one in the table.
  request.commands[0] = dataplane::TriggerCommand{"plc1", "", "40001", "write_register", 3};
  request.idempotency_key = "data-trigger:" + id + ":20";
  ASSERT_TRUE(run_issue(control, request));
  request.commands[0] = firings[2].command;
  request.idempotency_key = "data-trigger:" + id + ":21";
  request.fired_at_ns = 21;
  EXPECT_FALSE(run_issue(control, request).error().told) << "failing again after a success is told";

  // Overlapping firings: one fired before that failure ends after it, written. The failure stays
  // the trigger's last outcome, and the firings after it, failing the same way, are not told again.
  request.commands[0] = dataplane::TriggerCommand{"plc1", "", "40001", "write_register", 3};
  request.idempotency_key = "data-trigger:" + id + ":20.5";
  // Fired at 20 but finished after the failure fired at 21. Firing time, not finishing order,
  // decides which outcome is the latest, so this success neither replaces the failure nor makes it
  // new again.
  request.fired_at_ns = 20;
  ASSERT_TRUE(run_issue(control, request));
  EXPECT_EQ(store->get(id)->last_outcome, "not_found");
  request.commands[0] = firings[2].command;
  request.idempotency_key = "data-trigger:" + id + ":22";
  request.fired_at_ns = 22;
  // Nothing fired later than 21 has succeeded, so the failure at 22 is a repeat of the one at 21.
  EXPECT_TRUE(run_issue(control, request).error().told) << "the failure was told already";
}

// A trigger's batch still under way at the stop (its device never answers): the stop ends it within
// its limit, even when the device's wait does not heed the abort, and records it as far as it is
// known: unconfirmed while a command was being written, failed with nothing sent while the batch
// was still being checked; never left claimed. A firing after the stop is not issued.
struct StopCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of characters gtest
  // accepts there.
  const char* name;
  bool in_check;  // held while the device checks the batch, else while it is written
  bool deaf;      // the device's wait does not heed the abort
  const char* error;
  // Expected in two places: as the trigger's last outcome, and as the error kind when the same key
  // is issued again.
  const char* status;
};

class DataTriggerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(DataTriggerStop, EndsTheBatchUnderWayAndRecordsIt) {
  const StopCase c = GetParam();
  test::TempDir dir{"brenvo-cdt"};
  auto store = ControlDataTriggerStore::open_in_memory();
  const std::string id = store->insert(config(), kT0);
  auto port = std::make_shared<RecordingPort>();
  auto hold = std::make_shared<async::Notify>();
  (c.in_check ? port->hold_check : port->hold) = hold;
  port->deaf = c.deaf;
  // Here the plane gets a ledger in a database file, unlike the test above, which passes a null
  // one.
  auto plane = ctrl::ControlPlane::create({}, ctrl::ControlLedger::open(dir / "brenvo.db").value());
  plane->mount_write_port(port);
  DataTriggerControl control(store, plane);

  dataplane::TriggerRequest request;
  request.commands.push_back(dataplane::TriggerCommand{"plc1", "", "40001", "write_register", 258});
  request.idempotency_key = "data-trigger:" + id + ":1";
  request.trigger_id = id;
  request.fired_at_ns = 1;
  asio::io_context io;
  std::optional<std::expected<void, dataplane::TriggerFailure>> firing;
  // The request is copied, not moved, because its key is used again below and the request itself
  // is sent once more after the stop.
  asio::co_spawn(io, control.issue(request, "data-trigger"),
                 [&](std::exception_ptr e, std::expected<void, dataplane::TriggerFailure> r) {
                   if (e) std::rethrow_exception(e);
                   firing = std::move(r);
                 });
  // One deadline shared by all the polling loops below, so together they cannot run past 20 s even
  // if a coroutine never finishes.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The stop must meet the batch inside the held call; stopping earlier would test another phase
  // than the one the case names.
  auto started = [&] { return (c.in_check ? port->checks_started : port->writes_started) > 0; };
  while (!started() && std::chrono::steady_clock::now() < bound) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started());

  std::optional<std::size_t> ended;
  // The batch gets 50 ms to end. The number handed back is how many batches the stop had to deal
  // with, one here.
  asio::co_spawn(io, control.stop(std::chrono::milliseconds(50)), [&](std::exception_ptr e, std::size_t n) {
    if (e) std::rethrow_exception(e);
    ended = n;
  });
  // An io_context that ran out of work stays stopped and would return at once from the next run;
  // restart makes it take up the new coroutine.
  io.restart();
  while (!(ended && firing) && std::chrono::steady_clock::now() < bound) io.run_one_for(std::chrono::milliseconds(10));
  // Nobody has notified the hold yet, so both coroutines must have finished without the device's
  // answer, also in the deaf cases.
  ASSERT_TRUE(ended && firing) << "the stop waited on the device";
  EXPECT_EQ(*ended, 1u);
  ASSERT_FALSE(*firing);
  EXPECT_EQ(firing->error().error.to_string(), c.error);
  EXPECT_EQ(store->get(id)->last_outcome, c.status);

  std::optional<ctrl::ControlResult<ctrl::IssueOutcome>> again;
  ctrl::RawIssueRequest raw;
  ctrl::RawCommand command;
  command.device_id = "plc1";
  command.address = "40001";
  command.op = "write_register";
  command.value = 258;
  raw.commands.push_back(command);
  // Sends the same command under the same key, so the answer comes from what was recorded for the
  // ended batch.
  raw.idempotency_key = request.idempotency_key;
  ctrl::IssueRequest same = ctrl::parse_issue_request(raw).value();
  same.own_key = true;
  // Goes straight to the plane, since the stopped control no longer issues anything.
  asio::co_spawn(io, plane->issue(same, "data-trigger"),
                 [&](std::exception_ptr e, ctrl::ControlResult<ctrl::IssueOutcome> r) {
                   if (e) std::rethrow_exception(e);
                   again = std::move(r);
                 });
  io.restart();
  while (!again && std::chrono::steady_clock::now() < bound) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(ctrl::wire_name(again->error().kind), c.status) << "the key's batch is recorded, not left claimed";

  // The device answers at last: nothing more is sent for the ended batch.
  hold->notify_one();
  io.restart();
  // Gives a wait that outlived the stop the time to resume and, if it were going to, start a
  // write.
  io.run_for(std::chrono::milliseconds(200));
  // A batch stopped during its check never got to a write, so 0; one stopped while writing had
  // started its only write before the stop, so 1.
  EXPECT_EQ(port->writes_started, c.in_check ? 0 : 1);

  // A fresh key, so the refusal below is due to the stop and not to a replay. It comes back marked
  // as told, and the device sees no further write.
  request.idempotency_key = "data-trigger:" + id + ":2";
  request.fired_at_ns = 2;
  const auto after = run_issue(control, request);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().told);
  EXPECT_EQ(port->writes_started, c.in_check ? 0 : 1);
}

// The expected texts carry the error class, then the kind also found in the case's status, then
// the message. They differ by whether the device may have received the command.
constexpr const char* kStoppedWriting =
    "NetworkError: unconfirmed: the daemon stopped while the command was being written; its outcome is unknown";
constexpr const char* kStoppedChecking =
    "NetworkError: delivery_failed: the daemon stopped before the batch was written; nothing was sent";

INSTANTIATE_TEST_SUITE_P(
    Cases, DataTriggerStop,
    ::testing::Values(StopCase{"WriteHeedsTheAbort", false, false, kStoppedWriting, "unconfirmed"},
                      StopCase{"WriteDeafToTheAbort", false, true, kStoppedWriting, "unconfirmed"},
                      StopCase{"CheckDeafToTheAbort", true, true, kStoppedChecking, "delivery_failed"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::control_data_trigger
