// Outlets whose brenvo.db refuses or delays writes while their broker works: batches made at a
// steady rate into QoS 1 outlets on a live mosquitto while brenvo.db is full (its directory on a
// tmpfs of its own, filled up), locked by another connection (an exclusive transaction held open)
// or slow (every sync of brenvo.db and of the outlets' numbers delayed: this program interposes
// fsync and fdatasync). Reports for each state the batches made, those handed back (dropped),
// those the broker delivered, and the numbers given to two batches: 0 dropped and 0 twice is the
// goal.
//
//   north_numbers_bench [states=full,locked,slow] [rate=2000] [outlets=2] [seconds=40] [slow_ms=400]
// `rate` is per outlet. The full state needs a mount namespace of its own (root); without one it
// says so and is not measured.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/north_rig.hpp"
#include "bench/support/smoke.hpp"
#include "daemon/common/sqlite/sqlite.hpp"

extern char** environ;

namespace {

using namespace brenvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The slow state: syncs of files below this directory wait this long first.
std::atomic<int> slow_ms{0};
std::mutex slow_mutex;
std::string slow_dir;

void slow_down(int fd) {
  const int ms = slow_ms.load(std::memory_order_relaxed);
  if (ms <= 0) return;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  {
    std::lock_guard lock(slow_mutex);
    if (std::string_view(path, static_cast<std::size_t>(n)).find(slow_dir) != 0) return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A tmpfs of its own for the full state, mounted in this process's own mount namespace before any
// thread starts. The error when there is none.
std::optional<std::string> own_tmpfs(std::filesystem::path& at) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
  char dir[] = "/tmp/north-numbers-full-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  if (::mount("tmpfs", dir, "tmpfs", 0, "size=96m,mode=0700") != 0) return std::string("tmpfs: ") + std::strerror(errno);
  at = dir;
  return std::nullopt;
}

// Writes zeros into the file until the file system has no block left.
void fill(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> zeros(1 << 16);
  for (std::size_t size : {std::size_t{1} << 16, std::size_t{512}}) {
    while (::write(fd, zeros.data(), size) > 0) {
    }
  }
  ::close(fd);
}

// mosquitto_sub on every topic at QoS 0 (the broker hands it each message at once, without a
// window): per topic prefix, each number with the payloads delivered under it.
class Delivered {
public:
  explicit Delivered(std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    const char* argv[] = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port_text.c_str(), "-q", "0",
                          "-t", "#", "-F", "%t %p", nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    pipe_ = ::fdopen(out[0], "r");
    reader_ = std::thread([this] {
      char line[4096];
      while (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
        std::string_view text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        const auto space = text.find(' ');
        const auto slash = text.rfind('/', space);
        if (space == std::string_view::npos || slash == std::string_view::npos) continue;
        const std::string prefix(text.substr(0, slash));
        const std::uint64_t number = std::strtoull(std::string(text.substr(slash + 1, space - slash - 1)).c_str(), nullptr, 10);
        std::lock_guard lock(mutex_);
        by_prefix_[prefix][number].insert(std::string(text.substr(space + 1)));
      }
    });
  }
  ~Delivered() {
    // Its end of the pipe closes with it, and the reader stops.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (pipe_ != nullptr) std::fclose(pipe_);
  }
  Delivered(const Delivered&) = delete;
  Delivered& operator=(const Delivered&) = delete;

  // Distinct batches delivered under the prefix, and numbers given to two of them.
  std::pair<std::uint64_t, std::uint64_t> count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::set<std::string> batches;
    std::uint64_t twice = 0;
    const auto it = by_prefix_.find(prefix);
    if (it == by_prefix_.end()) return {0, 0};
    for (const auto& [number, payloads] : it->second) {
      if (payloads.size() > 1) ++twice;
      batches.insert(payloads.begin(), payloads.end());
    }
    return {batches.size(), twice};
  }

private:
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::uint64_t, std::set<std::string>>> by_prefix_;
};

struct Figures {
  std::uint64_t made = 0;
  std::uint64_t dropped = 0;
  std::uint64_t delivered = 0;
  std::uint64_t twice = 0;
};

void measure(const std::string& state, double rate, int outlets, double seconds, int sync_ms,
             const std::optional<std::filesystem::path>& tmpfs) {
  if (state == "full") {
    if (!tmpfs) return;
    ::setenv("TMPDIR", tmpfs->c_str(), 1);
  }
  bench::NorthRig rig;
  ::unsetenv("TMPDIR");
  rig.start(config::PayloadEncoding::Json, outlets);
  const std::vector<std::string> names = rig.runtime->outlet_names();
  Delivered delivered(rig.broker.port());
  std::this_thread::sleep_for(500ms);  // mosquitto_sub subscribed

  std::vector<Figures> figures(names.size());
  std::uint64_t seq = 0;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto produce = [&](Clock::duration how_long) {
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() < start + how_long) {
      ++seq;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string text = fmt::format("{}:{}", names[i], seq);
        auto r = rig.runtime->submit(names[i], seq, offline_queue::Payload(text.begin(), text.end()));
        ++figures[i].made;
        if (!r || std::holds_alternative<backpressure::Rejected>(*r)) ++figures[i].dropped;
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
  };

  const auto db = rig.dir / "brenvo.db";
  std::optional<sqlite::Connection> blocker;
  produce(1s);
  if (state == "full") {
    fill(*tmpfs / "filler");
  } else if (state == "locked") {
    blocker.emplace(*sqlite::Connection::open(db.string()));
    (void)blocker->exec("BEGIN EXCLUSIVE");
  } else {
    {
      std::lock_guard lock(slow_mutex);
      slow_dir = rig.dir.path().string();
    }
    slow_ms = sync_ms;
  }
  produce(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  if (state == "full") {
    std::filesystem::remove(*tmpfs / "filler");
  } else if (state == "locked") {
    (void)blocker->exec("ROLLBACK");
    blocker.reset();
  } else {
    slow_ms = 0;
  }
  produce(1s);

  // Everything not dropped reaches the broker once the outlets have caught up.
  const auto all_in = [&] {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string prefix = i == 0 ? "telemetry" : fmt::format("bench/{}", names[i]);
      if (delivered.count(prefix).first < figures[i].made - figures[i].dropped) return false;
    }
    return true;
  };
  const auto until = Clock::now() + 120s;
  while (!all_in() && Clock::now() < until) std::this_thread::sleep_for(100ms);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string prefix = i == 0 ? "telemetry" : fmt::format("bench/{}", names[i]);
    std::tie(figures[i].delivered, figures[i].twice) = delivered.count(prefix);
  }
  Figures all;
  for (const Figures& f : figures) {
    all.made += f.made;
    all.dropped += f.dropped;
    all.delivered += f.delivered;
    all.twice += f.twice;
  }
  std::printf("  brenvo.db %-6s: made %llu, dropped %llu, delivered %llu (%llu never arrived), numbers given twice %llu\n",
              state.c_str(), static_cast<unsigned long long>(all.made), static_cast<unsigned long long>(all.dropped),
              static_cast<unsigned long long>(all.delivered),
              static_cast<unsigned long long>(all.made - all.dropped > all.delivered ? all.made - all.dropped - all.delivered : 0),
              static_cast<unsigned long long>(all.twice));
}

}  // namespace

