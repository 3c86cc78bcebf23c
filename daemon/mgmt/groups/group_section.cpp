// The device groups' section validator, built of the group routes' own rules.
#include "daemon/mgmt/groups/group_section.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/groups/groups.hpp"

namespace brenvo::mgmt::groups {

// Checks the device groups of a proposed configuration against the ids and names the group routes
// accept, and returns the first group refused with its audit detail and reply. Groups are matched
// to those in force by id, and one that is equal to its counterpart is skipped. The rules
// themselves live in validate_group_id and validate_group_name, whose second member is the message
// used here.
std::optional<SectionProblem> check_group_section(const config::GatewayConfig& in_force,
                                                  const config::GatewayConfig& next) {
  if (in_force.device_groups == next.device_groups) return std::nullopt;
  for (const config::DeviceGroupConfig& group : next.device_groups) {
    const auto was = std::ranges::find(in_force.device_groups, group.id, &config::DeviceGroupConfig::id);
    if (was != in_force.device_groups.end() && *was == group) continue;
    const std::string record = fmt::format("group {}", text::Quoted{group.id});
    // With g-1 named A in force and a proposal holding g-1 as A and again as B, the first entry is
    // skipped as unchanged; the second differs, the count is 2, and it is refused.
    if (std::ranges::count(next.device_groups, group.id, &config::DeviceGroupConfig::id) > 1) {
      return SectionProblem{record, fmt::format("duplicate group id {}", Excerpt{group.id}),
                            validation_failed_response("id", fmt::format("group {} already exists", Excerpt{group.id}),
                                                      "unique group id")};
    }
    // A renamed group keeps an id that is already in force, so only ids not found there are
    // judged.
    if (was == in_force.device_groups.end()) {
      if (auto broken = validate_group_id(group.id)) {
        return SectionProblem{record, fmt::format("invalid group id: {}", broken->second),
                              validation_failed_response("id", broken->second,
                                                         R"(unique id matching [A-Za-z0-9_-]{1,64}, not "default")")};
      }
    }
    if (auto broken = validate_group_name(group.name)) {
      return SectionProblem{record, fmt::format("invalid group name: {}", broken->second),
                            validation_failed_response("name", broken->second, "non-empty group name")};
    }
  }
  return std::nullopt;
}

}  // namespace brenvo::mgmt::groups
