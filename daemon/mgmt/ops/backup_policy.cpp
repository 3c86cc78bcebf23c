// Configuration backups: exports of the stored configuration beside the configuration path, and the
// backup policy routes, the manual backup and the periodic backup that make them.
#include "daemon/mgmt/ops/backup_policy.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/env_ms.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/export.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/settings/config_files.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/migrations/backup.hpp"

namespace brenvo::mgmt::ops {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpsTarget = "daemon::mgmt::ops_api";
constexpr std::string_view kPolicyAllowed = "object {auto_before_write?, retention_count?, interval_min?, reason, note?}";
// One minute of `interval_min`, checked twice per minute. BRENVO_BACKUP_MINUTE_MS, a positive
// number of milliseconds, shortens that minute for tests, so they need not wait a real one.
std::chrono::milliseconds backup_interval_minute() {
  return env_ms("BRENVO_BACKUP_MINUTE_MS").value_or(std::chrono::minutes(1));
}

std::string backup_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

struct BackupFd {
  int fd = -1;
  ~BackupFd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_new_backup(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The pieces written one after the other: a backup's points are written from where their text is
// kept, never put together with the rest first. Not flushed here: the rename that names the file a
// backup flushes it first. A backup made ahead is named only when the next write takes it, so the
// kernel writes it back meanwhile, not in one burst of several megabytes that the syncs of a
// register write sent right after the change would queue behind.
std::expected<void, std::string> write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::array<iovec, IOV_MAX> vec{};
  std::size_t first = 0;   // the piece being written
  std::size_t offset = 0;  // how much of it is written
  for (;;) {
    while (first < pieces.size() && offset == pieces[first].size()) {
      ++first;
      offset = 0;
    }
    if (first == pieces.size()) break;
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < vec.size(); ++i) {
      const std::string_view piece = i == first ? pieces[i].substr(offset) : pieces[i];
      if (piece.empty()) continue;
      vec[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    const ssize_t n = ::writev(fd, vec.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(backup_errno_text(errno));
    }
    // Past the pieces written whole, into the one the call stopped in.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t step = std::min(left, pieces[first].size() - offset);
      offset += step;
      left -= step;
      if (offset == pieces[first].size()) {
        ++first;
        offset = 0;
      }
    }
  }
  return {};
}

std::expected<void, std::string> backup_write(const fs::path& path, std::span<const std::string_view> pieces) {
  BackupFd file{open_new_backup(path)};
  if (file.fd < 0) return std::unexpected(backup_errno_text(errno));
  if (auto written = write_pieces(file.fd, pieces); !written) return written;
  if (::close(std::exchange(file.fd, -1)) != 0) return std::unexpected(backup_errno_text(errno));
  return {};
}

std::function<BackupOutcome()> config_backup_job(fs::path config_path, std::shared_ptr<const config::GatewayConfig> config,
                                                 std::uint32_t keep, bool manual) {
  return [config_path = std::move(config_path), config = std::move(config), keep, manual] {
    BackupOutcome outcome{write_config_backup(config_path, *config, manual), 0};
    if (outcome.copy) outcome.pruned = migrations::prune_backups(config_path, keep);
    return outcome;
  };
}

// ---- The backup a write makes, made ahead --------------------------------------------------
// The backup a write makes is the export of the configuration it replaces, the version in force.
// It is made once per version right after that version commits, as a finished file under a name
// no listing shows, and the write that replaces the version only gives it its backup name. Its
// points, most of a plant's configuration, are written again only when the version changed them.
// The files, their content and their retention are those of a backup made on the write's path.

// The export of one committed configuration, written (flushed when a write names it), waiting for
// the write that replaces it.
struct StagedBackup {
  std::weak_ptr<const config::GatewayConfig> of;  // the snapshot exported; expired once replaced
  fs::path file;
  std::uint64_t bytes = 0;
  // The descriptor it was written through, open until it is named or dropped: a write-back that
  // fails while the file waits is reported to the descriptors open on it then, and to no later
  // one once its inode was evicted (or on a kernel that keeps it for none), so the naming flushes
  // through this one.
  std::shared_ptr<BackupFd> written_through;
};

// The backups made ahead for one configuration path (one daemon per path) while its task runs,
// and the points text of its latest backup before a write. A staged backup is given and taken
// under the configuration write lock, which every writer of backups holds; the mutex guards the
// map itself, and `points_mutex` the points text while an export uses it.
struct StagePlace {
  bool open = false;
  std::optional<StagedBackup> staged;
  std::shared_ptr<std::mutex> points_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<config::BackupPointsText> points = std::make_shared<config::BackupPointsText>();
};
std::mutex staged_mutex;
std::map<fs::path, StagePlace> stage_places;
std::atomic<std::uint64_t> staged_serial{0};

// Beside the backups, named apart from them and from the configuration file's own names (it is
// no backup until a write names it one): ".{file}.next-backup.tmp-{pid}-{n}".
std::string staged_prefix(const settings::ConfigFileLocation& where) {
  return fmt::format(".{}.next-backup.tmp", where.file_name);
}

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// The export a backup before a write holds, its points written again only when they changed.
Result<config::BackupPieces> export_before_write(const fs::path& config_path, const config::GatewayConfig& config) {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<config::BackupPointsText> points;
  {
    std::lock_guard lock(staged_mutex);
    StagePlace& place = stage_places[config_path];
    mutex = place.points_mutex;
    points = place.points;
  }
  std::lock_guard lock(*mutex);
  return config::export_backup_pieces(config, *points);
}

// The staged file of the path, if any, is removed and forgotten.
void drop_staged(const fs::path& config_path) {
  std::optional<StagedBackup> dropped;
  {
    std::lock_guard lock(staged_mutex);
    dropped = std::exchange(stage_places[config_path].staged, std::nullopt);
  }
  if (dropped) remove_quietly(dropped->file);
}

// Opens the path for backups made ahead, or closes it (its points text goes too), removing every
// staged file of it, those an earlier run left behind included.
void set_stage_place(const fs::path& config_path, bool open) {
  {
    std::lock_guard lock(staged_mutex);
    if (open) {
      stage_places[config_path].open = true;
    } else {
      stage_places.erase(config_path);
    }
  }
  const settings::ConfigFileLocation where = settings::config_file_location(config_path);
  const std::string prefix = staged_prefix(where);
  std::error_code ec;
  for (fs::directory_iterator it(where.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(prefix)) remove_quietly(it->path());
  }
}

// The export of `config` under a staged name of its own.
std::expected<StagedBackup, std::string> write_staged(const fs::path& config_path,
                                                      const std::shared_ptr<const config::GatewayConfig>& config) {
  const settings::ConfigFileLocation where = settings::config_file_location(config_path);
  StagedBackup staged{config, where.dir / fmt::format("{}-{}-{}", staged_prefix(where), ::getpid(),
                                                      staged_serial.fetch_add(1)),
                      0, nullptr};
  auto pieces = export_before_write(config_path, *config);
  if (!pieces) return std::unexpected(pieces.error().to_string());
  staged.bytes = pieces->size();
  const int fd = open_new_backup(staged.file);
  const int open_error = errno;
  staged.written_through = std::make_shared<BackupFd>(fd);
  std::expected<void, std::string> written =
      fd < 0 ? std::unexpected(backup_errno_text(open_error)) : write_pieces(fd, pieces->views());
  if (written) {
    // A task that ended meanwhile left no place for it.
    std::lock_guard lock(staged_mutex);
    const auto it = stage_places.find(config_path);
    if (it == stage_places.end() || !it->second.open) written = std::unexpected(std::string("backups made ahead ended"));
  }
  if (!written) {
    remove_quietly(staged.file);
    return std::unexpected(std::move(written.error()));
  }
  return staged;
}

std::function<std::expected<StagedBackup, std::string>()> stage_job(fs::path config_path,
                                                                    std::shared_ptr<const config::GatewayConfig> config) {
  return [config_path = std::move(config_path), config = std::move(config)] { return write_staged(config_path, config); };
}

// Under the write lock: the staged export becomes the one the next write takes when it is of the
// configuration in force and the path is still open; it is removed otherwise.
void keep_staged(const fs::path& config_path, StagedBackup staged,
                 const std::shared_ptr<const config::GatewayConfig>& in_force) {
  std::optional<StagedBackup> dropped;
  {
    std::lock_guard lock(staged_mutex);
    const auto place = stage_places.find(config_path);
    if (place != stage_places.end() && place->second.open && staged.of.lock() == in_force) {
      dropped = std::exchange(place->second.staged, std::move(staged));
    } else {
      dropped = std::move(staged);
    }
  }
  if (dropped) remove_quietly(dropped->file);
}

// The staged export of `config` given the next backup name, when there is one: none otherwise (a
// staged export of another configuration is removed).
std::optional<std::expected<BackupCopy, std::string>> take_staged(const fs::path& config_path,
                                                                   const std::shared_ptr<const config::GatewayConfig>& config) {
  std::optional<StagedBackup> staged;
  {
    std::lock_guard lock(staged_mutex);
    if (const auto it = stage_places.find(config_path); it != stage_places.end()) {
      staged = std::exchange(it->second.staged, std::nullopt);
    }
  }
  if (!staged) return std::nullopt;
  if (staged->of.lock() != config) {
    remove_quietly(staged->file);
    return std::nullopt;
  }
  // What the disk failed of it since it was written: the write then makes its own.
  if (::fsync(staged->written_through->fd) != 0) {
    remove_quietly(staged->file);
    return std::nullopt;
  }
  const settings::ConfigFileLocation where = settings::config_file_location(config_path);
  auto target = migrations::next_backup_path(where.dir, where.file_name, *clock::system_clock(), false);
  // Flushed through its own descriptor just above: what is left to flush is its new name, in the
  // directory it was staged in.
  if (target && ::rename(staged->file.c_str(), target->c_str()) == 0 && file::sync_directory(where.dir)) {
    return BackupCopy{std::move(*target), staged->bytes};
  }
  remove_quietly(staged->file);
  if (!target) return std::unexpected(target.error().to_string());
  return std::nullopt;
}

// As config_backup_job for the backup before a write: the one made ahead when it is of `config`,
// else made now.
std::function<BackupOutcome()> before_write_job(fs::path config_path, std::shared_ptr<const config::GatewayConfig> config,
                                                std::uint32_t keep) {
  return [config_path = std::move(config_path), config = std::move(config), keep] {
    auto taken = take_staged(config_path, config);
    if (!taken) {
      auto pieces = export_before_write(config_path, *config);
      taken = pieces ? write_backup_text(config_path, *pieces, false) : std::unexpected(pieces.error().to_string());
    }
    BackupOutcome outcome{std::move(*taken), 0};
    if (outcome.copy) outcome.pruned = migrations::prune_backups(config_path, keep);
    return outcome;
  };
}

// The staged file's write-back is started through the descriptor it was written through, never
// through its name (taken, dropped or replaced meanwhile). Only started, never waited for with
// fsync: a write-back error is reported to the first fsync after it alone, and this one's result is
// dropped, so the naming's own fsync would find nothing and name a file whose data never reached
// the disk. The naming's fsync finds the data written and sees any error.
std::function<void()> flush_staged_job(std::shared_ptr<BackupFd> staged) {
  return [staged = std::move(staged)] {
    static_cast<void>(::sync_file_range(staged->fd, 0, 0, SYNC_FILE_RANGE_WRITE));
  };
}

std::function<void()> stage_place_job(fs::path config_path, bool open) {
  return [config_path = std::move(config_path), open] { set_stage_place(config_path, open); };
}
std::function<void()> drop_staged_job(fs::path config_path) {
  return [config_path = std::move(config_path)] { drop_staged(config_path); };
}

// Set at the task's start and whenever a periodic backup falls due; not persisted.
std::atomic<std::uint64_t> last_periodic_backup_ms{0};

std::uint64_t policy_wall_ms() {
  const auto ms = clock::system_clock()->now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string policy_backup_name(const fs::path& path) {
  std::string name = path.filename().native();
  return text::is_valid_utf8(name) ? name : std::string();
}

mgmt::Response policy_forbidden(const rbac::AuthRejection& rejection) { return rbac::auth_error_response(rejection); }

nlohmann::json policy_json(const config::BackupPolicy& policy) {
  return nlohmann::json{{"auto_before_write", policy.auto_before_write},
                        {"interval_min", std::to_string(policy.interval_min)},
                        {"retention_count", std::to_string(policy.retention_count)}};
}

// The names of the backups present, for telling which ones a write removed.
std::function<std::vector<std::string>()> policy_names_job(fs::path config_path) {
  return [config_path = std::move(config_path)] {
    std::vector<std::string> names;
    for (auto& listed : list_config_backups(config_path)) names.push_back(std::move(listed.name));
    std::sort(names.begin(), names.end());
    return names;
  };
}
std::function<std::size_t()> policy_prune_job(fs::path config_path, std::uint32_t keep) {
  return [config_path = std::move(config_path), keep] { return migrations::prune_backups(config_path, keep); };
}

boost::asio::awaitable<std::vector<std::string>> policy_backup_names(fs::path config_path) {
  auto joined = co_await async::spawn_blocking(policy_names_job(std::move(config_path)),
                                               async::JoinFailure::task(ErrorKind::StorageError, "backup listing"));
  co_return joined ? std::move(*joined) : std::vector<std::string>{};
}

}  // namespace

std::expected<BackupCopy, std::string> write_config_backup(const fs::path& config_path, const config::GatewayConfig& config,
                                                           bool manual) {
  auto text = config::export_backup_json(config);
  if (!text) return std::unexpected(text.error().to_string());
  return write_backup_text(config_path, *text, manual);
}

namespace {

std::expected<BackupCopy, std::string> write_backup_pieces(const fs::path& config_path,
                                                           std::span<const std::string_view> pieces, bool manual) {
  const settings::ConfigFileLocation where = settings::config_file_location(config_path);
  auto target = migrations::next_backup_path(where.dir, where.file_name, *clock::system_clock(), manual);
  if (!target) return std::unexpected(target.error().to_string());
  // ".tmp" keeps the half-written file out of every backup listing.
  fs::path partial = *target;
  partial += fmt::format(".tmp-{}", ::getpid());
  std::error_code ignored;
  fs::remove(partial, ignored);  // left by a crash of an earlier process of the same id
  auto written = backup_write(partial, pieces);
  if (written) {
    // Flushed, and its directory too: a backup reported made must survive a power cut.
    if (auto moved = file::rename_durably(partial, *target); !moved) written = std::unexpected(moved.error().to_string());
  }
  if (!written) {
    fs::remove(partial, ignored);
    return std::unexpected(std::move(written.error()));
  }
  std::uint64_t bytes = 0;
  for (const std::string_view piece : pieces) bytes += piece.size();
  return BackupCopy{std::move(*target), bytes};
}

}  // namespace

std::expected<BackupCopy, std::string> write_backup_text(const fs::path& config_path, std::string_view text,
                                                         bool manual) {
  return write_backup_pieces(config_path, std::span(&text, 1), manual);
}

std::expected<BackupCopy, std::string> write_backup_text(const fs::path& config_path, const config::BackupPieces& pieces,
                                                         bool manual) {
  return write_backup_pieces(config_path, pieces.views(), manual);
}

boost::asio::awaitable<BackupOutcome> backup_config(fs::path config_path, std::shared_ptr<const config::GatewayConfig> config,
                                                   std::uint32_t keep, bool manual) {
  auto joined = co_await async::spawn_blocking(config_backup_job(std::move(config_path), std::move(config), keep, manual),
                                               async::JoinFailure::task(ErrorKind::StorageError, "config backup"));
  if (!joined) co_return BackupOutcome{std::unexpected(joined.error().to_string()), 0};
  co_return std::move(*joined);
}

boost::asio::awaitable<void> backup_before_write(std::shared_ptr<mgmt::MgmtState> state, mgmt::OpsAction action) {
  if (action == mgmt::OpsAction::settings_rollback) co_return;
  auto current = state->shared()->config_snapshot();
  const auto config_path = state->config_path();
  if (!current || !config_path || !current->settings.backup_policy.auto_before_write) co_return;
  const std::uint32_t keep = current->settings.backup_policy.retention_count;
  auto joined = co_await async::spawn_blocking(before_write_job(*config_path, std::move(current), keep),
                                               async::JoinFailure::task(ErrorKind::StorageError, "config backup"));
  BackupOutcome outcome = joined ? std::move(*joined) : BackupOutcome{std::unexpected(joined.error().to_string()), 0};
  if (!outcome.copy) {
    BRENVO_LOG_WARN(kOpsTarget)
        .field("action", mgmt::ops_action_name(action))
        .field("error", outcome.copy.error())
        .msg("pre-write backup failed; the write goes on without it");
    co_return;
  }
  BRENVO_LOG_DEBUG(kOpsTarget)
      .field("backup", outcome.copy->path.filename().string())
      .field("pruned", outcome.pruned)
      .msg("pre-write backup created");
}

void flush_backup_ahead(const mgmt::MgmtState& state) {
  const auto config_path = state.config_path();
  if (!config_path) return;
  std::shared_ptr<BackupFd> staged;
  {
    std::lock_guard lock(staged_mutex);
    const auto place = stage_places.find(*config_path);
    if (place == stage_places.end() || !place->second.staged) return;
    staged = place->second.staged->written_through;
  }
  // Not run (the pool shutting down): the write flushes it when it names it.
  static_cast<void>(async::spawn_blocking_detached(flush_staged_job(std::move(staged))));
}

std::vector<ListedBackup> list_config_backups(const fs::path& config_path) {
  const settings::ConfigFileLocation where = settings::config_file_location(config_path);
  std::vector<ListedBackup> listed;
  std::error_code ec;
  fs::directory_iterator it(where.dir, ec);
  if (ec) return listed;
  while (auto name = settings::next_backup_entry(it, where.file_name)) {
    const auto size = fs::file_size(where.dir / *name, ec);
    listed.push_back(ListedBackup{std::move(*name), ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  std::stable_sort(listed.begin(), listed.end(), [&](const ListedBackup& a, const ListedBackup& b) {
    return migrations::compare_backup_names(b.name, a.name, where.file_name) < 0;
  });
  return listed;
}

std::expected<std::uint32_t, mgmt::Response> parse_u32_field(const nlohmann::json& value) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  if (value.is_string()) {
    std::string_view digits = text::trim(value.get_ref<const std::string&>());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t parsed = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9' || parsed >= kLimit) {
        ok = false;
        break;
      }
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok && parsed < kLimit) return static_cast<std::uint32_t>(parsed);
  } else if (value.is_number_unsigned()) {
    const auto parsed = value.get<std::uint64_t>();
    if (parsed < kLimit) return static_cast<std::uint32_t>(parsed);
  }
  return std::unexpected(mgmt::validation_failed_response("value", fmt::format("not a valid u32: {}", mgmt::json_excerpt(value)),
                                                          "integer >= 0 (u32); string or number"));
}

boost::asio::awaitable<mgmt::Response> get_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  auto snapshot = state->shared()->config_snapshot();
  const config::BackupPolicy policy = snapshot ? snapshot->settings.backup_policy : config::BackupPolicy{};
  nlohmann::json reply = policy_json(policy);
  reply["source"] = "config";
  co_return mgmt::json_response(200, reply);
}

namespace {

// The accepted body: the members given, and the reason and note the record names.
struct PolicyChange {
  std::optional<bool> auto_before_write;
  std::optional<std::uint32_t> retention_count;
  std::optional<std::uint32_t> interval_min;
  std::string reason;
  std::string note;
};
// The configuration with the policy changed, its record, and the policy stored.
struct PolicyPlan {
  config::GatewayConfig next;
  std::string detail;
  config::BackupPolicy stored;
};

boost::asio::awaitable<std::expected<rbac::Principal, mgmt::Response>> authorize_policy_write(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request, mgmt::OpsAction action) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return std::unexpected(rbac::auth_error_response(principal.error()));
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::DeviceWrite)) {
    co_await mgmt::write_audit_record(state, principal->sub, action, false, "denied", denied->to_string());
    co_return std::unexpected(policy_forbidden(*denied));
  }
  co_return std::move(*principal);
}

