// Connections, statements, the statement cache and transactions over the SQLite C API.
#include "daemon/common/sqlite/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/common/sqlite/state.hpp"

namespace brenvo::sqlite {

// Wraps SQLite handles in move-only owners: a Connection prepares Statements, lends cached ones as
// leases, and a Transaction guards a BEGIN until commit or rollback. Statements and leases keep
// raw pointers into the ConnectionState, which sits on the heap so that moving a Connection leaves
// them valid; they must still end before the connection does. SQLite result codes become errors
// through that shared state, while a failed open, having no connection to hand back, returns a
// plain StorageError.
bool Failure::busy() const { return primary() == SQLITE_BUSY; }
bool Failure::locked() const { return primary() == SQLITE_LOCKED; }
bool Failure::constraint() const { return primary() == SQLITE_CONSTRAINT; }
bool Failure::io() const {
  return primary() == SQLITE_IOERR || primary() == SQLITE_FULL || primary() == SQLITE_CANTOPEN;
}

namespace {

// True for an empty text too. A comment is not a separator, so "SELECT 1; -- note" counts as
// having more after the first statement.
bool only_separators(std::string_view s) {
  return s.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

}  // namespace

// ---- Statement ----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), state_(other.state_) {}

// The old handle is finalized before it is replaced, or it would leak; the source is left null,
// which finalize accepts.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    state_ = other.state_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Suits calls whose one success code is SQLITE_OK; step() sorts its codes itself because ROW and
// DONE are successes as well.
Result<void> Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return state_->fail(rc);
}

Result<void> Statement::bind_i64(int index, std::int64_t v) {
  return check(sqlite3_bind_int64(stmt_, index, v));
}

// 9223372036854775808 is refused here, where a plain cast would store it as a negative number.
Result<void> Statement::bind_u64(int index, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(INT64_MAX)) {
    return state_->fail(SQLITE_RANGE,
                        fmt::format("integer {} does not fit a signed 64-bit value", v));
  }
  return bind_i64(index, static_cast<std::int64_t>(v));
}

Result<void> Statement::bind_double(int index, double v) {
  return check(sqlite3_bind_double(stmt_, index, v));
}

Result<void> Statement::bind_text(int index, std::string_view v) {
  return check(
      sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLite keeps the pointer, not a copy: the bytes must stay alive and unchanged until the
// parameter is rebound or cleared, or the statement is finalized.
Result<void> Statement::bind_borrowed(int index, std::string_view v) {
  return check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> v) {
  // A null pointer would bind NULL; an empty blob must stay an empty blob.
  static const std::uint8_t empty = 0;
  return check(
      sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

// The name includes its prefix, as in ":id". SQLite numbers parameters from 1, which leaves 0 to
// mean not found.
Result<int> Statement::parameter_index(std::string_view name) {
  const std::string n(name);
  const int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) return state_->fail(SQLITE_RANGE, fmt::format("no parameter named {}", name));
  return index;
}

Result<Step> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return state_->fail(rc);
}

// Steps past any rows, such as those of a RETURNING clause, so the statement runs to its end.
Result<void> Statement::run() {
  while (true) {
    auto s = step();
    if (!s) return std::unexpected(s.error());
    if (*s == Step::Done) return {};
  }
}

// The code is dropped because sqlite3_reset repeats the error of the last step, which step() has
// already returned. Bindings survive a reset.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

// Ask before reading the value: SQLite leaves the type undefined once a column read has converted
// it.
ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// The plain readers convert: NULL reads as 0 and the text "12abc" as 12. Use get<> where a wrong
// type must be an error.
std::int64_t Statement::column_i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

// The text is fetched before its length, since fetching may convert the value and change its byte
// count. The view lasts until the next step, reset or conversion of this column.
std::string_view Statement::column_text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

// SQLite returns a null pointer for a zero-length blob as well, so NULL and empty look alike here;
// column_type tells them apart.
std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? text : "";
}

// Always holds an error, which the get<> versions rewrap in their own result type. The names are
// indexed by ColumnType's value, so both orders must stay in step.
Result<void> Statement::type_error(int col, std::string_view expected) const {
  static constexpr std::string_view kNames[] = {"INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  return state_->fail(SQLITE_MISMATCH,
                      fmt::format("column {} ({}) holds {}, expected {}", col, column_name(col),
                                  kNames[static_cast<int>(column_type(col))], expected));
}

template <>
Result<std::int64_t> Statement::get<std::int64_t>(int col) const {
  if (column_type(col) != ColumnType::Integer) {
    return std::unexpected(type_error(col, "INTEGER").error());
  }
  return column_i64(col);
}

// Integers are accepted because a column without REAL affinity stores 3 as INTEGER; beyond 2^53
// the conversion may round.
template <>
Result<double> Statement::get<double>(int col) const {
  const auto t = column_type(col);
  if (t != ColumnType::Float && t != ColumnType::Integer) {
    return std::unexpected(type_error(col, "REAL").error());
  }
  return column_double(col);
}

template <>
Result<std::string> Statement::get<std::string>(int col) const {
  if (column_type(col) != ColumnType::Text) return std::unexpected(type_error(col, "TEXT").error());
  return std::string(column_text(col));
}

template <>
Result<std::vector<std::uint8_t>> Statement::get<std::vector<std::uint8_t>>(int col) const {
  if (column_type(col) != ColumnType::Blob) return std::unexpected(type_error(col, "BLOB").error());
  const auto blob = column_blob(col);
  return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

// ---- CachedStatement ----------------------------------------------------------------------

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(std::move(other.owned_)) {}

// A moved-from lease has nothing to return. A lease with a statement of its own has no flag to
// clear, and owned_ finalizes it after this body.
CachedStatement::~CachedStatement() {
  if (stmt_ == nullptr) return;
  // Reset ends a half-read SELECT's snapshot; clearing drops bound blobs that may be large.
  stmt_->reset();
  stmt_->clear_bindings();
  if (in_use_ != nullptr) *in_use_ = false;
}

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(std::string_view path, OpenFlags flags) {
  // c_str() would end at the NUL and open a different file.
  if (path.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::StorageError, "sqlite: path contains a NUL character");
  }
  auto state = std::make_unique<ConnectionState>();
  state->path = std::string(path);

  // Nothing here reads SQLite's memory statistics, and keeping them takes a process-wide mutex
  // around every allocation SQLite makes (two per row bound and written). Only possible before
  // SQLite initialises, i.e. before the first connection of the process.
  static const bool no_memory_statistics = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)no_memory_statistics;
  // NOMUTEX drops SQLite's per-connection lock, so two threads must not use one connection at the
  // same time.
  int mode = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  mode |= flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!flags.read_only && flags.create) mode |= SQLITE_OPEN_CREATE;
  if (flags.uri) mode |= SQLITE_OPEN_URI;

  // SQLite creates files with mode 0644; creating it first makes it owner-only, and SQLite then
  // gives its journal files the database file's mode. Special and URI names are left to SQLite.
  bool created = false;
  const bool plain_file =
      !path.empty() && path != ":memory:" && !(flags.uri && path.starts_with("file:"));
  if ((mode & SQLITE_OPEN_CREATE) && plain_file) {
    const int fd = ::open(state->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A failure here, usually because the file exists, is passed over; sqlite3_open_v2 reports
    // what really prevents opening.
    if (fd >= 0) {
      ::close(fd);
      created = true;
    }
  }

  const int rc = sqlite3_open_v2(state->path.c_str(), &state->db, mode, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = state->db != nullptr ? sqlite3_errmsg(state->db) : sqlite3_errstr(rc);
    // Only a file made by this call is removed, never a database that was there before.
    if (created) std::remove(state->path.c_str());
    return fail(ErrorKind::StorageError, "sqlite: " + text);
  }
  sqlite3_extended_result_codes(state->db, 1);
  return Connection(std::move(state));
}

