// Import of legacy database files into brenvo.db, table by table, and setting the files aside.
#include "daemon/config_store/legacy.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config_store/log_target.hpp"
#include "daemon/config_store/tables.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config_store {
namespace {

namespace fs = std::filesystem;

struct LegacyFile {
  std::string_view name;
  std::array<std::string_view, 2> tables;
};

constexpr std::array<LegacyFile, 3> kLegacyFiles{{
    {"control.db", {"control_batch", "control_command"}},
    {"audit.db", {"audit_log", "audit_meta"}},
    {"queue.db", {"queue", "queue_meta"}},
}};

struct Column {
  std::string name;
  bool required;  // NOT NULL without a default: an insert must give it
};

// Failures that may pass by themselves: another process holds a lock, or the disk failed.
bool passing(const sqlite::Failure& f) { return f.busy() || f.locked() || f.io(); }

Result<std::int64_t> count_rows(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!stmt) return std::unexpected(stmt.error());
  auto s = stmt->step();
  if (!s) return std::unexpected(s.error());
  return *s == sqlite::Step::Row ? stmt->column_i64(0) : 0;
}

Result<std::vector<Column>> columns_of(sqlite::Connection& conn, std::string_view schema,
                                       std::string_view table) {
  auto stmt = conn.prepare(
      "SELECT name, \"notnull\" AND dflt_value IS NULL FROM pragma_table_info(?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(table, schema); !r) return std::unexpected(r.error());
  std::vector<Column> out;
  while (true) {
    auto s = stmt->step();
    if (!s) return std::unexpected(s.error());
    if (*s == sqlite::Step::Done) break;
    out.push_back({std::string(stmt->column_text(0)), stmt->column_i64(1) != 0});
  }
  return out;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The insert that copies `table`: by position when the column counts agree; by name when the
// legacy columns are a subset of the target's and the target's others may be left out (a column
// added since, such as the queue's `outlet`). Otherwise none: the tables cannot be matched.
std::optional<std::string> copy_statement(std::string_view table, const std::vector<Column>& target,
                                          const std::vector<Column>& legacy) {
  if (target.size() == legacy.size()) {
    return fmt::format("INSERT OR IGNORE INTO main.{0} SELECT * FROM legacy.{0}", table);
  }
  std::string names;
  std::size_t matched = 0;
  for (const Column& t : target) {
    bool found = false;
    for (const Column& l : legacy) found = found || l.name == t.name;
    if (!found) {
      if (t.required) return std::nullopt;
      continue;
    }
    if (!names.empty()) names += ", ";
    names += quote_identifier(t.name);
    ++matched;
  }
  if (matched != legacy.size() || matched == 0) return std::nullopt;
  return fmt::format("INSERT OR IGNORE INTO main.{0} ({1}) SELECT {1} FROM legacy.{0}", table,
                     names);
}

struct CopyFailure {
  DaemonError error;
  bool lasting;  // the tables cannot be matched; trying again would fail the same way
};

// Tables of a kept legacy file that were copied already, so that a later start does not copy
// them again after their rows were consumed (an acknowledged queue would be sent twice). Rows
// live only while their file waits for another import.
constexpr std::string_view kCreateMarks =
    "CREATE TABLE IF NOT EXISTS legacy_import (file TEXT NOT NULL, tbl TEXT NOT NULL, "
    "PRIMARY KEY (file, tbl))";

bool has_marks_table(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'legacy_import'");
  if (!stmt) return false;
  auto s = stmt->step();
  return s && *s == sqlite::Step::Row && stmt->column_i64(0) > 0;
}

Result<bool> is_marked(sqlite::Connection& conn, std::string_view file, std::string_view table) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM legacy_import WHERE file = ?1 AND tbl = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(file, table); !r) return std::unexpected(r.error());
  auto s = stmt->step();
  if (!s) return std::unexpected(s.error());
  return *s == sqlite::Step::Row && stmt->column_i64(0) > 0;
}

