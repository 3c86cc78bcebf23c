// Database backup folders under the data directory; a restore is staged beside the live files and
// swapped in by the next start, so the running stores never write into a replaced file.
#include "daemon/mgmt/system_api/system_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/errors.hpp"
#include "daemon/mgmt/rbac.hpp"
#include "daemon/mgmt/request_readers.hpp"
#include "daemon/mgmt/state.hpp"
#include "daemon/migrations/backup.hpp"

namespace brenvo::system_api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemTarget = "daemon::mgmt::system_api";
constexpr std::string_view kRestoredMessage = "备份已拷回原位，请重启守护进程以加载恢复后的数据库";
// One name serves both sides: the live file in the data directory and its copy inside each backup
// folder.
constexpr std::string_view kTelemetryFile = "telemetry.db";

// Temporary names of copies in flight are unique within the process.
std::atomic<std::uint64_t> copy_serial{0};

// Appends to the target's own file name, so the temporary file sits in the same directory and the
// later rename stays within one file system and replaces the target in one step. With process id
// 812 and serial 0, brenvo.db becomes brenvo.db.tmp-812-0.
fs::path temporary_beside(const fs::path& target) {
  fs::path tmp = target;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), copy_serial.fetch_add(1));
  return tmp;
}

mgmt::Response error_reply(unsigned status, std::string message) {
  return mgmt::json_response(status, nlohmann::json{{"error", std::move(message)}});
}

// Takes the errno value as an argument so that callers read it straight after the failing call,
// before a destructor's close can overwrite it.
std::string errno_message(int error) { return std::error_code(error, std::system_category()).message(); }

// Any failure to read the status counts as absent, not just a missing file. Symlinks are followed,
// so a dangling link is absent too.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

// The data directory of the bound configuration store, or the 503 reply.
std::expected<fs::path, mgmt::Response> data_directory(const mgmt::MgmtState& state) {
  auto store = state.shared()->config_store();
  if (!store) return std::unexpected(error_reply(503, "config store not bound"));
  return store->path().parent_path();
}

// Owns one descriptor; -1 means nothing to close. It must not be copied, since both copies would
// close the same number. The destructor drops the result of close, which is why the written file
// is closed by hand in copy_file_synced.
struct SystemFd {
  int fd = -1;
  ~SystemFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Byte copy of a closed backup file into a new file, flushed to disk.
std::expected<void, std::string> copy_file_synced(const fs::path& source, const fs::path& target) {
  SystemFd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno_message(errno));
  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 keeps the copy
  // readable by its owner only. On a later failure the partial file stays behind; stage_restore
  // removes it.
  SystemFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(errno_message(errno));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no error; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_message(errno));
    }
    // write may take fewer bytes than asked, so n counts what is left of this block. If 65536
    // bytes were read and 40000 written, p moves on by 40000 and the next round writes the other
    // 25536.
    for (const char* p = buffer; n > 0;) {
      const ssize_t w = ::write(out.fd, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_message(errno));
      }
      p += w;
      n -= w;
    }
  }
  // The flush comes before stage_restore's rename, so the staged name is not given to data that a
  // failed write-back could still lose.
  if (::fsync(out.fd) != 0) return std::unexpected(errno_message(errno));
  // The exchange sets the field to -1 first, so the destructor does not close the number a second
  // time, and an error reported only at close still fails the copy.
  if (::close(std::exchange(out.fd, -1)) != 0) return std::unexpected(errno_message(errno));
  return {};
}

// ---- blocking bodies ----

nlohmann::json list_job_body(const fs::path& root) {
  struct Entry {
    std::uint64_t id;
    std::string dir;
    bool has_db;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // Errors end the loop instead of failing the request: a backups folder that does not exist yet
  // gives an empty list, and an error midway keeps the entries found so far.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // symlink_status does not follow links, so a link to a directory is skipped along with plain
    // files.
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory || entry_ec) continue;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    const auto id = parse_backup_id(name);
    if (!id) continue;
    // A folder without brenvo.db, such as one left by a failed backup, is still listed, with
    // has_brenvo_db false.
    entries.push_back({*id, it->path().string(), path_exists(it->path() / "brenvo.db")});
  }
  // Highest id first; as create_job_body takes ids from the clock, that is normally newest first.
  // Folders named 7 and 07 share the id 7 and keep the order in which the directory returned them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id > b.id; });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back({{"backup_id", e.id}, {"dir", e.dir}, {"has_brenvo_db", e.has_db}});
  return nlohmann::json{{"backups", std::move(list)}};
}

