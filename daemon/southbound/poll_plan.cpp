// Poll plans: the per-point partition and simulation of a device, computed when its plan is
// installed.
#include "daemon/southbound/poll_plan.hpp"

namespace brenvo::southbound {

PollPlan::PollPlan(DevicePlan plan) : plan_(std::move(plan)), mqtt_(is_mqtt_protocol(plan_.protocol)) {
  slots_.reserve(plan_.point_ids.size());
  positions_.reserve(plan_.point_ids.size());
  for (const std::string& id : plan_.point_ids) {
    const auto position = static_cast<std::uint32_t>(slots_.size());
    PollSlot slot;
    slot.id = &id;
    if (const auto sim = plan_.sim.find(id); sim != plan_.sim.end()) {
      if (sim->second) {
        slot.kind = PollSlot::Kind::simulated;
        slot.sim = prepare_sim_point(id, *sim->second);
        simulated_.push_back(position);
      } else {
        slot.kind = PollSlot::Kind::bad_simulation;
        slot.sim_error = &sim->second.error();
        if (!first_bad_) first_bad_ = position;
      }
    } else {
      physical_.push_back(position);
    }
    slots_.push_back(slot);
    positions_.emplace(id, position);
  }
}

std::optional<std::uint32_t> PollPlan::position(std::string_view id) const {
  const auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

bool PollPlan::is_plan_order(std::span<const std::string> ids) const {
  if (ids.size() != slots_.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != *slots_[i].id) return false;
  }
  return true;
}

std::shared_ptr<const PollPlans> make_poll_plans(DevicePlans plans) {
  auto out = std::make_shared<PollPlans>();
  out->reserve(plans.size());
  for (auto& [id, plan] : plans) out->emplace(id, std::make_shared<const PollPlan>(std::move(plan)));
  return out;
}

}  // namespace brenvo::southbound
