// Database backup folders under the data directory; a restore is checked, staged beside the live
// files and swapped in by the next start, so the running stores never write into a replaced file.
#include "daemon/mgmt/system/system_api.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/settings/sections.hpp"
#include "daemon/mgmt/system/restore_writers.hpp"
#include "daemon/migrations/restore.hpp"

namespace brenvo::mgmt::system {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemTarget = "daemon::mgmt::system_api";
constexpr std::string_view kStagedMessage = "backup staged: it replaces the current databases at the next start; restart the daemon to apply it";
constexpr std::string_view kConfigFile = "brenvo.db";
constexpr std::string_view kTelemetryFile = "telemetry.db";
constexpr std::string_view kTelemetryKeyFile = "telemetry.key";
// How many database backups are kept (see prune_database_backups).
constexpr std::size_t kKeptDatabaseBackups = 5;
// Each backup's place in the order backups were made, in its folder.
constexpr std::string_view kSequenceFile = "sequence";
// Folder names tried above the clock's before a backup gives up.
constexpr std::uint32_t kFolderNameTries = 1000;

constexpr std::string_view kBackupIdRequired =
    "backup_id (u64) required: a backup's id as a JSON number or its decimal digits as a string";

// Digits only: the string form of an id names the folder as the number does, never with a sign.
std::optional<std::uint64_t> parse_decimal_id(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parse_backup_id(text);
}

mgmt::Response error_reply(unsigned status, std::string message) {
  return mgmt::json_response(status, nlohmann::json{{"error", std::move(message)}});
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

// What a backup or restore did, for the reply and for the audit record. The outcome is the audit
// outcome ("accepted", "bad_request", "failed").
struct SystemOutcome {
  mgmt::Response reply;
  std::string outcome;
  std::string detail;
};

SystemOutcome refusal(unsigned status, std::string outcome, std::string message) {
  std::string detail = message;
  return {error_reply(status, std::move(message)), std::move(outcome), std::move(detail)};
}

// A failure whose cause names files of the data directory: the reply and the record say what
// failed, the log line gives the cause.
SystemOutcome failure(std::string what, const DaemonError& cause) {
  BRENVO_LOG_ERROR(kSystemTarget)
      .field("failed", what)
      .field("error", cause)
      .msg("system backup: [ERROR] a database backup or restore failed");
  return refusal(500, "failed", fmt::format("{} (the daemon log has the cause)", what));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// ---- blocking bodies ----

// Backups are made, pruned and read for a restore one at a time: two made side by side would take
// the same place in the order, the pruning of one could remove the other while it is copied, and a
// restore could read a backup that a new one prunes.
std::mutex& backups_in_use() {
  static std::mutex one_at_a_time;
  return one_at_a_time;
}

// A backup is built under a temporary name beside its folder ("<id>.tmp-<pid>-<n>") and renamed
// once whole, so that a folder named by an id holds a whole backup whatever moment a crash comes at.
bool unfinished_backup(std::string_view name) {
  const std::string_view id = name.substr(0, name.find(".tmp-"));
  return id.size() < name.size() && !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Removes what backups cut short (a crash, a kill) left under `root`; the caller holds
// backups_in_use(), so none of them is still being made.
void remove_unfinished_backups(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!unfinished_backup(it->path().filename().native())) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) {
      BRENVO_LOG_WARN(kSystemTarget)
          .field("dir", it->path().string())
          .field("error", removed.message())
          .msg("system backup: an unfinished backup could not be removed");
    } else {
      BRENVO_LOG_INFO(kSystemTarget).field("dir", it->path().string()).msg("system backup: unfinished backup removed");
    }
  }
}

struct BackupFolder {
  std::uint64_t id;
  fs::path dir;
  // Where the backup stands in the order backups were made (its sequence file); 0 for a folder
  // an earlier build made, which came before every numbered one.
  std::uint64_t made = 0;
  // Where a backup being made is built until it is whole (empty for a finished one).
  fs::path building;
};

// The backup's place in the order backups were made, read from its folder; 0 when absent or
// unreadable.
std::uint64_t made_sequence(const fs::path& dir) {
  std::ifstream in(dir / kSequenceFile);
  std::string text;
  if (!in || !std::getline(in, text) || text.empty() || text.front() == '+') return 0;
  return parse_backup_id(text).value_or(0);
}

// The backup folders under `root`, newest first: by the order they were made, the folders of an
// earlier build (no sequence) by their ids. The ids are the clock's, which can be set back.
std::vector<BackupFolder> backup_folders(const fs::path& root) {
  std::vector<BackupFolder> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory || entry_ec) continue;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    const auto id = parse_backup_id(name);
    if (!id) continue;
    entries.push_back({*id, it->path(), made_sequence(it->path()), {}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const BackupFolder& a, const BackupFolder& b) {
    return a.made != b.made ? a.made > b.made : a.id > b.id;
  });
  return entries;
}

