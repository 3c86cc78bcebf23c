// Durable file replacement.
#include "daemon/common/file/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace brenvo::file {

namespace {

namespace fs = std::filesystem;

// Together with the process id this keeps temporary names apart between threads and between
// running processes.
std::atomic<std::uint64_t> temporary_serial{0};

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class FileFd {
public:
  explicit FileFd(int fd) : fd_(fd) {}
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  ~FileFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen; the errno or 0.
  int close() {
    // The descriptor is given up before the result is known, so the destructor cannot close the
    // same number again after another thread has been handed it.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

private:
  int fd_;
};

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare name such as "a.conf" has an empty parent, which open() would reject; "." names the
  // same directory.
  return dir.empty() ? fs::path(".") : dir;
}

// Flushes an existing file or directory by name.
Result<void> sync_path(const fs::path& path, std::string_view what) {
  FileFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return std::unexpected(DaemonError::storage(fmt::format("{} {}: {}", what, path.string(), os_text(errno))));
  }
  return {};
}

// A short write advances the view and the loop goes on with the rest; an interrupted one is
// retried. A zero return sets no errno, so it is reported as EIO instead of looping for ever. The
// path serves only the error text.
Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(DaemonError::storage(fmt::format("write {}: {}", path.string(), os_text(n < 0 ? errno : EIO))));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills a new file at `tmp` through `fill`, flushes and closes it.
template <typename Fill>
Result<void> write_new(const fs::path& tmp, mode_t mode, Fill&& fill) {
  // O_EXCL makes an existing file or link at this name an error, so nothing already there is
  // overwritten. The mode is still subject to the umask.
  FileFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(DaemonError::storage(fmt::format("create {}: {}", tmp.string(), os_text(errno))));
  if (auto filled = fill(out.get()); !filled) return filled;
  if (::fsync(out.get()) != 0) {
    return std::unexpected(DaemonError::storage(fmt::format("sync {}: {}", tmp.string(), os_text(errno))));
  }
  // Closing can report a late write error, which must be seen before the file is renamed over the
  // target.
  if (const int err = out.close(); err != 0) {
    return std::unexpected(DaemonError::storage(fmt::format("close {}: {}", tmp.string(), os_text(err))));
  }
  return {};
}

// Writes the new contents to a temporary file, then renames it over the target, so readers see the
// old file or the new one whole. The clean-up ignores its own error to keep the first one. If only
// the directory sync after the rename fails, an error is returned although the target already has
// the new contents.
template <typename Fill>
Result<void> replace_with(const fs::path& target, mode_t mode, Fill&& fill) {
  const fs::path tmp = temporary_beside(target);
  auto done = write_new(tmp, mode, std::forward<Fill>(fill));
  if (done) done = rename_durably(tmp, target);
  if (!done) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return done;
}

}  // namespace

fs::path temporary_beside(const fs::path& target) {
  fs::path tmp = target;
  // The suffix is appended to the file name, so the file stays in the target's directory and the
  // rename does not cross file systems.
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), temporary_serial.fetch_add(1));
  return tmp;
}

Result<void> sync_directory(const fs::path& dir) { return sync_path(dir.empty() ? fs::path(".") : dir, "sync directory"); }

Result<void> rename_durably(const fs::path& from, const fs::path& to) {
  // The contents are flushed before the name changes; otherwise a crash could leave the new name
  // on data that never reached the disk.
  if (auto synced = sync_path(from, "sync"); !synced) return synced;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(DaemonError::storage(os_text(errno)));
  const fs::path to_dir = directory_of(to);
  if (auto synced = sync_directory(to_dir); !synced) return synced;
  const fs::path from_dir = directory_of(from);
  // Paths are compared as written; two spellings of one directory only cost a second sync.
  if (from_dir != to_dir) return sync_directory(from_dir);
  return {};
}

Result<void> write_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  return replace_with(target, mode, [&](int fd) { return write_all(fd, bytes, target); });
}

Result<void> copy_atomically(const fs::path& source, const fs::path& target, mode_t mode) {
  // The source is opened before anything is created, so an unreadable source leaves no temporary
  // file and an untouched target.
  FileFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(DaemonError::storage(fmt::format("open {}: {}", source.string(), os_text(errno))));
  return replace_with(target, mode, [&](int fd) -> Result<void> {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(DaemonError::storage(fmt::format("read {}: {}", source.string(), os_text(errno))));
      }
      if (auto written = write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)), target); !written) {
        return written;
      }
    }
  });
}

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

}  // namespace

// Reports one outcome: an open descriptor in fd, missing for ENOENT, the kind of a non-regular
// file in other, or an errno in error. A symbolic link counts as non-regular, whatever it points
// to.
RegularFile open_regular(const fs::path& path, int flags) {
  RegularFile out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.missing = errno == ENOENT;
    out.error = out.missing ? 0 : errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.other = kind_of(st.st_mode);
    return out;
  }
  // Looked at and opened apart: whatever replaced the file in between is still never followed or
  // waited on.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW this means that a link took the file's place after the lstat.
    if (errno == ELOOP) {
      out.other = "symbolic link";
    } else {
      out.missing = errno == ENOENT;
      out.error = out.missing ? 0 : errno;
    }
    return out;
  }
  // Checks the object actually opened. If fstat itself fails, st still holds the regular mode from
  // lstat, so other stays empty and the errno, saved before close can change it, goes to error.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    out.other = S_ISREG(st.st_mode) ? std::string() : kind_of(st.st_mode);
    if (out.other.empty()) out.error = err;
    ::close(fd);
    return out;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed only so that opening a FIFO could not hang; the caller gets a descriptor
  // without it.
  if (fl >= 0) static_cast<void>(::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK));
  out.fd = fd;
  return out;
}

// Tries names in turn until one is free: for "db" and ".bad" these are "db.bad", "db.bad-2" and so
// on up to "db.bad-1000". Returns the name used.
Result<fs::path> set_aside(const fs::path& path, std::string_view suffix) {
  for (unsigned n = 1;; ++n) {
    fs::path aside = path;
    aside += suffix;
    if (n > 1) aside += fmt::format("-{}", n);
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system that cannot refuse to replace: looked at first (one daemon per directory).
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) {
        // Makes a taken name look like the refusal of renameat2, so both ways share the retry
        // below.
        errno = EEXIST;
      } else {
        moved = ::rename(path.c_str(), aside.c_str());
      }
    }
    if (moved == 0) {
      // Both names are in one directory, so one sync covers the move. If it fails, an error is
      // returned with the file already moved.
      if (auto synced = sync_directory(directory_of(path)); !synced) return std::unexpected(synced.error());
      return aside;
    }
    // Only a taken name leads to another try; any other error, such as a missing source, ends the
    // loop at once.
    if (errno != EEXIST || n == 1000) {
      return std::unexpected(
          DaemonError::storage(fmt::format("set aside {} as {}: {}", path.string(), aside.string(), os_text(errno))));
    }
  }
}

}  // namespace brenvo::file
