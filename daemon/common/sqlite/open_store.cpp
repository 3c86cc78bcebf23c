// Opening a store's database with the store's own error texts.
#include "daemon/common/sqlite/open_store.hpp"

#include <system_error>

#include <fmt/format.h>

namespace brenvo::sqlite {

// Creates the folder if asked, opens the file, sets the busy timeout and runs the schema, turning
// each reported failure into a StorageError. The timeout precedes the schema so that its
// statements already wait for locks held by other connections.
Result<Connection> open_store(const std::filesystem::path& path, std::string_view schema, const StoreTexts& texts,
                              std::chrono::milliseconds busy_timeout, OpenFlags flags) {
  // Empty for a bare file name such as "a.db".
  const std::filesystem::path dir = path.parent_path();
  if (!texts.create_dir.empty() && !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return fail(ErrorKind::StorageError, fmt::format("{} {}: {}", texts.create_dir, dir.string(), ec.message()));
    }
  }
  auto conn = Connection::open(path.string(), flags);
  if (!conn) {
    return fail(ErrorKind::StorageError, fmt::format("{} {}: {}", texts.open, path.string(), conn.error().message()));
  }
  if (auto r = set_busy_timeout(*conn, busy_timeout); !r && !texts.busy_timeout.empty()) {
    return fail(ErrorKind::StorageError, fmt::format("{}: {}", texts.busy_timeout, r.error().message()));
  }
  // A failure here closes the connection but leaves the file in place.
  if (auto r = conn->exec(schema); !r) {
    return fail(ErrorKind::StorageError, fmt::format("{}: {}", texts.schema, r.error().message()));
  }
  return std::move(*conn);
}

}  // namespace brenvo::sqlite