mgmt::Response create_job_body(const std::shared_ptr<config_store::ConfigStore>& store) {
  const fs::path data_dir = store->path().parent_path();
  const auto ms = clock::system_clock()->now_ms();
  // The id is the wall clock in milliseconds; a zero or negative clock gives 0 rather than
  // wrapping to a huge number. Two backups in the same millisecond share a folder, and the later
  // copy replaces the earlier one.
  const std::uint64_t backup_id = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  const fs::path folder = data_dir / "backups" / std::to_string(backup_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return error_reply(500, fmt::format("create backup dir: {}", ec.message()));
  // A failure here is only logged, because copy_database runs a checkpoint of its own on a new
  // connection, and a failure there does end the backup with a 500.
  if (auto checked = store->checkpoint(); !checked) {
    BRENVO_LOG_WARN(kSystemTarget)
        .field("error", checked.error().to_string())
        .msg("system backup: config checkpoint failed; copying as-is");
  }
  const fs::path db_copy = folder / "brenvo.db";
  if (auto copied = copy_database(store->path(), db_copy); !copied) {
    return error_reply(500, copied.error().to_string());
  }
  bool telemetry = false;
  const fs::path telemetry_db = data_dir / kTelemetryFile;
  // Telemetry is optional: a missing file or a failed copy still gives a 200, and the reply's
  // telemetry_db flag tells which happened to be saved. Unlike brenvo_db beside it, that member is
  // a boolean and not a path.
  if (path_exists(telemetry_db)) {
    auto copied = copy_database(telemetry_db, folder / kTelemetryFile);
    telemetry = copied.has_value();
    if (!copied) {
      BRENVO_LOG_WARN(kSystemTarget)
          .field("error", copied.error().to_string())
          .msg("system backup: telemetry checkpoint/copy failed; skipped");
    }
  }
  BRENVO_LOG_INFO(kSystemTarget)
      .field("backup_id", backup_id)
      .field("dir", folder.string())
      .field("telemetry", telemetry)
      .msg("system backup created");
  return mgmt::json_response(200, nlohmann::json{{"backup_id", backup_id},
                                                 {"dir", folder.string()},
                                                 {"files", {{"brenvo_db", db_copy.string()}, {"telemetry_db", telemetry}}}});
}

mgmt::Response restore_job_body(const fs::path& data_dir, const fs::path& live_db, std::uint64_t backup_id) {
  // The folder name is the id's own decimal form: nothing from the request reaches the path.
  const fs::path folder = data_dir / "backups" / std::to_string(backup_id);
  const fs::path source = folder / "brenvo.db";
  if (!path_exists(source)) return error_reply(404, fmt::format("backup {} not found", backup_id));
  // The configuration database goes first and decides the outcome. If it cannot be staged, the job
  // ends before telemetry is touched, and a file staged by an earlier restore keeps its place.
  if (auto staged = stage_restore(source, live_db); !staged) {
    return error_reply(500, fmt::format("restore brenvo.db: {}", staged.error()));
  }
  bool telemetry = false;
  const fs::path live_telemetry = data_dir / kTelemetryFile;
  const fs::path telemetry_copy = folder / kTelemetryFile;
  if (path_exists(telemetry_copy)) {
    auto staged = stage_restore(telemetry_copy, live_telemetry);
    telemetry = staged.has_value();
    if (!staged) BRENVO_LOG_WARN(kSystemTarget).field("error", staged.error()).msg("restore: telemetry copy failed; skipped");
  }
  // Example: backup 7 staged both files, then backup 5, which has no telemetry copy, is restored
  // before a restart. Without this step the next start would find the configuration of 5 beside
  // the telemetry of 7.
  if (!telemetry) {
    // An earlier staged history must not be paired with this configuration database.
    fs::path stale = live_telemetry;
    stale += migrations::kStagedRestoreSuffix;
    std::error_code ignored;
    fs::remove(stale, ignored);
  }
  BRENVO_LOG_INFO(kSystemTarget)
      .field("backup_id", backup_id)
      .field("telemetry", telemetry)
      .msg("system restore staged (restart required)");
  return mgmt::json_response(200, nlohmann::json{{"message", kRestoredMessage},
                                                 {"restart_required", true},
                                                 {"telemetry_restored", telemetry}});
}

// The job builders return closures that own their paths or a share of the store, so the blocking
// work never refers to locals of the calling coroutine.
std::function<nlohmann::json()> list_job(fs::path root) {
  return [root = std::move(root)] { return list_job_body(root); };
}
std::function<mgmt::Response()> create_job(std::shared_ptr<config_store::ConfigStore> store) {
  return [store = std::move(store)] { return create_job_body(store); };
}
std::function<mgmt::Response()> restore_job(fs::path data_dir, fs::path live_db, std::uint64_t backup_id) {
  return [data_dir = std::move(data_dir), live_db = std::move(live_db), backup_id] {
    return restore_job_body(data_dir, live_db, backup_id);
  };
}

// Covers a failure of the blocking call itself; errors met inside a create or restore job arrive
// as finished responses instead.
mgmt::Response join_failed(const DaemonError& error) { return error_reply(500, error.to_string()); }

}  // namespace

