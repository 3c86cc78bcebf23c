// What an issued control batch answers and what is kept of it: per-command outcomes, the issue
// outcome, the stored batch record and the history line, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenvo::ctrl {

// What became of one command of a batch. Wire names "written", "unconfirmed" (sent and never
// answered, or answered that the device cannot tell: it may have been carried out), "refused" (the
// gateway or the device refused it: nothing of it was written) and "not_sent" (the batch stopped
// before it).
enum class CommandState : std::uint8_t { written, unconfirmed, refused, not_sent };

std::string_view wire_name(CommandState state);
std::optional<CommandState> parse_command_state(std::string_view wire);

// JSON members in this order: device_id, point_id, address, op, delivered, reason, outcome.
struct CommandOutcome {
  std::string device_id;
  std::optional<std::string> point_id;
  std::string address;  // the address actually written (or that would have been)
  std::string op;       // wire name
  bool delivered = false;  // written
  std::string reason;   // the write port's text for the written point ("ok"), else why not
  CommandState state = CommandState::written;
  std::string value = {};  // the value the command writes, as compact JSON text; "" where none was kept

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
  // "accepted"; "unconfirmed": the last command was sent and never answered (its outcome has
  // delivered false), so the device may have carried it out; the wire name of another failure
  // (such as "delivery_failed") for a batch stopped after commands were written; "claimed" for a
  // batch being written, or interrupted, whose outcome is not known.
  std::string status = "accepted";

  bool operator==(const ControlHistoryEntry&) const = default;
};

nlohmann::ordered_json to_json(const CommandOutcome& outcome);
nlohmann::ordered_json to_json(const IssueOutcome& outcome);
nlohmann::ordered_json to_json(const ControlHistoryEntry& entry);

}  // namespace brenvo::ctrl
