// Names of configuration backup files: choosing the next name, recognising backups of a file,
// ordering them oldest first, counting and pruning them. Copying the file is the caller's work.
//
// A backup of a file named F lies beside it as F.YYYYMMDD-HHmmss-NNN.bak (wall time at UTC+08:00
// whatever the host's zone; NNN tells apart backups of one second) or in the older form F.bak-*,
// which is recognised but never written. One taken on request is F.YYYYMMDD-HHmmss-NNN.manual.bak:
// the retention of the automatic ones leaves it alone. Names containing ".tmp" are never backups.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/time/clock.hpp"

namespace brenvo::migrations {

// Sort key of names whose time is unknown; such names sort as newest.
inline constexpr std::uint64_t kUnknownBackupTime = std::numeric_limits<std::uint64_t>::max();

struct BackupFile {
  std::string name;
  std::uint64_t sort_key;
  bool operator==(const BackupFile&) const = default;
};

// The path in `dir` of the next free time-stamped backup name of `file_name`, at the clock's
// time. Nothing is reserved: create the file exclusively (never overwrite; O_EXCL or
// sqlite::backup_to) and, when it exists by then, ask again for the next name. Fails when the
// first candidate and the 1000 after it all exist.
Result<std::filesystem::path> next_backup_path(const std::filesystem::path& dir,
                                               std::string_view file_name,
                                               const clock::Clock& clock = *clock::system_clock(),
                                               bool manual = false);

// Whether a backup name is one taken on request.
bool is_manual_backup_name(std::string_view name, std::string_view file_name);

// Whether a directory entry name is a backup of `file_name` (either form, no ".tmp").
bool is_backup_name(std::string_view name, std::string_view file_name);

// Milliseconds since the Unix epoch that the name stands for (a time-stamped name: its instant
// plus the counter; the older form: the number it carries), kUnknownBackupTime when unknown.
std::uint64_t backup_sort_key(std::string_view name, std::string_view file_name);

// Older first, by sort key alone. The retention breaks equal keys by name bytes; the rollback
// keeps the listing order with a stable sort.
std::weak_ordering compare_backup_names(std::string_view a, std::string_view b,
                                        std::string_view file_name);

// Regular files (links followed) of `dir` whose names are backups of `file_name`, with their sort
// keys, in directory listing order. An unreadable directory gives none.
std::vector<BackupFile> list_backup_files(const std::filesystem::path& dir,
                                          std::string_view file_name);

// The number of backups of the file at `path` in its directory (0 when it cannot be listed).
std::size_t count_backups(const std::filesystem::path& path);

// Removes the oldest automatic backups of the file at `path` until at most `keep` of them remain;
// keep 0 keeps everything, and backups taken on request are neither counted nor removed. A removal
// that fails is logged and skipped. Returns the number removed.
std::size_t prune_backups(const std::filesystem::path& path, std::uint32_t keep);

}  // namespace brenvo::migrations
