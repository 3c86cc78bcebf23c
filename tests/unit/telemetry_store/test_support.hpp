// Shared fixtures of the telemetry store tests: temporary directories, a pinned clock, rows, and
// a second connection for reading or altering telemetry.db behind the store's back.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::telemetry_store::test {

using ::brenvo::test::TempDir;

inline constexpr std::int64_t kT0 = 1'700'000'000'000'000'000LL;  // a fixed wall time in ns
inline constexpr std::int64_t kSecond = 1'000'000'000LL;

inline TelemetryRow row(std::int64_t seq, std::string device, std::string point, std::int64_t ts,
                        double value, std::string quality = "GOOD") {
  return {seq, std::move(device), std::move(point), ts, value, std::move(quality)};
}

// A store on telemetry.db in a temporary directory, with a clock the test moves.
class StoreFixture : public ::testing::Test {
protected:
  TelemetryStoreConfig config(std::string key = "key-material-1", std::string gw = "gw-01") const {
    TelemetryStoreConfig c;
    c.db_path = dir.path() / "telemetry.db";
    c.gateway_id = std::move(gw);
    c.key_material = std::move(key);
    return c;
  }

  std::shared_ptr<TelemetryStore> open(TelemetryStoreConfig c, RetentionSchedule retention = {}) {
    auto s = TelemetryStore::open(std::move(c), clock, retention);
    if (!s) {
      ADD_FAILURE() << s.error().to_string();
      return nullptr;
    }
    return *s;
  }
  std::shared_ptr<TelemetryStore> open() { return open(config()); }

  // A connection of its own to telemetry.db, as the system backup or an attacker would have.
  sqlite::Connection side_connection() const {
    auto c = sqlite::Connection::open((dir.path() / "telemetry.db").string());
    if (!c) throw std::runtime_error(c.error().to_string());
    if (!sqlite::set_busy_timeout(*c, std::chrono::milliseconds(3000))) {
      throw std::runtime_error("busy timeout");
    }
    return std::move(*c);
  }

  void exec_side(const std::string& sql) const {
    auto c = side_connection();
    auto r = c.exec(sql);
    if (!r) throw std::runtime_error(r.error().to_string());
  }

  // Every later insert of device "boom" fails with "device refused by test".
  void refuse_device_boom() const {
    exec_side(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON telemetry WHEN NEW.device_id = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'device refused by test'); END;");
  }

  std::string stored_value_enc(std::int64_t seq) const {
    auto c = side_connection();
    auto st = c.prepare("SELECT value_enc FROM telemetry WHERE seq = ?1");
    if (!st || !st->bind(1, seq) || !st->step()) throw std::runtime_error("select value_enc");
    return std::string(st->column_text(0));
  }

  TempDir dir;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kT0, 0);
};

}  // namespace brenvo::telemetry_store::test
