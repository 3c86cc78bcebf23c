// Control issue, status and history over HTTP, on the control plane that start-up attached.
#include "daemon/mgmt/control/ctrl_api.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/driver/builtin/builtin.hpp"
#include "daemon/mgmt/core/device_records.hpp"
#include "daemon/southbound/connections.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/write_port.hpp"
#include "daemon/control/writes/service.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::control {

namespace {

// Issues device commands over HTTP, reports the state and history of the control plane, and holds
// the helpers for principals, permissions, error answers and audit records that control handlers
// use. A request to issue is authenticated, read, checked for permission and parsed before the
// plane gets it, and the outcome goes through the same JSON builders as the history rows.
// unsendable_command is separate from that path: it checks a command against a configuration and
// sends nothing. With no plane attached, issue answers an internal error, status says it is not
// mounted and history gives an empty list.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  // An absent text is sent as null, so the member is there either way. Both branches are spelled
  // as json because ?: needs a common type.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The value a command wrote, kept as JSON text; null where the ledger kept none (batches of
// earlier builds).
nlohmann::json command_value(std::string_view text) {
  if (text.empty()) return nullptr;
  auto parsed = json::parse_value(text);
  // Text that does not parse is shown as null too, so one bad row does not spoil the whole answer.
  // The stored text `12.5` comes out as a number, not as a string.
  return parsed ? nlohmann::json(std::move(*parsed)) : nlohmann::json(nullptr);
}

nlohmann::json commands_json(const std::vector<ctrl::CommandOutcome>& outcomes) {
  nlohmann::json commands = nlohmann::json::array();
  for (const ctrl::CommandOutcome& c : outcomes) {
    commands.push_back(nlohmann::json{{"address", c.address},
                                      {"delivered", c.delivered},
                                      {"device_id", c.device_id},
                                      {"op", c.op},
                                      {"outcome", ctrl::wire_name(c.state)},
                                      {"point_id", optional_text(c.point_id)},
                                      {"reason", c.reason},
                                      {"value", command_value(c.value)}});
  }
  return commands;
}

// A batch that reached its devices lists what became of each command beside the error.
nlohmann::json error_body(const ctrl::ControlError& error, std::string message) {
  // The message comes in apart from the error so that callers can extend it or move it out; this
  // function must not read error.message.
  nlohmann::json body{{"error", ctrl::wire_name(error.kind)}, {"message", std::move(message)}};
  if (!error.commands.empty()) body["commands"] = commands_json(error.commands);
  return body;
}

}  // namespace

Response control_error_response(ctrl::ControlError error) {
  const auto status = static_cast<unsigned>(ctrl::http_status(error.kind));
  // The message is moved out while the error is still passed by reference, which works because
  // error_body takes only the kind and the commands from it.
  return json_response(status, error_body(error, std::move(error.message)));
}

Response stored_error_response(ctrl::ControlError error, std::string_view key) {
  const auto status = static_cast<unsigned>(ctrl::http_status(error.kind));
  // Said so, as a replayed success says it: the same answer again could be taken for a second
  // attempt (an unconfirmed write sent twice), while nothing went to the device this time.
  nlohmann::json body = error_body(
      error, fmt::format("{} (the stored answer of idempotency_key `{}`: nothing was sent this time)", error.message, key));
  // The status stays that of the stored error, so a client that looks only at the code sees the
  // same result as the first time; this member marks the repeat.
  body["duplicate"] = true;
  return json_response(status, body);
}

// The status is 400 whatever the kind, and no commands are listed, as this answers requests
// refused before they reach the plane.
Response control_error_bad_request_response(const ctrl::ControlError& error, const mgmt::Request& request) {
  return json_response(400, nlohmann::json{{"error", ctrl::wire_name(error.kind)},
                                           {"message", cut_body_echoes(error.message, request.body)}});
}

namespace asio = boost::asio;
using auth_jwt::Permission;
using mgmt::Response;

