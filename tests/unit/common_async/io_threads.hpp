// Test fixture: one io_context run by several threads, and a bounded way to run a coroutine on it.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace brenvo::async::testing {

using namespace std::chrono_literals;

class IoThreads {
public:
  explicit IoThreads(int threads = 4) : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  ~IoThreads() { halt(); }

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  std::set<std::thread::id> thread_ids() const {
    std::set<std::thread::id> ids;
    for (const auto& t : threads_) ids.insert(t.get_id());
    return ids;
  }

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
    return run_on(boost::asio::make_strand(ioc_), std::move(task), limit);
  }

private:
  template <typename T>
  T run_on(boost::asio::any_io_executor where, boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<Box<T>>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(where, wrap(std::move(task)),
                          [promise](std::exception_ptr e, Box<T> value) {
                            if (e) {
                              promise->set_exception(e);
                            } else {
                              promise->set_value(std::move(value));
                            }
                          });
    if (future.wait_for(limit) != std::future_status::ready) {
      halt();
      throw std::runtime_error("test coroutine did not finish in time");
    }
    if constexpr (std::is_void_v<T>) {
      future.get();
    } else {
      return std::move(*future.get().value);
    }
  }

  void halt() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  struct Empty {};
  template <typename T>
  struct Box {
    std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> value;
  };

  template <typename T>
  static boost::asio::awaitable<Box<T>> wrap(boost::asio::awaitable<T> task) {
    Box<T> box;
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      box.value.emplace();
    } else {
      box.value.emplace(co_await std::move(task));
    }
    co_return box;
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace brenvo::async::testing
