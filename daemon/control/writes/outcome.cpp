// JSON forms of control outcomes, members in declaration order.
#include "daemon/control/writes/outcome.hpp"

namespace brenvo::ctrl {

namespace {
// An absent value becomes an explicit JSON null, so the member stays in the object instead of
// being dropped.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string_view wire_name(CommandState state) {
  switch (state) {
    case CommandState::written: return "written";
    case CommandState::unconfirmed: return "unconfirmed";
    case CommandState::refused: return "refused";
    case CommandState::not_sent: return "not_sent";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "refused";
}

// Matches exactly and by case against wire_name, so the spellings live in one place; a new state
// must also be added to this list or its name parses to nullopt.
std::optional<CommandState> parse_command_state(std::string_view wire) {
  for (const CommandState s : {CommandState::written, CommandState::unconfirmed, CommandState::refused,
                               CommandState::not_sent}) {
    if (wire == wire_name(s)) return s;
  }
  return std::nullopt;
}

// Members come out in the order they are assigned here. The command's value is not included.
nlohmann::ordered_json to_json(const CommandOutcome& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device_id"] = o.device_id;
  j["point_id"] = optional_text(o.point_id);
  j["address"] = o.address;
  j["op"] = o.op;
  j["delivered"] = o.delivered;
  j["reason"] = o.reason;
  j["outcome"] = wire_name(o.state);
  return j;
}

nlohmann::ordered_json to_json(const IssueOutcome& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["duplicate"] = o.duplicate;
  j["idempotency_key"] = optional_text(o.idempotency_key);
  // Starts as an array so that an outcome without commands gives [] and not null.
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (const auto& c : o.commands) commands.push_back(to_json(c));
  j["commands"] = std::move(commands);
  return j;
}

nlohmann::ordered_json to_json(const ControlHistoryEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["idempotency_key"] = e.idempotency_key;
  j["actor"] = e.actor;
  // Stays a string: nanosecond counts exceed 2^53, beyond which readers using doubles lose digits.
  j["submitted_at_ns"] = e.submitted_at_ns;
  j["reason"] = optional_text(e.reason);
  j["status"] = e.status;
  j["result"] = to_json(e.result);
  return j;
}

}  // namespace brenvo::ctrl
