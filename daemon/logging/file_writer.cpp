// Writer thread of the daily log file: takes queued lines in batches, switches files at the first
// line written after midnight UTC, and never blocks the threads that log.
#include "daemon/logging/file_writer.hpp"

#include <condition_variable>
#include <deque>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace brenvo::logging {

struct DailyFileWriter::State {
  std::filesystem::path dir;
  Clock clock;
  std::size_t capacity = kDefaultFileQueueCapacity;

  std::mutex mutex;
  std::condition_variable work;      // lines arrived or closed
  std::condition_variable progress;  // lines processed or finished
  std::deque<std::string> queue;
  bool closed = false;
  bool finished = false;
  std::uint64_t accepted = 0;
  std::uint64_t processed = 0;
  std::atomic<std::uint64_t> dropped{0};

  // Owned by the writer thread once it runs.
  int fd = -1;
  std::chrono::sys_days day{};

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using State = DailyFileWriter::State;

std::chrono::sys_days utc_day(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t);
}

// Opens the file of the given day; leaves fd at -1 when it cannot, so the next line retries.
int open_day_file(State& s, std::chrono::system_clock::time_point now) {
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  const auto path = s.dir / daily_file_name(now);
  s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  s.day = utc_day(now);
  return s.fd < 0 ? errno : 0;
}

void write_all(int fd, std::string_view data) {
  while (fd >= 0 && !data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write failures are not reported to the code that logged
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_batch(State& s, std::deque<std::string>& batch) {
  std::string pending;
  for (auto& line : batch) {
    const auto now = s.clock();
    if (s.fd < 0 || utc_day(now) != s.day) {
      write_all(s.fd, pending);
      pending.clear();
      open_day_file(s, now);
    }
    pending.append(line);
  }
  write_all(s.fd, pending);
}

void run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::deque<std::string> batch;
  while (true) {
    {
      std::unique_lock lock(s.mutex);
      s.work.wait(lock, [&] { return s.closed || !s.queue.empty(); });
      if (s.queue.empty()) break;  // closed and drained
      batch.swap(s.queue);
    }
    write_batch(s, batch);
    {
      std::lock_guard lock(s.mutex);
      s.processed += batch.size();
    }
    s.progress.notify_all();
    batch.clear();
  }
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  {
    std::lock_guard lock(s.mutex);
    s.finished = true;
  }
  s.progress.notify_all();
}

}  // namespace

std::string daily_file_name(std::chrono::system_clock::time_point time) {
  const std::chrono::year_month_day ymd{utc_day(time)};
  return fmt::format("brenvo.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::expected<std::shared_ptr<DailyFileWriter>, std::error_code> DailyFileWriter::start(
    const std::filesystem::path& dir, Clock clock, std::size_t queue_capacity) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);

  auto state = std::make_shared<State>();
  state->dir = dir;
  state->clock = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  state->capacity = queue_capacity;
  // Opened here so that a file that cannot be written is reported at set-up, not lost silently.
  if (const int err = open_day_file(*state, state->clock()); err != 0) {
    return std::unexpected(std::error_code(err, std::generic_category()));
  }

  std::shared_ptr<DailyFileWriter> writer(new DailyFileWriter(state));
  try {
    writer->thread_ = std::thread([state] { run(state); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  ::pthread_setname_np(writer->thread_.native_handle(), "log-file-writer");
  return writer;
}

DailyFileWriter::~DailyFileWriter() { shutdown(std::chrono::seconds(5)); }

bool DailyFileWriter::write(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    if (state_->queue.size() >= state_->capacity) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    state_->queue.push_back(std::move(line));
    ++state_->accepted;
  }
  state_->work.notify_one();
  return true;
}

bool DailyFileWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  const auto target = state_->accepted;
  return state_->progress.wait_for(
      lock, timeout, [&] { return state_->processed >= target || state_->finished; });
}

bool DailyFileWriter::shutdown(std::chrono::milliseconds timeout) {
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->work.notify_all();
  bool finished = false;
  {
    std::unique_lock lock(state_->mutex);
    finished = state_->progress.wait_for(lock, timeout, [&] { return state_->finished; });
  }
  if (thread_.joinable()) {
    // A writer stuck on a slow disk keeps the state alive by itself; the process may end anyway.
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  return finished;
}

std::uint64_t DailyFileWriter::dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

}  // namespace brenvo::logging
