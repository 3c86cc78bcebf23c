// Start-up of the schedule dispatcher and the MQTT control subscriber with their stores.
#include "daemon/bin/control_tasks.hpp"

#include <cstdio>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/control/mqtt/store.hpp"
#include "daemon/control/mqtt/subscriber.hpp"
#include "daemon/control/schedule/dispatcher.hpp"
#include "daemon/control/schedule/store.hpp"
#include "daemon/logging/logging.hpp"

namespace asio = boost::asio;

namespace brenvo::bin {

namespace {

// Opens the MQTT control store and the schedule store on the blocking pool, then spawns a
// dispatcher and a subscriber over them and hands stores and task handles back together in
// ControlTasks. Both tasks reach the control plane through a lookup that does not own the daemon
// state. If the stores cannot be opened, a warning is logged and neither task is started.
// stop_control_tasks is the counterpart that ends both tasks and waits for them.
constexpr std::string_view kControlTarget = "brenvo_daemon";

struct OpenedControlStores {
  std::shared_ptr<control_mqtt::ControlMqttStore> mqtt;
  std::shared_ptr<control_schedule::ControlScheduleStore> schedules;
};

// Opening runs SQLite work: the blocking pool does it.
struct OpenControlStores {
  std::filesystem::path db_path;
  OpenedControlStores operator()() const {
    // The path has to be registered before process_store is called below: once the store is
    // initialized an override is ignored, and the default data directory stays in use.
    if (!control_mqtt::register_store_path(db_path)) {
      BRENVO_LOG_WARN(kControlTarget)
          .field("path", db_path)
          .msg("bootstrap: [WARN] control mqtt store path override ignored (already initialized); falling back to "
               "the default data dir");
    }
    (void)control_schedule::register_store_path(db_path);
    OpenedControlStores opened{control_mqtt::process_store(), control_schedule::process_store()};
    // Logs the path the store reports, not db_path, since the two differ when the override was
    // ignored.
    BRENVO_LOG_INFO(kControlTarget)
        .field("path", opened.mqtt->path())
        .field("backend", opened.mqtt->backend_label())
        .msg("bootstrap: control mqtt store opened");
    BRENVO_LOG_INFO(kControlTarget)
        .field("path", opened.schedules->path())
        .field("backend", opened.schedules->backend_label())
        .msg("bootstrap: control schedule store opened");
    return opened;
  }
};

void console_line(const std::string& line) {
  std::fputs(("[brenvo-daemon] " + line + "\n").c_str(), stderr);
  // Flushed at once so that the line is not left in a buffer if the process ends soon after.
  std::fflush(stderr);
}

// Neither task ends by itself: an end other than an abort is reported on the console.
asio::awaitable<void> supervised(asio::awaitable<void> task, std::string_view what) {
  try {
    co_await std::move(task);
    console_line(fmt::format("{}: task ended", what));
  } catch (const boost::system::system_error& e) {
    // An abort is the normal way to stop, so it passes through without a console line and the
    // spawned task still ends as aborted. Other exceptions stop here. This handler must come
    // before the std::exception one, which would also catch system_error.
    if (e.code() == asio::error::operation_aborted) throw;
    console_line(fmt::format("{}: {}", what, e.what()));
  } catch (const std::exception& e) {
    console_line(fmt::format("{}: {}", what, e.what()));
  }
}

// Built outside any coroutine: g++ 12 mishandles lambdas with captures made inside one.
control_mqtt::ControlPlaneLookup control_lookup(const std::shared_ptr<bootstrap::DaemonShared>& shared) {
  // A weak pointer, so that the long-running tasks do not keep DaemonShared alive. Once it is gone
  // the lookup returns null, which its users have to expect; while it exists, lock() holds it for
  // the length of the call.
  return [weak = std::weak_ptr<bootstrap::DaemonShared>(shared)]() -> std::shared_ptr<ctrl::ControlPlane> {
    const auto state = weak.lock();
    return state ? state->control_plane() : nullptr;
  };
}

}  // namespace

asio::awaitable<ControlTasks> start_control_tasks(std::shared_ptr<bootstrap::DaemonShared> shared,
                                                  std::filesystem::path db_path) {
  const auto executor = co_await asio::this_coro::executor;
  OpenControlStores open_job{std::move(db_path)};
  auto opened = co_await async::spawn_blocking(std::move(open_job),
                                               async::JoinFailure::task(ErrorKind::StorageError, "control stores"));
  ControlTasks tasks;
  if (!opened) {
    BRENVO_LOG_WARN(kControlTarget).field("error", opened.error()).msg("bootstrap: control stores not opened");
    // Returned with its members still at their defaults: no stores and no spawned tasks.
    co_return tasks;
  }
  // The caller shares ownership of the same store objects that the tasks work on, rather than
  // opening its own.
  tasks.mqtt_store = opened->mqtt;
  tasks.schedule_store = opened->schedules;
  const control_mqtt::ControlPlaneLookup lookup = control_lookup(shared);
  const control_schedule::WallClock system_clock;  // empty: the dispatcher reads the system clock
  tasks.dispatcher = async::spawn(
      executor, supervised(control_schedule::dispatch_task(opened->schedules, lookup, system_clock),
                           "控制面定时下发任务异常退出"),
      async::OnDrop::abort);
  tasks.subscriber = async::spawn(
      executor, supervised(control_mqtt::subscriber_task(opened->mqtt, lookup), "控制面 MQTT 订阅任务异常退出"),
      async::OnDrop::abort);
  co_return tasks;
}

asio::awaitable<void> stop_control_tasks(ControlTasks& tasks) {
  tasks.dispatcher.abort();
  // Both aborts come before the first join so that the tasks wind down together; otherwise the
  // subscriber would keep running while the dispatcher is awaited. `tasks` is held by reference
  // and must stay alive until this coroutine finishes.
  tasks.subscriber.abort();
  co_await tasks.dispatcher.join();
  co_await tasks.subscriber.join();
}

}  // namespace brenvo::bin
