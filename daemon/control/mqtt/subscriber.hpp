// The MQTT control subscriber: one long-lived task that keeps at most one session to the broker of
// the stored settings, subscribes the control topic, and turns each message into a control batch.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace brenvo::ctrl {
class ControlPlane;
}

namespace brenvo::control_mqtt {

class ControlMqttStore;

// The control service mounted now, or none.
using ControlPlaneLookup = std::function<std::shared_ptr<ctrl::ControlPlane>()>;

inline constexpr std::string_view kUnsafeIdleReason =
    "enabled without a token or broker user name; staying idle";

// Back-off between connection attempts: 1 s, 2 s, 4 s … 60 s; reset by an accepted handshake only.
class Backoff {
public:
  // The wait to do now; the following one is twice as long, at most 60 s.
  std::chrono::milliseconds next() {
    const auto wait = current_;
    current_ = std::min(current_ * 2, kMax);
    return wait;
  }
  void reset() { current_ = kFirst; }
  std::chrono::milliseconds current() const { return current_; }

  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kMax{60000};

private:
  std::chrono::milliseconds current_ = kFirst;
};

// Never returns; abort it to stop it.
boost::asio::awaitable<void> subscriber_task(std::shared_ptr<ControlMqttStore> store, ControlPlaneLookup control);

}  // namespace brenvo::control_mqtt
