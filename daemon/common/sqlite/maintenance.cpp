// Pragmas, checkpoints and online backups on an open connection.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/sqlite/state.hpp"

namespace brenvo::sqlite {
namespace {

Result<std::int64_t> single_i64(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto s = stmt->step();
  if (!s) return std::unexpected(s.error());
  return *s == Step::Row ? stmt->column_i64(0) : 0;
}

}  // namespace

// Gives back the mode now in force, which can differ from the one asked for: an in-memory database
// answers "memory", so callers must compare the text.
Result<std::string> set_wal(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA journal_mode=WAL");
  if (!stmt) return std::unexpected(stmt.error());
  auto s = stmt->step();
  if (!s) return std::unexpected(s.error());
  if (*s != Step::Row) return std::string();
  return std::string(stmt->column_text(0));
}

Result<void> set_busy_timeout(Connection& conn, std::chrono::milliseconds timeout) {
  return conn.exec(fmt::format("PRAGMA busy_timeout = {}", timeout.count()));
}

Result<std::int64_t> user_version(Connection& conn) {
  return single_i64(conn, "PRAGMA user_version");
}

Result<void> set_user_version(Connection& conn, std::int32_t version) {
  return conn.exec(fmt::format("PRAGMA user_version = {}", version));
}

// The comparison is case-sensitive and covers the main schema, so temporary and attached tables
// are not found.
Result<bool> table_exists(Connection& conn, std::string_view table) {
  auto stmt = conn.cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = (*stmt)->bind(1, table); !r) return std::unexpected(r.error());
  auto s = (*stmt)->step();
  if (!s) return std::unexpected(s.error());
  return *s == Step::Row;
}

// A null schema name checkpoints every attached database. False means readers or a writer were in
// the way, so the caller can try again later.
Result<bool> checkpoint_truncate(Connection& conn) {
  int log_frames = 0;
  int done_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                           &log_frames, &done_frames);
  if (rc == SQLITE_OK) return true;
  // Extended codes carry the primary code in their low byte, so SQLITE_BUSY_SNAPSHOT (517) masks
  // to 5, SQLITE_BUSY.
  if ((rc & 0xFF) == SQLITE_BUSY) return false;
  return detail::Access::state(conn).fail(rc);
}

Result<void> backup_to(Connection& source, std::string_view dest_path,
                       std::chrono::milliseconds wait) {
  ConnectionState& src = detail::Access::state(source);
  const std::string path(dest_path);
  // Made here, exclusively and owner-only, so an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return src.fail(SQLITE_CANTOPEN,
                    err == EEXIST
                        ? fmt::format("backup destination {} already exists", path)
                        : fmt::format("backup destination {}: {}", path, std::strerror(err)));
  }
  ::close(fd);
  Result<void> result;
  {
    auto dest = Connection::open(path);
    sqlite3* dest_db = dest ? dest->handle() : nullptr;
    sqlite3_backup* b =
        dest_db != nullptr ? sqlite3_backup_init(dest_db, "main", src.db, "main") : nullptr;
    if (!dest) {
      std::string text = dest.error().message();
      // Connection::open starts its texts with these 8 characters; only the cause is passed on.
      if (text.starts_with("sqlite: ")) text.erase(0, 8);
      result = src.fail(SQLITE_CANTOPEN, std::move(text));
    } else if (b == nullptr) {
      result = src.fail(sqlite3_extended_errcode(dest_db), sqlite3_errmsg(dest_db));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + wait;
      int rc = SQLITE_OK;
      while (true) {
        rc = sqlite3_backup_step(b, -1);
        const int primary = rc & 0xFF;
        // The clock is read after a step, so a zero wait still gets one full attempt. Busy and
        // locked are the codes a backup can resume from.
        if (rc != SQLITE_DONE && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) &&
            std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        break;
      }
      sqlite3_backup_finish(b);  // leaves the description of a fatal step error on dest_db
      const int primary = rc & 0xFF;
      // A lock conflict is not stored on dest_db, so its text comes from the code itself.
      if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        result = src.fail(rc, sqlite3_errstr(rc));
      } else if (rc != SQLITE_DONE) {
        result = src.fail(rc, sqlite3_errmsg(dest_db));
      }
    }
  }  // the copy is closed before it is kept or removed
  // The placeholder must go too, or the next attempt at this path would fail with "already
  // exists".
  if (!result) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      std::remove((path + suffix).c_str());
  }
  return result;
}

}  // namespace brenvo::sqlite
