// Alarm rules: the condition grammar, rule compilation, per-key evaluation and the rebuild that
// carries the state of unchanged rules.
#include "daemon/alarm/engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::alarm {
namespace {

// Turns configured alarm rules into a compiled form and runs point values through them, producing
// alert records as they open, refresh and resolve. compile_rule merges either a rule's condition
// text or its separate operator and threshold into one AlarmRule, and build collects the rules
// that compile. evaluate finds the state slot for a rule, device and point and moves it between
// idle, pending and open, with a suppression time counted from each opening. rebuild compiles the
// new configuration first, then carries over the slots of unchanged rules and resolves the other
// open alerts.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

struct OpName {
  std::string_view text;
  std::string_view symbol;
};
// The order must match CompareOp::Code: parse casts the index to a code, and text and symbol index
// the table by code. "ge" sits at index 1 because Ge is 1.
constexpr std::array<OpName, 6> kOps{{
    {"gt", ">"}, {"ge", ">="}, {"lt", "<"}, {"le", "<="}, {"eq", "=="}, {"ne", "!="},
}};

// A subtraction overflows only when the operands differ in sign, so the sign of b tells which end
// to clamp to: 5 minus kI64Min gives kI64Max.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}

// Configured durations are unsigned but the clock is signed. A plain cast would make a huge
// duration negative, so the wait would count as already over.
std::int64_t capped(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

std::string threshold_required(std::string_view id) {
  return fmt::format(
      "alarm rule {}: threshold is required (numeric `threshold` or a `condition` with a number)",
      text::Quoted{id});
}

bool set_and_not_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Treats NaN and infinity as absent, so compile_rule rejects them the same way as a missing
// threshold.
std::optional<double> finite(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// "{point} {symbol} {threshold}（实际 {value}{unit suffix}）". The value and the unit's first
// visible character are always two spaces apart.
std::string alert_detail(std::string_view point_id, const AlarmRule& rule, double value,
                         std::string_view unit) {
  std::string out;
  out.reserve(point_id.size() + unit.size() + 48);
  out += point_id;
  out += ' ';
  out += rule.op.symbol();
  out += ' ';
  text::append_f64_plain(out, rule.threshold);
  out += "（实际 ";
  text::append_f64_plain(out, value);
  if (!unit.empty()) {
    out += unit.front() == ' ' ? " " : "  ";
    out += unit;
  }
  out += "）";
  return out;
}

// Rules by id, so a rebuild can tell which ids kept exactly the same compiled form (ids may repeat
// in a configuration; their rules then share keys and are compared as a group).
using RulesById = std::map<std::string_view, std::vector<const AlarmRule*>>;

// The result holds views and pointers into the given vector, which must stay alive and unresized
// while the map is used.
RulesById by_id(const std::vector<AlarmRule>& rules) {
  RulesById out;
  for (const AlarmRule& r : rules) out[r.id].push_back(&r);
  return out;
}

// Compares whole rules in configuration order, so a changed name or level, or two rules with one
// id swapping places, counts as a change.
bool same_rules(const std::vector<const AlarmRule*>& a, const std::vector<const AlarmRule*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const AlarmRule* x, const AlarmRule* y) { return *x == *y; });
}

}  // namespace

std::optional<CompareOp> CompareOp::parse(std::string_view text) {
  const std::string_view t = text::trim(text);
  for (std::size_t i = 0; i < kOps.size(); ++i) {
    if (kOps[i].text == t) return CompareOp{static_cast<Code>(i)};
  }
  return std::nullopt;
}

std::string_view CompareOp::text() const { return kOps[code].text; }
std::string_view CompareOp::symbol() const { return kOps[code].symbol; }

bool CompareOp::holds(double value, double threshold) const {
  // IEEE comparison makes NaN != x true, so without this check an ne rule would fire on NaN.
  if (std::isnan(value) || std::isnan(threshold)) return false;
  switch (code) {
    case Gt: return value > threshold;
    case Ge: return value >= threshold;
    case Lt: return value < threshold;
    case Le: return value <= threshold;
    case Eq: return value == threshold;
    case Ne: return value != threshold;
  }
  return false;
}

