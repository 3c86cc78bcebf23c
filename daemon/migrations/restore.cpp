// Restore checks, the staged restore set and its swap at start-up.
#include "daemon/migrations/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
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

// Folders of stagings cut short by a crash: "restore.staged.tmp-…".
void remove_unfinished_stagings(const fs::path& data_dir) {
  const std::string prefix = std::string(kStagedRestoreDir) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with(prefix)) continue;
    if (auto removed = remove_folder(it->path()); !removed) {
      BRENVO_LOG_WARN(kTarget).field("error", removed.error()).msg("restore: unfinished staging not removed");
    }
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

// The companions of a database that move with it: its log goes along, its shared-memory index is
// rebuilt from the log by the next open.
constexpr std::array<std::string_view, 2> kDatabaseCompanions{"-wal", "-shm"};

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

// Removes what an earlier restore replaced, so that every "<name>.replaced" seen from here on was
// made by this swap.
Result<void> clear_replaced(const fs::path& data_dir, const RestoreFile& file) {
  const fs::path replaced = with_suffix(data_dir / file.name, kReplacedSuffix);
  for (const std::string_view companion : {std::string_view(), kDatabaseCompanions[0], kDatabaseCompanions[1]}) {
    if (auto r = remove_if_present(with_suffix(replaced, companion)); !r) return r;
  }
  return {};
}

// Moves the live file (and a database's log) aside as "<name>.replaced", then the staged one in.
Result<void> swap_one(const fs::path& data_dir, const RestoreFile& file) {
  const fs::path live = data_dir / file.name;
  const fs::path replaced = with_suffix(live, kReplacedSuffix);
  if (auto r = move_if_present(live, replaced); !r) return r;
  if (is_database(file.kind)) {
    if (auto r = move_if_present(with_suffix(live, "-wal"), with_suffix(replaced, "-wal")); !r) return r;
    if (auto r = remove_if_present(with_suffix(live, "-shm")); !r) return r;
  }
  return file::rename_durably(data_dir / kStagedRestoreDir / file.name, live);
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

}  // namespace

std::span<const RestoreFile> restore_files() { return kRestoreFiles; }

Result<void> check_restorable(const fs::path& path, RestoreKind kind) {
  if (!regular_file_at(path)) return refused("missing or not a regular file");
  return is_database(kind) ? check_database(path, kind) : check_key_file(path);
}

Result<void> stage_restore(const fs::path& data_dir, std::span<const RestoreSource> sources) {
  const fs::path staged = data_dir / kStagedRestoreDir;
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
    if (auto removed = remove_folder(staged); !removed) return removed;
    return file::rename_durably(building, staged);
  }();
  if (!staged_set) (void)remove_folder(building);
  return staged_set;
}

Result<std::vector<std::string>> apply_staged_restore(const fs::path& data_dir) {
  remove_unfinished_stagings(data_dir);
  const fs::path staged = data_dir / kStagedRestoreDir;
  std::error_code ec;
  if (fs::symlink_status(staged, ec).type() != fs::file_type::directory) return std::vector<std::string>{};

  std::vector<RestoreFile> present;
  for (const RestoreFile& file : kRestoreFiles) {
    const fs::path candidate = staged / file.name;
    if (!any_entry_at(candidate)) continue;
    if (auto checked = check_restorable(candidate, file.kind); !checked) {
      reject_staged(data_dir, file.name, checked.error());
      return std::vector<std::string>{};
    }
    present.push_back(file);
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
  std::vector<std::string> swapped;
  for (std::size_t i = 0; i < present.size(); ++i) {
    auto done = swap_one(data_dir, present[i]);
    if (done) {
      swapped.emplace_back(present[i].name);
      continue;
    }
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
    return std::vector<std::string>{};
  }
  if (auto removed = remove_folder(staged); !removed) {
    BRENVO_LOG_WARN(kTarget).field("error", removed.error()).msg("restore: emptied staging folder not removed");
  } else if (auto synced = file::sync_directory(data_dir); !synced) {
    BRENVO_LOG_WARN(kTarget).field("error", synced.error()).msg("restore: data directory not flushed");
  }
  std::string names;
  for (const auto& name : swapped) names += (names.empty() ? "" : ", ") + name;
  BRENVO_LOG_INFO(kTarget)
      .field("files", names)
      .msg("restore: staged restore swapped in; the replaced files are kept as *.replaced until this start succeeds");
  return swapped;
}

void drop_replaced_files(const fs::path& data_dir) {
  std::size_t removed = 0;
  for (const RestoreFile& file : kRestoreFiles) {
    const fs::path replaced = with_suffix(data_dir / file.name, kReplacedSuffix);
    for (const std::string_view suffix : {std::string_view(), std::string_view("-wal"), std::string_view("-shm")}) {
      std::error_code ec;
      if (fs::remove(with_suffix(replaced, suffix), ec)) ++removed;
      if (ec) {
        BRENVO_LOG_WARN(kTarget)
            .field("file", with_suffix(replaced, suffix).string())
            .field("error", ec.message())
            .msg("restore: replaced file not removed");
      }
    }
  }
  if (removed != 0) BRENVO_LOG_INFO(kTarget).field("files", removed).msg("restore: files replaced by the last restore removed");
}

}  // namespace brenvo::migrations
