// The backup a write makes, made ahead of it: the file a write names a backup is the one made for the
// version it replaces, whole on the disk, whatever flushed it before.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/config/export.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/migrations/backup.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

// A disk that fails to write a file back, as the kernel reports it: with the file's data gone (here:
// the file emptied), and the failure reported once. Every other fsync is the real one.
namespace {
std::mutex lost_write_mutex;
std::string lost_write_prefix;  // empty: disarmed
std::atomic<bool> lost_write_armed{false};
std::vector<int> failed_open_fds;
std::atomic<int> lost_writes{0};

std::string fd_path(int fd) {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

bool named_with(const std::string& path, const std::string& prefix) {
  return !path.empty() && std::filesystem::path(path).filename().native().starts_with(prefix);
}

// The write-back of a file whose name starts with `prefix` fails at its first fsync after now,
// whatever descriptor it is made through.
void arm_lost_write(std::string prefix) {
  std::lock_guard lock(lost_write_mutex);
  lost_write_prefix = std::move(prefix);
  if (!lost_write_prefix.empty()) lost_writes.store(0);
  failed_open_fds.clear();
  lost_write_armed.store(!lost_write_prefix.empty());
}

// The write-back of the file in `dir` whose name starts with `prefix` fails now, while it waits to
// be named: reported once to each descriptor open on it now, and to none opened later (the
// failure forgotten with its evicted inode, or never kept for later descriptors by the kernel).
void fail_write_back_now(const std::filesystem::path& dir, const std::string& prefix) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!named_with(entry.path().string(), prefix)) continue;
    static_cast<void>(::truncate(entry.path().c_str(), 0));
    std::error_code ec;
    const auto failed = std::filesystem::canonical(entry.path(), ec);
    std::lock_guard lock(lost_write_mutex);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int n = std::stoi(fd.path().filename().native());
      if (fd_path(n) == failed.string()) failed_open_fds.push_back(n);
    }
    lost_writes.store(0);
    lost_write_armed.store(true);
  }
}

bool lose_write_of(int fd) {
  if (!lost_write_armed.load()) return false;
  const std::string path = fd_path(fd);
  std::lock_guard lock(lost_write_mutex);
  if (const auto it = std::find(failed_open_fds.begin(), failed_open_fds.end(), fd); it != failed_open_fds.end()) {
    failed_open_fds.erase(it);
  } else if (named_with(path, lost_write_prefix) && !lost_write_prefix.empty()) {
    lost_write_prefix.clear();
    static_cast<void>(::truncate(path.c_str(), 0));
  } else {
    return false;
  }
  lost_writes.fetch_add(1);
  return true;
}
}  // namespace

extern "C" int fsync(int fd) {
  if (lose_write_of(fd)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has_file_starting(const fs::path& dir, std::string_view prefix) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(prefix)) return true;
  }
  return false;
}

// Waits for `done` on the io thread, polling; false after a generous minute.
template <typename F>
boost::asio::awaitable<bool> eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) co_return true;
    co_await async::sleep_for(10ms);
  }
  co_return done();
}

struct AheadGateway {
  test::TempDir dir;
  fs::path config_path = dir / "gw.toml";
  std::shared_ptr<config_store::ConfigHandle> handle = std::make_shared<config_store::ConfigHandle>(config::GatewayConfig{});
  std::shared_ptr<mgmt::MgmtState> state;

  AheadGateway() {
    auto shared = bootstrap::DaemonShared::create();
    shared->set_config_handle(handle);
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = mgmt::with_config_path(*mgmt::MgmtState::create(shared, config::GatewayConfig{}, std::move(options)), config_path);
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& listed : mgmt::ops::list_config_backups(config_path)) found.push_back(dir / listed.name);
    return found;
  }
};

enum class LostWrite {
  at_first_fsync,     // failed when flushed: reported to that flush alone
  while_unopened,     // failed while it waited to be named: reported to descriptors open then alone
};

// The backup a write makes when the disk lost the backup made ahead of it: a whole backup of the
// configuration in force, never the lost file named a backup. With the flush started ahead, as a
// configuration write starts it.
void write_after_lost_write(LostWrite lost) {
  AheadGateway gw;
  config::GatewayConfig committed;
  committed.gateway.gateway_id = "gw-committed";
  committed.settings.backup_policy.auto_before_write = true;
  const std::string staged_prefix = ".gw.toml.next-backup.tmp";

  test::run([&]() -> boost::asio::awaitable<void> {
    auto ahead = mgmt::ops::spawn_backup_ahead(gw.state, co_await boost::asio::this_coro::executor);
    gw.handle->replace(committed);
    // Made, and handed to the writes: its maker asked for the write lock before this test does.
    const bool staged = co_await eventually(
        [&] { return has_file_starting(gw.dir.path(), staged_prefix) && async::blocking_calls_pending() == 0; });
    EXPECT_TRUE(staged) << "no backup was made ahead";
    auto guard = co_await mgmt::config_write_lock();

    if (lost == LostWrite::at_first_fsync) {
      arm_lost_write(staged_prefix);
    } else {
      fail_write_back_now(gw.dir.path(), staged_prefix);
    }
    mgmt::ops::flush_backup_ahead(*gw.state);
    EXPECT_TRUE(co_await eventually([] { return async::blocking_calls_pending() == 0; }));
    co_await mgmt::ops::backup_before_write(gw.state, mgmt::OpsAction::device_update);
  }());

  const int lost_count = lost_writes.load();
  arm_lost_write({});
  if (lost == LostWrite::at_first_fsync) {
    EXPECT_EQ(lost_count, 1) << "the disk never failed the backup made ahead";
  }
  const auto backups = gw.backups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string text = file_text(backups.front());
  auto back = config::parse_backup_json(text);
  ASSERT_TRUE(back.has_value()) << backups.front().filename() << " holds " << text.size() << " bytes: "
                                << back.error().to_string();
  EXPECT_TRUE(*back == committed);
  EXPECT_FALSE(has_file_starting(gw.dir.path(), staged_prefix));
}

TEST(BackupAhead, AFlushThatFailedNeverLeavesItsFileNamedABackup) { write_after_lost_write(LostWrite::at_first_fsync); }

TEST(BackupAhead, AWriteBackLostWhileTheFileWaitedIsSeenWhenItIsNamed) {
  write_after_lost_write(LostWrite::while_unopened);
}

}  // namespace
}  // namespace brenvo
