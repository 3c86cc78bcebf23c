// Test poll handler: per group it answers with one sample per point, fails, answers late, or hangs
// until its poll is abandoned; it counts calls and tracks polls in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/async/timeout.hpp"
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::scheduler::testing {

// slow: answers after kSlowPoll; held: answers once its mode is set to another.
enum class Mode { succeed, fail, slow, hang, held };
inline constexpr std::chrono::milliseconds kSlowPoll{30};

// One mutex guards the four maps and the totals are atomic, so a test thread can set modes and
// read counts while polls run elsewhere. A group without a mode succeeds.
class FakeHandler final : public DevicePollHandler {
public:
  // A poll reads its mode once at the start; only a held poll looks again. Changing a held group
  // to `fail` therefore releases the current poll with samples, and the failure starts with the
  // next one.
  void set_mode(const std::string& group, Mode mode) {
    std::lock_guard lock(mutex_);
    modes_[group] = mode;
  }
  int calls(const std::string& group) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(group);
    return it == calls_.end() ? 0 : it->second;
  }
  int total_calls() const { return total_.load(); }
  int in_flight() const { return in_flight_.load(); }
  int abandoned() const { return abandoned_.load(); }
  // The point ids of the group's last poll.
  std::vector<std::string> last_points(const std::string& group) const {
    // Returns a copy made under the lock, since a running poll may replace the list at any time.
    std::lock_guard lock(mutex_);
    const auto it = points_.find(group);
    return it == points_.end() ? std::vector<std::string>{} : it->second;
  }
  // The distinct buffers the group's polls were made into.
  std::size_t buffers(const std::string& group) const {
    // Buffers are told apart by address alone, so one freed and another allocated at the same
    // place count as one.
    std::lock_guard lock(mutex_);
    const auto it = buffers_.find(group);
    return it == buffers_.end() ? 0 : it->second.size();
  }

  boost::asio::awaitable<Result<void>> poll_group_into(std::string_view group,
                                                       std::span<const std::string> point_ids,
                                                       GroupBuffer& buffer) override {
    {
      // The scope releases the mutex before the co_await: poll_group locks it again, and a
      // std::mutex must not be locked twice by one thread or held across a suspension.
      std::lock_guard lock(mutex_);
      buffers_[std::string(group)].insert(&buffer);
    }
    auto polled = co_await poll_group(group, point_ids);
    if (!polled) co_return std::unexpected(polled.error());
    // Reached on success only; after a failed poll the buffer keeps whatever samples it had.
    buffer.samples.assign(polled->begin(), polled->end());
    co_return Result<void>{};
  }

  boost::asio::awaitable<Result<std::vector<Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) override {
    Mode mode = Mode::succeed;
    {
      std::lock_guard lock(mutex_);
      // Counted before any waiting or failing, so failed and abandoned polls are included. A poll
      // made through poll_group_into is counted here once.
      ++calls_[std::string(group)];
      points_[std::string(group)].assign(point_ids.begin(), point_ids.end());
      if (const auto it = modes_.find(group); it != modes_.end()) mode = it->second;
    }
    ++total_;
    if (mode == Mode::hang || mode == Mode::held) {
      // The destructor runs whether the poll ends normally, by an exception or by destruction of
      // the suspended coroutine, so `in_flight_` comes back down each time. Only the normal way
      // sets `finished` first; the others count as abandoned. Slow polls are not tracked here.
      struct InFlight {
        FakeHandler& h;
        bool finished = false;
        ~InFlight() {
          --h.in_flight_;
          if (!finished) ++h.abandoned_;
        }
      } guard{*this};
      ++in_flight_;
      if (mode == Mode::hang) co_await async::sleep_for(std::chrono::hours(1));
      while (mode_of(group) == Mode::held) co_await async::sleep_for(std::chrono::milliseconds(1));
      guard.finished = true;
    }
    if (mode == Mode::slow) co_await async::sleep_for(kSlowPoll);
    if (mode == Mode::fail) co_return fail(ErrorKind::NetworkError, "fake: device unreachable");
    std::vector<Sample> out;
    // One sample per id in the given order; no ids give an empty list, which is still a success.
    for (const auto& id : point_ids) out.push_back(Sample{std::nullopt, id, 1.5, 1});
    co_return out;
  }

private:
  // Takes the lock itself, so it must not be called with `mutex_` held.
  Mode mode_of(std::string_view group) const {
    std::lock_guard lock(mutex_);
    const auto it = modes_.find(group);
    return it == modes_.end() ? Mode::succeed : it->second;
  }

  mutable std::mutex mutex_;
  // The transparent comparator lets find() take a std::string_view; the maps without it need a
  // std::string key.
  std::map<std::string, Mode, std::less<>> modes_;
  std::map<std::string, std::vector<std::string>> points_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::set<const void*>> buffers_;
  std::atomic<int> total_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> abandoned_{0};
};

// Polls `done` every millisecond for up to ten seconds; true once it held.
inline bool eventually(const std::function<bool()>& done) {
  // Blocks the calling thread between checks, so the awaited work has to run on another one.
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace brenvo::scheduler::testing