namespace {

constexpr std::int64_t kDefaultHistoryLimit = 50;

// The control plane names a value it refuses as it was written: an array or an object of any size
// (texts are cut by cut_body_echoes).
std::string cut_value_echoes(std::string message, const ctrl::RawIssueRequest& body) {
  for (const ctrl::RawCommand& command : body.commands) {
    // Only arrays and objects are handled here; numbers and booleans are short anyway.
    if (!command.value.is_array() && !command.value.is_object()) continue;
    // The cut finds the value only where the message holds it exactly as json::dump writes it.
    message = cut_echoes(std::move(message), json::dump(command.value));
  }
  return message;
}

// `result` has the same form as the answer to a live issue, so a change to issue_outcome_json
// changes the history as well.
nlohmann::json history_row(const ctrl::ControlHistoryEntry& entry) {
  return nlohmann::json{{"actor", entry.actor},
                        {"idempotency_key", entry.idempotency_key},
                        {"reason", optional_text(entry.reason)},
                        {"result", issue_outcome_json(entry.result)},
                        {"status", entry.status},
                        {"submitted_at_ns", entry.submitted_at_ns}};
}

}  // namespace

nlohmann::json issue_outcome_json(const ctrl::IssueOutcome& outcome) {
  return nlohmann::json{{"commands", commands_json(outcome.commands)},
                        {"duplicate", outcome.duplicate},
                        {"idempotency_key", optional_text(outcome.idempotency_key)}};
}

namespace {

// The write metadata of a configured point, as the device plans give it to the control service.
southbound::PointWriteMeta configured_write_meta(const config::GatewayConfig& config, const config::PointConfig& point) {
  // Stays unset for a point of a protocol that is not HTTP.
  std::optional<std::uint32_t> http_index;
  if (southbound::is_http_protocol(point.protocol)) {
    std::vector<std::string_view> earlier;
    for (const config::PointConfig& p : config.points) {
      if (&p == &point) break;
      // Points of other devices, and points of this device that are not HTTP, do not advance the
      // index.
      if (p.device_id != point.device_id || !southbound::is_http_protocol(p.protocol)) continue;
      if (std::find(earlier.begin(), earlier.end(), p.point_id) == earlier.end()) earlier.push_back(p.point_id);
    }
    // The index counts from 0 over the distinct HTTP point ids of the device, in configuration
    // order. With ids a, b, a, c, the last one gets 2, because the repeated a is held once; the
    // second a is found at 0 and shares the index of the first.
    const auto at = std::find(earlier.begin(), earlier.end(), point.point_id);
    http_index = static_cast<std::uint32_t>(at - earlier.begin());
  }
  return southbound::PointWriteMeta{.protocol = point.protocol,
                                    .point_id = point.point_id,
                                    .data_type = point.data_type.value_or(""),
                                    .byte_order = point.byte_order.value_or(""),
                                    .http_index = http_index,
                                    .natural = southbound::natural_data_type(point.protocol, point.point_id),
                                    .derived = point.point_type == "derived"};
}

// The protocol a device is written with: its first point's, as its plan takes it, else its record's.
std::optional<std::string> written_protocol(const config::GatewayConfig& config, std::string_view device_id) {
  // The first point in configuration order decides, even where the device record says otherwise;
  // the record counts only for a device without points.
  for (const config::PointConfig& p : config.points) {
    if (p.device_id == device_id) return p.protocol;
  }
  for (const config::DeviceConfig& d : config.devices) {
    if (d.device_id == device_id) return d.protocol;
  }
  return std::nullopt;
}

// The write table's refusal of the operation at the device's protocol, if any.
std::optional<ctrl::ControlError> op_refusal(const config::GatewayConfig& config, std::string_view device_id,
                                             ctrl::ControlOp op) {
  const auto protocol = written_protocol(config, device_id);
  // A device with neither points nor a record is not refused here; the caller reports it with a
  // text of its own.
  if (!protocol) return std::nullopt;
  auto taken = southbound::check_write_op(device_id, *protocol, ctrl::write_op(op));
  if (taken) return std::nullopt;
  return ctrl::ControlError::bad_request(taken.error().message());
}

ctrl::ControlError unsendable(std::string message) { return ctrl::ControlError::bad_request(std::move(message)); }

}  // namespace