// For "[t1] temp >= 80.5" the bracket gives point "t1", the rest is "temp >= 80.5", the first
// operator character is '>', the '=' after it selects Ge, and the number is parsed from "80.5".
std::expected<ParsedCondition, std::string> parse_condition(std::string_view condition) {
  const std::string_view s = text::trim(condition);
  const auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("condition {} {}", text::Quoted{s}, what));
  };
  if (s.empty()) return fail("has no comparison");
  ParsedCondition out;
  std::string_view rest = s;
  if (s.front() == '[') {
    const std::size_t close = s.find(']', 1);
    if (close == std::string_view::npos) return fail("has an unclosed \"[\"");
    const std::string_view point = text::trim(s.substr(1, close - 1));
    if (point.empty()) return fail("has an empty point bracket");
    out.point = std::string(point);
    rest = text::trim(s.substr(close + 1));
    if (rest.empty()) return fail("has no comparison");
  }
  // The earliest operator character decides, and whatever stands before it is ignored as a label.
  const std::size_t at = rest.find_first_of("!<=>");
  if (at == std::string_view::npos) {
    return fail("has no comparison operator (>, >=, <, <=, =, !=)");
  }
  const char first = rest[at];
  // The bounds check covers an operator that ends the text. The flag also sets how many characters
  // to skip before the number, so "=" and "==" both read as Eq.
  const bool with_eq = at + 1 < rest.size() && rest[at + 1] == '=';
  switch (first) {
    case '>': out.op.code = with_eq ? CompareOp::Ge : CompareOp::Gt; break;
    case '<': out.op.code = with_eq ? CompareOp::Le : CompareOp::Lt; break;
    case '=': out.op.code = CompareOp::Eq; break;
    default: out.op.code = CompareOp::Ne; break;
  }
  const std::string_view number = text::trim(rest.substr(at + (with_eq ? 2 : 1)));
  const auto value = text::parse_f64(number);
  if (!value) {
    return std::unexpected(fmt::format("condition {} threshold {} is not a number",
                                       text::Quoted{s}, text::Quoted{number}));
  }
  out.threshold = *value;
  return out;
}

std::expected<AlarmRule, std::string> AlarmEngine::compile_rule(
    const config::AlarmRuleConfig& rule) {
  const std::string_view id = text::trim(rule.id);
  if (id.empty()) return std::unexpected(std::string("alarm rule without id"));
  AlarmRule out;
  out.id = id;
  out.name = rule.name && !text::is_blank(*rule.name) ? *rule.name : out.id;
  static constexpr std::array<std::string_view, 4> kLevels{"critical", "major", "minor", "warning"};
  // The match is exact, so "Major" or " major" falls back to "minor" instead of rejecting the
  // rule.
  out.level = rule.level && std::ranges::find(kLevels, *rule.level) != kLevels.end()
                  ? *rule.level
                  : std::string("minor");
  out.source_type = set_and_not_empty(rule.source_type) ? *rule.source_type : std::string("device");
  // Kept as the raw text. It takes part in rule equality, so even a change of spacing makes
  // rebuild treat the rule as changed.
  out.condition = rule.condition.value_or(std::string());
  if (set_and_not_empty(rule.device_id)) out.device_id = rule.device_id;
  out.duration_ms = rule.duration_ms.value_or(0);
  out.suppress_ms = rule.suppress_ms.value_or(0);

  std::optional<double> threshold;
  std::optional<std::string> condition_point;
  // A condition that is not blank takes precedence over the op field, and one that fails to parse
  // rejects the rule without trying op.
  if (rule.condition && !text::is_blank(*rule.condition)) {
    auto parsed = parse_condition(*rule.condition);
    if (!parsed) {
      return std::unexpected(fmt::format("alarm rule {}: {}", text::Quoted{id}, parsed.error()));
    }
    out.op = parsed->op;
    if (std::isfinite(parsed->threshold)) threshold = parsed->threshold;
    condition_point = std::move(parsed->point);
  } else {
    const auto op = rule.op ? CompareOp::parse(*rule.op) : std::nullopt;
    if (!op) {
      return std::unexpected(fmt::format(
          "alarm rule {}: unknown comparison operator (op must be one of gt/ge/lt/le/eq/ne)",
          text::Quoted{id}));
    }
    out.op = *op;
  }
  // The condition's number wins; the threshold field is used only when there is no condition or
  // its number is not finite.
  if (!threshold) threshold = finite(rule.threshold);
  if (!threshold) return std::unexpected(threshold_required(id));
  out.threshold = *threshold;
  // An explicit point_id overrides the point in the condition's brackets. With neither, the rule
  // applies to every point its device filter lets through.
  out.point = set_and_not_empty(rule.point_id) ? rule.point_id : std::move(condition_point);
  return out;
}

