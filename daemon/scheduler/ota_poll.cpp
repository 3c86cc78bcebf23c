// The update poll task: the gate line at start, then one update cycle per configured period.
#include "daemon/scheduler/ota_poll.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/env_ms.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/ota/manager.hpp"
#include "daemon/ota/manifest.hpp"

namespace brenvo::scheduler {

namespace {

// Runs an endless loop that sleeps for one period, then has the shared update manager download and
// stage what the manifest offers. Settings come from a new snapshot each time, so a reload takes
// effect without restarting the task. The one thing remembered between cycles is the key text last
// handed to the manager, which must hold the parsed key before a download starts. Missing settings
// or a reported failure end just that cycle, and the loop goes on to its next wait. The gate at
// the start only logs and holds nothing back.
constexpr std::string_view kOtaPollTarget = "daemon::scheduler::ota_poll";

// A timer further out than this would overflow the clock; nobody waits a century for an update.
constexpr std::uint64_t kMaxPeriodSecs = 100ull * 365 * 24 * 3600;

// An absent key and one of white space both come out empty, so callers have a single case to test.
std::string trimmed_key(const config::OtaSection& ota) {
  return std::string(text::trim(ota.signing_key_b64.value_or(std::string())));
}

void log_outcome(const ota::DownloadOutcome& outcome, const std::string& endpoint) {
  if (const auto* none = std::get_if<ota::OutcomeNoUpdate>(&outcome)) {
    BRENVO_LOG_INFO(kOtaPollTarget).field("reason", none->notice).msg("ota: no update available (authoritative empty state)");
  } else if (const auto* staged = std::get_if<ota::OutcomeAlreadyStaged>(&outcome)) {
    BRENVO_LOG_INFO(kOtaPollTarget)
        .field("version", staged->pending_version)
        .msg("ota: a pending version is already staged; skipping");
  } else if (const auto* fresh = std::get_if<ota::OutcomeStaged>(&outcome)) {
    BRENVO_LOG_INFO(kOtaPollTarget)
        .field("version", fresh->version)
        .msg("ota: new version staged to pending slot (restart required to apply)");
  } else {
    // The last branch relies on OutcomeFailed being the one alternative left: std::get throws for
    // any other, so a new outcome needs its own branch above.
    BRENVO_LOG_WARN(kOtaPollTarget)
        .field("url", endpoint)
        .field("reason", std::get<ota::OutcomeFailed>(outcome).text)
        .msg("ota: upgrade check failed (running version unaffected)");
  }
}

boost::asio::awaitable<void> ota_poll_task(std::shared_ptr<const OtaPollPort> port,
                                           std::optional<std::chrono::milliseconds> override_period) {
  if (const auto snapshot = port->config()) ota_poll_gate(snapshot->gateway.ota);
  OtaPollState state;
  for (;;) {
    // Worked out again before each wait, so a changed interval counts from the next wait on, not
    // during the one in progress. Without a snapshot the defaults of an empty section apply.
    std::chrono::milliseconds period = ota_poll_period(config::OtaSection{}, override_period);
    if (const auto snapshot = port->config()) period = ota_poll_period(snapshot->gateway.ota, override_period);
    co_await async::sleep_for(period);
    co_await ota_poll_cycle(*port, state);
  }
}

}  // namespace

void ota_poll_gate(const config::OtaSection& ota) {
  if (!ota.enabled) {
    BRENVO_LOG_INFO(kOtaPollTarget, "ota: disabled ([gateway.ota].enabled = false); no upgrade checks");
    return;
  }
  const auto endpoint = ota::manifest_endpoint(ota);
  if (!endpoint || trimmed_key(ota).empty()) {
    BRENVO_LOG_WARN(kOtaPollTarget,
                    "ota: OTA 未就绪，跳过升级检查；如需启用，请在 [gateway.ota] 中设置 enabled = true、"
                    "signing_key_b64（升级签名方的 Ed25519 公钥，Base64）和 manifest_url；通过环境变量配置的部署"
                    "请设置 BRENVO_OTA_ENABLED、BRENVO_OTA_SIGNING_KEY_B64 和 BRENVO_OTA_MANIFEST_URL；"
                    "poll_interval_secs 可选，默认 3600。");
    return;
  }
  BRENVO_LOG_INFO(kOtaPollTarget)
      .field("url", *endpoint)
      .field("interval_secs", std::max<std::uint64_t>(ota.poll_interval_secs, 1))
      .field("current_version", ota.current_version)
      .msg("ota: upgrade checks enabled");
}

std::chrono::milliseconds ota_poll_period(const config::OtaSection& ota,
                                          std::optional<std::chrono::milliseconds> override_period) {
  if (override_period) return *override_period;
  // An interval of 0 becomes 1 second and 3600 stays as it is. The upper bound also keeps the cast
  // to a signed count and the conversion to milliseconds in range.
  const std::uint64_t secs = std::clamp<std::uint64_t>(ota.poll_interval_secs, 1, kMaxPeriodSecs);
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::optional<std::chrono::milliseconds> ota_poll_interval_override() {
  return env_ms("BRENVO_UPDATE_POLL_INTERVAL_MS");
}

boost::asio::awaitable<void> ota_poll_cycle(const OtaPollPort& port, OtaPollState& state) {
  // One snapshot serves the whole cycle, so a reload during a wait below cannot mix an old key
  // with a new endpoint.
  const auto snapshot = port.config();
  if (!snapshot) co_return;
  const config::OtaSection ota = snapshot->gateway.ota;
  const auto endpoint = ota::manifest_endpoint(ota);
  const std::string key = trimmed_key(ota);
  // Switched off, no endpoint or a blank key: an idle cycle, and the next usable one binds afresh.
  if (!ota.enabled || !endpoint || key.empty()) {
    state.bound_key.reset();
    co_return;
  }
  // Without a manager the state is left alone, and the next cycle simply asks for it again.
  std::shared_ptr<ota::OtaManager> manager = port.manager();
  if (!manager) {
    BRENVO_LOG_WARN(kOtaPollTarget, "ota: shared OtaManager not wired; upgrade check skipped");
    co_return;
  }
  // An empty bound_key differs from every text, so the first usable cycle always binds. After that
  // the key is parsed again only when its text changes.
  if (state.bound_key != key) {
    auto parsed = ota::parse_signing_key(key);
    if (!parsed) {
      // The manager keeps its previous key; checks stop until the key is mended.
      BRENVO_LOG_WARN(kOtaPollTarget)
          .field("error", parsed.error())
          .msg("ota: signing_key_b64 is not a usable Ed25519 public key; upgrade check skipped");
      state.bound_key.reset();
      co_return;
    }
    {
      // The inner block gives the lock back before the download below is started on the same
      // manager.
      auto guard = co_await manager->lock();
      manager->state().verifying_key = *parsed;
    }
    // Recorded only once the manager holds the parsed key, so a match at the test above means the
    // key is in place.
    state.bound_key = key;
    BRENVO_LOG_INFO(kOtaPollTarget).field("url", *endpoint).msg("ota: poller bound to manifest endpoint");
  }
  std::string url = *endpoint;
  // A failed download leaves the key bound, and the next cycle goes straight to its own attempt.
  const ota::DownloadOutcome outcome = co_await ota::OtaManager::download_and_stage(manager, url);
  log_outcome(outcome, *endpoint);
}

async::TaskHandle spawn_ota_poll(const boost::asio::any_io_executor& executor, OtaPollPort port,
                                 std::optional<std::chrono::milliseconds> override_period) {
  // The port moves into shared ownership because the coroutine outlives this call and uses it in
  // every cycle.
  return async::spawn(executor,
                      ota_poll_task(std::make_shared<const OtaPollPort>(std::move(port)), override_period),
                      async::OnDrop::abort);
}

}  // namespace brenvo::scheduler
