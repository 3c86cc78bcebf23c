// What a group poll needs of one device, worked out once per plan: the plan itself and, for each
// of its points in plan order, whether it is simulated (with its simulation prepared), refused for
// bad simulation settings, or read from the device (with its read address, decode specification
// and read size, or why it has none), so that a poll does no lookups by text and no parsing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/simulate.hpp"

namespace brenvo::southbound {

// One per configured point, so kept small: what only a few points need (a simulation, a
// refusal) lives in the plan and is pointed at.
struct PollSlot {
  // derived: computed by a formula, never read from the device. astray: names an endpoint other
  // than its device's, so never read; reported BAD, why in `refusal`.
  enum class Kind : std::uint8_t { physical, simulated, bad_simulation, derived, astray };
  Kind kind = Kind::physical;
  std::uint32_t count = 1;                 // physical only: the units a read asks for
  const std::string* id = nullptr;         // the plan's point id
  const SimPoint* sim = nullptr;           // simulated only
  const std::string* sim_error = nullptr;  // bad_simulation only: the plan's error text
  // physical only: the read address or why the id is none; the decode specification (validated)
  // or the poll's error for its lack.
  Result<driver::PointAddress> address;
  Result<DecodeSpec> spec;
  // physical only: the driver's refusal of the read before any traffic (ConfigError), if any;
  // astray: what the point names and where its device is reached.
  const DaemonError* refusal = nullptr;
};

class DriverFactories;

// Why a point that names an endpoint other than its device's is neither read nor written: both
// endpoints, as the views show them.
std::string astray_text(const DevicePlan& plan, std::string_view point_id, std::string_view named);

// The read address of a point id on a device of the plan's protocol: the HTTP point's index, the
// EtherNet/IP tag, the protocol parser of the bindings (fins, ads, opcua), else the register
// grammar.
Result<driver::PointAddress> point_read_address(const DevicePlan& plan, const std::string& point_id,
                                                const DriverFactories& drivers);

// The driver's refusal, before any traffic, of reading `point` as `spec` asks (an address it
// cannot serve, more than one request carries, a type it does not give), as a ConfigError in the
// driver's words; none where it would read it. The poll skips a refused point.
std::optional<DaemonError> read_refusal(const DriverFactories& drivers, std::string_view protocol,
                                        const driver::ReadPoint& point, const DecodeSpec& spec);

// read_refusal of a point id on a device of `protocol` (not HTTP or MQTT, whose ids are paths and
// topics), with the units its read takes; its address when that is refused already. The
// management API asks it before it saves a point, so that no point is saved that every poll skips.
Result<void> check_point_read(const DriverFactories& drivers, std::string_view protocol, const std::string& point_id,
                              const DecodeSpec& spec);

// What one point's fault was last told as (0 none), and since when (steady-clock nanoseconds, 0
// none) it has read well since.
struct FaultSlot {
  std::atomic<std::uint64_t> told{0};
  std::atomic<std::int64_t> good_since_ns{0};
};

// How long a point told of must read well before the same fault is news again: a value crossing
// its type's bound back and forth is one fault, told once, not once per crossing.
inline constexpr std::chrono::seconds kFaultQuiet{60};

// Each point's FaultSlot, by point id. A device's successive plans share it while the device is
// reached the same way, so that a poll still running on the plan a reload replaced and the first
// polls on the new one tell a fault once between them. Its slots never move; a point removed keeps
// its slot (two words) until the device is reached another way.
class FaultMemory {
public:
  FaultSlot& slot(const std::string& point_id);

private:
  std::mutex mutex_;
  std::unordered_map<std::string, FaultSlot> slots_;
};

// Immutable once built and shared by every poll of the device until a reload replaces it. Not
// copyable or movable: the slots point into the plan it holds. Built with the plan it replaces,
// it takes over what that one told of the points read as before (same device address, point
// address and decoding).
class PollPlan {
public:
  PollPlan(DevicePlan plan, const DriverFactories& drivers, const PollPlan* before = nullptr);
  PollPlan(const PollPlan&) = delete;
  PollPlan& operator=(const PollPlan&) = delete;

  const DevicePlan& plan() const { return plan_; }
  std::span<const PollSlot> slots() const { return slots_; }
  const PollSlot& slot(std::uint32_t position) const { return slots_[position]; }

  // Position of a point id in plan order (exact comparison), none for an id the plan lacks.
  std::optional<std::uint32_t> position(std::string_view id) const;
  // True when `ids` is the plan's point list in plan order, as the start-up builds groups: the
  // poll can then use the partition below without looking any id up.
  bool is_plan_order(std::span<const std::string> ids) const;

  // The partition of the plan's own list: positions of simulated and of physical points, in
  // order, and the first point whose simulation settings are refused.
  std::span<const std::uint32_t> simulated() const { return simulated_; }
  std::span<const std::uint32_t> physical() const { return physical_; }
  std::optional<std::uint32_t> first_bad_simulation() const { return first_bad_; }

  bool is_mqtt() const { return mqtt_; }

  // True when `reason` (a key of the kind of fault, never 0) is news for the point: a point the
  // device does not serve is told once per reason, and again only when the reason changes or after
  // it read well (clear_fault) for kFaultQuiet without a fault between.
  bool note_fault(std::uint32_t position, std::uint64_t reason) const;
  void clear_fault(std::uint32_t position) const;
  // The same at a given time, for tests.
  void clear_fault(std::uint32_t position, std::chrono::steady_clock::time_point now) const;

private:
  DevicePlan plan_;
  std::vector<PollSlot> slots_;
  std::vector<SimPoint> sims_;          // the simulated slots' simulations
  std::vector<DaemonError> refusals_;   // the refused slots' errors
  // (point id, position), sorted by id: a few words a point where a hash map took a node each.
  std::vector<std::pair<std::string_view, std::uint32_t>> positions_;
  std::vector<std::uint32_t> simulated_;
  std::vector<std::uint32_t> physical_;
  std::optional<std::uint32_t> first_bad_;
  bool mqtt_ = false;
  std::shared_ptr<FaultMemory> memory_;
  std::vector<FaultSlot*> faults_;  // per position, into memory_
};

// Device id -> the device's poll plan: one immutable snapshot, replaced as a whole on reload.
struct PollPlanHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PollPlans =
    std::unordered_map<std::string, std::shared_ptr<const PollPlan>, PollPlanHash, std::equal_to<>>;

// With `in_force`, a device whose plan equals the one in force keeps that poll plan: the same
// instance (which the connection table matches its driver by) with what it has already reported.
std::shared_ptr<const PollPlans> make_poll_plans(DevicePlans plans, const DriverFactories& drivers,
                                                 const PollPlans* in_force = nullptr);
// `in_force` with the plans of `devices` (config::DeviceIds) taken from `plans`, those of them that
// `plans` lacks left out, each kept as make_poll_plans keeps it; every other device keeps its poll
// plan. `plans` holds the plans of `devices` alone.
std::shared_ptr<const PollPlans> replace_poll_plans(const PollPlans& in_force, DevicePlans plans,
                                                    const std::set<std::string, std::less<>>& devices,
                                                    const DriverFactories& drivers);

}  // namespace brenvo::southbound