AlarmBuild AlarmEngine::build(const config::GatewayConfig& config) {
  AlarmBuild out;
  if (!config.alarms || !config.alarms->enabled) return out;
  for (const config::AlarmRuleConfig& rule : config.alarms->rules) {
    if (!rule.enabled) continue;
    auto compiled = compile_rule(rule);
    if (compiled) {
      out.engine.rules_.push_back(std::move(*compiled));
      continue;
    }
    BRENVO_LOG_WARN(kLogTarget)
        .field("error", compiled.error())
        .msg("alarm: rule skipped by the engine");
    out.skipped.push_back(std::move(compiled.error()));
  }
  return out;
}

AlarmRebuild AlarmEngine::rebuild(const config::GatewayConfig& config, std::int64_t now_ns) {
  // A disabled or absent alarms section yields no rules, so the loop below then resolves whatever
  // is open.
  AlarmBuild next = build(config);
  AlarmRebuild out;
  out.skipped = std::move(next.skipped);

  const auto old_ids = by_id(rules_);
  const auto new_ids = by_id(next.engine.rules_);
  // The points a cycle can still evaluate; derived points without a device of their own are
  // evaluated under the gateway id. Only an alert's state asks: a plant without any has none to
  // look up.
  std::set<std::pair<std::string_view, std::string_view>> points;
  if (!state_.empty()) {
    for (const config::PointConfig& p : config.points) {
      points.emplace(p.device_id, p.point_id);
      points.emplace(config.gateway.gateway_id, p.point_id);
    }
  }
  const std::string now = std::to_string(now_ns / 1'000'000);
  for (auto& [key, slot] : state_) {
    const std::string_view k = key;
    // Cuts the key by recorded lengths, not by searching for '|'. For "r1|dev7|temp" the rule id
    // has 2 characters and the device 4, so the device starts at 3 and the point at 8.
    const std::string_view device = k.substr(slot.rule_id.size() + 1, slot.device_len);
    const std::string_view point = k.substr(slot.rule_id.size() + 2 + slot.device_len);
    const auto kept = new_ids.find(slot.rule_id);
    // at() finds the id because slots are created only from rules_, and a rebuild keeps only those
    // whose rule is still present.
    if (kept != new_ids.end() && same_rules(old_ids.at(slot.rule_id), kept->second) &&
        points.contains({device, point})) {
      next.engine.state_.emplace(key, std::move(slot));
    } else if (slot.state.open) {
      AlertRecord& rec = *slot.state.open;
      // The record is moved out, leaving a hollow one in the old map, which is replaced before
      // returning. A slot without an open alert is dropped silently.
      rec.state = kStateResolved;
      rec.last_seen_at = now;
      out.resolved.push_back(std::move(rec));
    }
  }
  // Hash order is no order: resolve by rule id, then by alert id.
  std::ranges::sort(out.resolved, [](const AlertRecord& a, const AlertRecord& b) {
    return std::tie(a.rule_id, a.id) < std::tie(b.rule_id, b.id);
  });
  // Must come after the loop, since old_ids points into the current rules_.
  rules_ = std::move(next.engine.rules_);
  state_ = std::move(next.engine.state_);
  return out;
}