std::expected<PolicyChange, mgmt::Refusal> read_policy_body(std::string_view text) {
  using mgmt::Refusal;
  // The project's own reader: its nesting limit keeps a hostile body from exhausting the stack. A
  // member given twice counts once, the later one, as it always has here.
  const auto tree = json::parse(text);
  const auto parsed = tree ? std::optional(json::to_value(*tree)) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(Refusal{"malformed json body",
                                   mgmt::validation_failed_response("body", "body must be a JSON object", kPolicyAllowed)});
  }
  const nlohmann::json& body = *parsed;
  static constexpr std::string_view kMembers[] = {"auto_before_write", "retention_count", "interval_min", "reason",
                                                  "note"};
  for (const auto& [name, value] : body.items()) {
    if (std::ranges::find(kMembers, name) != std::end(kMembers)) continue;
    return std::unexpected(Refusal{
        "body carries unknown fields",
        mgmt::validation_failed_response(fmt::format("body.{}", mgmt::text_excerpt(name)),
                                         fmt::format("unknown field {}", mgmt::text_excerpt(name)),
                                         "allowed fields: auto_before_write | retention_count | interval_min | reason | note")});
  }
  if (auto refused = mgmt::undeclared_members(*tree, kMembers, kMembers)) {
    return std::unexpected(mgmt::undeclared_members_refusal(*refused));
  }
  const auto text_member = [&](const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PolicyChange change;
  change.reason = mgmt::reason_or_default(text_member("reason"));
  change.note = std::string(text::trim(text_member("note")));
  if (const auto it = body.find("auto_before_write"); it != body.end()) {
    if (!it->is_boolean()) {
      return std::unexpected(Refusal{"auto_before_write is not a boolean",
                                     mgmt::validation_failed_response("auto_before_write", "must be a boolean",
                                                                      "true | false")});
    }
    change.auto_before_write = it->get<bool>();
  }
  if (const auto it = body.find("retention_count"); it != body.end()) {
    auto parsed = parse_u32_field(*it);
    if (!parsed) return std::unexpected(Refusal{"retention_count is not a valid u32", std::move(parsed.error())});
    change.retention_count = *parsed;
  }
  if (const auto it = body.find("interval_min"); it != body.end()) {
    auto parsed = parse_u32_field(*it);
    if (!parsed) return std::unexpected(Refusal{"interval_min is not a valid u32", std::move(parsed.error())});
    change.interval_min = *parsed;
  }
  return change;
}
boost::asio::awaitable<std::expected<PolicyChange, mgmt::Refusal>> read_policy_change(
    std::shared_ptr<mgmt::MgmtState>, const mgmt::Request& request) {
  co_return read_policy_body(request.body);
}

