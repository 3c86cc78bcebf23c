// Shared pieces of the offline-queue tests: a temporary data directory, a queue opened in it with
// a pinned clock, and a second connection to look at the tables the way an operator would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::offline_queue::test {

// 2024-01-01T00:00:00Z, well away from both ends of the retention arithmetic.
inline constexpr std::int64_t kStartNs = 1'704'067'200'000'000'000;

using ::brenvo::test::TempDir;

inline Payload payload_of(std::size_t size, std::uint8_t fill) { return Payload(size, fill); }

// Throws instead of returning an error, so a test can use the connection directly and a failure
// ends that test.
inline sqlite::Connection inspect(const std::filesystem::path& db) {
  auto conn = sqlite::Connection::open(db.string());
  if (!conn) throw std::runtime_error(conn.error().to_string());
  // The queue under test may hold a lock on the same database; with the timeout a statement waits
  // up to 3 seconds for it instead of failing at once as busy.
  if (auto r = sqlite::set_busy_timeout(*conn, std::chrono::milliseconds(3000)); !r) {
    throw std::runtime_error(r.error().to_string());
  }
  // The connection sits inside the result object, so it is not moved implicitly on return and
  // needs the explicit move.
  return std::move(*conn);
}

// Steps once and reads the first column of the first row; further rows are ignored. No row gives
// -1, so a query that can itself yield -1 is ambiguous.
inline std::int64_t scalar(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().to_string());
  auto step = stmt->step();
  if (!step) throw std::runtime_error(step.error().to_string());
  return *step == sqlite::Step::Row ? stmt->column_i64(0) : -1;
}

inline void exec(sqlite::Connection& conn, const std::string& sql) {
  if (auto r = conn.exec(sql); !r) throw std::runtime_error(r.error().to_string());
}

inline std::vector<std::uint64_t> seqs_of(const std::vector<QueueRow>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& row : rows) out.push_back(row.seq);
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  // The "data" directory is not created by the fixture, so opening a queue here also exercises
  // creating it. Code that needs it earlier must make it itself.
  std::filesystem::path db_path() const { return dir_.path() / "data" / "brenvo.db"; }

  OfflineQueueConfig config() const {
    OfflineQueueConfig c;
    c.db_path = db_path();
    c.gateway_id = "gw-test";
    return c;
  }

  // Every queue opened through the fixture shares clock_, so closing and reopening within a test
  // continues on the same timeline. Tests that expect open() to fail must call OfflineQueue::open
  // directly, since this helper throws.
  std::shared_ptr<OfflineQueue> open(const OfflineQueueConfig& c) {
    auto q = OfflineQueue::open(c, clock_);
    if (!q) throw std::runtime_error(q.error().to_string());
    return *q;
  }
  std::shared_ptr<OfflineQueue> open() { return open(config()); }

  std::uint64_t enqueue(OfflineQueue& q, std::string_view outlet, std::size_t size = 16,
                        std::uint8_t fill = 0xAB) {
    auto seq = q.enqueue(outlet, payload_of(size, fill));
    // The enqueue failure wraps the actual error in a member, hence the double error access.
    if (!seq) throw std::runtime_error(seq.error().error.to_string());
    return *seq;
  }

  TempDir dir_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kStartNs, 0);
};

}  // namespace brenvo::offline_queue::test
