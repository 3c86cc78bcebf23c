// Failed logins per peer address: a handful a minute, then every login from that address is
// answered 429 without a password check until the oldest failure of the minute has aged out. The
// attempts refused meanwhile form one burst, recorded once with its count when the address may try
// again, instead of one audit row each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace brenvo::mgmt {

class LoginThrottle {
public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t failures = 5;  // within one window; the next attempt is refused
    Clock::duration window = std::chrono::seconds(60);
    // Addresses followed at once; beyond them a new address is not throttled (its failures are
    // still recorded one by one).
    std::size_t peers = 4096;
  };

  struct Burst {
    boost::asio::ip::address peer;
    std::uint64_t refused = 0;
    Clock::duration lasted{};  // from the first refused attempt to the last
  };

  // How long the address must wait, at least one second; nothing when it may try now. A refused
  // attempt counts into the address's burst.
  std::optional<std::chrono::seconds> refuse(const boost::asio::ip::address& peer, Clock::time_point now);
  void failed(const boost::asio::ip::address& peer, Clock::time_point now);
  // The bursts of addresses that may try again by `now`, each taken once.
  std::vector<Burst> take_ended(Clock::time_point now);
  // Every burst still open (at a stop), each taken once.
  std::vector<Burst> take_all();

private:
  struct Peer {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    std::optional<Clock::time_point> burst_first;
    Clock::time_point burst_last{};
    std::uint64_t refused = 0;
  };
  void forget_old(Peer& peer, Clock::time_point now) const;
  Clock::time_point free_at(const Peer& peer) const;
  static Burst close_burst(const boost::asio::ip::address& address, Peer& peer);

  Limits limits_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, Peer> peers_;
};

}  // namespace brenvo::mgmt
