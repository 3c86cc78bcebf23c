// Load run of the poll scheduler: many fake devices on a short interval over two io threads,
// reporting the scheduling overhead per poll, the CPU use and how many ticks came late.
//
//   scheduler_bench [devices=500] [interval_ms=100] [seconds=5] [io_threads=2]
// With NO_LIMIT set in the environment the groups poll without a time limit, for comparison.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/logging/capture.hpp"
#include "daemon/scheduler/scheduler.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brenvo::scheduler::DevicePollHandler;
using brenvo::scheduler::PollGroup;
using brenvo::scheduler::Sample;
using brenvo::scheduler::Scheduler;

namespace {

// Answers at once with one sample per point and notes the gap since the device's previous poll.
// Each device is polled by one task at a time, so its slot needs no lock.
class InstantDevices final : public DevicePollHandler {
public:
  InstantDevices(const std::vector<PollGroup>& groups, Clock::duration interval)
      : late_after_(interval + interval / 10), slots_(groups.size()) {
    for (std::size_t i = 0; i < groups.size(); ++i) index_.emplace(groups[i].name, i);
  }

  asio::awaitable<brenvo::Result<std::vector<Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) override {
    Slot& slot = slots_[index_.at(std::string(group))];
    const auto now = Clock::now();
    if (measuring_.load(std::memory_order_relaxed) && slot.last != Clock::time_point{}) {
      const auto gap = now - slot.last;
      slot.max_gap = std::max(slot.max_gap, gap);
      if (gap > late_after_) ++slot.late;
      ++slot.polls;
    }
    slot.last = now;
    std::vector<Sample> out;
    out.reserve(point_ids.size());
    for (const auto& id : point_ids) out.push_back(Sample{std::nullopt, id, 21.5, 1});
    co_return out;
  }

  void measure(bool on) { measuring_.store(on); }

  struct Totals {
    std::uint64_t polls = 0;
    std::uint64_t late = 0;
    Clock::duration max_gap{};
  };
  Totals totals() const {
    Totals t;
    for (const Slot& s : slots_) {
      t.polls += s.polls;
      t.late += s.late;
      t.max_gap = std::max(t.max_gap, s.max_gap);
    }
    return t;
  }

private:
  struct Slot {
    Clock::time_point last{};
    Clock::duration max_gap{};
    std::uint64_t late = 0;
    std::uint64_t polls = 0;
  };
  Clock::duration late_after_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Slot> slots_;
  std::atomic<bool> measuring_{false};
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int arg(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::atoi(argv[i]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = arg(argc, argv, 1, 500);
  const auto interval = std::chrono::milliseconds(arg(argc, argv, 2, 100));
  const auto seconds = std::chrono::seconds(arg(argc, argv, 3, 5));
  const int threads = arg(argc, argv, 4, 2);

  // Keeps the 500 "started" lines and any poll failure off the terminal, and counts them.
  brenvo::logging::ScopedCapture capture("warn");

  std::vector<PollGroup> groups;
  for (int d = 0; d < devices; ++d) {
    PollGroup g{"dev-" + std::to_string(d), {}, "modbus-tcp", interval, std::getenv("NO_LIMIT") ? std::nullopt : std::optional(interval), true};
    for (int p = 0; p < 10; ++p) g.point_ids.push_back("4000" + std::to_string(p));
    groups.push_back(std::move(g));
  }
  auto handler = std::make_shared<InstantDevices>(groups, interval);

  asio::io_context ioc(threads);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&ioc] { ioc.run(); });

  auto started = Scheduler::start(ioc.get_executor(), handler, groups);
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().to_string().c_str());
    return 1;
  }

  std::this_thread::sleep_for(interval * 3);  // warm-up: every task has ticked
  handler->measure(true);
  const double cpu0 = cpu_seconds();
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(seconds);
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  handler->measure(false);

  std::mutex done_mutex;
  bool done = false;
  asio::co_spawn(ioc, Scheduler::stop(std::move(*started)), [&](std::exception_ptr) {
    std::lock_guard lock(done_mutex);
    done = true;
  });
  for (;;) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(done_mutex);
    if (done) break;
  }
  work.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  const auto totals = handler->totals();  // every task has ended: no poll writes any more

  const double expected = static_cast<double>(devices) * wall * 1000.0 / interval.count();
  std::printf("scheduler_bench: %d devices x 10 points, interval %lld ms, %d io threads, %.2f s\n",
              devices, static_cast<long long>(interval.count()), threads, wall);
  std::printf("  polls            %llu (%.1f%% of the %.0f due)\n",
              static_cast<unsigned long long>(totals.polls),
              100.0 * static_cast<double>(totals.polls) / expected, expected);
  std::printf("  cpu              %.3f s = %.1f%% of one core\n", cpu, 100.0 * cpu / wall);
  std::printf("  cpu per poll     %.2f us (scheduling, time limit, metric, fake answer)\n",
              totals.polls ? cpu * 1e6 / static_cast<double>(totals.polls) : 0.0);
  std::printf("  late ticks       %llu (gap above interval + 10%%), longest gap %.1f ms\n",
              static_cast<unsigned long long>(totals.late),
              std::chrono::duration<double, std::milli>(totals.max_gap).count());
  std::printf("  warnings logged  %zu\n", capture.records().size());
  return 0;
}