std::expected<PolicyPlan, mgmt::Refusal> plan_policy_change(const config::GatewayConfig& snapshot,
                                                                PolicyChange& change) {
  config::GatewayConfig next = snapshot;
  auto& policy = next.settings.backup_policy;
  if (change.auto_before_write) policy.auto_before_write = *change.auto_before_write;
  if (change.retention_count) policy.retention_count = *change.retention_count;
  if (change.interval_min) policy.interval_min = *change.interval_min;
  const config::BackupPolicy stored = policy;
  std::string detail =
      change.note.empty() ? fmt::format("persist backup policy (reason: {})", change.reason)
                          : fmt::format("persist backup policy (reason: {}; note: {})", change.reason, change.note);
  return PolicyPlan{std::move(next), std::move(detail), stored};
}

boost::asio::awaitable<mgmt::Response> commit_policy_change(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                            mgmt::OpsAction action, PolicyPlan plan) {
  const config::BackupPolicy stored = plan.stored;
  const auto config_path = state->config_path();
  std::vector<std::string> before;
  if (config_path) before = co_await policy_backup_names(*config_path);
  auto committed =
      co_await mgmt::persist_config_and_reply(state, std::move(plan.next), std::move(actor), action, std::move(plan.detail));
  if (!committed) co_return std::move(committed.error());
  state->publish_event(mgmt::ConfigReloaded{*committed});
  // A lowered retention applies at once. `pruned` counts the backups present before the write that
  // are gone after it: the pre-write backup the write made is not among them.
  std::size_t pruned = 0;
  if (config_path) {
    auto pruned_now = co_await async::spawn_blocking(policy_prune_job(*config_path, stored.retention_count),
                                                     async::JoinFailure::task(ErrorKind::StorageError, "backup prune"));
    static_cast<void>(pruned_now);  // counted below, by the names that are gone
    const std::vector<std::string> after = co_await policy_backup_names(*config_path);
    std::vector<std::string> gone;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    pruned = gone.size();
  }
  auto reply = mgmt::json_response(200, nlohmann::json{{"accepted", true},
                                                       {"backup_policy", policy_json(stored)},
                                                       {"config_version", std::to_string(*committed)},
                                                       {"pruned", std::to_string(pruned)}});
  reply.config_version = *committed;
  co_return reply;
}

