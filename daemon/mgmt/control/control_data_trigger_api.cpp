// Data triggers over HTTP: the trigger store's routes.
#include "daemon/mgmt/control/control_data_trigger_api.hpp"

#include <fmt/format.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/mgmt/control/ctrl_api.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::control::data_trigger_api {

namespace asio = boost::asio;
using auth_jwt::Permission;
using control_data_trigger::ControlDataTrigger;
using control_data_trigger::ControlDataTriggerConfig;
using control_data_trigger::ControlDataTriggerStore;
using control::on_store;
using mgmt::Response;

// The table is built on the first call and lives until the program ends, so the reference may be
// kept. The order of the fields is part of the API, because a body may also be an array of values
// by position: moving an entry changes what such a body means. Only the fields not marked required
// may be left out.
const record::Table<TriggerBody>& record_table(std::type_identity<TriggerBody>) {
  static const record::Table<TriggerBody> t{"ControlDataTriggerConfig",
                                            {
                                                record::field<&TriggerBody::name>("name").required(),
                                                record::field<&TriggerBody::device_id>("device_id").required(),
                                                record::field<&TriggerBody::point_id>("point_id").required(),
                                                record::field<&TriggerBody::op>("op").required(),
                                                record::field<&TriggerBody::address>("address").required(),
                                                record::field<&TriggerBody::value>("value").required(),
                                                record::field<&TriggerBody::cooldown_ms>("cooldown_ms"),
                                                record::field<&TriggerBody::enabled>("enabled"),
                                            }};
  return t;
}

// The member is required because the field defaults to false: an empty object would otherwise read
// as a request to switch the trigger off.
const record::Table<EnableBody>& record_table(std::type_identity<EnableBody>) {
  static const record::Table<EnableBody> t{"EnableBody", {record::field<&EnableBody::enabled>("enabled").required()}};
  return t;
}

// The values are passed by position, and several neighbours are strings, so a swapped pair would
// still compile; keep the order in step with ControlDataTriggerConfig. The enabled flag is left
// out and goes to the store as a separate argument.
ControlDataTriggerConfig TriggerBody::to_config() const {
  return ControlDataTriggerConfig{name, device_id, point_id, op, address, value, cooldown_ms};
}