// Each backup copies brenvo.db whole, offline queue included, and telemetry.db: the newest
// kKeptDatabaseBackups ones are kept, and the older ones go once a new one is made. A folder
// without a brenvo.db holds no backup and is left alone, and so is the one just made (`made`),
// whatever else the folder holds.
std::vector<std::uint64_t> prune_database_backups(const fs::path& root, const fs::path& made) {
  std::vector<std::uint64_t> removed;
  std::size_t kept = 0;
  for (const BackupFolder& folder : backup_folders(root)) {
    if (folder.dir == made) continue;
    if (!path_exists(folder.dir / kConfigFile) || ++kept < kKeptDatabaseBackups) continue;
    std::error_code ec;
    fs::remove_all(folder.dir, ec);
    if (ec) {
      BRENVO_LOG_WARN(kSystemTarget)
          .field("dir", folder.dir.string())
          .field("error", ec.message())
          .msg("system backup: an older backup could not be removed");
      continue;
    }
    removed.push_back(folder.id);
  }
  return removed;
}

nlohmann::json list_job_body(const fs::path& root) {
  // Unfinished backups are never listed; they are removed when no backup is being made.
  if (std::unique_lock idle(backups_in_use(), std::try_to_lock); idle) remove_unfinished_backups(root);
  struct Entry {
    std::uint64_t id;
    std::string dir;
    bool has_db;
  };
  std::vector<Entry> entries;
  for (const BackupFolder& folder : backup_folders(root)) {
    entries.push_back({folder.id, folder.dir.string(), path_exists(folder.dir / "brenvo.db")});
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back({{"backup_id", e.id}, {"dir", e.dir}, {"has_brenvo_db", e.has_db}});
  return nlohmann::json{{"backups", std::move(list)}};
}

// Creates the folder a new backup is built in, owner-only (it will hold the key files), under
// `root`, made owner-only as well. The backup's name is the clock's milliseconds, or the next free
// number above when a folder has that name already, so that a backup never writes into another
// one; it is built under a temporary name beside it. The caller holds backups_in_use().
std::expected<BackupFolder, std::string> make_backup_folder(const fs::path& root, std::uint64_t id) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ec.message());
  fs::permissions(root, fs::perms::owner_all, ec);
  if (ec) return std::unexpected(ec.message());
  // Read before the folder exists: the new backup comes after every one there.
  std::uint64_t made = 0;
  for (const BackupFolder& folder : backup_folders(root)) made = std::max(made, folder.made);
  for (std::uint32_t tried = 0; tried < kFolderNameTries && id < UINT64_MAX; ++tried, ++id) {
    const fs::path folder = root / std::to_string(id);
    std::error_code absent;
    if (fs::symlink_status(folder, absent).type() != fs::file_type::not_found) continue;
    const fs::path building = file::temporary_beside(folder);
    if (!fs::create_directory(building, ec)) return std::unexpected(ec ? ec.message() : "folder exists");
    fs::permissions(building, fs::perms::owner_all, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto written = file::write_atomically(building / kSequenceFile, std::to_string(made + 1)); !written) {
      std::error_code ignored;
      fs::remove_all(building, ignored);
      return std::unexpected(written.error().message());
    }
    return BackupFolder{id, folder, made + 1, building};
  }
  return std::unexpected(fmt::format("no free backup folder name from {} on", id));
}

