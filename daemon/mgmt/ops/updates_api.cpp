// The update check and apply routes over the update manager.
#include "daemon/mgmt/ops/updates_api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/ops/validation.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/ota/manager.hpp"

namespace brenvo::mgmt::ops {

namespace {

// Answers whether a newer version exists and, on request, runs the download and staging once. Both
// handlers first take the settings and the manager; if either is not ready they reply 200 with a
// reason instead of an error. The check fetches the manifest and reads the pending slot without
// downloading the update, while the apply looks at the slot, runs the pipeline if it is empty and
// looks again. Access to the manager's state and store here happens under its lock, taken anew for
// each step. Installing is left to the host installer after a restart.
constexpr std::string_view kNotReady =
    "系统更新尚未就绪：在线更新未启用，请重启网关或在配置中开启 OTA 后重试。";
constexpr std::string_view kNothingPending = "当前没有待安装的新版本。";

// Taken once per request so that one reply rests on one set of settings. The handlers dereference
// endpoint only after seeing usable as true, so they rely on is_ready refusing settings that have
// no endpoint.
struct UpdateSettings {
  config::OtaSection ota;
  std::optional<std::string> endpoint;
  bool usable = false;
};

UpdateSettings update_settings(const mgmt::MgmtState& state) {
  UpdateSettings s;
  s.ota = state.shared()->config_snapshot()->gateway.ota;
  s.endpoint = ota::manifest_endpoint(s.ota);
  s.usable = ota::is_ready(s.ota);
  return s;
}

// Builds the same members for each outcome, with null where a version is unknown, so clients need
// not test for missing keys. ota_version is the manager's running version, a different thing from
// kReleaseVersion.
nlohmann::json check_reply(const UpdateSettings& s, bool supported, bool available,
                           std::optional<std::string> available_version,
                           std::optional<std::string> ota_version, std::string reason) {
  nlohmann::json out = nlohmann::json::object();
  out["available_version"] = available_version ? nlohmann::json(*available_version) : nullptr;
  out["check_supported"] = supported;
  out["current_version"] = kReleaseVersion;
  out["ota_current_version"] = ota_version ? nlohmann::json(*ota_version) : nullptr;
  out["reason"] = std::move(reason);
  out["source"] = unconfigured_default(s.endpoint);
  out["source_configured"] = s.endpoint.has_value();
  // The three staging members are constants here; a version that is already downloaded shows up
  // through available_version and reason.
  out["staging"] = false;
  out["staging_size"] = nullptr;
  out["staging_version"] = nullptr;
  out["update_available"] = available;
  return out;
}

// accepted says that a version waits in the pending slot, and target names it. applied stays false
// on each path because this process does not replace its own binary.
nlohmann::json apply_reply(bool supported, bool accepted, std::string reason, std::string source,
                           bool source_configured, std::optional<std::string> target) {
  nlohmann::json out = nlohmann::json::object();
  out["accepted"] = accepted;
  out["applied"] = false;
  out["current_version"] = kReleaseVersion;
  out["reason"] = std::move(reason);
  out["source"] = std::move(source);
  out["source_configured"] = source_configured;
  out["supported"] = supported;
  out["target_version"] = target ? nlohmann::json(*target) : nullptr;
  return out;
}

std::string accepted_reason(std::string_view version) {
  return fmt::format(
      "新版本 {} 已下载并通过验签，重启网关后由宿主安装器完成替换；本进程不做二进制替换，因此 applied 恒为 false。",
      version);
}

// Why an apply that ran the pipeline found no pending version afterwards.
std::string not_staged_detail(const ota::DownloadOutcome& outcome) {
  // A failure carries its text into the audit record; the reply's wording for the same outcome
  // comes from not_staged_reason, so a new outcome type needs a branch in both.
  if (const auto* failed = std::get_if<ota::OutcomeFailed>(&outcome)) {
    return fmt::format("update download or check failed; nothing staged: {}", failed->text);
  }
  if (const auto* none = std::get_if<ota::OutcomeNoUpdate>(&outcome)) {
    return fmt::format("no update staged: {}", text::is_blank(none->notice) ? "the source offers none" : none->notice);
  }
  // Reached when the outcome is neither a failure nor "no update", yet the slot read afterwards
  // gave no usable version.
  return "no update staged: no pending version found after the update pipeline ran";
}

// The reply's reason when nothing was staged: what the pipeline found, not a guess.
std::string not_staged_reason(const ota::DownloadOutcome& outcome) {
  if (const auto* failed = std::get_if<ota::OutcomeFailed>(&outcome)) {
    return fmt::format("升级包下载或验签失败（{}），未写入待安装版本；请稍后重试。", failed->text);
  }
  if (const auto* none = std::get_if<ota::OutcomeNoUpdate>(&outcome)) {
    return text::is_blank(none->notice) ? std::string(kNothingPending) : none->notice;
  }
  return fmt::format("{}（更新流程结束后未找到待安装版本）", kNothingPending);
}

// The pending version under the manager's lock; none for a blank one or a read failure.
boost::asio::awaitable<std::optional<std::string>> pending_under_lock(std::shared_ptr<ota::OtaManager> manager) {
  // The guard lives until the coroutine returns, so the lock covers the whole store read and is
  // free again when the caller resumes.
  auto guard = co_await manager->lock();
  auto pending = co_await ota::pending_version(*manager->state().store);
  // Three separate cases end as "none": the read failed, the slot is empty, or it holds blank
  // text.
  if (!pending || !*pending || text::is_blank(**pending)) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(**pending);
}

}  // namespace

std::string format_size(std::string_view text) {
  // The size comes as text; surrounding blanks are dropped, and anything that is not an unsigned
  // decimal number gives the "size unknown" wording.
  const auto n = text::parse_int<std::uint64_t>(text::trim(text), 10);
  if (!n) return "大小未知";
  // Units step at 1024: 1023 gives "1023 B", 2048 gives "2 KB" and 5242880 gives "5.0 MB".
  // Kilobytes are rounded to whole numbers, so 1048575 shows as "1024 KB".
  if (*n < 1024) return fmt::format("{} B", *n);
  if (*n < 1048576) return fmt::format("{:.0f} KB", static_cast<double>(*n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(*n) / 1048576.0);
}

// Keeps the replies' source member a string even when no endpoint exists; source_configured is
// what tells a real endpoint from this word.
std::string unconfigured_default(const std::optional<std::string>& source) {
  return source ? *source : std::string("unconfigured");
}

boost::asio::awaitable<mgmt::Response> check_update(std::shared_ptr<mgmt::MgmtState> state,
                                                    mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto refusal = rbac::require(*principal, auth_jwt::Permission::OpsLogsRead)) {
    co_return rbac::auth_error_response(*refusal);
  }
  const UpdateSettings s = update_settings(*state);
  // Not ready is an ordinary answer: status 200 with check_supported false, and no network access
  // is made.
  if (!s.usable) co_return mgmt::json_response(200, check_reply(s, false, false, std::nullopt, std::nullopt, std::string(kNotReady)));
  const std::shared_ptr<ota::OtaManager> manager = state->shared()->ota_manager();
  if (!manager) {
    co_return mgmt::json_response(200, check_reply(s, false, false, std::nullopt, std::nullopt,
        fmt::format("已配置升级源 {}，但更新运行期尚未就绪（签名公钥无法解析或装配失败），请重启网关后重试。", *s.endpoint)));
  }
  // Holders for results assigned inside the lock scopes below. The empty error is replaced by the
  // fetch before anything reads it.
  std::expected<ota::ManifestFetch, std::string> fetched = std::unexpected(std::string());
  std::string running;
  Result<std::optional<std::string>> pending = std::optional<std::string>{};
  {
    // Each block gives the lock up at its closing brace, so other work on the manager can run
    // between the steps. The three results are therefore not one atomic picture of the manager.
    auto guard = co_await manager->lock();
    fetched = co_await ota::fetch_manifest(manager->state(), *s.endpoint);
  }
  {
    auto guard = co_await manager->lock();
    running = std::to_string(manager->state().running_version);
  }
  {
    auto guard = co_await manager->lock();
    pending = co_await ota::pending_version(*manager->state().store);
  }
  bool available = false;
  std::optional<std::string> version;
  std::string reason;
  // This reason survives only if the source offers nothing: an offer below overwrites it, and the
  // other branch leaves it alone when the slot could not be read.
  if (!pending) {
    reason = fmt::format("已配置升级源 {}，但读取本机更新状态失败（{}），暂时无法判定待安装版本。", *s.endpoint,
                         pending.error().to_string());
  }
  // Null both for a failed fetch and for a fetch without an update; the else branch tells the two
  // apart. An offer wins over whatever the pending slot holds.
  const ota::FetchUpdate* offer = fetched ? std::get_if<ota::FetchUpdate>(&*fetched) : nullptr;
  if (offer != nullptr) {
    available = true;
    version = std::to_string(offer->manifest.version);
    reason = fmt::format("发现新版本 {}（约 {}），点击「开始更新」后才会下载并安装。", *version,
                         format_size(std::to_string(offer->manifest.size)));
  } else {
    // The prefix says what the online check found, and the local slot decides the rest. A failed
    // fetch with version 7 pending still reports 7 as available, after the failure text.
    std::string prefix;
    const ota::FetchNoUpdate* none = fetched ? std::get_if<ota::FetchNoUpdate>(&*fetched) : nullptr;
    if (!fetched) {
      prefix = fmt::format("在线检查失败（{}），以下为上次检查结果：", fetched.error());
    } else if (none != nullptr) {
      prefix = text::is_blank(none->notice) ? std::string(kNothingPending) : none->notice;
    }
    if (pending) {
      if (*pending) {
        available = true;
        version = **pending;
        reason = fmt::format("{}新版本 {} 已下载并通过验签，重启网关后由宿主安装器完成替换。", prefix, **pending);
      } else if (none != nullptr) {
        // The prefix already says that there is nothing new, so kNothingPending is not appended a
        // second time. After a failed fetch the branch below does append it.
        reason = prefix;
      } else {
        reason = fmt::format("{}{}", prefix, kNothingPending);
      }
    }
  }
  co_return mgmt::json_response(200, check_reply(s, true, available, version, running, std::move(reason)));
}

boost::asio::awaitable<mgmt::Response> apply_update_route(std::shared_ptr<mgmt::MgmtState> state,
                                                          mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  // The body is copied so that apply_update owns its arguments and does not depend on the request.
  // The permission is checked there rather than here, which puts a refusal into the audit under
  // the caller's name.
  std::string body = request.body;
  mgmt::Response reply = co_await apply_update(std::move(state), std::move(*principal), std::move(body));
  co_return reply;
}

boost::asio::awaitable<mgmt::Response> apply_update(std::shared_ptr<mgmt::MgmtState> state,
                                                    rbac::Principal principal, std::string body) {
  const std::string actor = principal.sub;
  if (auto refusal = rbac::require(principal, auth_jwt::Permission::OpsCollectors)) {
    co_await mgmt::write_audit_record(state, actor, mgmt::OpsAction::update_apply, false, "denied",
                                          refusal->to_string());
    co_return rbac::auth_error_response(*refusal);
  }
  // Anything but an object is refused, while an empty object passes, since none of the three
  // fields is required.
  const auto doc = json::parse_value(body);
  if (!doc || !doc->is_object()) {
    mgmt::Response refused = co_await validation_error(state, actor, mgmt::OpsAction::update_apply,
                                                       "body must be a JSON object");
    co_return refused;
  }
  // nlohmann's object keeps its members in ascending byte order.
  for (const auto& [name, value] : doc->items()) {
    // The first unknown name ends the loop, so the message depends on name order: a body with both
    // "zeta" and "alpha" is refused over "alpha".
    if (name != "reason" && name != "note" && name != "confirm") {
      mgmt::Response refused = co_await validation_error(
          state, actor, mgmt::OpsAction::update_apply,
          fmt::format("unknown field {}; allowed fields: reason | note | confirm", text::quote(name)));
      co_return refused;
    }
  }
  const UpdateSettings s = update_settings(*state);
  const std::shared_ptr<ota::OtaManager> manager = state->shared()->ota_manager();
  const std::string source = unconfigured_default(s.endpoint);
  // Nothing has been downloaded at this point, and the attempt is still audited. The reply is 200
  // with supported and accepted both false.
  if (!s.usable || !manager) {
    co_await mgmt::write_audit_record(
        state, actor, mgmt::OpsAction::update_apply, true, "not_implemented",
        fmt::format("update apply requested but no staged update is available (source: {}); no update "
                    "downloaded or applied",
                    source));
    co_return mgmt::json_response(200, apply_reply(false, false, std::string(kNotReady), source,
                                                   !s.usable ? s.endpoint.has_value() : true, std::nullopt));
  }
  // A version already waiting is accepted as it stands, so repeating the request does not start
  // another download.
  const std::optional<std::string> before = co_await pending_under_lock(manager);
  if (before) {
    co_await mgmt::write_audit_record(
        state, actor, mgmt::OpsAction::update_apply, true, "accepted",
        fmt::format("update {} accepted; staged in the pending slot, will be installed by the host "
                    "installer after restart (no in-process binary replacement)",
                    *before));
    co_return mgmt::json_response(200, apply_reply(true, true, accepted_reason(*before), source, true, *before));
  }
  const ota::DownloadOutcome outcome = co_await ota::OtaManager::download_and_stage(manager, *s.endpoint);
  // The slot, not the pipeline's outcome, decides acceptance. The lock is not held from the first
  // look to this one, so a version staged by another request in between is reported as well.
  const std::optional<std::string> after = co_await pending_under_lock(manager);
  if (after) {
    co_await mgmt::write_audit_record(
        state, actor, mgmt::OpsAction::update_apply, true, "accepted",
        fmt::format("update {} downloaded on demand and staged after user clicked 开始更新; will be "
                    "installed by the host installer after restart (no in-process binary replacement)",
                    *after));
    co_return mgmt::json_response(200, apply_reply(true, true, accepted_reason(*after), source, true, *after));
  }
  // outcome is used only from here on, to explain the empty slot: once in English for the audit
  // and once in the reply's language.
  co_await mgmt::write_audit_record(state, actor, mgmt::OpsAction::update_apply, true, "failed",
                                        not_staged_detail(outcome));
  co_return mgmt::json_response(200, apply_reply(true, false, not_staged_reason(outcome), source, true, std::nullopt));
}

}  // namespace brenvo::mgmt::ops
