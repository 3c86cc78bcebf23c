// Alarm rule bodies, their field checks, the compile check and the rule view. Units change here:
// the API's seconds and minutes become the configuration's milliseconds.
#include "daemon/mgmt/alerts/alarm_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "daemon/alarm/engine.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt::alerts {

// Binds each member to its JSON name. The table is a local static, built on the first call and
// shared by later ones, so the returned reference stays valid.
const record::Table<AlarmRuleUpsert>& record_table(std::type_identity<AlarmRuleUpsert>) {
  static const record::Table<AlarmRuleUpsert> t{
      "AlarmRuleUpsert",
      {record::field<&AlarmRuleUpsert::id>("id"), record::field<&AlarmRuleUpsert::name>("name"),
       record::field<&AlarmRuleUpsert::condition>("condition"), record::field<&AlarmRuleUpsert::level>("level"),
       record::field<&AlarmRuleUpsert::target>("target"), record::field<&AlarmRuleUpsert::point_id>("point_id"),
       record::field<&AlarmRuleUpsert::op>("op"), record::field<&AlarmRuleUpsert::threshold>("threshold"),
       record::field<&AlarmRuleUpsert::duration_sec>("duration_sec"),
       record::field<&AlarmRuleUpsert::suppress_min>("suppress_min"),
       record::field<&AlarmRuleUpsert::enabled>("enabled")}};
  return t;
}

const record::Table<RulesPutBody>& record_table(std::type_identity<RulesPutBody>) {
  static const record::Table<RulesPutBody> t{
      "RulesPutBody",
      {record::field<&RulesPutBody::rules>("rules"), record::field<&RulesPutBody::reason>("reason"),
       record::field<&RulesPutBody::note>("note"), record::field<&RulesPutBody::confirm>("confirm")}};
  return t;
}

// Has no "id" entry: an update cannot rename a rule, and apply_alarm_rule_update leaves the id
// alone.
const record::Table<RuleUpdateBody>& record_table(std::type_identity<RuleUpdateBody>) {
  static const record::Table<RuleUpdateBody> t{
      "RuleUpdateBody",
      {record::field<&RuleUpdateBody::name>("name"), record::field<&RuleUpdateBody::condition>("condition"),
       record::field<&RuleUpdateBody::level>("level"), record::field<&RuleUpdateBody::target>("target"),
       record::field<&RuleUpdateBody::point_id>("point_id"), record::field<&RuleUpdateBody::op>("op"),
       record::field<&RuleUpdateBody::threshold>("threshold"),
       record::field<&RuleUpdateBody::duration_sec>("duration_sec"),
       record::field<&RuleUpdateBody::suppress_min>("suppress_min"),
       record::field<&RuleUpdateBody::enabled>("enabled"), record::field<&RuleUpdateBody::reason>("reason"),
       record::field<&RuleUpdateBody::note>("note"), record::field<&RuleUpdateBody::confirm>("confirm")}};
  return t;
}

