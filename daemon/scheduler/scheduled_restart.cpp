// The scheduled daily restart task: the time parser, the once-a-day decision and the check that
// saves the date marker before it asks for the shutdown.
#include "daemon/scheduler/scheduled_restart.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <boost/asio/this_coro.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/interval.hpp"
#include "daemon/common/env_ms.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/config_store/write_lock.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::scheduler {

namespace {
// Runs a periodic check that compares the configured minute with the local clock and requests at
// most one restart per date. The date marker in the configuration carries that guarantee: it is
// saved to the store, then swapped into the live configuration, and only then is the restart
// requested. Without a saved marker, a daemon that came back within the same minute would restart
// again. The pure functions for parsing, formatting and deciding take the time as an argument, so
// one clock reading serves a whole check.
constexpr std::string_view kRestartTarget = "daemon::scheduler::scheduled_restart";

// Accepts "7", "07" and "+7", and rejects "", "+" and "++7".
std::optional<unsigned> restart_time_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the value cannot overflow however long the text is, while
    // leading zeros stay harmless.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// Folds only A to Z, independent of the locale; texts of different length are unequal.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

std::optional<RestartTime> parse_restart_time(std::string_view text) {
  text = text::trim(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = restart_time_part(text.substr(0, colon));
  // Splitting at the first colon leaves a second one in the minute part, where it is not a digit:
  // "3:30:00" is rejected, and so is "3: 30" for its inner space.
  const auto minute = restart_time_part(text.substr(colon + 1));
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return RestartTime{static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute)};
}

std::string date_text(const LocalStamp& stamp) {
  // Zero padding matters because the marker is compared as text: "2025-3-7" would not match
  // "2025-03-07".
  return fmt::format("{:04}-{:02}-{:02}", stamp.year, stamp.month, stamp.day);
}

bool restart_due(std::string_view at_trimmed, std::string_view marker, const LocalStamp& stamp) {
  const auto at = parse_restart_time(at_trimmed);
  if (!at || at->hour != stamp.hour || at->minute != stamp.minute) return false;
  return !equal_ascii_nocase(text::trim(marker), date_text(stamp));
}

LocalStamp local_stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  LocalStamp stamp;
  // The C library counts years from 1900 and months from 0, so both are shifted before clamping.
  stamp.year = static_cast<std::uint16_t>(std::clamp(tm.tm_year + 1900, 0, 65535));
  stamp.month = static_cast<std::uint8_t>(std::clamp(tm.tm_mon + 1, 1, 12));
  stamp.day = static_cast<std::uint8_t>(std::clamp(tm.tm_mday, 1, 31));
  stamp.hour = static_cast<std::uint8_t>(std::clamp(tm.tm_hour, 0, 23));
  stamp.minute = static_cast<std::uint8_t>(std::clamp(tm.tm_min, 0, 59));
  return stamp;
}

namespace {

// Built outside the coroutines: g++ 12 mishandles lambdas made inside one.
std::function<Result<void>()> save_marker_job(std::shared_ptr<config_store::ConfigStore> store,
                                              std::shared_ptr<const config::GatewayConfig> next) {
  // The closure shares ownership of the store and the configuration, so both live as long as the
  // job that uses them.
  return [store = std::move(store), next = std::move(next)] { return store->save_sections(*next); };
}

std::function<Result<void>()> audit_restart_job(std::shared_ptr<audit::AuditLog> log) {
  return [log = std::move(log)]() -> Result<void> {
    auto appended = log->append("scheduled_restart", audit::AuditEventType::config_change, "accepted",
                                "graceful shutdown requested by scheduled restart");
    if (!appended) return std::unexpected(appended.error());
    return {};
  };
}

// A blocking job's own outcome, or the pool's failure to run it.
Result<void> flatten(Result<Result<void>> joined) {
  if (!joined) return std::unexpected(std::move(joined.error()));
  return std::move(*joined);
}

// Whether the configuration asks for the restart now; logs why not at debug level.
bool due_now(const std::string& at, const config::GatewayConfig& config, const LocalStamp& stamp) {
  if (restart_due(at, config.ops.last_restart_date, stamp)) return true;
  // Parsed again only to choose the log text. When the minute matches here, the marker must be
  // today's date, as nothing else could have made restart_due false. A time that does not parse is
  // logged as not due.
  const auto time = parse_restart_time(at);
  const bool this_minute = time && time->hour == stamp.hour && time->minute == stamp.minute;
  if (this_minute) {
    BRENVO_LOG_DEBUG(kRestartTarget).field("at", at).msg("scheduled restart: already fired today");
  } else {
    BRENVO_LOG_DEBUG(kRestartTarget).field("at", at).msg("scheduled restart: not due");
  }
  return false;
}

}  // namespace

