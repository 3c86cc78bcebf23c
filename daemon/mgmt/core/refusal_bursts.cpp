// Refused attempts counted by actor, route and minute.
#include "daemon/mgmt/core/refusal_bursts.hpp"

#include <utility>

namespace brenvo::mgmt {

namespace {

// The actor that the refusals of actors beyond the followed ones count under.
constexpr std::string_view kOtherActors = "*";

}  // namespace

RefusalBursts::Burst RefusalBursts::burst_of(const Key& key, const Minute& minute) {
  return Burst{key.first, key.second, minute.counted, minute.last - minute.first};
}

void RefusalBursts::forget_ended(Clock::time_point now, std::vector<Burst>& out) {
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    if (now < it->second.first + limits_.window) {
      ++it;
      continue;
    }
    if (it->second.counted > 0) out.push_back(burst_of(it->first, it->second));
    if (it->second.standing == Standing::other) --others_;
    it = minutes_.erase(it);
  }
}

bool RefusalBursts::record_now(std::string_view actor, std::string_view route, Clock::time_point now,
                               Standing standing) {
  std::lock_guard lock(mutex_);
  Key key{std::string(actor), route};
  auto it = minutes_.find(key);
  if (it == minutes_.end() && standing == Standing::other && others_ >= limits_.followed) {
    forget_ended(now, ended_);
    if (others_ >= limits_.followed) {
      key.first = kOtherActors;
      it = minutes_.find(key);
    }
  }
  if (it == minutes_.end()) {
    if (standing == Standing::other) ++others_;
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
  return all;
}

}  // namespace brenvo::mgmt
