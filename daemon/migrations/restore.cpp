// Restore checks, the staged restore set and its swap at start-up.
#include "daemon/migrations/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/log_target.hpp"
#include "daemon/migrations/migrations.hpp"

namespace brenvo::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::array<RestoreFile, 4> kRestoreFiles{{
    {"brenvo.db", RestoreKind::ConfigDatabase},
    {"telemetry.db", RestoreKind::TelemetryDatabase},
    {"telemetry.key", RestoreKind::KeyFile},
    {"jwt.key", RestoreKind::KeyFile},
}};

constexpr std::size_t kKeyHexDigits = 64;

std::unexpected<DaemonError> refused(std::string why) { return std::unexpected(DaemonError::storage(std::move(why))); }

bool is_database(RestoreKind kind) { return kind != RestoreKind::KeyFile; }

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool any_entry_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path with_suffix(fs::path path, std::string_view suffix) {
  path += suffix;
  return path;
}

// An "immutable" URI: the check reads the file as it lies, creates no "-wal" or "-shm" beside it
// and takes no lock.
std::string immutable_uri(const fs::path& path) {
  std::string uri = "file:";
  for (const unsigned char c : path.native()) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", c);
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

Result<bool> has_table(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, std::string(table)); !bound) return std::unexpected(bound.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return stmt->column_i64(0) != 0;
}

Result<void> check_ledger(sqlite::Connection& conn, RestoreKind kind) {
  auto ledger = has_table(conn, "schema_migrations");
  if (!ledger) return std::unexpected(ledger.error());
  if (!*ledger) return refused("not a database of this gateway (no schema_migrations ledger)");
  auto version = read_user_version(conn);
  if (!version) return std::unexpected(version.error());
  const auto list = kind == RestoreKind::ConfigDatabase ? unified_migrations() : telemetry_migrations();
  const std::uint32_t newest = list.back().version;
  if (*version == 0) return refused("not a database of this gateway (schema version 0)");
  if (*version > newest) {
    return refused(fmt::format("schema version {} is newer than this build supports ({})", *version, newest));
  }
  auto rows = conn.prepare("SELECT version, description FROM schema_migrations ORDER BY version");
  if (!rows) return std::unexpected(rows.error());
  bool has_own_row = false;
  for (;;) {
    auto step = rows->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sqlite::Step::Done) break;
    const std::int64_t row_version = rows->column_i64(0);
    const std::string_view description = rows->column_text(1);
    const auto own = std::find_if(list.begin(), list.end(), [&](const Migration& m) {
      return static_cast<std::int64_t>(m.version) == row_version && m.description == description;
    });
    if (own == list.end()) {
      return refused(fmt::format("schema ledger row {} is not a migration of this gateway", row_version));
    }
    has_own_row = has_own_row || row_version == static_cast<std::int64_t>(*version);
  }
  if (!has_own_row) return refused(fmt::format("schema ledger has no row for its version {}", *version));
  const std::string_view owner_table = kind == RestoreKind::ConfigDatabase ? "config" : "telemetry";
  auto owned = has_table(conn, owner_table);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return refused(fmt::format("not a database of this gateway (no {} table)", owner_table));
  return {};
}

Result<void> check_database(const fs::path& path, RestoreKind kind) {
  auto conn = sqlite::Connection::open(immutable_uri(path), {.read_only = true, .create = false, .uri = true});
  if (!conn) return refused(fmt::format("cannot be opened: {}", conn.error().message()));
  auto check = conn->prepare("PRAGMA integrity_check");
  if (!check) return refused(fmt::format("integrity check failed: {}", check.error().message()));
  auto step = check->step();
  if (!step) return refused(fmt::format("integrity check failed: {}", step.error().message()));
  if (*step != sqlite::Step::Row || check->column_text(0) != "ok") {
    return refused(fmt::format("integrity check failed: {}",
                               *step == sqlite::Step::Row ? std::string(check->column_text(0)) : "no result"));
  }
  auto ledger = check_ledger(*conn, kind);
  if (!ledger) return refused(ledger.error().message());
  return {};
}

