// Control plane start-up.
#include "daemon/control/writes/startup.hpp"

#include "daemon/common/async/blocking.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::ctrl {

namespace {

// Opens the ledger in a job that owns its path, folds a failed job and a failed open into one
// result, and goes on to build the control plane in both cases, with the ledger or with a null
// pointer.
std::function<Result<std::shared_ptr<ControlLedger>>()> open_ledger_job(std::filesystem::path path) {
  return [path = std::move(path)] { return ControlLedger::open(path); };
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<ControlPlane>> start_control_plane(std::filesystem::path db_path,
                                                                          AuditSource audit) {
  auto joined = co_await async::spawn_blocking(open_ledger_job(db_path),
                                               async::JoinFailure::task(ErrorKind::StorageError, "control ledger"));
  std::shared_ptr<ControlLedger> ledger;
  // Two results are nested here: an outer error means the job itself did not complete, an inner
  // one that the open was refused. Flattened, both reach the same warning below and leave `ledger`
  // null.
  Result<std::shared_ptr<ControlLedger>> opened =
      joined ? std::move(*joined) : Result<std::shared_ptr<ControlLedger>>(std::unexpected(joined.error()));
  if (opened) {
    ledger = std::move(*opened);
    BRENVO_LOG_INFO(kStartupTarget, "bootstrap: control ledger opened");
  } else {
    BRENVO_LOG_WARN(kStartupTarget)
        .field("error", opened.error())
        .msg("bootstrap: [WARN] control ledger unavailable; control endpoints will return 503");
  }
  co_return ControlPlane::create(std::move(audit), std::move(ledger));
}

}  // namespace brenvo::ctrl
