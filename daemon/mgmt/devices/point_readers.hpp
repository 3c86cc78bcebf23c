// Who reads a configured point: the formulas whose references lead to it and the alarm rules that
// name it. A point or device write that would change what they read is refused, so that no
// formula silently moves to another device's point and no alarm rule is left without a point.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::devices {

// A point whose id a change moves: its key before and after.
struct PointMove {
  std::string from;
  std::string to;
};

struct PointReaders {
  std::vector<std::string> formulas;     // formula points, "{device}/{point}"
  std::vector<std::string> alarm_rules;  // rule ids
  bool empty() const { return formulas.empty() && alarm_rules.empty(); }
};

// What `before` -> `after` takes from the formulas and alarm rules both hold: a formula whose
// reference led to a point and leads elsewhere (or nowhere), an alarm rule that matched a point
// and matches none. A point `moved` to another id is the same point (its own formula included); a
// formula whose text the change rewrites is the writer's choice (and judged by formula_problem).
PointReaders readers_losing_their_points(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                         const std::optional<PointMove>& moved);

// The 409 "conflict" of such a change, naming the readers; none when nobody loses a point.
// `change` says what was asked ("deleting point \"plc1\"/\"40001\"").
std::optional<Refusal> readers_conflict(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                        std::string_view change, const std::optional<PointMove>& moved = std::nullopt);

// What goes with a deleted device besides its points: its own alarm rules (those naming it as
// their device) and its place in outlets' device lists. Returns the number of alarm rules removed.
std::size_t drop_device_references(config::GatewayConfig& config, std::string_view device_id);

}  // namespace brenvo::mgmt::devices