SystemOutcome create_job_body(const std::shared_ptr<config_store::ConfigStore>& store) {
  std::lock_guard made_alone(backups_in_use());
  const fs::path data_dir = store->path().parent_path();
  remove_unfinished_backups(data_dir / "backups");
  const auto ms = clock::system_clock()->now_ms();
  auto made = make_backup_folder(data_dir / "backups", ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
  if (!made) return failure("the backup's folder could not be made", DaemonError::storage(made.error()));
  const std::uint64_t backup_id = made->id;
  const fs::path folder = made->dir;
  // Whatever fails from here on, the unfinished backup goes.
  const auto abandon = [&](std::string what, const DaemonError& cause) {
    std::error_code ignored;
    fs::remove_all(made->building, ignored);
    return failure(std::move(what), cause);
  };
  if (auto checked = store->checkpoint(); !checked) {
    BRENVO_LOG_WARN(kSystemTarget)
        .field("error", checked.error().to_string())
        .msg("system backup: config checkpoint failed; copying as-is");
  }
  if (auto copied = copy_database(store->path(), made->building / kConfigFile); !copied) {
    return abandon(fmt::format("backup {}: brenvo.db could not be copied", backup_id), copied.error());
  }
  std::vector<std::string> files{std::string(kConfigFile)};
  nlohmann::json listed{{"brenvo_db", (folder / kConfigFile).string()}};
  // The history is unreadable without its key, and tokens and accounts go with the signing key:
  // each file of a restore that exists is copied beside the configuration database.
  for (const migrations::RestoreFile& file : migrations::restore_files()) {
    if (file.name == kConfigFile) continue;
    const fs::path live = data_dir / file.name;
    bool copied = false;
    if (path_exists(live)) {
      const fs::path copy = made->building / file.name;
      auto done = file.kind == migrations::RestoreKind::KeyFile ? file::copy_atomically(live, copy)
                                                               : copy_database(live, copy);
      copied = done.has_value();
      if (!done) {
        const std::string_view warning = file.name == kTelemetryFile
                                             ? "system backup: telemetry checkpoint/copy failed; skipped"
                                             : "system backup: key file copy failed; skipped";
        BRENVO_LOG_WARN(kSystemTarget)
            .field("file", std::string(file.name))
            .field("error", done.error().to_string())
            .msg("{}", warning);
      }
    }
    if (copied) files.emplace_back(file.name);
    std::string member(file.name);
    std::replace(member.begin(), member.end(), '.', '_');
    listed[member] = copied;
  }
  if (auto finished = file::rename_durably(made->building, folder); !finished) {
    return abandon(fmt::format("backup {}: the finished backup could not be put in place", backup_id),
                   finished.error());
  }
  const std::vector<std::uint64_t> pruned = prune_database_backups(folder.parent_path(), folder);
  std::string pruned_text;
  for (const std::uint64_t id : pruned) pruned_text += (pruned_text.empty() ? "" : ", ") + std::to_string(id);
  BRENVO_LOG_INFO(kSystemTarget)
      .field("backup_id", backup_id)
      .field("dir", folder.string())
      .field("telemetry", listed["telemetry_db"].get<bool>())
      .field("files", joined(files))
      .field("pruned", pruned_text)
      .msg("system backup created");
  std::string detail = fmt::format("system backup {} created in {} ({})", backup_id, folder.string(), joined(files));
  if (!pruned.empty()) {
    detail += fmt::format("; older backups removed beyond the newest {}: {}", kKeptDatabaseBackups, pruned_text);
  }
  return {mgmt::json_response(200, nlohmann::json{{"backup_id", backup_id},
                                                  {"dir", folder.string()},
                                                  {"files", std::move(listed)},
                                                  {"pruned", pruned}}),
          "accepted", std::move(detail)};
}

// The file of a backup folder when it is there and passes its check; else the warning is logged.
bool restorable_in(const fs::path& folder, const migrations::RestoreFile& file) {
  if (!path_exists(folder / file.name)) return false;
  auto checked = migrations::check_restorable(folder / file.name, file.kind);
  if (!checked) {
    BRENVO_LOG_WARN(kSystemTarget)
        .field("file", std::string(file.name))
        .field("error", checked.error().message())
        .msg("restore: file of the backup fails its check; skipped");
  }
  return checked.has_value();
}

SystemOutcome restore_job_body(const fs::path& data_dir, std::uint64_t backup_id,
                               const std::shared_ptr<const config::GatewayConfig>& current) {
  // No new backup prunes this one while it is read.
  std::lock_guard read_alone(backups_in_use());
  // The folder name is the id's own decimal form: nothing from the request reaches the path.
  const fs::path folder = data_dir / "backups" / std::to_string(backup_id);
  const fs::path source = folder / kConfigFile;
  if (!path_exists(source)) return refusal(404, "bad_request", fmt::format("backup {} not found", backup_id));
  // A file that the next start could not open would stop the gateway at every start.
  if (auto checked = migrations::check_restorable(source, migrations::RestoreKind::ConfigDatabase); !checked) {
    return refusal(422, "bad_request",
                   fmt::format("backup {} cannot be restored: brenvo.db: {}", backup_id, checked.error().message()));
  }
  std::vector<migrations::RestoreSource> sources{{source, kConfigFile, migrations::RestoreKind::ConfigDatabase}};
  // The history goes only together with its own key, and a key only with its history: either
  // alone would leave a history that no key opens.
  bool telemetry = false;
  const migrations::RestoreFile telemetry_key{kTelemetryKeyFile, migrations::RestoreKind::KeyFile};
  for (const migrations::RestoreFile& file : migrations::restore_files()) {
    if (file.name == kConfigFile || file.name == kTelemetryKeyFile || !restorable_in(folder, file)) continue;
    if (file.name == kTelemetryFile) {
      if (!path_exists(folder / kTelemetryKeyFile)) {
        BRENVO_LOG_WARN(kSystemTarget)
            .field("error", "the backup holds no telemetry.key; the current history and key stay")
            .msg("restore: telemetry copy failed; skipped");
        continue;
      }
      if (!restorable_in(folder, telemetry_key)) continue;
      telemetry = true;
      sources.push_back({folder / telemetry_key.name, telemetry_key.name, telemetry_key.kind});
    }
    sources.push_back({folder / file.name, file.name, file.kind});
  }
  // The configuration is loaded from the copy as the next start will load it: a backup this build
  // cannot load would otherwise stop every start after it.
  // The accounts it changes are named now; their generations are renewed when it is applied.
  std::vector<auth_login::AccountChange> accounts;
  const auto loadable = [&](const fs::path& staged_folder) -> Result<void> {
    if (auto checked = config_store::check_loadable(staged_folder / kConfigFile); !checked) return checked;
    auto staged = config_store::load_read_only(staged_folder / kConfigFile);
    if (!staged) return std::unexpected(staged.error());
    if (!current) return {};
    // Ids and names past their bound come back only where the configuration in force holds them.
    if (auto overlong = config::overlong_text(*current, *staged)) {
      return std::unexpected(
          DaemonError::config(fmt::format("{}.{}: {}", overlong->section, overlong->member, overlong->reason)));
    }
    // Nor anything its sections' own routes would refuse now (a TLS file removed since, say).
    if (auto checked = settings::check_restored_configuration(*staged, *current); !checked) return checked;
    accounts = auth_login::account_changes(*current, *staged);
    return {};
  };
  if (auto staged = migrations::stage_restore(data_dir, sources, loadable); !staged) {
    if (staged.error().kind() == ErrorKind::ConfigError) {
      return refusal(422, "bad_request",
                     fmt::format("backup {} cannot be restored: brenvo.db: {}", backup_id, staged.error().message()));
    }
    return failure(fmt::format("backup {} could not be staged for restore", backup_id), staged.error());
  }
  std::vector<std::string> files;
  for (const auto& staged : sources) files.emplace_back(staged.name);
  BRENVO_LOG_INFO(kSystemTarget)
      .field("backup_id", backup_id)
      .field("telemetry", telemetry)
      .field("files", joined(files))
      .msg("system restore staged (restart required)");
  nlohmann::json reply{{"message", kStagedMessage}, {"restart_required", true}, {"telemetry_restored", telemetry}};
  std::string detail =
      fmt::format("system restore of backup {} staged ({}); applied at the next start", backup_id, joined(files));
  if (!accounts.empty()) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& account : accounts) names.push_back(account.name);
    reply["accounts_changed"] = std::move(names);
    detail += fmt::format("; accounts it changes, their earlier tokens end then: {}",
                          auth_login::account_changes_text(accounts));
  }
  // Triggers, schedules and the control-MQTT subscriber deleted or switched off since the backup
  // come back with it and write to devices as soon as it is applied: said before, not found out.
  if (auto writers = restored_writers(source, data_dir / kConfigFile); !writers) {
    BRENVO_LOG_WARN(kSystemTarget).field("error", writers.error()).msg("restore: the writers it brings back were not read");
  } else {
    if (!writers->empty()) {
      reply["writes_again"] = writers->to_json();
      detail += fmt::format("; once applied these write to devices again at once: {}", writers->text());
    }
    // Changed since the backup: the restore puts the backup's settings back, and says so.
    if (writers->changes_any()) {
      reply["settings_put_back"] = writers->changed_json();
      detail += fmt::format("; once applied these write as the backup set them: {}", writers->changed_text());
    }
  }
  return {mgmt::json_response(200, reply), "accepted", std::move(detail)};
}

