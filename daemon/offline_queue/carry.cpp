// The offline queue across a restore: a restored database starts each outlet above what the
// database it replaces has published, and takes over the batches still waiting for their broker.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "daemon/common/saturating.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/migrations/tables.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "daemon/offline_queue/writer.hpp"

namespace brenvo::offline_queue {
namespace {

// Copies queue state between two SQLite files: the database a restore replaces, which is read, and
// the restored one, which is written. The three functions that take both paths share one pattern:
// they gather what they need from the current database, return 0 early when it has nothing to
// give, then change the restored one inside a single immediate transaction, so a failed run
// commits none of its row changes. outlet_numbers supplies the per-outlet highest numbers that
// both the number carry and the removal of delivered batches compare against. has_column guards
// the queries, because either file may have an older schema or no queue tables.
constexpr std::string_view kNumberKeyPrefix = "batch_seq:";

using OutletNumbers = std::map<std::string, std::uint64_t, std::less<>>;

// Puts the phase in front of the cause, as in "batch numbers read: ...", and reports StorageError
// whatever kind the cause had.
std::unexpected<DaemonError> carry_failed(std::string_view step, const DaemonError& cause) {
  return fail(ErrorKind::StorageError, fmt::format("batch numbers {}: {}", step, cause.message()));
}

Result<bool> has_column(sqlite::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(table, column); !r) return std::unexpected(r.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return stmt->column_i64(0) != 0;
}

// Keeps the maximum per outlet, so the order in which stored and queued numbers arrive does not
// matter. Values of zero or less must go before the cast: -1 as an unsigned 64-bit value would be
// 18446744073709551615 and win every comparison. An outlet with no positive number gets no entry
// at all.
void note_number(OutletNumbers& numbers, std::string_view outlet, std::int64_t value) {
  if (value <= 0) return;
  auto& number = numbers[std::string(outlet)];
  number = std::max(number, static_cast<std::uint64_t>(value));
}

// Each outlet's highest number a database knows of: the one stored for it, or a higher one a
// queued batch of it carries. None for a database without the queue's tables.
Result<OutletNumbers> outlet_numbers(sqlite::Connection& conn) {
  OutletNumbers numbers;
  auto stored = has_column(conn, "queue_meta", "k");
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // The key is compared through substr and not LIKE, where the underscore would match any
    // character. SQLite counts from 1, so with the 10-character prefix the name starts at position
    // 11: "batch_seq:a" gives "a".
    auto stmt = conn.prepare("SELECT substr(k, ?1), v FROM queue_meta WHERE substr(k, 1, ?2) = ?3");
    if (!stmt) return std::unexpected(stmt.error());
    const auto prefix = static_cast<std::int64_t>(kNumberKeyPrefix.size());
    if (auto r = stmt->bind_all(prefix + 1, prefix, kNumberKeyPrefix); !r) return std::unexpected(r.error());
    for (;;) {
      auto step = stmt->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sqlite::Step::Done) break;
      // A value that is no number counts as none: the queue itself refuses it.
      if (auto value = text::parse_int<std::int64_t>(stmt->column_text(1))) note_number(numbers, stmt->column_text(0), *value);
    }
  }
  auto queued = has_column(conn, "queue", "batch_seq");
  if (!queued) return std::unexpected(queued.error());
  if (*queued) {
    // MAX skips NULL numbers. An outlet whose rows are all unnumbered yields NULL, which SQLite
    // reads as integer 0, and note_number drops it.
    auto stmt = conn.prepare("SELECT outlet, MAX(batch_seq) FROM queue WHERE outlet IS NOT NULL GROUP BY outlet");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto step = stmt->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sqlite::Step::Done) break;
      note_number(numbers, stmt->column_text(0), stmt->column_i64(1));
    }
  }
  return numbers;
}

std::unexpected<DaemonError> queue_carry_failed(std::string_view step, const DaemonError& cause) {
  return fail(ErrorKind::StorageError, fmt::format("queued batches {}: {}", step, cause.message()));
}

// For queries with one integer result; no row at all counts as 0.
Result<std::int64_t> single_i64(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return *step == sqlite::Step::Row ? stmt->column_i64(0) : 0;
}

