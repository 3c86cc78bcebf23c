// The self-check report of GET /api/diagnostics/selfcheck: read-only but for a short-lived probe
// file beside the configuration file.
#include "daemon/mgmt/ops/selfcheck.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "daemon/alarm/registry.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/scheduler/scheduler.hpp"

namespace brenvo::mgmt::ops {

namespace {

namespace fs = std::filesystem;

// Milliseconds since the epoch as decimal text; "0" for a clock set before it.
std::string selfcheck_ms_text() {
  // The clock is read once and the value clamped, so a negative reading such as -5 gives "0"
  // rather than a signed text. probe_writable also builds its file name from this text, which
  // therefore holds digits alone.
  const auto ms = clock::system_clock()->now_ms();
  return std::to_string(ms > 0 ? ms : 0);
}

// Gives the checks one common shape. selfcheck_report reads "ok" back as a boolean from each
// entry, so a new check should be built here too; what goes into detail is free.
nlohmann::json selfcheck_item(std::string_view name, bool ok, nlohmann::json detail) {
  return nlohmann::json{{"detail", std::move(detail)}, {"name", name}, {"ok", ok}};
}

// Writes "ok" to a probe file in the configuration file's folder and removes it again. A link
// planted under the probe name is not followed: the probe then counts as failed.
bool probe_writable(const fs::path& config_path) {
  // A bare file name such as "config.toml" has an empty parent path, which would put the probe in
  // the root folder once joined with a slash; "." keeps it in the working directory.
  fs::path dir = config_path.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path probe = dir / fmt::format(".selfcheck-probe-{}", selfcheck_ms_text());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ssize_t n = 0;
  // A write interrupted by a signal before it stored anything is simply repeated; any other
  // failure ends the loop with n at -1.
  do {
    n = ::write(fd, "ok", 2);
  } while (n < 0 && errno == EINTR);
  // Some file systems report a failed write at close, so its result counts towards the verdict.
  // The probe is removed whatever the write and close gave, and a failed removal does not change
  // the answer.
  const bool closed = ::close(fd) == 0;
  std::error_code ignored;
  fs::remove(probe, ignored);
  return n == 2 && closed;
}

nlohmann::json config_writable_check(const mgmt::MgmtState& state) {
  const auto path = state.config_path();
  // Without a bound path there is nothing to probe: the entry fails and "probe" is null, which
  // tells this case apart from a probe that ran and gave false.
  if (!path) return selfcheck_item("config_writable", false, {{"config_path_bound", false}, {"probe", nullptr}});
  const bool probe = probe_writable(*path);
  return selfcheck_item("config_writable", probe, {{"config_path_bound", true}, {"probe", probe}});
}

nlohmann::json scheduler_check(const bootstrap::DaemonShared& shared, const config::GatewayConfig& config) {
  // The set holds views into config.points, so config must outlive it. Duplicates collapse: points
  // on devices a, a and b count as two groups.
  std::set<std::string_view> devices;
  for (const auto& point : config.points) devices.insert(point.device_id);
  nlohmann::json groups = nlohmann::json::array();
  // The callback returns false for a null scheduler, leaving groups empty. A group without
  // statistics is left out of the list but does not change running.
  const bool running = shared.read_scheduler([&](const scheduler::Scheduler* scheduler) {
    if (!scheduler) return false;
    for (const auto& name : scheduler->group_names()) {
      if (auto group = scheduler_check_detail(*scheduler, name)) groups.push_back(std::move(*group));
    }
    return true;
  });
  const std::size_t configured = devices.size();
  // An idle scheduler is a failure only when points are configured: 0 devices passes either way, 2
  // devices pass only with a scheduler present.
  const bool ok = configured == 0 || running;
  const char* text = configured == 0 ? "未配置采集点位（无需采集）"
                     : running       ? "采集调度运行正常"
                                     : "采集组已配置但调度器未运行（真实故障）";
  return selfcheck_item("scheduler", ok,
                        {{"configured_group_count", configured},
                         {"detail", text},
                         {"groups", std::move(groups)},
                         {"running", running}});
}

nlohmann::json alarm_check(const bootstrap::DaemonShared& shared, const config::GatewayConfig& config) {
  // A configuration without an alarms section counts as 0 rules, and a missing registry as 0
  // records. The entry is informative: ok is fixed at true, so it cannot turn the whole report
  // false.
  const std::size_t rules = config.alarms ? config.alarms->rules.size() : 0;
  const auto& registry = shared.alert_registry();
  const std::size_t records = registry ? registry->size() : 0;
  return selfcheck_item("alarm_engine", true, {{"records", records}, {"rules", rules}});
}

nlohmann::json audit_check(const bootstrap::DaemonShared& shared) {
  const bool mounted = shared.audit_log() != nullptr;
  return selfcheck_item("audit_logger", mounted, {{"mounted", mounted}});
}

nlohmann::json clock_check() {
  // Takes its own clock reading, so now_ms may differ slightly from the report's checked_at.
  const bool ok = clock::system_clock()->now_ms() >= 0;
  return selfcheck_item("clock", ok, {{"now_ms", selfcheck_ms_text()}});
}

// The probe touches the disk: the report is built on the blocking pool.
std::function<nlohmann::json()> selfcheck_job(std::shared_ptr<mgmt::MgmtState> state,
                                              std::shared_ptr<const config::GatewayConfig> config) {
  // The job owns both pointers, so the state and the configuration stay alive on the pool thread
  // for as long as the report needs them.
  return [state = std::move(state), config = std::move(config)] { return selfcheck_report(*state, *config); };
}

}  // namespace

std::optional<nlohmann::json> scheduler_check_detail(const scheduler::Scheduler& scheduler, std::string_view group) {
  const auto stats = scheduler.group_stats(group);
  if (!stats) return std::nullopt;
  return nlohmann::json{{"errors", stats->failures()}, {"group", group}, {"samples", stats->samples()}};
}

nlohmann::json selfcheck_report(const mgmt::MgmtState& state, const config::GatewayConfig& config) {
  const auto& shared = *state.shared();
  nlohmann::json checks = nlohmann::json::array();
  checks.push_back(config_writable_check(state));
  checks.push_back(scheduler_check(shared, config));
  checks.push_back(alarm_check(shared, config));
  checks.push_back(audit_check(shared));
  checks.push_back(clock_check());
  bool ok = true;
  // One failed check makes the whole report false, yet the full list is still returned so the
  // reader sees which one it was.
  for (const auto& check : checks) ok = ok && check["ok"].get<bool>();
  return nlohmann::json{{"checked_at", selfcheck_ms_text()}, {"checks", std::move(checks)}, {"ok", ok}};
}

boost::asio::awaitable<mgmt::Response> selfcheck(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::OpsLogsRead)) {
    co_return rbac::auth_error_response(*denied);
  }
  auto config = state->shared()->config_snapshot();
  // With no configuration loaded the report is built on a default one instead of failing, since
  // selfcheck_report takes a reference and needs an object.
  if (!config) config = std::make_shared<const config::GatewayConfig>();
  auto report = co_await async::spawn_blocking(selfcheck_job(state, std::move(config)),
                                               async::JoinFailure::task(ErrorKind::StorageError, "selfcheck"));
  // This covers a job that could not be completed. Failed checks are a normal result and go out
  // with status 200 and "ok" false.
  if (!report) co_return mgmt::internal_error_response(report.error().to_string());
  co_return mgmt::json_response(200, *report);
}

}  // namespace brenvo::mgmt::ops
