// Control schedules over HTTP: the schedule store's routes and run now through the control plane.
#include "daemon/mgmt/control/schedule_api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/control/writes/service.hpp"
#include "daemon/mgmt/control/ctrl_api.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::control_schedule {

// Serves the HTTP routes of the stored control schedules and sends one schedule's command at once
// on request. A handler first takes the road, which gives it the caller, the store and the shared
// daemon state, or a finished refusal to return. Store calls then run as closures on the blocking
// pool. A create or change body is checked twice, first by itself and then, under the
// configuration write lock, against the committed configuration; the lock is let go once the store
// has answered. Changes and failed saves are recorded before the reply, while a manual run
// rebuilds an issue request from the stored row for the control plane.
const record::Table<ControlScheduleConfig>& record_table(std::type_identity<ControlScheduleConfig>) {
  // Only point_id and enabled may be left out. Unknown::Skip passes over members the table does
  // not name, so this table alone would not notice a misspelt one; road looks for those before it
  // decodes.
  static const record::Table<ControlScheduleConfig> t{
      "ControlScheduleConfig",
      {
          record::field<&ControlScheduleConfig::name>("name").required(),
          record::field<&ControlScheduleConfig::device_id>("device_id").required(),
          record::field<&ControlScheduleConfig::point_id>("point_id"),
          record::field<&ControlScheduleConfig::address>("address").required(),
          record::field<&ControlScheduleConfig::op>("op").required(),
          record::field<&ControlScheduleConfig::value>("value").required(),
          record::field<&ControlScheduleConfig::every_seconds>("every_seconds").required(),
          record::field<&ControlScheduleConfig::enabled>("enabled"),
      },
      record::Unknown::Skip,
      record::Positional::Lenient};
  return t;
}

}  // namespace brenvo::control_schedule