Result<void> check_key_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string content(4097, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad() || (!in && !in.eof())) return refused("cannot be read");
  content.resize(static_cast<std::size_t>(in.gcount()));
  const auto first = content.find_first_not_of(" \t\r\n");
  const auto last = content.find_last_not_of(" \t\r\n");
  const std::string_view key = first == std::string::npos
                                   ? std::string_view()
                                   : std::string_view(content).substr(first, last - first + 1);
  const bool hex = std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (key.size() != kKeyHexDigits || !hex) return refused("expected 64 hexadecimal digits");
  return {};
}

// Removes a folder and everything in it; the system's text on failure.
Result<void> remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return refused(fmt::format("remove {}: {}", dir.string(), ec.message()));
  return {};
}

const RestoreFile* restore_file_named(std::string_view name) {
  const auto it = std::find_if(kRestoreFiles.begin(), kRestoreFiles.end(),
                               [&](const RestoreFile& f) { return f.name == name; });
  return it == kRestoreFiles.end() ? nullptr : &*it;
}

// What a staging cut short by a crash leaves: its unfinished folders ("restore.staged.tmp-…") go,
// and an earlier set moved aside goes when the later one was published, else it is staged again.
void recover_staging(const fs::path& data_dir) {
  const std::string prefix = std::string(kStagedRestoreDir) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with(prefix)) continue;
    if (auto removed = remove_folder(it->path()); !removed) {
      BRENVO_LOG_WARN(kTarget).field("error", removed.error()).msg("restore: unfinished staging not removed");
    }
  }
  const fs::path earlier = data_dir / kEarlierStagedDir;
  if (!any_entry_at(earlier)) return;
  auto settled = any_entry_at(data_dir / kStagedRestoreDir) ? remove_folder(earlier)
                                                            : file::rename_durably(earlier, data_dir / kStagedRestoreDir);
  if (!settled) {
    BRENVO_LOG_WARN(kTarget).field("error", settled.error()).msg("restore: earlier staged set not settled");
  }
}

// Moves a staged set that failed its checks out of the way, so that the start-up goes on with the
// live files and never tries it again.
void reject_staged(const fs::path& data_dir, std::string_view file, const DaemonError& why) {
  const fs::path staged = data_dir / kStagedRestoreDir;
  const fs::path rejected = data_dir / kRejectedRestoreDir;
  auto moved = remove_folder(rejected);
  if (moved) moved = file::rename_durably(staged, rejected);
  BRENVO_LOG_ERROR(kTarget)
      .field("file", std::string(file))
      .field("error", why)
      .field("moved_to", moved ? rejected.string() : std::string())
      .msg("restore: [ERROR] staged restore refused; the current databases stay in use");
  if (!moved) {
    BRENVO_LOG_ERROR(kTarget).field("error", moved.error()).msg("restore: refused staged restore not moved aside");
  }
}

Result<void> move_if_present(const fs::path& from, const fs::path& to) {
  if (!any_entry_at(from)) return {};
  return file::rename_durably(from, to);
}

Result<void> remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return refused(fmt::format("remove {}: {}", path.string(), ec.message()));
  return {};
}

// A file and, for a database, its log and shared-memory index, in that order.
std::vector<fs::path> with_companions(const fs::path& path, const RestoreFile& file) {
  if (!is_database(file.kind)) return {path};
  return {path, with_suffix(path, "-wal"), with_suffix(path, "-shm")};
}

// Removes what an earlier restore replaced, so that every "<name>.replaced" seen from here on was
// made by this swap.
Result<void> clear_replaced(const fs::path& data_dir, const RestoreFile& file) {
  for (const fs::path& path : with_companions(with_suffix(data_dir / file.name, kReplacedSuffix), file)) {
    if (auto r = remove_if_present(path); !r) return r;
  }
  return {};
}

