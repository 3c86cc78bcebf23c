// The scheduled restart's marker write against a configuration write in flight: both take the
// one configuration write lock, so neither saves an older snapshot over the other.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/config_store/write_lock.hpp"
#include "daemon/scheduler/scheduled_restart.hpp"
#include "tests/support/run_io.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::scheduler {
namespace {

namespace asio = boost::asio;

struct Fixture {
  test::TempDir tmp{"brenvo-restart"};
  std::shared_ptr<config_store::ConfigStore> store;
  std::shared_ptr<config_store::ConfigHandle> handle;
  std::shared_ptr<ScheduledRestartPort> port = std::make_shared<ScheduledRestartPort>();
  int shutdowns = 0;
  bool check_done = false;

  Fixture() {
    store = config_store::ConfigStore::open(tmp.path() / "brenvo.db").value();
    config::GatewayConfig initial;
    initial.ops.scheduled_restart_at = "07:30";
    EXPECT_TRUE(store->save_all(initial).has_value());
    handle = std::make_shared<config_store::ConfigHandle>(initial);
    port->config_handle = [this] { return handle; };
    port->config_store = [this] { return store; };
    port->audit_log = [] { return std::shared_ptr<audit::AuditLog>(); };
    port->request_restart = [this] { ++shutdowns; };
    port->now = [] { return LocalStamp{2025, 3, 7, 7, 30}; };
  }
};

// Polls `done` on the io_context's own timer, so that the tasks it waits for keep running; false
// when the generous bound passes first.
template <typename Pred>
asio::awaitable<bool> wait_until(Pred done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> run_check(Fixture& f) {
  co_await scheduled_restart_check(f.port);
  f.check_done = true;
}

// A management write that has taken the lock and saved, with the daily check arriving before its
// swap: the check runs as far as it can (to its end, or to the lock) and the write then swaps.
asio::awaitable<bool> write_across_a_check(Fixture& f, config::GatewayConfig next) {
  auto guard = co_await config_store::config_write_lock();
  EXPECT_TRUE(f.store->save_all(next).has_value());
  asio::co_spawn(co_await asio::this_coro::executor, run_check(f), asio::detached);
  auto& mutex = config_store::config_write_mutex();
  const bool parked = co_await wait_until([&] { return f.check_done || mutex.waiting() == 1; });
  f.handle->replace(std::move(next));
  { auto released = std::move(guard); }
  const bool finished = co_await wait_until([&] { return f.check_done; });
  co_return parked && finished;
}

TEST(ScheduledRestartLock, ConfigurationWriteInFlightSurvivesTheMarker) {
  Fixture f;
  asio::io_context ctx;
  config::GatewayConfig next = *f.handle->snapshot();
  next.gateway.gateway_id = "gw-operator";
  ASSERT_TRUE(test::run(ctx, write_across_a_check(f, std::move(next))));
  EXPECT_EQ(f.shutdowns, 1);

  const auto memory = f.handle->snapshot();
  EXPECT_EQ(memory->gateway.gateway_id, "gw-operator");
  EXPECT_EQ(memory->ops.last_restart_date, "2025-03-07");
  EXPECT_EQ(f.handle->config_version(), 3u);
  const auto stored = f.store->load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->gateway.gateway_id, "gw-operator");
  EXPECT_EQ((*stored)->ops.last_restart_date, "2025-03-07");
}

// The check decides again on the configuration it gets under the lock.
TEST(ScheduledRestartLock, ATimeClearedWhileTheCheckWaitedIsNotFired) {
  Fixture f;
  asio::io_context ctx;
  config::GatewayConfig next = *f.handle->snapshot();
  next.ops.scheduled_restart_at.clear();
  ASSERT_TRUE(test::run(ctx, write_across_a_check(f, std::move(next))));
  EXPECT_EQ(f.shutdowns, 0);
  EXPECT_EQ(f.handle->config_version(), 2u);
  const auto stored = f.store->load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->ops.scheduled_restart_at, "");
  EXPECT_EQ((*stored)->ops.last_restart_date, "");
}

}  // namespace
}  // namespace brenvo::scheduler
