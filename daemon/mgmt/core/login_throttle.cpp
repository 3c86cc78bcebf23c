// The per-address throttle of failed logins.
#include "daemon/mgmt/core/login_throttle.hpp"

namespace brenvo::mgmt {

void LoginThrottle::forget_old(Peer& peer, Clock::time_point now) const {
  while (!peer.failures.empty() && peer.failures.front() + limits_.window <= now) peer.failures.pop_front();
}

// Logins checked side by side may all fail: an address can hold more failures than the limit, and
// may try again once enough of its oldest have left the window.
LoginThrottle::Clock::time_point LoginThrottle::free_at(const Peer& peer) const {
  if (peer.failures.size() < limits_.failures) return Clock::time_point::min();
  return peer.failures[peer.failures.size() - limits_.failures] + limits_.window;
}

LoginThrottle::Burst LoginThrottle::close_burst(const boost::asio::ip::address& address, Peer& peer) {
  Burst burst{address, peer.refused, peer.burst_last - peer.burst_first.value_or(peer.burst_last)};
  peer.burst_first.reset();
  peer.refused = 0;
  return burst;
}

std::optional<std::chrono::seconds> LoginThrottle::refuse(const boost::asio::ip::address& peer,
                                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  Peer& p = it->second;
  forget_old(p, now);
  if (p.failures.size() < limits_.failures) return std::nullopt;
  if (!p.burst_first) p.burst_first = now;
  p.burst_last = now;
  ++p.refused;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(free_at(p) - now);
  return std::max(wait, std::chrono::seconds(1));
}

void LoginThrottle::failed(const boost::asio::ip::address& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= limits_.peers) {
      for (auto old = peers_.begin(); old != peers_.end();) {
        forget_old(old->second, now);
        old = old->second.failures.empty() && !old->second.burst_first ? peers_.erase(old) : std::next(old);
      }
      if (peers_.size() >= limits_.peers) return;
    }
    it = peers_.emplace(peer, Peer{}).first;
  }
  forget_old(it->second, now);
  it->second.failures.push_back(now);
}

std::vector<LoginThrottle::Burst> LoginThrottle::take_ended(Clock::time_point now) {
  std::vector<Burst> ended;
  std::lock_guard lock(mutex_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = it->second;
    forget_old(p, now);
    if (p.burst_first && p.failures.size() < limits_.failures) ended.push_back(close_burst(it->first, p));
    if (p.failures.empty() && !p.burst_first) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

std::vector<LoginThrottle::Burst> LoginThrottle::take_all() {
  std::vector<Burst> all;
  std::lock_guard lock(mutex_);
  for (auto& [address, p] : peers_) {
    if (p.burst_first) all.push_back(close_burst(address, p));
  }
  return all;
}

}  // namespace brenvo::mgmt
