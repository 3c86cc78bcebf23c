// Start-up steps of the update module, logged under the bootstrap's target.
#include "daemon/bootstrap/ota_wiring.hpp"

#include "daemon/bootstrap/log_target.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/ota/manager.hpp"

namespace brenvo::bootstrap {

// Takes the update module through a start. The attempt marker replaces the last run's health with
// false, and the value read before that is what the boot decision needs later, so this step
// belongs ahead of the hook. The healthy marker sets the flag to true again; a run that ends
// without it leaves false for the next start. Failed marker writes and an unusable key are only
// logged, while the boot decision hands its error to whoever awaits it.
bool ota_mark_attempt(const std::filesystem::path& dir) {
  // Must stay ahead of the write, which would replace the earlier run's answer with false.
  const bool previous_healthy = ota::read_boot_marker(dir);
  if (auto written = ota::write_boot_marker(dir, false); !written) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", written.error())
        .field("root", dir.string())
        .msg("bootstrap: [WARN] ota boot marker (attempt) not written; crash detection degrades "
             "until the next successful write");
  }
  return previous_healthy;
}

void ota_mark_healthy(const std::filesystem::path& dir) {
  if (auto written = ota::write_boot_marker(dir, true); !written) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", written.error())
        .field("root", dir.string())
        .msg("bootstrap: [WARN] ota boot marker (healthy) not written; the next start may treat "
             "this run as unconfirmed");
  }
}

void wire_ota_manager(DaemonShared& shared, const config::OtaSection& ota,
                      const std::filesystem::path& dir) {
  if (!ota::is_ready(ota)) {
    BRENVO_LOG_INFO(kTarget, "bootstrap: [gateway.ota] not ready; OTA runtime not wired");
    return;
  }
  auto manager = ota::boot_signing_key(ota, dir);
  if (!manager) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", manager.error())
        .msg("bootstrap: [WARN] ota signing_key_b64 is not a usable Ed25519 public key; OTA "
             "runtime not wired (upgrade checks skipped)");
    return;
  }
  // Reached only with ready settings and a usable key; both early returns leave the shared state
  // untouched.
  shared.set_ota_manager(*manager);
  BRENVO_LOG_INFO(kTarget)
      .field("root", dir.string())
      .field("current_ota_version", ota.current_version)
      .field("manifest_url", ota::manifest_endpoint(ota).value_or(std::string()))
      .msg("bootstrap: ota manager wired (persistent file store)");
}

namespace {

boost::asio::awaitable<Result<OtaBootOutcome>> ota_boot_commit_hook(
    std::shared_ptr<ota::OtaManager> manager, bool previous_healthy) {
  auto decided = co_await ota::boot_decide(manager, previous_healthy);
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  // Stays NoPending with an empty version when the decision is neither a promotion nor a rollback.
  OtaBootOutcome out;
  if (const auto* p = std::get_if<ota::BootPromoted>(&*decided)) {
    out.kind = OtaBootOutcome::Kind::Promoted;
    out.version = std::to_string(p->version);
  } else if (const auto* r = std::get_if<ota::BootRolledBack>(&*decided)) {
    out.kind = OtaBootOutcome::Kind::RolledBack;
    out.version = std::to_string(r->version);
  }
  co_return out;
}

}  // namespace

OtaBootHook make_ota_boot_commit_hook(std::shared_ptr<ota::OtaManager> manager, bool previous_healthy) {
  // The empty std::function throws when called, so a caller has to test it first.
  if (!manager) return {};
  // The coroutine takes its arguments by value, so a started decision does not depend on this
  // lambda staying alive.
  return [manager, previous_healthy]() { return ota_boot_commit_hook(manager, previous_healthy); };
}

}  // namespace brenvo::bootstrap
