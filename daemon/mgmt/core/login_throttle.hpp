// Login attempts per peer address: a handful a minute, then every login from that address is
// answered 429 without a password check until the oldest attempt of the minute has aged out. An
// attempt counts from before its check until it succeeds, so logins sent side by side cannot slip
// past the limit while their checks run; one whose credentials were never checked (a body without
// them) counts for nothing. The attempts refused meanwhile form one burst, recorded
// once with its count when the address may try again, instead of one audit row each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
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
    std::size_t failures = 5;  // attempts within one window that did not succeed; the next is refused
    Clock::duration window = std::chrono::seconds(60);
    // Addresses followed at once; beyond them a new address is not throttled.
    std::size_t peers = 4096;
  };

  // An attempt let through to its password check; `counted` is false for an address beyond the
  // followed ones.
  struct Attempt {
    boost::asio::ip::address peer;
    Clock::time_point at;
    bool counted = false;
  };

  struct Burst {
    boost::asio::ip::address peer;
    std::uint64_t refused = 0;
    Clock::duration lasted{};  // from the first refused attempt to the last
  };

  // Counts an attempt from the address before its check: the attempt, or how long the address must
  // wait (at least one second) when the window already holds the limit of attempts that did not
  // succeed, those still being checked included. A refused attempt counts into the address's burst.
  std::expected<Attempt, std::chrono::seconds> admit(const boost::asio::ip::address& peer, Clock::time_point now);
  // The attempt's credentials held, or were never checked: it no longer counts against its address.
  void give_back(const Attempt& attempt);
  // The bursts of addresses that may try again by `now`, each taken once.
  std::vector<Burst> take_ended(Clock::time_point now);
  // Every burst still open (at a stop), each taken once.
  std::vector<Burst> take_all();

private:
  struct Peer {
    std::deque<Clock::time_point> attempts;  // within the window, oldest first
    std::optional<Clock::time_point> burst_first;
    Clock::time_point burst_last{};
    std::uint64_t refused = 0;
  };
  void forget_old(Peer& peer, Clock::time_point now) const;
  static Burst close_burst(const boost::asio::ip::address& address, Peer& peer);
  Peer* follow(const boost::asio::ip::address& address, Clock::time_point now);

  Limits limits_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, Peer> peers_;
  std::vector<Burst> ended_;  // bursts of addresses let try again, not taken yet
};

}  // namespace brenvo::mgmt
