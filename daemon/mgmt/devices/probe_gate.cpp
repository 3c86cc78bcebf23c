// The bound on probes in flight.
#include "daemon/mgmt/devices/probe_gate.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brenvo::mgmt::devices {

// Bounds concurrent probes with two counters, one for the whole process and one per account,
// changed together under one mutex. try_enter checks both and hands out a Slot, whose destructor
// calls leave to give the place back. Gate and slots share the counters through a shared_ptr, so a
// slot may outlive its gate.
struct ProbeGate::Counts {
  std::mutex mutex;
  std::size_t total = 0;                                     // guarded by mutex
  std::map<std::string, std::size_t, std::less<>> by_account;  // guarded by mutex

  void leave(const std::string& account) {
    std::lock_guard lock(mutex);
    --total;
    const auto it = by_account.find(account);
    // An account is dropped at zero, so the map holds only accounts with probes running and does
    // not grow with each name seen.
    if (it != by_account.end() && --it->second == 0) by_account.erase(it);
  }
};

// A limit of 1024 descriptors gives 32 in all and 8 per account. At 64 or fewer the total is 2,
// whose quarter rounds down to 0 and is raised to 1. An unreadable or unlimited value counts as
// 4096, which reaches the cap: 64 and 16.
ProbeGate::Limits ProbeGate::default_limits() {
  rlimit limit{};
  std::size_t descriptors = 4096;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  }
  const std::size_t total = std::clamp<std::size_t>(descriptors / 32, 2, 64);
  return Limits{total, std::max<std::size_t>(1, total / 4)};
}

ProbeGate::Slot::Slot(std::shared_ptr<Counts> counts, std::string account)
    : counts_(std::move(counts)), account_(std::move(account)) {}

ProbeGate::Slot::~Slot() {
  // A moved-from slot has a null pointer and gives nothing back.
  if (counts_) counts_->leave(account_);
}

ProbeGate::ProbeGate(Limits limits) : limits_(limits), counts_(std::make_shared<Counts>()) {}

std::optional<ProbeGate::Slot> ProbeGate::try_enter(std::string_view account) {
  {
    // Checks and increments share one lock, so two callers cannot both take the last place.
    std::lock_guard lock(counts_->mutex);
    if (counts_->total >= limits_.total) return std::nullopt;
    const auto it = counts_->by_account.find(account);
    if (it != counts_->by_account.end() && it->second >= limits_.per_account) return std::nullopt;
    ++counts_->total;
    ++counts_->by_account[std::string(account)];
  }
  return Slot(counts_, std::string(account));
}

ProbeGate& probe_gate() {
  // Built on first use, so the descriptor limit is read once and later changes to it have no
  // effect.
  static ProbeGate gate(ProbeGate::default_limits());
  return gate;
}

mgmt::Response probes_busy_response(const ProbeGate::Limits& limits) {
  mgmt::Response reply = mgmt::json_response(
      503, nlohmann::json{{"error", "probes_busy"},
                          {"message", fmt::format("too many probes in flight (at most {} at once, {} per account); "
                                                  "try again once one has ended",
                                                  limits.total, limits.per_account)}});
  reply.set_header("retry-after", "5");
  return reply;
}

}  // namespace brenvo::mgmt::devices
