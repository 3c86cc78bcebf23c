// One raised alert as the alarm engine emits it and the alert registry keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenvo::alarm {

inline constexpr std::string_view kStateOpen = "open";
inline constexpr std::string_view kStateAcking = "acking";
inline constexpr std::string_view kStateResolved = "resolved";

struct AlertRecord {
  std::string id;  // "{rule id}|{device id}|{point id}"
  std::string rule_id;
  std::string device_id;
  std::string point_id;
  std::string level;
  std::string title;
  std::string detail;
  std::string source_type;
  std::string source_label;
  std::string state;          // "open", "acking" or "resolved"
  std::string first_seen_at;  // decimal Unix milliseconds
  std::string last_seen_at;   // decimal Unix milliseconds
  std::string acked_by;
  std::string note;
  std::uint64_t count = 1;

  bool operator==(const AlertRecord&) const = default;

  // The API form: twelve members (no rule_id, device_id or point_id); count a number, the rest
  // strings.
  nlohmann::json to_json() const;
};

}  // namespace brenvo::alarm