constexpr mgmt::WriteRoute<PolicyChange, PolicyPlan> kPutBackupPolicy{
    mgmt::OpsAction::backup_policy_write, authorize_policy_write, read_policy_change, plan_policy_change,
    devices::refuse, commit_policy_change};

}  // namespace

boost::asio::awaitable<mgmt::Response> put_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kPutBackupPolicy);
}

boost::asio::awaitable<mgmt::Response> manual_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::settings_write;
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  const std::string actor = principal->sub;
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::DeviceWrite)) {
    co_await mgmt::write_audit_record(state, actor, action, false, "denied", denied->to_string());
    co_return policy_forbidden(*denied);
  }
  auto guard = co_await mgmt::config_write_lock();
  const auto config_path = state->config_path();
  if (!config_path) {
    co_await mgmt::write_audit_record(state, actor, action, false, "bad_request",
                                          "config path not configured; manual backup refused");
    co_return mgmt::internal_error_response("config file path not configured; backup refused (fail-closed)");
  }
  auto snapshot = state->shared()->config_snapshot();
  const std::uint32_t keep = snapshot->settings.backup_policy.retention_count;
  // Taken to roll back to: kept apart from the automatic ones' retention, which it still runs.
  BackupOutcome outcome = co_await backup_config(*config_path, std::move(snapshot), keep, true);
  if (!outcome.copy) {
    co_await mgmt::write_audit_record(state, actor, action, false, "bad_request",
                                          fmt::format("manual backup failed: {}", outcome.copy.error()));
    co_return mgmt::internal_error_response(outcome.copy.error());
  }
  const std::string name = policy_backup_name(outcome.copy->path);
  co_await mgmt::write_audit_record(state, actor, action, true, "accepted",
                                        fmt::format("manual backup created {} ({} bytes); retention pruned {}", name,
                                                    outcome.copy->bytes, outcome.pruned));
  co_return mgmt::json_response(200, nlohmann::json{{"accepted", true},
                                                    {"backup", name},
                                                    {"bytes", std::to_string(outcome.copy->bytes)},
                                                    {"pruned", std::to_string(outcome.pruned)}});
}