// A staged database whose log still holds pages (the preparation wrote to it) is checkpointed into
// the file, so that the swap moves one file and never leaves a log behind in the staging folder.
Result<void> settle_staged_database(const fs::path& path) {
  if (!any_entry_at(with_suffix(path, "-wal"))) return {};
  {
    auto conn = sqlite::Connection::open(path.string(), {.create = false});
    if (!conn) return refused(fmt::format("open {}: {}", path.string(), conn.error().message()));
    auto done = sqlite::checkpoint_truncate(*conn);
    if (!done) return refused(fmt::format("checkpoint {}: {}", path.string(), done.error().message()));
    if (!*done) return refused(fmt::format("checkpoint {}: the log could not be emptied", path.string()));
  }
  for (const std::string_view companion : {std::string_view("-wal"), std::string_view("-shm")}) {
    if (auto r = remove_if_present(with_suffix(path, companion)); !r) return r;
  }
  return {};
}

// Moves the live file (and a database's log) aside as "<name>.replaced", then the staged one in.
// Each step is skipped when done already, so that a swap cut short is completed by running it
// again.
Result<void> swap_one(const fs::path& data_dir, const RestoreFile& file) {
  const fs::path staged = data_dir / kStagedRestoreDir / file.name;
  if (!any_entry_at(staged)) return {};  // swapped in before the cut
  const fs::path live = data_dir / file.name;
  const fs::path replaced = with_suffix(live, kReplacedSuffix);
  if (any_entry_at(live)) {
    if (any_entry_at(replaced)) {
      return refused(fmt::format("both {} and {} exist", live.string(), replaced.string()));
    }
    if (auto r = file::rename_durably(live, replaced); !r) return r;
  }
  if (is_database(file.kind)) {
    // The log left beside the live name is the replaced file's, whichever step the cut came at.
    const fs::path live_log = with_suffix(live, "-wal");
    if (any_entry_at(live_log)) {
      if (any_entry_at(with_suffix(replaced, "-wal"))) {
        return refused(fmt::format("both {} and {} exist", live_log.string(), with_suffix(replaced, "-wal").string()));
      }
      if (auto r = file::rename_durably(live_log, with_suffix(replaced, "-wal")); !r) return r;
    }
    if (auto r = remove_if_present(with_suffix(live, "-shm")); !r) return r;
  }
  return file::rename_durably(staged, live);
}

// Puts a file swap_one moved back where it was: the restored file back into the staged folder and
// the replaced one back under its name.
Result<void> unswap_one(const fs::path& data_dir, const RestoreFile& file) {
  const fs::path live = data_dir / file.name;
  const fs::path replaced = with_suffix(live, kReplacedSuffix);
  if (!regular_file_at(data_dir / kStagedRestoreDir / file.name)) {
    if (auto r = move_if_present(live, data_dir / kStagedRestoreDir / file.name); !r) return r;
  }
  if (is_database(file.kind)) {
    if (auto r = move_if_present(with_suffix(replaced, "-wal"), with_suffix(live, "-wal")); !r) return r;
  }
  return move_if_present(replaced, live);
}

// Moves a restored file (with its log) to the rejected folder and the file it replaced back; each
// step is skipped when done already, so that a reversal cut short is completed by running it again.
Result<void> revert_one(const fs::path& data_dir, const RestoreFile& file) {
  const fs::path live = data_dir / file.name;
  const fs::path rejected = data_dir / kRejectedRestoreDir / file.name;
  const fs::path replaced = with_suffix(live, kReplacedSuffix);
  if (any_entry_at(live) && !any_entry_at(rejected)) {
    if (is_database(file.kind)) {
      if (auto r = move_if_present(with_suffix(live, "-wal"), with_suffix(rejected, "-wal")); !r) return r;
    }
    if (auto r = file::rename_durably(live, rejected); !r) return r;
  }
  if (!any_entry_at(replaced)) return {};
  if (is_database(file.kind)) {
    if (auto r = remove_if_present(with_suffix(live, "-shm")); !r) return r;
    if (auto r = move_if_present(with_suffix(replaced, "-wal"), with_suffix(live, "-wal")); !r) return r;
  }
  return file::rename_durably(replaced, live);
}

