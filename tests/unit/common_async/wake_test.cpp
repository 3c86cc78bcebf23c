// Wake delivery from a foreign thread: a waker that is still inside its post when the woken task
// finishes must never leave the task's io_context to be destroyed under the executor copies it
// still holds.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/common/async/notify.hpp"

namespace brenvo::async {
namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;
using namespace std::chrono_literals;

// Holds one chosen thread inside every post it makes through a HeldPostExecutor, right after the
// handler is queued, until released.
struct PostGate {
  std::atomic<std::thread::id> held_thread{};
  std::latch inside{1};
  std::latch release{1};
};

// An io_context executor that passes every property on to the context's own (the waker's work
// count, which it releases after the post, included) and lets a PostGate hold the posting thread.
template <typename Inner>
class HeldPostExecutor {
public:
  HeldPostExecutor(Inner inner, PostGate* gate) : inner_(std::move(inner)), gate_(gate) {}

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
    if (gate_->held_thread.load() == std::this_thread::get_id()) {
      gate_->inside.count_down();
      gate_->release.wait();
    }
  }

  asio::execution_context& query(execution::context_t) const noexcept {
    return asio::query(inner_, execution::context);
  }
  static constexpr execution::blocking_t query(execution::blocking_t) noexcept {
    return execution::blocking.never;
  }

  template <typename Property>
  auto require(const Property& p) const
      -> HeldPostExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), gate_};
  }
  template <typename Property>
  auto prefer(const Property& p) const
      -> HeldPostExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), gate_};
  }

  bool operator==(const HeldPostExecutor& other) const noexcept {
    return inner_ == other.inner_ && gate_ == other.gate_;
  }
  bool operator!=(const HeldPostExecutor& other) const noexcept { return !(*this == other); }

private:
  Inner inner_;
  PostGate* gate_;
};

// The waker (a plain thread, as a blocking-pool or script thread is) is held inside its post while
// the woken task runs to its end; the owner then stops the context and destroys it as soon as its
// thread has left run(). The posted handler must keep that thread in run() until the waker has
// left the post: otherwise the waker releases its work count in a destroyed context (ASan reports
// a heap-use-after-free) and the thread leaves run() while the waker is still held.
TEST(WakeDelivery, TheWokenTaskKeepsItsContextUntilTheWakerHasLeftThePost) {
  PostGate gate;
  auto io = std::make_unique<asio::io_context>(1);
  Notify notify;
  std::atomic<bool> finished{false};
  std::latch parked{1};
  const HeldPostExecutor executor(io->get_executor(), &gate);
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        // Runs only after this handler has parked the task below (one io thread).
        asio::post(io->get_executor(), [&] { parked.count_down(); });
        co_await notify.notified();
        finished = true;
      },
      asio::detached);
  std::promise<void> left_run;
  std::thread io_thread([&] {
    io->run();
    left_run.set_value();
  });
  parked.wait();

  std::thread waker([&] {
    gate.held_thread = std::this_thread::get_id();
    notify.notify_one();
  });
  gate.inside.wait();
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (!finished && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  ASSERT_TRUE(finished);

  io->stop();
  auto left = left_run.get_future();
  const bool left_while_waker_held = left.wait_for(2s) == std::future_status::ready;
  if (left_while_waker_held) {
    io_thread.join();
    io.reset();  // the owner's teardown, with the waker still inside the post
  }
  gate.release.count_down();
  waker.join();
  if (!left_while_waker_held) {
    io_thread.join();
    io.reset();
  }
  EXPECT_FALSE(left_while_waker_held);
}

}  // namespace
}  // namespace brenvo::async
