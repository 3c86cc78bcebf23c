// Formulas and alarm rules that a point or device write would leave reading another point, or none.
#include "daemon/mgmt/devices/point_readers.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/alarm/engine.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/formula/defs.hpp"
#include "daemon/formula/language.hpp"
#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt::devices {

namespace {

// Formula point -> its definition, with what each of its references leads to.
std::unordered_map<std::string, formula::FormulaDef> formulas_of(const config::GatewayConfig& config) {
  std::unordered_map<std::string, formula::FormulaDef> out;
  for (auto& def : formula::defs_from_points(config.points).defs) out.emplace(def.point_id, std::move(def));
  return out;
}

// What the points a change touched are read by: the names each carries in formulas (its key, its
// id, "pt_" and its id, its target key, its display name) and the ids alarm rules match. Points
// outside what the change touched are the very same records in the same order, so a reference that
// names none of these leads where it led, and a rule naming none of these ids matches as it did.
struct TouchedNames {
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> point_ids;
};

TouchedNames touched_names(const config::GatewayConfig& before, const config::GatewayConfig& after,
                           const std::optional<PointMove>& moved) {
  TouchedNames out;
  const auto add = [&out](const config::PointConfig& p) {
    out.names.insert(formula::point_key(p.device_id, p.point_id));
    out.names.insert(p.point_id);
    out.names.insert("pt_" + p.point_id);
    if (p.target_key) out.names.insert(*p.target_key);
    if (p.name) out.names.insert(*p.name);
    out.point_ids.insert(p.point_id);
  };
  const auto between = config::SharedList<config::PointConfig>::between(before.points, after.points);
  for (auto p = between.first_a; p != between.last_a; ++p) add(*p);
  for (auto p = between.first_b; p != between.last_b; ++p) add(*p);
  if (moved) {
    out.names.insert(moved->from);
    out.names.insert(moved->to);
  }
  return out;
}

// Whether a formula of `config` reads one of `names` (each text compiled once).
bool some_formula_reads(const config::GatewayConfig& config, const std::unordered_set<std::string>& names) {
  if (names.empty()) return false;
  std::unordered_set<std::string> seen;
  for (const auto& p : config.points) {
    if (!p.formula) continue;
    const auto def = formula::def_from_point(p);
    if (!def || !seen.insert(def->expression).second) continue;
    const auto compiled = formula::compile_expr(def->expression, formula::FormulaLimits{});
    if (!compiled) continue;
    if (std::ranges::any_of(compiled->refs, [&](const std::string& ref) { return names.contains(ref); })) return true;
  }
  return false;
}

bool names_a_point(const alarm::AlarmRule& rule, const config::GatewayConfig& config) {
  return std::ranges::any_of(config.points, [&](const config::PointConfig& p) {
    return p.point_id == *rule.point && (!rule.device_id || p.device_id == *rule.device_id);
  });
}

void append_list(std::string& out, std::string_view what, const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (!out.empty()) out += " and ";
  out += what;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += i == 0 ? " " : ", ";
    text::append_quoted(out, names[i]);
  }
}

}  // namespace

PointReaders readers_losing_their_points(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                         const std::optional<PointMove>& moved) {
  PointReaders out;
  if (before.points.shares(after.points) && !moved) return out;
  const TouchedNames touched = touched_names(before, after, moved);
  if (after.alarms) {
    for (const config::AlarmRuleConfig& rule : after.alarms->rules) {
      auto compiled = alarm::AlarmEngine::compile_rule(rule);
      if (!compiled || !compiled->point || !touched.point_ids.contains(*compiled->point)) continue;
      if (names_a_point(*compiled, before) && !names_a_point(*compiled, after)) out.alarm_rules.push_back(compiled->id);
    }
  }
  if (!some_formula_reads(after, touched.names)) return out;
  const auto was = formulas_of(before);
  // Where a target of `before` is expected in `after`: the same point, under its new id if moved.
  const auto expected = [&](const std::string& target) -> const std::string& {
    return moved && target == moved->from ? moved->to : target;
  };
  for (const auto& [key, def] : formulas_of(after)) {
    const auto old = was.find(moved && key == moved->to ? moved->from : key);
    if (old == was.end() || old->second.expression != def.expression) continue;
    // A reference that led nowhere may now find its point; one that led to a point must keep it.
    const auto& targets = def.names;
    const bool lost = std::ranges::any_of(old->second.names, [&](const auto& ref) {
      if (ref.second.empty()) return false;
      const auto now = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.first == ref.first; });
      return now == targets.end() || now->second != expected(ref.second);
    });
    if (lost) out.formulas.push_back(old->first);  // as the point is known now
  }
  std::sort(out.formulas.begin(), out.formulas.end());
  return out;
}

std::optional<Refusal> readers_conflict(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                        std::string_view change, const std::optional<PointMove>& moved) {
  auto readers = readers_losing_their_points(before, after, moved);
  if (readers.empty()) return std::nullopt;
  std::string who;
  append_list(who, "formula(s) of", readers.formulas);
  append_list(who, "alarm rule(s)", readers.alarm_rules);
  nlohmann::json body = nlohmann::json::object();
  body["dependents"] = {{"alarm_rules", readers.alarm_rules}, {"formulas", readers.formulas}};
  body["error"] = "conflict";
  body["message"] = fmt::format(
      "{} would change what {} read; change or delete those first (a formula names another device's point as "
      "[device/point])",
      change, who);
  return Refusal{fmt::format("{}: read by {}", change, who), mgmt::json_response(409, body)};
}

std::size_t drop_device_references(config::GatewayConfig& config, std::string_view device_id) {
  for (auto& outlet : config.outlets) std::erase(outlet.device_ids, device_id);
  if (!config.alarms) return 0;
  return std::erase_if(config.alarms->rules,
                       [&](const config::AlarmRuleConfig& r) { return r.device_id && *r.device_id == device_id; });
}

}  // namespace brenvo::mgmt::devices
