// Audit log read side: chain verification against tampering, filtered pages, the entry's JSON form.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

#include "daemon/common/json/writer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/audit/test_support.hpp"

namespace brenvo::audit::testing {
namespace {

// Exercises an audit log kept in a SQLite file. The fixture appends three entries under a clock
// set by hand, so their sequence numbers are 1 to 3 and a test can state the expected page as a
// list of numbers. Tests that expect a good page go through run(), which turns a query error into
// an exception; those that expect a failure call log_ and inspect the error text. Odd rows,
// tampering and a competing lock come from a separate connection to the same database file.
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint64_t> seqs(const std::vector<AuditEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

// Three entries at ts_ns 100, 200 and 300.
class AuditRead : public AuditFixture {
protected:
  // clock_.fn() shares the counter inside clock_, so set() still moves the log's time after the
  // log is open. The step stays 0, so reading the clock doesn't advance it and each entry gets
  // exactly the time set before its append.
  void SetUp() override {
    log_ = open_log(bytes("k"), clock_.fn());
    const std::vector<std::tuple<AuditEventType, const char*>> rows = {
        {AuditEventType::login, "Device PLC-1 updated"},
        {AuditEventType::config_change, "point temp_1 removed"},
        {AuditEventType::login, "50% done"},
    };
    std::uint64_t ts = 100;
    for (const auto& [event, detail] : rows) {
      clock_.set(ts);
      ts += 100;
      ASSERT_TRUE(log_->append("op", event, "accepted", detail));
    }
  }

  // Throws where a test body would use ASSERT_TRUE, because gtest's fatal assertions need a
  // function returning void. The exception fails the test with the error's text.
  std::vector<std::uint64_t> run(const AuditQuery& q) {
    auto r = log_->query(q);
    if (!r) throw std::runtime_error(r.error().to_string());
    return seqs(*r);
  }

  TestClock clock_;
  std::shared_ptr<AuditLog> log_;
};

using Seqs = std::vector<std::uint64_t>;

TEST_F(AuditRead, TimeBounds) {
  struct Case {
    std::optional<std::uint64_t> since, until;
    Seqs expected;
  };
  // Both bounds are inclusive: 200..200 finds entry 2. A reversed range is an empty page, not an
  // error.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {1, 2, 3}},
      {200, std::nullopt, {2, 3}},
      {std::nullopt, 200, {1, 2}},
      {200, 200, {2}},
      {300, 100, {}},
      {kI64Max, std::nullopt, {}},
      // A lower bound beyond the signed range lies after every entry: nothing, not everything.
      {kI64Max + 1, std::nullopt, {}},
      {kU64Max, std::nullopt, {}},
      {std::nullopt, kI64Max + 1, {1, 2, 3}},
      {std::nullopt, kU64Max, {1, 2, 3}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    AuditQuery q;
    q.since_ns = c.since;
    q.until_ns = c.until;
    EXPECT_EQ(run(q), c.expected) << c.since.value_or(0) << ".." << c.until.value_or(0);
  }
}

TEST_F(AuditRead, EventAndDetailFilters) {
  struct Case {
    std::optional<std::string> event, contains;
    Seqs expected;
  };
  // The text is matched as a pattern, not literally. "%" finds all three entries although only
  // entry 3 contains a percent sign, and "C_1" finds the "C-1" of "PLC-1". An empty event or text
  // filters nothing, and filters given together must both match. Unlike the detail text, the event
  // name is case-sensitive.
  const std::vector<Case> cases = {
      {"login", std::nullopt, {1, 3}}, {"LOGIN", std::nullopt, {}},
      {"", std::nullopt, {1, 2, 3}},   {std::nullopt, "plc-1", {1}},  // ASCII case ignored
      {std::nullopt, "%", {1, 2, 3}},  // wildcard, as SQL LIKE has it
      {std::nullopt, "C_1", {1}},      // one-character wildcard
      {std::nullopt, "", {1, 2, 3}},   {"login", "done", {3}},
  };
  for (const Case& c : cases) {
    AuditQuery q;
    q.event = c.event;
    q.detail_contains = c.contains;
    EXPECT_EQ(run(q), c.expected) << c.event.value_or("-") << " / " << c.contains.value_or("-");
  }
}

TEST_F(AuditRead, OrderAndPaging) {
  AuditQuery q;
  q.descending = true;
  EXPECT_EQ(run(q), (Seqs{3, 2, 1}));
  // The offset counts in the chosen order. Skipping one of 3, 2, 1 or one of 1, 2, 3 lands on
  // entry 2 both ways, and an offset at or past the end gives an empty page.
  q.limit = 1;
  q.offset = 1;
  EXPECT_EQ(run(q), (Seqs{2}));
  q.descending = false;
  EXPECT_EQ(run(q), (Seqs{2}));
  q.offset = 3;
  EXPECT_EQ(run(q), (Seqs{}));
  q.offset = kU64Max;
  EXPECT_EQ(run(q), (Seqs{}));
}

TEST_F(AuditRead, LimitIsClampedToOneThroughOneThousand) {
  // Adds entries 4 to 1005, which makes 1005 rows with the fixture's three. Their hashes are
  // dummies, which is enough here because a query returns rows without checking the chain.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
      "INSERT INTO audit_log SELECT i, 400, 'op', 'login', 'ok', '', 'p', 'h' FROM n");
  struct Case {
    std::uint32_t limit;
    std::uint64_t offset;
    std::size_t rows;
  };
  // A limit of 0 is raised to 1 and 5000 is cut to 1000. The third case skips 1000 of the 1005
  // rows, so 5 remain.
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {5000, 0, 1000}, {1000, 1000, 5}, {7, 0, 7}}) {
    AuditQuery q;
    q.limit = c.limit;
    q.offset = c.offset;
    EXPECT_EQ(run(q).size(), c.rows) << c.limit;
  }
}

