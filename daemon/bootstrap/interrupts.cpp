// SIGINT, SIGTERM and SIGHUP caught into a watch that any number of waits observe.
#include "daemon/bootstrap/interrupts.hpp"

#include <csignal>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace asio = boost::asio;

namespace brenvo::bootstrap {

namespace {

// The first signal flips the latch; later ones are kept by the set unanswered, as a stop is
// already under way.
struct Caught {
  mutable async::Watch<bool> latch;
  void operator()(const boost::system::error_code& ec, int /*signal*/) const {
    if (!ec) latch.send(true);
  }
};

asio::awaitable<void> until_caught(async::WatchReceiver<bool> rx) {
  // pending(), not changed(): this wait is meant to lose races.
  while (!rx.borrow_and_update() && !rx.is_closed()) co_await rx.pending();
}

// Asio gives a signal back its default action once no signal set of the process catches it. The
// set of a run goes with its runtime while the process still has its last steps to take (stores
// closed, log flushed, the sanitizers' exit checks): a stop signal then, a second one or one sent
// late, would end the process by the signal instead of with the stop's exit code. One set for the
// life of the process, on a context of its own that never runs, keeps them caught to the end; what
// it catches nobody waits for. Held by pointers that are never freed: it must outlive every run.
void keep_caught_for_life() {
  static asio::io_context* const context = new asio::io_context();
  static asio::signal_set* const set = new asio::signal_set(*context, SIGINT, SIGTERM, SIGHUP);
  (void)set;
}

}  // namespace

std::expected<std::shared_ptr<Interrupts>, std::string> Interrupts::install(asio::any_io_executor executor) {
  auto interrupts = std::make_shared<Interrupts>(async::Watch<bool>(false));
  try {
    keep_caught_for_life();
    interrupts->set_ = std::make_unique<asio::signal_set>(std::move(executor), SIGINT, SIGTERM, SIGHUP);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  interrupts->set_->async_wait(Caught{interrupts->caught_});
  return interrupts;
}

Interrupts::Interrupts(async::Watch<bool> caught) : caught_(std::move(caught)) {}

Interrupts::~Interrupts() = default;

asio::awaitable<void> Interrupts::wait() const { return until_caught(caught_.subscribe()); }

}  // namespace brenvo::bootstrap