boost::asio::awaitable<bool> scheduled_restart_check(std::shared_ptr<const ScheduledRestartPort> port) {
  const auto handle = port->config_handle();
  if (!handle) co_return false;
  // Copied into a string because the trimmed view would point into a snapshot that this expression
  // does not keep.
  std::string at(text::trim(handle->snapshot()->ops.scheduled_restart_at));
  if (at.empty()) co_return false;
  const auto store = port->config_store();
  // Tested before the time is, so an unbound store is reported on each check while a restart time
  // is configured, not just in the restart minute.
  if (!store) {
    BRENVO_LOG_WARN(kRestartTarget)
        .field("at", at)
        .msg("scheduled restart: config store not bound; refusing to fire (fail-closed)");
    co_return false;
  }
  // Read once and used for both decisions and the marker. A check stamped 03:30:59 that gets the
  // write lock at 03:31:05 still counts as due, and a wait past midnight does not change the date
  // written.
  const LocalStamp stamp = port->now();
  // A first test without the lock, so that the many checks that are not due never wait for
  // configuration writers.
  if (!due_now(at, *handle->snapshot(), stamp)) co_return false;
  const std::string today = date_text(stamp);

  // The marker is one more configuration write: under the write lock from its snapshot to its
  // swap, so that it neither saves an older snapshot over a management write that has saved and
  // not yet swapped, nor is overwritten by one.
  std::uint64_t version = 0;
  {
    auto guard = co_await config_store::config_write_lock();
    // A fresh snapshot, tested again: while this check waited for the lock, another write may have
    // moved or cleared the restart time, or set today's marker.
    const auto current = handle->snapshot();
    at = std::string(text::trim(current->ops.scheduled_restart_at));
    if (at.empty() || !due_now(at, *current, stamp)) co_return false;
    // The change goes into a copy, since the snapshot is shared with its other readers.
    auto next = std::make_shared<config::GatewayConfig>(*current);
    next->ops.last_restart_date = today;
    auto joined = co_await async::spawn_blocking(
        save_marker_job(store, next), async::JoinFailure::task(ErrorKind::StorageError, "scheduled restart save"));
    const Result<void> saved = flatten(std::move(joined));
    // The live configuration is still unswapped here, so after a failed save its marker is
    // unchanged and a later check within the same minute tries again.
    if (!saved) {
      BRENVO_LOG_WARN(kRestartTarget)
          .field("error", saved.error().to_string())
          .field("at", at)
          .msg("scheduled restart: date marker not persisted; restart withheld");
      co_return false;
    }
    // Swapped only after the save succeeded. From here on, a second check in the same minute sees
    // today's marker and does not fire.
    version = handle->replace(*next);
  }

  if (const auto log = port->audit_log()) {
    auto joined = co_await async::spawn_blocking(
        audit_restart_job(log), async::JoinFailure::task(ErrorKind::StorageError, "scheduled restart audit"));
    const Result<void> appended = flatten(std::move(joined));
    // Only a warning: the marker is already saved, so returning here would lose today's restart.
    if (!appended) {
      BRENVO_LOG_WARN(kRestartTarget)
          .field("error", appended.error().to_string())
          .msg("scheduled restart: persistent audit record failed");
    }
  }
  BRENVO_LOG_INFO(kRestartTarget)
      .field("at", at)
      .field("date", today)
      .field("config_version", version)
      .msg("scheduled restart: graceful shutdown requested");
  port->request_restart();
  co_return true;
}

// A period above one minute can step over the configured time: with 90 s, checks at 03:29:40 and
// 03:31:10 both miss 03:30, and that day has no restart.
std::chrono::milliseconds scheduled_restart_period() {
  return env_ms("BRENVO_SCHEDULED_RESTART_TICK_MS").value_or(kScheduledRestartPeriod);
}

namespace {
boost::asio::awaitable<void> scheduled_restart_task(std::shared_ptr<const ScheduledRestartPort> port,
                                                    std::chrono::milliseconds period) {
  async::Interval ticks(co_await boost::asio::this_coro::executor, period, async::FirstTick::immediate,
                        async::MissedTicks::burst);
  for (;;) {
    co_await ticks.tick();
    // Awaited inside the loop, so checks of one task never overlap, even when a save or the lock
    // takes longer than the period.
    co_await scheduled_restart_check(port);
  }
}
}  // namespace

// The port moves into a shared constant object that the task holds for its whole life. The task is
// bound to the returned handle by the abort-on-drop setting, so the caller must keep the handle
// for as long as checks are wanted.
async::TaskHandle spawn_scheduled_restart(const boost::asio::any_io_executor& executor, ScheduledRestartPort port,
                                          std::chrono::milliseconds period) {
  return async::spawn(executor,
                      scheduled_restart_task(std::make_shared<const ScheduledRestartPort>(std::move(port)), period),
                      async::OnDrop::abort);
}

}  // namespace brenvo::scheduler
