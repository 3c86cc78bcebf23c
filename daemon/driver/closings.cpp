// Counted closing tasks over a watch of their number.
#include "daemon/driver/closings.hpp"

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/watch.hpp"

namespace brenvo::driver {

namespace asio = boost::asio;

struct SessionClosings::Hold::State {
  async::Watch<std::size_t> count{0};
};

SessionClosings::Hold::Hold(std::shared_ptr<State> state) : state_(std::move(state)) {
  state_->count.send_modify([](std::size_t& n) { ++n; });
}

SessionClosings::Hold::Hold(Hold&& other) noexcept = default;

SessionClosings::Hold::~Hold() {
  if (state_) state_->count.send_modify([](std::size_t& n) { --n; });
}

SessionClosings::SessionClosings() : state_(std::make_shared<Hold::State>()) {}

SessionClosings::Hold SessionClosings::hold() { return Hold(state_); }

namespace {

// The hold lives in the frame: it goes when the close ends, or when an abort or the runtime's end
// destroys the frame.
asio::awaitable<void> counted(SessionClosings::Hold hold, asio::awaitable<void> close) {
  const SessionClosings::Hold held = std::move(hold);
  co_await std::move(close);
}

}  // namespace

void SessionClosings::spawn(const asio::any_io_executor& executor, asio::awaitable<void> close) {
  Hold held = hold();
  async::spawn(executor, counted(std::move(held), std::move(close))).detach();
}

asio::awaitable<void> SessionClosings::drained() {
  auto rx = state_->count.subscribe();
  for (;;) {
    if (rx.borrow_and_update() == 0) co_return;
    co_await rx.pending();
  }
}

std::size_t SessionClosings::running() const { return state_->count.borrow(); }

void spawn_close(const std::shared_ptr<SessionClosings>& closings, const asio::any_io_executor& executor,
                 asio::awaitable<void> close) {
  if (closings) {
    closings->spawn(executor, std::move(close));
    return;
  }
  async::spawn(executor, std::move(close)).detach();
}

}  // namespace brenvo::driver
