// Rule engine: the compile checks and ordering, condition evaluation on the flat payload of a
// point, and message shaping. Paths are parsed once, at compile time.
#include "daemon/rules/engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <queue>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::rules {

namespace {

using text::Quoted;

// Compiles rule specs into flat, index-linked condition nodes and parsed paths, then runs data
// points through them. Compilation stores the specs in the engine first, checks each rule, and
// finally sorts the rules by dependency with their list position breaking ties. Evaluation follows
// that order, tests each rule's condition straight on the point, and builds JSON only for rules
// that match and publish. Compiled rules refer to texts and paths owned by the engine, so those
// must stay in place. The entry points at the end select the enabled rules, sort them by priority
// and decide what a failed compile means.
constexpr std::array<std::string_view, 7> kFieldNames{
    "device_id", "point_id", "value", "unit", "quality", "device_ts_ns", "collected_ts_ns"};
// Indexed by the numeric quality code, so the order is fixed: code 1 gives "GOOD", and codes from
// 5 up fall back to "QUALITY_INVALID" in quality_name.
constexpr std::array<std::string_view, 5> kQualityNames{
    "QUALITY_UNSPECIFIED", "GOOD", "UNCERTAIN", "BAD", "SIMULATED"};

// Separates fields compared as text from those compared as numbers. The two time stamps count as
// numeric here although the payload writes them as strings.
bool is_string_field(PayloadField f) {
  return f == PayloadField::DeviceId || f == PayloadField::PointId || f == PayloadField::Unit ||
         f == PayloadField::Quality;
}

std::string_view quality_name(std::uint8_t code) {
  return code < kQualityNames.size() ? kQualityNames[code] : "QUALITY_INVALID";
}

std::unexpected<DaemonError> config_error(std::string message) {
  return std::unexpected(DaemonError::config(std::move(message)));
}

// Parses and registers a path text; the registry keeps one parse per distinct text.
std::expected<const RulePath*, std::string> register_path(PathRegistry& registry,
                                                          const std::string& text) {
  // The pointer refers to the entry inside the registry and is kept by compiled rules, so entries
  // must keep their addresses while more paths are added and when the engine is moved.
  if (auto it = registry.find(text); it != registry.end()) return &it->second;
  auto parsed = RulePath::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return &registry.emplace(text, std::move(*parsed)).first->second;
}

// Returns the complaint, or nullopt for an acceptable path. Only the first segment is matched
// against known names; whatever follows it passes here, and conditions apply their own stricter
// check for nested paths.
std::optional<std::string> check_path(const RulePath& path, std::string_view text,
                                      const std::vector<std::string_view>& remap_keys) {
  if (path.segments.empty()) {
    return fmt::format("path {}: `$` (whole payload) is not a field", Quoted{text});
  }
  const PathSegment& first = path.segments.front();
  if (first.is_index()) {
    return fmt::format("path {}: must start with a named field, not an array index", Quoted{text});
  }
  if (payload_field(first.field()) != PayloadField::None) return std::nullopt;
  if (std::find(remap_keys.begin(), remap_keys.end(), first.field()) != remap_keys.end()) {
    return std::nullopt;
  }
  return fmt::format("unknown field {} (known: {}, or a remap output key of this rule)",
                     Quoted{first.field()}, fmt::join(kFieldNames, ", "));
}

// Checks a condition and flattens it into `out`; returns the node index. The depth is checked
// before, so the recursion is bounded.
std::expected<std::uint32_t, std::string> compile_condition(
    const RuleCondition& c, const std::vector<std::string_view>& remap_keys,
    PathRegistry& registry, RuleEngine::Compiled& out) {
  // The slot is taken before the children are compiled, so a parent always precedes them and the
  // root of a rule is node 0, which matches relies on.
  const auto index = static_cast<std::uint32_t>(out.nodes.size());
  out.nodes.push_back({});
  switch (c.kind()) {
    case RuleCondition::Kind::Not: {
      // Nested nots are checked as their inner condition.
      auto child = compile_condition(c.condition(), remap_keys, registry, out);
      if (!child) return child;
      // The node is reached by index again because compiling the child may have grown the vector
      // and invalidated earlier references.
      out.nodes[index].kind = RuleCondition::Kind::Not;
      out.nodes[index].first = *child;
      return index;
    }
    case RuleCondition::Kind::And:
    case RuleCondition::Kind::Or: {
      // Child indices are gathered locally because the recursion appends the children's own lists
      // to out.kids. For and(or(a, b), c) the nodes are and 0, or 1, a 2, b 3, c 4, and kids
      // becomes 2, 3, 1, 4: the `or` owns the first two entries, the `and` the last two. Writing
      // directly would break up these contiguous runs.
      std::vector<std::uint32_t> kids;
      kids.reserve(c.conditions().size());
      for (const auto& child : c.conditions()) {
        auto k = compile_condition(child, remap_keys, registry, out);
        if (!k) return k;
        kids.push_back(*k);
      }
      auto& node = out.nodes[index];
      node.kind = c.kind();
      node.first = static_cast<std::uint32_t>(out.kids.size());
      node.count = static_cast<std::uint32_t>(kids.size());
      out.kids.insert(out.kids.end(), kids.begin(), kids.end());
      return index;
    }
    case RuleCondition::Kind::Cmp: break;
  }
  auto path = register_path(registry, c.field());
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto bad = check_path(**path, c.field(), remap_keys)) return std::unexpected(std::move(*bad));
  const auto& segments = (*path)->segments;
  // check_path has already refused an empty path, so exactly one segment remains after this and
  // front() below is valid.
  if (segments.size() > 1) {
    return std::unexpected(
        fmt::format("field {}: payload is flat, nested path is not supported", Quoted{c.field()}));
  }
  const PayloadField field = payload_field(segments.front().field());
  const ConditionValue& value = c.value();
  // Type checks apply to payload fields only. A remap output key has no known type, so any
  // operator and value is accepted for it.
  if (field != PayloadField::None) {
    const std::string_view name = kFieldNames[static_cast<std::size_t>(field)];
    if (is_string_field(field)) {
      if (value.is_number()) {
        return std::unexpected(fmt::format(
            "field {} is a string field: comparison value must be a string", Quoted{name}));
      }
      if (c.op() != RuleCmpOp::Eq && c.op() != RuleCmpOp::Ne) {
        return std::unexpected(
            fmt::format("field {} is a string field: only `eq` / `ne` are supported, got `{}`",
                        Quoted{name}, cmp_op_name(c.op())));
      }
    } else if (!value.is_number()) {
      return std::unexpected(
          fmt::format("field {} is numeric: comparison value must be a number", Quoted{name}));
    }
  }
  // Taking a reference is fine here, as this call adds no further nodes.
  auto& node = out.nodes[index];
  node.kind = RuleCondition::Kind::Cmp;
  node.op = c.op();
  node.field = field;  // a remap output key: never in the payload, so never found
  node.is_number = value.is_number();
  if (node.is_number) {
    node.number = value.as_number();
  } else {
    node.text = value.as_text();
  }
  return index;
}

