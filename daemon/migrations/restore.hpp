// Whole-database restores: the checks a file must pass to stand in for a database or key file of
// the data directory, the staged set a restore leaves for the next start, and the swap that start
// makes before anything opens the files.
//
// A restore is staged as one folder "restore.staged" in the data directory, published by a rename
// only once every file in it is complete, so that a database is never swapped in without the key
// file staged beside it. The start-up checks the set again and swaps it in file by file; each file
// it replaces is kept as "<name>.replaced" until a start has succeeded on the restored files.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::migrations {

inline constexpr std::string_view kStagedRestoreDir = "restore.staged";
// Where a staged set that failed its checks at start-up is moved, for the operator to look at.
inline constexpr std::string_view kRejectedRestoreDir = "restore.rejected";
inline constexpr std::string_view kReplacedSuffix = ".replaced";

enum class RestoreKind { ConfigDatabase, TelemetryDatabase, KeyFile };

struct RestoreFile {
  std::string_view name;  // in the data directory, in a backup folder and in the staged folder
  RestoreKind kind;
};

// The files a restore may hold, in the order they are swapped in: brenvo.db, telemetry.db,
// telemetry.key, jwt.key.
std::span<const RestoreFile> restore_files();

// Whether the file at `path` can stand in for a file of that kind. A database must pass SQLite's
// integrity check, carry this system's schema ledger with a version this build can open (none
// newer than its newest migration, every ledger row one of its own migrations) and hold its
// owner's table (`config` or `telemetry`); a key file must hold 64 hexadecimal digits. The
// StorageError's message says what is wrong.
Result<void> check_restorable(const std::filesystem::path& path, RestoreKind kind);

// One file of a restore: its source and its name in the data directory.
struct RestoreSource {
  std::filesystem::path source;
  std::string_view name;
  RestoreKind kind;
};

// Copies `sources` into a new folder beside the data directory's files, checks each copy, and
// publishes the folder as the staged restore (replacing one staged earlier), durably. On failure
// nothing is staged and an earlier staged restore is left as it was; the message names the file.
Result<void> stage_restore(const std::filesystem::path& data_dir, std::span<const RestoreSource> sources);

// Swaps a staged restore in, before any store opens the files of `data_dir`: checks every staged
// file, then replaces each live file (its "-wal" log moved along and its "-shm" removed), keeping
// the replaced one as "<name>.replaced". A set that fails its checks is moved to
// "restore.rejected" and logged, and the live files stay. Returns the names swapped in; an error
// only when a live file could not be put back after a failed swap.
Result<std::vector<std::string>> apply_staged_restore(const std::filesystem::path& data_dir);

// Removes the files a restore replaced, once a start has succeeded on the restored ones.
void drop_replaced_files(const std::filesystem::path& data_dir);

}  // namespace brenvo::migrations