Result<void> write_journal(const fs::path& path, std::span<const RestoreFile> files) {
  std::string names;
  for (const RestoreFile& file : files) names += std::string(file.name) + "\n";
  return file::write_atomically(path, names);
}

// The files a journal names; unknown lines are skipped.
std::vector<RestoreFile> read_journal(const fs::path& path) {
  std::ifstream in(path);
  std::vector<RestoreFile> files;
  for (std::string line; std::getline(in, line);) {
    if (const RestoreFile* file = restore_file_named(line)) files.push_back(*file);
  }
  return files;
}

// Removes a journal once its work is done, durably: a journal found at the next start means the
// work was cut short.
Result<void> close_journal(const fs::path& data_dir, std::string_view name) {
  if (auto r = remove_if_present(data_dir / name); !r) return r;
  return file::sync_directory(data_dir);
}

// Runs the reversal a journal names to its end; an error when a step cannot be completed.
Result<void> run_revert(const fs::path& data_dir, std::span<const RestoreFile> files) {
  for (std::size_t i = files.size(); i-- > 0;) {
    if (auto r = revert_one(data_dir, files[i]); !r) return r;
  }
  return close_journal(data_dir, kRevertJournal);
}

// The end of a swap: the staging folder goes first, the journal after it, so that a crash between
// the two only repeats this end.
Result<std::vector<std::string>> finish_swap(const fs::path& data_dir, std::span<const RestoreFile> files) {
  if (auto removed = remove_folder(data_dir / kStagedRestoreDir); !removed) {
    BRENVO_LOG_WARN(kTarget).field("error", removed.error()).msg("restore: emptied staging folder not removed");
  }
  if (auto closed = close_journal(data_dir, kSwapJournal); !closed) {
    BRENVO_LOG_WARN(kTarget).field("error", closed.error()).msg("restore: swap journal not removed");
  }
  std::vector<std::string> swapped;
  std::string names;
  for (const RestoreFile& file : files) {
    swapped.emplace_back(file.name);
    names += (names.empty() ? "" : ", ") + std::string(file.name);
  }
  BRENVO_LOG_INFO(kTarget)
      .field("files", names)
      .msg("restore: staged restore swapped in; the replaced files are kept as *.replaced until this start succeeds");
  return swapped;
}

}  // namespace

std::span<const RestoreFile> restore_files() { return kRestoreFiles; }

Result<void> check_restorable(const fs::path& path, RestoreKind kind) {
  if (!regular_file_at(path)) return refused("missing or not a regular file");
  return is_database(kind) ? check_database(path, kind) : check_key_file(path);
}

Result<void> check_restore_set(std::span<const std::string_view> names) {
  const auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (!has("brenvo.db")) return refused("the set holds no brenvo.db");
  const bool history = has("telemetry.db");
  const bool key = has("telemetry.key");
  if (history && !key) return refused("telemetry.db without its telemetry.key: that history could not be read");
  if (key && !history) {
    return refused("telemetry.key without its telemetry.db: the current history could not be read with it");
  }
  return {};
}

