// The control service: the one place every control source (API, MQTT subscriber, schedules, data
// triggers) hands a validated batch to. It writes each batch once per idempotency key through the
// southbound write port, records it in the control ledger (or in memory without one) and in the
// audit log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/time/clock.hpp"
#include "daemon/control/writes/ledger.hpp"
#include "daemon/control/writes/model.hpp"
#include "daemon/control/writes/outcome.hpp"
#include "daemon/southbound/write_port.hpp"

namespace brenvo::audit {
class AuditLog;
}

namespace brenvo::ctrl {

// A failed batch as kept in memory: its error and every command's outcome.
struct BatchFailure {
  ControlErrorKind kind = ControlErrorKind::internal;
  std::string message;
  std::vector<CommandOutcome> commands;
  bool operator==(const BatchFailure&) const = default;
};

using BatchResult = std::variant<BatchRecord, BatchFailure>;

// A key's entry without a ledger; no result while its batch is being written.
struct MemoryBatch {
  std::string fingerprint;  // of the commands claimed under the key
  std::string actor;
  std::optional<std::string> reason;
  std::uint64_t submitted_at_ns = 0;
  std::optional<BatchResult> result;
};

// The audit log in force when an entry is written (none: nothing is recorded).
using AuditSource = std::function<std::shared_ptr<audit::AuditLog>()>;

// Waits until the write port routes by every configuration version committed before the call;
// false when it does not within its bound.
using ConfigSettled = std::function<boost::asio::awaitable<bool>()>;
// How long a batch waits for the configuration committed before it to be applied: a reload takes a
// tick of the reload task and the re-planning of what changed.
inline constexpr std::chrono::milliseconds kConfigSettleBound{5000};

inline constexpr std::string_view kPortNotMounted = "control write port not mounted";
inline constexpr std::size_t kHistoryMax = 1000;

// "control batch `{key}` is in progress or was interrupted; its outcome is unknown and it is not
// written again" (unsupported).
ControlError in_progress_error(std::string_view key);

// What a key is claimed for: the SHA-256 (lower-case hex) of the commands as received (device,
// point, address, operation, value), so that a key sent again with other commands is told apart.
std::string batch_fingerprint(const IssueRequest& request);
// "idempotency_key `{key}` was already used for a different batch; nothing was written" (unsupported).
ControlError key_reuse_error(std::string_view key);

class ControlPlane {
  struct Token {};

public:
  // Without a ledger, idempotency lives in memory for the life of the process.
  static std::shared_ptr<ControlPlane> create(AuditSource audit, std::shared_ptr<ControlLedger> ledger,
                                              std::shared_ptr<const clock::Clock> clock = nullptr);
  ControlPlane(Token, AuditSource audit, std::shared_ptr<ControlLedger> ledger,
               std::shared_ptr<const clock::Clock> clock);
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // The last port mounted serves.
  void mount_write_port(std::shared_ptr<southbound::ControlWritePort> port);
  // A batch is resolved only once this says the port routes by the configuration committed before
  // it was accepted; refused when it does not in time. None: the port's plans are taken as they are.
  void set_config_settled(ConfigSettled settled);
  ControlResult<std::shared_ptr<southbound::ControlWritePort>> write_port() const;

  // Opens a batch on the port (the device plans in force once the configuration committed before
  // it is applied, kept to its end), resolves, checks the devices, claims the key, checks every
  // command with the batch (the configuration, the protocols' write table, the drivers, and what
  // only the devices tell, asked of all of them first), writes the commands one at a time
  // (stopping at the first failure; a command the checks refuse stops the batch before anything is
  // sent), records and audits. A known key is answered from what is stored and writes nothing.
  boost::asio::awaitable<ControlResult<IssueOutcome>> issue(IssueRequest request, std::string actor);

  // Every keyed batch that wrote or may have written: accepted ones, those whose last write went
  // unanswered (status "unconfirmed"), those stopped by another failure after a command was
  // written (status the failure's wire name) and those still claimed; newest first; the limit is
  // taken as 1..=1000. A ledger failure is logged and answers an empty history.
  boost::asio::awaitable<std::vector<ControlHistoryEntry>> history(std::size_t limit);

  bool persistent() const { return ledger_ != nullptr; }
  // "persistent" with a ledger, "in-memory" without.
  std::string_view idempotency_mode() const { return persistent() ? "persistent" : "in-memory"; }

private:
  enum class Claim { fresh, known };
  ControlResult<Claim> claim_in_memory(const std::string& key, const std::string& fingerprint,
                                       const std::string& actor, std::uint64_t submitted_at_ns,
                                       const std::optional<std::string>& reason);
  // A batch's ledger row (keyed batches) and audit entry, once its outcome is known; what the
  // caller is answered.
  boost::asio::awaitable<ControlResult<IssueOutcome>> record_issue(
      std::string actor, std::optional<std::string> reason, std::optional<std::string> key, bool own_key,
      std::size_t count, std::uint64_t submitted_at_ns, std::optional<ControlError> failure,
      std::vector<CommandOutcome> outcomes);
  boost::asio::awaitable<void> record_outcome(std::string key, BatchResult result);
  // Outcomes the ledger could not store (brenvo.db locked or failing) are kept here and stored
  // before the ledger's next use, so a written batch never stays "claimed" once the database is back.
  boost::asio::awaitable<void> store_pending_outcomes();
  boost::asio::awaitable<void> audit_issue(std::string actor, std::optional<std::string> reason,
                                           IssueOutcome outcome, bool own_key);
  boost::asio::awaitable<void> audit_failure(std::string actor, std::optional<std::string> reason,
                                             std::optional<std::string> key, std::size_t count,
                                             ControlError error, bool own_key);
  boost::asio::awaitable<ControlResult<IssueOutcome>> answer_known(std::string key, std::string fingerprint,
                                                                   std::string actor, bool own_key);

  const AuditSource audit_;
  const std::shared_ptr<ControlLedger> ledger_;
  const std::shared_ptr<const clock::Clock> clock_;

  mutable std::mutex port_mutex_;
  std::shared_ptr<southbound::ControlWritePort> port_;
  ConfigSettled settled_;  // guarded by port_mutex_

  std::mutex memory_mutex_;
  std::map<std::string, MemoryBatch> memory_;

  struct PendingOutcome {
    std::string key;
    std::string status;
    std::string detail;
    std::vector<CommandOutcome> commands;
  };
  std::mutex pending_mutex_;
  std::vector<PendingOutcome> pending_;
};

}  // namespace brenvo::ctrl
