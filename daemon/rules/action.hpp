// An action of a forwarding rule (publish to a topic, or remap fields) with its JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"

namespace brenvo::rules {

class RuleAction {
public:
  enum class Kind : std::uint8_t { Publish, Remap };

  RuleAction() = default;  // publish to the empty topic (refused when a rule set is compiled)
  static RuleAction publish(std::string topic);
  // Output key -> source path, kept in ascending byte order of the keys.
  static RuleAction remap(std::map<std::string, std::string> fields);

  Kind kind() const { return kind_; }
  const std::string& topic() const { return topic_; }                       // publish
  const std::map<std::string, std::string>& fields() const { return fields_; }  // remap

  // Reads {"kind": "publish", "topic": …} or {"kind": "remap", "fields": {…}}.
  static std::expected<RuleAction, std::string> from_json(const nlohmann::json& value);
  // The same from a parsed document, refusing repeated members as conditions do.
  static std::expected<RuleAction, json::Error> from_node(const json::Node& node);
  // Members in ascending byte order of their keys.
  nlohmann::json to_json() const;

  bool operator==(const RuleAction&) const = default;

private:
  Kind kind_ = Kind::Publish;
  std::string topic_;
  std::map<std::string, std::string> fields_;
};

}  // namespace brenvo::rules
