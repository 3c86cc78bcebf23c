// The road of every configuration write: the process-wide write lock, the two commit pipelines
// (save in one transaction off the io threads, then swap with config_version + 1), and the
// record of every refusal, failure and commit in the journal and the audit log.
#pragma once

#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/common/async/mutex.hpp"
#include "daemon/mgmt/core/device_records.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"

namespace brenvo::mgmt {

// One audit append as a job for the blocking pool, of something already done or refused: kept by
// the log while brenvo.db's lock is held past the wait, and written once it is free
// (AuditLog::append_or_hold). Built outside coroutines: g++ 12 mishandles lambdas with
// init-captures made inside one.
//
// A request waits for the record only a moment: a lock held longer is another program's, and the
// record is then kept and written by the server's next look at the kept records (each second, with
// the full record wait), or filed by the stop.
inline constexpr std::chrono::milliseconds kRequestRecordWait{1000};
std::function<Result<void>()> kept_audit_job(std::shared_ptr<brenvo::audit::AuditLog> log, std::string actor,
                                             brenvo::audit::AuditEventType kind, std::string outcome,
                                             std::string detail);

// Held from the snapshot a writer changes until its commit; versions are handed out in commit
// order. An asynchronous lock: waiting writers hold no thread. It is the configuration store's
// one write lock, which writers outside the management server take as well.
boost::asio::awaitable<async::AsyncMutex::Guard> config_write_lock();

// Saves (when a store is bound), swaps and records; the new version, or the finished error reply.
// Publishes no event.
boost::asio::awaitable<std::expected<std::uint64_t, Response>> persist_config_and_reply(
    std::shared_ptr<MgmtState> state, config::GatewayConfig next, std::string actor, OpsAction action,
    std::string summary);

// The same for a change that also removes the records of devices it keeps under their ids, or puts
// records back (RecordChanges), in the save's own transaction; `removed_records`, when given,
// receives the records the commit removed.
boost::asio::awaitable<std::expected<std::uint64_t, Response>> persist_config_with_records(
    std::shared_ptr<MgmtState> state, config::GatewayConfig next, std::string actor, OpsAction action,
    std::string summary, RecordChanges changes, DeviceRecords* removed_records);

// Trimmed reason, or "控制台操作" when blank.
std::string reason_or_default(std::string_view reason);

// The journal entry and, when an audit log is bound, the audit record. Never fails its caller. A
// refusal of permission (authorized false, outcome "denied") is recorded the first time in a minute
// for its actor and action; the others are counted (MgmtState::refused_writes) and recorded as one
// audit row once the minute is over.
boost::asio::awaitable<void> write_audit_record(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                mgmt::OpsAction action, bool authorized, std::string outcome,
                                                std::string detail);

// The device and point writers' pipeline: refuses without a store, publishes DeviceChanged, and
// answers {"accepted":true,"config_version":"…","device_id":…[,"point_id":…]}.
boost::asio::awaitable<mgmt::Response> persist_and_reply(std::shared_ptr<mgmt::MgmtState> state,
                                                         config::GatewayConfig next, std::string actor,
                                                         mgmt::OpsAction action, std::string summary,
                                                         std::string device_id,
                                                         std::optional<std::string> point_id);

}  // namespace brenvo::mgmt
