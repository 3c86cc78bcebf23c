// The data directory's lock: flock on its lock file, with the holder's pid written into it so that
// a refused start can name the process.
#include "daemon/bin/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "daemon/config_store/store.hpp"

namespace brenvo::bin {

namespace {

namespace fs = std::filesystem;

std::string lock_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The pid a holder wrote: decimal digits and a line break; none while it has not written yet.
std::optional<pid_t> written_pid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
  if (ec != std::errc() || end == buffer || pid <= 0) return std::nullopt;
  return pid;
}

// Locks the file at `path` (made owner-only when missing) without waiting and writes the pid in.
// Never closed: the lock lasts as long as the process, and the kernel drops it with the process.
std::expected<void, DataLockRefusal> lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(DataLockRefusal{false, {}, fmt::format("open {}: {}", path.string(), lock_errno_text(errno))});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    DataLockRefusal refusal{err == EWOULDBLOCK, {}, {}};
    if (refusal.held) {
      refusal.holder = written_pid(fd);
    } else {
      refusal.error = fmt::format("lock {}: {}", path.string(), lock_errno_text(err));
    }
    ::close(fd);
    return std::unexpected(std::move(refusal));
  }
  // The pid is only for the message of a refused start; a failed write leaves the lock in force.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return {};
}

std::string holder_text(const DataLockRefusal& refusal) {
  return refusal.holder ? fmt::format("pid {}", *refusal.holder) : std::string("pid unknown");
}

}  // namespace

std::expected<void, DataLockRefusal> lock_data_dir(const fs::path& data_dir) {
  if (!data_dir.empty()) {
    if (auto made = config_store::make_data_dirs(data_dir); !made) {
      return std::unexpected(DataLockRefusal{false, {}, made.error().message()});
    }
  }
  return lock_file(data_dir / kDataLockFileName);
}

std::string data_lock_text(const fs::path& data_dir, const DataLockRefusal& refusal) {
  if (!refusal.held) return fmt::format("data directory {} cannot be locked: {}", data_dir.string(), refusal.error);
  return fmt::format("data directory {} is in use by another daemon ({}); only one daemon may run per data directory",
                     data_dir.string(), holder_text(refusal));
}

std::expected<void, DataLockRefusal> lock_config_file(const fs::path& config_path) {
  // Hidden, and outside the "<name>.*" names its backups take.
  return lock_file(config_path.parent_path() / ("." + config_path.filename().string() + ".lock"));
}

std::string config_lock_text(const fs::path& config_path, const DataLockRefusal& refusal) {
  if (!refusal.held) {
    return fmt::format("configuration file {} cannot be locked: {}", config_path.string(), refusal.error);
  }
  return fmt::format("configuration file {} is in use by another daemon ({}); only one daemon may use a "
                     "configuration file and its backups",
                     config_path.string(), holder_text(refusal));
}

}  // namespace brenvo::bin
