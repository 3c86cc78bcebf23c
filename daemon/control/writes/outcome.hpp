// What an issued control batch answers and what is kept of it: per-command outcomes, the issue
// outcome, the stored batch record and the history line, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenvo::ctrl {

// JSON members in this order: device_id, point_id, address, op, delivered, reason.
struct CommandOutcome {
  std::string device_id;
  std::optional<std::string> point_id;
  std::string address;  // the address actually written
  std::string op;       // wire name
  bool delivered = false;
  std::string reason;   // the write port's text for the written point ("ok")

  bool operator==(const CommandOutcome&) const = default;
};

// JSON members in this order: duplicate, idempotency_key, commands.
struct IssueOutcome {
  bool duplicate = false;
  std::optional<std::string> idempotency_key;
  std::vector<CommandOutcome> commands;

  bool operator==(const IssueOutcome&) const = default;
};

struct BatchRecord {
  std::string actor;
  std::optional<std::string> reason;  // trimmed, none when blank
  std::uint64_t submitted_at_ns = 0;
  IssueOutcome outcome;

  bool operator==(const BatchRecord&) const = default;
};

// One line of the control history. JSON members in this order: idempotency_key, actor,
// submitted_at_ns (decimal text), reason, status, result.
struct ControlHistoryEntry {
  std::string idempotency_key;
  std::string actor;
  std::string submitted_at_ns;
  IssueOutcome result;
  std::optional<std::string> reason;
  // "accepted", or "unconfirmed": the last command was sent and never answered (its outcome has
  // delivered false), so the device may have carried it out.
  std::string status = "accepted";

  bool operator==(const ControlHistoryEntry&) const = default;
};

nlohmann::ordered_json to_json(const CommandOutcome& outcome);
nlohmann::ordered_json to_json(const IssueOutcome& outcome);
nlohmann::ordered_json to_json(const ControlHistoryEntry& entry);

}  // namespace brenvo::ctrl
