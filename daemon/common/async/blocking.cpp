// The process-wide blocking pool: threads are added on demand up to a cap and kept for reuse.
#include "daemon/common/async/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace brenvo::async {

namespace {

class BlockingPool {
public:
  // Enough for one blocking exchange per device of a large installation.
  static constexpr std::size_t kMaxThreads = 512;

  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Without any thread the job would wait forever; refuse it (it reports the cancellation).
        if (threads_.empty()) {
          auto refused = std::move(jobs_.back());
          jobs_.pop_back();
          lock.unlock();
          return false;
        }
      }
    } else {
      lock.unlock();
      ready_.notify_one();
    }
    return true;
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  std::size_t busy() {
    std::lock_guard lock(mutex_);
    return jobs_.size() + (threads_.size() - idle_);
  }

private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

BlockingPool& pool() {
  static BlockingPool instance;
  return instance;
}

}  // namespace

namespace detail {

bool submit_blocking(std::move_only_function<void()> job) { return pool().submit(std::move(job)); }

}  // namespace detail

std::size_t blocking_pool_threads() { return pool().threads(); }

std::size_t blocking_calls_pending() { return pool().busy(); }

}  // namespace brenvo::async
