// The control API's routes against real stores in a temporary directory: what the body and query
// readers refuse (and that they answer before the permission test), the request road without the
// control handles, the validation of schedule and trigger bodies, and the settings and self-test
// of control MQTT with its credentials never shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "daemon/control/mqtt/store.hpp"
#include "daemon/control/schedule/store.hpp"
#include "daemon/mgmt/control/control_data_trigger_api.hpp"
#include "daemon/mgmt/control/control_mqtt_api.hpp"
#include "daemon/mgmt/control/ctrl_api.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/control/schedule_api.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

using mgmt::auth_jwt::Permission;
using Json = nlohmann::json;
using Route = boost::asio::awaitable<mgmt::Response> (*)(std::shared_ptr<mgmt::MgmtState>, mgmt::Request&);

// The content type of the body reader's refusals, charset included. The handlers' own errors are
// JSON objects, so this is what tells the two apart.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// The tests call the route functions directly as coroutines, with no router or socket in between,
// so whatever a router would fill in, such as the id parameter, is set by `call`. `dir` is
// declared before `state`, so on destruction the fixture drops its state before the directory
// object goes.
struct Fixture {
  test::TempDir dir{"brenvo-ctlapi"};
  std::shared_ptr<mgmt::MgmtState> state;

  // With `stores`, the schedule, trigger and control-MQTT handles are attached (no control plane).
  explicit Fixture(bool stores) {
    // The configuration handle is set before the state is created on top of `shared`. The
    // configuration in it starts without devices or points, so a test whose schedule or trigger
    // has to be accepted must first put its own in through `config_handle()->replace`.
    auto shared = bootstrap::DaemonShared::create();
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config::GatewayConfig{}));
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = *mgmt::MgmtState::create(shared, config::GatewayConfig{}, std::move(options));
    if (stores) {
      // The stores share one database file. Each call takes the state over by move and returns the
      // one to go on with, so the result must be assigned back before the next call.
      const auto db = dir / "brenvo.db";
      state = mgmt::with_control_schedule_api(std::move(state), {control_schedule::ControlScheduleStore::open(db), shared});
      state = mgmt::with_control_data_trigger_api(std::move(state),
                                                  {control_data_trigger::ControlDataTriggerStore::open(db), shared});
      state = mgmt::with_control_mqtt_api(std::move(state), {control_mqtt::ControlMqttStore::open(db), shared});
    }
  }

  // Signs with the key of this fixture's state, so take a token from the same fixture that gets
  // the call. The role name appears in the text of the 403 answers, which is why tests that
  // compare that text give it explicitly.
  std::string token(mgmt::auth_jwt::PermissionList perms, std::string role = "system") const {
    const auto now = clock::wall_secs();
    // The claims are filled by position: the time ten minutes ahead has to stay in front of the
    // present one.
    return *mgmt::auth_jwt::encode({test::kDevAdmin, std::move(role), "j", now + 600, now, std::nullopt, std::move(perms)},
                             state->jwt_key());
  }
  std::string all() const { return token(mgmt::auth_jwt::all_permissions()); }

  // Builds a request and runs the handler to its end. The handler takes the request by reference,
  // so `r` has to outlive the coroutine; it does, because `test::run` returns only with the
  // response. Passing nullopt for `bearer` or `content_type` leaves the header out altogether,
  // which is a different case from sending it empty.
  mgmt::Response call(Route route, std::optional<std::string> bearer, std::string body = {},
                      std::string target = "/", std::string id = {},
                      std::optional<std::string> content_type = "application/json") {
    mgmt::Request r;
    r.target = std::move(target);
    if (bearer) r.headers.emplace_back("authorization", "Bearer " + *bearer);
    if (content_type) r.headers.emplace_back("content-type", *content_type);
    r.body = std::move(body);
    // An empty id means no path parameter at all, so this helper cannot send an empty one.
    if (!id.empty()) r.params = {{"id", std::move(id)}};
    return test::run(route(state, r));
  }
};

// A missing header gives an empty string, so a test comparing it fails with a plain mismatch
// instead of dereferencing nothing.
std::string content_type(const mgmt::Response& r) { return r.header("content-type") ? *r.header("content-type") : ""; }