namespace {

constexpr std::string_view kTriggerNotFound = "data-trigger not found";
using TriggerStorePtr = std::shared_ptr<ControlDataTriggerStore>;

// Converts the unsigned wall clock to the signed time the store takes. A value above INT64_MAX is
// held at that maximum, as a plain cast would turn it negative.
std::int64_t signed_now_ns() {
  const std::uint64_t now = control::wall_now_ns();
  return now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
}

// Jobs for the blocking pool, built outside the coroutines that await them.
std::function<std::vector<ControlDataTrigger>()> trigger_list_job(TriggerStorePtr store) {
  // Like the other jobs below, it holds its own share of the store, which keeps the store alive
  // until the job has run.
  return [store = std::move(store)] { return store->list(); };
}
std::function<std::optional<ControlDataTrigger>()> trigger_get_job(TriggerStorePtr store, std::string id) {
  return [store = std::move(store), id = std::move(id)] { return store->get(id); };
}
std::function<std::string()> trigger_insert_job(TriggerStorePtr store, ControlDataTriggerConfig config, bool enabled) {
  // The time is read when the job runs, not when it is built, so waiting for the pool does not
  // make the stamp older than the write. The result is the new trigger's id; create treats an
  // empty one as a failed save.
  return [store = std::move(store), config = std::move(config), enabled] {
    return store->insert(config, signed_now_ns(), enabled);
  };
}
std::function<bool()> trigger_update_job(TriggerStorePtr store, std::string id, ControlDataTriggerConfig config,
                                         bool enabled) {
  // The configuration is replaced as a whole and the flag is written with it. The result tells
  // whether the update took effect.
  return [store = std::move(store), id = std::move(id), config = std::move(config), enabled] {
    return store->update(id, config, signed_now_ns(), enabled);
  };
}
std::function<bool()> trigger_enable_job(TriggerStorePtr store, std::string id, bool enabled) {
  return [store = std::move(store), id = std::move(id), enabled] { return store->set_enabled(id, enabled); };
}
std::function<bool()> trigger_remove_job(TriggerStorePtr store, std::string id) {
  return [store = std::move(store), id = std::move(id)] { return store->remove(id); };
}

Response trigger_json(const ControlDataTrigger& trigger) {
  // The one reply form for a single trigger, shared by create, get and update, so that the three
  // answer alike.
  return mgmt::json_text_response(200, json::dump(control_data_trigger::to_json(control_data_trigger::to_view(trigger))));
}

ctrl::ControlError trigger_refusal(std::string message) { return ctrl::ControlError::bad_request(std::move(message)); }

// Principal, body (when the route has one), permission, handle; the store or the refusal.
// Every body refuses the members it does not take: a trigger asked for something a skipped member
// said (left off, as a misspelt `"enable": false` asks) would write all the same, and the caller
// be answered as if the change were made.
template <class Body>
std::expected<TriggerStorePtr, Response> trigger_road(const mgmt::MgmtState& state, const mgmt::Request& request,
                                                      std::optional<Body>* body) {
  // The order decides which refusal a caller sees: one who is authenticated but lacks the
  // permission still gets the body's error first if the body is bad. On success a non-null body
  // has been filled, which is why the routes dereference it without a check.
  auto principal = control::principal_of(request, state);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (body != nullptr) {
    if (auto refused = mgmt::unknown_create_members<Body>(request.body)) {
      return std::unexpected(mgmt::undeclared_members_response(*refused));
    }
    auto read = mgmt::read_json_body<Body>(request);
    if (!read) return std::unexpected(std::move(read.error()));
    *body = std::move(*read);
  }
  // The same permission guards every route here, so listing and reading triggers need DeviceWrite
  // as well.
  if (auto refused = control::refuse_without(*principal, Permission::DeviceWrite)) {
    return std::unexpected(std::move(*refused));
  }
  // Both the handle and its store may be missing. The pointer is returned as a copy, so the route
  // keeps the store across its suspensions.
  const auto& handle = state.control_data_trigger_api();
  if (!handle || !handle->store) {
    return std::unexpected(mgmt::internal_error_response("control data-trigger not assembled"));
  }
  return handle->store;
}

// The stored trigger of that id, or the finished reply: the store's failure or 404.
asio::awaitable<std::expected<ControlDataTrigger, Response>> stored_trigger(TriggerStorePtr store, std::string id) {
  // Takes the store and the id by value, since both must last across the wait. The outer result is
  // the store call's own failure; an empty optional inside it means that no trigger has this id.
  auto found = co_await on_store(trigger_get_job(std::move(store), std::move(id)));
  if (!found) co_return std::unexpected(control::store_failure(found.error()));
  if (!*found) co_return std::unexpected(mgmt::not_found_response(kTriggerNotFound));
  co_return std::move(**found);
}

// What the trigger would send, checked against the configuration committed now (under the write
// lock, so that no device is removed between the check and the save): refused here rather than at
// every firing. A point deleted later is refused when the trigger fires, and told once.
std::optional<ctrl::ControlError> refuse_unsendable(const mgmt::MgmtState& state, const TriggerBody& body) {
  // With no configuration snapshot there is nothing to check against, and the trigger is let
  // through.
  const auto config = state.shared()->config_snapshot();
  if (!config) return std::nullopt;
  return control::unsendable_command(
      *config, ctrl::RawCommand{body.device_id, body.point_id, body.address, body.op, body.value}, "a trigger");
}

}  // namespace