// The slow state's syncs. Defined in the program, they take the place of the C library's for
// SQLite and for the numbers' file alike.
extern "C" int fdatasync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  slow_down(fd);
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  slow_down(fd);
  return real(fd);
}

int main(int argc, char** argv) {
  const std::string states = argc > 1 ? argv[1] : "full,locked,slow";
  const double rate = argc > 2 ? std::atof(argv[2]) : bench::sized(2000.0, 100.0);
  const int outlets = argc > 3 ? std::atoi(argv[3]) : 2;
  const double seconds = argc > 4 ? std::atof(argv[4]) : bench::sized(40.0, 2.0);
  const int sync_ms = argc > 5 ? std::atoi(argv[5]) : 400;

  std::optional<std::filesystem::path> tmpfs;
  if (states.find("full") != std::string::npos) {
    std::filesystem::path at;
    if (const auto error = own_tmpfs(at)) {
      std::printf("  brenvo.db full  : not measured (no tmpfs of its own: %s)\n", error->c_str());
    } else {
      tmpfs = at;
    }
  }
  std::printf("north numbers: %d QoS 1 outlets at %.0f batches/s each, brenvo.db in each state for %.0f s "
              "(slow: every sync %d ms later), the broker up\n",
              outlets, rate, seconds, sync_ms);
  std::stringstream list(states);
  for (std::string state; std::getline(list, state, ',');) measure(state, rate, outlets, seconds, sync_ms, tmpfs);
  return 0;
}
