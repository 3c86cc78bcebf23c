// Data triggers as the data plane reaches them.
#include "daemon/control/data_trigger/control_port.hpp"

#include "daemon/control/writes/model.hpp"

namespace brenvo::control_data_trigger {

namespace asio = boost::asio;

DaemonError trigger_error(const ctrl::ControlError& error) {
  switch (error.kind) {
    case ctrl::ControlErrorKind::bad_request:
    case ctrl::ControlErrorKind::not_found:
    case ctrl::ControlErrorKind::unsupported:
      return DaemonError::config(error.to_string());
    case ctrl::ControlErrorKind::delivery_failed:
    case ctrl::ControlErrorKind::unconfirmed:
      return DaemonError::network(error.to_string());
    case ctrl::ControlErrorKind::internal:
      break;
  }
  return DaemonError::storage(error.to_string());
}

std::string written_point(std::string_view op, std::string_view address) {
  const auto parsed = ctrl::parse_op(op);
  if (parsed == ctrl::ControlOp::write_value || parsed == ctrl::ControlOp::publish_mqtt) return std::string(address);
  return {};
}

DataTriggerControl::DataTriggerControl(std::shared_ptr<ControlDataTriggerStore> store,
                                       std::shared_ptr<ctrl::ControlPlane> plane)
    : store_(std::move(store)), plane_(std::move(plane)) {}

std::vector<dataplane::DueTrigger> DataTriggerControl::due_triggers(std::string_view device_id,
                                                                    std::string_view point_id, std::int64_t now_ns) {
  std::vector<dataplane::DueTrigger> out;
  for (ControlDataTrigger& t : store_->due_triggers(device_id, point_id, now_ns)) {
    std::string written = written_point(t.op, t.address);
    out.push_back(dataplane::DueTrigger{std::move(t.id), std::move(t.name), std::move(t.device_id),
                                        std::move(written), std::move(t.op), std::move(t.address),
                                        std::move(t.value)});
  }
  return out;
}

asio::awaitable<std::expected<void, dataplane::TriggerFailure>> DataTriggerControl::issue(
    dataplane::TriggerRequest request, std::string actor) {
  using Failure = dataplane::TriggerFailure;
  ctrl::RawIssueRequest raw;
  for (dataplane::TriggerCommand& c : request.commands) {
    ctrl::RawCommand command;
    command.device_id = std::move(c.device_id);
    if (!c.point_id.empty()) command.point_id = std::move(c.point_id);
    command.address = std::move(c.address);
    command.op = std::move(c.op);
    command.value = std::move(c.value);
    raw.commands.push_back(std::move(command));
  }
  if (!request.idempotency_key.empty()) raw.idempotency_key = std::move(request.idempotency_key);
  if (!request.reason.empty()) raw.reason = std::move(request.reason);
  const std::string trigger = std::move(request.trigger_id);
  auto parsed = ctrl::parse_issue_request(raw);
  if (!parsed) {
    const bool fresh = store_->note_outcome(trigger, std::string(ctrl::wire_name(ctrl::ControlErrorKind::bad_request)),
                                            parsed.error());
    co_return std::unexpected(Failure{Failure::Step::parse, DaemonError::config(std::move(parsed.error())), !fresh});
  }
  parsed->own_key = true;
  auto issued = co_await plane_->issue(std::move(*parsed), std::move(actor));
  if (!issued) {
    const ctrl::ControlError& error = issued.error();
    const bool fresh = store_->note_outcome(trigger, std::string(ctrl::wire_name(error.kind)), error.message);
    co_return std::unexpected(Failure{Failure::Step::issue, trigger_error(error), !fresh});
  }
  store_->note_outcome(trigger, "ok", issued->duplicate ? "duplicate" : "dispatched");
  co_return std::expected<void, Failure>{};
}

}  // namespace brenvo::control_data_trigger
