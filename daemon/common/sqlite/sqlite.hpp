// Thin RAII wrapper over the SQLite C API: connections, prepared statements with a per-connection
// cache, transactions and the few pragmas and maintenance calls the stores need.
//
// Every failure is a StorageError whose message is "sqlite: " followed by SQLite's own text for
// the connection (as in "sqlite: database is locked"). The result code behind the most recent
// failure stays on the connection (Connection::last_error) for callers that must tell a busy or
// locked database from a constraint violation or an I/O error.
//
// A Connection and its statements are used by one thread at a time; the owner serialises access
// (the connection is opened without SQLite's own mutex). Statements must not outlive their
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "daemon/common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brenvo::sqlite {

// The failure behind the most recent error a connection reported.
struct Failure {
  int code = 0;      // SQLite extended result code (0 when nothing failed yet)
  std::string text;  // SQLite's description, without the "sqlite: " prefix

  int primary() const { return code & 0xFF; }
  bool busy() const;        // SQLITE_BUSY: another connection holds the lock; retry may succeed
  bool locked() const;      // SQLITE_LOCKED: conflict within this connection or shared cache
  bool constraint() const;  // SQLITE_CONSTRAINT: UNIQUE, NOT NULL, CHECK, trigger RAISE(ABORT)...
  bool io() const;          // SQLITE_IOERR, SQLITE_FULL, SQLITE_CANTOPEN
};

struct OpenFlags {
  bool read_only = false;
  bool create = true;  // create the file when missing (ignored when read_only)
  bool uri = false;    // accept "file:" URI names
};

enum class Step { Row, Done };
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Connection;
class ConnectionState;

// Text bound without a copy: it must stay alive and unchanged until the statement is reset or
// bound again. For hot loops over rows that outlive their own statement's step.
struct Borrowed {
  std::string_view text;
};

namespace detail {
struct Access;
}

// A prepared statement. Parameter indexes are 1-based ("?1"), column indexes 0-based.
//
// Binding: signed integers and bool bind as INTEGER; unsigned integers bind as INTEGER when they
// fit a signed 64-bit value and are refused otherwise (never wrapped into negative numbers, never
// clamped: the caller decides what an oversized value means). Floating-point binds as REAL,
// anything convertible to std::string_view as TEXT, anything convertible to a span of bytes as
// BLOB, nullptr and an empty std::optional as NULL. Text and blobs are copied by SQLite.
class Statement {
public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  template <typename T>
  Result<void> bind(int index, const T& value);
  template <typename T>
  Result<void> bind(std::string_view name, const T& value);  // name with its prefix: ":id", "?1"
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Result<void> bind_all(const Args&... args);

  Result<Step> step();
  // Steps until the statement is done, ignoring any rows (for writes).
  Result<void> run();
  void reset();           // back to the start; bindings are kept
  void clear_bindings();  // every parameter back to NULL

  int column_count() const;
  std::string_view column_name(int col) const;
  ColumnType column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == ColumnType::Null; }

  // Lenient getters: SQLite's own conversions apply (NULL reads as 0 or empty). The views stay
  // valid until the next step, reset or getter call on the same column.
  std::int64_t column_i64(int col) const;
  double column_double(int col) const;
  std::string_view column_text(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;

  // Strict getter: the column must hold exactly the stored type (INTEGER for std::int64_t,
  // INTEGER or REAL for double, TEXT for std::string, BLOB for std::vector<std::uint8_t>);
  // std::optional<T> also accepts NULL. Anything else is the error
  // "sqlite: column {} ({}) holds {}, expected {}".
  template <typename T>
  Result<T> get(int col) const;

  std::string_view sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

private:
  friend class Connection;
  friend class ConnectionState;
  Statement(sqlite3_stmt* stmt, ConnectionState* state) : stmt_(stmt), state_(state) {}

  Result<void> bind_i64(int index, std::int64_t v);
  Result<void> bind_u64(int index, std::uint64_t v);
  Result<void> bind_double(int index, double v);
  Result<void> bind_text(int index, std::string_view v);
  Result<void> bind_borrowed(int index, std::string_view v);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> v);
  Result<void> bind_null(int index);
  Result<int> parameter_index(std::string_view name);
  template <typename T>
  Result<void> bind_value(int index, const T& value);
  template <std::size_t... I, typename... Args>
  Result<void> bind_seq(std::index_sequence<I...>, const Args&... args);
  Result<void> check(int rc);
  Result<void> type_error(int col, std::string_view expected) const;

  sqlite3_stmt* stmt_ = nullptr;
  ConnectionState* state_ = nullptr;
};

// A statement lent from the connection's cache. Its destructor resets the statement, so a
// half-read SELECT does not keep a read snapshot open. Bindings are cleared when it is lent again.
class CachedStatement {
public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }
  Statement* get() const { return stmt_; }

private:
  friend class Connection;
  CachedStatement(Statement* stmt, bool* in_use, std::unique_ptr<Statement> owned)
      : stmt_(stmt), in_use_(in_use), owned_(std::move(owned)) {}

  Statement* stmt_;
  bool* in_use_;                      // the cache slot's flag; null for an uncached statement
  std::unique_ptr<Statement> owned_;  // set when the cached one was already lent out
};

