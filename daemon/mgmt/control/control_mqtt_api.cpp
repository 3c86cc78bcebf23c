// Control-MQTT status, settings and self-test over HTTP.
#include "daemon/mgmt/control/control_mqtt_api.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/control/mqtt/session.hpp"
#include "daemon/control/mqtt/store.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/control/ctrl_api.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::control_mqtt {

// Serves the HTTP side of the control-MQTT settings: a status snapshot, a view of the settings, a
// save and a live test against a broker. Save and test load the stored settings through on_store,
// lay the request body over them with control_mqtt::merge and validate the result before acting on
// it. A save goes through save_job, which ties the write to its audit record; a test builds a
// client of its own, runs run_probe and then say_goodbye, and saves nothing. The stored password
// is kept from a different broker in both: a save is refused, a test runs without it.
const record::Table<SaveConfigRequest>& record_table(std::type_identity<SaveConfigRequest>) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; concurrent first calls wait for the one that builds it.
  static const record::Table<SaveConfigRequest> t{"SaveConfigRequest",
                                                  {
                                                      record::field<&SaveConfigRequest::enabled>("enabled"),
                                                      record::field<&SaveConfigRequest::broker_url>("broker_url"),
                                                      record::field<&SaveConfigRequest::client_id>("client_id"),
                                                      record::field<&SaveConfigRequest::topic>("topic"),
                                                      record::field<&SaveConfigRequest::qos>("qos"),
                                                      record::field<&SaveConfigRequest::token>("token"),
                                                      record::field<&SaveConfigRequest::username>("username"),
                                                      record::field<&SaveConfigRequest::password>("password"),
                                                  }};
  return t;
}

}  // namespace brenvo::control_mqtt

