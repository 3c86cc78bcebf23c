// The control-schedule store: ids, planned runs, changes that keep or replan them, run records,
// row fallbacks and views, and the in-memory fallback.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/control/schedule/store.hpp"

namespace brenvo::control_schedule {
namespace {

namespace fs = std::filesystem;

// Checks ControlScheduleStore through its own calls, with every time passed in as nanoseconds so
// that expected values are exact. BothBackends runs the same cases against a SQLite file and
// against the in-memory store that open falls back to; the plain fixture tests cover what concerns
// one backend. A typical case inserts pump(), changes it or records a run, then reads the schedule
// back by id. SetUp clears and names a directory without creating it, so each test opens its own
// store.
constexpr std::uint64_t kSec = 1'000'000'000ULL;
constexpr std::uint64_t kT0 = 1'700'000'000ULL * kSec;

ControlScheduleConfig pump(std::uint64_t every = 60) {
  ControlScheduleConfig c;
  c.name = "pump";
  c.device_id = "plc";
  c.address = "40001";
  c.op = "write_register";
  c.value = 258;
  c.every_seconds = every;
  return c;
}

class ScheduleStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep concurrent runs apart. In parameterised tests the name
    // contains a slash, as in ".../sqlite", so dir_ is then nested two levels deep and needs
    // create_directories.
    dir_ = fs::temp_directory_path() / ("control_schedule_store_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = dir_ / "brenvo.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
};

TEST(ScheduleIds, FormatAndNextRuns) {
  EXPECT_EQ(schedule_id(0x1234, 0), "sch-0000000000001234-00000000");
  // The counter has nine hex digits here: eight is a minimum width, and a larger counter is not
  // cut.
  EXPECT_EQ(schedule_id(kT0, 0x1abcdef01ULL), fmt::format("sch-{:016x}-1abcdef01", kT0));
  EXPECT_EQ(next_run_after(kT0, 60), kT0 + 60 * kSec);
  EXPECT_EQ(next_run_after(kT0, 0), kT0);
  // The period in nanoseconds overflows 64 bits, so the result stays at the maximum instead of
  // wrapping.
  EXPECT_EQ(next_run_after(kT0, ~0ULL), ~0ULL);
  // Here the product fits and the addition overflows; wrapping would give a time near zero, long
  // past.
  EXPECT_EQ(next_run_after(~0ULL - 5, 1), ~0ULL);
}

// Both backends must behave alike; the memory one serves when the database cannot be prepared.
class BothBackends : public ScheduleStoreTest, public ::testing::WithParamInterface<bool> {
protected:
  std::shared_ptr<ControlScheduleStore> open_store() {
    if (GetParam()) return ControlScheduleStore::open(path_);
    // A regular file where the directory should be.
    fs::create_directories(dir_);
    std::FILE* f = std::fopen((dir_ / "blocked").c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fclose(f);
    auto store = ControlScheduleStore::open(dir_ / "blocked" / "brenvo.db");
    // Without this check the "memory" instance could run on SQLite unnoticed.
    EXPECT_EQ(store->backend_label(), "in-memory");
    return store;
  }
};

TEST_P(BothBackends, InsertPlansOnePeriodAheadWithDistinctIds) {
  auto store = open_store();
  const std::string a = store->insert(pump(60), kT0).value().id;
  // Inserted at the same time as the first, so only the counter can tell the two ids apart.
  const std::string b = store->insert(pump(60), kT0).value().id;
  EXPECT_EQ(a, fmt::format("sch-{:016x}-00000000", kT0));
  EXPECT_EQ(b, fmt::format("sch-{:016x}-00000001", kT0));
  const auto s = store->get(a);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->value, "258");
  EXPECT_EQ(s->next_run_at_ns, kT0 + 60 * kSec);
  EXPECT_EQ(s->created_at_ns, kT0);
  EXPECT_FALSE(s->last_run_at_ns);
  EXPECT_EQ(store->list().size(), 2U);
}

TEST_P(BothBackends, ChangesKeepOrReplanAndKeepTheRunRecord) {
  auto store = open_store();
  const std::string id = store->insert(pump(60), kT0).value().id;
  // Run at 61 s, next planned at 61 + 60 = 121 s. Without the optional last argument the next run
  // is stored as given.
  store->set_runtime(id, kT0 + 61 * kSec, "ok", "dispatched", kT0 + 121 * kSec);

  ControlScheduleConfig renamed = pump(60);
  renamed.name = "pump 2";
  ASSERT_TRUE(store->update(id, renamed, kT0 + 70 * kSec).value());
  auto s = store->get(id);
  EXPECT_EQ(s->name, "pump 2");
  // Replanning from the change would have given 70 + 60 = 130 s.
  EXPECT_EQ(s->next_run_at_ns, kT0 + 121 * kSec) << "same period: the planned run stays";
  EXPECT_EQ(s->last_run_at_ns, kT0 + 61 * kSec);
  EXPECT_EQ(s->last_outcome, "ok");
  EXPECT_EQ(s->last_detail, "dispatched");
  EXPECT_EQ(s->created_at_ns, kT0);
  EXPECT_EQ(s->updated_at_ns, kT0 + 70 * kSec);

  ASSERT_TRUE(store->update(id, pump(10), kT0 + 80 * kSec).value());
  EXPECT_EQ(store->get(id)->next_run_at_ns, kT0 + 90 * kSec) << "a new period replans from the change";

  // An unknown id is an ordinary false, not an error: value() would throw on one.
  EXPECT_FALSE(store->update("sch-missing", pump(), kT0).value());
  EXPECT_FALSE(store->remove("sch-missing").value());
  EXPECT_TRUE(store->remove(id).value());
  EXPECT_FALSE(store->get(id));
}

TEST_P(BothBackends, ARunRecordedAfterAChangeKeepsTheRunTheChangePlanned) {
  auto store = open_store();
  const std::string id = store->insert(pump(60), kT0).value().id;
  const std::uint64_t ran = store->get(id)->next_run_at_ns;
  // Changed while the run for `ran` was under way: its new period plans the next run.
  ASSERT_TRUE(store->update(id, pump(10), ran + 1 * kSec).value());
  // The change came at 61 s with a period of 10 s, so the plan is now 71 s instead of 60 s.
  const std::uint64_t changed = store->get(id)->next_run_at_ns;
  ASSERT_NE(changed, ran);
  // The last argument is the plan the run started from. The store holds 71 s, not 60 s, so the
  // proposed 120 s is dropped while the run record is still written.
  store->set_runtime(id, ran, "ok", "dispatched", ran + 60 * kSec, ran);
  auto s = store->get(id);
  EXPECT_EQ(s->next_run_at_ns, changed);
  EXPECT_EQ(s->last_run_at_ns, ran);
  EXPECT_EQ(s->last_outcome, "ok");
  // Left as the run found it, the plan moves on.
  store->set_runtime(id, changed, "ok", "dispatched", changed + 10 * kSec, changed);
  EXPECT_EQ(store->get(id)->next_run_at_ns, changed + 10 * kSec);
}

INSTANTIATE_TEST_SUITE_P(Store, BothBackends, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "sqlite" : "memory"; });

TEST_F(ScheduleStoreTest, RowsWrittenOutsideTheStoreReadWithFallbacks) {
  // Opened first because this creates the directory and the table that the raw insert relies on.
  auto store = ControlScheduleStore::open(path_);
  auto conn = sqlite::Connection::open(path_.string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(
      "INSERT INTO control_schedule VALUES ('s1', 'bad', 0, 'plc', NULL, '40001', 'write_register', 'abc', -5, "
      "-1, -7, NULL, NULL, 'x', 3);"));
  const auto s = store->get("s1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->every_seconds, 0U);
  EXPECT_EQ(s->next_run_at_ns, 0U);
  // A stored -7 reads as zero but still counts as a run time; only NULL would leave it empty.
  EXPECT_EQ(s->last_run_at_ns, 0U);
  EXPECT_EQ(s->created_at_ns, 0U);
  EXPECT_FALSE(s->point_id);

  const auto view = s->to_view();
  // Comparing the whole text also fixes the key order. Nanosecond times are strings, since values
  // near 1.7e18 exceed 2^53 and a reader using doubles would round them. The stored value abc is
  // not JSON and shows as null.
  EXPECT_EQ(view.dump(),
            R"({"id":"s1","name":"bad","enabled":false,"device_id":"plc","point_id":null,"address":"40001",)"
            R"("op":"write_register","value":null,"every_seconds":0,"next_run_at_ns":"0","last_run_at_ns":"0",)"
            R"("last_outcome":null,"last_detail":null,"created_at_ns":"0","updated_at_ns":"3"})");

  // A change through the store enables a disabled row again.
  ASSERT_TRUE(store->update("s1", pump(5), kT0).value());
  EXPECT_TRUE(store->get("s1")->enabled);
}

TEST_F(ScheduleStoreTest, UnwritableDirectoryNamesItInTheFallback) {
  fs::create_directories(dir_);
  { std::FILE* f = std::fopen((dir_ / "file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto store = ControlScheduleStore::open(dir_ / "file" / "sub" / "brenvo.db");
  EXPECT_EQ(store->backend_label(), "in-memory");
  EXPECT_TRUE(store->list().empty());
}

}  // namespace
}  // namespace brenvo::control_schedule