// Looks at the body alone and needs no configuration, so the routes run it before they take the
// write lock; refuse_unsendable then checks the same command against the devices. Lengths come
// first, then the op, then blank fields, then the control parser.
std::optional<ctrl::ControlError> to_control_config(const TriggerBody& body) {
  // Bounded as the configuration's own ids and names are.
  for (const auto& [text, what, max] : {std::tuple{std::string_view(body.name), "name", config::kMaxNameChars},
                                        std::tuple{std::string_view(body.device_id), "device_id", config::kMaxIdChars},
                                        std::tuple{std::string_view(body.point_id), "point_id", config::kMaxIdChars}}) {
    if (auto too_long = config::length_problem(text, what, max)) return trigger_refusal(std::move(*too_long));
  }
  // Checked ahead of the parser so that the refusal can list the supported ops.
  if (!ctrl::parse_op(body.op)) {
    return trigger_refusal(
        fmt::format("unsupported op {}; supported: write_register, write_coil, write_value, publish_mqtt", body.op));
  }
  if (text::is_blank(body.device_id)) return trigger_refusal("device_id must not be empty");
  if (text::is_blank(body.point_id)) return trigger_refusal("point_id must not be empty");
  if (text::is_blank(body.address)) return trigger_refusal("address must not be empty");
  // The trigger's command is wrapped as a request with a single command and put through the
  // control parser, so the rules for address and value are not repeated here. The parsed result is
  // thrown away; only its error matters.
  ctrl::RawIssueRequest raw;
  raw.commands.push_back(ctrl::RawCommand{body.device_id, body.point_id, body.address, body.op, body.value});
  if (auto parsed = ctrl::parse_issue_request(raw); !parsed) {
    return trigger_refusal(fmt::format("data-trigger config rejected by control parser: {}", parsed.error()));
  }
  return std::nullopt;
}

asio::awaitable<Response> list(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  // The body type is named because it cannot be deduced from nullptr; with no body to read, the
  // type has no effect.
  auto store = trigger_road<TriggerBody>(*state, request, nullptr);
  if (!store) co_return std::move(store.error());
  auto all = co_await on_store(trigger_list_job(*store));
  if (!all) co_return control::store_failure(all.error());
  // Made an array explicitly: a default json value is null, and an empty store must answer []
  // instead.
  nlohmann::json rows = nlohmann::json::array();
  for (const ControlDataTrigger& t : *all) {
    rows.push_back(nlohmann::json(control_data_trigger::to_json(control_data_trigger::to_view(t))));
  }
  co_return mgmt::json_response(200, rows);
}

// Checks the body, takes the configuration write lock, checks the command against the current
// configuration, saves, releases the lock, records the outcome and reads the trigger back. The
// first check stays outside the lock, so a malformed body does not hold up other configuration
// writes.
asio::awaitable<Response> create(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  std::optional<TriggerBody> body;
  auto store = trigger_road(*state, request, &body);
  if (!store) co_return std::move(store.error());
  if (auto refused = to_control_config(*body)) co_return control::control_error_bad_request_response(*refused, request);
  // Held until the trigger is stored: a device deleted meanwhile takes its triggers in its commit.
  auto guard = co_await mgmt::config_write_lock();
  // Must run after the lock is taken: checked earlier, the device could be gone by the time the
  // trigger is saved. An early return here releases the lock with the guard.
  if (auto refused = refuse_unsendable(*state, *body)) {
    co_return control::control_error_bad_request_response(*refused, request);
  }
  auto id = co_await on_store(trigger_insert_job(*store, body->to_config(), body->enabled.value_or(true)));
  { auto released = std::move(guard); }
  // The lock is already released, so neither the record nor the read-back holds up other writers.
  // A store error and an empty id both mean that nothing was confirmed as saved: they share one
  // record of the failure and get separate replies below.
  if (!id || id->empty()) {
    co_await control::record_refused_change(state, request,
                                            fmt::format("data-trigger create {}: save failed", Excerpt{body->name}));
  }
  if (!id) co_return control::store_failure(id.error());
  if (id->empty()) co_return mgmt::internal_error_response("failed to create data-trigger");
  // Recorded before the read-back, because the trigger is stored by now and the record must not
  // depend on whether the next read succeeds.
  co_await control::record_change(state, request, fmt::format("data-trigger create {}", Excerpt{*id}));
  // The reply is built from what the store holds, not from the body. The lock is no longer held,
  // so a trigger deleted in between is found missing and answered with an error, although the
  // create itself went through.
  auto created = co_await on_store(trigger_get_job(*store, *id));
  if (!created) co_return control::store_failure(created.error());
  if (!*created) co_return mgmt::internal_error_response("failed to read back created data-trigger");
  co_return trigger_json(**created);
}

asio::awaitable<Response> get(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto store = trigger_road<TriggerBody>(*state, request, nullptr);
  if (!store) co_return std::move(store.error());
  // The stored_trigger error is already a finished reply, a store failure or a 404, and is
  // returned as it is.
  auto found = co_await stored_trigger(*store, control::path_id(request));
  if (!found) co_return std::move(found.error());
  co_return trigger_json(*found);
}