// The seq the first carried batch takes: above every row, and every seq stored or acknowledged,
// of the restored queue.
Result<std::int64_t> first_free_seq(sqlite::Connection& restored) {
  auto highest = single_i64(restored, "SELECT COALESCE(MAX(seq), 0) FROM queue");
  if (!highest) return std::unexpected(highest.error());
  // With a highest row of 40, last_seq 57 and ack_seq 55, the result is 58. Looking at the rows
  // alone would give 41 and reuse seqs already handed out to batches that have since left the
  // queue. An empty queue without stored values starts at 1.
  std::int64_t floor = *highest;
  for (const std::string_view key : {std::string_view("last_seq"), std::string_view("ack_seq")}) {
    auto stored = meta_get(restored, key);
    if (!stored) return std::unexpected(stored.error());
    floor = std::max(floor, stored->value_or(0));
  }
  return floor + 1;
}

}  // namespace

Result<NumberCopies> number_copies(sqlite::Connection& conn) {
  NumberCopies out;
  auto numbers = outlet_numbers(conn);
  if (!numbers) return std::unexpected(numbers.error());
  out.numbers = std::move(*numbers);
  auto has_meta = has_column(conn, "queue_meta", "k");
  if (!has_meta) return std::unexpected(has_meta.error());
  // meta_get needs the queue_meta table, so a database without it keeps the default of
  // kept_in_file.
  if (*has_meta) {
    auto mark = meta_get(conn, kNumbersInFileKey);
    if (!mark) return std::unexpected(mark.error());
    out.kept_in_file = mark->value_or(0) != 0;
  }
  return out;
}