bool compare(RuleCmpOp op, double a, double b) {
  switch (op) {
    case RuleCmpOp::Gt: return a > b;
    case RuleCmpOp::Ge: return a >= b;
    case RuleCmpOp::Lt: return a < b;
    case RuleCmpOp::Le: return a <= b;
    case RuleCmpOp::Eq: return a == b;
    case RuleCmpOp::Ne: return a != b;
  }
  return false;
}

// A payload member's value as evaluation sees it, without building the JSON payload.
struct Member {
  // Tells which of the members below carries the value; for Absent and Null none of them does.
  enum class Type : std::uint8_t { Absent, Null, Number, Text, Integer } type = Type::Absent;
  double number = 0.0;
  std::int64_t integer = 0;  // time stamps, which the payload holds as decimal text
  // Views the point's own text or a constant quality name, so a Member must not outlive its point.
  std::string_view text;
};

// Reads one field without allocating. A non-finite value and a missing device time stamp both
// become Null, while PayloadField::None gives Absent.
Member member_of(const RulePoint& p, PayloadField f) {
  using T = Member::Type;
  switch (f) {
    case PayloadField::DeviceId: return {T::Text, 0, 0, p.device_id};
    case PayloadField::PointId: return {T::Text, 0, 0, p.point_id};
    case PayloadField::Unit: return {T::Text, 0, 0, p.unit};
    case PayloadField::Quality: return {T::Text, 0, 0, quality_name(p.quality)};
    case PayloadField::Value:
      return std::isfinite(p.value) ? Member{T::Number, p.value, 0, {}} : Member{T::Null, 0, 0, {}};
    case PayloadField::DeviceTsNs:
      return p.ts_ns ? Member{T::Integer, 0, *p.ts_ns, {}} : Member{T::Null, 0, 0, {}};
    case PayloadField::CollectedTsNs: return {T::Integer, 0, p.cycle_ts_ns, {}};
    case PayloadField::None: break;
  }
  return {};
}