// Each matching rule advances its own key by at most one step per call and appends at most one
// record. Pending and suppressed cycles append nothing.
void AlarmEngine::evaluate(const AlarmPoint& point, std::int64_t cycle_ns,
                           std::vector<AlertRecord>& out) {
  // An over-temperature alert must not clear because its sensor or its formula failed.
  if (!point.good || !std::isfinite(point.value)) return;
  const std::int64_t now = cycle_ns / 1'000'000;
  for (const AlarmRule& rule : rules_) {
    if (rule.device_id && *rule.device_id != point.device_id) continue;
    if (rule.point && *rule.point != point.point_id) continue;

    key_.assign(rule.id);
    key_ += '|';
    key_ += point.device_id;
    key_ += '|';
    key_ += point.point_id;
    auto it = state_.find(std::string_view(key_));
    if (it == state_.end()) {
      // The slot is created on the first match even if the condition does not hold, so state()
      // then finds the key although nothing has fired.
      it = state_.emplace(key_, Slot{rule.id, point.device_id.size(), {}}).first;
    }
    AlarmState& st = it->second.state;

    if (!rule.op.holds(point.value, rule.threshold)) {
      // One failing value restarts the duration from zero, but suppressed_until_ms stays, so a
      // quick relapse remains held back.
      st.pending_since_ms.reset();
      if (st.open) {
        // Taking the pointer empties st.open, which marks the key as no longer open.
        std::unique_ptr<AlertRecord> rec = std::move(st.open);
        rec->state = kStateResolved;
        rec->last_seen_at = std::to_string(now);
        out.push_back(std::move(*rec));
      }
      continue;
    }
    if (st.open) {
      // Only the time moves on; detail keeps the value that opened the alert. A copy goes out
      // because the engine keeps the record.
      st.open->last_seen_at = std::to_string(now);
      out.push_back(*st.open);
      continue;
    }
    if (now < st.suppressed_until_ms) {
      // The duration also runs during suppression. With suppression until 6000, a condition true
      // from 3000 and a duration of 2000, the alert opens at 6000 and its first_seen_at is 3000.
      if (!st.pending_since_ms) st.pending_since_ms = now;
      continue;
    }
    // On the first cycle that holds, since equals now and the elapsed time is 0, so a nonzero
    // duration starts pending and a zero one opens at once.
    const std::int64_t since = st.pending_since_ms.value_or(now);
    if (rule.duration_ms != 0 && saturating_sub(now, since) < capped(rule.duration_ms)) {
      if (!st.pending_since_ms) st.pending_since_ms = now;
      continue;
    }
    st.pending_since_ms.reset();
    // Counted from the opening, not from the resolution: an alert that stays open longer than
    // suppress_ms can reopen right after it resolves. Saturation keeps a huge suppress_ms from
    // wrapping into the past.
    st.suppressed_until_ms = saturating_add(now, capped(rule.suppress_ms));
    const std::string_view point_id = rule.point ? std::string_view(*rule.point) : point.point_id;
    auto rec = std::make_unique<AlertRecord>(AlertRecord{
        .id = key_,
        .rule_id = rule.id,
        .device_id = std::string(point.device_id),
        .point_id = std::string(point_id),
        .level = rule.level,
        .title = rule.name,
        .detail = alert_detail(point_id, rule, point.value, point.unit),
        .source_type = rule.source_type,
        .source_label = std::string(point.device_id),
        .state = std::string(kStateOpen),
        .first_seen_at = std::to_string(since),
        .last_seen_at = std::to_string(now),
        .acked_by = {},
        .note = {},
        .count = 1,
    });
    // The copy must come before the move, which leaves rec null.
    out.push_back(*rec);
    st.open = std::move(rec);
  }
}

std::vector<AlertRecord> AlarmEngine::evaluate(const AlarmPoint& point, std::int64_t cycle_ns) {
  std::vector<AlertRecord> out;
  evaluate(point, cycle_ns, out);
  return out;
}

std::vector<AlertRecord> AlarmEngine::evaluate(std::span<const AlarmPoint> points,
                                               std::int64_t cycle_ns) {
  std::vector<AlertRecord> out;
  if (rules_.empty()) return out;
  for (const AlarmPoint& p : points) evaluate(p, cycle_ns, out);
  return out;
}

const AlarmState* AlarmEngine::state(std::string_view key) const {
  // The pointer survives later evaluate calls, since they never erase slots and inserting does not
  // move map elements, but a rebuild invalidates it.
  const auto it = state_.find(key);
  return it == state_.end() ? nullptr : &it->second.state;
}

}  // namespace brenvo::alarm
