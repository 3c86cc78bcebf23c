// Test fixture: one io_context run by several threads, and a bounded way to run a coroutine on it.
// The running itself is compiled once, in the test-support library (tests/unit/support): only a
// small coroutine that keeps the result is made per result type.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brenvo::async::testing {

using namespace std::chrono_literals;

class IoThreads {
public:
  explicit IoThreads(int threads = 4);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  ~IoThreads();

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  std::set<std::thread::id> thread_ids() const;

  // Runs the coroutine on the pool's plain executor, as the daemon runs its main coroutine (no
  // strand: its steps may run on any io thread), and returns its result. A coroutine that has not
  // finished within `limit` fails the test instead of hanging it: the io threads are stopped first,
  // so that nothing runs any more while the test's objects go away.
  template <typename T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    return run_on(executor(), std::move(task), limit);
  }

  // As run(), on a strand of the pool.
  template <typename T>
  T run_on_strand(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    return run_on(strand(), std::move(task), limit);
  }

private:
  template <typename T>
  T run_on(boost::asio::any_io_executor where, boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
    if constexpr (std::is_void_v<T>) {
      run_void(std::move(where), std::move(task), limit);
    } else {
      std::optional<T> result;
      run_void(std::move(where), keep(std::move(task), result), limit);
      return std::move(*result);
    }
  }

  template <typename T>
  static boost::asio::awaitable<void> keep(boost::asio::awaitable<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
  }

  boost::asio::any_io_executor strand();
  // Rethrows the coroutine's exception; throws when it outlasts `limit`.
  void run_void(boost::asio::any_io_executor where, boost::asio::awaitable<void> task,
                std::chrono::milliseconds limit);
  void halt();

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace brenvo::async::testing