// Null and Absent both come out as JSON null, so callers must leave out PayloadField::None
// themselves if the key should not appear at all.
nlohmann::json member_json(const RulePoint& p, PayloadField f) {
  const Member m = member_of(p, f);
  switch (m.type) {
    case Member::Type::Text: return std::string(m.text);
    case Member::Type::Number: return m.number;
    case Member::Type::Integer: return std::to_string(m.integer);
    default: return nullptr;
  }
}

// A Null or Absent member fails every comparison, `ne` included. With a NaN value both `gt 5` and
// `ne 5` are false, while `not` around either of them is true.
bool eval_cmp(const RuleEngine::CondNode& n, const RulePoint& p) {
  const Member m = member_of(p, n.field);
  if (n.is_number) {
    switch (m.type) {
      case Member::Type::Number: return compare(n.op, m.number, n.number);
      // The stamp is compared as a double. Around 1.7e18 nanoseconds neighbouring doubles are 256
      // apart, so a bound is only as fine as that.
      case Member::Type::Integer: return compare(n.op, static_cast<double>(m.integer), n.number);
      case Member::Type::Text: {
        const auto parsed = text::parse_f64(m.text);
        return parsed && compare(n.op, *parsed, n.number);
      }
      default: return false;
    }
  }
  if (n.op != RuleCmpOp::Eq && n.op != RuleCmpOp::Ne) return false;
  std::string digits;
  std::string_view found;
  if (m.type == Member::Type::Text) {
    found = m.text;
  } else if (m.type == Member::Type::Integer) {
    digits = std::to_string(m.integer);
    found = digits;
  } else {
    return false;
  }
  // Covers both operators at once: for `ne` with found "GOOD" and text "BAD" the equality is
  // false, the operator test is false too, and false == false gives true.
  return (found == n.text) == (n.op == RuleCmpOp::Eq);
}

// Stops at the first child that decides the result. An empty `and` is true and an empty `or`
// false. The depth check in compile also bounds this recursion.
bool eval_node(const RuleEngine::Compiled& rule, std::uint32_t index, const RulePoint& p) {
  const auto& n = rule.nodes[index];
  switch (n.kind) {
    case RuleCondition::Kind::Cmp: return eval_cmp(n, p);
    case RuleCondition::Kind::Not: return !eval_node(rule, n.first, p);
    case RuleCondition::Kind::And:
      for (std::uint32_t i = 0; i < n.count; ++i) {
        if (!eval_node(rule, rule.kids[n.first + i], p)) return false;
      }
      return true;
    case RuleCondition::Kind::Or:
      for (std::uint32_t i = 0; i < n.count; ++i) {
        if (eval_node(rule, rule.kids[n.first + i], p)) return true;
      }
      return false;
  }
  return false;
}

// Follows the path from `root`; an empty path gives the root itself. nullptr means that a step
// found nothing or met the wrong type, whereas a member holding null yields a valid pointer to
// that null. The result points into `root`.
const nlohmann::json* resolve(const nlohmann::json& root, const RulePath& path) {
  const nlohmann::json* at = &root;
  for (const auto& seg : path.segments) {
    if (seg.is_index()) {
      if (!at->is_array() || seg.index() >= at->size()) return nullptr;
      at = &(*at)[static_cast<std::size_t>(seg.index())];
    } else {
      if (!at->is_object()) return nullptr;
      const auto it = at->find(seg.field());
      if (it == at->end()) return nullptr;
      at = &*it;
    }
  }
  return at;
}

std::string segment_name(const PathSegment& s) {
  return s.is_index() ? std::to_string(s.index()) : s.field();
}

}  // namespace

// The position in kFieldNames is cast to the enum, so the enumerators must follow the table:
// "unit" is found at index 3. Names are matched exactly, and anything else gives None.
PayloadField payload_field(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<PayloadField>(i);
  }
  return PayloadField::None;
}