// Gives nullopt for an empty name, a lone plus sign, any other character or a value beyond 64
// bits. Leading zeros are accepted, so 007 is 7.
std::optional<std::uint64_t> parse_backup_id(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. With value 1844674407370955161, digit 5
    // passes and gives exactly UINT64_MAX, while for digit 6 the limit drops to
    // 1844674407370955160 and the name is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<void> copy_database(const fs::path& source, const fs::path& destination) {
  // Opened for writing because the checkpoint moves log content into the database file; create is
  // off so that a missing source is an error and not a new empty database.
  auto conn = sqlite::Connection::open(source.string(), sqlite::OpenFlags{.read_only = false, .create = false, .uri = false});
  if (!conn) return std::unexpected(DaemonError::storage(fmt::format("backup: open {}: {}", source.string(), conn.error().message())));
  if (auto checked = sqlite::checkpoint_truncate(*conn); !checked) {
    return std::unexpected(
        DaemonError::storage(fmt::format("backup: checkpoint {}: {}", source.string(), checked.error().message())));
  }
  // The online backup copies one consistent state even while other connections write; it goes
  // to a temporary name first so a failed copy never leaves a torn file under the real name.
  const fs::path tmp = temporary_beside(destination);
  auto copied = sqlite::backup_to(*conn, tmp.string());
  std::error_code ec;
  if (copied) fs::rename(tmp, destination, ec);
  // Handles both failures in one place: ec stays clear when the copy itself failed, since the
  // rename was then not tried. The previous destination is left as it was.
  if (!copied || ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    const std::string why = copied ? ec.message() : copied.error().message();
    return std::unexpected(DaemonError::storage(
        fmt::format("backup: copy {} -> {}: {}", source.string(), destination.string(), why)));
  }
  return {};
}

// Leaves the live file alone and writes beside it under the suffix defined in migrations. The
// rename comes last, so the staged name holds either the earlier staged file or a complete new
// one.
std::expected<void, std::string> stage_restore(const fs::path& source, const fs::path& live) {
  fs::path staged = live;
  staged += migrations::kStagedRestoreSuffix;
  const fs::path tmp = temporary_beside(staged);
  auto copied = copy_file_synced(source, tmp);
  std::error_code ec;
  if (copied) fs::rename(tmp, staged, ec);
  if (!copied || ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(copied ? ec.message() : copied.error());
  }
  return {};
}

boost::asio::awaitable<mgmt::Response> list_backups(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  auto data_dir = data_directory(*state);
  if (!data_dir) co_return std::move(data_dir.error());
  // Directory access can block, so it runs off the coroutine's thread, which resumes here with the
  // result.
  auto listed = co_await async::spawn_blocking(list_job(*data_dir / "backups"),
                                               async::JoinFailure::task(ErrorKind::StorageError, "backup list"));
  if (!listed) co_return join_failed(listed.error());
  co_return mgmt::json_response(200, *listed);
}

boost::asio::awaitable<mgmt::Response> create_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  auto store = state->shared()->config_store();
  if (!store) co_return error_reply(503, "config store not bound");
  // Moving the store into the job keeps it alive until the backup ends, even if the shared state
  // drops its own reference meanwhile.
  auto created = co_await async::spawn_blocking(create_job(std::move(store)),
                                                async::JoinFailure::task(ErrorKind::StorageError, "system backup"));
  if (!created) co_return join_failed(created.error());
  co_return std::move(*created);
}

boost::asio::awaitable<mgmt::Response> restore_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  auto body = mgmt::read_json_tree(request);
  if (!body) co_return std::move(body.error());
  std::optional<std::uint64_t> backup_id;
  if (body->is_object()) {
    // The last occurrence of a repeated member counts, as for a generic JSON object.
    for (const auto& [name, value] : body->object()) {
      if (name != "backup_id") continue;
      // Clearing first lets a later bad value cancel an earlier good one: 5 followed by the string
      // "5" ends in a 400, while the reverse order restores backup 5.
      backup_id.reset();
      if (value.kind() == json::Node::Kind::U64) backup_id = std::get<std::uint64_t>(value.value);
    }
  }
  if (!backup_id) co_return error_reply(400, "backup_id (u64) required");
  auto store = state->shared()->config_store();
  if (!store) co_return error_reply(503, "config store not bound");
  // The job receives only copies of the paths, taken from the store beforehand; it stages files
  // without using the store's connection.
  auto restored = co_await async::spawn_blocking(
      restore_job(store->path().parent_path(), store->path(), *backup_id),
      async::JoinFailure::task(ErrorKind::StorageError, "system restore"));
  if (!restored) co_return join_failed(restored.error());
  co_return std::move(*restored);
}

}  // namespace brenvo::system_api
