// One daemon per data directory: an exclusive lock on "brenvo.lock" in the data directory, taken
// before any store opens a file there and held until the process ends. The kernel drops it with
// the process, so a crash or kill -9 never leaves it held. A configuration path named at start is
// locked the same way (".<name>.lock" beside it): its backups lie beside it, and two daemons sharing
// them would prune and roll back to each other's.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::bin {

inline constexpr std::string_view kDataLockFileName = "brenvo.lock";

// Why the lock was not taken: another process holds it (its pid as it wrote it, none while it has
// not written it yet), or the lock file could not be made or locked (the system's text).
struct DataLockRefusal {
  bool held = false;
  std::optional<pid_t> holder;
  std::string error;
};

// Creates the data directory when missing (owner-only), locks its lock file without waiting and
// writes this process's pid into it. The lock is never released by this process: it ends with it.
// A second call in the same process is refused like any other holder's.
std::expected<void, DataLockRefusal> lock_data_dir(const std::filesystem::path& data_dir);

// The console text of a refusal: who holds the directory, or why it could not be locked.
std::string data_lock_text(const std::filesystem::path& data_dir, const DataLockRefusal& refusal);

// Locks ".<name>.lock" beside the configuration path without waiting and writes this process's
// pid into it; the folder is not created.
std::expected<void, DataLockRefusal> lock_config_file(const std::filesystem::path& config_path);

// The console text of a refused configuration lock.
std::string config_lock_text(const std::filesystem::path& config_path, const DataLockRefusal& refusal);

}  // namespace brenvo::bin
