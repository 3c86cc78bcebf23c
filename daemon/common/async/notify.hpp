// One-permit notification: a signal sent before anyone waits is kept (once) for the next waiter.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace brenvo::async {

class Notify {
public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  // Wakes the oldest waiter; with nobody waiting, stores the single permit (a second signal before
  // a wait stores nothing more). Safe from any thread.
  void notify_one();

  // Returns at once when a permit is stored, consuming it; otherwise waits for notify_one().
  // A waiter that is aborted after being picked loses that signal with it.
  boost::asio::awaitable<void> notified();

  // Takes a stored permit without waiting.
  bool try_take();

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brenvo::async
