// Internal to the SQLite wrapper: the state a Connection shares with its statements.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/common/sqlite/sqlite.hpp"

namespace brenvo::sqlite {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Lives behind a pointer so that statements and leases keep a stable address for it while the
// Connection handle itself moves.
class ConnectionState {
public:
  struct Slot {
    std::unique_ptr<Statement> stmt;
    bool in_use = false;
  };

  sqlite3* db = nullptr;
  std::string path;
  Failure last;
  std::unordered_map<std::string, Slot, StringHash, std::equal_to<>> cache;

  ~ConnectionState() {
    cache.clear();  // statements are finalized before the connection closes
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // Records SQLite's failure `rc` on this connection and returns it as the daemon's error.
  std::unexpected<DaemonError> fail(int rc) { return fail(rc, sqlite3_errmsg(db)); }
  std::unexpected<DaemonError> fail(int rc, std::string text) {
    last.code = rc;
    last.text = std::move(text);
    return std::unexpected(DaemonError::storage("sqlite: " + last.text));
  }
};

namespace detail {
struct Access {
  static ConnectionState& state(Connection& conn) { return *conn.state_; }
};
}  // namespace detail

}  // namespace brenvo::sqlite
