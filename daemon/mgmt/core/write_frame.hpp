// The one frame of a configuration write: authorize → read and parse the body → take the write
// lock → snapshot → validate (references included) and plan on a copy → commit → audit →
// announce. A route gives its steps; the order is the frame's, so no route can check a reference
// against a configuration other than the one its change is made to.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt {

// A refused request: what the journal and the audit log record, and the reply.
struct Refusal {
  std::string detail;
  Response reply;
};

// A change that would carry a device's one connection to an endpoint the change does not name: a
// point stored naming another endpoint than its device's, become the device's first (its carrier
// deleted, left out of a points file or of a backup, or the device's own endpoint cleared). Refused
// (400 `endpoint`), `edit` saying what would do it ("deleting point \"40001\""); only `device_id`
// looked at when given, else every device.
std::optional<Refusal> connection_move_refusal(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                               std::string_view edit,
                                               std::optional<std::string_view> device_id = std::nullopt);

// An update body that names nothing to change (only members its route does not declare, or none
// at all): refused, so that a misspelt member or an empty body is never answered "accepted" with a
// new version and nothing changed.
inline Refusal undeclared_members_refusal(const UndeclaredMembers& refused) {
  return Refusal{"update body " + refused.reason, undeclared_members_response(refused)};
}
inline Refusal unknown_create_members_refusal(const UndeclaredMembers& refused) {
  return Refusal{"create body " + refused.reason, undeclared_members_response(refused)};
}

// A change planned on a copy of the snapshot: the configuration to store, and what its record says.
struct WritePlan {
  config::GatewayConfig next;
  std::string detail;
};

// A route's steps. Plain functions, not closures: the frame is a coroutine, and each step's
// arguments are the only state it has. `Plan` is what the plan hands the commit: the new
// configuration and whatever the route's reply describes. `Refused` is what its refusing steps
// hand the refusal step.
template <class Body, class Plan = WritePlan, class Refused = Refusal>
struct WriteRoute {
  OpsAction action;
  // The principal, or the finished 401/403 reply (the denial already recorded).
  boost::asio::awaitable<std::expected<rbac::Principal, Response>> (*authorize)(std::shared_ptr<MgmtState>,
                                                                               const Request&, OpsAction);
  // The request alone, without the configuration: the body, or its refusal. Slow work that needs
  // no configuration (a password hash) is done here, never under the lock.
  boost::asio::awaitable<std::expected<Body, Refused>> (*read)(std::shared_ptr<MgmtState>,
                                                                         const Request&);
  // Under the lock, against the snapshot taken under it: every reference checked and the change
  // made on a copy. Pure.
  std::expected<Plan, Refused> (*plan)(const config::GatewayConfig& snapshot, Body& body);
  // Records a refusal and hands its reply back.
  boost::asio::awaitable<Response> (*refuse)(std::shared_ptr<MgmtState>, std::string actor, OpsAction,
                                             Refused);
  // Stores, records and announces the plan (still under the lock): the reply.
  boost::asio::awaitable<Response> (*commit)(std::shared_ptr<MgmtState>, std::string actor, OpsAction, Plan);
};

template <class Body, class Plan, class Refused>
boost::asio::awaitable<Response> run_write(std::shared_ptr<MgmtState> state, const Request& request,
                                           const WriteRoute<Body, Plan, Refused>& route) {
  auto principal = co_await route.authorize(state, request, route.action);
  if (!principal) co_return std::move(principal.error());
  std::string actor = principal->sub;
  auto body = co_await route.read(state, request);
  if (!body) {
    auto reply = co_await route.refuse(state, std::move(actor), route.action, std::move(body.error()));
    co_return reply;
  }
  auto guard = co_await config_write_lock();
  const auto snapshot = state->shared()->config_snapshot();
  auto planned = route.plan(*snapshot, *body);
  if (!planned) {
    auto reply = co_await route.refuse(state, std::move(actor), route.action, std::move(planned.error()));
    co_return reply;
  }
  auto reply = co_await route.commit(state, std::move(actor), route.action, std::move(*planned));
  co_return reply;
}

}  // namespace brenvo::mgmt
