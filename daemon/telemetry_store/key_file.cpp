// Creation and reading of the telemetry key file. The new key is written to a private temporary
// file and published with link(), which fails when the name exists: the file is never seen half
// written, and a racing start reads the winner's key instead of making its own.
#include "daemon/telemetry_store/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/telemetry_store/writer.hpp"

namespace brenvo::telemetry_store {

namespace {

DaemonError key_error(const std::filesystem::path& path, std::string_view reason) {
  return DaemonError::storage(fmt::format("telemetry key file {}: {}", path.string(), reason));
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// Reads and checks the key file; `err` receives the errno of a failed open or read, else 0.
Result<std::string> read_key(const std::filesystem::path& path, int& err) {
  err = 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = errno;
    return std::unexpected(key_error(path, os_error(err)));
  }
  std::string content;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::unexpected(key_error(path, os_error(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > 4096) return std::unexpected(key_error(path, "file is too large"));
  }
  // The key is kept in canonical form, so a file edited to upper case still gives the same key.
  auto bytes = text::hex_decode(text::trim(content));
  if (!bytes || bytes->size() != kKeyBytes) {
    return std::unexpected(key_error(path, "expected 64 hexadecimal digits"));
  }
  return text::hex_encode(*bytes);
}

Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(key_error(path, os_error(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether telemetry.db beside the key holds rows. Rows sealed under a lost key stay unreadable
// under any new one, and rows sealed meanwhile under a new key would be lost when the old key is
// restored: so a file that cannot be checked counts as holding history.
Result<bool> holds_history(const std::filesystem::path& db) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(db, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected(DaemonError::storage(ec.message()));
  auto conn = sqlite::Connection::open(db.string(), {.read_only = false, .create = false});
  if (!conn) return std::unexpected(conn.error());
  auto table = conn->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'telemetry'");
  if (!table) return std::unexpected(table.error());
  auto step = table->step();
  if (!step) return std::unexpected(step.error());
  if (table->column_i64(0) == 0) return false;
  auto rows = conn->prepare("SELECT EXISTS (SELECT 1 FROM telemetry)");
  if (!rows) return std::unexpected(rows.error());
  step = rows->step();
  if (!step) return std::unexpected(step.error());
  return rows->column_i64(0) != 0;
}

void sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

Result<std::string> read_key_file(const std::filesystem::path& path) {
  int err = 0;
  return read_key(path, err);
}

Result<std::string> load_or_create_key(const std::filesystem::path& data_dir) {
  std::error_code ignored;  // a directory that cannot be made fails below with its own reason
  std::filesystem::create_directories(data_dir, ignored);
  const auto path = data_dir / kKeyFileName;

  int err = 0;
  auto existing = read_key(path, err);
  if (existing || err != ENOENT) return existing;

  const auto db = data_dir / kDbFileName;
  auto history = holds_history(db);
  if (!history) {
    return std::unexpected(key_error(
        path, fmt::format("missing, and {} could not be checked for history ({}); restore the key, "
                          "or delete both files to start a new history",
                          db.string(), history.error().message())));
  }
  if (*history) {
    return std::unexpected(key_error(
        path, fmt::format("missing while {} holds history; restore the key, or delete both files "
                          "to start a new history",
                          db.string())));
  }

  auto key = crypto::random_bytes(kKeyBytes);
  if (!key) return std::unexpected(key_error(path, key.error().message()));
  auto suffix = crypto::random_bytes(8);
  if (!suffix) return std::unexpected(key_error(path, suffix.error().message()));
  const auto tmp = data_dir / fmt::format(".{}.{}.tmp", kKeyFileName, text::hex_encode(*suffix));

  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(key_error(path, os_error(errno)));
    auto written = write_all(fd.get(), text::hex_encode(*key) + "\n", path);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(key_error(path, os_error(errno)));
    if (!written) {
      ::unlink(tmp.c_str());
      return std::unexpected(written.error());
    }
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Another start published its key first: use that one.
    if (link_err == EEXIST) return read_key(path, err);
    return std::unexpected(key_error(path, os_error(link_err)));
  }
  sync_dir(data_dir);
  BRENVO_LOG_INFO(kLogTarget)
      .field("path", path)
      .msg("telemetry_store: created a new telemetry key file; back it up with telemetry.db");
  return text::hex_encode(*key);
}

}  // namespace brenvo::telemetry_store
