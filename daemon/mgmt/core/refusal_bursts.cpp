// Refused attempts counted by actor, route and minute.
#include "daemon/mgmt/core/refusal_bursts.hpp"

#include <utility>

namespace brenvo::mgmt {

namespace {

// The actor that the refusals of actors beyond the followed ones count under.
constexpr std::string_view kOtherActors = "*";

}  // namespace

RefusalBursts::Burst RefusalBursts::burst_of(const Key& key, const Minute& minute) {
  return Burst{std::get<0>(key), std::get<1>(key), std::get<2>(key), minute.counted, minute.last - minute.first};
}

void RefusalBursts::forget_ended(Clock::time_point now, std::vector<Burst>& out) {
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    if (now < it->second.first + limits_.window) {
      ++it;
      continue;
    }
    if (it->second.counted > 0) out.push_back(burst_of(it->first, it->second));
    --(it->second.standing == Standing::other ? others_ : accounts_);
    it = minutes_.erase(it);
  }
}

bool RefusalBursts::record_now(std::string_view actor, std::string_view route, Clock::time_point now,
                               Standing standing, std::string_view detail) {
  std::lock_guard lock(mutex_);
  // An account's refusals fold only where they are the same; a caller without one (whose details
  // name its ever-changing source port) is followed by route alone, as the flood it may be.
  Key key{std::string(actor), route, standing == Standing::account ? std::string(detail) : std::string()};
  auto it = minutes_.find(key);
  if (it == minutes_.end()) {
    std::size_t& followed = standing == Standing::other ? others_ : accounts_;
    const std::size_t cap = standing == Standing::other ? limits_.followed : limits_.account_followed;
    if (followed >= cap) forget_ended(now, ended_);
    if (followed >= cap) {
      // An account's refusal is recorded whole, unfollowed; the many others count together.
      if (standing == Standing::account) return true;
      key = Key{std::string(kOtherActors), route, std::string()};
      it = minutes_.find(key);
    }
  }
  if (it == minutes_.end()) {
    ++(standing == Standing::other ? others_ : accounts_);
    minutes_.emplace(std::move(key), Minute{now, now, 0, standing});
    return true;
  }
  Minute& minute = it->second;
  if (now < minute.first + limits_.window) {
    ++minute.counted;
    minute.last = now;
    return false;
  }
  if (minute.counted > 0) ended_.push_back(burst_of(it->first, minute));
  minute = Minute{now, now, 0, minute.standing};
  return true;
}

std::vector<RefusalBursts::Burst> RefusalBursts::take_ended(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Burst> ended = std::exchange(ended_, {});
  forget_ended(now, ended);
  return ended;
}

std::vector<RefusalBursts::Burst> RefusalBursts::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Burst> all = std::exchange(ended_, {});
  for (const auto& [key, minute] : minutes_) {
    if (minute.counted > 0) all.push_back(burst_of(key, minute));
  }
  minutes_.clear();
  others_ = 0;
  accounts_ = 0;
  return all;
}

}  // namespace brenvo::mgmt
