// Batch numbers across a restore: a restored database starts each outlet above what the database it
// replaces has published.
#include <fmt/format.h>

#include <map>

#include "daemon/common/saturating.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/migrations/tables.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "daemon/offline_queue/writer.hpp"

namespace brenvo::offline_queue {
namespace {

constexpr std::string_view kNumberKeyPrefix = "batch_seq:";

using OutletNumbers = std::map<std::string, std::uint64_t, std::less<>>;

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

}  // namespace

Result<std::size_t> carry_batch_numbers(const std::filesystem::path& restored_db, const std::filesystem::path& current_db) {
  auto current = sqlite::Connection::open(current_db.string(), {.create = false});
  if (!current) return carry_failed("read", current.error());
  auto published = outlet_numbers(*current);
  if (!published) return carry_failed("read", published.error());
  if (published->empty()) return 0;

  auto restored = sqlite::Connection::open(restored_db.string(), {.create = false});
  if (!restored) return carry_failed("write", restored.error());
  if (auto r = restored->exec(migrations::kCreateQueueTables); !r) return carry_failed("write", r.error());
  auto tx = sqlite::Transaction::begin(*restored, sqlite::TxKind::Immediate);
  if (!tx) return carry_failed("write", tx.error());
  auto own = outlet_numbers(*restored);
  if (!own) return carry_failed("read", own.error());
  std::size_t raised = 0;
  for (const auto& [outlet, number] : *published) {
    const auto it = own->find(outlet);
    if (it != own->end() && it->second >= number) continue;
    if (auto r = meta_set(*restored, batch_number_key(outlet), clamp_to_i64(number)); !r) {
      return carry_failed("write", r.error());
    }
    ++raised;
  }
  if (auto r = tx->commit(); !r) return carry_failed("write", r.error());
  return raised;
}

}  // namespace brenvo::offline_queue
