// Reads beside the writer: reads that follow each other without a pause leave the write-ahead log
// within the room the cap keeps for it, and a stop waits for no read.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/telemetry_store/writer.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

namespace asio = boost::asio;
using test::kT0;
using test::row;

class Reads : public test::StoreFixture {
protected:
  // `rows` rows of device "big", four points, one cycle each 4 rows; a cycle's points come in the
  // reverse of their keys' order, so that the rows' order (time, then seq) is not the index's.
  void fill_big(TelemetryStore& store, int rows) {
    std::int64_t seq = 0;
    while (seq < rows) {
      std::vector<TelemetryRow> batch;
      for (int i = 0; i < 5000 && seq < rows; ++i, ++seq) {
        batch.push_back(row(seq + 1, "big", fmt::format("p{}", 3 - seq % 4), kT0 + seq / 4, 1.0));
      }
      ASSERT_TRUE(store.write_batch(batch));
    }
  }

  std::uint64_t file_bytes(const char* name) const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dir.path() / name, ec);
    return ec ? 0 : n;
  }
};

// A device's history page as the history route reads it, awaited on an io_context of its own.
Result<HistoryPage> read_history(const TelemetryStore& store, HistoryQuery query) {
  asio::io_context io;
  std::optional<Result<HistoryPage>> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto page = co_await store.read_history(std::move(query));
        answer.emplace(std::move(page));
      },
      asio::detached);
  io.run();
  return answer ? std::move(*answer) : Result<HistoryPage>(fail(ErrorKind::StorageError, "no answer"));
}