TEST_F(AuditRead, EntryJsonForm) {
  // Keys come out in alphabetical order, and seq and ts_ns are written as strings. A nanosecond
  // time such as this one is above 2^53, so a reader that holds JSON numbers as doubles could not
  // keep all such values exact.
  AuditEntry e{7, 1'700'000'000'000'000'000, "ops", "login", "accepted", "line\n\"q\"", "p", "h"};
  EXPECT_EQ(json::dump(e.to_json()),
            R"({"actor":"ops","detail":"line\n\"q\"","entry_hash":"h","event":"login",)"
            R"("outcome":"accepted","prev_hash":"p","seq":"7","ts_ns":"1700000000000000000"})");

  // The expected text borrows entry_hash from the row, so this pins the form and not the hash
  // value. prev_hash is fixed at 64 zeros because the first entry has no predecessor.
  auto rows = log_->query(AuditQuery{});
  ASSERT_TRUE(rows);
  const auto& first = rows->front();
  EXPECT_EQ(json::dump(first.to_json()),
            R"({"actor":"op","detail":"Device PLC-1 updated","entry_hash":")" + first.entry_hash +
                R"(","event":"login","outcome":"accepted","prev_hash":")" + std::string(64, '0') +
                R"(","seq":"1","ts_ns":"100"})");
}

TEST_F(AuditRead, UnreadableRowFailsTheRead) {
  // A time stored as a fraction passes the query's bounds but is no integer.
  exec("INSERT INTO audit_log VALUES(4, 150.5, 'op', 'login', 'ok', '', 'p', 'h')");
  // One unreadable row makes the whole read an error. That differs from a broken chain, which
  // comes back as a successful result whose report names the break.
  auto report = log_->verify_chain();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().to_string().starts_with("StorageError: audit row: sqlite: "))
      << report.error().to_string();
  auto rows = log_->query(AuditQuery{});
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().to_string().starts_with("StorageError: audit row: sqlite: "))
      << rows.error().to_string();
}

TEST_F(AuditRead, TextTimeFailsVerification) {
  // SQLite orders text after every number, so the query's upper bound already passes over it.
  exec("INSERT INTO audit_log VALUES(4, 'late', 'op', 'login', 'ok', '', 'p', 'h')");
  // Verification still reaches the row that the query below leaves out, so the same table gives an
  // error here and a normal page there.
  auto report = log_->verify_chain();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().to_string().starts_with("StorageError: audit row: sqlite: "))
      << report.error().to_string();
  auto rows = log_->query(AuditQuery{});
  ASSERT_TRUE(rows);
  EXPECT_EQ(seqs(*rows), (Seqs{1, 2, 3}));
}

