// Alarm rules as the management API speaks them: request bodies in seconds and minutes, the
// checks that turn one element into a stored rule in milliseconds, the engine's compile check
// before anything is saved, and the JSON view of a stored rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/record/record.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt::alerts {

// One element of a replacement set. Texts absent count as empty; numbers and `enabled` absent or
// null stay none, and so do `target` and `point_id`, which a rule's view shows as null when none.
struct AlarmRuleUpsert {
  std::string id;
  std::string name;
  std::string condition;
  std::string level;
  std::optional<std::string> target;
  std::optional<std::string> point_id;
  std::string op;
  std::optional<double> threshold;
  std::optional<double> duration_sec;
  std::optional<double> suppress_min;
  std::optional<bool> enabled;
  bool operator==(const AlarmRuleUpsert&) const = default;
};

struct RulesPutBody {
  std::vector<AlarmRuleUpsert> rules;
  std::string reason;
  std::string note;
  std::string confirm;
  bool operator==(const RulesPutBody&) const = default;
};

// The change of one rule; it has no id member, so a stored rule's id never changes.
struct RuleUpdateBody {
  std::string name;
  std::string condition;
  std::string level;
  std::string target;
  std::string point_id;
  std::string op;
  std::optional<double> threshold;
  std::optional<double> duration_sec;
  std::optional<double> suppress_min;
  std::optional<bool> enabled;
  std::string reason;
  std::string note;
  std::string confirm;
  bool operator==(const RuleUpdateBody&) const = default;
};

const record::Table<RulesPutBody>& record_table(std::type_identity<RulesPutBody>);
const record::Table<RuleUpdateBody>& record_table(std::type_identity<RuleUpdateBody>);

inline constexpr std::string_view kRulesPutShape =
    "object {rules: [{name?, condition, level?, target?, point_id?, op?, threshold?, duration_sec?, "
    "suppress_min?, enabled?}], reason?, note?, confirm?}";
inline constexpr std::string_view kRuleUpdateShape =
    "object {name?, condition?, level?, target?, point_id?, op?, threshold?, duration_sec?, "
    "suppress_min?, enabled?, reason?, note?, confirm?}";

// Strict readers (repeated members refused, unknown ones skipped, the array form accepted); the
// error is the reader's text with its line and column.
std::expected<RulesPutBody, std::string> decode_rules_put_body(std::string_view body);
std::expected<RuleUpdateBody, std::string> decode_rule_update_body(std::string_view body);

// value × factor rounded half away from zero; every result beyond the unsigned 64-bit range
// (infinity included) is the largest value, so a huge duration never wraps into a short one.
// The caller passes a finite, non-negative value.
std::uint64_t scaled_ms(double value, double factor);

// Element `index` of a replacement set: the stored rule, or the field's 400. Its id must not be
// one of `taken` (those of the earlier elements); an id it is not given is made to be none of
// `taken` and `reserved` (the ids stored before the request and those the request names). An id
// stored before names the rule the element replaces: a set read back and put again is the same
// set. Ids and names are bounded as every configured one is, at the commit.
std::expected<config::AlarmRuleConfig, mgmt::Response> validate_alarm_rule_set(
    const AlarmRuleUpsert& element, std::size_t index, std::span<const std::string> taken,
    std::span<const std::string> reserved = {});

// One of the levels a rule may be given: critical, major, minor, warning.
bool is_alarm_level(std::string_view level);

// The alarm engine's own compiler over every rule, so nothing is saved that the engine would
// skip: the 400 (field "rules") of the first rule that does not compile.
std::expected<void, mgmt::Response> check_alarm_rule(std::span<const config::AlarmRuleConfig> rules);

// Every rule of the list names a point some configured device has (within its `target` device
// when set): the point the engine matches, from `point_id` or else the condition's bracket. A
// rule naming none never fires; the 400 names the field and the point.
std::expected<void, mgmt::Response> check_alarm_points(std::span<const config::AlarmRuleConfig> rules,
                                                       const config::GatewayConfig& config);

// A stored rule changed by an update body (texts trimmed, blank ones not given).
config::AlarmRuleConfig apply_alarm_rule_update(config::AlarmRuleConfig rule, const RuleUpdateBody& body);

// The API view of a stored rule (members in ascending name order once written).
nlohmann::json alarm_rule_json(const config::AlarmRuleConfig& rule);

}  // namespace brenvo::mgmt::alerts
