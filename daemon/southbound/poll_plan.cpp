// Poll plans: the per-point partition, simulation, read addresses and decode specifications of a
// device, computed when its plan is installed.
#include "daemon/southbound/poll_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::southbound {

// The choice goes by the plan's protocol word alone, never by the look of the id. The result is
// either an address or an error the slot keeps, so a bad id costs only its own point.
Result<driver::PointAddress> point_read_address(const DevicePlan& plan, const std::string& point_id,
                                                const DriverFactories& drivers) {
  const std::string word = protocol_word(plan.protocol);
  if (word == "http" || word == "https") {
    // The index found here becomes the address itself: the third entry of http_points gives area H
    // with start 2. The list must therefore keep its order for as long as the addresses made from
    // it are in use.
    for (std::size_t i = 0; i < plan.http_points.size(); ++i) {
      if (plan.http_points[i].source == point_id) {
        // A path the extractor can never read is the point's own fault, not its device's.
        auto path = validate_json_path_address(point_id, fmt::format("http point {}", text::Quoted{point_id}));
        if (!path) return std::unexpected(std::move(path.error()));
        driver::PointAddress a;
        a.area = U'H';
        a.start = static_cast<std::uint32_t>(i);
        return a;
      }
    }
    return fail(ErrorKind::ConfigError,
                fmt::format("southbound poll: http point {} is not registered in the device plan "
                            "(check the point row's address is a JSONPath starting with '$')",
                            point_id));
  }
  if (word == "ethernet-ip") {
    // Spaces around the tag are dropped, so " Speed " addresses the tag "Speed", while an id of
    // nothing but blanks is refused instead of being sent as a nameless tag.
    const std::string_view tag = text::trim(point_id);
    if (tag.empty()) {
      return fail(ErrorKind::ProtocolError, "eip: empty tag name is not a valid point address");
    }
    driver::PointAddress a;
    a.area = U'E';
    a.tag = std::string(tag);
    return a;
  }
  if (word == "fins" || word == "ads" || word == "opcua") {
    // Without a binding that can parse addresses the point fails here. Falling through to the
    // register grammar below would read the id by another protocol's rules.
    const DriverBinding* binding = drivers.find(word);
    if (binding == nullptr || !binding->read_address) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound poll: protocol {} has no address parser in this build",
                              plan.protocol));
    }
    return binding->read_address(point_id);
  }
  return PointAddressParser::parse(point_id);
}

std::optional<DaemonError> read_refusal(const DriverFactories& drivers, std::string_view protocol,
                                        const driver::ReadPoint& point, const DecodeSpec& spec) {
  const DriverBinding* binding = drivers.find(protocol_word(protocol));
  // None means only that nothing objects: a protocol without a binding, or whose binding has no
  // check_read, refuses no read at this stage.
  if (binding == nullptr || !binding->check_read) return std::nullopt;
  Result<void> ok = binding->check_read(point, spec);
  if (ok) return std::nullopt;
  // Only the driver's message is kept. The error's kind is replaced, so callers see one kind
  // whatever the driver returned.
  return DaemonError::config(ok.error().message());
}

Result<void> check_point_read(const DriverFactories& drivers, std::string_view protocol, const std::string& point_id,
                              const DecodeSpec& spec) {
  // A throwaway plan with only its protocol set is enough, because the address of a register, tag
  // or symbol depends on nothing else in the plan. Its http_points stay empty, so an HTTP id would
  // always come back as not registered.
  DevicePlan plan;
  plan.protocol = std::string(protocol);
  Result<driver::PointAddress> address = point_read_address(plan, point_id, drivers);
  if (!address) return std::unexpected(DaemonError::config(address.error().message()));
  // The unit count comes after the address because read_unit_count needs the parsed address to
  // tell a word from a bit.
  const driver::ReadPoint point{*address, read_unit_count(protocol, *address, spec)};
  if (std::optional<DaemonError> refused = read_refusal(drivers, protocol, point, spec)) {
    return std::unexpected(std::move(*refused));
  }
  return {};
}

std::string astray_text(const DevicePlan& plan, std::string_view point_id, std::string_view named) {
  return fmt::format("point {} names endpoint {}, but its device is reached at {}: it is not read or written "
                     "until its endpoint is emptied (it then follows the device) or made the device's",
                     text::Quoted{point_id}, text::Quoted{config::shown_endpoint(plan.protocol, named)},
                     text::Quoted{config::shown_endpoint(plan.protocol, plan.endpoint)});
}

FaultSlot& FaultMemory::slot(const std::string& point_id) {
  // The lock covers only the lookup or insertion. The reference stays valid after it is released,
  // since an unordered_map does not move its elements when it grows and nothing here erases any;
  // the slot's fields are atomic and need no lock.
  std::lock_guard lock(mutex_);
  return slots_.try_emplace(point_id).first->second;
}

