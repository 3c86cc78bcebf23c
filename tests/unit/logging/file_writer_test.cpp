// The daily log file: names, rotation at UTC midnight, draining on stop and drop-newest when full.
#include "daemon/logging/file_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/unit/logging/test_support.hpp"

namespace brenvo::logging {
namespace {

using namespace std::chrono;
using testing::ManualClock;
using testing::read_file;
using testing::TempDir;

// Runs the daily log writer in a temporary directory with a clock the test controls. write() puts
// a line in a bounded queue, and a background thread takes it out, asks the clock for the day and
// appends to that day's file. Tests read a file only after shutdown() has drained the queue. This
// constant bounds each wait, so a stuck thread fails the test instead of hanging it.
constexpr auto kWait = 5s;

TEST(DailyFileWriter, NamesFilesByUtcDay) {
  struct Case {
    system_clock::time_point time;
    const char* name;
  };
  const Case cases[] = {
      {sys_days{2026y / March / 1}, "brenvo.log.2026-03-01"},
      {sys_days{2026y / March / 1} + 23h + 59min + 59s + 999999us, "brenvo.log.2026-03-01"},
      {sys_days{2026y / March / 2}, "brenvo.log.2026-03-02"},
      {sys_days{2024y / December / 31} + 12h, "brenvo.log.2024-12-31"},
      {system_clock::time_point{} - 1us, "brenvo.log.1969-12-31"},
  };
  // The last row lies one microsecond before the epoch and still belongs to 31 December 1969, so
  // the day has to be rounded down, not toward zero.
  for (const auto& c : cases) EXPECT_EQ(daily_file_name(c.time), c.name);
}

TEST(DailyFileWriter, SwitchesFileAtTheFirstLineAfterUtcMidnight) {
  TempDir dir;
  ManualClock clock(sys_days{2026y / March / 1} + 23h + 59min + 59s);
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // writer opens the same file. The writer must append to it.
    std::ofstream(dir.path() / "brenvo.log.2026-03-01") << "earlier\n";
  }
  auto writer = DailyFileWriter::start(dir.path(), clock.clock(), 16);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE((*writer)->write("one\n"));
  // The day is read when the thread handles a line, not when it is queued. Without this flush, the
  // first line could still be waiting when the clock moves and would land in the next day's file.
  ASSERT_TRUE((*writer)->flush(kWait));
  clock.set(sys_days{2026y / March / 2} + 100ms);
  ASSERT_TRUE((*writer)->write("two\n"));
  ASSERT_TRUE((*writer)->write("three\n"));
  ASSERT_TRUE((*writer)->shutdown(kWait));

  EXPECT_EQ(read_file(dir.path() / "brenvo.log.2026-03-01"), "earlier\none\n");
  EXPECT_EQ(read_file(dir.path() / "brenvo.log.2026-03-02"), "two\nthree\n");
}

TEST(DailyFileWriter, StopWritesOutEverythingQueuedAndRefusesLaterLines) {
  TempDir dir;
  ManualClock clock(sys_days{2026y / March / 1});
  // The two directories don't exist yet, so start has to create them. The capacity of 5000 exceeds
  // the 3000 lines, so nothing is dropped however slow the thread is.
  auto writer = DailyFileWriter::start(dir.path() / "nested" / "logs", clock.clock(), 5000);
  ASSERT_TRUE(writer);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    auto line = fmt::format("line {}\n", i);
    expected += line;
    ASSERT_TRUE((*writer)->write(std::move(line)));
  }
  ASSERT_TRUE((*writer)->shutdown(kWait));
  // A line after the stop is refused but not counted as dropped, and stopping twice succeeds.
  EXPECT_FALSE((*writer)->write("late\n"));
  EXPECT_TRUE((*writer)->shutdown(kWait));
  EXPECT_EQ(read_file(dir.path() / "nested" / "logs" / "brenvo.log.2026-03-01"), expected);
  EXPECT_EQ((*writer)->dropped(), 0u);
}

TEST(DailyFileWriter, FullQueueDropsTheNewestLinesAndCountsThem) {
  TempDir dir;
  // A clock that can hold the writer thread in the middle of a batch, so the queue fills.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    bool held = false;
  };
  // Shared ownership keeps the gate alive for as long as any copy of the clock exists.
  auto gate = std::make_shared<Gate>();
  const auto day = sys_days{2026y / March / 1};
  Clock clock = [gate, day] {
    std::unique_lock lock(gate->mutex);
    if (gate->hold) {
      gate->held = true;
      gate->cv.notify_all();
      // Waiting gives up the mutex, so the test can see held and later clear hold.
      gate->cv.wait(lock, [&] { return !gate->hold; });
    }
    return system_clock::time_point(day);
  };
  auto release = [gate] {
    {
      std::lock_guard lock(gate->mutex);
      gate->hold = false;
    }
    gate->cv.notify_all();
  };

  auto writer = DailyFileWriter::start(dir.path(), clock, 3);
  ASSERT_TRUE(writer);
  {
    // The gate closes only after start has returned, because a clock call during start would
    // otherwise block with nobody left to open it.
    std::lock_guard lock(gate->mutex);
    gate->hold = true;
  }
  ASSERT_TRUE((*writer)->write("first\n"));
  {
    std::unique_lock lock(gate->mutex);
    // Once the thread is held in the clock, the first line has left the queue. All three slots are
    // then free for a, b and c, and d and e are the ones refused.
    const bool held = gate->cv.wait_for(lock, kWait, [&] { return gate->held; });
    if (!held) {
      // release() locks the same mutex, so it must be given up first. FAIL leaves the test, so the
      // gate is opened before it to let the thread go on.
      lock.unlock();
      release();
      FAIL() << "writer thread never took the first line";
    }
  }
  EXPECT_TRUE((*writer)->write("a\n"));
  EXPECT_TRUE((*writer)->write("b\n"));
  EXPECT_TRUE((*writer)->write("c\n"));
  EXPECT_FALSE((*writer)->write("d\n"));
  EXPECT_FALSE((*writer)->write("e\n"));
  EXPECT_EQ((*writer)->dropped(), 2u);
  release();
  ASSERT_TRUE((*writer)->shutdown(kWait));
  EXPECT_EQ(read_file(dir.path() / "brenvo.log.2026-03-01"), "first\na\nb\nc\n");
}

}  // namespace
}  // namespace brenvo::logging
