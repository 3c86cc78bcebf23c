// Formula definitions from point configurations, as the point pipeline builds its engine.
#include "daemon/formula/defs.hpp"

#include "daemon/common/text/trim.hpp"

namespace brenvo::formula {

std::optional<FormulaDef> def_from_point(const config::PointConfig& point) {
  if (!point.formula) return std::nullopt;
  const std::string_view expression = text::trim(*point.formula);
  if (expression.empty()) return std::nullopt;
  const bool derived = point.point_type == "derived";
  if (!derived && point.sim_enabled) return std::nullopt;
  FormulaDef d;
  d.point_id = point.point_id;
  d.name = point.name.value_or(point.point_id);
  d.expression = std::string(expression);
  d.unit = point.unit.value_or("");
  d.deadband = derived ? point.deadband.value_or(0.0) : 0.0;
  d.always_evaluate = !derived;
  d.fallback = FormulaFallback::HoldLast;
  d.output_type = FormulaOutputType::Float64;
  d.device_id = point.device_id;
  return d;
}

std::vector<FormulaDef> defs_from_points(std::span<const config::PointConfig> points) {
  std::vector<FormulaDef> out;
  for (const auto& p : points) {
    if (auto d = def_from_point(p)) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace brenvo::formula