async::TaskHandle spawn_backup_ahead(std::shared_ptr<mgmt::MgmtState> state, const boost::asio::any_io_executor& executor) {
  return async::spawn(executor, backup_ahead_task(std::move(state)), async::OnDrop::abort);
}

boost::asio::awaitable<void> backup_ahead_task(std::shared_ptr<mgmt::MgmtState> state) {
  const auto config_path = state->config_path();
  if (!config_path) co_return;
  const auto handle = state->shared()->config_handle();
  // Subscribed first: a commit from here on is staged. The version in force at the start has no
  // file made for it (a start writes no backup); the first write makes its own.
  async::WatchReceiver<std::uint64_t> versions = handle->subscribe_versions();
  (void)co_await async::spawn_blocking(stage_place_job(*config_path, true),
                                       async::JoinFailure::task(ErrorKind::StorageError, "backup made ahead"));
  // Whatever ends the task (the stop), no file it made stays behind; one still being made then is
  // removed by its maker.
  struct Close {
    fs::path path;
    ~Close() { set_stage_place(path, false); }
  } const close{*config_path};
  for (;;) {
    // The outcome goes to a local first: g++ 12 miscompiles a co_await inside a condition.
    const bool committed = co_await versions.changed();
    if (!committed) break;
    auto current = state->shared()->config_snapshot();
    if (!current || !current->settings.backup_policy.auto_before_write) {
      (void)co_await async::spawn_blocking(drop_staged_job(*config_path),
                                           async::JoinFailure::task(ErrorKind::StorageError, "backup made ahead"));
      continue;
    }
    // Made without the write lock: a write that comes meanwhile makes its own, as it always did.
    auto made = co_await async::spawn_blocking(stage_job(*config_path, current),
                                               async::JoinFailure::task(ErrorKind::StorageError, "backup made ahead"));
    if (!made || !*made) {
      BRENVO_LOG_DEBUG(kOpsTarget)
          .field("error", made ? made->error() : made.error().to_string())
          .msg("backup made ahead failed; the next write makes its own");
      continue;
    }
    // Given under the write lock, which every writer of backups holds.
    auto guard = co_await mgmt::config_write_lock();
    keep_staged(*config_path, std::move(**made), state->shared()->config_snapshot());
  }
}