// The page, count and keys of a device's window, walked in steps of 10,000 rows, are those of the
// plain queries, wherever the page and the window begin and end among the steps; the keys are the
// device's whatever point is asked for.
TEST_F(Reads, AHistoryPageReadInStepsIsThatOfThePlainQueries) {
  constexpr int kHistory = 25'003;
  auto store = open();
  ASSERT_TRUE(store);
  fill_big(*store, kHistory);
  ASSERT_TRUE(store->write_batch({row(kHistory + 1, "other", "x", kT0 + 10, 1.0)}));
  const std::int64_t end = kT0 + kHistory;
  struct Case {
    std::optional<std::string> point;
    std::int64_t from_ns;
    std::int64_t to_ns;
    std::uint64_t limit;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {std::nullopt, kT0, end, 50, 0},
      {std::nullopt, kT0, end, 30, 9'990},        // across the first step's end
      {std::nullopt, kT0, end, 10'000, 24'000},   // runs out at the window's end
      {std::nullopt, kT0, end, 10, 25'003},       // past the end: no row
      {std::nullopt, kT0, end, 0, 100},           // no page, the count and keys all the same
      {"p2", kT0, end, 20, 2'495},                // one point: its rows counted, every key listed
      {"p9", kT0, end, 20, 0},                    // no such point
      {std::nullopt, kT0 + 2'500, kT0 + 5'000, 40, 9'980},  // a window inside the history
      {std::nullopt, kT0 + 3, kT0 + 3, 10, 0},    // one timestamp
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}..{} limit {} offset {}", c.point.value_or("*"), c.from_ns - kT0, c.to_ns - kT0,
                             c.limit, c.offset));
    auto got = read_history(*store, HistoryQuery{"big", c.point, c.from_ns, c.to_ns, c.limit, c.offset});
    ASSERT_TRUE(got) << got.error().to_string();
    auto page = store->query_range("big", c.point, c.from_ns, c.to_ns, c.limit, c.offset);
    auto count = store->count_range("big", c.point, c.from_ns, c.to_ns);
    auto keys = store->point_keys("big", c.from_ns, c.to_ns);
    ASSERT_TRUE(page && count && keys && got->point_keys);
    EXPECT_EQ(got->page.rows, page->rows);
    EXPECT_EQ(got->count, *count);
    EXPECT_EQ(*got->point_keys, *keys);
  }
}

// Two threads read the last page of a long history back to back, so that some read always holds
// a snapshot, one as the history route does (in steps) and one in single queries, while a plant's
// cycles are written as fast as the writer takes them: the log is restarted all the same and
// never takes more than the room the cap keeps for it.
TEST_F(Reads, BackToBackReadsLeaveTheLogWithinItsRoom) {
  constexpr int kHistory = 60'000;
  // A cap whose log has the room of an eighth: three rooms of log stay quick to write.
  auto c = config();
  c.max_db_bytes = std::uint64_t{512} << 20;
  const std::uint64_t room = log_room_bytes(c.max_db_bytes);
  auto store = open(c);
  ASSERT_TRUE(store);
  fill_big(*store, kHistory);

  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  const auto tally = [&](bool right) { ++(right ? served : failed); };
  std::thread in_steps([&] {
    while (!done.load()) {
      auto page = read_history(*store, HistoryQuery{"big", std::nullopt, kT0, kT0 + kHistory, 100, kHistory - 100});
      tally(page && page->page.rows.size() == 100 && page->count == static_cast<std::uint64_t>(kHistory));
    }
  });
  std::thread in_queries([&] {
    while (!done.load()) {
      auto page = store->query_range("big", std::nullopt, kT0, kT0 + kHistory, 100, kHistory - 100);
      auto count = store->count_range("big", std::nullopt, kT0, kT0 + kHistory);
      tally(page && page->rows.size() == 100 && count && *count == static_cast<std::uint64_t>(kHistory));
    }
  });

  // Three times the room's worth of log at the rate a group of rows writes it at most.
  const std::int64_t rows = static_cast<std::int64_t>(3 * room / 384);
  std::uint64_t largest = 0;
  std::int64_t seq = kHistory;
  for (std::int64_t cycle = 0; seq < kHistory + rows; ++cycle) {
    std::vector<TelemetryRow> batch;
    for (int d = 0; d < 20; ++d) {
      for (int p = 0; p < 50; ++p) {
        batch.push_back(row(++seq, fmt::format("dev-{}", d), fmt::format("q{}", p), kT0 + cycle, 2.0));
      }
    }
    ASSERT_TRUE(store->write_batch(batch));
    largest = std::max(largest, file_bytes("telemetry.db-wal"));
  }
  done = true;
  in_steps.join();
  in_queries.join();

  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(largest, room);
  EXPECT_EQ(store->row_count().value_or(0), static_cast<std::uint64_t>(seq));
}

// A stop waits for no read: the reads still queued are answered that the store is closed instead
// of being served, and the rows the writer was handed are committed all the same.
TEST_F(Reads, AStopServesNoQueuedReadAndCommitsWhatTheWriterWasHanded) {
  constexpr int kHistory = 60'000;
  constexpr int kReads = 64;
  auto c = config();
  c.readers = 1;
  c.commit_window = std::chrono::hours(1);  // a handed-over batch waits in its group until the stop
  auto store = open(c);
  ASSERT_TRUE(store);
  fill_big(*store, kHistory);

  std::promise<Result<WriteOutcome>> written;
  store->submit_batch({row(kHistory + 1, "late", "p", kT0, 1.0)},
                      [&written](Result<WriteOutcome> r) { written.set_value(std::move(r)); });

  asio::io_context io;
  int served = 0;
  int refused = 0;
  std::vector<std::string> other;
  for (int i = 0; i < kReads; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          HistoryQuery query{"big", std::nullopt, kT0, kT0 + kHistory, 100, kHistory - 100};
          auto page = co_await store->read_history(std::move(query));
          if (page) {
            ++served;
          } else if (page.error().to_string() == "StorageError: telemetry store is closed") {
            ++refused;
          } else {
            other.push_back(page.error().to_string());
          }
        },
        asio::detached);
  }
  io.poll();  // every read is queued
  store->close();
  io.restart();
  io.run();

  EXPECT_EQ(served + refused + static_cast<int>(other.size()), kReads);
  // Only the reads the one reader got through before the stop (each takes a while) were served;
  // the one in progress was cut short, and says the store is closed as those turned away do.
  EXPECT_GE(refused, kReads * 3 / 4) << served << " served; " << (other.empty() ? "" : other.front());
  EXPECT_TRUE(other.empty()) << other.front();
  auto outcome = written.get_future().get();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->inserted, 1u);
  auto side = side_connection();
  auto late = side.prepare("SELECT COUNT(*) FROM telemetry WHERE device_id = 'late'");
  ASSERT_TRUE(late && late->step());
  EXPECT_EQ(late->column_i64(0), 1);
}

}  // namespace
}  // namespace brenvo::telemetry_store