// Looks up a parse made earlier and never adds one; a text that was not registered is reported as
// an error, not parsed on the spot.
std::optional<std::string> check_field_path(std::string_view text, const PathRegistry& registry,
                                            const std::vector<std::string_view>& remap_keys) {
  const auto it = registry.find(std::string(text));
  if (it == registry.end()) return fmt::format("path {} is not registered", Quoted{text});
  return check_path(it->second, text, remap_keys);
}

// Enabled state and priority are not carried over: compile_enabled_rules has used them by then,
// and the engine sees only list order. The initialisers are positional and must follow the members
// of RuleSpec.
RuleSpec RuleSpec::from_config(const config::RuleConfig& rule) {
  return RuleSpec{rule.id, rule.when, rule.actions, rule.select, rule.depends_on};
}

// All seven keys are present in every payload; fields without a usable value hold null.
nlohmann::json RuleEngine::payload_of(const RulePoint& point) {
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    out[std::string(kFieldNames[i])] = member_json(point, static_cast<PayloadField>(i));
  }
  return out;
}

// The first problem ends compilation and the partly built engine is dropped, so a caller gets
// either a fully checked engine or an error naming the rule.
Result<RuleEngine> RuleEngine::compile(std::vector<RuleSpec> list) {
  // The compiled forms view texts of the specs and of the registry, so the specs are placed in
  // the engine first and never move again (the vector's buffer travels with the engine).
  RuleEngine engine;
  engine.rules_ = std::move(list);
  const std::vector<RuleSpec>& rules = engine.rules_;
  std::unordered_set<std::string_view> ids;
  std::vector<Compiled>& compiled = engine.compiled_;
  // Sized once, so compiled_[r] belongs to rules_[r] throughout; evaluation uses one index for
  // both.
  compiled.resize(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const RuleSpec& rule = rules[r];
    Compiled& out = compiled[r];
    if (rule.id.empty()) return config_error("rule: `id` must not be empty");
    if (!ids.insert(rule.id).second) return config_error(fmt::format("duplicate rule id {}", Quoted{rule.id}));
    const Quoted id{rule.id};

    // Keys from all remap actions are gathered before any path is checked. A path may therefore
    // name the output of any remap in the rule, wherever that action stands in the list.
    std::vector<std::string_view> remap_keys;
    for (const auto& action : rule.actions) {
      if (action.kind() != RuleAction::Kind::Remap) continue;
      for (const auto& [key, path] : action.fields()) {
        if (key.empty()) return config_error(fmt::format("rule {}: remap output key must not be empty", id));
        remap_keys.push_back(key);
      }
    }
    for (const auto& text : rule.select) {
      auto path = register_path(engine.registry_, text);
      if (!path) return config_error(fmt::format("rule {}: select: {}", id, path.error()));
      if (auto bad = check_path(**path, text, remap_keys)) {
        return config_error(fmt::format("rule {}: select: {}", id, *bad));
      }
      out.select.push_back(*path);
    }
    for (const auto& action : rule.actions) {
      Action a;
      if (action.kind() == RuleAction::Kind::Remap) {
        for (const auto& [key, text] : action.fields()) {
          auto path = register_path(engine.registry_, text);
          if (!path) return config_error(fmt::format("rule {}: remap: {}", id, path.error()));
          if (auto bad = check_path(**path, text, remap_keys)) {
            return config_error(fmt::format("rule {}: remap: {}", id, *bad));
          }
          a.fields.emplace_back(key, *path);
        }
      } else {
        if (action.topic().empty()) {
          return config_error(fmt::format("rule {}: publish `topic` must not be empty", id));
        }
        a.publish = true;
        a.topic = action.topic();
        // Counted so that evaluation can skip rules that publish nothing without testing their
        // condition.
        ++out.publishes;
      }
      out.actions.push_back(std::move(a));
    }
    if (rule.when) {
      // Must come before compile_condition, which recurses without a limit of its own. Conditions
      // built through the factories have not passed the reader's level check, so this is where
      // they are held to it.
      if (rule.when->depth() > kMaxConditionDepth) {
        return config_error(fmt::format("rule {}: where: {}", id, kConditionTooDeep));
      }
      auto root = compile_condition(*rule.when, remap_keys, engine.registry_, out);
      if (!root) return config_error(fmt::format("rule {}: where: {}", id, root.error()));
    }
  }

  // Ordering: the smallest ready position first, so priority and configuration order hold
  // wherever no dependency says otherwise.
  const std::size_t n = rules.size();
  // Ids were found unique in the loop above, so each emplace inserts and every id maps to exactly
  // one position.
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < n; ++i) position.emplace(rules[i].id, i);
  std::vector<std::vector<std::size_t>> dependents(n);
  std::vector<std::size_t> unmet(n, 0);
  std::vector<std::vector<std::size_t>> named(n);  // depends_on as positions, in order
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& dep : rules[i].depends_on) {
      if (dep == rules[i].id) {
        return config_error(fmt::format("rule {}: self-dependency in `depends_on` is not allowed",
                                        Quoted{rules[i].id}));
      }
      const auto it = position.find(dep);
      if (it == position.end()) {
        return config_error(fmt::format("rule {}: `depends_on` references unknown rule id {}",
                                        Quoted{rules[i].id}, Quoted{dep}));
      }
      // An id listed twice is counted twice in `unmet` and entered twice in `dependents`, so the
      // counter still reaches zero exactly when that rule is placed.
      dependents[it->second].push_back(i);
      named[i].push_back(it->second);
      ++unmet[i];
    }
  }
  // std::greater makes top() the smallest position. With three rules where rule 0 depends on rule
  // 2, the queue starts with 1 and 2, and the order becomes 1, 2, 0.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (unmet[i] == 0) ready.push(i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    for (const std::size_t d : dependents[i]) {
      if (--unmet[d] == 0) ready.push(d);
    }
  }
  // Rules on a cycle, or depending on one, never reach zero unmet dependencies, so a short order
  // proves that a cycle exists. The search below only finds its names for the message.
  if (order.size() < n) {
    // Depth-first over depends_on from each unvisited rule in turn (iterative: a long chain of
    // rules must not exhaust the stack).
    enum class Mark : std::uint8_t { Unvisited, InProgress, Done };
    std::vector<Mark> mark(n, Mark::Unvisited);
    // Also serves as the signal to stop searching: a found cycle joins at least two names with
    // arrows, so its text cannot equal this word.
    std::string cycle = "unknown";
    for (std::size_t start = 0; start < n && cycle == "unknown"; ++start) {
      if (mark[start] != Mark::Unvisited) continue;
      // An explicit stack: each entry holds a rule and the index of the next dependency to follow
      // from it.
      std::vector<std::pair<std::size_t, std::size_t>> path{{start, 0}};
      mark[start] = Mark::InProgress;
      while (!path.empty() && cycle == "unknown") {
        // These refer into the top entry and become invalid once `path` grows or shrinks, so
        // neither is used after the pop_back or emplace_back below.
        auto& [i, next] = path.back();
        if (next == named[i].size()) {
          mark[i] = Mark::Done;
          path.pop_back();
          continue;
        }
        const std::size_t d = named[i][next++];
        // InProgress means that the rule is on the current path, so this edge closes a loop. With
        // path a, b, c and an edge from c back to b, the names from b onwards plus b again give
        // b→c→b; a only leads to the loop and is left out.
        if (mark[d] == Mark::InProgress) {
          auto from = std::find_if(path.begin(), path.end(), [&](const auto& e) { return e.first == d; });
          std::vector<std::string_view> names;
          for (; from != path.end(); ++from) names.push_back(rules[from->first].id);
          names.push_back(rules[d].id);
          cycle = fmt::format("{}", fmt::join(names, "→"));
        } else if (mark[d] == Mark::Unvisited) {
          mark[d] = Mark::InProgress;
          path.emplace_back(d, 0);
        }
      }
    }
    return config_error(fmt::format("rule dependency cycle detected: {}", cycle));
  }

  engine.order_ = std::move(order);
  return engine;
}