PollPlan::PollPlan(DevicePlan plan, const DriverFactories& drivers, const PollPlan* before)
    : plan_(std::move(plan)),
      mqtt_(is_mqtt_protocol(plan_.protocol)) {
  slots_.reserve(plan_.point_ids.size());
  positions_.reserve(plan_.point_ids.size());
  // The slots point into these once they stop growing.
  sims_.reserve(plan_.sim.size());
  // Positions of refused points, growing in step with refusals_. That vector may still reallocate
  // during the loop, so no slot may point into it until the loop is done.
  std::vector<std::uint32_t> refused;
  for (const std::string& id : plan_.point_ids) {
    const auto position = static_cast<std::uint32_t>(slots_.size());
    PollSlot slot;
    slot.id = &id;
    // The order of these tests sets the precedence: simulation settings win over a formula, and a
    // formula over a foreign endpoint. A derived point with valid simulation settings is thus
    // simulated, and an astray one too.
    if (const auto sim = plan_.sim.find(id); sim != plan_.sim.end()) {
      if (sim->second) {
        slot.kind = PollSlot::Kind::simulated;
        slot.sim = &sims_.emplace_back(prepare_sim_point(id, *sim->second));
        simulated_.push_back(position);
      } else {
        slot.kind = PollSlot::Kind::bad_simulation;
        slot.sim_error = &sim->second.error();
        if (!first_bad_) first_bad_ = position;
      }
    } else if (plan_.derived.contains(id)) {
      // A derived point joins neither the simulated nor the physical list, but it still takes a
      // slot, so that positions keep matching the plan's order.
      slot.kind = PollSlot::Kind::derived;
    } else if (const auto named = plan_.astray.find(id); named != plan_.astray.end()) {
      slot.kind = PollSlot::Kind::astray;
      // Listed among the physical points although it is never read, so that whoever walks that
      // list comes across it and can report it. Its address and specification are left at their
      // defaults and mean nothing; the refusal is what counts.
      physical_.push_back(position);
      refusals_.push_back(DaemonError::config(astray_text(plan_, id, named->second)));
      refused.push_back(position);
    } else {
      physical_.push_back(position);
      // MQTT source points are not read through a driver; one without an exact topic is never
      // subscribed.
      if (mqtt_) {
        if (!is_exact_topic(id)) {
          slot.address = fail(ErrorKind::ConfigError,
                              fmt::format("southbound mqtt: point {} has no exact topic (blank, or a `+` or `#` "
                                          "wildcard); exact topics only, one subscription per point",
                                          text::Quoted{id}));
        }
        // What the poll shows each published number as.
        auto spec = lookup_decode_spec(plan_, std::span<const std::string>(&id, 1));
        if (spec) {
          slot.spec = spec->front();
        } else {
          slot.spec = std::unexpected(std::move(spec.error()));
        }
      } else {
        slot.address = point_read_address(plan_, id, drivers);
        auto spec = lookup_decode_spec(plan_, std::span<const std::string>(&id, 1));
        if (spec) {
          slot.spec = spec->front();
          // The count needs both the address and the specification; where either is missing it
          // stays 1 and is not used for a read.
          if (slot.address) slot.count = read_unit_count(plan_.protocol, *slot.address, *slot.spec);
        } else {
          slot.spec = std::unexpected(std::move(spec.error()));
        }
        // A point without a decode specification is skipped for that already.
        if (slot.address && slot.spec) {
          if (auto refusal = read_refusal(drivers, plan_.protocol, driver::ReadPoint{*slot.address, slot.count}, *slot.spec)) {
            refusals_.push_back(std::move(*refusal));
            refused.push_back(position);
          }
        }
      }
    }
    slots_.push_back(std::move(slot));
    positions_.emplace_back(id, position);
  }
  // Entry i of both vectors belongs to the same point: with positions 2 and 5 refused, slot 5 gets
  // the address of refusals_[1]. From here on refusals_ must not grow.
  for (std::size_t i = 0; i < refused.size(); ++i) slots_[refused[i]].refusal = &refusals_[i];
  // position() searches this list by halves, so it must be sorted before the first lookup.
  std::sort(positions_.begin(), positions_.end());

  const bool same_device =
      before != nullptr && before->plan_.protocol == plan_.protocol && before->plan_.endpoint == plan_.endpoint;
  // Sharing the memory depends on protocol and endpoint alone, compared as text. A change to other
  // settings keeps what was told, while another endpoint starts with an empty memory.
  memory_ = same_device ? before->memory_ : std::make_shared<FaultMemory>();
  faults_.reserve(slots_.size());
  for (const PollSlot& slot : slots_) {
    FaultSlot& fault = memory_->slot(*slot.id);
    // A point new to the device or read another way starts untold.
    const auto old = same_device ? before->position(*slot.id) : std::nullopt;
    // A point removed by one reload and added again by a later one still has its old slot in the
    // shared memory. It has no position in the plan before, so it is reset here like one whose
    // kind, address or decoding changed.
    const PollSlot* was = old ? &before->slots_[*old] : nullptr;
    if (same_device && (was == nullptr || was->kind != slot.kind || was->address != slot.address ||
                        was->spec != slot.spec)) {
      fault.told.store(0, std::memory_order_relaxed);
      fault.good_since_ns.store(0, std::memory_order_relaxed);
    }
    // The raw pointers stay good because memory_ keeps the slots alive as long as this plan.
    faults_.push_back(&fault);
  }
}