// Runs the checks from the outside in: operation, protocol, point or device, value, driver. The
// first refusal is returned, and none means that no check objected. `owner` appears only in the
// text about an unknown device, naming what the command belongs to.
std::optional<ctrl::ControlError> unsendable_command(const config::GatewayConfig& config,
                                                     const ctrl::RawCommand& command, std::string_view owner) {
  const auto op = ctrl::parse_op(command.op);
  if (!op) return unsendable(fmt::format("unsupported op {}", command.op));
  driver::WritePoint write_point;
  // For these two operations the address is the id of a configured point; for the others it is an
  // address on the device itself. The flag picks the checks below and the wording at the end.
  const bool to_point = op == ctrl::ControlOp::write_value || op == ctrl::ControlOp::publish_mqtt;
  // Comes before the point is looked up, so an operation the protocol does not take is named as
  // the reason even when the address is wrong as well.
  if (auto refused = op_refusal(config, command.device_id, *op)) return refused;
  if (to_point) {
    const auto point = std::find_if(config.points.begin(), config.points.end(), [&](const config::PointConfig& p) {
      return p.device_id == command.device_id && p.point_id == command.address;
    });
    if (point == config.points.end()) {
      return unsendable(fmt::format("address {} names no point of device {}: {} writes the point its address names",
                                    command.address, command.device_id, command.op));
    }
    const southbound::PointWriteMeta meta = configured_write_meta(config, *point);
    // Tested before the address is validated, so the reason given is the formula and not some
    // detail of the address.
    if (meta.derived) {
      return unsendable(fmt::format(
          "address {} names a derived point of device {}, computed by its formula: it cannot be written",
          command.address, command.device_id));
    }
    auto address = ctrl::validate_write_address(command.device_id, meta);
    if (!address) {
      return unsendable(fmt::format("address {} names a point of device {} that cannot be written: {}",
                                    command.address, command.device_id, address.error()));
    }
    // Set before the value is handled: the publish branch keeps this write point, and the other
    // one moves the address on into a new one.
    write_point.address = std::move(*address);
    if (op == ctrl::ControlOp::publish_mqtt) {
      // A publish carries the JSON text of the value as its bytes, with no encoding by data type:
      // true becomes the four bytes of `true`, and the text on becomes four bytes as well, its
      // quotes included.
      const std::string text = json::dump(command.value);
      write_point.value.assign(text.begin(), text.end());
    } else {
      auto encoded = ctrl::encode_point_value(meta, command.value);
      if (!encoded) {
        return unsendable(fmt::format("value {} cannot be written to point {} of device {}: {}",
                                      ctrl::json_text(command.value), command.address, command.device_id,
                                      encoded.error()));
      }
      // The members are given by position, so this list has to follow their order in
      // driver::WritePoint.
      write_point = driver::WritePoint{std::move(write_point.address), std::move(encoded->bytes),
                                       encoded->device_typed, encoded->declared, encoded->order, encoded->part};
    }
  } else {
    // Tested here because this branch looks up no point, and a lookup is what catches an unknown
    // device in the other one.
    if (!known_devices(config).contains(command.device_id)) {
      return unsendable(fmt::format("device_id {} names no device: {} writes to a device of the configuration",
                                    command.device_id, owner));
    }
    // A batch of one goes through the parser that issue uses, so the command is held to the same
    // rules here as when it is issued. front() below relies on that single command.
    ctrl::RawIssueRequest raw;
    raw.commands.push_back(command);
    auto parsed = ctrl::parse_issue_request(raw);
    if (!parsed) return unsendable(std::move(parsed.error()));
    // No write point came out of the parser, so there is nothing to hand to the driver's check.
    if (!parsed->commands.front().write_point) return std::nullopt;
    write_point = std::move(*parsed->commands.front().write_point);
  }
  // Refused by the device's driver before it connects, at every run.
  const auto protocol = written_protocol(config, command.device_id);
  if (!protocol) return std::nullopt;
  const southbound::DriverBinding* binding = driver::builtin_drivers()->find(southbound::protocol_word(*protocol));
  // A protocol without a built-in driver, or a driver without a check of its own, raises no
  // objection.
  if (binding == nullptr || !binding->check_write) return std::nullopt;
  if (auto checked = binding->check_write(write_point); !checked) {
    // The same driver error is worded in two ways, since the address is a point's id in one case
    // and a device address in the other.
    return unsendable(to_point ? fmt::format("address {} names a point of device {} that cannot be written: {}",
                                             command.address, command.device_id, checked.error().message())
                               : fmt::format("address {} cannot be written on device {}: {}", command.address,
                                             command.device_id, checked.error().message()));
  }
  return std::nullopt;
}