std::function<nlohmann::json()> list_job(fs::path root) {
  return [root = std::move(root)] { return list_job_body(root); };
}
std::function<SystemOutcome()> create_job(std::shared_ptr<config_store::ConfigStore> store) {
  return [store = std::move(store)] { return create_job_body(store); };
}
std::function<SystemOutcome()> restore_job(fs::path data_dir, std::uint64_t backup_id,
                                          std::shared_ptr<const config::GatewayConfig> current) {
  return [data_dir = std::move(data_dir), backup_id, current = std::move(current)] {
    return restore_job_body(data_dir, backup_id, current);
  };
}

mgmt::Response join_failed(const DaemonError& error) { return error_reply(500, error.to_string()); }

// Records the outcome and hands back its reply.
boost::asio::awaitable<mgmt::Response> recorded(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                mgmt::OpsAction action, SystemOutcome done) {
  co_await mgmt::write_audit_record(std::move(state), std::move(actor), action, true, std::move(done.outcome),
                                        std::move(done.detail));
  co_return std::move(done.reply);
}

// The first permission of `needed` the caller lacks is refused and recorded; nothing when all are
// granted.
boost::asio::awaitable<std::optional<mgmt::Response>> refuse_without(std::shared_ptr<mgmt::MgmtState> state,
                                                                     const rbac::Principal& principal,
                                                                     mgmt::OpsAction action,
                                                                     std::vector<auth_jwt::Permission> needed) {
  for (const auto permission : needed) {
    auto rejection = rbac::require(principal, permission);
    if (!rejection) continue;
    co_await mgmt::write_audit_record(std::move(state), principal.sub, action, false, "denied",
                                          rejection->to_string());
    co_return rbac::auth_error_response(*rejection);
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_backup_id(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<void> copy_database(const fs::path& source, const fs::path& destination) {
  auto conn = sqlite::Connection::open(source.string(), sqlite::OpenFlags{.read_only = false, .create = false, .uri = false});
  if (!conn) return std::unexpected(DaemonError::storage(fmt::format("backup: open {}: {}", source.string(), conn.error().message())));
  if (auto checked = sqlite::checkpoint_truncate(*conn); !checked) {
    return std::unexpected(
        DaemonError::storage(fmt::format("backup: checkpoint {}: {}", source.string(), checked.error().message())));
  }
  // The online backup copies one consistent state even while other connections write; it goes
  // to a temporary name first so a failed copy never leaves a torn file under the real name.
  const fs::path tmp = file::temporary_beside(destination);
  auto copied = sqlite::backup_to(*conn, tmp.string());
  std::string why;
  if (!copied) {
    why = copied.error().message();
  } else {
    ::chmod(tmp.c_str(), 0600);
    if (auto renamed = file::rename_durably(tmp, destination); !renamed) why = renamed.error().message();
  }
  if (!why.empty()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(DaemonError::storage(
        fmt::format("backup: copy {} -> {}: {}", source.string(), destination.string(), why)));
  }
  return {};
}

Result<std::vector<auth_login::AccountChange>> carry_account_generations(const fs::path& restored_db,
                                                                         const fs::path& current_db) {
  const auto failed = [](const DaemonError& e) {
    return std::unexpected(DaemonError::storage(fmt::format("account generations: {}", e.message())));
  };
  auto conn = sqlite::Connection::open(restored_db.string(), {.create = false});
  if (!conn) return failed(conn.error());
  auto current = config_store::load_read_only(current_db);
  auto restored = current ? config_store::load_read_only(restored_db) : std::move(current);
  std::vector<auth_login::AccountChange> changes;
  auto tx = sqlite::Transaction::begin(*conn, sqlite::TxKind::Immediate);
  if (!tx) return failed(tx.error());
  if (!restored) {
    // Without both configurations nothing can be compared: every account's tokens end. (A restored
    // configuration that cannot be loaded fails the start, which puts the replaced files back.)
    BRENVO_LOG_WARN(kSystemTarget)
        .field("error", restored.error())
        .msg("restore: the accounts cannot be compared with the current ones; every account gets a new generation");
    auto names = conn->prepare("SELECT name FROM users");
    if (!names) return failed(names.error());
    for (;;) {
      auto step = names->step();
      if (!step) return failed(step.error());
      if (*step == sqlite::Step::Done) break;
      changes.push_back({std::string(names->column_text(0)), {"not compared"}});
    }
    if (auto r = conn->exec("UPDATE users SET generation = lower(hex(randomblob(16)))"); !r) return failed(r.error());
  } else {
    changes = auth_login::account_changes(*current, *restored);
    auth_login::carry_generations(*current, *restored);
    const std::vector<config::MgmtAuthUser> none;
    for (const config::MgmtAuthUser& user : restored->mgmt_auth ? restored->mgmt_auth->users : none) {
      if (auto r = conn->execute("UPDATE users SET generation = ?2 WHERE name = ?1", user.name, user.generation); !r) {
        return failed(r.error());
      }
    }
  }
  if (auto r = tx->commit(); !r) return failed(r.error());
  return changes;
}

boost::asio::awaitable<mgmt::Response> list_backups(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  auto store = state->shared()->config_store();
  if (!store) co_return error_reply(503, "config store not bound");
  auto listed = co_await async::spawn_blocking(list_job(store->path().parent_path() / "backups"),
                                               async::JoinFailure::task(ErrorKind::StorageError, "backup list"));
  if (!listed) co_return join_failed(listed.error());
  co_return mgmt::json_response(200, *listed);
}

boost::asio::awaitable<mgmt::Response> create_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  // A backup holds every account's hash and the key files: an operations permission.
  std::vector<auth_jwt::Permission> needed{auth_jwt::Permission::OpsRestart};
  auto denied = co_await refuse_without(state, *principal, mgmt::OpsAction::system_backup, std::move(needed));
  if (denied) co_return std::move(*denied);
  auto store = state->shared()->config_store();
  if (!store) co_return error_reply(503, "config store not bound");
  auto created = co_await async::spawn_blocking(create_job(std::move(store)),
                                                async::JoinFailure::task(ErrorKind::StorageError, "system backup"));
  if (!created) co_return join_failed(created.error());
  auto reply = co_await recorded(state, principal->sub, mgmt::OpsAction::system_backup, std::move(*created));
  co_return reply;
}

boost::asio::awaitable<mgmt::Response> restore_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  // A restore replaces the accounts with the backup's, so it needs what replacing accounts needs
  // besides the operations permission.
  std::vector<auth_jwt::Permission> needed{auth_jwt::Permission::OpsRestart, auth_jwt::Permission::AccountUpdate};
  auto denied = co_await refuse_without(state, *principal, mgmt::OpsAction::system_restore, std::move(needed));
  if (denied) co_return std::move(*denied);
  auto body = mgmt::read_json_tree(request);
  if (!body) co_return std::move(body.error());
  std::optional<std::uint64_t> backup_id;
  if (body->is_object()) {
    // The last occurrence of a repeated member counts, as for a generic JSON object.
    for (const auto& [name, value] : body->object()) {
      if (name != "backup_id") continue;
      backup_id.reset();
      // The list answers ids as numbers; an id copied as the decimal string is the same folder.
      if (value.kind() == json::Node::Kind::U64) backup_id = std::get<std::uint64_t>(value.value);
      if (value.kind() == json::Node::Kind::String) backup_id = parse_decimal_id(std::get<std::string>(value.value));
    }
  }
  if (!backup_id) co_return error_reply(400, std::string(kBackupIdRequired));
  auto store = state->shared()->config_store();
  if (!store) co_return error_reply(503, "config store not bound");
  auto restored = co_await async::spawn_blocking(restore_job(store->path().parent_path(), *backup_id,
                                                             state->shared()->config_snapshot()),
                                                 async::JoinFailure::task(ErrorKind::StorageError, "system restore"));
  if (!restored) co_return join_failed(restored.error());
  auto reply = co_await recorded(state, principal->sub, mgmt::OpsAction::system_restore, std::move(*restored));
  co_return reply;
}

}  // namespace brenvo::mgmt::system
