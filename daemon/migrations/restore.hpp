// Whole-database restores: the checks a file must pass to stand in for a database or key file of
// the data directory, the staged set a restore leaves for the next start, and the swap that start
// makes before anything opens the files.
//
// A restore is staged as one folder "restore.staged" in the data directory, published by a rename
// only once every file in it is complete, so that a database is never swapped in without the key
// file staged beside it; an earlier staged set is moved aside first and removed after. The
// start-up checks the set again and swaps it in file by file under a journal, so that a swap cut
// short is completed by the next start; each file it replaces is kept as "<name>.replaced" until a
// start has succeeded on the restored files, and a start that fails on them puts them back.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::migrations {

inline constexpr std::string_view kStagedRestoreDir = "restore.staged";
// An earlier staged set while a later one is being published in its place.
inline constexpr std::string_view kEarlierStagedDir = "restore.staged.old";
// Where a staged set that failed its checks at start-up, or whose start failed, is moved, for the
// operator to look at.
inline constexpr std::string_view kRejectedRestoreDir = "restore.rejected";
inline constexpr std::string_view kReplacedSuffix = ".replaced";
// The names of a swap under way, one a line; present only while the swap is.
inline constexpr std::string_view kSwapJournal = "restore.swapping";
// The names of a swap being put back after a start failed on it; present only while that is.
inline constexpr std::string_view kRevertJournal = "restore.reverting";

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

// Whether the names form a set that may be swapped in: brenvo.db, with telemetry.db and
// telemetry.key both or neither (a history is unreadable without its own key, and a key replaced
// alone makes the current history unreadable). The StorageError says what is missing.
Result<void> check_restore_set(std::span<const std::string_view> names);

// A check of the whole copied set (its folder) before it is published; its error is passed on as
// it is.
using StagedSetCheck = std::function<Result<void>(const std::filesystem::path& folder)>;

// Copies `sources` into a new folder beside the data directory's files, checks each copy, the set
// and `check`, and publishes the folder as the staged restore, durably: an earlier staged set is
// moved aside first and removed after, so that a crash at any step leaves the earlier set or the
// new one whole. One staging at a time in the process. On failure nothing is staged and an
// earlier staged restore is left as it was; the message names the file.
Result<void> stage_restore(const std::filesystem::path& data_dir, std::span<const RestoreSource> sources,
                           const StagedSetCheck& check = {});

// Work on the checked staged set (its folder) while the live files are still in place, such as
// carrying over what the live databases gained since the backup; an error refuses the set.
using StagedSetPrepare = std::function<Result<void>(const std::filesystem::path& folder)>;

// Swaps a staged restore in, before any store opens the files of `data_dir`: checks every staged
// file and the set, runs `prepare`, then replaces each live file (its "-wal" log moved along and
// its "-shm" removed), keeping the replaced one as "<name>.replaced". A set that fails its checks
// or its preparation is moved to "restore.rejected" and logged, and the live files stay. A swap
// that a crash cut short is completed first. Returns the names swapped in; an error only when a
// live file could not be put back after a failed swap, or a cut swap cannot be completed.
Result<std::vector<std::string>> apply_staged_restore(const std::filesystem::path& data_dir,
                                                      const StagedSetPrepare& prepare = {});

// Puts back the files a swap replaced, for a start that failed on the restored ones: each restored
// file (with its log) is moved to "restore.rejected", each "<name>.replaced" back under its name.
Result<void> revert_restore(const std::filesystem::path& data_dir, std::span<const std::string> swapped);

// Removes the files a restore replaced, once a start has succeeded on the restored ones.
void drop_replaced_files(const std::filesystem::path& data_dir);

}  // namespace brenvo::migrations
