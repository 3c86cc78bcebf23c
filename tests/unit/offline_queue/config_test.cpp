// Settings of the offline queue: validation texts, the settings taken from a configuration, and
// the failures of opening before the writer runs.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "daemon/config/model.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "tests/unit/offline_queue/fixture.hpp"

namespace brenvo::offline_queue {
namespace {

// The change is a plain function pointer, so the lambdas in the table must stay captureless. It
// edits a config that is already valid, and an empty error means validate() must still accept the
// result.
struct ValidateCase {
  const char* name;
  void (*change)(OfflineQueueConfig&);
  std::optional<std::string> error;  // none: valid
};

TEST(OfflineQueueConfigTest, ValidateNamesTheFirstBadSetting) {
  // Rows before the last one alter a single setting, so the expected text can only come from that
  // setting. The high-water row expects success: the two row limits are each checked against zero
  // but not against each other, so 1 above max_mem_rows passes.
  const ValidateCase cases[] = {
      {"defaults", [](OfflineQueueConfig&) {}, std::nullopt},
      {"legacy file name", [](OfflineQueueConfig& c) { c.db_path = "/x/queue.db"; }, std::nullopt},
      {"high water above the row limit",
       [](OfflineQueueConfig& c) { c.mem_high_water_rows = c.max_mem_rows + 1; }, std::nullopt},
      {"empty path", [](OfflineQueueConfig& c) { c.db_path = ""; },
       "ConfigError: db_path must point to a database file"},
      {"parent component", [](OfflineQueueConfig& c) { c.db_path = "/x/.."; },
       "ConfigError: db_path must point to a database file"},
      {"directory", [](OfflineQueueConfig& c) { c.db_path = "/x/"; },
       "ConfigError: db_path must point to a database file"},
      {"not UTF-8", [](OfflineQueueConfig& c) { c.db_path = "/x/\xff.db"; },
       "ConfigError: db_path must point to a database file"},
      {"telemetry file", [](OfflineQueueConfig& c) { c.db_path = "/x/telemetry.db"; },
       "ConfigError: queue db file must be named `brenvo.db` (got `telemetry.db`; `telemetry.db` "
       "belongs to task 18 and must not be shared)"},
      {"case matters", [](OfflineQueueConfig& c) { c.db_path = "/x/Brenvo.db"; },
       "ConfigError: queue db file must be named `brenvo.db` (got `Brenvo.db`; `telemetry.db` "
       "belongs to task 18 and must not be shared)"},
      {"blank gateway", [](OfflineQueueConfig& c) { c.gateway_id = " \t"; },
       "ConfigError: gateway_id must not be empty"},
      {"no rows", [](OfflineQueueConfig& c) { c.max_mem_rows = 0; },
       "ConfigError: max_mem_rows must be greater than 0"},
      {"no high water", [](OfflineQueueConfig& c) { c.mem_high_water_rows = 0; },
       "ConfigError: mem_high_water_rows must be greater than 0"},
      {"no bytes", [](OfflineQueueConfig& c) { c.max_mem_bytes = 0; },
       "ConfigError: max_mem_bytes must be greater than 0"},
      {"no disk", [](OfflineQueueConfig& c) { c.max_db_bytes = 0; },
       "ConfigError: max_db_bytes must be greater than 0"},
      {"negative retention", [](OfflineQueueConfig& c) { c.retention_ns = -1; },
       "ConfigError: retention_ns must be greater than 0"},
      {"path checked before the rest",
       [](OfflineQueueConfig& c) {
         // Three settings are bad at once, yet only the path error is expected. This pins that
         // validate() stops at the first failure and looks at db_path before the gateway id and
         // the row limit.
         c.db_path = "";
         c.gateway_id = "";
         c.max_mem_rows = 0;
       },
       "ConfigError: db_path must point to a database file"},
  };
  for (const auto& tc : cases) {
    // A fresh config for each case keeps one case's change from leaking into the next. Only the
    // path and the gateway id are filled in here; the other settings keep their defaults, which
    // must therefore be valid themselves.
    OfflineQueueConfig c;
    c.db_path = "/x/brenvo.db";
    c.gateway_id = "gw-1";
    tc.change(c);
    auto r = c.validate();
    if (tc.error) {
      // This has to be an ASSERT, because reading error() from a result that holds a value is
      // undefined. A failure here leaves the whole test, so later cases do not run.
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_EQ(r.error().to_string(), *tc.error) << tc.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a valid result.
      EXPECT_TRUE(r.has_value()) << tc.name << ": " << r.error().to_string();
    }
  }
}

TEST(OfflineQueueConfigTest, FromGatewayUsesTheDataDirAndTheGatewayIdAsWritten) {
  config::GatewayConfig g;
  g.gateway.data_dir = "/var/lib/gw";
  // The spaces around the id must survive unchanged: from_gateway copies the text and does not
  // trim it.
  g.gateway.gateway_id = " line-3 ";
  const auto c = OfflineQueueConfig::from_gateway(g);
  EXPECT_EQ(c.db_path, std::filesystem::path("/var/lib/gw/brenvo.db"));
  EXPECT_EQ(c.gateway_id, " line-3 ");
  // These values were not set on the gateway config, so they are the defaults: 65536 rows with
  // high water at an eighth of that (8192), 256 MiB in memory, 10 GiB on disk, and 7 days of
  // retention, 7 * 86400 s = 604800 s, in nanoseconds.
  EXPECT_EQ(c.max_mem_rows, 65536u);
  EXPECT_EQ(c.mem_high_water_rows, 8192u);
  EXPECT_EQ(c.max_mem_bytes, 268435456u);
  EXPECT_EQ(c.max_db_bytes, 10737418240u);
  EXPECT_EQ(c.retention_ns, 604800000000000);
}

TEST(OfflineQueueConfigTest, OpenReportsConfigAndDirectoryFailures) {
  test::TempDir dir;
  OfflineQueueConfig c;
  c.gateway_id = "gw";
  // The gateway id is valid, so the file name is the only reason for open() to fail, and the kind
  // must be ConfigError rather than a storage failure.
  c.db_path = dir.path() / "telemetry.db";
  auto bad = OfflineQueue::open(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::ConfigError);

  // A plain file where the directory should be.
  std::ofstream(dir.path() / "blocker") << "x";
  // The file name passes validation this time, so open() gets as far as creating the parent
  // directory. That cannot work below a regular file, hence StorageError.
  c.db_path = dir.path() / "blocker" / "sub" / "brenvo.db";
  auto blocked = OfflineQueue::open(c);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::StorageError);
  // Only the prefix is compared; the reason after the colon is left open.
  EXPECT_TRUE(blocked.error().message().starts_with(
      "create db dir " + (dir.path() / "blocker" / "sub").string() + ": "))
      << blocked.error().message();
}

TEST(OfflineQueueStatsTest, JournalKeepsTheNewestTenThousand) {
  OfflineQueueStats journal;
  // The loop bound is inclusive, so kMaxEvents + 1 events go in, numbered from 0. One too many
  // means exactly the oldest, number 0, must be dropped, leaving 1 at the front and kMaxEvents at
  // the back.
  for (std::uint64_t i = 0; i <= OfflineQueueStats::kMaxEvents; ++i) journal.update(Persisted{i});
  const auto events = journal.events();
  ASSERT_EQ(events.size(), OfflineQueueStats::kMaxEvents);
  EXPECT_EQ(std::get<Persisted>(events.front()).rows, 1u);
  EXPECT_EQ(std::get<Persisted>(events.back()).rows, OfflineQueueStats::kMaxEvents);
}

}  // namespace
}  // namespace brenvo::offline_queue
