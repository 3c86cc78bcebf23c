// The audit trail across a restore: the entries the current log gained since the backup are
// carried into the restored log, verified, chained after its own and followed by a record of the
// restore; a run repeated for the same pair writes nothing.
#include <gtest/gtest.h>

#include "tests/unit/audit/test_support.hpp"

namespace brenvo::audit::testing {
namespace {

namespace fs = std::filesystem;

using AuditCarry = AuditFixture;

std::string record_of(const CarryReport& report) {
  return "restored; carried " + std::to_string(report.carried) + ", unverified " + std::to_string(report.unverified);
}

// The fields a carried entry keeps: who, what, how and when, not where in the chain.
std::vector<std::string> fields(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const AuditEntry& e : entries) {
    out.push_back(std::to_string(e.ts_ns) + "|" + e.actor + "|" + e.event + "|" + e.outcome + "|" + e.detail);
  }
  return out;
}

TEST_F(AuditCarry, EntriesSinceTheBackupFollowTheRestoredOnesAndTheChainVerifies) {
  const auto ikm = bytes("deployment-secret");
  TestClock clock;
  clock.step = 10;
  const fs::path backup = dir_.path() / "backup.db";
  std::vector<AuditEntry> current;
  {
    auto log = open_log(ikm, clock.fn());
    ASSERT_TRUE(log->append("alice", AuditEventType::login, "accepted", "before the backup"));
    ASSERT_TRUE(log->append("alice", AuditEventType::config_change, "accepted", "before the backup too"));
    exec("VACUUM INTO '" + backup.string() + "'");
    ASSERT_TRUE(log->append("bob", AuditEventType::config_change, "accepted", "system backup 7 created"));
    ASSERT_TRUE(log->append("bob", AuditEventType::authz_failed, "denied", "since the backup"));
    current = all_entries(*log);
  }

  auto carried = carry_over(backup, db(), ikm, record_of);
  ASSERT_TRUE(carried) << carried.error().to_string();
  EXPECT_EQ(carried->carried, 2u);
  EXPECT_EQ(carried->unverified, 0u);
  EXPECT_FALSE(carried->done_before);

  auto restored = AuditLog::open(backup, ikm);
  ASSERT_TRUE(restored);
  auto entries = all_entries(**restored);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(fields(std::vector<AuditEntry>(entries.begin(), entries.begin() + 4)), fields(current));
  EXPECT_EQ(entries[4].actor, kRestoreActor);
  EXPECT_EQ(entries[4].detail, "restored; carried 2, unverified 0");
  auto report = (*restored)->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->verified, 5u);

  // A start cut short after the carry runs it again: nothing is written twice.
  auto again = carry_over(backup, db(), ikm, record_of);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->done_before);
  EXPECT_EQ(all_entries(**restored).size(), 5u);
}

TEST_F(AuditCarry, ForeignTamperedOrUnbindableLogs) {
  const auto ikm = bytes("deployment-secret");
  {
    auto log = open_log(ikm);
    for (const char* detail : {"one", "two", "three"}) {
      ASSERT_TRUE(log->append("alice", AuditEventType::config_change, "accepted", detail));
    }
  }
  // A backup of another installation: a chain of its own, under another salt. Every entry of the
  // current log is carried, rehashed under the restored log's key.
  const fs::path foreign = dir_.path() / "foreign.db";
  {
    auto other = AuditLog::open(foreign, ikm);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->append("zed", AuditEventType::login, "accepted", "elsewhere"));
  }
  auto carried = carry_over(foreign, db(), ikm, record_of);
  ASSERT_TRUE(carried) << carried.error().to_string();
  EXPECT_EQ(carried->carried, 3u);
  auto report = (*AuditLog::open(foreign, ikm))->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok && report->verified == 5u);

  // An entry changed behind the log's back is not laundered into a chain that verifies: it and
  // everything after it stay behind, and the record counts them.
  exec("DROP TRIGGER audit_log_no_update; UPDATE audit_log SET detail = 'forged' WHERE seq = 2");
  const fs::path empty = dir_.path() / "empty.db";
  ASSERT_TRUE(AuditLog::open(empty, ikm));
  auto partial = carry_over(empty, db(), ikm, record_of);
  ASSERT_TRUE(partial) << partial.error().to_string();
  EXPECT_EQ(partial->carried, 1u);
  EXPECT_EQ(partial->unverified, 2u);
  auto kept = all_entries(**AuditLog::open(empty, ikm));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].detail, "one");
  EXPECT_EQ(kept[1].detail, "restored; carried 1, unverified 2");

  // A restored log bound to other key material refuses appends: nothing can be carried into it.
  const fs::path bound = dir_.path() / "bound.db";
  ASSERT_TRUE(AuditLog::open(bound, bytes("another-secret")));
  auto refused = carry_over(bound, db(), ikm, record_of);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AuditKeyDrift);
}

}  // namespace
}  // namespace brenvo::audit::testing