Result<void> stage_restore(const fs::path& data_dir, std::span<const RestoreSource> sources,
                           const StagedSetCheck& check) {
  // One staging at a time: each publishes over the set the one before it published.
  static std::mutex staging;
  const std::lock_guard serial(staging);
  recover_staging(data_dir);
  std::vector<std::string_view> names;
  for (const RestoreSource& source : sources) names.push_back(source.name);
  if (auto set = check_restore_set(names); !set) return set;

  const fs::path staged = data_dir / kStagedRestoreDir;
  const fs::path earlier = data_dir / kEarlierStagedDir;
  const fs::path building = file::temporary_beside(staged);
  std::error_code ec;
  fs::create_directory(building, ec);
  if (ec) return refused(fmt::format("create {}: {}", building.string(), ec.message()));
  fs::permissions(building, fs::perms::owner_all, ec);
  auto staged_set = [&]() -> Result<void> {
    for (const RestoreSource& source : sources) {
      const fs::path copy = building / source.name;
      if (auto copied = file::copy_atomically(source.source, copy); !copied) {
        return refused(fmt::format("{}: {}", source.name, copied.error().message()));
      }
      if (auto checked = check_restorable(copy, source.kind); !checked) {
        return refused(fmt::format("{}: copy failed its check: {}", source.name, checked.error().message()));
      }
    }
    if (check) {
      if (auto checked = check(building); !checked) return checked;
    }
    // The earlier set is moved aside before the new one takes its name: whichever step a crash
    // comes at, one of the two is whole under a name the start-up knows.
    const bool had_earlier = any_entry_at(staged);
    if (had_earlier) {
      if (auto moved = file::rename_durably(staged, earlier); !moved) return moved;
    }
    if (auto published = file::rename_durably(building, staged); !published) {
      if (had_earlier) static_cast<void>(file::rename_durably(earlier, staged));
      return published;
    }
    if (had_earlier) {
      if (auto removed = remove_folder(earlier); !removed) {
        BRENVO_LOG_WARN(kTarget).field("error", removed.error()).msg("restore: earlier staged set not removed");
      }
    }
    return {};
  }();
  if (!staged_set) static_cast<void>(remove_folder(building));
  return staged_set;
}