// Forgets the marks of a file that is gone; the table itself when nothing is left in it.
void forget_marks(sqlite::Connection& conn, std::string_view file) {
  if (!has_marks_table(conn)) return;
  Result<void> r;
  if (auto d = conn.execute("DELETE FROM legacy_import WHERE file = ?1", file); !d) {
    r = std::unexpected(d.error());
  } else if (count_rows(conn, "legacy_import").value_or(1) == 0) {
    r = conn.exec("DROP TABLE legacy_import");
  }
  if (!r) {
    BRENVO_LOG_WARN(kTarget)
        .field("file", file)
        .field("error", r.error().message())
        .msg("migrate_legacy: cannot forget the imported tables of a legacy DB");
  }
}

std::optional<CopyFailure> copy_table(sqlite::Connection& target, const fs::path& source,
                                      std::string_view file, std::string_view table) {
  auto failure = [&](const DaemonError& e, bool lasting = false) {
    return CopyFailure{e, lasting && !passing(target.last_error())};
  };
  {
    auto attach = target.prepare("ATTACH DATABASE ?1 AS legacy");
    if (!attach) return failure(attach.error());
    if (auto r = attach->bind(1, source.native()); !r) return failure(r.error());
    if (auto r = attach->run(); !r) return failure(r.error());
  }
  std::optional<CopyFailure> result;
  auto target_cols = columns_of(target, "main", table);
  auto legacy_cols = target_cols ? columns_of(target, "legacy", table) : target_cols;
  if (!target_cols || !legacy_cols) {
    result = failure(!target_cols ? target_cols.error() : legacy_cols.error());
  } else {
    auto sql = target_cols->empty() ? std::nullopt
                                    : copy_statement(table, *target_cols, *legacy_cols);
    // Unmatched tables run the positional insert anyway, for SQLite's own column-count message.
    const std::string insert =
        sql ? *sql : fmt::format("INSERT OR IGNORE INTO main.{0} SELECT * FROM legacy.{0}", table);
    const bool unmatched = !sql && !target_cols->empty();
    // The rows and the mark are committed together: copied and remembered, or neither.
    auto tx = sqlite::Transaction::begin(target, sqlite::TxKind::Immediate);
    Result<void> r = tx ? target.exec(insert) : Result<void>(std::unexpected(tx.error()));
    if (!r) {
      result = failure(r.error(), unmatched && tx.has_value());
    } else if (auto m = target.execute("INSERT OR IGNORE INTO legacy_import VALUES (?1, ?2)",
                                       file, table);
               !m) {
      result = failure(m.error());
    } else if (auto c = tx->commit(); !c) {
      result = failure(c.error());
    }
  }
  // Released whatever happened, so the next table can attach under the same name.
  (void)target.exec("DETACH DATABASE legacy");
  return result;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Renames without replacing anything, so an earlier import's .bak is never lost.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (entry_exists(to)) return false;  // file systems without the flag
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

// P.bak, else P.bak.1, P.bak.2, ...: the first name that is free.
std::optional<fs::path> set_aside(const fs::path& p) {
  for (int n = 0; n <= 1000; ++n) {
    fs::path to = p;
    to += n == 0 ? std::string(".bak") : fmt::format(".bak.{}", n);
    if (entry_exists(to)) continue;
    if (rename_no_replace(p, to)) return to;
    if (!entry_exists(to)) return std::nullopt;  // failed for another reason than the name
  }
  return std::nullopt;
}

Result<sqlite::Connection> open_with_timeout(const fs::path& path, bool create,
                                             std::chrono::milliseconds busy_timeout) {
  if (!text::is_valid_utf8(path.native())) {
    return fail(ErrorKind::StorageError, "sqlite: path is not valid UTF-8");
  }
  auto conn = sqlite::Connection::open(path.native(), {.create = create});
  if (!conn) return conn;
  if (auto r = sqlite::set_busy_timeout(*conn, busy_timeout); !r) return std::unexpected(r.error());
  return conn;
}

}  // namespace