namespace brenvo::mgmt::control::schedule_api {

// The member is required because the struct defaults to false: without that, an empty object would
// read as a request to switch the schedule off.
const record::Table<ScheduleEnableBody>& record_table(std::type_identity<ScheduleEnableBody>) {
  static const record::Table<ScheduleEnableBody> t{
      "ScheduleEnableBody", {record::field<&ScheduleEnableBody::enabled>("enabled").required()}};
  return t;
}

namespace asio = boost::asio;
using auth_jwt::Permission;
using control_schedule::ControlSchedule;
using control_schedule::ControlScheduleConfig;
using control_schedule::ControlScheduleStore;
using control::on_store;
using mgmt::Response;

namespace {

constexpr std::string_view kScheduleNotFound = "schedule not found";
using StorePtr = std::shared_ptr<ControlScheduleStore>;

// Jobs for the blocking pool, built outside the coroutines that await them.
std::function<std::vector<ControlSchedule>()> list_job(StorePtr store) {
  // The closure owns a share of the store, so the store outlives the job even if its other holders
  // let go while the job waits for a thread. The other job builders do the same.
  return [store = std::move(store)] { return store->list(); };
}
std::function<std::optional<ControlSchedule>()> get_job(StorePtr store, std::string id) {
  return [store = std::move(store), id = std::move(id)] { return store->get(id); };
}
// The store's own Result is the job's return value, so on_store wraps it in a second one. The
// callers flatten the two before they look at the outcome.
std::function<Result<ControlSchedule>()> insert_job(StorePtr store, ControlScheduleConfig config, std::uint64_t now) {
  return [store = std::move(store), config = std::move(config), now] { return store->insert(config, now); };
}
// Three outcomes come back from the store: an error, an empty optional when no schedule has this
// id, or the schedule as changed. enable_job has the same shape.
std::function<Result<std::optional<ControlSchedule>>()> update_job(StorePtr store, std::string id,
                                                                  ControlScheduleConfig config, std::uint64_t now) {
  return [store = std::move(store), id = std::move(id), config = std::move(config), now] {
    return store->update(id, config, now);
  };
}
std::function<Result<std::optional<ControlSchedule>>()> enable_job(StorePtr store, std::string id, bool enabled,
                                                                  std::uint64_t now) {
  // The id is captured by value, since the job runs on another thread and must not refer to the
  // caller's string.
  return [store = std::move(store), id = std::move(id), enabled, now] { return store->set_enabled(id, enabled, now); };
}
std::function<Result<bool>()> remove_job(StorePtr store, std::string id) {
  return [store = std::move(store), id = std::move(id)] { return store->remove(id); };
}

Response schedule_json(const ControlSchedule& schedule) {
  return mgmt::json_text_response(200, json::dump(schedule.to_view()));
}

ctrl::ControlError refusal(std::string message) { return ctrl::ControlError::bad_request(std::move(message)); }

// The road every route shares up to the store: principal, body (create and update), permission,
// handle. Ends the request with its refusal, or hands the store on.
struct Road {
  std::optional<rbac::Principal> principal;
  // Not null in a Road that was handed out, as road refuses the request otherwise.
  StorePtr store;
  // May be null: road does not check it, and run_now, its one user here, does so itself.
  std::shared_ptr<bootstrap::DaemonShared> shared;
};

// Every body refuses the members it does not take: a schedule asked for something a skipped member
// said (switched off, as `"enable": false` would ask) would write all the same, and the caller be
// answered as if the change were made.
template <class Body = ControlScheduleConfig>
std::expected<Road, Response> road(const mgmt::MgmtState& state, const mgmt::Request& request,
                                   std::optional<Body>* body) {
  // The caller is identified before the body is looked at, so a request without a valid principal
  // gets the 401 whatever it carries.
  auto principal = control::principal_of(request, state);
  if (!principal) return std::unexpected(std::move(principal.error()));
  // Routes without a body pass a null pointer. They still name a Body type, because it cannot be
  // deduced from nullptr.
  if (body != nullptr) {
    // This has to look at the raw text ahead of the decoding, since the decoded record no longer
    // shows which members were skipped.
    if (auto refused = mgmt::unknown_create_members<Body>(request.body)) {
      return std::unexpected(mgmt::undeclared_members_response(*refused));
    }
    auto read = mgmt::read_json_body<Body>(request);
    if (!read) return std::unexpected(std::move(read.error()));
    *body = std::move(*read);
  }
  // The permission comes after the body, so a caller without device.write who sends a malformed
  // body is told about the body, not given the 403. The reading routes pass here too and need the
  // same permission.
  if (auto refused = control::refuse_without(*principal, Permission::DeviceWrite)) {
    return std::unexpected(std::move(*refused));
  }
  // The handle or its store can be absent when the schedule part of the daemon was not set up;
  // that answers 500 and not 404, as it says nothing about the schedule asked for.
  const auto& handle = state.control_schedule_api();
  if (!handle || !handle->store) return std::unexpected(mgmt::internal_error_response("control schedule not assembled"));
  return Road{std::move(*principal), handle->store, handle->shared};
}

}  // namespace

// Looks at the body alone, without store or configuration, so it can run before the write lock is
// taken. The checks run in a fixed order and the first failure is the one reported: a body with an
// overlong name and a period of 0 hears only about the name.
std::optional<ctrl::ControlError> to_control_config(const ControlScheduleConfig& config) {
  // Bounded as the configuration's own ids and names are.
  namespace ids = brenvo::config;
  // An absent point_id is measured as empty text, which lets the three texts share one loop.
  const std::string_view point_id = config.point_id ? std::string_view(*config.point_id) : std::string_view();
  for (const auto& [text, what, max] : {std::tuple{std::string_view(config.name), "name", ids::kMaxNameChars},
                                        std::tuple{std::string_view(config.device_id), "device_id", ids::kMaxIdChars},
                                        std::tuple{point_id, "point_id", ids::kMaxIdChars}}) {
    if (auto too_long = ids::length_problem(text, what, max)) return refusal(std::move(*too_long));
  }
  if (config.every_seconds < 1) return refusal("every_seconds must be >= 1");
  // The longest period, 3,155,760,000 s, is about 3.16e18 ns. Added to a present-day clock of
  // roughly 1.8e18 ns it gives about 4.9e18, still under the signed 64-bit limit of about 9.22e18.
  if (config.every_seconds > kMaxEverySeconds) return refusal(fmt::format("every_seconds must be <= {}", kMaxEverySeconds));
  // Narrower than the control API, which also knows operations such as write_value: a schedule is
  // limited to these two, matched exactly and in lower case.
  if (config.op != "write_register" && config.op != "write_coil") {
    return refusal(fmt::format("unsupported op {}; supported: write_register, write_coil", config.op));
  }
  if (text::is_blank(config.device_id)) return refusal("device_id must not be empty");
  if (text::is_blank(config.address)) return refusal("address must not be empty");
  // A trial run of the parser that run_now will use later, so that a command it cannot accept is
  // refused now and not when it is due. The parsed result is dropped; only its success counts.
  ctrl::RawIssueRequest raw;
  raw.commands.push_back(ctrl::RawCommand{config.device_id, config.point_id, config.address, config.op, config.value});
  if (auto parsed = ctrl::parse_issue_request(raw); !parsed) {
    return refusal(fmt::format("schedule config rejected by control parser: {}", parsed.error()));
  }
  return std::nullopt;
}

// What the schedule would send, checked against the configuration committed now (under the write
// lock, so that no device is removed between the check and the save).
std::optional<ctrl::ControlError> refuse_unsendable(const mgmt::MgmtState& state, const ControlScheduleConfig& body) {
  // The snapshot is taken here and not earlier so that it is the one in force under the caller's
  // lock. With no configuration there is nothing to compare with, and the body passes.
  const auto config = state.shared()->config_snapshot();
  if (!config) return std::nullopt;
  return control::unsendable_command(
      *config, ctrl::RawCommand{body.device_id, body.point_id, body.address, body.op, body.value}, "a schedule");
}

asio::awaitable<Response> list(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto r = road<ControlScheduleConfig>(*state, request, nullptr);
  if (!r) co_return std::move(r.error());
  auto all = co_await on_store(list_job(r->store));
  if (!all) co_return control::store_failure(all.error());
  // Started explicitly as an array, because a default JSON value is null and an empty store must
  // answer [].
  nlohmann::json rows = nlohmann::json::array();
  for (const ControlSchedule& s : *all) rows.push_back(nlohmann::json(s.to_view()));
  co_return mgmt::json_response(200, rows);
}

asio::awaitable<Response> create(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  std::optional<ControlScheduleConfig> body;
  auto r = road(*state, request, &body);
  if (!r) co_return std::move(r.error());
  // The body can be dereferenced here: road succeeds with a body pointer only after filling it.
  if (auto refused = to_control_config(*body)) co_return control::control_error_bad_request_response(*refused, request);
  // Held until the schedule is stored: a device deleted meanwhile takes its schedules in its commit.
  auto guard = co_await mgmt::config_write_lock();
  // Leaving through this return releases the lock too, as the guard is destroyed with the
  // coroutine's locals.
  if (auto refused = refuse_unsendable(*state, *body)) {
    co_return control::control_error_bad_request_response(*refused, request);
  }
  // Copied because the body is moved into the job below, while a failed save must still be
  // recorded by name; there is no id to quote yet.
  const std::string name = body->name;
  auto created = co_await on_store(insert_job(r->store, std::move(*body), control::wall_now_ns()));
  { auto released = std::move(guard); }
  // The outer result fails when the job itself could not be completed, the inner one when the
  // store refused. Folding the inner error outwards leaves one failure branch for both, and past
  // it the value is sure to be there, which is what the double dereference below relies on.
  if (created && !*created) created = std::unexpected(created->error());
  if (!created) {
    co_await control::record_refused_change(
        state, request, fmt::format("schedule create {}: save failed: {}", Excerpt{name}, created.error()));
    co_return control::store_failure(created.error());
  }
  // By now the lock has been released, so a slow audit write does not hold up other configuration
  // changes. The id comes from the stored schedule, since the body carries none.
  co_await control::record_change(state, request, fmt::format("schedule create {}", Excerpt{(*created)->id}));
  co_return schedule_json(**created);
}

asio::awaitable<Response> get(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto r = road<ControlScheduleConfig>(*state, request, nullptr);
  if (!r) co_return std::move(r.error());
  // Two layers to tell apart: a failed call answers through store_failure, a successful call with
  // an empty optional is the 404.
  auto found = co_await on_store(get_job(r->store, control::path_id(request)));
  if (!found) co_return control::store_failure(found.error());
  if (!*found) co_return mgmt::not_found_response(kScheduleNotFound);
  co_return schedule_json(**found);
}

asio::awaitable<Response> update(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  std::optional<ControlScheduleConfig> body;
  auto r = road(*state, request, &body);
  if (!r) co_return std::move(r.error());
  const std::string id = control::path_id(request);
  // Looked up before the content checks so that an unknown id answers 404 even when the new
  // settings would be refused. The lock is not yet held, so the answer can be out of date by the
  // time of the change.
  auto found = co_await on_store(get_job(r->store, id));
  if (!found) co_return control::store_failure(found.error());
  if (!*found) co_return mgmt::not_found_response(kScheduleNotFound);
  if (auto refused = to_control_config(*body)) co_return control::control_error_bad_request_response(*refused, request);
  auto guard = co_await mgmt::config_write_lock();
  if (auto refused = refuse_unsendable(*state, *body)) {
    co_return control::control_error_bad_request_response(*refused, request);
  }
  // The body is given away here, so later steps use only the id and the schedule the store
  // returns.
  auto updated = co_await on_store(update_job(r->store, id, std::move(*body), control::wall_now_ns()));
  { auto released = std::move(guard); }
  if (updated && !*updated) updated = std::unexpected(updated->error());
  if (!updated) {
    co_await control::record_refused_change(
        state, request, fmt::format("schedule update {}: save failed: {}", Excerpt{id}, updated.error()));
    co_return control::store_failure(updated.error());
  }
  // Removed between the look-up and the change.
  if (!**updated) co_return mgmt::not_found_response(kScheduleNotFound);
  co_await control::record_change(state, request, fmt::format("schedule update {}", Excerpt{id}));
  // Three layers are opened: the job's result, the store's result and the optional, each tested
  // above.
  co_return schedule_json(***updated);
}

asio::awaitable<Response> set_enabled(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  std::optional<ScheduleEnableBody> body;
  auto r = road(*state, request, &body);
  if (!r) co_return std::move(r.error());
  const std::string id = control::path_id(request);
  // One store call without a look-up first: a missing id shows as an empty optional. The
  // configuration lock is not taken, as the stored command stays as it was.
  auto switched = co_await on_store(enable_job(r->store, id, body->enabled, control::wall_now_ns()));
  if (switched && !*switched) switched = std::unexpected(switched->error());
  if (!switched) {
    co_await control::record_refused_change(
        state, request, fmt::format("schedule enable {}: save failed: {}", Excerpt{id}, switched.error()));
    co_return control::store_failure(switched.error());
  }
  if (!**switched) co_return mgmt::not_found_response(kScheduleNotFound);
  co_await control::record_change(state, request,
                                  fmt::format("schedule enable {}: enabled={}", Excerpt{id}, body->enabled));
  co_return mgmt::json_response(200, nlohmann::json{{"ok", true}});
}

asio::awaitable<Response> remove(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto r = road<ControlScheduleConfig>(*state, request, nullptr);
  if (!r) co_return std::move(r.error());
  // The innermost value is a bool: false means that no schedule had this id, so deleting the same
  // one twice gives 200 and then 404, and only the first is recorded as a change.
  auto removed = co_await on_store(remove_job(r->store, control::path_id(request)));
  if (removed && !*removed) removed = std::unexpected(removed->error());
  if (!removed) {
    co_await control::record_refused_change(
        state, request,
        fmt::format("schedule delete {}: save failed: {}", Excerpt{control::path_id(request)}, removed.error()));
    co_return control::store_failure(removed.error());
  }
  if (!**removed) co_return mgmt::not_found_response(kScheduleNotFound);
  co_await control::record_change(state, request, fmt::format("schedule delete {}", Excerpt{control::path_id(request)}));
  co_return mgmt::json_response(200, nlohmann::json{{"ok", true}});
}

asio::awaitable<Response> run_now(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto r = road<ControlScheduleConfig>(*state, request, nullptr);
  if (!r) co_return std::move(r.error());
  auto found = co_await on_store(get_job(r->store, control::path_id(request)));
  if (!found) co_return control::store_failure(found.error());
  if (!*found) co_return mgmt::not_found_response(kScheduleNotFound);
  // Refers into found, which lives in the coroutine frame until the reply. No enabled flag is
  // consulted, so a schedule that is switched off can still be run by hand.
  const ControlSchedule& schedule = **found;
  const std::uint64_t now = control::wall_now_ns();
  // The store keeps the value as JSON text, so it is parsed back into a value. A failure here is a
  // fault of the stored row and not of the request, hence the 500.
  auto value = json::parse_value(schedule.value);
  if (!value) co_return mgmt::internal_error_response("stored value is not valid JSON");
  ctrl::RawIssueRequest raw;
  raw.commands.push_back(
      ctrl::RawCommand{schedule.device_id, schedule.point_id, schedule.address, schedule.op, std::move(*value)});
  // The time makes the key new for each run: schedule 7 run at 1700000000000000000 gives
  // sched-run:7:1700000000000000000, and a run a moment later gets another key, so it does not
  // pass for a repeat of the first.
  raw.idempotency_key = fmt::format("sched-run:{}:{}", schedule.id, now);
  raw.reason = fmt::format("手动触发定时下发: {}", schedule.name);
  auto parsed = ctrl::parse_issue_request(raw);
  if (!parsed) co_return control::control_error_response(ctrl::ControlError::bad_request(std::move(parsed.error())));
  parsed->own_key = true;
  // The shared pointer is held locally so that the control plane stays alive while the issue below
  // is awaited.
  const std::shared_ptr<ctrl::ControlPlane> plane = r->shared ? r->shared->control_plane() : nullptr;
  if (!plane) co_return mgmt::internal_error_response("control registry not mounted");
  auto outcome = co_await plane->issue(std::move(*parsed), "scheduler:manual");
  // The control plane's own error keeps the status of its kind, unlike the parser's failure above,
  // which is turned into a 400.
  if (!outcome) co_return control::control_error_response(std::move(outcome.error()));
  co_return mgmt::json_response(200, control::issue_outcome_json(*outcome));
}

}  // namespace brenvo::mgmt::control::schedule_api