// The order pinned here is token, then body, then permission. The body "{" gets 401 without a
// token and 400 with the ops token, and only a well-formed body brings that same token to its 403.
// If the permission were tested first, every row of the table would answer 403.
TEST(BodyReader, RefusesInPlainTextBeforeThePermissionTest) {
  Fixture f(false);
  // A caller that may not write: every malformed body still gets the reader's refusal.
  const std::string ops = f.token({Permission::DeviceView}, "ops");
  // Valid in itself, so when it is sent with a missing or wrong content type the 415 can come from
  // the header alone.
  const std::string good = R"({"commands":[{"device_id":"d","address":"40001","op":"write_register","value":1}]})";
  struct Case {
    std::optional<std::string> type;
    std::string body;
    unsigned status;
    std::string text;  // the whole text, or its beginning when it ends with "…"
  };
  // The statuses fall into groups: 415 for the header, 400 for text that is not JSON (an empty
  // body included), 422 for valid JSON of the wrong shape, and 413 for size. The last body is one
  // byte over the limit and consists of spaces only; it would not parse either, so its 413 shows
  // that the length is checked before parsing.
  const std::vector<Case> cases = {
      {std::nullopt, good, 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", good, 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: …"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: …"},
      {"application/json", "{}", 422, "Failed to deserialize the JSON body into the target type: missing field `commands`…"},
      {"application/json", R"({"commands":[],"commands":[]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `commands`…"},
      {"application/json", R"({"commands":[{"device_id":"d","address":"1","op":"write_coil"}]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `value`…"},
      {"application/json", R"({"commands":"x"})", 422, "Failed to deserialize the JSON body into the target type: invalid type…"},
      {"application/json", R"({"commands":[],"idempotency_key":5})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type…"},
      {"application/json", std::string(mgmt::kJsonBodyLimit + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto r = f.call(mgmt::control::issue, ops, c.body, "/", {}, c.type);
    // Cut to 80 characters because the oversized case would otherwise print its whole body on a
    // failure.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(content_type(r), kPlain);
    if (c.text.ends_with("…")) {
      // The "…" mark takes three bytes in UTF-8, so three are cut off and the rest is compared as
      // a prefix. What follows it in the answer, such as the line and column, is left open.
      EXPECT_TRUE(r.body.starts_with(c.text.substr(0, c.text.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text);
    }
  }
  // Where the shape fails is part of the message.
  EXPECT_TRUE(f.call(mgmt::control::issue, ops, "{}").body.find(" at line 1 column ") != std::string::npos);
  // Undeclared members are skipped; the well-formed body reaches the permission test.
  const auto denied = f.call(mgmt::control::issue, ops,
                             R"({"priority":1,"commands":[{"device_id":"d","address":"40001","op":"write_register","value":1,"x":[1]}]})",
                             "/", {}, "application/json; charset=utf-8");
  // The charset parameter does not spoil the content type, or this would be 415. The undeclared
  // members sit at both levels, `priority` beside the commands and `x` inside one.
  EXPECT_EQ(denied.status, 403u);
  // Both sides are parsed, so the order of members does not count here, unlike in the tests that
  // compare the body as text.
  EXPECT_EQ(Json::parse(denied.body), (Json{{"error", "forbidden"}, {"message", R"(role "ops" is not granted "device.write")"}}));
  // No token at all: 401 whatever the body.
  EXPECT_EQ(f.call(mgmt::control::issue, std::nullopt, "{").status, 401u);
}

// Each target is sent twice, by a role that may read the history and by one that may not, to show
// that a bad query is reported to both while a good one separates them.
TEST(QueryReader, LimitOfTheHistory) {
  Fixture f(false);
  const std::string risk = f.token({Permission::AuditView}, "risk");
  const std::string ops = f.token({Permission::DeviceView}, "ops");
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The limit is read as a signed 64-bit number: 9223372036854775808 is 2^63, one more than fits,
  // while -7 is accepted. The plus sign is written %2B because a bare one stands for a space in a
  // form-encoded query; decoded, "+5" is a valid number. Only a repeated `limit` is a duplicate; a
  // repeated unknown name is ignored.
  const std::vector<Case> cases = {
      {"/api/control/history?limit=abc", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/api/control/history?limit=", 400, "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"/api/control/history?limit=1&limit=2", 400, "Failed to deserialize query string: duplicate field `limit`"},
      {"/api/control/history?limit=9223372036854775808", 400,
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"/api/control/history?limit=1.5", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      // Without a control plane there is no history to read.
      {"/api/control/history?limit=%2B5", 200, "[]"},
      {"/api/control/history?limit=-7&other=x", 200, "[]"},
      {"/api/control/history?other=1&other=2", 200, "[]"},
      {"/api/control/history", 200, "[]"},
  };
  for (const auto& c : cases) {
    // No content type and no body, as a plain GET would come. For `limit=abc` both roles get 400;
    // for `limit=-7` the risk role gets 200 with an empty list and the ops role 403.
    const auto r = f.call(mgmt::control::history, risk, {}, c.target, {}, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // The query is read before the permission is tested.
    EXPECT_EQ(f.call(mgmt::control::history, ops, {}, c.target, {}, std::nullopt).status, c.status == 400 ? 400u : 403u)
        << c.target;
  }
}

// Follows a request past the readers on a state without handles. The bodies are well formed, so
// the next gate is the permission (403), and only a caller who passes it learns that a handle is
// missing (500).
TEST(RequestRoad, MissingHandlesAnswerNotAssembledOnlyToPermittedCallers) {
  Fixture f(false);
  const std::string all = f.all();
  const std::string ops = f.token({Permission::DeviceView}, "ops");
  const auto status = f.call(mgmt::control::status, std::nullopt, {}, "/", {}, std::nullopt);
  // Asked without a token and still answered. The text is compared as it stands, so the member
  // order counts too.
  EXPECT_EQ(status.body, R"({"idempotency":"none","mounted":false})");

  // These have to satisfy the body reader, or a 422 would come before the missing handle is
  // noticed. The configuration has no device "d", yet the answer expected is 500: the handle is
  // looked for before the device.
  const std::string schedule = R"({"name":"n","device_id":"d","address":"40001","op":"write_register","value":1,"every_seconds":5})";
  const std::string trigger = R"({"name":"n","device_id":"d","point_id":"p","address":"40001","op":"write_register","value":1})";
  struct Case {
    Route route;
    std::string body;
    std::string message;
  };
  // The message names the family the route belongs to, so a route that checks the wrong handle
  // fails here. `list` and `run_now` get an empty body, which the JSON reader refuses with 400, so
  // these routes must not read one.
  const std::vector<Case> cases = {
      {mgmt::control::issue, R"({"commands":[]})", "control plane not assembled"},
      {mgmt::control::schedule_api::list, "", "control schedule not assembled"},
      {mgmt::control::schedule_api::create, schedule, "control schedule not assembled"},
      {mgmt::control::schedule_api::run_now, "", "control schedule not assembled"},
      {mgmt::control::schedule_api::set_enabled, R"({"enabled":false})", "control schedule not assembled"},
      {mgmt::control::data_trigger_api::create, trigger, "control data-trigger not assembled"},
      {mgmt::control::data_trigger_api::set_enabled, R"({"enabled":true})", "control data-trigger not assembled"},
      {mgmt::control::mqtt_api::save_config, "{}", "control mqtt not assembled"},
      {mgmt::control::mqtt_api::self_test, "{}", "control mqtt not assembled"},
  };
  for (const auto& c : cases) {
    const auto r = f.call(c.route, all, c.body, "/", "x");
    EXPECT_EQ(r.status, 500u) << c.message;
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", "internal"}, {"message", c.message}}));
    // The same request without the permission must get 403 and not the 500, or the answer would
    // tell the caller what is assembled.
    EXPECT_EQ(f.call(c.route, ops, c.body, "/", "x").status, 403u) << c.message;
  }
  // No token is sent, and the answer is still about the missing handle and not a 401.
  const auto mqtt_status = f.call(mgmt::control::mqtt_api::status, std::nullopt);
  EXPECT_EQ(mqtt_status.body, R"({"error":"internal","message":"control mqtt not assembled"})");
  // The settings read needs audit.view: the risk role reads, the ops role does not.
  EXPECT_EQ(f.call(mgmt::control::mqtt_api::get_config, f.token({Permission::AuditView}, "risk")).status, 500u);
  EXPECT_EQ(f.call(mgmt::control::mqtt_api::get_config, ops).body,
            R"({"error":"forbidden","message":"role \"ops\" is not granted \"audit.view\""})");
}

// Calls the validation directly, without a state. Despite its name, what the tests see of
// `to_control_config` is a refusal: a value that tests true holds the error, and one that tests
// false means that the body was accepted.
TEST(Validation, ScheduleBodies) {
  // The defaults make a valid register write, so each case below spoils just the field it is
  // about.
  const auto body = [](std::string op, Json value, std::uint64_t every = 5, std::string device = "d",
                       std::string address = "40001") {
    return control_schedule::ControlScheduleConfig{"n", std::move(device), std::nullopt, std::move(address),
                                                   std::move(op), std::move(value), every, std::nullopt};
  };
  // Messages with this prefix were passed on from the control parser; those without it come from
  // the schedule's own checks of period, op and blank fields.
  const std::string parser = "schedule config rejected by control parser: ";
  // The op is matched with its case, and an id or address of blanks counts as empty. The values
  // refused for a register differ in wording: 70000 is an integer out of range, whereas -1 is
  // reported like a non-integer, together with the string "7".
  const std::vector<std::pair<control_schedule::ControlScheduleConfig, std::string>> cases = {
      {body("write_register", 1, 0), "every_seconds must be >= 1"},
      {body("write_register", 1, mgmt::control::schedule_api::kMaxEverySeconds + 1), "every_seconds must be <= 3155760000"},
      {body("write_value", 1), "unsupported op write_value; supported: write_register, write_coil"},
      {body("Write_register", 1), "unsupported op Write_register; supported: write_register, write_coil"},
      {body("write_register", 1, 5, "  "), "device_id must not be empty"},
      {body("write_register", 1, 5, "d", " \t"), "address must not be empty"},
      {body("write_register", 70000), parser + "write_register value 70000 out of u16 range (0..=65535)"},
      {body("write_register", -1), parser + "write_register value must be an integer (0..=65535), got -1"},
      {body("write_register", "7"), parser + "write_register value must be an integer (0..=65535), got \"7\""},
      {body("write_coil", 2, 5, "d", "00001"), parser + "write_coil value must be a boolean or 0/1, got 2"},
  };
  // The refusal is dereferenced right after, so a missing one has to stop the test with ASSERT.
  for (const auto& [config, message] : cases) {
    const auto refused = mgmt::control::schedule_api::to_control_config(config);
    ASSERT_TRUE(refused) << message;
    EXPECT_EQ(*refused, ctrl::ControlError::bad_request(message));
  }
  // A fraction is not cut down to an integer. In the line after, 30001 lies in the Modbus range of
  // input registers, which can only be read. Only the refusal is checked for these two, not its
  // wording.
  EXPECT_TRUE(mgmt::control::schedule_api::to_control_config(body("write_register", 1.5)));
  EXPECT_TRUE(mgmt::control::schedule_api::to_control_config(body("write_register", 1, 5, "d", "30001")));
  // The accepting side of the coil rule, with the shortest period of 1 second. The device id " d "
  // passes: blanks around an id are no fault, only an id made of nothing else.
  for (const Json& v : {Json(true), Json(false), Json(0), Json(1)}) {
    EXPECT_FALSE(mgmt::control::schedule_api::to_control_config(body("write_coil", v, 1, " d ", "00001"))) << v.dump();
  }
  // Both upper bounds at once, 65535 and the longest period, as the counterpart of the 70000 and
  // the maximum plus one refused above.
  EXPECT_FALSE(mgmt::control::schedule_api::to_control_config(body("write_register", 65535, mgmt::control::schedule_api::kMaxEverySeconds)));
}

TEST(Validation, TriggerBodies) {
  const auto body = [](std::string op, std::string point = "p", std::string address = "40001", Json value = 1) {
    // Filled by position, and the order is not that of the schedule's struct: here the op comes
    // before the address, there the address before the op. Both are strings, so swapping them
    // would still compile.
    return mgmt::control::data_trigger_api::TriggerBody{"n", "d", std::move(point), std::move(op), std::move(address),
                                                 std::move(value), 0, std::nullopt};
  };
  // Triggers take two ops that schedules refuse, `write_value` and `publish_mqtt`. A blank point
  // or address is refused for them as well, although their value is not checked at this stage.
  const std::vector<std::pair<mgmt::control::data_trigger_api::TriggerBody, std::string>> cases = {
      {body("write"), "unsupported op write; supported: write_register, write_coil, write_value, publish_mqtt"},
      {body("WRITE_COIL"), "unsupported op WRITE_COIL; supported: write_register, write_coil, write_value, publish_mqtt"},
      {body("write_value", " "), "point_id must not be empty"},
      {body("write_value", "p", ""), "address must not be empty"},
      {body("write_register", "p", "40001", 70000),
       "data-trigger config rejected by control parser: write_register value 70000 out of u16 range (0..=65535)"},
  };
  for (const auto& [config, message] : cases) {
    const auto refused = mgmt::control::data_trigger_api::to_control_config(config);
    ASSERT_TRUE(refused) << message;
    EXPECT_EQ(*refused, ctrl::ControlError::bad_request(message));
  }
  // An object and a null both pass, as does an address that is no register number. Whether such a
  // value fits can only be told from the point it goes to, which the create route looks up in the
  // configuration.
  EXPECT_FALSE(mgmt::control::data_trigger_api::to_control_config(body("write_value", "p", "x", Json::object())));
  EXPECT_FALSE(mgmt::control::data_trigger_api::to_control_config(body("publish_mqtt", "p", "x", nullptr)));
}

// One store is taken through the life of two schedules, and later steps rely on the ids and the
// state left by earlier ones. The list is read between them to show that refusals stored nothing.
TEST(ScheduleRoutes, CreateChangeListRunAndDelete) {
  Fixture f(true);
  const std::string all = f.all();
  // A schedule writes to a device of the configuration; the id is compared as given.
  config::GatewayConfig config;
  // Two distinct devices that differ only in blanks. The schedule "pump" is made for the first;
  // "off" and the later updates use the second.
  for (const char* id : {" d ", "d"}) {
    config::DeviceConfig device;
    device.device_id = id;
    config.devices.push_back(device);
  }
  // Swapped in after the routes were attached, so the handlers must read the configuration at the
  // time of the request and not keep the one they started with.
  f.state->shared()->config_handle()->replace(config);
  EXPECT_EQ(f.call(mgmt::control::schedule_api::create, all,
                   R"({"name":"pump","device_id":"e","address":"40001","op":"write_register","value":7,"every_seconds":60})")
                .body,
            R"({"error":"bad_request","message":"device_id e names no device: a schedule writes to a device of the configuration"})");
  // A member the create does not take is refused rather than skipped: asked off by a misspelt
  // name, the schedule would write all the same.
  const auto asked_off = f.call(mgmt::control::schedule_api::create, all,
                                R"({"name":"pump","device_id":" d ","address":"40001","op":"write_register","value":7,"every_seconds":60,"enable":false})");
  EXPECT_EQ(asked_off.status, 400u);
  // The raw body is searched, where the quotes inside the JSON message are escaped; that is why
  // the pattern has backslashes.
  EXPECT_NE(asked_off.body.find(R"(does not take: \"enable\")"), std::string::npos) << asked_off.body;
  // Neither the unknown device nor the misspelt member left a schedule behind.
  EXPECT_EQ(f.call(mgmt::control::schedule_api::list, all).body, "[]");
  // Made off, it stays off until switched on, which plans its run from then.
  const auto made_off = Json::parse(f.call(mgmt::control::schedule_api::create, all,
                                           R"({"name":"off","device_id":"d","address":"40001","op":"write_register","value":7,"every_seconds":60,"enabled":false})")
                                        .body);
  EXPECT_EQ(made_off["enabled"], false);
  const std::string off_id = made_off["id"];
  // Switching needs a real boolean: 0 is not taken for false, and leaving the member out is not
  // taken for a default.
  for (const char* bad : {R"({"enabled":0})", "{}"}) {
    EXPECT_EQ(f.call(mgmt::control::schedule_api::set_enabled, all, bad, "/", off_id).status, 422u) << bad;
  }
  EXPECT_EQ(f.call(mgmt::control::schedule_api::set_enabled, all, R"({"enabled":true})", "/", "nope").status, 404u);
  EXPECT_EQ(f.call(mgmt::control::schedule_api::set_enabled, all, R"({"enabled":true})", "/", off_id).body, R"({"ok":true})");
  const auto on = Json::parse(f.call(mgmt::control::schedule_api::get, all, {}, "/", off_id).body);
  EXPECT_EQ(on["enabled"], true);
  // The times are strings holding nanoseconds, hence `stoull`. The 60 seconds, 60,000,000,000 ns,
  // count from `updated_at_ns`, the moment of switching on, so the time spent off does not make
  // the schedule due at once.
  EXPECT_EQ(std::stoull(on["next_run_at_ns"].get<std::string>()),
            std::stoull(on["updated_at_ns"].get<std::string>()) + 60'000'000'000ull);
  // Removed here so that the list holds only the next schedule, and is empty again at the end.
  EXPECT_EQ(f.call(mgmt::control::schedule_api::remove, all, {}, "/", off_id).body, R"({"ok":true})");
  const auto made = f.call(mgmt::control::schedule_api::create, all,
                           R"({"name":"pump","device_id":" d ","address":"40001","op":"write_register","value":7,"every_seconds":60})");
  ASSERT_EQ(made.status, 200u) << made.body;
  // `ordered_json` keeps the members as they were written. The plain `Json` sorts them by name,
  // which would make the order check below worthless.
  const auto view = nlohmann::ordered_json::parse(made.body);
  std::vector<std::string> order;
  for (const auto& [k, v] : view.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "name", "enabled", "device_id", "point_id", "address", "op", "value",
                                             "every_seconds", "next_run_at_ns", "last_run_at_ns", "last_outcome",
                                             "last_detail", "created_at_ns", "updated_at_ns"}));
  // The body left `enabled` out, so a schedule is on unless asked off.
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["device_id"], " d ");
  EXPECT_EQ(view["point_id"], nullptr);
  EXPECT_EQ(std::stoull(view["next_run_at_ns"].get<std::string>()),
            std::stoull(view["created_at_ns"].get<std::string>()) + 60'000'000'000ull);
  const std::string id = view["id"];

  // The list writes each schedule's members in name order.
  const auto listed = f.call(mgmt::control::schedule_api::list, all);
  EXPECT_TRUE(listed.body.starts_with(R"([{"address":"40001","created_at_ns":")")) << listed.body;

  // Same period: the next run stays; another period: it moves.
  const std::string same = R"({"name":"p2","device_id":"d","address":"40002","op":"write_register","value":8,"every_seconds":60})";
  // Name, device, address and value all change while the period stays at 60, so an edit of these
  // does not push the planned run back.
  const auto kept = Json::parse(f.call(mgmt::control::schedule_api::update, all, same, "/", id).body);
  EXPECT_EQ(kept["next_run_at_ns"], view["next_run_at_ns"]);
  EXPECT_EQ(kept["address"], "40002");
  // The body may also be an array holding the members in order: name, device, point (null for
  // none), address, op, value, period. The period goes from 60 to 120, so the run is planned anew,
  // 120 seconds after the update.
  const auto moved = Json::parse(
      f.call(mgmt::control::schedule_api::update, all, R"(["p3","d",null,"40002","write_register",8,120])", "/", id).body);
  EXPECT_EQ(std::stoull(moved["next_run_at_ns"].get<std::string>()),
            std::stoull(moved["updated_at_ns"].get<std::string>()) + 120'000'000'000ull);

  // Unknown ids answer 404 before the body is validated.
  const std::string invalid = R"({"name":"n","device_id":"d","address":"40001","op":"write_register","value":1,"every_seconds":0})";
  // The same faulty body goes first to an unknown id and then to the known one; the lookup answers
  // in the first case, the validation in the second.
  EXPECT_EQ(f.call(mgmt::control::schedule_api::update, all, invalid, "/", "nope").body, R"({"error":"not_found","message":"schedule not found"})");
  EXPECT_EQ(f.call(mgmt::control::schedule_api::update, all, invalid, "/", id).body,
            R"({"error":"bad_request","message":"every_seconds must be >= 1"})");
  // A period of -5 does not fit the unsigned field and fails in the reader with 422, whereas 0
  // fits it and is refused by the validation with 400.
  EXPECT_EQ(f.call(mgmt::control::schedule_api::create, all, R"({"name":"n","device_id":"d","address":"1","op":"write_coil","value":1,"every_seconds":-5})").status,
            422u);
  // Run now needs the control plane the start-up mounts.
  EXPECT_EQ(f.call(mgmt::control::schedule_api::run_now, all, {}, "/", id).body,
            R"({"error":"internal","message":"control registry not mounted"})");
  // An unknown id is reported even though no registry is mounted, so the schedule is looked up
  // first.
  EXPECT_EQ(f.call(mgmt::control::schedule_api::run_now, all, {}, "/", "nope").status, 404u);

  EXPECT_EQ(f.call(mgmt::control::schedule_api::remove, all, {}, "/", id).body, R"({"ok":true})");
  // Removing is not idempotent: a second time the id is unknown.
  EXPECT_EQ(f.call(mgmt::control::schedule_api::remove, all, {}, "/", id).status, 404u);
  EXPECT_EQ(f.call(mgmt::control::schedule_api::list, all).body, "[]");
}

TEST(TriggerRoutes, CreateEnableUpdateAndDelete) {
  Fixture f(true);
  const std::string all = f.all();
  // Only points are filled in, no device entries. The trigger routes know a device by its points
  // as well: "m" is accepted in an update below, while "e", which has neither, names no device.
  config::GatewayConfig config;
  for (const char* id : {"x", "avg"}) {
    config::PointConfig point;
    point.device_id = "d";
    point.point_id = id;
    point.protocol = "mqtt";
    if (std::string_view(id) == "avg") point.point_type = "derived";
    config.points.push_back(point);
  }
  // A Modbus device writes one register per request.
  for (const auto& [id, type] : {std::pair{"40001", "uint16"}, std::pair{"40014", "uint32"}}) {
    // The two types differ in width: uint16 takes 2 bytes, one register, and uint32 takes 4 bytes,
    // two registers. The second is there to be refused.
    config::PointConfig point;
    point.device_id = "m";
    point.point_id = id;
    point.protocol = "modbus-tcp";
    point.data_type = type;
    config.points.push_back(point);
  }
  f.state->shared()->config_handle()->replace(config);
  // What a trigger would send is checked as it would be sent: a write_value or publish_mqtt writes
  // the point its address names (one its device does not have, a derived one, one its driver cannot
  // write in one request, a value it cannot hold), any other op a device of the configuration. Each
  // is refused before anything is stored.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"name":"t","device_id":"m","point_id":"40001","op":"write_value","address":"40001","value":70000})",
       R"({"error":"bad_request","message":"value 70000 cannot be written to point 40001 of device m: data_type u16 value 70000 out of range (0..=65535), got 70000"})"},
      {R"({"name":"t","device_id":"m","point_id":"40001","op":"write_value","address":"40014","value":5})",
       R"({"error":"bad_request","message":"address 40014 names a point of device m that cannot be written: modbus write requires exactly 2 bytes (one register), got 4 bytes"})"},
      {R"({"name":"t","device_id":"e","point_id":"x","op":"write_register","address":"40001","value":1})",
       R"({"error":"bad_request","message":"device_id e names no device: a trigger writes to a device of the configuration"})"},
      {R"({"name":"t","device_id":"d","point_id":"x","op":"write_value","address":"40012","value":1})",
       R"({"error":"bad_request","message":"address 40012 names no point of device d: write_value writes the point its address names"})"},
      {R"({"name":"t","device_id":"e","point_id":"x","op":"publish_mqtt","address":"x","value":1})",
       R"({"error":"bad_request","message":"address x names no point of device e: publish_mqtt writes the point its address names"})"},
      {R"({"name":"t","device_id":"d","point_id":"x","op":"write_value","address":"avg","value":1})",
       R"({"error":"bad_request","message":"address avg names a derived point of device d, computed by its formula: it cannot be written"})"},
  };
  for (const auto& [body, answer] : refused) {
    const auto r = f.call(mgmt::control::data_trigger_api::create, all, body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, answer);
  }
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::list, all).body, "[]");
  // The watched point "p" is not in the configuration, and the trigger is still made: for this op
  // it is the address "x", the point written to, that must exist. The cooldown is left out and
  // becomes 0.
  const auto made = f.call(mgmt::control::data_trigger_api::create, all,
                           R"({"name":"t","device_id":"d","point_id":"p","op":"publish_mqtt","address":"x","value":{"b":1,"a":2},"enabled":false})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const auto view = Json::parse(made.body);
  EXPECT_EQ(view["cooldown_ms"], 0);
  EXPECT_EQ(view["enabled"], false);
  EXPECT_TRUE(made.body.starts_with(R"({"id":"cdt-)")) << made.body;
  const std::string id = view["id"];

  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::set_enabled, all, R"({"enabled":true})", "/", id).body, R"({"ok":true})");
  EXPECT_EQ(Json::parse(f.call(mgmt::control::data_trigger_api::get, all, {}, "/", id).body)["enabled"], true);
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::set_enabled, all, R"({"enabled":false})", "/", id).body, R"({"ok":true})");
  const auto off = Json::parse(f.call(mgmt::control::data_trigger_api::get, all, {}, "/", id).body);
  EXPECT_EQ(off["enabled"], false);
  // Not strictly greater, because two readings of the clock may give the same value.
  EXPECT_GE(std::stoull(off["updated_at_ns"].get<std::string>()), std::stoull(view["updated_at_ns"].get<std::string>()));
  for (const char* bad : {R"({"enabled":0})", "{}", R"({"enabled":"true"})"}) {
    EXPECT_EQ(f.call(mgmt::control::data_trigger_api::set_enabled, all, bad, "/", id).status, 422u) << bad;
  }
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::set_enabled, all, R"({"enabled":true})", "/", "nope").status, 404u);
  // A register write at the MQTT device is no write its protocol takes: refused, the trigger kept.
  const auto raw_at_mqtt =
      f.call(mgmt::control::data_trigger_api::update, all, R"(["t2","d","p","write_register","40001",5])", "/", id);
  EXPECT_EQ(raw_at_mqtt.status, 400u);
  EXPECT_NE(raw_at_mqtt.body.find("device d (protocol mqtt) takes no write_register"), std::string::npos)
      << raw_at_mqtt.body;
  // The positional form, without its cooldown; an update switches the trigger on again.
  const auto changed =
      Json::parse(f.call(mgmt::control::data_trigger_api::update, all, R"(["t2","m","40001","write_register","40001",5])", "/", id).body);
  // The trigger was switched off above and the refused update did not touch it, so the true seen
  // here comes from this update, whose body says nothing about `enabled`.
  EXPECT_EQ(changed["enabled"], true);
  EXPECT_EQ(changed["value"], 5);
  // The point is required for a trigger, so null fails in the reader with 422; in a schedule's
  // array the same place may be null. The next call has the right shape but names an address that
  // device "d" does not have, hence 400.
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::update, all, R"(["t","d",null,"write_value","x",1])", "/", id).status, 422u);
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::update, all, R"(["t","d","x","write_value","40012",1])", "/", id).status,
            400u);
  // The op is invalid too, but the unknown id is answered first, as with schedules.
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::update, all, R"(["t","d","p","nope","x",1])", "/", "other").status, 404u);

  // Still the address of the last accepted update: the refused ones, with "x" and "40012", changed
  // nothing.
  EXPECT_TRUE(f.call(mgmt::control::data_trigger_api::list, all).body.starts_with(R"([{"address":"40001","cooldown_ms":0,)"));
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::remove, all, {}, "/", id).body, R"({"ok":true})");
  EXPECT_EQ(f.call(mgmt::control::data_trigger_api::remove, all, {}, "/", id).body,
            R"({"error":"not_found","message":"data-trigger not found"})");
}

