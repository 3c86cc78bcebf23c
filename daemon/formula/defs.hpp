// Which configured points are formula points, and the definitions the engine is built from.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "daemon/config/model.hpp"
#include "daemon/formula/engine.hpp"

namespace brenvo::formula {

// The point's definition when it is a formula point: a "derived" point with a formula, or any
// other point that carries a formula and is not simulated (evaluated every pass).
std::optional<FormulaDef> def_from_point(const config::PointConfig& point);

// One definition per formula point, in configuration order.
std::vector<FormulaDef> defs_from_points(std::span<const config::PointConfig> points);

}  // namespace brenvo::formula