// Turns a failed authentication into a finished answer, which a handler returns as it is. It has
// to come before refuse_without, which needs the principal.
std::expected<rbac::Principal, Response> principal_of(const mgmt::Request& request, const mgmt::MgmtState& state) {
  auto principal = rbac::extract_principal(request, state);
  if (!principal) return std::unexpected(rbac::auth_error_response(principal.error()));
  return std::move(*principal);
}

std::optional<Response> refuse_without(const rbac::Principal& principal, Permission permission) {
  if (auto refusal = rbac::require(principal, permission)) return rbac::auth_error_response(*refusal);
  return std::nullopt;
}

// A missing id and an empty one both give an empty text; the caller cannot tell them apart.
std::string path_id(const mgmt::Request& request) {
  const std::string* id = request.param("id");
  return id == nullptr ? std::string() : *id;
}

std::uint64_t wall_now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which as an unsigned number would be huge: -1
  // would turn into 18446744073709551615. It is reported as 0 instead.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

Response store_failure(const DaemonError& error) { return mgmt::internal_error_response(error.to_string()); }

namespace {

// The shared path of both recorders below; `outcome` is "ok" or "failed". Errors are returned, not
// logged, so that each caller can log its own text.
asio::awaitable<Result<void>> record_change_as(std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request,
                                               std::string outcome, std::string detail) {
  auto principal = principal_of(request, *state);
  auto log = state->shared()->audit_log();
  // No audit log counts as success, so callers do not warn where nothing was meant to be recorded.
  if (!log) co_return Result<void>{};
  // A request without a valid principal is still recorded, with an empty actor, rather than lost.
  auto job = mgmt::kept_audit_job(std::move(log), principal ? principal->sub : std::string(),
                                  brenvo::audit::AuditEventType::config_change, std::move(outcome), std::move(detail));
  // The append may block on storage, so it runs as a blocking job while the coroutine waits. There
  // are two layers of result: the outer one says whether the job ran, the inner one whether the
  // record was written.
  auto appended =
      co_await async::spawn_blocking(std::move(job), async::JoinFailure::task(ErrorKind::StorageError, "audit append"));
  if (!appended) co_return std::unexpected(appended.error());
  co_return std::move(*appended);
}

}  // namespace

// Returns nothing, as the caller already has its error answer: a record that cannot be written is
// logged and does not replace that answer.
asio::awaitable<void> record_refused_change(std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request,
                                            std::string detail) {
  auto recorded = co_await record_change_as(std::move(state), request, "failed", std::move(detail));
  if (recorded) co_return;
  BRENVO_LOG_WARN("daemon::mgmt::control").field("error", recorded.error()).msg("control: refused change not recorded");
}

// For a change that is already made. Unlike a record written in the change's own transaction, a
// failure here cannot undo it and is only logged.
asio::awaitable<void> record_change(std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request,
                                    std::string detail) {
  auto recorded = co_await record_change_as(std::move(state), request, "ok", std::move(detail));
  if (recorded) co_return;
  BRENVO_LOG_WARN("daemon::mgmt::control").field("error", recorded.error()).msg("control: change not recorded");
}

