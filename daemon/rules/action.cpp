// Forwarding-rule actions: construction, JSON reading with operator-facing messages, writing.
#include "daemon/rules/action.hpp"

#include <fmt/format.h>

#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/rules/condition.hpp"
#include "daemon/rules/json_members.hpp"

namespace brenvo::rules {

// Converts forwarding-rule actions between JSON and a tagged value that is either a publish with a
// topic or a remap with a string map. from_node checks a parsed node for repeated members, turns
// it into a plain JSON value and hands that to from_json, which validates it and builds the result
// through the two factories. A failure comes back as message text instead of a partly filled
// action.
RuleAction RuleAction::publish(std::string topic) {
  RuleAction a;
  a.kind_ = Kind::Publish;
  a.topic_ = std::move(topic);
  return a;
}

RuleAction RuleAction::remap(std::map<std::string, std::string> fields) {
  RuleAction a;
  a.kind_ = Kind::Remap;
  a.fields_ = std::move(fields);
  return a;
}

// The kind is settled first because it decides which members are allowed; unknown members are then
// refused before the values are read, so the first problem in that order is the one reported.
std::expected<RuleAction, std::string> RuleAction::from_json(const nlohmann::json& v) {
  if (!v.is_object()) {
    return std::unexpected(fmt::format("action must be a JSON object, got {}", json_type_name(v)));
  }
  const std::string* kind = detail::kind_of(v);
  if (kind == nullptr) return std::unexpected("action: missing string field `kind`");

  if (*kind == "publish") {
    constexpr std::string_view ctx = "publish action";
    if (auto e = detail::unknown_member(v, ctx, {"kind", "topic"})) return std::unexpected(std::move(*e));
    auto topic = detail::string_member(v, ctx, "topic");
    if (!topic) return std::unexpected(std::move(topic.error()));
    return publish(std::move(*topic));
  }

  if (*kind == "remap") {
    constexpr std::string_view ctx = "remap action";
    if (auto e = detail::unknown_member(v, ctx, {"kind", "fields"})) return std::unexpected(std::move(*e));
    auto member = detail::member(v, ctx, "fields");
    if (!member) return std::unexpected(std::move(member.error()));
    constexpr std::string_view prefix = "remap action: `fields` must be an object of string → path: ";
    const nlohmann::json& raw = **member;
    if (!raw.is_object()) {
      return std::unexpected(
          fmt::format("{}invalid type: {}, expected a map", prefix, record::found(raw)));
    }
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : raw.items()) {
      // One value that is not a string rejects the whole action, and the message names its key. An
      // empty object passes and gives a remap without fields.
      if (!value.is_string()) {
        return std::unexpected(fmt::format("{}{}: invalid type: {}, expected a string", prefix,
                                           text::quote(text::excerpt(key)), record::found(value)));
      }
      fields.emplace(key, value.get<std::string>());
    }
    return remap(std::move(fields));
  }

  return std::unexpected(
      fmt::format("action: unknown kind {} (expected `publish` | `remap`)", text::quote(text::excerpt(*kind))));
}

std::expected<RuleAction, json::Error> RuleAction::from_node(const json::Node& node) {
  // This must come before the conversion: a JSON object value holds one entry per key, so a second
  // "topic" would no longer be visible to from_json.
  if (auto dup = detail::first_duplicate_member(node)) return std::unexpected(std::move(*dup));
  auto a = from_json(json::to_value(node));
  // from_json works without positions, so its message is placed at the end of the node.
  if (!a) return std::unexpected(json::Error{std::move(a.error()), node.end});
  return std::move(*a);
}

// Writes only the members of the active kind, since from_json refuses a publish that carries
// `fields` or a remap that carries `topic`.
nlohmann::json RuleAction::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (kind_ == Kind::Publish) {
    out["kind"] = "publish";
    out["topic"] = topic_;
  } else {
    out["kind"] = "remap";
    out["fields"] = fields_;
  }
  return out;
}

}  // namespace brenvo::rules
