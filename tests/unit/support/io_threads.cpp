// The io thread pool of the asynchronous tests, compiled once for every test group that runs
// coroutines on it.
#include "tests/unit/common_async/io_threads.hpp"

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace brenvo::async::testing {

// Runs one io_context on a pool of threads. The work guard keeps run() from returning while
// nothing is queued, until halt(), which both the destructor and a timed-out run_void() call.
IoThreads::IoThreads(int threads) : work_(boost::asio::make_work_guard(ioc_)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { ioc_.run(); });
  }
}

IoThreads::~IoThreads() { halt(); }

std::set<std::thread::id> IoThreads::thread_ids() const {
  std::set<std::thread::id> ids;
  for (const auto& t : threads_) ids.insert(t.get_id());
  return ids;
}

boost::asio::any_io_executor IoThreads::strand() { return boost::asio::make_strand(ioc_); }

void IoThreads::run_void(boost::asio::any_io_executor where, boost::asio::awaitable<void> task,
                         std::chrono::milliseconds limit) {
  // Shared with the completion handler, which can outlive this frame when the wait below times out
  // and throws.
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(where, std::move(task), [promise](std::exception_ptr e) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value();
    }
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    // Joins the pool, so run_void() must be called from a thread outside it.
    halt();
    throw std::runtime_error("test coroutine did not finish in time");
  }
  future.get();
}

void IoThreads::halt() {
  work_.reset();
  // Without stop(), pending operations would keep run() going and the joins waiting.
  ioc_.stop();
  for (auto& t : threads_) {
    // A second halt(), from the destructor after a timeout, finds nothing joinable.
    if (t.joinable()) t.join();
  }
}

}  // namespace brenvo::async::testing
