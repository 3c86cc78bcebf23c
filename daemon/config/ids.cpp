// The shared id rule: no NUL or other control character (C0, DEL, C1, also inside well-formed
// UTF-8), no Unicode white space at either end, and a bounded length; and the bound of the ids and
// names of a whole configuration.
#include "daemon/config/ids.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <type_traits>
#include <vector>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/unicode.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config {

namespace {

// Bytes bound the characters from above: most texts are judged without being decoded.
bool longer_than(std::string_view text, std::size_t max_chars) {
  // A UTF-8 character takes at least one byte, so a text of no more than max_chars bytes cannot
  // hold more characters and is never counted. With a bound of 256, a text of 256 three-byte
  // characters is 768 bytes long: it passes the byte test, is counted as 256 and is not too long.
  return text.size() > max_chars && text::count_scalars(text) > max_chars;
}

}  // namespace

std::optional<std::string> length_problem(std::string_view text, std::string_view what, std::size_t max_chars) {
  // The bound itself is allowed: 256 characters pass, 257 do not.
  if (!longer_than(text, max_chars)) return std::nullopt;
  return fmt::format("{} {} is {} characters long; at most {} are allowed", what, text::Quoted{text::excerpt(text)},
                     text::count_scalars(text), max_chars);
}

std::string length_allowed(std::size_t max_chars) { return fmt::format("at most {} characters", max_chars); }

// Reports the first problem met, not all of them: length, then each character from the front, then
// the last one. A leading tab is therefore reported as a control character and not as a blank,
// because the control test runs before the blank test.
std::optional<std::string> id_rule_problem(std::string_view id, std::string_view what) {
  // Passing the empty id here also means that the loop below runs at least once, so `last` is a
  // real character when it is judged after the loop.
  if (id.empty()) return std::nullopt;
  // First: the other messages quote the id whole.
  if (auto too_long = length_problem(id, what, kMaxIdChars)) return too_long;
  bool first = true;
  char32_t last = 0;
  for (std::size_t pos = 0; pos < id.size();) {
    const auto d = text::decode_utf8(id, pos);
    // The scalar is read only after this test, as a malformed sequence has no character to judge.
    if (!d.ok) return fmt::format("{} {} is not valid UTF-8", what, text::Quoted{id});
    const char32_t c = d.scalar;
    // The test is on the decoded character, since bytes would mislead: 0x85 is a control character
    // as U+0085 but also the second byte of U+00C5 (C3 85). A plain space (0x20) and a no-break
    // space (0xA0) lie just outside these ranges and are left to the blank tests.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return fmt::format("{} {} must not contain NUL or control characters", what, text::Quoted{id});
    }
    // Only the two ends are tested for blanks, so "pump 1" is accepted and " pump" is not.
    if (first && text::is_white_space(c)) {
      return fmt::format("{} {} must not begin or end with a blank", what, text::Quoted{id});
    }
    first = false;
    last = c;
    pos += d.length;
  }
  if (text::is_white_space(last)) {
    return fmt::format("{} {} must not begin or end with a blank", what, text::Quoted{id});
  }
  return std::nullopt;
}

namespace {

using BoundedValues = std::vector<std::string_view>;

// One place of the configuration that holds ids or names, and its bound.
struct BoundedText {
  // overlong_text picks out the rows of the points by comparing this with "points", so that
  // spelling must stay the same in both places.
  std::string_view section;
  std::string_view member;
  std::string_view what;
  std::size_t max_chars;
  // A plain function pointer, so the lambdas in the table can't capture anything. The views
  // returned point into the configuration passed in and hold only while it lives unchanged.
  BoundedValues (*values)(const GatewayConfig&);
};

// Gathers one member of all records as views, without copying text. The container's type is
// deduced apart from the record's, so vectors and the shared point list both fit.
template <class Records, class Record, class Member>
BoundedValues each_of(const Records& records, Member Record::*member) {
  BoundedValues out;
  out.reserve(records.size());
  for (const Record& r : records) {
    // This must stay a reference: views into a copy would dangle once the iteration ends.
    const auto& value = r.*member;
    if constexpr (std::is_same_v<Member, std::string>) {
      out.emplace_back(value);
    } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
      // An absent value adds no entry, so the result can be shorter than the list of records.
      if (value) out.emplace_back(*value);
    } else {
      for (const std::string& v : value) out.emplace_back(v);
    }
  }
  return out;
}

// Returns a reference in both cases, so the empty list must be static to outlive the call. Both
// arms of the conditional are const lvalues of one type, which keeps it from making a temporary
// copy. The two functions below work the same way.
const std::vector<AlarmRuleConfig>& alarm_rules_of(const GatewayConfig& c) {
  static const std::vector<AlarmRuleConfig> none;
  return c.alarms ? c.alarms->rules : none;
}
const std::vector<MgmtAuthUser>& accounts_of(const GatewayConfig& c) {
  static const std::vector<MgmtAuthUser> none;
  return c.mgmt_auth ? c.mgmt_auth->users : none;
}
const std::vector<MgmtAuthRole>& roles_of(const GatewayConfig& c) {
  static const std::vector<MgmtAuthRole> none;
  return c.mgmt_auth ? c.mgmt_auth->roles : none;
}