Result<std::vector<std::string>> migrate_legacy(const fs::path& dir, const fs::path& target,
                                                const LegacyImportOptions& options) {
  auto t = open_with_timeout(target, true, options.busy_timeout);
  if (!t) {
    return fail(ErrorKind::StorageError,
                fmt::format("migrate_legacy: open target: {}",
                            sqlite_description(t.error()).message()));
  }
  std::vector<std::string> copied;

  for (const LegacyFile& file : kLegacyFiles) {
    const fs::path p = dir / file.name;
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) {
      // Removed by hand while it waited: a file placed there later is a new one.
      if (ec == std::errc::no_such_file_or_directory) forget_marks(*t, file.name);
      continue;
    }

    auto opened = open_with_timeout(p, false, options.busy_timeout);
    if (!opened) {
      BRENVO_LOG_WARN(kTarget)
          .field("path", p)
          .field("error", opened.error().message())
          .msg("migrate_legacy: cannot open legacy DB, skipping");
      continue;
    }
    std::optional<sqlite::Connection> legacy(std::move(*opened));
    if (auto made = t->exec(kCreateMarks); !made) {
      BRENVO_LOG_WARN(kTarget)
          .field("path", p)
          .field("error", made.error().message())
          .msg("migrate_legacy: cannot record imported tables; legacy DB kept for the next start");
      continue;
    }

    bool keep = false;  // some table failed for a reason that may pass: try again next start
    for (std::string_view table : file.tables) {
      if (options.before_table) options.before_table(table);
      auto marked = is_marked(*t, file.name, table);
      if (!marked) {
        keep = true;
        BRENVO_LOG_WARN(kTarget)
            .field("source", p)
            .field("table", table)
            .field("error", marked.error().message())
            .msg("migrate_legacy: copy failed, skipping");
        continue;
      }
      if (*marked) {
        BRENVO_LOG_INFO(kTarget)
            .field("source", p)
            .field("table", table)
            .msg("migrate_legacy: table imported at an earlier start, skipping");
        continue;
      }
      const std::int64_t in_target = count_rows(*t, table).value_or(0);
      if (in_target > 0) {
        BRENVO_LOG_INFO(kTarget)
            .field("table", table)
            .field("count", in_target)
            .msg("migrate_legacy: target table already has data, skipping");
        continue;
      }
      auto in_legacy = count_rows(*legacy, table);
      if (!in_legacy) {
        // A missing table or a file that is not a database stays so; a lock does not.
        if (passing(legacy->last_error())) {
          keep = true;
          BRENVO_LOG_WARN(kTarget)
              .field("source", p)
              .field("table", table)
              .field("error", in_legacy.error().message())
              .msg("migrate_legacy: copy failed, skipping");
        }
        continue;
      }
      if (*in_legacy == 0) continue;

      if (auto f = copy_table(*t, p, file.name, table)) {
        keep = keep || !f->lasting;
        BRENVO_LOG_WARN(kTarget)
            .field("source", p)
            .field("table", table)
            .field("error", f->error.message())
            .msg("migrate_legacy: copy failed, skipping");
        continue;
      }
      BRENVO_LOG_INFO(kTarget)
          .field("source", p)
          .field("table", table)
          .field("rows", *in_legacy)
          .msg("migrate_legacy: copied {} rows from {}", *in_legacy, table);
      copied.push_back(fmt::format("{}:{}", file.name, table));
    }

    legacy.reset();  // closed before the file is moved
    if (keep) {
      BRENVO_LOG_WARN(kTarget)
          .field("path", p)
          .msg("migrate_legacy: legacy DB kept for another import at the next start");
      continue;
    }
    const auto moved = set_aside(p);
    if (!moved || entry_exists(p)) {
      BRENVO_LOG_WARN(kTarget)
          .field("path", p)
          .msg("migrate_legacy: rename to .bak failed, old DB still in place");
    } else {
      BRENVO_LOG_INFO(kTarget)
          .field("old", p)
          .field("new", *moved)
          .msg("migrate_legacy: legacy DB renamed to .bak");
      forget_marks(*t, file.name);
    }
  }
  return copied;
}

}  // namespace brenvo::config_store
