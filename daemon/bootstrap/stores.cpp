// Legacy import, offline queue opening and shutdown flush, and the audit log mount.
#include "daemon/bootstrap/stores.hpp"

#include <system_error>

#include "daemon/audit/audit.hpp"
#include "daemon/bootstrap/log_target.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/config_store/legacy.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/tables.hpp"
#include "daemon/offline_queue/queue.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace brenvo::bootstrap {

namespace {

// The error_code overload does not throw: a path that cannot be examined counts as absent, the
// same as one that does not exist.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The separator goes before each item but the first, so "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The import copies only into tables that exist; the queue's and the control ledger's are created
// by their owners, which open the file later.
void prepare_import_targets(const fs::path& data_dir, const fs::path& db_path) {
  const bool queue = present(data_dir / "queue.db");
  const bool control = present(data_dir / "control.db");
  // With neither legacy file there is nothing to prepare, and the database is not opened here at
  // all.
  if (!queue && !control) return;
  // This connection is local to the function, so it is gone before import_legacy_databases goes on
  // to migrate_legacy over the same path.
  auto conn = sqlite::Connection::open(db_path.string());
  if (!conn) return;  // the import reports the database it cannot open
  (void)sqlite::set_busy_timeout(*conn, std::chrono::milliseconds(5000));
  // Each legacy file asks for its own tables: with queue.db alone, only the queue's are created.
  for (auto [wanted, sql] : {std::pair{queue, migrations::kCreateQueueTables},
                             std::pair{control, migrations::kCreateControlTables}}) {
    if (!wanted) continue;
    // A failure is logged and the loop goes on, so one set of tables failing does not hold back
    // the other or the import.
    if (auto r = conn->exec(sql); !r) {
      BRENVO_LOG_WARN(kTarget)
          .field("error", r.error())
          .field("path", db_path)
          .msg("bootstrap: [WARN] legacy import target tables not created; their rows stay in the legacy file");
    }
  }
}

}  // namespace

Result<std::vector<std::string>> import_legacy_databases(const fs::path& data_dir,
                                                         const fs::path& db_path) {
  prepare_import_targets(data_dir, db_path);
  auto copied = config_store::migrate_legacy(data_dir, db_path);
  if (!copied) return copied;
  // An empty list is a success that copied nothing, and it is returned without a log line.
  if (!copied->empty()) {
    BRENVO_LOG_INFO(kTarget)
        .field("tables", join(*copied, ", "))
        .msg("bootstrap: legacy databases migrated to brenvo.db");
  }
  return copied;
}

Result<std::optional<OpenedOfflineQueue>> open_offline_queue(const config::GatewayConfig& config,
                                                             const fs::path& db_path) {
  // No outlets is a success holding an empty optional, which a caller can tell apart from the
  // errors returned below.
  if (config.outlets.empty()) return std::optional<OpenedOfflineQueue>();
  auto settings = offline_queue::OfflineQueueConfig::from_gateway(config);
  // Set before validate(), so the settings checked are the ones the queue is opened with.
  settings.db_path = db_path;
  if (auto r = settings.validate(); !r) return std::unexpected(r.error());
  auto clock = clock::system_clock();
  auto queue = offline_queue::OfflineQueue::open(settings, clock);
  if (!queue) return std::unexpected(queue.error());
  BRENVO_LOG_INFO(kTarget)
      .field("db_path", db_path)
      .field("gateway_id", config.gateway.gateway_id)
      .field("outlets", config.outlets.size())
      .msg("bootstrap: offline queue opened for the north runtime (send-queue spill + replay)");
  // Both members point at the one queue, and the north runtime gets the same clock the queue was
  // opened with.
  OpenedOfflineQueue opened{*queue, NorthRuntimeDeps{clock, *queue, std::chrono::milliseconds(200)}};
  return std::optional<OpenedOfflineQueue>(std::move(opened));
}

// Built outside the coroutine: g++ 12 mishandles lambda captures made inside a coroutine body.
std::function<Result<std::uint64_t>()> flush_call(std::shared_ptr<offline_queue::OfflineQueue> queue) {
  // The callable owns a reference, so the queue outlives the flush even if the other holders let
  // go meanwhile.
  return [queue = std::move(queue)] { return queue->flush_to_disk(); };
}

