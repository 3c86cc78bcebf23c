// Shared helpers of the audit tests: a temporary database directory, a pinned clock and a second
// connection that acts behind the log's back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/audit/audit.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::audit::testing {

using ::brenvo::test::TempDir;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A clock the test moves; every read advances it by `step` so that timestamps differ.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1000);
  std::uint64_t step = 0;
  ClockFn fn() const {
    return [now = now, step = step] { return now->fetch_add(step); };
  }
  void set(std::uint64_t v) const { now->store(v); }
};

class AuditFixture : public ::testing::Test {
protected:
  std::filesystem::path db() const { return dir_.path() / "brenvo.db"; }

  std::shared_ptr<AuditLog> open_log(std::optional<Bytes> ikm, ClockFn clock = {}) {
    auto log = AuditLog::open(db(), std::move(ikm), std::move(clock));
    if (!log) throw std::runtime_error(log.error().to_string());
    return *log;
  }

  // A connection of its own, as another store or tool would hold.
  sqlite::Connection raw() {
    auto conn = sqlite::Connection::open(db().string());
    if (!conn) throw std::runtime_error(conn.error().to_string());
    if (!sqlite::set_busy_timeout(*conn, std::chrono::milliseconds(5000))) {
      throw std::runtime_error("busy timeout");
    }
    return std::move(*conn);
  }

  void exec(const std::string& sql) {
    auto conn = raw();
    if (auto r = conn.exec(sql); !r) throw std::runtime_error(r.error().to_string());
  }

  std::optional<std::string> meta(std::string_view key) {
    auto conn = raw();
    auto v = meta_get(conn, key);
    if (!v) throw std::runtime_error(v.error().to_string());
    return *v;
  }

  std::vector<AuditEntry> all_entries(AuditLog& log) {
    std::vector<AuditEntry> out;
    for (std::uint64_t offset = 0;; offset += kMaxQueryLimit) {
      AuditQuery q;
      q.limit = kMaxQueryLimit;
      q.offset = offset;
      auto page = log.query(q);
      if (!page) throw std::runtime_error(page.error().to_string());
      out.insert(out.end(), page->begin(), page->end());
      if (page->size() < kMaxQueryLimit) return out;
    }
  }

  TempDir dir_;
};

}  // namespace brenvo::audit::testing
