// The device and point write routes. Each route checks what needs no configuration first, then
// plans its change on a copy of the snapshot under the write lock (a pure step that gives the new
// configuration or a refusal), and commits through the write-API pipeline.
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/core/device_records.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/router.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/mgmt/devices/writeapi_plan.hpp"

namespace brenvo::mgmt::devices {

namespace asio = boost::asio;
using auth_jwt::Permission;
using mgmt::OpsAction;
using mgmt::Response;

namespace {

// A missing parameter and one made of blanks both come out as an empty string, so the plans get a
// plain id and need no null check. The trimmed text is copied, so the id does not depend on the
// request's buffers.
std::string path_param(const mgmt::Request& request, std::string_view name) {
  const std::string* value = request.param(name);
  return value == nullptr ? std::string() : std::string(text::trim(*value));
}

// The pipeline's success reply with the new version carried over into a reply of the route's own.
Response deleted_reply(const Response& committed, nlohmann::json body) {
  // Anything but a 200 that carries a version goes back untouched, so a commit that failed keeps
  // its own status and body and is not dressed up as a deletion.
  if (committed.status != 200 || !committed.config_version) return committed;
  body["accepted"] = true;
  // The body gives the version as text, the reply's own field as a value: version 12 is "12" here
  // and 12 in config_version.
  body["config_version"] = std::to_string(*committed.config_version);
  body["deleted"] = true;
  auto reply = mgmt::json_response(200, body);
  // json_response builds a fresh reply that knows nothing of the commit, so the version has to be
  // set on it again or it would be lost outside the body.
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

// Binds the device routes to one permission and gives the step the shape that a WriteRoute takes.
// The error side is a reply ready to be sent, not a Refusal as in the later steps.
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

// The read steps leave the state unnamed: they work from the request alone, so a malformed body is
// refused before any configuration is looked at.
asio::awaitable<std::expected<DeviceCreateBody, Refusal>> read_device_creation(std::shared_ptr<mgmt::MgmtState>,
                                                                               const mgmt::Request& request) {
  co_return read_device_create(request.body);
}
asio::awaitable<std::expected<DeviceChange, Refusal>> read_device_change(std::shared_ptr<mgmt::MgmtState>,
                                                                         const mgmt::Request& request) {
  // The body comes first, so a bad one is refused whatever ids the path holds. The ids are only
  // copied here; whether they exist is for the plan to find out.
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
// A device's change, and the protocol it had where the change gives it another: its schedules and
// data triggers were checked against that one.
struct DeviceRework {
  // The planned configuration with its summary and ids, not yet stored. It stays whole until
  // commit_device_change hands it on, because the refusal there still reads the id and the new
  // protocol from it.
  Commit commit;
  std::optional<std::string> left_protocol;
};
// Plans the update, then compares the device's protocol before and after it. A change from
// protocol a to b leaves a in left_protocol; a change of other fields leaves it empty, and
// commit_device_change then skips the lookup of schedules and data triggers.
std::expected<DeviceRework, Refusal> plan_device_change(const config::GatewayConfig& snapshot, DeviceChange& change) {
  auto planned = plan_update_device(snapshot, change.id, change.body);
  if (!planned) return std::unexpected(std::move(planned.error()));
  auto was = device_protocol(snapshot, change.id);
  // Has to run before the return below, which moves the planned configuration away.
  if (was == device_protocol(planned->config, change.id)) was.reset();
  return DeviceRework{std::move(*planned), std::move(was)};
}
Planned plan_point_creation(const config::GatewayConfig& snapshot, PointCreateBody& body) {
  return plan_create_point(snapshot, body);
}
Planned plan_point_change(const config::GatewayConfig& snapshot, PointChange& change) {
  return plan_update_point(snapshot, change.device_id, change.point_id, change.body);
}

// The last step of every route here. Device creation and the point create and update routes use it
// directly; commit_deletion and commit_device_change call it once their own checks have passed.
asio::awaitable<Response> commit_planned(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                         Commit planned) {
  // The plan's parts are moved out, so planned is spent after this call. The state is not moved,
  // so this coroutine holds on to it until the reply is there.
  auto reply = co_await persist_and_reply(state, std::move(planned.config), std::move(actor), action,
                                          std::move(planned.summary), std::move(planned.device_id),
                                          std::move(planned.point_id));
  co_return reply;
}

// The delete routes: the path's ids, the cascade flag and the confirmation body; the plan keeps
// what the reply names beside the commit.
struct DeviceRemoval {
  std::string id;
  bool cascade = false;
  DangerTrio body;
};
struct PointRemoval {
  std::string device_id;
  std::string point_id;
  DangerTrio body;
};
// What a deletion's plan hands to commit_deletion. It is not always meant to be committed: with
// held_points above zero the commit is the cascaded plan, made only to count the points, and
// commit_deletion refuses before it gets that far.
struct Deletion {
  Commit commit;
  // The fields that belong to this deletion alone; commit_deletion adds the removed records and
  // deleted_reply the version and flags.
  nlohmann::json reply;
  // A device's deletion: its schedules and data triggers go with it, with the cascade only.
  std::optional<DeviceRemoval> device = std::nullopt;
  // Without the cascade: the points that hold the device back, named with its records in one refusal.
  std::size_t held_points = 0;
};

asio::awaitable<std::expected<DeviceRemoval, Refusal>> read_device_removal(std::shared_ptr<mgmt::MgmtState>,
                                                                           const mgmt::Request& request) {
  // The cascade is confirmed in the query string and the reason in the body, so both have to be
  // read to make one removal.
  const bool cascade = cascade_confirmed(request.query());
  auto body = read_danger_body(request.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return DeviceRemoval{path_param(request, "id"), cascade, std::move(*body)};
}
asio::awaitable<std::expected<PointRemoval, Refusal>> read_point_removal(std::shared_ptr<mgmt::MgmtState>,
                                                                         const mgmt::Request& request) {
  auto body = read_danger_body(request.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return PointRemoval{path_param(request, "device_id"), path_param(request, "point_id"), std::move(*body)};
}

// Tries the deletion as asked, and where that is refused without the cascade, tries again with it
// to learn whether points are the cause. A device with 3 points and no cascade is refused first,
// then counted by the second plan, and comes back as a Deletion with held_points 3. The refusal
// itself is left to commit_deletion, which can look up the schedules and data triggers.
std::expected<Deletion, Refusal> plan_device_removal(const config::GatewayConfig& snapshot, DeviceRemoval& removal) {
  std::size_t removed = 0;
  auto planned = plan_delete_device(snapshot, removal.id, removal.cascade, removal.body.reason, removed);
  if (planned) {
    // The removal goes along even when no point stands in the way: schedules and data triggers may
    // still hold the device back, and the commit step needs the id and the cascade flag to tell.
    return Deletion{std::move(*planned), nlohmann::json{{"deleted_points", removed}, {"device_id", removal.id}},
                    removal};
  }
  // With the cascade already confirmed, points cannot be the reason, so a second plan would tell
  // nothing new.
  if (removal.cascade) return std::unexpected(std::move(planned.error()));
  // Held back by its points: refused once its schedules and data triggers are looked up too, so
  // that the refusal names all the cascade would remove. Refused for another reason: as it is.
  std::size_t points = 0;
  // A trial only: the snapshot is const and the plan works on a copy, so asking for the cascade
  // here removes nothing.
  auto cascaded = plan_delete_device(snapshot, removal.id, true, removal.body.reason, points);
  // If the cascade fails too, or would remove no points, something else is wrong. The first
  // refusal is the one given, since it answers the request as it was sent.
  if (!cascaded || points == 0) return std::unexpected(std::move(planned.error()));
  return Deletion{std::move(*cascaded), nlohmann::json::object(), removal, points};
}
// Leaves the Deletion's device empty, so that commit_deletion goes straight to the commit without
// a lookup of records.
std::expected<Deletion, Refusal> plan_point_removal(const config::GatewayConfig& snapshot, PointRemoval& removal) {
  auto planned = plan_delete_point(snapshot, removal.device_id, removal.point_id, removal.body.reason);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return Deletion{std::move(*planned),
                  nlohmann::json{{"device_id", removal.device_id}, {"point_id", removal.point_id}}};
}

// The closure owns its copies of the stores and the id, because it runs as a blocking job outside
// the coroutine and must not refer to anything in the coroutine's frame.
std::function<mgmt::DeviceRecords()> device_records_job(mgmt::RecordStores stores, std::string device_id) {
  return [stores = std::move(stores), device_id = std::move(device_id)] { return mgmt::records_of(stores, device_id); };
}

// A device with points, and maybe schedules and data triggers, deleted without the cascade: one
// refusal names all that the cascade would remove.
mgmt::Response device_points_refusal(const std::string& id, std::size_t points, const mgmt::DeviceRecords& records) {
  // With no records the reply leaves out the data_triggers and schedules fields altogether, and
  // the hint speaks of points alone. The error code is device_has_points in both forms, so a
  // client can test for one value.
  if (records.empty()) {
    return mgmt::json_response(
        400, nlohmann::json{{"allowed", "true | false (default false)"},
                            {"error", "device_has_points"},
                            {"field", "cascade"},
                            {"hint", "pass ?cascade=true to delete the device together with all its points"},
                            {"message", fmt::format("device {} still has {} point(s); deletion refused (fail-closed)",
                                                    Excerpt{id}, points)}});
  }
  return mgmt::json_response(
      400, nlohmann::json{{"allowed", "true | false (default false)"},
                          {"data_triggers", mgmt::records_json(records.data_triggers)},
                          {"error", "device_has_points"},
                          {"field", "cascade"},
                          {"hint", "pass ?cascade=true to delete the device together with all its points, "
                                   "schedules and data triggers"},
                          {"message", fmt::format("device {} still has {} point(s), {} schedule(s) and {} data "
                                                  "trigger(s) that write to it ({}); deletion refused (fail-closed)",
                                                  Excerpt{id}, points, records.schedules.size(),
                                                  records.data_triggers.size(), mgmt::describe(records))},
                          {"schedules", mgmt::records_json(records.schedules)}});
}

// Schedules and data triggers write to the device by its id: without the cascade they hold the
// device back, as its points do, so that none is removed unseen.
mgmt::Response device_records_refusal(const std::string& id, const mgmt::DeviceRecords& records) {
  // Has its own error code, as no points are involved: commit_deletion comes here only after the
  // case of held points is done with.
  return mgmt::json_response(
      400, nlohmann::json{{"allowed", "true | false (default false)"},
                          {"data_triggers", mgmt::records_json(records.data_triggers)},
                          {"error", "device_has_control_records"},
                          {"field", "cascade"},
                          {"hint", "pass ?cascade=true to delete the device together with its schedules and data "
                                   "triggers"},
                          {"message", fmt::format("device {} still has {} schedule(s) and {} data trigger(s) that "
                                                  "write to it ({}); deletion refused (fail-closed)",
                                                  Excerpt{id}, records.schedules.size(), records.data_triggers.size(),
                                                  mgmt::describe(records))},
                          {"schedules", mgmt::records_json(records.schedules)}});
}

// Under the write lock, which every change of schedules and data triggers takes as well: the
// records named are those the commit removes.
asio::awaitable<Response> commit_deletion(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                          OpsAction action, Deletion deletion) {
  // Stays empty for a point's deletion, so the reply then gets no record fields.
  mgmt::DeviceRecords records;
  if (deletion.device) {
    // Reading the stores may block, so it is done as a blocking job and awaited, and the other
    // coroutines can run meanwhile.
    auto found = co_await async::spawn_blocking(device_records_job(mgmt::record_stores(*state), deletion.device->id),
                                                async::JoinFailure::task(ErrorKind::StorageError, "device records"));
    // A failed lookup ends the route before the commit. Going on with an empty list would delete
    // the device as if nothing wrote to it.
    if (!found) co_return mgmt::internal_error_response(found.error().to_string());
    records = std::move(*found);
    // Must come before the commit below: the commit held here is the cascaded one, and letting it
    // through would delete the points without the confirmation.
    if (deletion.held_points > 0) {
      const std::string& id = deletion.device->id;
      const std::size_t n = deletion.held_points;
      std::string detail =
          records.empty()
              ? fmt::format("device {} still has {} point(s); cascade not confirmed", Excerpt{id}, n)
              : fmt::format("device {} still has {} point(s), {} schedule(s) and {} data trigger(s); cascade not "
                            "confirmed",
                            Excerpt{id}, n, records.schedules.size(), records.data_triggers.size());
      auto reply = co_await refuse(std::move(state), std::move(actor), action, std::move(detail),
                                   device_points_refusal(id, n, records));
      co_return reply;
    }
    // No points, but records that write to the device. With 2 schedules and no cascade the
    // deletion is refused here; with the cascade it goes on and the 2 schedules are named in the
    // reply.
    if (!records.empty() && !deletion.device->cascade) {
      const std::string& id = deletion.device->id;
      auto reply = co_await refuse(std::move(state), std::move(actor), action,
                                   fmt::format("device {} still has {} schedule(s) and {} data trigger(s); cascade "
                                               "not confirmed",
                                               Excerpt{id}, records.schedules.size(), records.data_triggers.size()),
                                   device_records_refusal(id, records));
      co_return reply;
    }
  }
  // Only the commit is moved out of the deletion; its reply is still filled in and used below.
  auto committed = co_await commit_planned(std::move(state), std::move(actor), action, std::move(deletion.commit));
  // Each field is there only when it has something to name: 2 schedules and no data triggers give
  // deleted_schedules alone. If the commit failed, deleted_reply drops these fields with the rest
  // of the body.
  if (!records.schedules.empty()) deletion.reply["deleted_schedules"] = mgmt::records_json(records.schedules);
  if (!records.data_triggers.empty()) {
    deletion.reply["deleted_data_triggers"] = mgmt::records_json(records.data_triggers);
  }
  co_return deleted_reply(committed, std::move(deletion.reply));
}

// The steps stand in the order authorize, read, plan, refuse, commit. The two template arguments
// join them: the read step gives the first type, the plan takes that by reference and gives the
// second, and the commit step consumes it. A new step has to keep to these types.
constexpr mgmt::WriteRoute<DeviceRemoval, Deletion> kDeleteDevice{
    OpsAction::device_delete, authorize_device_write, read_device_removal, plan_device_removal, refuse,
    commit_deletion};
// Shares commit_deletion with the device route; the empty device in its plan is what tells the two
// apart.
constexpr mgmt::WriteRoute<PointRemoval, Deletion> kDeletePoint{
    OpsAction::point_delete, authorize_point_write, read_point_removal, plan_point_removal, refuse, commit_deletion};

// The plan gives a bare Commit, with nothing to look up between plan and commit, so commit_planned
// serves as the commit step itself.
constexpr mgmt::WriteRoute<DeviceCreateBody, Commit> kCreateDevice{
    OpsAction::device_create, authorize_device_write, read_device_creation, plan_device_creation, refuse,
    commit_planned};
// Schedules and data triggers that write to a device hold its protocol as its points do: written
// as another, every run of theirs would fail.
mgmt::Response records_protocol_refusal(const std::string& id, const std::string& protocol, const std::string& asked,
                                        const mgmt::DeviceRecords& records) {
  // Here protocol is the one the device has now and asked the one the request wants. Both are
  // strings, so the compiler would not notice them swapped. The old protocol is also offered as
  // the accepted value, since keeping it is what lets the update through.
  return mgmt::validation_failed_response(
      "protocol",
      fmt::format("device {} has {} schedule(s) and {} data trigger(s) that write to it as protocol {} ({}); it cannot "
                  "be written as {} while they are there",
                  Excerpt{id}, records.schedules.size(), records.data_triggers.size(), Excerpt{protocol},
                  mgmt::describe(records), Excerpt{asked}),
      fmt::format("{} (the protocol they write with); delete them first to change it", protocol));
}

// Under the write lock, as every change of schedules and data triggers is.
asio::awaitable<Response> commit_device_change(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                               OpsAction action, DeviceRework rework) {
  // Only a change of protocol can break the records, so other updates cost no lookup.
  if (rework.left_protocol) {
    // Refers into rework.commit, which is therefore moved only at the end, when the id is no
    // longer needed.
    const std::string& id = rework.commit.device_id;
    auto found = co_await async::spawn_blocking(device_records_job(mgmt::record_stores(*state), id),
                                                async::JoinFailure::task(ErrorKind::StorageError, "device records"));
    // Without the list nobody can tell whether a record depends on the old protocol, so the change
    // is not committed.
    if (!found) co_return mgmt::internal_error_response(found.error().to_string());
    if (!found->empty()) {
      // Taken from the planned configuration, not from the request: it is the protocol that the
      // commit would really store.
      const std::string asked = device_protocol(rework.commit.config, id).value_or("");
      std::string detail = fmt::format("device {} has {} schedule(s) and {} data trigger(s) that write to it as "
                                       "protocol {}",
                                       Excerpt{id}, found->schedules.size(), found->data_triggers.size(),
                                       Excerpt{*rework.left_protocol});
      Response refusal = records_protocol_refusal(id, *rework.left_protocol, asked, *found);
      auto reply = co_await refuse(std::move(state), std::move(actor), action, std::move(detail), std::move(refusal));
      co_return reply;
    }
  }
  // Reached when the protocol stays as it was, or when no schedule or data trigger writes to the
  // device.
  auto reply = co_await commit_planned(std::move(state), std::move(actor), action, std::move(rework.commit));
  co_return reply;
}

// The one update route with a commit step of its own, because the check of the records needs the
// stores, which the pure plan does not see.
constexpr mgmt::WriteRoute<DeviceChange, DeviceRework> kUpdateDevice{
    OpsAction::device_update, authorize_device_write, read_device_change, plan_device_change, refuse,
    commit_device_change};
constexpr mgmt::WriteRoute<PointCreateBody, Commit> kCreatePoint{
    OpsAction::point_create, authorize_point_write, read_point_creation, plan_point_creation, refuse, commit_planned};
constexpr mgmt::WriteRoute<PointChange, Commit> kUpdatePoint{
    OpsAction::point_update, authorize_point_write, read_point_change, plan_point_change, refuse, commit_planned};

}  // namespace

// Not a coroutine itself: it passes on the awaitable of run_write, so the caller has to keep the
// request alive until that has finished. The route constant has static lifetime and may be
// referred to after this function returns.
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

// The longest path of these routes: the plan may come back as a trial cascade, and commit_deletion
// then decides between two refusals and the commit.
asio::awaitable<Response> delete_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeleteDevice);
}

asio::awaitable<Response> delete_point(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeletePoint);
}

}  // namespace brenvo::mgmt::devices
