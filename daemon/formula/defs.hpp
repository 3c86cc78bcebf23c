// Which configured points are formula points, the definitions the engine is built from, and where
// each reference of a formula leads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/model.hpp"
#include "daemon/formula/engine.hpp"

namespace brenvo::formula {

// "{device_id}/{point_id}": the name a point is recorded and read by, and a formula point's key.
std::string point_key(std::string_view device_id, std::string_view point_id);

// Where one reference of a formula leads.
struct Resolved {
  std::string key;                      // the point it reads; empty when none or ambiguous
  std::vector<std::string> candidates;  // ambiguous: the keys of the points it could mean
};

// The configured points by the names a formula may use: "[device/point]" names one point; an
// unqualified name (a point id, "pt_" and the point id, a target key or a display name) names the
// formula's own device's point, else the point of the one other device that has it. Names that
// several other devices have are ambiguous: each could be meant. Refers to the points it was
// built from, which must outlive it.
class PointNames {
public:
  // `Points`: a configuration's points (config::SharedList) or a std::vector of them.
  template <class Points>
  explicit PointNames(const Points& points);
  // Only the names in `wanted`: each of them resolves as with every name, any other to nothing. A
  // plant's points are many and its formulas' references few, so a check of some formulas indexes
  // only what they read.
  template <class Points>
  PointNames(const Points& points, std::span<const std::string> wanted);
  // A reference written in a formula of a point of `device_id`.
  Resolved resolve(std::string_view device_id, std::string_view written) const;

private:
  struct Index;
  std::shared_ptr<Index> index_;
};

// The point's definition when it is a formula point: a "derived" point with a formula, or any
// other point that carries a formula and is not simulated (evaluated every pass). Keyed by
// point_key; its references are not resolved.
std::optional<FormulaDef> def_from_point(const config::PointConfig& point);

// A reference that leads nowhere: it names no point, or (candidates not empty) it is ambiguous.
struct ReferenceProblem {
  std::string device_id;
  std::string point_id;
  std::string written;
  std::vector<std::string> candidates;
};

struct FormulaDefs {
  std::vector<FormulaDef> defs;  // one per formula point, in configuration order
  std::vector<ReferenceProblem> problems;
};

// The definitions with every reference resolved (a formula that does not compile keeps its
// references unresolved: the engine skips it).
// `Points` as for PointNames.
template <class Points>
FormulaDefs defs_from_points(const Points& points);

}  // namespace brenvo::formula
