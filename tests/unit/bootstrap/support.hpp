// Helpers of the bootstrap tests: a scripted poll handler, bounded waits, log-line lookups and a
// temporary directory.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <unistd.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/scheduler/poll_handler.hpp"
#include "tests/support/eventually.hpp"

namespace brenvo::bootstrap::testing {

using namespace std::chrono_literals;

// Polls answer one sample per point, an error, or hang until the time limit cuts them off (or, for
// a group hung by name, until it is released).
class ScriptedHandler final : public scheduler::DevicePollHandler {
public:
  enum class Mode { answer, fail, hang };

  boost::asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) override {
    {
      std::lock_guard lock(mutex_);
      polled_.emplace_back(group);
    }
    if (mode == Mode::fail) co_return std::unexpected(DaemonError::network("device " + std::string(group) + " unreachable"));
    if (mode == Mode::hang || hung(group)) {
      ++in_flight;
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
      } leave{in_flight};
      if (mode == Mode::hang) co_await async::sleep_for(1h);
      while (hung(group)) co_await async::sleep_for(1ms);
    }
    std::vector<scheduler::Sample> samples;
    for (const auto& id : point_ids) samples.push_back(scheduler::Sample{std::nullopt, id, 1.0, 1});
    co_return samples;
  }

  boost::asio::awaitable<void> on_reload(const config::GatewayConfig&, scheduler::ReloadScope) override {
    ++reloads;
    co_return;
  }

  std::vector<std::string> polled() const {
    std::lock_guard lock(mutex_);
    return polled_;
  }
  // Polls of this group hang, whatever the mode, until it is released.
  void hang(std::string group) {
    std::lock_guard lock(mutex_);
    hung_.insert(std::move(group));
  }
  void release(const std::string& group) {
    std::lock_guard lock(mutex_);
    hung_.erase(group);
  }
  bool hung(std::string_view group) const {
    std::lock_guard lock(mutex_);
    return hung_.contains(std::string(group));
  }

  std::atomic<Mode> mode{Mode::answer};
  std::atomic<int> reloads{0};
  std::atomic<int> in_flight{0};  // polls hanging now

private:
  mutable std::mutex mutex_;
  std::vector<std::string> polled_;
  std::set<std::string> hung_;
};

using test::eventually;

// The messages captured so far, in order.
inline std::vector<std::string> messages(const logging::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) out.push_back(r.message);
  return out;
}

inline std::vector<logging::CapturedRecord> with_message(const logging::ScopedCapture& capture,
                                                         std::string_view message) {
  std::vector<logging::CapturedRecord> out;
  for (auto& r : capture.records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

// Field value as text, whatever its type.
inline std::string field_text(const logging::CapturedRecord& r, std::string_view key) {
  const auto* v = r.field(key);
  if (v == nullptr) return "<absent>";
  return std::visit(
      [](const auto& x) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
          return x;
        } else {
          return fmt::format("{}", x);
        }
      },
      *v);
}

class TempDir {
public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("brenvo-bootstrap-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace brenvo::bootstrap::testing