// Returns how many batches were inserted, leaving out those the restored queue already held.
// Carried rows keep their outlet, number and enqueue time but get new seqs behind the restored
// rows.
Result<std::size_t> carry_queued_batches(const std::filesystem::path& restored_db,
                                         const std::filesystem::path& current_db) {
  // With create off, a wrong path is an error and does not leave a new empty database behind.
  auto current = sqlite::Connection::open(current_db.string(), {.create = false});
  if (!current) return queue_carry_failed("read", current.error());
  auto queued = has_column(*current, "queue", "seq");
  if (!queued) return queue_carry_failed("read", queued.error());
  if (!*queued) return 0;
  auto numbered = has_column(*current, "queue", "batch_seq");
  if (!numbered) return queue_carry_failed("read", numbered.error());
  auto named = has_column(*current, "queue", "outlet");
  if (!named) return queue_carry_failed("read", named.error());
  // A missing column is selected as a literal NULL, so positions 3 and 4 stay valid for either
  // schema. Reading in seq order keeps the batches' relative order, since new seqs are given out
  // ascending.
  auto rows = current->prepare(fmt::format("SELECT gateway_id, payload, enqueued_ns, {}, {} FROM queue ORDER BY seq",
                                           *named ? "outlet" : "NULL", *numbered ? "batch_seq" : "NULL"));
  if (!rows) return queue_carry_failed("read", rows.error());

  auto restored = sqlite::Connection::open(restored_db.string(), {.create = false});
  if (!restored) return queue_carry_failed("write", restored.error());
  // Tables and columns are brought up to date before the transaction begins, so they remain even
  // when the carry fails later. The statements prepared below name outlet and batch_seq and could
  // not be prepared without them.
  if (auto r = restored->exec(migrations::kCreateQueueTables); !r) return queue_carry_failed("write", r.error());
  if (auto r = ensure_queue_columns(*restored); !r) return queue_carry_failed("write", r.error());
  // Immediate takes the write lock at once, so no other writer can add rows between choosing the
  // first free seq and inserting with it.
  auto tx = sqlite::Transaction::begin(*restored, sqlite::TxKind::Immediate);
  if (!tx) return queue_carry_failed("write", tx.error());
  auto next_seq = first_free_seq(*restored);
  if (!next_seq) return queue_carry_failed("read", next_seq.error());
  // A batch queued at the backup and still queued now is held by both: it is not carried twice. A
  // row of an older file the restored queue holds without an outlet may since have been claimed.
  auto held = restored->prepare(
      "SELECT 1 FROM queue WHERE enqueued_ns = ?1 AND (outlet IS ?2 OR outlet IS NULL) AND batch_seq IS ?3 "
      "AND gateway_id = ?4 AND payload = ?5 LIMIT 1");
  if (!held) return queue_carry_failed("read", held.error());
  auto insert = restored->prepare(
      "INSERT INTO queue(seq, gateway_id, payload, enqueued_ns, outlet, batch_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return queue_carry_failed("write", insert.error());
  std::size_t carried = 0;
  for (;;) {
    auto step = rows->step();
    if (!step) return queue_carry_failed("read", step.error());
    if (*step == sqlite::Step::Done) break;
    const std::string gateway_id(rows->column_text(0));
    // A view into the row that rows stands on: it must be used before the next rows->step(), which
    // is why the lookup and the insert both happen within this iteration.
    const std::span<const std::uint8_t> payload = rows->column_blob(1);
    const std::int64_t enqueued_ns = rows->column_i64(2);
    const std::optional<std::string> outlet =
        rows->column_is_null(3) ? std::nullopt : std::optional<std::string>(rows->column_text(3));
    const std::optional<std::int64_t> number =
        rows->column_is_null(4) ? std::nullopt : std::optional<std::int64_t>(rows->column_i64(4));
    held->reset();
    // An absent outlet or number is bound as NULL, and the query compares these with IS, since
    // NULL = NULL is not true in SQL and an unnumbered batch would never be recognised as held.
    if (auto r = held->bind_all(enqueued_ns, outlet, number, gateway_id, payload); !r) {
      return queue_carry_failed("read", r.error());
    }
    auto found = held->step();
    if (!found) return queue_carry_failed("read", found.error());
    // Ends the lookup before the restored queue is written; a statement left on a row would also
    // refuse new bindings.
    held->reset();
    if (*found == sqlite::Step::Row) continue;
    insert->reset();
    if (auto r = insert->bind_all(*next_seq, gateway_id, payload, enqueued_ns, outlet, number); !r) {
      return queue_carry_failed("write", r.error());
    }
    if (auto r = insert->run(); !r) return queue_carry_failed("write", r.error());
    ++*next_seq;
    ++carried;
  }
  if (carried != 0) {
    // next_seq is already one past the last insert: starting at 58, three carried batches leave it
    // at 61 and last_seq becomes 60.
    if (auto r = meta_set(*restored, "last_seq", *next_seq - 1); !r) return queue_carry_failed("write", r.error());
  }
  if (auto r = tx->commit(); !r) return queue_carry_failed("write", r.error());
  return carried;
}

// Returns the number of outlets whose stored number was raised. That can be 0 even though the
// client tag or the file mark was written.
Result<std::size_t> carry_batch_numbers(const std::filesystem::path& restored_db, const std::filesystem::path& current_db) {
  auto current = sqlite::Connection::open(current_db.string(), {.create = false});
  if (!current) return carry_failed("read", current.error());
  auto published = outlet_numbers(*current);
  if (!published) return carry_failed("read", published.error());
  // The gateway keeps its client tag too: a backup of another gateway restored here must not make
  // this one connect under that one's client ids.
  std::optional<std::int64_t> tag;
  auto has_meta = has_column(*current, "queue_meta", "k");
  if (!has_meta) return carry_failed("read", has_meta.error());
  if (*has_meta) {
    auto stored = meta_get(*current, kClientTagKey);
    if (!stored) return carry_failed("read", stored.error());
    // Stays empty when no tag is stored, and the restored database then keeps whatever tag it has.
    tag = *stored;
  }
  // The batch_numbers file stays through a restore: the restored database goes with it as the one it
  // replaces did.
  auto copies = number_copies(*current);
  if (!copies) return carry_failed("read", copies.error());
  if (published->empty() && !tag && !copies->kept_in_file) return 0;

  auto restored = sqlite::Connection::open(restored_db.string(), {.create = false});
  if (!restored) return carry_failed("write", restored.error());
  if (auto r = restored->exec(migrations::kCreateQueueTables); !r) return carry_failed("write", r.error());
  auto tx = sqlite::Transaction::begin(*restored, sqlite::TxKind::Immediate);
  if (!tx) return carry_failed("write", tx.error());
  auto own = outlet_numbers(*restored);
  if (!own) return carry_failed("read", own.error());
  if (tag) {
    if (auto r = meta_set(*restored, kClientTagKey, *tag); !r) return carry_failed("write", r.error());
  }
  if (copies->kept_in_file) {
    if (auto r = meta_set(*restored, kNumbersInFileKey, 1); !r) return carry_failed("write", r.error());
  }
  std::size_t raised = 0;
  for (const auto& [outlet, number] : *published) {
    const auto it = own->find(outlet);
    // Numbers only go up: 120 here against 100 in the restored database writes 120, while 150
    // there is left alone. Lowering it would let the outlet give out numbers it has already used.
    if (it != own->end() && it->second >= number) continue;
    if (auto r = meta_set(*restored, batch_number_key(outlet), clamp_to_i64(number)); !r) {
      return carry_failed("write", r.error());
    }
    ++raised;
  }
  if (auto r = tx->commit(); !r) return carry_failed("write", r.error());
  return raised;
}

// Removes from the restored queue the batches the current database shows as finished, and returns
// how many rows went. Rows without an outlet or a number stay, since nothing tells whether they
// were delivered.
Result<std::size_t> drop_delivered_batches(const std::filesystem::path& restored_db,
                                           const std::filesystem::path& current_db) {
  const auto failed = [](std::string_view step, const DaemonError& cause) {
    return fail(ErrorKind::StorageError, fmt::format("delivered batches {}: {}", step, cause.message()));
  };
  auto current = sqlite::Connection::open(current_db.string(), {.create = false});
  if (!current) return failed("read", current.error());
  // Up to where each outlet's batches are done with in the current database.
  auto delivered = outlet_numbers(*current);
  if (!delivered) return failed("read", delivered.error());
  if (delivered->empty()) return 0;
  auto numbered = has_column(*current, "queue", "batch_seq");
  if (!numbered) return failed("read", numbered.error());
  if (*numbered) {
    auto oldest = current->prepare(
        "SELECT outlet, MIN(batch_seq) FROM queue WHERE outlet IS NOT NULL AND batch_seq IS NOT NULL GROUP BY outlet");
    if (!oldest) return failed("read", oldest.error());
    for (;;) {
      auto step = oldest->step();
      if (!step) return failed("read", step.error());
      if (*step == sqlite::Step::Done) break;
      const auto it = delivered->find(oldest->column_text(0));
      const std::int64_t queued_from = oldest->column_i64(1);
      // Batches from the oldest one still queued onwards are kept: with a highest number of 120
      // and 101 the oldest queued, the limit becomes 100. An outlet with nothing queued under a
      // number keeps 120 as its limit.
      if (it != delivered->end()) it->second = queued_from > 0 ? static_cast<std::uint64_t>(queued_from - 1) : 0;
    }
  }

  auto restored = sqlite::Connection::open(restored_db.string(), {.create = false});
  if (!restored) return failed("write", restored.error());
  auto held = has_column(*restored, "queue", "batch_seq");
  if (!held) return failed("read", held.error());
  // Without the number column no restored row can be matched to a delivered batch.
  if (!*held) return 0;
  auto tx = sqlite::Transaction::begin(*restored, sqlite::TxKind::Immediate);
  if (!tx) return failed("write", tx.error());
  std::size_t dropped = 0;
  for (const auto& [outlet, upto] : *delivered) {
    auto n = restored->execute("DELETE FROM queue WHERE outlet = ?1 AND batch_seq IS NOT NULL AND batch_seq <= ?2",
                               outlet, clamp_to_i64(upto));
    if (!n) return failed("write", n.error());
    dropped += static_cast<std::size_t>(std::max<std::int64_t>(*n, 0));
  }
  if (auto r = tx->commit(); !r) return failed("write", r.error());
  return dropped;
}

}  // namespace brenvo::offline_queue