TEST_F(AuditRead, VerificationFindsTheFirstBrokenEntry) {
  struct Case {
    const char* name;
    std::string tampering;
    ChainReport expected;
  };
  // Each report gives, in order, whether the chain holds, the rows present, the entries good
  // before the break, the sequence number of the break, and a label. The break is the number that
  // was due, not the one found: with entry 2 deleted the next row is 3, yet 2 is reported, and
  // with entry 1 renumbered to 9 the report says 1. The prev_hash case keeps the length at 64 by
  // dropping one zero and adding a 1. An empty table counts as intact.
  const std::vector<Case> cases = {
      {"intact", "", {true, 3, 3, std::nullopt, "env-secret"}},
      {"detail of entry 2 changed",
       "UPDATE audit_log SET detail = 'x' WHERE seq = 2;",
       {false, 3, 1, 2, "env-secret"}},
      {"timestamp of entry 3 changed",
       "UPDATE audit_log SET ts_ns = 301 WHERE seq = 3;",
       {false, 3, 2, 3, "env-secret"}},
      {"entry 2 missing", "DELETE FROM audit_log WHERE seq = 2;", {false, 2, 1, 2, "env-secret"}},
      {"first prev_hash not zeros",
       "UPDATE audit_log SET prev_hash = substr(prev_hash, 2) || '1' WHERE seq = 1;",
       {false, 3, 0, 1, "env-secret"}},
      {"first seq not 1",
       "UPDATE audit_log SET seq = 9 WHERE seq = 1;",
       {false, 3, 0, 1, "env-secret"}},
      {"all gone", "DELETE FROM audit_log;", {true, 0, 0, std::nullopt, "env-secret"}},
  };
  for (const Case& c : cases) {
    // Each case gets a database of its own, since tampering stays in the file and would carry over
    // into the next case.
    TempDir dir;
    const auto path = dir.path() / "brenvo.db";
    auto log = AuditLog::open(path, bytes("k"));
    ASSERT_TRUE(log);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*log)->append("op", AuditEventType::login, "ok", fmt::format("d{}", i)));
    }
    if (!c.tampering.empty()) {
      auto conn = sqlite::Connection::open(path.string());
      ASSERT_TRUE(conn);
      // The two triggers guard the table against updates and deletes, so they are dropped before
      // the tampering runs. The log stays open meanwhile and must notice the change on its next
      // read.
      ASSERT_TRUE(conn->exec("DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete;" +
                             c.tampering));
    }
    auto report = (*log)->verify_chain();
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(*report, c.expected) << c.name;
  }
}

TEST_F(AuditRead, ReadsAnswerFromWhatIsCommittedWhileAWriteWaitsForTheLock) {
  auto other = raw();
  // IMMEDIATE takes the write lock at once. A plain BEGIN would put that off until the first
  // write, and both records would go straight through.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  // Another program holds brenvo.db's write lock. Of two records made at once, one's write waits
  // for it (up to the record wait, 20 s) with the log's connection; the other is kept meanwhile.
  const auto make = [this](const char* actor) {
    // Needs real threads: a deferred task would not start until get(), and its future would never
    // poll as ready.
    return std::async(std::launch::async, [this, actor] {
      return log_->append_or_hold(actor, AuditEventType::login_failed, "denied", "while locked");
    });
  };
  std::array writes{make("bob"), make("carol")};
  const auto ready = [](const std::future<Result<bool>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // Either thread may be the one that waits, so the roles are read off afterwards: the call that
  // returned had its record held, and the other is still blocked.
  ASSERT_TRUE(test::eventually([&] { return ready(writes[0]) || ready(writes[1]); }, std::chrono::seconds(30)));
  auto& waiting = ready(writes[0]) ? writes[1] : writes[0];

  AuditQuery q;
  q.limit = 2;
  // Both reads run before the COMMIT, but their results are checked after it, so a failed check
  // doesn't leave the writer blocked on the lock.
  auto page = log_->query_counted(q);
  auto report = log_->verify_chain();
  // Had a read queued behind the write, the write would have finished by now and its future would
  // be ready.
  EXPECT_FALSE(ready(waiting)) << "a read waited for the write";
  ASSERT_TRUE(other.exec("COMMIT"));

  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(seqs(page->rows), (Seqs{1, 2}));
  // The total counts all matching rows, not just the two on the page. Neither new record shows
  // yet, so the highest sequence number is still 3.
  EXPECT_EQ((std::pair{page->total, page->max_seq}), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(*report, (ChainReport{true, 3, 3, std::nullopt, "env-secret"}));
  // Once the lock is free the waiting write takes both records.
  auto written = waiting.get();
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(log_->held(), 0u);
  // Only the numbers are compared, because which actor gets entry 4 depends on the threads.
  EXPECT_EQ(run(AuditQuery{}), (Seqs{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace brenvo::audit::testing