class Connection {
public:
  // Opens (and with flags.create makes) the database at `path`. A file this call creates is
  // owner-only (0600); SQLite gives its -wal and -shm files the same mode.
  static Result<Connection> open(std::string_view path, OpenFlags flags = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a batch of statements separated by semicolons.
  Result<void> exec(std::string_view sql);
  // A statement owned by the caller; for SQL text built at run time.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use of this exact SQL text and reused after.
  // Meant for constant SQL: the cache keeps one statement per distinct text for the connection's
  // life. When that statement is lent out already, a fresh one is prepared for this lease.
  Result<CachedStatement> cached(std::string_view sql);
  // Cached statement, bound to ?1, ?2, ... and run to completion; returns the rows changed.
  template <typename... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args);

  std::int64_t changes() const;
  // Hands the page cache's unused pages back to the heap: for a connection used in rare bursts.
  void release_memory();
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  const Failure& last_error() const;
  const std::string& path() const;
  sqlite3* handle() const;

private:
  friend struct detail::Access;
  explicit Connection(std::unique_ptr<ConnectionState> state);
  std::unique_ptr<ConnectionState> state_;
};

enum class TxKind { Deferred, Immediate };

// "BEGIN DEFERRED" or "BEGIN IMMEDIATE"; rolled back on destruction unless committed. A failed
// commit leaves the transaction open, so the destructor still rolls it back.
class Transaction {
public:
  static Result<Transaction> begin(Connection& conn, TxKind kind = TxKind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// PRAGMA journal_mode=WAL; returns the mode SQLite reports back ("wal", or "memory" for an
// in-memory database).
Result<std::string> set_wal(Connection& conn);
Result<void> set_busy_timeout(Connection& conn, std::chrono::milliseconds timeout);
// How long a write of the configuration or the audit log waits for brenvo.db's write lock, which
// the offline queue's writer holds for long on a large queue (a checkpoint of its log, a retention
// pass, a backup's copy): long enough to ride those out, well inside a management client's patience.
inline constexpr std::chrono::milliseconds kRecordWriteWait{20'000};
// PRAGMA user_version, as stored: a signed 32-bit number read as 64 bits.
Result<std::int64_t> user_version(Connection& conn);
Result<void> set_user_version(Connection& conn, std::int32_t version);
Result<bool> table_exists(Connection& conn, std::string_view table);
// Checkpoints the write-ahead log and truncates it. Returns false when the checkpoint could not
// complete because other connections still read or write (after the busy timeout); that is not
// a failure. A database that is not in WAL mode has nothing to checkpoint and returns true.
Result<bool> checkpoint_truncate(Connection& conn);
// Copies the live database of `source` into a new file at `dest_path` with SQLite's online
// backup, so writers on other connections do not tear the copy. The destination must not exist;
// it is created owner-only and removed again when the copy fails. While other connections hold
// locks the copy retries for up to `wait`.
Result<void> backup_to(Connection& source, std::string_view dest_path,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// ---- templates ------------------------------------------------------------------------------

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
Result<void> Statement::bind_value(int index, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return bind_i64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return bind_i64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return bind_u64(index, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return bind_null(index);
    return bind_value(index, *value);
  } else if constexpr (std::is_same_v<T, Borrowed>) {
    return bind_borrowed(index, value.text);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(sizeof(T) == 0, "no SQLite binding for this type");
  }
}

template <typename T>
Result<void> Statement::bind(int index, const T& value) {
  return bind_value(index, value);
}

template <typename T>
Result<void> Statement::bind(std::string_view name, const T& value) {
  auto index = parameter_index(name);
  if (!index) return std::unexpected(index.error());
  return bind_value(*index, value);
}

template <std::size_t... I, typename... Args>
Result<void> Statement::bind_seq(std::index_sequence<I...>, const Args&... args) {
  Result<void> r;
  // Stops at the first failure: each later bind only runs while r still holds success.
  (void)((r = bind_value(static_cast<int>(I) + 1, args), r.has_value()) && ...);
  return r;
}

template <typename... Args>
Result<void> Statement::bind_all(const Args&... args) {
  return bind_seq(std::index_sequence_for<Args...>{}, args...);
}

template <typename... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
  auto stmt = cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = (*stmt)->bind_all(args...); !r) return std::unexpected(r.error());
  if (auto r = (*stmt)->run(); !r) return std::unexpected(r.error());
  return changes();
}

template <>
Result<std::int64_t> Statement::get<std::int64_t>(int col) const;
template <>
Result<double> Statement::get<double>(int col) const;
template <>
Result<std::string> Statement::get<std::string>(int col) const;
template <>
Result<std::vector<std::uint8_t>> Statement::get<std::vector<std::uint8_t>>(int col) const;

template <typename T>
Result<T> Statement::get(int col) const {
  if constexpr (IsOptional<T>::value) {
    if (column_is_null(col)) return T{};
    auto v = get<typename T::value_type>(col);
    if (!v) return std::unexpected(v.error());
    return T{std::move(*v)};
  } else {
    static_assert(sizeof(T) == 0, "no strict SQLite getter for this type");
  }
}

}  // namespace brenvo::sqlite