Result<std::vector<std::string>> apply_staged_restore(const fs::path& data_dir, const StagedSetPrepare& prepare) {
  recover_staging(data_dir);
  if (any_entry_at(data_dir / kRevertJournal)) {
    const auto files = read_journal(data_dir / kRevertJournal);
    if (auto reverted = run_revert(data_dir, files); !reverted) {
      return std::unexpected(DaemonError::storage(
          fmt::format("restore: putting back the files a restore replaced was cut short and cannot be completed: {}",
                      reverted.error().message())));
    }
    BRENVO_LOG_WARN(kTarget).msg("restore: putting back the files a restore replaced was cut short; completed");
  }
  if (any_entry_at(data_dir / kSwapJournal)) {
    // A swap cut short: every file of the set was checked and prepared before it began.
    const auto files = read_journal(data_dir / kSwapJournal);
    for (const RestoreFile& file : files) {
      if (auto done = swap_one(data_dir, file); !done) {
        return std::unexpected(DaemonError::storage(fmt::format(
            "restore: the swap of {} was cut short and cannot be completed: {}", file.name, done.error().message())));
      }
    }
    BRENVO_LOG_WARN(kTarget).msg("restore: staged restore swap was cut short; completed");
    return finish_swap(data_dir, files);
  }
  const fs::path staged = data_dir / kStagedRestoreDir;
  std::error_code ec;
  if (fs::symlink_status(staged, ec).type() != fs::file_type::directory) return std::vector<std::string>{};

  std::vector<RestoreFile> present;
  std::vector<std::string_view> names;
  for (const RestoreFile& file : kRestoreFiles) {
    const fs::path candidate = staged / file.name;
    if (!any_entry_at(candidate)) continue;
    if (auto checked = check_restorable(candidate, file.kind); !checked) {
      reject_staged(data_dir, file.name, checked.error());
      return std::vector<std::string>{};
    }
    present.push_back(file);
    names.push_back(file.name);
  }
  if (auto set = check_restore_set(names); !set) {
    reject_staged(data_dir, kStagedRestoreDir, set.error());
    return std::vector<std::string>{};
  }
  if (prepare) {
    auto prepared = prepare(staged);
    for (const RestoreFile& file : present) {
      if (!prepared) break;
      if (is_database(file.kind)) prepared = settle_staged_database(staged / file.name);
    }
    if (!prepared) {
      reject_staged(data_dir, "brenvo.db", prepared.error());
      return std::vector<std::string>{};
    }
  }

  for (const RestoreFile& file : present) {
    if (auto cleared = clear_replaced(data_dir, file); !cleared) {
      BRENVO_LOG_ERROR(kTarget)
          .field("file", std::string(file.name))
          .field("error", cleared.error())
          .msg("restore: [ERROR] staged restore could not be swapped in; the current files stay in use");
      return std::vector<std::string>{};
    }
  }
  if (auto journal = write_journal(data_dir / kSwapJournal, present); !journal) {
    BRENVO_LOG_ERROR(kTarget)
        .field("file", std::string(kSwapJournal))
        .field("error", journal.error())
        .msg("restore: [ERROR] staged restore could not be swapped in; the current files stay in use");
    return std::vector<std::string>{};
  }
  for (std::size_t i = 0; i < present.size(); ++i) {
    auto done = swap_one(data_dir, present[i]);
    if (done) continue;
    // Back to the files as they were, the failing one included; the set stays staged for the
    // next start.
    BRENVO_LOG_ERROR(kTarget)
        .field("file", std::string(present[i].name))
        .field("error", done.error())
        .msg("restore: [ERROR] staged restore could not be swapped in; putting the current files back");
    for (std::size_t j = i + 1; j-- > 0;) {
      if (auto undone = unswap_one(data_dir, present[j]); !undone) {
        return std::unexpected(DaemonError::storage(fmt::format(
            "restore: {} could not be put back after a failed swap ({}); the replaced file is {}", present[j].name,
            undone.error().message(), with_suffix(data_dir / present[j].name, kReplacedSuffix).string())));
      }
    }
    if (auto closed = close_journal(data_dir, kSwapJournal); !closed) {
      return std::unexpected(DaemonError::storage(
          fmt::format("restore: swap journal not removed after putting the current files back: {}",
                      closed.error().message())));
    }
    return std::vector<std::string>{};
  }
  return finish_swap(data_dir, present);
}

Result<void> revert_restore(const fs::path& data_dir, std::span<const std::string> swapped) {
  std::vector<RestoreFile> files;
  for (const std::string& name : swapped) {
    if (const RestoreFile* file = restore_file_named(name)) files.push_back(*file);
  }
  const fs::path rejected = data_dir / kRejectedRestoreDir;
  if (auto removed = remove_folder(rejected); !removed) return removed;
  std::error_code ec;
  fs::create_directory(rejected, ec);
  if (ec) return refused(fmt::format("create {}: {}", rejected.string(), ec.message()));
  fs::permissions(rejected, fs::perms::owner_all, ec);
  if (auto journal = write_journal(data_dir / kRevertJournal, files); !journal) return journal;
  return run_revert(data_dir, files);
}

void drop_replaced_files(const fs::path& data_dir) {
  std::size_t removed = 0;
  for (const RestoreFile& file : kRestoreFiles) {
    for (const fs::path& path : with_companions(with_suffix(data_dir / file.name, kReplacedSuffix), file)) {
      std::error_code ec;
      if (fs::remove(path, ec)) ++removed;
      if (ec) {
        BRENVO_LOG_WARN(kTarget)
            .field("file", path.string())
            .field("error", ec.message())
            .msg("restore: replaced file not removed");
      }
    }
  }
  if (removed != 0) BRENVO_LOG_INFO(kTarget).field("files", removed).msg("restore: files replaced by the last restore removed");
}

}  // namespace brenvo::migrations
