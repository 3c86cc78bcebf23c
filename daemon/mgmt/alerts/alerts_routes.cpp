// The alert routes: the registry's records newest first, and an operator's acknowledgement or
// resolution of one of them. Alerts live in memory only; these routes change no configuration.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/alarm/registry.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/mgmt/alerts/alerts_api.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::alerts {

// Serves the raised alerts: one route lists the registry's snapshot, the other moves a single
// alert to "acking" or "resolved". Both check permission first, view for the list and write for
// the change. The change then decodes the body through the table below, checks the wanted state
// and the id, updates the registry and writes the audit record last, from the state the registry
// returned. Its refusals after authorization go through the shared device helpers with the actor
// and the action.
const record::Table<AckBody>& record_table(std::type_identity<AckBody>) {
  static const record::Table<AckBody> t{
      "AckBody",
      {record::field<&AckBody::state>("state"), record::field<&AckBody::note>("note"),
       record::field<&AckBody::reason>("reason"), record::field<&AckBody::confirm>("confirm")}};
  return t;
}

namespace {

constexpr std::size_t kAckNoteInDetail = 32;  // characters of the note an audit detail shows

mgmt::Response alert_not_found(std::string_view id) {
  return mgmt::not_found_response(fmt::format("alarm {} not found", Excerpt{id}));
}

}  // namespace

std::expected<AckBody, std::string> decode_ack_body(std::string_view body) {
  auto decoded = record::decode_json<AckBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

boost::asio::awaitable<mgmt::Response> list_alerts(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::DeviceView)) {
    co_return rbac::auth_error_response(*rejection);
  }
  nlohmann::json items = nlohmann::json::array();
  // Works on the registry's snapshot, so the reply is built from one reading of the alerts.
  for (const alarm::AlertRecord& record : state->shared()->alert_registry()->snapshot()) {
    items.push_back(record.to_json());
  }
  // Counted before `items` is moved into the reply. The total is sent as text: three alerts give
  // "3".
  const std::size_t total = items.size();
  co_return mgmt::json_response(200, nlohmann::json{{"items", std::move(items)},
                                                    {"reason", ""},
                                                    {"source", "ok"},
                                                    {"total", std::to_string(total)}});
}

boost::asio::awaitable<mgmt::Response> ack_alert(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::alarm_ack;
  auto principal = co_await devices::authorize(state, request, auth_jwt::Permission::DeviceWrite, action);
  if (!principal) co_return std::move(principal.error());
  const std::string& actor = principal->sub;
  auto body = decode_ack_body(request.body);
  if (!body) co_return co_await devices::refuse_malformed_body(state, actor, action, body.error(), kAckShape);
  // A view into `body`, which stays in the coroutine's frame across the awaits below; `note`
  // depends on it in the same way.
  const std::string_view wanted = text::trim(body->state);
  if (wanted != alarm::kStateAcking && wanted != alarm::kStateResolved) {
    std::string reason = fmt::format("unknown alarm state {}", Excerpt{wanted});
    co_return co_await devices::refuse(state, actor, action, reason,
                                        mgmt::validation_failed_response("state", reason, R"("acking" | "resolved")"));
  }
  const std::string_view note = text::trim(body->note);
  // A missing path parameter becomes the empty id and goes through the same lookup as a given one.
  const std::string id = request.param("id") ? *request.param("id") : std::string();

  const auto& registry = state->shared()->alert_registry();
  // Looked up before the change so that an unknown id gets its own refusal, distinct from a record
  // that disappears afterwards.
  if (!registry->get(id)) co_return co_await devices::refuse(state, actor, action, devices::unknown_id("alarm", id));
  // The cap of the registry can push the record out between the two calls.
  auto updated = registry->set_state(id, wanted, actor, note);
  if (!updated) {
    co_return co_await devices::refuse(
        state, actor, action, fmt::format("alarm {} vanished before the state change", Excerpt{id}),
        alert_not_found(id));
  }
  // An acknowledgement of an alarm that had cleared leaves it resolved: the record says so.
  const bool cleared = wanted == alarm::kStateAcking && updated->state == alarm::kStateResolved;
  // The detail shows the state the record ended in, not the one asked for: "acking" on a cleared
  // alarm is logged as "-> resolved (acknowledged after it cleared)". The registry was given the
  // whole trimmed note; the audit detail keeps its first 32 characters, so a note of 40 loses 8
  // here.
  co_await mgmt::write_audit_record(
      state, actor, action, true, "accepted",
      fmt::format("alarm {} -> {}{} (note={})", id, updated->state, cleared ? " (acknowledged after it cleared)" : "",
                  text::Quoted{text::prefix_scalars(note, kAckNoteInDetail)}));
  co_return mgmt::json_response(200, nlohmann::json{{"alarm", updated->to_json()}, {"ok", true}});
}

}  // namespace brenvo::mgmt::alerts
