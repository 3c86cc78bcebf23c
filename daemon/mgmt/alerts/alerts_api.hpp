// The alarm routes of the management API: the alarm rules of the [alarms] section (list, replace
// the set, change one, delete one) and the raised alerts (list, acknowledge or resolve one).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::alerts {

// The acknowledge body; reason and confirm are read and have no effect.
struct AckBody {
  std::string state;
  std::string note;
  std::string reason;
  std::string confirm;
  bool operator==(const AckBody&) const = default;
};

inline constexpr std::string_view kAckShape = R"(object {state: "acking" | "resolved", note, reason?, confirm?})";

std::expected<AckBody, std::string> decode_ack_body(std::string_view body);

// GET /api/alerts/rules
boost::asio::awaitable<mgmt::Response> list_alarm_rules(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// PUT /api/alerts/rules
boost::asio::awaitable<mgmt::Response> replace_alarm_rules(std::shared_ptr<mgmt::MgmtState> state,
                                                           mgmt::Request& request);
// PUT /api/alerts/rules/:id
boost::asio::awaitable<mgmt::Response> update_alarm_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// DELETE /api/alerts/rules/:id
boost::asio::awaitable<mgmt::Response> delete_alarm_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/alerts
boost::asio::awaitable<mgmt::Response> list_alerts(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/alerts/:id/ack
boost::asio::awaitable<mgmt::Response> ack_alert(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::alerts