// Searches the raw answers for the password, in refusals as well as in successes, since an error
// text that quotes the body would give it away as surely as the settings would.
TEST(ControlMqttRoutes, SettingsNeverShowCredentials) {
  Fixture f(true);
  const std::string all = f.all();
  const auto initial = f.call(mgmt::control::mqtt_api::get_config, all);
  // The whole object is compared, so any member added to the view fails the test. Credentials are
  // shown only as `_set` flags.
  EXPECT_EQ(Json::parse(initial.body)["config"],
            (Json{{"broker_url", "tcp://127.0.0.1:1883"}, {"client_id", "brenvo-control"}, {"credential_mask", "***"},
                  {"enabled", false}, {"password_set", false}, {"qos", 1}, {"token_set", false},
                  {"topic", "brenvo/control/issue"}, {"username_set", false}}));

  // A member the save does not take is refused, not skipped beside the others.
  const auto unknown = f.call(mgmt::control::mqtt_api::save_config, all, R"({"password":"pw-Secret-1","tls":true})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body.find("pw-Secret-1"), std::string::npos);
  const auto saved = f.call(mgmt::control::mqtt_api::save_config, all,
                            R"({"password":"  pw-Secret-1  ","username":"u","token":"   ","qos":0})");
  // Blanks around the password are trimmed, and a token made only of blanks counts as not set. The
  // qos of 0 is a real level and must not be taken for a missing one.
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.body.find("pw-Secret-1"), std::string::npos);
  const auto body = Json::parse(saved.body);
  // The first successful save makes generation 1; the refused request before it did not count.
  EXPECT_EQ(body["generation"], 1);
  EXPECT_EQ(body["config"]["password_set"], true);
  EXPECT_EQ(body["config"]["token_set"], false);
  EXPECT_EQ(body["config"]["qos"], 0);
  // Reads the store itself, since no route shows the value.
  EXPECT_EQ(f.state->control_mqtt_api()->store->load_config().password, "pw-Secret-1");
  // The audit text lists the names of the fields given and not their values. The names do not
  // follow the order of assignment: `password` is set first here but comes second.
  control_mqtt::SaveConfigRequest two;
  two.password = "x";
  two.enabled = true;
  EXPECT_EQ(mgmt::control::mqtt_api::audit_detail(two), "fields=enabled,password");
  EXPECT_EQ(mgmt::control::mqtt_api::audit_detail({}), "no changes");

  struct Case {
    std::string body;
    unsigned status;
    std::string message;
  };
  // Each body is laid over the settings saved above, which are disabled. Topic, client id and qos
  // are refused even so, while the broker URL is checked in the rows that also enable the
  // connection. Those two rows change the broker without repeating the password, and the fault in
  // the URL is what gets reported.
  const std::vector<Case> refusals = {
      {R"({"topic":"a/+/b"})", 400, "ConfigError: control mqtt: topic must not contain MQTT wildcards (+ / #): a/+/b"},
      {R"({"client_id":" "})", 400, "ConfigError: control mqtt: client_id must not be empty"},
      {R"({"enabled":true,"broker_url":"localhost"})", 400,
       "ConfigError: control mqtt: broker_url must be `tcp://host:port` or `mqtts://host:port`, got \"localhost\""},
      {R"({"enabled":true,"broker_url":"tcp://h:0"})", 400, "ConfigError: control mqtt: broker port must be in 1..=65535 (0 is invalid)"},
      // A level it would not keep is refused, not shown as another.
      {R"({"qos":2})", 400, "ConfigError: control mqtt: qos 2 out of range (expected 0/1)"},
  };
  for (const auto& c : refusals) {
    const auto r = f.call(mgmt::control::mqtt_api::save_config, all, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", "bad_request"}, {"message", c.message}})) << c.body;
  }
  // These fail in the reader, before any rule about the settings: 256 is one more than an 8-bit
  // field holds, so it gets 422, while the 2 above fits and gets 400.
  for (const char* shape : {R"({"qos":"1"})", R"({"qos":-1})", R"({"qos":1.5})", R"({"qos":256})", R"({"enabled":1})"}) {
    EXPECT_EQ(f.call(mgmt::control::mqtt_api::save_config, all, shape).status, 422u) << shape;
  }
  // The stored password goes to no other broker unless given again in the same request.
  const auto moved = f.call(mgmt::control::mqtt_api::save_config, all, R"({"broker_url":"tcp://10.0.0.9:1883"})");
  // Moving the broker is refused even while the connection is disabled.
  EXPECT_EQ(moved.status, 400u) << moved.body;
  EXPECT_EQ(moved.body.find("pw-Secret-1"), std::string::npos);
  // A disabled configuration is stored with any broker URL; refusals left the generation alone.
  const auto disabled = Json::parse(
      f.call(mgmt::control::mqtt_api::save_config, all, R"({"broker_url":"localhost","password":"pw-2"})").body);
  // Accepted because the password comes along with the new URL. Generation 2 directly after 1
  // shows that none of the refusals between was counted.
  EXPECT_EQ(disabled["generation"], 2);
}

// The self-test lays the settings in its body over the stored ones and tries the result without
// saving it. Here the stored ones are the defaults, which are disabled, so an empty body has
// nothing to try.
TEST(ControlMqttRoutes, SelfTestRefusalsAndAnUnreachableBroker) {
  Fixture f(true);
  const std::string all = f.all();
  const auto disabled = f.call(mgmt::control::mqtt_api::self_test, all, "{}");
  EXPECT_EQ(disabled.status, 400u);
  EXPECT_EQ(Json::parse(disabled.body), (Json{{"config_valid", false}, {"error", "bad_request"},
                                              {"message", mgmt::control::mqtt_api::kDisabled}, {"ok", false}}));
  const auto blank_id = Json::parse(f.call(mgmt::control::mqtt_api::self_test, all, R"({"enabled":true,"client_id":""})").body);
  EXPECT_EQ(blank_id["message"], "ConfigError: control mqtt: client_id must not be empty");
  // A password without a user name is refused as a configuration error before any connection; MQTT
  // 3.1.1 does not allow that combination in its CONNECT packet.
  const auto no_user = f.call(mgmt::control::mqtt_api::self_test, all, R"({"enabled":true,"password":"p"})");
  EXPECT_EQ(no_user.status, 400u);
  EXPECT_EQ(Json::parse(no_user.body)["config_valid"], false);
  EXPECT_TRUE(Json::parse(no_user.body)["message"].get<std::string>().starts_with("ConfigError: ")) << no_user.body;

  // Nothing listens on port 1: the settings were valid, the connection failed.
  const auto refused = f.call(mgmt::control::mqtt_api::self_test, all, R"({"enabled":true,"broker_url":"tcp://127.0.0.1:1"})");
  // 200 although the broker was not reached: the test itself ran, and its outcome is told by `ok`
  // and `error`. A 400 is kept for settings that could not be tried.
  EXPECT_EQ(refused.status, 200u);
  const auto body = Json::parse(refused.body);
  EXPECT_EQ(body["config_valid"], true);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "connection_failed");
  // What follows this prefix is the detail of the network error, which may differ between systems,
  // so only the beginning is compared.
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("connection failed: NetworkError: control mqtt io: "))
      << refused.body;
  // The test stored nothing.
  EXPECT_EQ(f.state->control_mqtt_api()->store->generation(), 0u);
  // The requests above asked for `enabled` to be true, so a self-test that saved its settings
  // would show here.
  EXPECT_FALSE(f.state->control_mqtt_api()->store->load_config().enabled);
}

}  // namespace
}  // namespace brenvo
