// The hash-chained, append-only audit log in brenvo.db: each entry is keyed into the chain by an
// HMAC over its fields and the previous entry's hash, under a key bound to the deployment secret.
//
// One AuditLog per process, shared by reference. Every operation blocks its calling thread on one of
// the log's two connections (callers on io threads go through async::spawn_blocking): writes on
// the writer's, reads on a read-only one of their own, so that a read never waits behind a write
// held up by brenvo.db's lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"

namespace brenvo::audit {

// The kind of an entry; its text is what the `event` column stores.
class AuditEventType {
public:
  enum Kind : std::uint8_t {
    login,
    login_failed,
    config_change,
    authz_failed,
    audit_read,
    audit_export,
    control_command,
  };

  constexpr AuditEventType(Kind kind) : kind_(kind) {}  // implicit: a Kind is the type

  constexpr Kind kind() const { return kind_; }
  // "login", "login_failed", "config_change", "authz_failed", "audit_read", "audit_export",
  // "control_command".
  std::string_view as_str() const;
  // Exact, case-sensitive match of one of the texts above; anything else (white space included)
  // gives none.
  static std::optional<AuditEventType> parse(std::string_view text);

  constexpr bool operator==(const AuditEventType&) const = default;

private:
  Kind kind_;
};

// One entry as stored.
struct AuditEntry {
  std::uint64_t seq = 0;
  std::uint64_t ts_ns = 0;
  std::string actor;
  std::string event;
  std::string outcome;
  std::string detail;
  std::string prev_hash;
  std::string entry_hash;

  // Eight string members in ascending key order; seq and ts_ns as decimal digits.
  nlohmann::json to_json() const;

  bool operator==(const AuditEntry&) const = default;
};

// The result of walking the whole chain.
struct ChainReport {
  bool ok = true;
  std::uint64_t total = 0;     // rows read, including those after the first failure
  std::uint64_t verified = 0;  // entries that passed before the first failure
  std::optional<std::uint64_t> first_broken_seq;  // verified + 1 when not ok
  std::string key_source;                         // "env-secret" or "salt-degraded"

  bool operator==(const ChainReport&) const = default;
};

// One page of entries.
struct AuditQuery {
  std::optional<std::uint64_t> since_ns;       // inclusive lower bound of ts_ns
  std::optional<std::uint64_t> until_ns;       // inclusive upper bound of ts_ns
  std::optional<std::string> event;            // exact event text; empty means any
  std::optional<std::string> detail_contains;  // SQL LIKE '%text%'; empty means no condition
  std::optional<std::uint64_t> max_seq;        // inclusive upper bound of seq: the log as it was
  std::uint32_t limit = 100;                   // clamped to 1..1000
  std::uint64_t offset = 0;
  bool descending = false;  // true: newest (highest seq) first
};

// A page of entries and how many entries the query selects in all.
struct AuditPage {
  std::vector<AuditEntry> rows;
  std::uint64_t total = 0;
  std::uint64_t max_seq = 0;  // the query's bound, else the newest seq of the snapshot read
};

inline constexpr std::size_t kMaxActorChars = 256;
inline constexpr std::size_t kMaxDetailChars = 2000;
inline constexpr std::size_t kMaxQueryLimit = 1000;
// Entries append_or_hold keeps while they cannot be written.
inline constexpr std::size_t kMaxHeldEntries = 1024;
inline constexpr std::string_view kSecretVar = "BRENVO_AUDIT_SECRET";
inline constexpr std::string_view kKeySourceEnv = "env-secret";
inline constexpr std::string_view kKeySourceSalt = "salt-degraded";
inline constexpr std::string_view kMetaSalt = "chain_salt";
inline constexpr std::string_view kMetaFingerprint = "chain_ikm_fp";
inline constexpr std::string_view kMetaKeySource = "chain_key_source";
// The tail ("seq:hash") of the log whose entries a restore carried into this one.
inline constexpr std::string_view kMetaCarriedFrom = "restore_carried_from";
// The actor of the record a restore leaves in the log it applies.
inline constexpr std::string_view kRestoreActor = "system-restore";
// The file beside brenvo.db where a stop keeps the records it could not write, for the next start.
inline constexpr std::string_view kKeptRecordsFile = "audit.kept";
// The check of the last such file whose records were written, stored with them.
inline constexpr std::string_view kMetaKeptWritten = "kept_records_written";

using Bytes = std::vector<std::uint8_t>;
using ChainKey = std::array<std::uint8_t, 32>;
// Current time as unsigned nanoseconds since the Unix epoch (0 before 1970).
using ClockFn = std::function<std::uint64_t()>;

class AuditLog {
  struct Token {};

public:
  // Opens (creating when missing) the database at `db_path`, whose directory must exist, runs the
  // shared migrations, makes or reads the salt, derives the chain key from `ikm` (salt-only when
  // absent or empty, with a WARN) and checks the key source against the one the chain is bound
  // to. A drifted key source still opens, with appends refused (ERROR line).
  // Errors: StorageError "audit db open: {}", "audit db pragmas: {}", "audit salt decode: {}",
  // "audit salt read: {}", "audit salt write: {}", "audit meta read: {}", "audit meta write: {}",
  // or the migration runner's error. `clock` defaults to the system wall clock.
  static Result<std::shared_ptr<AuditLog>> open(const std::filesystem::path& db_path,
                                                std::optional<Bytes> ikm, ClockFn clock = {});