// A rule without a condition has no nodes and matches every point; otherwise evaluation starts at
// the root, node 0.
bool RuleEngine::matches(const Compiled& rule, const RulePoint& point) const {
  return rule.nodes.empty() || eval_node(rule, 0, point);
}

// Gives the number of messages evaluate_rules would add for this point without building any JSON.
// The two must keep the same skip conditions and one message per publish action.
std::size_t RuleEngine::routed_count(const RulePoint& point) const {
  std::size_t count = 0;
  for (const std::size_t r : order_) {
    const Compiled& rule = compiled_[r];
    if (rule.publishes > 0 && matches(rule, point)) count += rule.publishes;
  }
  return count;
}

// The ids come in evaluation order and view texts owned by the engine, so they must not be used
// after it is gone.
std::vector<std::string_view> RuleEngine::ordered_ids() const {
  std::vector<std::string_view> ids;
  ids.reserve(order_.size());
  for (const std::size_t r : order_) ids.push_back(rules_[r].id);
  return ids;
}

std::vector<RoutedMessage> RuleEngine::evaluate_rules(const RulePoint& point) const {
  std::vector<RoutedMessage> out;
  evaluate_rules(point, out);
  return out;
}

// Appends to `out` without clearing it, so one vector can collect the messages of several points.
void RuleEngine::evaluate_rules(const RulePoint& point, std::vector<RoutedMessage>& out) const {
  std::optional<nlohmann::json> payload;  // built once per point, for the first rule that needs it
  for (const std::size_t r : order_) {
    const Compiled& rule = compiled_[r];
    // A rule without publish actions routes nothing, whatever its message would be.
    if (rule.publishes == 0 || !matches(rule, point)) continue;
    nlohmann::json message = nlohmann::json::object();
    if (rule.select.empty()) {
      if (!payload) payload = payload_of(point);
      // A copy, because a remap replaces the message while the cached payload must stay whole for
      // later rules.
      message = *payload;
    } else {
      for (const RulePath* path : rule.select) {
        // The payload is flat: only a one-segment path naming a member finds anything.
        if (path->segments.size() != 1) continue;
        const PayloadField f = payload_field(path->segments.front().field());
        // A selected remap output key passes compilation but is not a payload field, so it is left
        // out of the message instead of appearing as null.
        if (f == PayloadField::None) continue;
        message[segment_name(path->segments.back())] = member_json(point, f);
      }
    }
    // Actions run in order on one running message. With publish A, remap {"v": "value"}, publish
    // B, topic A gets the message as selected and topic B gets only `v`.
    for (const Action& action : rule.actions) {
      if (action.publish) {
        // The message is copied, since later actions of this rule may still publish or remap it.
        out.push_back(RoutedMessage{rules_[r].id, action.topic, message});
        continue;
      }
      nlohmann::json shaped = nlohmann::json::object();
      for (const auto& [key, path] : action.fields) {
        // Sources are read from the message as it was before this remap, so {"unit": "value",
        // "value": "unit"} swaps the two. A source that is not found drops its key without an
        // error.
        if (const nlohmann::json* found = resolve(message, *path)) shaped[std::string(key)] = *found;
      }
      message = std::move(shaped);
    }
  }
}

