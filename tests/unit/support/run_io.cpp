// The bounded coroutine runner of the client and driver tests, compiled once for all their groups.
#include "tests/support/run_io.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>

namespace brenvo::test {

void run_void(boost::asio::io_context& ctx, boost::asio::awaitable<void> op, std::chrono::milliseconds limit) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) throw std::runtime_error("test: operation did not finish in time");
  if (error) std::rethrow_exception(error);
}

}  // namespace brenvo::test