namespace {

// The one list is_alarm_level checks against. The refusal text in validate_alarm_rule_set spells
// the same names out by hand, so both have to change together.
constexpr std::array<std::string_view, 4> kLevelNames{"critical", "major", "minor", "warning"};

// Flattens the decoder's error to text, so callers handle a plain string whatever the body type.
template <class T>
std::expected<T, std::string> decode_body(std::string_view body) {
  auto decoded = record::decode_json<T>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

// Treats blank text as not given: " gt " becomes "gt", while "" and "   " become nothing. Required
// and optional texts pass through here, so a stored optional text is never blank.
std::optional<std::string> given(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> given_or_null(const std::optional<std::string>& text) {
  return text ? given(std::string_view(*text)) : std::nullopt;
}

bool is_taken(std::span<const std::string> taken, std::string_view id) {
  return std::ranges::find(taken, id) != taken.end();
}

// Starts one past the number of taken ids and counts up to the first free one. With "pump" and
// "alarm-3" taken it starts at alarm-3, finds it used and returns alarm-4. Both lists are finite,
// so the loop ends.
std::string generated_id(std::span<const std::string> taken, std::span<const std::string> reserved) {
  for (std::size_t n = taken.size() + 1;; ++n) {
    std::string id = fmt::format("alarm-{}", n);
    if (!is_taken(taken, id) && !is_taken(reserved, id)) return id;
  }
}

}  // namespace

std::expected<RulesPutBody, std::string> decode_rules_put_body(std::string_view body) {
  return decode_body<RulesPutBody>(body);
}

std::expected<RuleUpdateBody, std::string> decode_rule_update_body(std::string_view body) {
  return decode_body<RuleUpdateBody>(body);
}

// Scales, rounds to the nearest whole number and clamps to the range of the result: 2.5 with
// factor 1000 gives 2500, 0.0004 gives 0, and a negative value gives 0. Converting a double
// outside the integer's range is undefined behaviour, hence the tests before the cast.
std::uint64_t scaled_ms(double value, double factor) {
  // 2^64 exactly; a double at or above it (or infinite) cannot be converted without overflow.
  constexpr double kLimit = 18446744073709551616.0;
  const double rounded = std::round(value * factor);
  // Written as a negation so that NaN, which fails every ordering comparison, also ends here and
  // never reaches the cast.
  if (!(rounded < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  if (rounded <= 0.0) return 0;
  return static_cast<std::uint64_t>(rounded);
}

// Turns one submitted rule into its stored form, or returns the reply for the first check that
// fails. Both id lists are only read: an id chosen here is unknown to the next call unless the
// caller adds it to `taken`.
std::expected<config::AlarmRuleConfig, mgmt::Response> validate_alarm_rule_set(
    const AlarmRuleUpsert& element, std::size_t index, std::span<const std::string> taken,
    std::span<const std::string> reserved) {
  const std::string prefix = fmt::format("rules[{}]", index);

  std::string id(text::trim(element.id));
  if (auto problem = config::id_rule_problem(id, "rule id")) {
    return std::unexpected(mgmt::validation_failed_response("id", fmt::format("{} {}", prefix, *problem),
                                                            config::kIdRuleAllowed));
  }
  // Only `taken` makes a submitted id a duplicate. `reserved` is consulted solely for generated
  // ids, so a client may name a reserved id itself.
  if (!id.empty() && is_taken(taken, id)) {
    return std::unexpected(
        mgmt::validation_failed_response("id", fmt::format("{} {} already exists", prefix, Excerpt{id}), "unique rule id"));
  }
  if (id.empty()) id = generated_id(taken, reserved);

  const std::optional<std::string> op_text = given(element.op);
  auto parsed = alarm::parse_condition(element.condition);
  // A rule without a condition shows its id there: read back, that is no condition.
  const bool shown_none = !parsed && text::trim(element.condition) == id && (op_text || element.threshold);
  // Only a rule with neither a readable condition nor an explicit operator or threshold stops
  // here. With one of the two explicit parts present, the checks below name the part that is still
  // lacking.
  if (!parsed && !op_text && !element.threshold) {
    return std::unexpected(mgmt::validation_failed_response(
        "condition", fmt::format("{}: {}", prefix, mgmt::cut_quotes(parsed.error())),
        "[POINT] OP NUMBER，例如 [T_Barrel1] > 240（或显式下发 op + threshold）"));
  }

  // The explicit operator comes first; if it is absent or does not parse, the condition's operator
  // is used. Both failing is the error.
  std::optional<alarm::CompareOp> op = op_text ? alarm::CompareOp::parse(*op_text) : std::nullopt;
  if (!op && parsed) op = parsed->op;
  if (!op) {
    return std::unexpected(mgmt::validation_failed_response(
        "op", fmt::format("{}: unknown comparison operator {}", prefix, Excerpt{element.op}),
        "gt | ge | lt | le | eq | ne"));
  }

  std::optional<double> threshold;
  // An explicit threshold wins over the condition's number. With condition "[T_Barrel1] > 240", a
  // threshold of 250 stores 250 and no threshold stores 240. A value that is not finite counts as
  // absent.
  if (element.threshold && std::isfinite(*element.threshold)) {
    threshold = element.threshold;
  } else if (parsed && std::isfinite(parsed->threshold)) {
    threshold = parsed->threshold;
  }
  if (!threshold) {
    return std::unexpected(mgmt::validation_failed_response(
        "threshold", fmt::format("{}: threshold is required and must be numeric", prefix), "a finite number, e.g. 240"));
  }

  const std::optional<std::string> level = given(element.level);
  // A missing level is allowed and stays unset in the stored rule; only a level that was given has
  // to be one of the known names.
  if (level && !is_alarm_level(*level)) {
    return std::unexpected(mgmt::validation_failed_response("level", fmt::format("{}: unknown level {}", prefix, Excerpt{*level}),
                                         "critical | major | minor | warning"));
  }

  // Negative zero passes: it is not below zero.
  const double duration_sec = element.duration_sec.value_or(0.0);
  // The finiteness test is needed beside the sign test: NaN is not below zero and would otherwise
  // pass, and scaled_ms would turn it into the largest possible duration.
  if (!std::isfinite(duration_sec) || duration_sec < 0.0) {
    return std::unexpected(mgmt::validation_failed_response(
        "duration_sec",
        fmt::format("duration_sec must be a non-negative number ({})", text::format_f64_plain(duration_sec)),
        "seconds, e.g. 0 for immediate firing"));
  }
  const double suppress_min = element.suppress_min.value_or(0.0);
  if (!std::isfinite(suppress_min) || suppress_min < 0.0) {
    return std::unexpected(mgmt::validation_failed_response(
        "suppress_min",
        fmt::format("suppress_min must be a non-negative number ({})", text::format_f64_plain(suppress_min)),
        "minutes, e.g. 0 for no suppression"));
  }

  std::optional<std::string> name = given(element.name);

  config::AlarmRuleConfig rule;
  rule.id = std::move(id);
  rule.name = std::move(name);
  rule.enabled = element.enabled.value_or(true);
  rule.level = level;
  rule.device_id = given_or_null(element.target);
  rule.point_id = given_or_null(element.point_id);
  // Drops an id that came back in place of a condition. Stored, it would be text that does not
  // parse as a condition.
  rule.condition = shown_none ? std::nullopt : given(element.condition);
  // Stores the parsed operator's own text instead of the client's spelling.
  rule.op = std::string(op->text());
  rule.threshold = threshold;
  // Seconds times 1000 and minutes times 60000: a duration of 1.5 s is stored as 1500 and a
  // suppression of 0.5 min as 30000.
  rule.duration_ms = scaled_ms(duration_sec, 1000.0);
  rule.suppress_ms = scaled_ms(suppress_min, 60000.0);
  return rule;
}

bool is_alarm_level(std::string_view level) { return std::ranges::find(kLevelNames, level) != kLevelNames.end(); }

// Compiles each rule with the engine's own compiler and reports the first that fails, so a rule
// that passes here is one the engine can compile. An empty list passes.
std::expected<void, mgmt::Response> check_alarm_rule(std::span<const config::AlarmRuleConfig> rules) {
  for (const config::AlarmRuleConfig& rule : rules) {
    auto compiled = alarm::AlarmEngine::compile_rule(rule);
    if (compiled) continue;
    return std::unexpected(
        mgmt::validation_failed_response("rules",
                                         fmt::format("rule {}: {}", text_excerpt(rule.id), cut_quotes(compiled.error())),
                                         "condition must be evaluable, e.g. [POINT] > 240 (or explicit op + threshold)"));
  }
  return {};
}

// Looks for rules that compile but name a point the configuration does not have. It complements
// check_alarm_rule, which reports the rules that do not compile.
std::expected<void, mgmt::Response> check_alarm_points(std::span<const config::AlarmRuleConfig> rules,
                                                       const config::GatewayConfig& config) {
  for (const config::AlarmRuleConfig& rule : rules) {
    auto compiled = alarm::AlarmEngine::compile_rule(rule);
    // Rules that fail to compile or name no point are passed over, so success here alone does not
    // mean that each rule is evaluable.
    if (!compiled || !compiled->point) continue;
    const std::string& point = *compiled->point;
    const auto& device = compiled->device_id;
    // Derived points are evaluated under their own device, as every other point.
    const bool found = std::ranges::any_of(config.points, [&](const config::PointConfig& p) {
      // Without a device, the point may belong to any device. If only device A has point 40001, a
      // rule for 40001 on device B is refused, while one without a device passes.
      return p.point_id == point && (!device || p.device_id == *device);
    });
    if (found) continue;
    // Picks the field to blame: with a blank point_id the point can only have been read from the
    // condition.
    const bool from_condition = !rule.point_id || text::is_blank(*rule.point_id);
    const std::string where =
        device ? fmt::format("device {} has no point {}", Excerpt{*device}, Excerpt{point})
               : fmt::format("no configured device has a point {}", Excerpt{point});
    return std::unexpected(mgmt::validation_failed_response(
        from_condition ? "condition" : "point_id",
        fmt::format("rule {}: {}; the rule could never fire", text_excerpt(rule.id), where),
        "[POINT] OP NUMBER naming a configured point id, e.g. [40001] > 25; the device goes in `target`, not in "
        "the brackets"));
  }
  return {};
}

// Works on its own copy of the rule and returns it. Absent and blank texts both leave the stored
// value, so an update can replace a name, device or condition but not clear it. Nothing is refused
// here; whether the result can be evaluated is for check_alarm_rule to say.
config::AlarmRuleConfig apply_alarm_rule_update(config::AlarmRuleConfig rule, const RuleUpdateBody& body) {
  const std::optional<std::string> op = given(body.op);
  if (auto name = given(body.name)) rule.name = std::move(name);
  if (auto level = given(body.level)) rule.level = std::move(level);
  if (auto condition = given(body.condition)) {
    // An explicit op below wins; otherwise the condition's own operator and number are shown.
    if (!op) {
      // Keeps the separate members in step with the new text: condition "[T_Barrel1] < 10" without
      // an explicit operator sets the operator to less-than and the threshold to 10.
      if (auto parsed = alarm::parse_condition(*condition)) {
        rule.op = std::string(parsed->op.text());
        rule.threshold = parsed->threshold;
      }
    }
    // Must come after the parse above, since the move takes the text away.
    rule.condition = std::move(condition);
  }
  // Placed after the condition so that an explicit threshold overrides the number just taken from
  // it: with "[T_Barrel1] < 10" and a threshold of 12, the member ends as 12.
  if (body.threshold && std::isfinite(*body.threshold)) rule.threshold = body.threshold;
  if (auto target = given(body.target)) rule.device_id = std::move(target);
  if (auto point = given(body.point_id)) rule.point_id = std::move(point);
  if (op) rule.op = op;
  // Negative or non-finite durations are ignored here: the stored value stays.
  if (body.duration_sec && std::isfinite(*body.duration_sec) && *body.duration_sec >= 0.0) {
    rule.duration_ms = scaled_ms(*body.duration_sec, 1000.0);
  }
  if (body.suppress_min && std::isfinite(*body.suppress_min) && *body.suppress_min >= 0.0) {
    rule.suppress_ms = scaled_ms(*body.suppress_min, 60000.0);
  }
  if (body.enabled) rule.enabled = *body.enabled;
  return rule;
}

// Builds the rule as clients see it. Durations appear both in stored milliseconds and in the units
// AlarmRuleUpsert reads, so a client can send a viewed rule back. A rule that does not compile is
// still shown, from its stored members and defaults.
nlohmann::json alarm_rule_json(const config::AlarmRuleConfig& rule) {
  // Level, operator and threshold as the engine evaluates them: a condition's own operator and
  // number win over the stored members, and an unknown level fires as minor.
  const auto compiled = alarm::AlarmEngine::compile_rule(rule);
  const std::uint64_t duration_ms = rule.duration_ms.value_or(0);
  const std::uint64_t suppress_ms = rule.suppress_ms.value_or(0);
  const bool has_condition = rule.condition && !text::is_blank(*rule.condition);
  nlohmann::json view = nlohmann::json::object();
  view["condition"] = has_condition ? *rule.condition : rule.id;
  view["duration_ms"] = duration_ms;
  // Divides as a double to keep fractions: 1500 ms reads as 1.5 seconds.
  view["duration_sec"] = static_cast<double>(duration_ms) / 1000.0;
  view["enabled"] = rule.enabled;
  view["hit_count"] = 0;
  view["id"] = rule.id;
  view["level"] = compiled ? compiled->level : rule.level.value_or("minor");
  view["name"] = rule.name.value_or(rule.id);
  view["op"] = compiled ? std::string(compiled->op.text()) : rule.op.value_or("");
  view["point_id"] = rule.point_id ? nlohmann::json(*rule.point_id) : nlohmann::json(nullptr);
  view["source_type"] = rule.source_type.value_or("device");
  view["suppress_min"] = static_cast<double>(suppress_ms) / 60000.0;
  view["suppress_ms"] = suppress_ms;
  view["target"] = rule.device_id ? nlohmann::json(*rule.device_id) : nlohmann::json(nullptr);
  if (compiled) {
    view["threshold"] = compiled->threshold;
  } else {
    // JSON has no notation for NaN or infinity, so a stored threshold that is missing or not
    // finite is shown as null.
    view["threshold"] =
        rule.threshold && std::isfinite(*rule.threshold) ? nlohmann::json(*rule.threshold) : nlohmann::json(nullptr);
  }
  return view;
}

}  // namespace brenvo::mgmt::alerts
