// Formula definitions from point configurations, as the point pipeline builds its engine, and the
// resolution of their references to the points they read.
#include "daemon/formula/defs.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "daemon/common/text/trim.hpp"

namespace brenvo::formula {

std::string point_key(std::string_view device_id, std::string_view point_id) {
  std::string key;
  key.reserve(device_id.size() + 1 + point_id.size());
  key += device_id;
  key += '/';
  key += point_id;
  return key;
}

namespace {

// How a point answers to a name: by its id before "pt_" and its id, its target key, its name.
struct NameEntry {
  const config::PointConfig* point = nullptr;
  std::uint8_t rank = 0;
};

// The entries of the best rank among those `keep` accepts.
std::vector<const config::PointConfig*> best_of(const std::vector<NameEntry>& entries, const auto& keep) {
  std::vector<const config::PointConfig*> best;
  std::uint8_t rank = 0xFF;
  for (const NameEntry& e : entries) {
    if (!keep(*e.point) || e.rank > rank) continue;
    if (e.rank < rank) best.clear();
    rank = e.rank;
    if (std::find(best.begin(), best.end(), e.point) == best.end()) best.push_back(e.point);
  }
  return best;
}

Resolved resolved_from(const std::vector<const config::PointConfig*>& best) {
  Resolved r;
  if (best.size() == 1) {
    r.key = point_key(best.front()->device_id, best.front()->point_id);
    return r;
  }
  for (const auto* p : best) r.candidates.push_back(point_key(p->device_id, p->point_id));
  std::sort(r.candidates.begin(), r.candidates.end());
  return r;
}

}  // namespace

struct PointNames::Index {
  std::unordered_map<std::string, const config::PointConfig*> keys;
  std::unordered_map<std::string, std::vector<NameEntry>> names;
};

template <class Points>
PointNames::PointNames(const Points& points) : index_(std::make_shared<Index>()) {
  for (const auto& p : points) {
    if (p.point_id.empty()) continue;
    index_->keys.try_emplace(point_key(p.device_id, p.point_id), &p);
    const auto add = [&](std::string name, std::uint8_t rank) {
      if (!name.empty()) index_->names[std::move(name)].push_back(NameEntry{&p, rank});
    };
    add(p.point_id, 0);
    add("pt_" + p.point_id, 1);
    if (p.target_key) add(*p.target_key, 2);
    if (p.name) add(*p.name, 3);
  }
}

template <class Points>
PointNames::PointNames(const Points& points, std::span<const std::string> wanted)
    : index_(std::make_shared<Index>()) {
  if (wanted.empty()) return;
  // The same entries in the same order as the whole index has under these names. Looked up a few
  // times for each point of a plant: hashed even when they are few (the standard hash of a text
  // makes a small set compare every member instead).
  const std::unordered_set<std::string_view, StringHash> names(wanted.begin(), wanted.end());
  std::unordered_set<std::string_view, StringHash> prefixed;  // "pt_{id}" wanted: its id
  // The lengths of the wanted names (63: that or longer): most texts of a plant's points are not
  // hashed, nor a point's key put together, when no wanted name is as long.
  std::uint64_t lengths = 0;
  const auto bit = [](std::size_t size) { return std::uint64_t{1} << std::min<std::size_t>(size, 63); };
  // The devices a wanted key may name: the text before any of its "/" (a device id may hold one).
  // A device's points follow one another, so this is looked up once per run of them.
  std::unordered_set<std::string_view, StringHash> devices;
  for (std::string_view w : names) {
    if (w.starts_with("pt_")) prefixed.insert(w.substr(3));
    lengths |= bit(w.size());
    for (auto slash = w.find('/'); slash != std::string_view::npos; slash = w.find('/', slash + 1)) {
      devices.insert(w.substr(0, slash));
    }
  }
  const auto wanted_name = [&](std::string_view name) {
    return (lengths & bit(name.size())) != 0 && names.contains(name);
  };
  std::string key;
  std::optional<std::string_view> device;  // of the run of points last looked at
  bool device_named = false;
  for (const auto& p : points) {
    if (p.point_id.empty()) continue;
    if (device != p.device_id) {
      device = p.device_id;
      device_named = devices.contains(p.device_id);
    }
    if (device_named && (lengths & bit(p.device_id.size() + 1 + p.point_id.size())) != 0) {
      key.assign(p.device_id).append("/").append(p.point_id);
      if (names.contains(key)) index_->keys.try_emplace(key, &p);
    }
    const auto add = [&](std::string_view name, std::uint8_t rank) {
      if (!name.empty() && wanted_name(name)) index_->names[std::string(name)].push_back(NameEntry{&p, rank});
    };
    add(p.point_id, 0);
    if ((lengths & bit(p.point_id.size() + 3)) != 0 && prefixed.contains(p.point_id)) add("pt_" + p.point_id, 1);
    if (p.target_key) add(*p.target_key, 2);
    if (p.name) add(*p.name, 3);
  }
}

Resolved PointNames::resolve(std::string_view device_id, std::string_view written) const {
  if (const auto key = index_->keys.find(std::string(written)); key != index_->keys.end()) return Resolved{key->first, {}};
  const auto named = index_->names.find(std::string(written));
  if (named == index_->names.end()) return {};
  const auto own = best_of(named->second, [&](const config::PointConfig& p) { return p.device_id == device_id; });
  if (!own.empty()) return resolved_from(own);
  return resolved_from(best_of(named->second, [&](const config::PointConfig& p) { return p.device_id != device_id; }));
}

std::optional<FormulaDef> def_from_point(const config::PointConfig& point) {
  if (!point.formula) return std::nullopt;
  const std::string_view expression = text::trim(*point.formula);
  if (expression.empty()) return std::nullopt;
  const bool derived = point.point_type == "derived";
  if (!derived && point.sim_enabled) return std::nullopt;
  FormulaDef d;
  d.point_id = point_key(point.device_id, point.point_id);
  d.name = point.name.value_or(point.point_id);
  d.expression = std::string(expression);
  d.unit = point.unit.value_or("");
  d.deadband = derived ? point.deadband.value_or(0.0) : 0.0;
  d.always_evaluate = !derived;
  d.fallback = FormulaFallback::HoldLast;
  d.output_type = FormulaOutputType::Float64;
  // A derived point's data_type is what it shows its result as; a read point's is the type of its
  // reading, which its formula works on.
  if (derived && point.data_type) d.data_type = codec::parse_data_type(*point.data_type);
  d.device_id = point.device_id;
  d.own_sample = !derived || point.sim_enabled;
  return d;
}

template <class Points>
FormulaDefs defs_from_points(const Points& points) {
  FormulaDefs out;
  std::unordered_map<std::string, std::vector<std::string>> refs_of;  // by expression text
  struct Formula {
    const config::PointConfig* point;
    const std::vector<std::string>* refs;
  };
  std::vector<Formula> formulas;
  std::vector<std::string> wanted;
  for (const auto& p : points) {
    auto d = def_from_point(p);
    if (!d) continue;
    auto refs = refs_of.find(d->expression);
    if (refs == refs_of.end()) {
      auto compiled = compile_expr(d->expression, FormulaLimits{});
      refs = refs_of.emplace(d->expression, compiled ? std::move(compiled->refs) : std::vector<std::string>{}).first;
      wanted.insert(wanted.end(), refs->second.begin(), refs->second.end());
    }
    formulas.push_back(Formula{&p, &refs->second});
    out.defs.push_back(std::move(*d));
  }
  // Indexed by the names the formulas read alone: most points are read by none.
  const PointNames names(points, wanted);
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    const config::PointConfig& p = *formulas[i].point;
    for (const std::string& written : *formulas[i].refs) {
      Resolved r = names.resolve(p.device_id, written);
      if (r.key.empty()) out.problems.push_back(ReferenceProblem{p.device_id, p.point_id, written, std::move(r.candidates)});
      out.defs[i].names.emplace_back(written, std::move(r.key));
    }
  }
  return out;
}

template PointNames::PointNames(const config::SharedList<config::PointConfig>&);
template PointNames::PointNames(const std::vector<config::PointConfig>&);
template PointNames::PointNames(const config::SharedList<config::PointConfig>&, std::span<const std::string>);
template PointNames::PointNames(const std::vector<config::PointConfig>&, std::span<const std::string>);
template FormulaDefs defs_from_points(const config::SharedList<config::PointConfig>&);
template FormulaDefs defs_from_points(const std::vector<config::PointConfig>&);

}  // namespace brenvo::formula