namespace brenvo::mgmt::control::mqtt_api {

namespace asio = boost::asio;
using auth_jwt::Permission;
using control_mqtt::ControlMqttConfig;
using control_mqtt::ControlMqttStore;
using control_mqtt::SaveConfigRequest;
using control::on_store;
using mgmt::Response;

namespace {

constexpr std::string_view kNotAssembled = "control mqtt not assembled";
// The save tests whether `password` is present, not whether it has text, so an empty one is enough
// to get past this refusal.
constexpr std::string_view kPasswordStays =
    "control mqtt: broker_url changes host, port or scheme, and the stored password is only ever sent to the broker "
    "it was given for: give `password` for the new broker in the same request (\"\" clears it)";
// One limit for the whole wait, however many events arrive in it. The timeout text in await_probe
// spells out 5s by hand, so the two have to change together.
constexpr std::chrono::seconds kProbeLimit{5};
// How long the DISCONNECT of a finished test may take to be written before the socket is dropped.
constexpr std::chrono::seconds kGoodbyeLimit{2};
using MqttStorePtr = std::shared_ptr<ControlMqttStore>;

// The closure holds its own share of the store, so the job does not depend on the handler's
// variables while on_store runs it.
std::function<ControlMqttConfig()> load_job(MqttStorePtr store) {
  return [store = std::move(store)] { return store->load_config(); };
}
std::function<control_mqtt::ControlMqttStatus()> status_job(MqttStorePtr store) {
  return [store = std::move(store)] { return store->status(); };
}
// The save and its audit record in one transaction, as every configuration change: a save whose
// record cannot be written is not made. A store kept in memory has no transaction to share; its
// save is recorded after it, and a failed record there is logged.
std::function<Result<std::uint64_t>()> save_job(MqttStorePtr store, ControlMqttConfig config,
                                                std::shared_ptr<brenvo::audit::AuditLog> log, std::string actor,
                                                std::string detail) {
  // All inputs are moved into the job, which then owns what it needs wherever it runs; nothing in
  // it refers back to the calling coroutine.
  return [store = std::move(store), config = std::move(config), log = std::move(log), actor = std::move(actor),
          detail = std::move(detail)]() -> Result<std::uint64_t> {
    // Without an audit log the save is made with no record at all.
    if (!log) return store->save_config(config);
    // The backend is recognised by its label alone: any text but "sqlite" takes this path, so
    // renaming that label would quietly give up the shared transaction.
    if (store->backend_label() != "sqlite") {
      auto saved = store->save_config(config);
      if (!saved) return saved;
      // The save already stands at this point, so a failed record must not turn the answer into an
      // error: the caller still gets the new generation.
      if (auto appended = log->append(actor, brenvo::audit::AuditEventType::config_change, "ok", detail); !appended) {
        BRENVO_LOG_WARN(kTarget).field("error", appended.error()).msg("control mqtt: config-change audit not recorded");
      }
      return saved;
    }
    // The record is written through the connection the store passes in, which is what places it in
    // the save's transaction. The error returned here is the way to tell the store that the save
    // must not stand.
    return store->save_config(config, [&](sqlite::Connection& conn) -> Result<void> {
      auto appended = log->append_within(conn, actor, brenvo::audit::AuditEventType::config_change, "ok", detail);
      if (!appended) {
        return std::unexpected(DaemonError::storage(
            fmt::format("the audit record of the change cannot be written: {}", appended.error().to_string())));
      }
      return {};
    });
  };
}

// on_store wraps what a job returns in a Result, and the save job already returns one. The outer
// error means the job could not be run, the inner one that the save failed; callers get either as
// a single error.
template <class T>
Result<T> joined(Result<Result<T>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Null both when nothing is attached and when the handle has no store, so a caller that has tested
// the pointer may use handle->store without a further test.
const mgmt::ControlMqttHandle* handle_of(const mgmt::MgmtState& state) {
  const auto& handle = state.control_mqtt_api();
  return handle && handle->store ? &*handle : nullptr;
}

// `ok` is derived from the absence of an error code, so the two cannot disagree; on success the
// `error` member is left out rather than sent as null.
Response test_reply(unsigned status, bool config_valid, std::optional<std::string_view> error, std::string message) {
  nlohmann::json body{{"config_valid", config_valid}, {"message", std::move(message)}, {"ok", !error.has_value()}};
  if (error) body["error"] = *error;
  return mgmt::json_response(status, body);
}

Response refused_test(std::string message) { return test_reply(400, false, "bad_request", std::move(message)); }
// The test itself ran, so the HTTP status is 200 and the result is in the body: an unreachable
// broker gives config_valid true, ok false and error "connection_failed".
Response failed_test(std::string message) { return test_reply(200, true, "connection_failed", std::move(message)); }

// Waits for the probe's acknowledgement (PUBACK, or written at QoS 0) within 5 s; the failure text.
asio::awaitable<std::optional<std::string>> await_probe(control_mqtt::ControlMqttSession& session, std::uint16_t mid) {
  // Fixed before the loop, so events that are not the awaited one do not extend the wait. The
  // steady clock keeps it free of wall-clock changes.
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  for (;;) {
    std::optional<mqtt::Event> event = co_await session.client->next_event(deadline);
    if (!event) break;
    // The id has to be the one publish returned; an acknowledgement of another message is passed
    // over.
    if (const auto* published = std::get_if<mqtt::Published>(&*event); published && published->mid == mid) {
      co_return std::nullopt;
    }
    // A lost connection ends the wait at once with its own reason instead of running into the
    // timeout text.
    if (const auto* gone = std::get_if<mqtt::Disconnected>(&*event)) {
      co_return fmt::format("connection failed: {}", control_mqtt::connection_error_text(gone->error).to_string());
    }
    // Unrelated events could keep arriving; without this test the loop would rely on next_event
    // alone to notice that the time is up.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  co_return std::string("probe publish was not acknowledged (no ack within 5s)");
}

// The steps after the client is built: CONNACK, SUBACK, probe. The failure text, or none.
asio::awaitable<std::optional<std::string>> run_probe(control_mqtt::ControlMqttSession& session,
                                                      const ControlMqttConfig& config, std::string& control_topic,
                                                      std::string& ack_topic) {
  // Each step reports failure under its own prefix, so the text tells how far the test came.
  auto connected = co_await control_mqtt::await_connack(session);
  if (!connected) co_return fmt::format("connection failed: {}", connected.error().to_string());
  // Both topics are handed back through the parameters for the success text. They stay empty when
  // the connection fails, and the caller reads them only after a run without failure. A normalized
  // topic `site/control` gives `site/control/ack/self-test`.
  control_topic = control_mqtt::normalized_topic(config);
  ack_topic = fmt::format("{}/ack/self-test", control_topic);
  // 0 means at most once; any other value is taken as at least once, for the subscription and the
  // probe alike.
  const bool qos1 = config.qos != 0;
  // The time is sent as text: nanoseconds since 1970 are far above 2^53, beyond which readers that
  // hold JSON numbers as doubles lose digits.
  nlohmann::json probe{{"at_ns", std::to_string(control::wall_now_ns())}, {"probe", kProbe}};
  auto subscribed = co_await control_mqtt::subscribe_and_wait(session, control_topic, qos1);
  if (!subscribed) co_return fmt::format("subscribe failed: {}", subscribed.error().to_string());
  // The probe goes to the topic below the control topic, not to the control topic itself, so it is
  // not published as a control message.
  auto mid = session.client->publish(ack_topic, json::dump(probe), qos1 ? mqtt::Qos::at_least_once : mqtt::Qos::at_most_once,
                                     false);
  // A failure here is local: the message never got into the client's queue, so there is no id to
  // wait for.
  if (!mid) {
    co_return fmt::format("probe publish failed: MqttError: control mqtt publish `{}` enqueue failed: {}", ack_topic,
                          mid.error().message());
  }
  auto acked = co_await await_probe(session, *mid);
  co_return acked;
}

// Sends DISCONNECT and drives the client until it is written (bounded), so that the client is
// dropped with nothing left open on the broker's side.
asio::awaitable<void> say_goodbye(control_mqtt::ControlMqttSession& session) {
  // With no connection there is nobody to send DISCONNECT to, so the client is dropped at once.
  if (!session.client->connected()) {
    session.client->abort();
    co_return;
  }
  (void)control_mqtt::disconnect(session);
  const auto deadline = std::chrono::steady_clock::now() + kGoodbyeLimit;
  for (;;) {
    std::optional<mqtt::Event> event = co_await session.client->next_event(deadline);
    // Other events that are still coming in are discarded; only the end of the connection or the
    // end of the wait matters now.
    if (!event || std::holds_alternative<mqtt::Disconnected>(*event)) break;
  }
  // Also reached when the time ran out, so a broker that does not react cannot hold the test open.
  session.client->abort();
}

}  // namespace

// Both the read and the save answer with this view, so a new secret setting has to be reduced to a
// flag here to stay hidden in both. A credential made up of blanks counts as not set.
nlohmann::json config_view_json(const ControlMqttConfig& config) {
  // A URL stored by an earlier build may still carry credentials, or a secret after the port: shown
  // masked, never as stored.
  return nlohmann::json{{"broker_url", ::brenvo::config::shown_broker_url(config.broker_url)},
                        {"client_id", config.client_id},
                        {"credential_mask", "***"},
                        {"enabled", config.enabled},
                        {"password_set", !text::is_blank(config.password)},
                        {"qos", config.qos},
                        {"token_set", !text::is_blank(config.token)},
                        {"topic", config.topic},
                        {"username_set", !text::is_blank(config.username)}};
}

// Names the members and leaves out their values, so a new password shows up in the audit trail as
// `password` and nothing more. The text serves the record of a save and that of a failed one.
std::string audit_detail(const SaveConfigRequest& request) {
  const auto fields = request.present_fields();
  if (fields.empty()) return "no changes";
  return fmt::format("fields={}", fmt::join(fields, ","));
}

// Asks for no principal, so the body has to stay free of settings beyond `enabled`: the broker URL
// and the credential flags belong to get_config.
asio::awaitable<Response> status(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  const auto* handle = handle_of(*state);
  if (handle == nullptr) co_return mgmt::internal_error_response(kNotAssembled);
  auto snapshot = co_await on_store(status_job(handle->store));
  if (!snapshot) co_return control::store_failure(snapshot.error());
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (const auto& event : snapshot->recent) {
    nlohmann::ordered_json e;
    e["topic"] = event.topic;
    e["status"] = event.status;
    e["at_ns"] = event.at_ns;
    recent.push_back(std::move(e));
  }
  // ordered_json keeps the order of insertion, so the assignments below set the order of the
  // members sent; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json body;
  body["running"] = snapshot->running;
  body["connected"] = snapshot->connected;
  body["idle"] = snapshot->idle;
  body["enabled"] = snapshot->config.enabled;
  body["generation"] = snapshot->generation;
  body["backend"] = snapshot->backend;
  body["last_message_at"] = snapshot->last_message_at_ns;
  body["last_inbound_status"] = snapshot->last_inbound_status;
  body["last_inbound_detail"] = snapshot->last_inbound_detail;
  body["recent"] = std::move(recent);
  co_return mgmt::json_text_response(200, json::dump(body));
}

asio::awaitable<Response> get_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = control::principal_of(request, *state);
  if (!principal) co_return std::move(principal.error());
  // Permission is tested before the handle, so a caller without it is not told whether the
  // subscriber is assembled.
  if (auto refused = control::refuse_without(*principal, Permission::AuditView)) co_return std::move(*refused);
  const auto* handle = handle_of(*state);
  if (handle == nullptr) co_return mgmt::internal_error_response(kNotAssembled);
  // A share of its own, since the store is used again after the coroutine has been suspended.
  const MqttStorePtr store = handle->store;
  auto config = co_await on_store(load_job(store));
  if (!config) co_return control::store_failure(config.error());
  // The flags and the generation are read one by one after the load, so they may be newer than the
  // settings beside them.
  co_return mgmt::json_response(200, nlohmann::json{{"backend", store->backend_label()},
                                                    {"config", config_view_json(*config)},
                                                    {"connected", store->connected.load()},
                                                    {"generation", store->generation()},
                                                    {"idle", store->idle.load()},
                                                    {"running", store->running.load()}});
}

// The body is read before the permission is tested, so a malformed body is answered as such even
// to a caller who may not write. Nothing is stored until the settings, the credentials and the
// password rule have all passed.
asio::awaitable<Response> save_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = control::principal_of(request, *state);
  if (!principal) co_return std::move(principal.error());
  auto body = mgmt::read_json_update<SaveConfigRequest>(request, mgmt::NoChange::answered);
  if (!body) co_return std::move(body.error());
  // A member the save would skip beside the others is refused: the settings saved would not be
  // the ones asked for.
  if (auto refused = mgmt::unknown_create_members<SaveConfigRequest>(request.body)) {
    co_return mgmt::undeclared_members_response(*refused);
  }
  if (auto refused = control::refuse_without(*principal, Permission::DeviceWrite)) co_return std::move(*refused);
  const auto* handle = handle_of(*state);
  if (handle == nullptr) co_return mgmt::internal_error_response(kNotAssembled);
  const MqttStorePtr store = handle->store;
  const std::shared_ptr<bootstrap::DaemonShared> shared = handle->shared;
  auto stored = co_await on_store(load_job(store));
  if (!stored) co_return control::store_failure(stored.error());
  // The body may hold a single member; whatever it leaves out comes from the stored settings, and
  // the merged whole is what gets validated and saved.
  ControlMqttConfig merged = control_mqtt::merge(*body, *stored);
  // Credentials are checked on the body itself: after the merge a given value can no longer be
  // told from a stored one.
  auto valid = control_mqtt::validate_given_credentials(*body);
  if (valid) valid = control_mqtt::validate_config(merged);
  if (!valid) {
    // The validation text may quote what was sent, so repeats of the body are cut before it goes
    // back.
    const std::string message = cut_body_echoes(valid.error().to_string(), request.body);
    co_return mgmt::json_response(400, nlohmann::json{{"error", "bad_request"}, {"message", message}});
  }
  // With a stored password, moving the broker from port 1883 to 8883 without `password` ends here
  // with 400; the same request with `password` set to an empty text goes on.
  if (!text::is_blank(stored->password) && !body->password &&
      !::brenvo::config::same_target(stored->broker_url, merged.broker_url)) {
    co_return mgmt::json_response(400, nlohmann::json{{"error", "bad_request"}, {"message", kPasswordStays}});
  }
  // A named local: g++ 12 destroys a ?: temporary passed to a coroutine twice.
  std::shared_ptr<brenvo::audit::AuditLog> audit_log = shared ? shared->audit_log() : nullptr;
  // merged is copied into the job, not moved, because the answer below still shows it.
  auto saved = joined(co_await on_store(save_job(store, merged, std::move(audit_log), principal->sub,
                                                 audit_detail(*body))));
  // The failed attempt gets a record of its own, apart from the save's. If that cannot be written
  // either it is logged, and the 500 is sent all the same.
  if (!saved) {
    co_await control::record_refused_change(
        state, request, fmt::format("control mqtt config {}; save failed: {}", audit_detail(*body), saved.error()));
    co_return mgmt::json_response(500, nlohmann::json{{"error", "storage_failed"}, {"message", saved.error().to_string()}});
  }
  co_return mgmt::json_response(200, nlohmann::json{{"config", config_view_json(merged)},
                                                    {"generation", *saved},
                                                    {"ok", true},
                                                    {"reloaded", true}});
}

// Stored broker A with a user and password: a body without a URL, or with A's, is tested with
// them; a body that names broker B and no credentials is tested with both empty.
ControlMqttConfig self_test_settings(const SaveConfigRequest& body, const ControlMqttConfig& stored) {
  ControlMqttConfig merged = control_mqtt::merge(body, stored);
  // The first merge is needed for this comparison: a body without a URL takes the stored one and
  // so counts as the same target.
  if (::brenvo::config::same_target(merged.broker_url, stored.broker_url)) return merged;
  // Cleared before the second merge, not after it, so that a user name or password given in the
  // body survives.
  ControlMqttConfig anonymous = stored;
  anonymous.username.clear();
  anonymous.password.clear();
  return control_mqtt::merge(body, anonymous);
}

asio::awaitable<Response> self_test(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = control::principal_of(request, *state);
  if (!principal) co_return std::move(principal.error());
  auto body = mgmt::read_json_body<SaveConfigRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = control::refuse_without(*principal, Permission::DeviceWrite)) co_return std::move(*refused);
  const auto* handle = handle_of(*state);
  if (handle == nullptr) co_return mgmt::internal_error_response(kNotAssembled);
  auto stored = co_await on_store(load_job(handle->store));
  if (!stored) co_return control::store_failure(stored.error());
  const ControlMqttConfig merged = self_test_settings(*body, *stored);
  // Decided on the merged settings: a body with `enabled` true can test a subscriber that is
  // stored as disabled.
  if (!merged.enabled) co_return refused_test(std::string(kDisabled));
  auto valid = control_mqtt::validate_given_credentials(*body);
  if (valid) valid = control_mqtt::validate_config(merged);
  if (!valid) {
    co_return refused_test(cut_body_echoes(valid.error().to_string(), request.body));
  }
  // The request's own strand: the client is driven here and nowhere else.
  const auto executor = co_await asio::this_coro::executor;
  ControlMqttConfig tested = merged;
  // MQTT brokers drop an existing connection when another client connects with the same id, so a
  // test under the subscriber's id would push the running subscriber off.
  tested.client_id = control_mqtt::self_test_client_id(merged.client_id, stored->client_id);
  auto built = control_mqtt::client_settings(tested, executor);
  if (!built) co_return refused_test(cut_body_echoes(built.error().to_string(), request.body));
  // Failures name the host the URL gave, which is not the body's text itself.
  const auto address = control_mqtt::parse_broker_url(merged.broker_url);
  const std::string host = address ? address->host : std::string();
  control_mqtt::ControlMqttSession session = std::move(*built);
  std::string control_topic;
  std::string ack_topic;
  // The failure is held, not returned at once, so that the connection is closed properly after a
  // failed run too.
  auto failure = co_await run_probe(session, merged, control_topic, ack_topic);
  co_await say_goodbye(session);
  // The client is released before the answer is built; nothing below may touch the session.
  session.client.reset();
  if (failure) co_return failed_test(cut_echoes(std::move(*failure), host));
  co_return test_reply(200, true, std::nullopt,
                       fmt::format("connected (CONNACK acknowledged), subscribed `{}` (SUBACK), probe acknowledged on "
                                   "`{}` (ack received)",
                                   control_topic, ack_topic));
}

}  // namespace brenvo::mgmt::control::mqtt_api
