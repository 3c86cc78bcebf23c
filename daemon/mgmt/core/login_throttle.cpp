// The per-address throttle of login attempts.
#include "daemon/mgmt/core/login_throttle.hpp"

#include <algorithm>
#include <utility>

namespace brenvo::mgmt {

// Limits logins by a sliding window per address: admit counts an attempt or refuses it with a
// wait, give_back takes a counted one out again, and take_ended and take_all hand over the bursts
// of refusals. The public methods take the mutex; the private helpers expect it held. Expiry pops
// from the front, so attempts must stay oldest first, and one exactly a window old is gone.
void LoginThrottle::forget_old(Peer& peer, Clock::time_point now) const {
  while (!peer.attempts.empty() && peer.attempts.front() + limits_.window <= now) peer.attempts.pop_front();
}

LoginThrottle::Burst LoginThrottle::close_burst(const boost::asio::ip::address& address, Peer& peer) {
  Burst burst{address, peer.refused, peer.burst_last - peer.burst_first.value_or(peer.burst_last)};
  peer.burst_first.reset();
  peer.refused = 0;
  return burst;
}

// Sweeps idle addresses only when the map is full, and returns null if that frees no place. An
// address with an open burst stays, or its count of refusals would be lost.
LoginThrottle::Peer* LoginThrottle::follow(const boost::asio::ip::address& address, Clock::time_point now) {
  if (auto it = peers_.find(address); it != peers_.end()) return &it->second;
  if (peers_.size() >= limits_.peers) {
    for (auto old = peers_.begin(); old != peers_.end();) {
      forget_old(old->second, now);
      old = old->second.attempts.empty() && !old->second.burst_first ? peers_.erase(old) : std::next(old);
    }
    if (peers_.size() >= limits_.peers) return nullptr;
  }
  return &peers_.emplace(address, Peer{}).first->second;
}

std::expected<LoginThrottle::Attempt, std::chrono::seconds> LoginThrottle::admit(
    const boost::asio::ip::address& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Peer* p = follow(peer, now);
  if (p == nullptr) return Attempt{peer, now, false};
  forget_old(*p, now);
  if (p->attempts.size() < limits_.failures) {
    // The address may try again: its burst, if any, is over.
    if (p->burst_first) ended_.push_back(close_burst(peer, *p));
    p->attempts.push_back(now);
    return Attempt{peer, now, true};
  }
  if (!p->burst_first) p->burst_first = now;
  p->burst_last = now;
  // A refusal is not added to the attempts, so retrying does not lengthen the wait.
  ++p->refused;
  // With a limit of 5 in 60 s and attempts at 0, 10, 20, 30 and 40 s, one at 45 s finds the first
  // freed at 60 s and waits 15 s. Rounding up keeps the address from being told to return too
  // early.
  const auto free_at = p->attempts[p->attempts.size() - limits_.failures] + limits_.window;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
  return std::unexpected(std::max(wait, std::chrono::seconds(1)));
}

void LoginThrottle::give_back(const Attempt& attempt) {
  if (!attempt.counted) return;
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(attempt.peer);
  // The address may have been swept since its attempt aged out.
  if (it == peers_.end()) return;
  auto& attempts = it->second.attempts;
  // Attempts of one time are alike: whichever of them goes, the window holds the same.
  if (const auto found = std::find(attempts.begin(), attempts.end(), attempt.at); found != attempts.end()) {
    attempts.erase(found);
  }
}

std::vector<LoginThrottle::Burst> LoginThrottle::take_ended(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Burst> ended = std::exchange(ended_, {});
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = it->second;
    forget_old(p, now);
    if (p.burst_first && p.attempts.size() < limits_.failures) ended.push_back(close_burst(it->first, p));
    // Checked after the burst is closed, so an address whose burst has just ended can go in the
    // same pass.
    if (p.attempts.empty() && !p.burst_first) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

std::vector<LoginThrottle::Burst> LoginThrottle::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Burst> all = std::exchange(ended_, {});
  for (auto& [address, p] : peers_) {
    // The attempts stay, so the address remains limited and a later refusal opens a new burst.
    if (p.burst_first) all.push_back(close_burst(address, p));
  }
  return all;
}

}  // namespace brenvo::mgmt
