// Device sessions ended on tasks of their own (a released driver, a set-up its caller gave up), and
// the wait for them at shutdown: a destructor cannot wait for a device, but a stopping process must,
// or the session stays on the device until its own timeout.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace brenvo::driver {

class SessionClosings {
public:
  SessionClosings();
  SessionClosings(const SessionClosings&) = delete;
  SessionClosings& operator=(const SessionClosings&) = delete;

  // Counts as one close running while it lives: taken around a set-up whose session may come to
  // exist where no owner sees it.
  class Hold {
  public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

  private:
    friend class SessionClosings;
    struct State;
    explicit Hold(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };

  Hold hold();
  // Runs `close` as a task of its own on `executor`, counted until it ends however it ends.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> close);
  // Until no close runs, those begun while waiting included; safe to abandon (a time limit).
  boost::asio::awaitable<void> drained();
  std::size_t running() const;

private:
  std::shared_ptr<Hold::State> state_;
};

// `closings`' spawn, or a task of its own nobody waits for when there is none (a device probe,
// which closes everything it opened before it answers).
void spawn_close(const std::shared_ptr<SessionClosings>& closings,
                 const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> close);

}  // namespace brenvo::driver