async::TaskHandle spawn_periodic_backup(std::shared_ptr<mgmt::MgmtState> state, const boost::asio::any_io_executor& executor) {
  last_periodic_backup_ms.store(policy_wall_ms());
  return async::spawn(executor, periodic_backup_task(std::move(state)), async::OnDrop::abort);
}

boost::asio::awaitable<void> periodic_backup_task(std::shared_ptr<mgmt::MgmtState> state) {
  const auto minute = backup_interval_minute();
  const auto minute_ms = static_cast<std::uint64_t>(minute.count());
  const auto tick = std::max(minute / 2, std::chrono::milliseconds(1));
  for (bool first = true;; first = false) {
    if (!first) co_await async::sleep_for(tick);
    auto snapshot = state->shared()->config_snapshot();
    const config::BackupPolicy policy = snapshot ? snapshot->settings.backup_policy : config::BackupPolicy{};
    const std::uint64_t now = policy_wall_ms();
    const std::uint64_t last = last_periodic_backup_ms.load();
    const std::uint64_t since = now > last ? now - last : 0;
    if (policy.interval_min == 0 || now == 0 || since < std::uint64_t{policy.interval_min} * minute_ms) continue;
    // Due: whatever follows, the next attempt comes one full interval later.
    last_periodic_backup_ms.store(now);
    const auto config_path = state->config_path();
    if (!config_path) {
      BRENVO_LOG_WARN(kOpsTarget, "periodic backup: config path not bound; skipped");
      continue;
    }
    // Under the write lock, like every writer of backups, so that two never take one name.
    BackupOutcome outcome;
    {
      auto guard = co_await mgmt::config_write_lock();
      auto current = state->shared()->config_snapshot();
      outcome = co_await backup_config(*config_path, std::move(current), policy.retention_count);
    }
    if (!outcome.copy) {
      BRENVO_LOG_WARN(kOpsTarget)
          .field("error", outcome.copy.error())
          .msg("periodic backup failed; will retry next interval");
      co_await mgmt::write_audit_record(state, "system-periodic", mgmt::OpsAction::settings_write, true, "failed",
                                            fmt::format("periodic backup failed: {}", outcome.copy.error()));
      continue;
    }
    const std::string name = policy_backup_name(outcome.copy->path);
    BRENVO_LOG_INFO(kOpsTarget)
        .field("backup", name)
        .field("bytes", outcome.copy->bytes)
        .field("pruned", outcome.pruned)
        .msg("periodic backup created");
    co_await mgmt::write_audit_record(state, "system-periodic", mgmt::OpsAction::settings_write, true, "accepted",
                                          fmt::format("periodic backup created {} ({} bytes); retention pruned {}",
                                                      name, outcome.copy->bytes, outcome.pruned));
  }
}

}  // namespace brenvo::mgmt::ops