// Has three outcomes: an error for a refused rule set, an empty optional when no rule is enabled,
// and otherwise an engine. Disabled rules are not checked, and an enabled rule that depends on one
// fails as referencing an unknown id.
Result<std::optional<RuleEngine>> compile_enabled_rules(std::span<const config::RuleConfig> rules) {
  std::vector<const config::RuleConfig*> enabled;
  for (const auto& rule : rules) {
    if (rule.enabled) enabled.push_back(&rule);
  }
  if (enabled.empty()) return std::optional<RuleEngine>();
  // Lower priority numbers come first and equal ones keep their configured order, which is why the
  // sort is stable: priorities 5, 1, 5 give second, first, third. compile then uses these
  // positions to break ties.
  std::stable_sort(enabled.begin(), enabled.end(),
                   [](const auto* a, const auto* b) { return a->priority < b->priority; });
  std::vector<RuleSpec> specs;
  specs.reserve(enabled.size());
  for (const auto* rule : enabled) specs.push_back(RuleSpec::from_config(*rule));
  auto engine = RuleEngine::compile(std::move(specs));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::optional<RuleEngine>(std::move(*engine));
}

// Turns a refused rule set into a warning and no engine, so one bad rule disables all of them. The
// caller cannot tell this result from a configuration without enabled rules; only the log shows
// it.
std::optional<RuleEngine> build_rule_engine(std::span<const config::RuleConfig> rules) {
  auto engine = compile_enabled_rules(rules);
  if (!engine) {
    BRENVO_LOG_WARN("daemon::dataplane")
        .field("error", engine.error().to_string())
        .msg("dataplane: rule engine rejected the rule set; rules disabled this process");
    return std::nullopt;
  }
  return std::move(*engine);
}

}  // namespace brenvo::rules
