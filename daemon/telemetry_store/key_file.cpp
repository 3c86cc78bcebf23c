// Creation and reading of the telemetry key file. The new key is written to a private temporary
// file and published with link(), which fails when the name exists: the file is never seen half
// written, and a racing start reads the winner's key instead of making its own.
#include "daemon/telemetry_store/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/telemetry_store/writer.hpp"

namespace brenvo::telemetry_store {

namespace {

DaemonError key_error(const std::filesystem::path& path, std::string_view reason) {
  return DaemonError::storage(fmt::format("telemetry key file {}: {}", path.string(), reason));
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// Reads and checks the key file; `err` receives the errno of a failed open or read, else 0.
Result<std::string> read_key(const std::filesystem::path& path, int& err) {
  err = 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = errno;
    return std::unexpected(key_error(path, os_error(err)));
  }
  std::string content;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::unexpected(key_error(path, os_error(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > 4096) return std::unexpected(key_error(path, "file is too large"));
  }
  // The key is kept in canonical form, so a file edited to upper case still gives the same key.
  auto bytes = text::hex_decode(text::trim(content));
  if (!bytes || bytes->size() != kKeyBytes) {
    return std::unexpected(key_error(path, "expected 64 hexadecimal digits"));
  }
  return text::hex_encode(*bytes);
}

Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(key_error(path, os_error(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

Result<std::string> load_or_create_key(const std::filesystem::path& data_dir) {
  std::error_code ignored;  // a directory that cannot be made fails below with its own reason
  std::filesystem::create_directories(data_dir, ignored);
  const auto path = data_dir / kKeyFileName;

  int err = 0;
  auto existing = read_key(path, err);
  if (existing || err != ENOENT) return existing;

  auto key = crypto::random_bytes(kKeyBytes);
  if (!key) return std::unexpected(key_error(path, key.error().message()));
  auto suffix = crypto::random_bytes(8);
  if (!suffix) return std::unexpected(key_error(path, suffix.error().message()));
  const auto tmp = data_dir / fmt::format(".{}.{}.tmp", kKeyFileName, text::hex_encode(*suffix));

  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(key_error(path, os_error(errno)));
    auto written = write_all(fd.get(), text::hex_encode(*key) + "\n", path);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(key_error(path, os_error(errno)));
    if (!written) {
      ::unlink(tmp.c_str());
      return std::unexpected(written.error());
    }
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Another start published its key first: use that one.
    if (link_err == EEXIST) return read_key(path, err);
    return std::unexpected(key_error(path, os_error(link_err)));
  }
  sync_dir(data_dir);
  BRENVO_LOG_INFO(kLogTarget)
      .field("path", path)
      .msg("telemetry_store: created a new telemetry key file; back it up with telemetry.db");
  return text::hex_encode(*key);
}

}  // namespace brenvo::telemetry_store