// The body is read before the permission is tested, and both come before the plane is looked up; a
// command reaches the plane only after every refusal above it has been passed.
asio::awaitable<Response> issue(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = principal_of(request, *state);
  if (!principal) co_return std::move(principal.error());
  auto body = mgmt::read_json_body<ctrl::RawIssueRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_without(*principal, Permission::DeviceWrite)) co_return std::move(*refused);
  // Holding a share keeps the plane alive while the coroutine is suspended in plane->issue.
  const std::shared_ptr<ctrl::ControlPlane> plane = state->control_api();
  if (!plane) co_return mgmt::internal_error_response("control plane not assembled");
  auto parsed = ctrl::parse_issue_request(*body);
  if (!parsed) {
    // Whole arrays and objects are cut here, and texts from the body when the response is built.
    const auto error = ctrl::ControlError::bad_request(cut_value_echoes(std::move(parsed.error()), *body));
    co_return control::control_error_bad_request_response(error, request);
  }
  // Copied before the parsed request is moved into the plane; the answer to a stored error needs
  // the key afterwards.
  const std::optional<std::string> key = parsed->idempotency_key;
  auto outcome = co_await plane->issue(std::move(*parsed), principal->sub);
  if (!outcome) {
    ctrl::ControlError error = std::move(outcome.error());
    // A refusal names what it refuses by an excerpt, the outcomes of the batch's commands included.
    const auto cut = [&](std::string text) {
      return cut_body_echoes(cut_value_echoes(std::move(text), *body), request.body);
    };
    // Each text field that can repeat the request is replaced before either answer is built. A new
    // text field in CommandOutcome that echoes input has to be added to this list.
    error.message = cut(std::move(error.message));
    for (ctrl::CommandOutcome& c : error.commands) {
      c.device_id = cut(std::move(c.device_id));
      c.address = cut(std::move(c.address));
      if (c.point_id) c.point_id = cut(std::move(*c.point_id));
      c.reason = cut(std::move(c.reason));
    }
    // A stored error is an earlier attempt's result under the same key; without a key there is
    // nothing to name, and the plain error is sent.
    if (error.stored && key) co_return stored_error_response(std::move(error), *key);
    co_return control::control_error_response(std::move(error));
  }
  // A replayed success has status 200 as well; `duplicate` in the body tells it from a first one.
  co_return mgmt::json_response(200, issue_outcome_json(*outcome));
}

asio::awaitable<Response> status(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  const std::shared_ptr<ctrl::ControlPlane> plane = state->control_api();
  // No plane is a state to report here, not a failure, so the status is 200.
  if (!plane) co_return mgmt::json_response(200, nlohmann::json{{"idempotency", "none"}, {"mounted", false}});
  nlohmann::ordered_json body;
  // Tells whether a write port is there, not whether a plane is: a plane without a port reports
  // false too.
  body["mounted"] = plane->write_port().has_value();
  body["idempotency"] = plane->idempotency_mode();
  co_return mgmt::json_text_response(200, json::dump(body));
}

asio::awaitable<Response> history(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = principal_of(request, *state);
  if (!principal) co_return std::move(principal.error());
  auto query = mgmt::read_query(request);
  if (!query) co_return std::move(query.error());
  auto limit = mgmt::query_i64(*query, "limit");
  // A limit that cannot be read is refused, not replaced by the default.
  if (!limit) co_return std::move(limit.error());
  if (auto refused = refuse_without(*principal, Permission::AuditView)) co_return std::move(*refused);
  const std::shared_ptr<ctrl::ControlPlane> plane = state->control_api();
  // The same form as a history without entries, so clients need no special case.
  if (!plane) co_return mgmt::json_text_response(200, "[]");
  // An absent limit asks for 50; 0 and -5 both become 1, and anything above kHistoryMax is lowered
  // to it. The clamp has to come before the cast to size_t below, where a negative number would
  // become a huge one.
  const std::int64_t wanted = std::clamp<std::int64_t>(limit->value_or(kDefaultHistoryLimit), 1,
                                                       static_cast<std::int64_t>(ctrl::kHistoryMax));
  const auto entries = co_await plane->history(static_cast<std::size_t>(wanted));
  nlohmann::json rows = nlohmann::json::array();
  // Rows keep the order in which the plane returns them.
  for (const auto& entry : entries) rows.push_back(history_row(entry));
  co_return mgmt::json_response(200, rows);
}

}  // namespace brenvo::mgmt::control