std::optional<std::uint32_t> PollPlan::position(std::string_view id) const {
  const auto it = std::lower_bound(positions_.begin(), positions_.end(), id,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == positions_.end() || it->first != id) return std::nullopt;
  return it->second;
}

bool PollPlan::note_fault(std::uint32_t position, std::uint64_t reason) const {
  FaultSlot& fault = *faults_[position];
  // A fault ends the run of good reads, so the quiet time has to start over. Loading first spares
  // a write to a line other polls share.
  if (fault.good_since_ns.load(std::memory_order_relaxed) != 0) fault.good_since_ns.store(0, std::memory_order_relaxed);
  // The exchange lets just one of several polls that meet the same new reason see the change. With
  // reasons 7, 7, 9, 7 in a row from an untold point, the answers are true, false, true, true.
  return fault.told.exchange(reason, std::memory_order_relaxed) != reason;
}

void PollPlan::clear_fault(std::uint32_t position) const {
  // Read first: a point read well in every poll writes nothing to the shared line, nor reads a clock.
  if (faults_[position]->told.load(std::memory_order_relaxed) == 0) return;
  clear_fault(position, std::chrono::steady_clock::now());
}

void PollPlan::clear_fault(std::uint32_t position, std::chrono::steady_clock::time_point now) const {
  FaultSlot& fault = *faults_[position];
  if (fault.told.load(std::memory_order_relaxed) == 0) return;
  // Zero stands for "not reading well yet", so the time is held to at least 1.
  const std::int64_t now_ns = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const std::int64_t since = fault.good_since_ns.load(std::memory_order_relaxed);
  // The first good read only starts the clock. If that is at 100 s, a good read at 130 s changes
  // nothing and one at 160 s forgets the fault; a fault at 130 s followed by a good read at 131 s
  // moves the earliest moment to 191 s.
  if (since == 0) {
    fault.good_since_ns.store(now_ns, std::memory_order_relaxed);
  } else if (now_ns - since >= std::chrono::nanoseconds(kFaultQuiet).count()) {
    fault.told.store(0, std::memory_order_relaxed);
    fault.good_since_ns.store(0, std::memory_order_relaxed);
  }
}

bool PollPlan::is_plan_order(std::span<const std::string> ids) const {
  // The sizes must match before the loop, which indexes slots_ by the positions of `ids`. The same
  // ids in another order give false.
  if (ids.size() != slots_.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != *slots_[i].id) return false;
  }
  return true;
}

namespace {

// The device's poll plan in force when `plan` is the one it was built from, else one built anew
// that takes over what `was` told of the points read as before.
std::shared_ptr<const PollPlan> poll_plan_of(DevicePlan plan, const DriverFactories& drivers,
                                             const std::shared_ptr<const PollPlan>* was) {
  // The comparison covers the whole plan, and must come before the move below empties it.
  if (was != nullptr && (*was)->plan() == plan) return *was;
  // The old plan is only borrowed while the new one is built: the constructor copies its shared
  // memory pointer and keeps no link to the plan itself.
  return std::make_shared<const PollPlan>(std::move(plan), drivers, was != nullptr ? was->get() : nullptr);
}

}  // namespace

std::shared_ptr<const PollPlans> make_poll_plans(DevicePlans plans, const DriverFactories& drivers,
                                                 const PollPlans* in_force) {
  auto out = std::make_shared<PollPlans>();
  out->reserve(plans.size());
  for (auto& [id, plan] : plans) {
    const std::shared_ptr<const PollPlan>* was = nullptr;
    if (in_force != nullptr) {
      // Points into the map in force, which is not changed here, so the pointer holds until the
      // plan is made.
      if (const auto it = in_force->find(id); it != in_force->end()) was = &it->second;
    }
    out->emplace(id, poll_plan_of(std::move(plan), drivers, was));
  }
  return out;
}

std::shared_ptr<const PollPlans> replace_poll_plans(const PollPlans& in_force, DevicePlans plans,
                                                    const std::set<std::string, std::less<>>& devices,
                                                    const DriverFactories& drivers) {
  // Copies the map but only the pointers to the plans. Polls that hold the snapshot in force go on
  // undisturbed, and devices not named keep their very instance.
  auto out = std::make_shared<PollPlans>(in_force);
  for (const std::string& id : devices) {
    const auto was = out->find(id);
    auto plan = plans.find(id);
    if (plan == plans.end()) {
      // A named device without a new plan is gone from the configuration; if it had no poll plan
      // either, there is nothing to do.
      if (was != out->end()) out->erase(was);
      continue;
    }
    if (was == out->end()) {
      out->emplace(id, poll_plan_of(std::move(plan->second), drivers, nullptr));
    } else {
      // The new plan is complete before the assignment lets go of the old one, so reading the old
      // through this same entry is sound.
      was->second = poll_plan_of(std::move(plan->second), drivers, &was->second);
    }
  }
  return out;
}

}  // namespace brenvo::southbound