// Follows the same steps as create, with a lookup of the trigger added in front. Since that lookup
// comes before to_control_config, an unknown id gets 404 even when the body's values would be
// refused; a body that cannot be read at all is refused earlier still, in trigger_road.
asio::awaitable<Response> update(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  std::optional<TriggerBody> body;
  auto store = trigger_road(*state, request, &body);
  if (!store) co_return std::move(store.error());
  const std::string id = control::path_id(request);
  auto found = co_await stored_trigger(*store, id);
  if (!found) co_return std::move(found.error());
  if (auto refused = to_control_config(*body)) co_return control::control_error_bad_request_response(*refused, request);
  auto guard = co_await mgmt::config_write_lock();
  if (auto refused = refuse_unsendable(*state, *body)) {
    co_return control::control_error_bad_request_response(*refused, request);
  }
  // Nothing is merged with the stored trigger: a body without cooldown_ms sets the cooldown back
  // to 0, whatever it was before.
  auto updated = co_await on_store(trigger_update_job(*store, id, body->to_config(), body->enabled.value_or(true)));
  { auto released = std::move(guard); }
  // The trigger existed at the lookup above, so a false result, as when it is deleted in between,
  // is answered as an internal error and not as 404.
  if (!updated || !*updated) {
    co_await control::record_refused_change(state, request, fmt::format("data-trigger update {}: save failed", Excerpt{id}));
  }
  if (!updated) co_return control::store_failure(updated.error());
  if (!*updated) co_return mgmt::internal_error_response("data-trigger update failed");
  co_await control::record_change(state, request, fmt::format("data-trigger update {}", Excerpt{id}));
  // Read again after the lock is released, so the trigger may be gone by now; the update has been
  // recorded all the same.
  auto after = co_await on_store(trigger_get_job(*store, id));
  if (!after) co_return control::store_failure(after.error());
  if (!*after) co_return mgmt::internal_error_response("data-trigger vanished after update");
  co_return trigger_json(**after);
}

asio::awaitable<Response> remove(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto store = trigger_road<TriggerBody>(*state, request, nullptr);
  if (!store) co_return std::move(store.error());
  // No lookup comes first: the store's own result tells whether there was anything to delete, so a
  // second DELETE of the same id gets 404. The change is recorded only once the delete has
  // succeeded.
  auto removed = co_await on_store(trigger_remove_job(*store, control::path_id(request)));
  if (!removed) co_return control::store_failure(removed.error());
  if (!*removed) co_return mgmt::not_found_response(kTriggerNotFound);
  co_await control::record_change(state, request, fmt::format("data-trigger delete {}", Excerpt{control::path_id(request)}));
  co_return mgmt::json_response(200, nlohmann::json{{"ok", true}});
}

asio::awaitable<Response> set_enabled(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  std::optional<EnableBody> body;
  auto store = trigger_road(*state, request, &body);
  if (!store) co_return std::move(store.error());
  const std::string id = control::path_id(request);
  // The lookup gives an unknown id its 404; a false result from the switch below is then reported
  // as a failed save.
  auto found = co_await stored_trigger(*store, id);
  if (!found) co_return std::move(found.error());
  // Only the flag is passed to the store, so the route neither rebuilds the trigger's
  // configuration nor takes the configuration write lock.
  auto switched = co_await on_store(trigger_enable_job(*store, id, body->enabled));
  if (!switched || !*switched) {
    co_await control::record_refused_change(state, request, fmt::format("data-trigger enable {}: save failed", Excerpt{id}));
  }
  if (!switched) co_return control::store_failure(switched.error());
  if (!*switched) co_return mgmt::internal_error_response("data-trigger enable toggle failed");
  // One label serves both directions, so the new value is written into the record; without it,
  // switching on and switching off would read the same.
  co_await control::record_change(state, request,
                                  fmt::format("data-trigger enable {}: enabled={}", Excerpt{id}, body->enabled));
  co_return mgmt::json_response(200, nlohmann::json{{"ok", true}});
}

}  // namespace brenvo::mgmt::control::data_trigger_api
