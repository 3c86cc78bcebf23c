// Probes in flight (the device probe, the forwarder test): each holds an outbound socket and a
// request for up to its budget, so how many run at once is bounded in all and per account, well
// below the connection cap; beyond the bounds a probe is answered 503 with Retry-After.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt::devices {

class ProbeGate {
  struct Counts;

public:
  struct Limits {
    std::size_t total = 0;
    std::size_t per_account = 0;
  };
  // From the process's descriptor limit: a thirty-second of it (the connection cap takes half),
  // from 2 to 64 in all, and a quarter of that per account.
  static Limits default_limits();

  // Held while one probe runs; its place is given back when it goes.
  class Slot {
  public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

  private:
    friend class ProbeGate;
    Slot(std::shared_ptr<Counts> counts, std::string account);
    std::shared_ptr<Counts> counts_;
    std::string account_;
  };

  explicit ProbeGate(Limits limits);
  // A place for one more probe of `account`, or none at either bound.
  std::optional<Slot> try_enter(std::string_view account);
  const Limits& limits() const { return limits_; }

private:
  Limits limits_;
  std::shared_ptr<Counts> counts_;
};

// The process's one gate, shared by every probe route.
ProbeGate& probe_gate();

// 503 with Retry-After: the probe may be tried again once others have ended.
mgmt::Response probes_busy_response(const ProbeGate::Limits& limits);

}  // namespace brenvo::mgmt::devices
