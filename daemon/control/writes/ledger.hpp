// The control ledger: idempotency claims and outcomes of control batches in brenvo.db, so that a
// batch sent again under its key, also after a restart, is answered from the ledger instead of
// being written again.
//
// One connection behind one mutex; every operation blocks on SQLite, so callers on io threads go
// through the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/control/writes/outcome.hpp"

namespace brenvo::ctrl {

inline constexpr std::string_view kStatusClaimed = "claimed";
inline constexpr std::string_view kStatusAccepted = "accepted";
// The wire name of ControlErrorKind::unconfirmed: its batches are listed in the history beside the
// accepted ones, since their last write may have been carried out.
inline constexpr std::string_view kStatusUnconfirmed = "unconfirmed";
inline constexpr std::string_view kDetailIssued = "issued";
// Writers of other stores share brenvo.db; a claim waits this long for their lock.
inline constexpr std::chrono::milliseconds kLedgerBusyTimeout{5000};

// One batch row with its command rows, whatever its status.
struct StoredBatch {
  std::string status;  // "claimed", "accepted" or a control error's wire name
  std::string detail;  // "" while claimed, "issued" when accepted, else the failure message
  std::string fingerprint;  // of the commands claimed under the key; "" for rows made before it was kept
  BatchRecord record;  // outcome: duplicate true, the key, the command rows in insertion order
};

class ControlLedger {
  struct Token {};

public:
  // Opens (creating when missing) the database, runs the schema and adds the reason column to
  // tables made before it existed. StorageError "control ledger open {}: {}",
  // "control ledger migrate: {}", "control ledger migrate reason: {}".
  static Result<std::shared_ptr<ControlLedger>> open(const std::filesystem::path& path);

  ControlLedger(Token, sqlite::Connection conn);
  ControlLedger(const ControlLedger&) = delete;
  ControlLedger& operator=(const ControlLedger&) = delete;

  // Whether the key was new; an existing key keeps its row. The reason is stored trimmed.
  Result<bool> claim(std::string_view key, std::string_view actor, std::int64_t submitted_at_ns,
                     const std::optional<std::string>& reason, std::string_view fingerprint = {});

  // Sets the status and detail and inserts the command rows in one transaction: the batch is
  // either finished with all its command rows or still claimed.
  Result<void> finish(std::string_view key, std::string_view status, std::string_view detail,
                      const std::vector<CommandOutcome>& commands);

  // The batch under the key whatever its status, or none.
  Result<std::optional<StoredBatch>> load_batch(std::string_view key);

  // The batch's record when it is claimed or accepted; none for a failed batch or no row.
  Result<std::optional<BatchRecord>> load(std::string_view key);

  // Every batch that wrote or may have written (accepted, unconfirmed, still claimed, or failed
  // after a command was written), newest first, at most `limit`.
  Result<std::vector<ControlHistoryEntry>> history(std::uint32_t limit);

private:
  Result<std::optional<StoredBatch>> load_locked(std::string_view key);
  Result<std::vector<CommandOutcome>> commands_locked(std::string_view key);

  std::mutex mutex_;
  sqlite::Connection conn_;  // guarded by mutex_
};

// Before a restored brenvo.db (`restored_db`) replaces the current one: every key the current ledger
// holds that the restored one lacks, or holds in another state, is written into the restored
// ledger as the current one has it, with its commands, so that a key used since the backup is still
// answered from the ledger after the restore and never writes to a device again. Returns the
// number of keys carried; `before_commit`, when given, is told that number before the carry
// commits, and an error it returns leaves the restored ledger as it was.
Result<std::size_t> carry_ledger(const std::filesystem::path& restored_db, const std::filesystem::path& current_db,
                                 const std::function<Result<void>(std::size_t)>& before_commit = {});

}  // namespace brenvo::ctrl