asio::awaitable<void> flush_offline_queue_at_shutdown(std::shared_ptr<offline_queue::OfflineQueue> queue,
                                                      std::shared_ptr<bool> failing) {
  auto joined = co_await async::spawn_blocking(
      flush_call(std::move(queue)),
      async::JoinFailure::task(ErrorKind::StorageError, "offline queue flush"));
  // Two results are nested: this outer one tells whether the blocking task could be joined, the
  // inner one whether the flush worked. A failed join leaves `failing` alone, so it is logged on
  // every try.
  if (!joined) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", joined.error())
        .msg("bootstrap: [WARN] offline queue flush blocking task failed to join");
    co_return;
  }
  const Result<std::uint64_t>& flushed = *joined;
  // The exchange yields the flag's old value: the first failure reads false and is logged, the
  // second reads true and returns silently. Without a flag every failure is logged.
  if (!flushed) {
    // Said once for the tries of one stop; the stop counts what it could not write in the end.
    if (failing && std::exchange(*failing, true)) co_return;
    BRENVO_LOG_WARN(kTarget)
        .field("error", flushed.error())
        .msg("bootstrap: [WARN] offline queue flush failed; in-memory batches were restored into "
             "the queue and remain pending (no data dropped)");
  } else if (*flushed == 0) {
    BRENVO_LOG_INFO(kTarget, "bootstrap: offline queue empty at shutdown (nothing to flush)");
  } else {
    BRENVO_LOG_INFO(kTarget)
        .field("rows", *flushed)
        .msg("bootstrap: offline queue flushed at shutdown");
  }
}

Hook offline_queue_flush_hook(std::shared_ptr<offline_queue::OfflineQueue> queue) {
  // The flag is made once per hook, so its calls share it while another hook starts afresh. The
  // lambda only passes its captures by value to the coroutine, whose frame then holds its own
  // references and does not depend on the hook staying alive.
  return [queue, failing = std::make_shared<bool>(false)]() { return flush_offline_queue_at_shutdown(queue, failing); };
}

fs::path audit_db_path(const fs::path& config_path, const std::optional<fs::path>& data_dir) {
  if (data_dir) {
    std::error_code ec;
    // The outcome is ignored and the path is returned either way; the function has no way to
    // report a failure.
    fs::create_directories(*data_dir, ec);
    return *data_dir / "brenvo.db";
  }
  const fs::path parent = config_path.parent_path();
  // A bare file name has an empty parent, so "gateway.conf" gives "./brenvo.db", while
  // "/etc/gw/gateway.conf" gives "/etc/gw/brenvo.db".
  return (parent.empty() ? fs::path(".") : parent) / "brenvo.db";
}

void mount_audit_log(DaemonShared& shared, const fs::path& config_path,
                     const std::optional<fs::path>& data_dir,
                     std::shared_ptr<audit::AuditLog> injected) {
  // The first mount wins: a later call changes nothing, even when it brings an injected log.
  if (shared.audit_log()) return;
  if (injected) {
    shared.set_audit_log(std::move(injected));
    BRENVO_LOG_INFO(kTarget, "bootstrap: audit logger mounted (injected)");
    return;
  }
  const fs::path path = audit_db_path(config_path, data_dir);
  auto ikm = audit::deployment_secret();
  // Read before the next statement moves `ikm` away; the closing log line still needs to know
  // whether there was a secret.
  const std::string_view mode = ikm ? "deployment-bound" : "salt-only degraded";
  auto log = audit::AuditLog::open(path, std::move(ikm));
  // The slot stays empty here, so shared.audit_log() keeps returning null and a later call may try
  // again.
  if (!log) {
    BRENVO_LOG_ERROR(kTarget)
        .field("error", log.error())
        .field("path", path)
        .msg("bootstrap: [ERROR] audit logger unavailable; security audit persistence disabled");
    return;
  }
  // The records the last stop could not write come before any this run makes.
  (*log)->adopt_kept(path.parent_path() / audit::kKeptRecordsFile);
  // Published only after the kept records are adopted, so nobody can reach the log through the
  // shared state and write ahead of them.
  shared.set_audit_log(std::move(*log));
  BRENVO_LOG_INFO(kTarget)
      .field("path", path)
      .msg("bootstrap: audit logger mounted ({}; ikm={})", path.string(), mode);
}

}  // namespace brenvo::bootstrap
