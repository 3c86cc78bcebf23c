// The device and point write routes. Each route checks what needs no configuration first, then
// plans its change on a copy of the snapshot under the write lock (a pure step that gives the new
// configuration or a refusal), and commits through the write-API pipeline.
#include <fmt/format.h>

#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/router.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/mgmt/devices/writeapi_plan.hpp"

namespace brenvo::writeapi {

namespace asio = boost::asio;
using auth_jwt::Permission;
using mgmt::OpsAction;
using mgmt::Response;

namespace {

std::string path_param(const mgmt::Request& request, std::string_view name) {
  const std::string* value = request.param(name);
  return value == nullptr ? std::string() : std::string(text::trim(*value));
}

// Audits a refusal and answers it, or commits the planned configuration.
asio::awaitable<Response> commit_or_refuse(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                           OpsAction action, Planned planned) {
  if (!planned) {
    auto reply = co_await refuse(state, std::move(actor), action, std::move(planned.error().detail),
                                 std::move(planned.error().reply));
    co_return reply;
  }
  auto reply = co_await persist_and_reply(state, std::move(planned->config), std::move(actor), action,
                                          std::move(planned->summary), std::move(planned->device_id),
                                          std::move(planned->point_id));
  co_return reply;
}

// The pipeline's success reply with the new version carried over into a reply of the route's own.
Response deleted_reply(const Response& committed, nlohmann::json body) {
  if (committed.status != 200 || !committed.config_version) return committed;
  body["accepted"] = true;
  body["config_version"] = std::to_string(*committed.config_version);
  body["deleted"] = true;
  auto reply = mgmt::json_response(200, body);
  reply.config_version = committed.config_version;
  return reply;
}

}  // namespace



namespace {

// What the update routes' read steps keep for their plans: the path's ids beside the body.
struct DeviceChange {
  std::string id;
  DeviceUpdateBody body;
};
struct PointChange {
  std::string device_id;
  std::string point_id;
  PointUpdateBody body;
};

asio::awaitable<std::expected<rbac::Principal, Response>> authorize_device_write(std::shared_ptr<mgmt::MgmtState> state,
                                                                                const mgmt::Request& request,
                                                                                OpsAction action) {
  auto principal = co_await authorize(std::move(state), request, Permission::DeviceWrite, action);
  co_return principal;
}
asio::awaitable<std::expected<rbac::Principal, Response>> authorize_point_write(std::shared_ptr<mgmt::MgmtState> state,
                                                                               const mgmt::Request& request,
                                                                               OpsAction action) {
  auto principal = co_await authorize(std::move(state), request, Permission::PointWrite, action);
  co_return principal;
}

asio::awaitable<std::expected<DeviceCreateBody, Refusal>> read_device_creation(std::shared_ptr<mgmt::MgmtState>,
                                                                               const mgmt::Request& request) {
  co_return read_device_create(request.body);
}
asio::awaitable<std::expected<DeviceChange, Refusal>> read_device_change(std::shared_ptr<mgmt::MgmtState>,
                                                                         const mgmt::Request& request) {
  auto body = read_device_update(request.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return DeviceChange{path_param(request, "id"), std::move(*body)};
}
asio::awaitable<std::expected<PointCreateBody, Refusal>> read_point_creation(std::shared_ptr<mgmt::MgmtState>,
                                                                             const mgmt::Request& request) {
  co_return read_point_create(request.body);
}
asio::awaitable<std::expected<PointChange, Refusal>> read_point_change(std::shared_ptr<mgmt::MgmtState>,
                                                                       const mgmt::Request& request) {
  auto body = read_point_update(request.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return PointChange{path_param(request, "device_id"), path_param(request, "point_id"), std::move(*body)};
}

Planned plan_device_creation(const config::GatewayConfig& snapshot, DeviceCreateBody& body) {
  return plan_create_device(snapshot, body);
}
Planned plan_device_change(const config::GatewayConfig& snapshot, DeviceChange& change) {
  return plan_update_device(snapshot, change.id, change.body);
}
Planned plan_point_creation(const config::GatewayConfig& snapshot, PointCreateBody& body) {
  return plan_create_point(snapshot, body);
}
Planned plan_point_change(const config::GatewayConfig& snapshot, PointChange& change) {
  return plan_update_point(snapshot, change.device_id, change.point_id, change.body);
}

asio::awaitable<Response> commit_planned(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                         Commit planned) {
  auto reply = co_await persist_and_reply(state, std::move(planned.config), std::move(actor), action,
                                          std::move(planned.summary), std::move(planned.device_id),
                                          std::move(planned.point_id));
  co_return reply;
}

constexpr mgmt::WriteRoute<DeviceCreateBody, Commit> kCreateDevice{
    OpsAction::device_create, authorize_device_write, read_device_creation, plan_device_creation, refuse,
    commit_planned};
constexpr mgmt::WriteRoute<DeviceChange, Commit> kUpdateDevice{
    OpsAction::device_update, authorize_device_write, read_device_change, plan_device_change, refuse, commit_planned};
constexpr mgmt::WriteRoute<PointCreateBody, Commit> kCreatePoint{
    OpsAction::point_create, authorize_point_write, read_point_creation, plan_point_creation, refuse, commit_planned};
constexpr mgmt::WriteRoute<PointChange, Commit> kUpdatePoint{
    OpsAction::point_update, authorize_point_write, read_point_change, plan_point_change, refuse, commit_planned};

}  // namespace

asio::awaitable<Response> create_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kCreateDevice);
}

asio::awaitable<Response> update_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kUpdateDevice);
}

asio::awaitable<Response> create_point(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kCreatePoint);
}

asio::awaitable<Response> update_point(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kUpdatePoint);
}

asio::awaitable<Response> delete_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = OpsAction::device_delete;
  auto principal = co_await authorize(state, request, Permission::DeviceWrite, action);
  if (!principal) co_return std::move(principal.error());
  const std::string id = path_param(request, "id");
  const bool cascade = cascade_confirmed(request.query());
  auto body = co_await parse_danger_body(state, principal->sub, action, request.body);
  if (!body) co_return std::move(body.error());
  auto guard = co_await mgmt::config_write_lock();
  const auto snapshot = state->shared()->config_snapshot();
  std::size_t removed = 0;
  auto planned = plan_delete_device(*snapshot, id, cascade, body->reason, removed);
  auto committed = co_await commit_or_refuse(state, principal->sub, action, std::move(planned));
  co_return deleted_reply(committed, nlohmann::json{{"deleted_points", removed}, {"device_id", id}});
}



asio::awaitable<Response> delete_point(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = OpsAction::point_delete;
  auto principal = co_await authorize(state, request, Permission::PointWrite, action);
  if (!principal) co_return std::move(principal.error());
  const std::string device_id = path_param(request, "device_id");
  const std::string point_id = path_param(request, "point_id");
  auto body = co_await parse_danger_body(state, principal->sub, action, request.body);
  if (!body) co_return std::move(body.error());
  auto guard = co_await mgmt::config_write_lock();
  const auto snapshot = state->shared()->config_snapshot();
  auto planned = plan_delete_point(*snapshot, device_id, point_id, body->reason);
  auto committed = co_await commit_or_refuse(state, principal->sub, action, std::move(planned));
  co_return deleted_reply(committed, nlohmann::json{{"device_id", device_id}, {"point_id", point_id}});
}

}  // namespace brenvo::writeapi