  AuditLog(Token, sqlite::Connection conn, sqlite::Connection read_conn, ChainKey key, std::string key_source,
           bool append_permitted, ClockFn clock);
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends one entry in its own transaction and returns it as stored (actor cut to 256
  // characters, "<missing>" when empty; detail cut to 2000 characters). AuditKeyDrift at once
  // after a key-source drift; StorageError "audit tx: {}", "audit tail read: {}",
  // "audit insert: {}", "audit commit: {}" otherwise, with nothing stored. Thread-safe.
  Result<AuditEntry> append(std::string_view actor, AuditEventType event, std::string_view outcome,
                            std::string_view detail);

  // As append, for a record made after the fact (a refusal, a backup, a staged restore, a control
  // write) that must outlive contention: the entry is kept from the moment it is made, with its
  // time, where a stop reaches it (keep_held_by) whatever a write of the log waits for, until a
  // write of kept entries takes it, in the order they were made. This call writes them unless a
  // write that takes them already waits for brenvo.db's lock (held by another program, say): then
  // that write, or the next (write_held), takes this one too, and the call does not queue behind
  // it. Its own write waits up to `wait` for the lock; held longer, the entry stays kept for the
  // next write_held. At most kMaxHeldEntries are kept; one made beyond them is dropped and counted
  // in a WARN. True when written by the time it returns, false when kept; AuditKeyDrift as append
  // (nothing is kept then).
  Result<bool> append_or_hold(std::string_view actor, AuditEventType event, std::string_view outcome,
                              std::string_view detail,
                              std::chrono::milliseconds wait = sqlite::kRecordWriteWait);
  // Writes the kept entries in one transaction, in the order they were made, waiting up to `wait`
  // for brenvo.db's write lock; how many are still kept (all of them when the write failed again).
  std::size_t write_held(std::chrono::milliseconds wait = sqlite::kRecordWriteWait);
  std::size_t held() const;

  // As a stop begins: the entries kept so far go to `file` at once, so that a stop on a disk whose
  // syncs take seconds finds them there by its deadline. They stay kept, as those a start adopted
  // do: a write that gets brenvo.db's lock later writes them with the file's check and removes the
  // file, and the stop's last word (keep_held_by) writes the file again only for entries kept since.
  // The file is written without the kept entries' lock, so that a record made meanwhile is not held
  // up by the disk. Nothing to do when none is kept or all are in the file already.
  void keep_held_ahead(const std::filesystem::path& file);
  // Kept entries in no file: what a process ending now would lose.
  std::size_t unfiled() const { return unfiled_.load(std::memory_order_relaxed); }

  // At a stop, after the last write_held: the entries still kept go to `file` (owner-only,
  // replaced durably) with a check under the chain key, so that the next start writes them
  // (adopt_kept), and are no longer kept here. Returns how many are lost because the file could not
  // be written (an ERROR line counts them); 0 when none was kept.
  std::size_t keep_held(const std::filesystem::path& file);
  // A stop's last word on the kept entries: written once more if the log's connection and
  // brenvo.db's lock come free by `write_until`, then whatever is still kept goes to `file` as
  // keep_held does. A write of the log still waiting for the lock does not hold this up: the
  // entries are filed without it, and that write, should it get the lock later, writes none of
  // them. Only a commit still under way at `keep_until` (a disk that holds its syncs) keeps the
  // stop from them: they are then counted lost in the ERROR line. Returns how many are lost.
  std::size_t keep_held_by(const std::filesystem::path& file, std::chrono::steady_clock::time_point write_until,
                           std::chrono::steady_clock::time_point keep_until);
  // At a start, before any other entry is written: the entries a stop kept in `file` are kept again,
  // ahead of any later one, and written at once unless another program holds brenvo.db's lock (then
  // by the next write of kept entries); the file goes with the transaction that writes them, which
  // stores its check, so that a start cut short after it never writes them twice. A file that fails
  // its check under this log's chain key is moved aside to "<file>.rejected" with an ERROR line.
  void adopt_kept(const std::filesystem::path& file);

  // As append, inside a write transaction the caller holds on its own connection to the same
  // database: the entry commits with the caller's change or not at all. The caller's transaction
  // must have taken the write lock (IMMEDIATE), so that no other append slips in between the tail
  // read and the insert.
  Result<AuditEntry> append_within(sqlite::Connection& conn, std::string_view actor, AuditEventType event,
                                   std::string_view outcome, std::string_view detail);

  // Appends `carried` (entries of another log: their times, actors, events, outcomes and details
  // kept, their seq and hashes new) and then one record of this process (kRestoreActor,
  // config_change, "accepted", `record` cut to 2000 characters), chained after the tail in one
  // transaction that also stores `marker` as kMetaCarriedFrom. False, with nothing written, when
  // that marker is stored already. Errors as append's.
  Result<bool> append_carried(std::span<const AuditEntry> carried, std::string_view record, std::string_view marker);

  // Reads (verify_chain, query, query_counted) see what is committed, on a snapshot of their own:
  // neither a write waiting for brenvo.db's lock nor the entries kept meanwhile hold them up.

  // Recomputes every entry hash with the current chain key, in seq order. A broken chain is a
  // report with ok false, not an error. Errors: StorageError "audit verify prepare: {}",
  // "audit verify: {}", "audit row: {}".
  Result<ChainReport> verify_chain();

  // One filtered page in seq order (descending when asked). Errors: StorageError
  // "audit query prepare: {}", "audit query: {}", "audit row: {}".
  Result<std::vector<AuditEntry>> query(const AuditQuery& q);
  // As query, with the number of entries the filter selects counted on the same snapshot when
  // `count` is set.
  Result<AuditPage> query_counted(const AuditQuery& q, bool count = true);

  const std::string& key_source() const { return key_source_; }
  bool append_permitted() const { return append_permitted_; }

private:
  // A kept entry and the number it was kept under, in the order entries were made.
  struct Held {
    std::uint64_t id = 0;
    AuditEntry entry;
  };

  // Gives `entry` the next seq and the tail's hash as its previous hash, hashes and inserts it.
  // The caller holds mutex_ and a write transaction.
  Result<void> insert_next(sqlite::Connection& conn, AuditEntry& entry);
  // The entry append and append_within store, before insert_next numbers and chains it.
  AuditEntry make_entry(std::string_view actor, AuditEventType event, std::string_view outcome,
                        std::string_view detail) const;

  // Makes and keeps an entry (held_mutex_ taken here): its number, or none when kMaxHeldEntries
  // are kept.
  std::optional<std::uint64_t> hold(std::string_view actor, AuditEventType event, std::string_view outcome,
                                    std::string_view detail);
  bool is_held(std::uint64_t id) const;   // held_mutex_ held
  bool is_filed(std::uint64_t id) const;  // held_mutex_ held
  // The kept entries in one transaction, waiting up to `wait` for brenvo.db's lock (mutex_ held):
  // how many were written. None are written when a stop filed them while this waited.
  Result<std::size_t> write_held_locked(std::chrono::milliseconds wait);
  // keep_held with held_mutex_ held.
  std::size_t keep_held_locked(const std::filesystem::path& file);
  // The kept entries as a kept file holds them, and its check (held_mutex_ held).
  std::pair<std::string, std::string> kept_file_body() const;
  // Mirrors held_ for a stop that cannot take held_mutex_ (held_mutex_ held). While keep_held_ahead
  // writes its file, the entries it files count as in none (a commit meanwhile sets adopted_ to 0).
  void count_held() {
    const std::size_t in_file = filing_ ? std::min(adopted_before_, adopted_) : adopted_;
    unfiled_.store(held_.size() - std::min(in_file, held_.size()), std::memory_order_relaxed);
  }

  // The connection: held across a write's wait for brenvo.db's lock (up to the record wait).
  mutable std::timed_mutex mutex_;
  sqlite::Connection conn_;  // guarded by mutex_
  // The readers' connection (read-only; in WAL mode a read needs no lock a writer holds), never
  // taken with mutex_.
  mutable std::mutex read_mutex_;
  sqlite::Connection read_conn_;  // guarded by read_mutex_
  // The kept entries, never held across a wait for brenvo.db's lock: a stop takes them at its
  // deadline whatever a write waits for. Taken after mutex_ where both are. Timed: a commit of
  // kept entries holds it through its sync, and a stop waits for that only until its deadline.
  mutable std::timed_mutex held_mutex_;
  std::deque<Held> held_;        // guarded by held_mutex_, oldest first
  std::uint64_t next_held_ = 0;  // guarded by held_mutex_
  std::uint64_t dropped_ = 0;    // guarded by held_mutex_
  // Moves on each time a stop files the kept entries: a write that read them before does not commit.
  std::uint64_t filed_ = 0;  // guarded by held_mutex_
  // The numbers of the entries each filing took (first, last): kept entries are numbered in order
  // and taken whole, so each filing takes one range. Guarded by held_mutex_.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> filed_ids_;
  // The first `adopted_` of held_ came from the stop's file `adopted_file_`, whose check the
  // transaction that writes them stores (kMetaKeptWritten); guarded by held_mutex_.
  std::size_t adopted_ = 0;
  std::string adopted_check_;
  std::filesystem::path adopted_file_;
  // Kept entries in no file (held_ less the adopted ones).
  std::atomic<std::size_t> unfiled_{0};
  // keep_held_ahead writes its file (guarded by held_mutex_; `filed_cv_` tells its end): adopted_
  // already counts the entries it files, which were `adopted_before_` until the file is there.
  bool filing_ = false;
  std::size_t adopted_before_ = 0;
  std::condition_variable_any filed_cv_;
  // Since when (steady nanoseconds, 0: not waiting) the write of kept entries under way has waited
  // for brenvo.db's lock, and how many such waits ended without it.
  std::atomic<std::int64_t> lock_wait_since_{0};
  std::atomic<std::uint64_t> lock_waits_failed_{0};
  const ChainKey chain_key_;
  const std::string key_source_;
  const bool append_permitted_;
  const ClockFn clock_;
};

// The deployment key material from BRENVO_AUDIT_SECRET: none when unset, not valid UTF-8 or blank;
// the decoded bytes when the trimmed text is an even number of hex digits; else its UTF-8 bytes.
std::optional<Bytes> deployment_secret();
// The same rule on a given value (nullopt: variable unset).
std::optional<Bytes> secret_from_value(std::optional<std::string_view> value);

// HMAC-SHA256 (RFC 2104) with a key of any length.
ChainKey hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// The chain key: HKDF-SHA256 of the salt and the key material, 32 bytes.
ChainKey derive_chain_key(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// 64 lowercase hex digits identifying the key material (not the salt).
std::string ikm_fingerprint(std::span<const std::uint8_t> ikm);

// 64 lowercase hex digits: HMAC-SHA256 under the chain key of the entry label and the fields,
// separated by 0x1F.
std::string entry_hash(const ChainKey& key, std::uint64_t seq, std::uint64_t ts_ns,
                       std::string_view actor, std::string_view event, std::string_view outcome,
                       std::string_view detail, std::string_view prev_hash);

// The text itself when it has at most `max_chars` Unicode scalar values, else its first ones.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// What carry_over did.
struct CarryReport {
  std::uint64_t carried = 0;     // entries of the current log now chained after the restored ones
  std::uint64_t unverified = 0;  // entries left behind: from the first that fails verification on
  bool done_before = false;      // an earlier run for the same pair had carried them already
};

// Before a restored brenvo.db (`restored_db`) replaces the current one (`current_db`): the entries
// of the current audit log that the restored log does not hold (those written since the backup)
// are appended to the restored log after its own, followed by one record of the restore whose
// detail `record` writes. Only entries that verify in the current log under its chain key (made
// from its salt and `ikm`, or the salt alone when none) are carried; the first that does not and
// every one after it stay behind and are counted. Run again for the same pair it writes nothing.
// Errors: either database cannot be read or written (StorageError), or the restored log refuses
// appends because its chain is bound to other key material (AuditKeyDrift).
Result<CarryReport> carry_over(const std::filesystem::path& restored_db, const std::filesystem::path& current_db,
                               std::optional<Bytes> ikm,
                               const std::function<std::string(const CarryReport&)>& record);

// audit_meta by key. StorageError "audit meta read: {}" / "audit meta write: {}".
Result<std::optional<std::string>> meta_get(sqlite::Connection& conn, std::string_view key);
Result<void> meta_set(sqlite::Connection& conn, std::string_view key, std::string_view value);

// Steps a running audit_log result whose columns are seq, ts_ns, actor, event, outcome, detail,
// prev_hash, entry_hash: the next entry, none at the end, or the wrapper's error for the row.
// Negative seq and ts_ns read as 0.
Result<std::optional<AuditEntry>> map_row(sqlite::Statement& stmt);

}  // namespace brenvo::audit