// The ids a record holds and those it refers to by (a point's device, an outlet's devices, …).
const std::array<BoundedText, 25>& bounded_texts() {
  // The order of the rows is the order of the search, so it decides which of several overlong
  // texts is reported. Keep the size equal to the number of rows: a size above it would leave rows
  // whose `values` is null, and overlong_text calls it for each row.
  static const std::array<BoundedText, 25> texts = {{
      {"gateway", "gateway_id", "gateway id", kMaxIdChars,
       [](const GatewayConfig& c) { return BoundedValues{c.gateway.gateway_id}; }},
      {"devices", "device_id", "device id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.devices, &DeviceConfig::device_id); }},
      {"devices", "name", "device name", kMaxNameChars,
       [](const GatewayConfig& c) { return each_of(c.devices, &DeviceConfig::name); }},
      {"devices", "group_id", "device group id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.devices, &DeviceConfig::group_id); }},
      {"points", "device_id", "point device id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.points, &PointConfig::device_id); }},
      {"points", "point_id", "point id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.points, &PointConfig::point_id); }},
      {"points", "name", "point name", kMaxNameChars,
       [](const GatewayConfig& c) { return each_of(c.points, &PointConfig::name); }},
      {"points", "target_key", "point target_key", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.points, &PointConfig::target_key); }},
      {"device_groups", "id", "group id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.device_groups, &DeviceGroupConfig::id); }},
      {"device_groups", "name", "group name", kMaxNameChars,
       [](const GatewayConfig& c) { return each_of(c.device_groups, &DeviceGroupConfig::name); }},
      {"outlets", "name", "outlet name", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.outlets, &OutletConfig::name); }},
      {"outlets", "device_ids", "outlet device id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.outlets, &OutletConfig::device_ids); }},
      {"rules", "id", "rule id", kMaxIdChars, [](const GatewayConfig& c) { return each_of(c.rules, &RuleConfig::id); }},
      {"rules", "name", "rule name", kMaxNameChars,
       [](const GatewayConfig& c) { return each_of(c.rules, &RuleConfig::name); }},
      {"rules", "forwarder_id", "rule forwarder_id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.rules, &RuleConfig::forwarder_id); }},
      {"rules", "depends_on", "rule depends_on id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(c.rules, &RuleConfig::depends_on); }},
      {"alarms.rules", "id", "alarm rule id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(alarm_rules_of(c), &AlarmRuleConfig::id); }},
      {"alarms.rules", "name", "alarm rule name", kMaxNameChars,
       [](const GatewayConfig& c) { return each_of(alarm_rules_of(c), &AlarmRuleConfig::name); }},
      {"alarms.rules", "device_id", "alarm rule device id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(alarm_rules_of(c), &AlarmRuleConfig::device_id); }},
      {"alarms.rules", "point_id", "alarm rule point id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(alarm_rules_of(c), &AlarmRuleConfig::point_id); }},
      {"mgmt_auth.users", "name", "account name", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(accounts_of(c), &MgmtAuthUser::name); }},
      {"mgmt_auth.users", "display_name", "account display name", kMaxNameChars,
       [](const GatewayConfig& c) { return each_of(accounts_of(c), &MgmtAuthUser::display_name); }},
      {"mgmt_auth.users", "role", "account role", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(accounts_of(c), &MgmtAuthUser::role); }},
      // The name first: a new role's id is made from its name, and the request names only that.
      {"mgmt_auth.roles", "name", "role name", kMaxNameChars,
       [](const GatewayConfig& c) { return each_of(roles_of(c), &MgmtAuthRole::name); }},
      {"mgmt_auth.roles", "id", "role id", kMaxIdChars,
       [](const GatewayConfig& c) { return each_of(roles_of(c), &MgmtAuthRole::id); }},
  }};
  return texts;
}

}  // namespace

std::optional<OverlongText> overlong_text(const GatewayConfig& before, const GatewayConfig& next) {
  // The long texts `before` holds anywhere, once one is met: a stored device id stays usable where
  // new records refer to it (its points, an outlet's device list).
  std::optional<std::set<std::string_view>> held;
  // The points outside where the lists differ are `before`'s very records, whose texts it holds.
  GatewayConfig changed;
  const bool same_points = next.points.shares(before.points);
  if (!same_points) {
    const auto between = SharedList<PointConfig>::between(before.points, next.points);
    // Only `points` is filled in, as BoundedText::values takes a whole configuration. The other
    // members keep their defaults and are not looked at, because only the rows of the points are
    // run on `changed`.
    changed.points = std::vector<PointConfig>(between.first_b, between.last_b);
  }
  for (const BoundedText& place : bounded_texts()) {
    const bool of_points = place.section == "points";
    if (of_points && same_points) continue;
    for (std::string_view value : place.values(of_points ? changed : next)) {
      if (!longer_than(value, place.max_chars)) continue;
      // Built at most once, and only when a long text turns up, so a configuration without one
      // never costs a walk through `before`.
      if (!held) {
        held.emplace();
        for (const BoundedText& where : bounded_texts()) {
          for (std::string_view was : where.values(before)) {
            // Each text is measured against the bound of its own place. Both bounds are 256, so a
            // text too long in one place is too long in every other; with differing bounds the set
            // would no longer cover all places alike.
            if (longer_than(was, where.max_chars)) held->insert(was);
          }
        }
      }
      if (held->contains(value)) continue;
      // The optional can be dereferenced: length_problem repeats the longer_than test that this
      // value has just met. The section and member are views of string literals and the reason is
      // a string of its own, so the result outlives both configurations.
      return OverlongText{place.section, place.member, *length_problem(value, place.what, place.max_chars),
                          place.max_chars};
    }
  }
  return std::nullopt;
}

}  // namespace brenvo::config