// Runs every statement in the text. When one fails, the earlier ones stay in effect unless a
// transaction surrounds them.
Result<void> Connection::exec(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return state_->fail(SQLITE_MISUSE, "SQL text contains a NUL character");
  }
  const std::string text(sql);
  const int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return state_->fail(rc);
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return state_->fail(rc);
  // Owned before the checks below, so each early return finalizes the handle.
  Statement result(stmt, state_.get());
  if (stmt == nullptr) return state_->fail(SQLITE_MISUSE, "no SQL statement in the text");
  // SQLite compiles only the first statement; silently dropping the rest would lose writes.
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (!only_separators(rest)) {
    return state_->fail(SQLITE_MISUSE, "more than one SQL statement; use exec for batches");
  }
  return result;
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  auto it = state_->cache.find(sql);
  if (it == state_->cache.end()) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    ConnectionState::Slot slot;
    slot.stmt = std::make_unique<Statement>(std::move(*stmt));
    // The key is a copy, as the caller's SQL text may not outlive the call.
    it = state_->cache.emplace(std::string(sql), std::move(slot)).first;
  } else if (it->second.in_use) {
    // Lent out already (nested use of the same SQL): this lease gets a statement of its own.
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto owned = std::make_unique<Statement>(std::move(*stmt));
    Statement* raw = owned.get();
    return CachedStatement(raw, nullptr, std::move(owned));
  }
  auto& slot = it->second;
  slot.stmt->reset();
  slot.stmt->clear_bindings();
  slot.in_use = true;
  return CachedStatement(slot.stmt.get(), &slot.in_use, nullptr);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }
void Connection::release_memory() { (void)sqlite3_db_release_memory(state_->db); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }
const Failure& Connection::last_error() const { return state_->last; }
const std::string& Connection::path() const { return state_->path; }
sqlite3* Connection::handle() const { return state_->db; }

// ---- Transaction --------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, TxKind kind) {
  // IMMEDIATE takes the write lock now, so a busy database shows up here; DEFERRED puts that off
  // until the first write.
  auto r = conn.exec(kind == TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // The caller's error is already on its way; a failing rollback must not replace last_error.
  if (conn_ != nullptr && conn_->in_transaction()) {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return {};
  auto r = conn_->exec("COMMIT");
  // After a failed COMMIT the guard stays armed: the caller may retry, and otherwise the
  // destructor rolls back.
  if (r) conn_ = nullptr;
  return r;
}

Result<void> Transaction::rollback() {
  // Disarmed first, so a later commit() or the destructor does nothing, even if ROLLBACK fails.
  Connection* conn = std::exchange(conn_, nullptr);
  // SQLite rolls back by itself after some errors (a full disk, for one); nothing is left then.
  if (conn == nullptr || !conn->in_transaction()) return {};
  return conn->exec("ROLLBACK");
}

}  // namespace brenvo::sqlite
