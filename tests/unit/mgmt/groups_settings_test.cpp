// Device groups and settings: identifier, name and value rules, group views, the settings body,
// and the write routes against a real management state (versions, events, the store-less case).
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/mgmt/groups/groups.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/settings/settings.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

using nlohmann::json;

using test::run;

// Flattens a validator's answer into one string, so a table row checks the refused field and the
// message in a single comparison. An empty optional means the value was accepted and becomes "ok".
std::string broken(const std::optional<std::pair<std::string, std::string>>& b) {
  return b ? b->first + ": " + b->second : "ok";
}

TEST(Groups, IdentifierAndNameRules) {
  // Ids are measured in bytes, and length is checked before the alphabet: 60 letters plus two
  // Chinese characters are 62 characters but 66 bytes in UTF-8, so that row gets the length
  // refusal, while "café" at 5 bytes gets the alphabet one. The reserved word is compared with
  // case, which is why "Default" passes.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"line-a_1", "ok"},
      {std::string(64, 'a'), "ok"},
      {"", "id: group id must not be empty"},
      {std::string(65, 'a'), "id: group id must be at most 64 characters"},
      {std::string(60, 'a') + "中文", "id: group id must be at most 64 characters"},
      {"default", R"(id: group id "default" is reserved for the default group)"},
      {"Default", "ok"},
      {"a b", "id: group id may only contain ASCII letters, digits, '_' and '-'"},
      {"café", "id: group id may only contain ASCII letters, digits, '_' and '-'"},
  };
  for (const auto& [id, expected] : ids) EXPECT_EQ(broken(mgmt::groups::validate_group_id(id)), expected) << id;

  // 128 three-byte characters make 384 bytes. This name passes, so names are limited by characters
  // where ids are limited by bytes.
  std::string chinese;
  for (int i = 0; i < 128; ++i) chinese += "中";
  // The padded row is 140 characters as sent and 120 once trimmed, and it is still refused: the
  // length rule looks at the name before trimming. The emptiness rule looks at it afterwards, so
  // blanks and a tab count as no name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {std::string(128, 'n'), "ok"},
      {chinese, "ok"},
      {std::string(129, 'n'), "name: group name must be at most 128 characters"},
      {std::string(10, ' ') + std::string(120, 'n') + std::string(10, ' '), "name: group name must be at most 128 characters"},
      {" \t ", "name: group name must not be empty"},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(broken(mgmt::groups::validate_group_name(name)), expected) << name;
}

TEST(Groups, ViewsCountDistinctDevicesAndGeneratedIds) {
  config::GatewayConfig c;
  // The default group is not stored in the configuration; the view adds it, so even an empty
  // configuration lists one group.
  EXPECT_EQ(mgmt::groups::group_views(c), (std::vector<mgmt::groups::GroupView>{{"default", "默认分组", 0, true}}));
  // A stored group that uses the reserved id must not show up as a second default or rename the
  // built-in one, so "shadow" is missing from the expected views.
  c.device_groups = {{"a", "A"}, {"default", "shadow"}, {"b", "B"}};
  auto device = [](std::string id, std::optional<std::string> group) {
    config::DeviceConfig d;
    d.device_id = std::move(id);
    d.group_id = std::move(group);
    return d;
  };
  // One device for each way a group can be resolved: d1 matches "a" after trimming, d2 names an
  // unknown group, d3 a blank one and d4 the default itself. d5 is listed twice and counts once,
  // under the group of its first entry.
  c.devices = {device("d1", " a "), device("d2", "nope"), device("d3", " "), device("d4", "default"),
               device("d5", "b"), device("d5", std::nullopt)};
  // Points count as well, because a device may be known only through them. The two points of d1
  // add nothing, as d1 is already counted, while "only-points" falls to the default group. That
  // gives the default four: d2, d3, d4 and only-points.
  config::PointConfig p;
  p.device_id = "d1";
  c.points = {p, p};
  p.device_id = "only-points";
  c.points.push_back(p);
  EXPECT_EQ(mgmt::groups::group_views(c), (std::vector<mgmt::groups::GroupView>{
                                        {"default", "默认分组", 4, true}, {"a", "A", 1, false}, {"b", "B", 1, false}}));
  EXPECT_EQ(mgmt::groups::group_device_count(c, "a"), 1u);
  EXPECT_EQ(mgmt::groups::group_device_count(c, "zz"), 0u);

  // With 42 as the seed both "g-42" and "g-42-2" are taken, so the numbering goes on to "g-42-3".
  // With 41 the plain form is free and gets no suffix.
  c.device_groups = {{"g-42", "x"}, {"g-42-2", "y"}};
  EXPECT_EQ(mgmt::groups::generate_group_id(c, 41), "g-41");
  EXPECT_EQ(mgmt::groups::generate_group_id(c, 42), "g-42-3");
}

TEST(Settings, ValueRules) {
  // An empty colour is accepted as unset. Otherwise the value must be exactly '#' and six hex
  // digits in either case; the refused rows break the length, the '#', the end of the string and
  // the digit range in turn.
  for (std::string_view ok : {"", "#17c3b2", "#ABCDEF"}) EXPECT_TRUE(mgmt::settings::is_brand_color(ok)) << ok;
  for (std::string_view bad : {"#12345", "17C3B2", "#17C3B2 ", "#17C3BG"}) EXPECT_FALSE(mgmt::settings::is_brand_color(bad)) << bad;

  for (std::string_view ok : {"", "http://", "https://x/logo.png", "data:image/svg+xml;base64,PHN2Zz4="}) {
    EXPECT_TRUE(mgmt::settings::is_brand_logo(ok)) << ok;
  }
  for (std::string_view bad : {"data:image/png;base64,", "data:image/bmp;base64,AAAA", "ftp://x", "data:image/PNG;base64,A"}) {
    EXPECT_FALSE(mgmt::settings::is_brand_logo(bad)) << bad;
  }
  // The prefix takes 8 characters, so 262136 more make 262144, the longest logo accepted; one more
  // is refused.
  EXPECT_FALSE(mgmt::settings::is_brand_logo("https://" + std::string(262137, 'a')));
  EXPECT_TRUE(mgmt::settings::is_brand_logo("https://" + std::string(262136, 'a')));

  // Dots inside a name are harmless to the rule: only the whole names "." and ".." are refused,
  // along with either kind of slash and a NUL.
  for (std::string_view ok : {"brenvo.db", "cache..db", ".cache"}) EXPECT_TRUE(mgmt::settings::is_plain_file_name(ok)) << ok;
  // The views are built explicitly because the last one needs its length: without the 3, the view
  // would end at the NUL and test just "a".
  for (std::string_view bad : {std::string_view("../x"), std::string_view("/etc/x"), std::string_view("a/b"),
                               std::string_view("a\\b"), std::string_view("."), std::string_view(".."),
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(mgmt::settings::is_plain_file_name(bad)) << bad;
  }
}

// field | reason | allowed of a refused body, or "ok".
std::string settings_outcome(std::string_view body) {
  // Reading and applying are separate stages with the same refusal type. Reading covers the shape
  // of the body; applying checks the values against a default configuration. The second stage runs
  // only if the first passed, so at most one refusal is reported.
  auto read = mgmt::settings::read_settings_body(body);
  std::optional<mgmt::settings::SettingsRefusal> refusal;
  if (!read) {
    refusal = read.error();
  } else if (auto applied = mgmt::settings::apply_settings(config::GatewayConfig{}, *read); !applied) {
    refusal = applied.error();
  }
  if (!refusal) return "ok";
  // The first part of the result is the refusal's own detail; the other three are taken from the
  // JSON reply that the client receives.
  const auto j = json::parse(refusal->reply.body);
  return fmt::format("{} | {} | {} | {}", refusal->detail, j["field"].get<std::string>(), j["reason"].get<std::string>(),
                     j["allowed"].get<std::string>());
}

TEST(Settings, BodyRefusalsInTheirOrder) {
  // 65 characters but 195 bytes. The expected refusal says "got 65", so the brand name is counted
  // in characters.
  std::string name65;
  for (int i = 0; i < 65; ++i) name65 += "中";
  // Rows with two faults pin the order of the checks. An unknown field is reported before a bad
  // value in the same group; basic is reported before storage although the body has it second;
  // sqlite_path comes before retention_days. Numbers fail in two ways: 4294967296 does not fit a
  // u32 and is refused as unreadable, while 18446744073709551615 still fits a u64 and is refused
  // by the range. " +0 " is read as 0, so blanks and a plus sign do not get round the minimum. A
  // repeated group is not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "malformed json body | body | body must be a JSON object of setting groups | object {basic?, storage?, security?}"},
      {"[]", "malformed json body | body | body must be a JSON object of setting groups | object {basic?, storage?, security?}"},
      {"{}", "no setting groups provided | body | no setting groups provided | at least one of: basic | storage | security | oem"},
      {R"({"basic":{},"network":{}})",
       R"(rejected settings group "network": network outlets are managed via /api/outlets and dedicated forwarder endpoints | body.network | network outlets are managed via /api/outlets and dedicated forwarder endpoints | allowed groups: basic | storage | security | oem)"},
      {R"({"Basic":{}})",
       R"(rejected settings group "Basic": unknown settings group "Basic" | body.Basic | unknown settings group "Basic" | allowed groups: basic | storage | security | oem)"},
      {R"({"basic":1})",
       R"(settings body validation failed | body.basic | settings group "basic" must be an object | object of: basic | storage | security | oem)"},
      {R"({"storage":{"retention_days":"x","zz":1}})",
       R"(settings body carries unknown fields | storage.zz | unknown settings field "storage"."zz" | allowed fields in "storage": sqlite_path | max_size_mb | retention_days)"},
      {R"({"storage":{"retention_days":-1},"basic":{"gateway_id":" "}})",
       "settings body validation failed | basic.gateway_id | gateway_id must not be empty | non-empty gateway identifier"},
      {R"({"storage":{"retention_days":4294967296,"sqlite_path":"../x"}})",
       "settings body validation failed | storage.sqlite_path | sqlite_path must be a file name inside data_dir | cache database file name (relative to data_dir)"},
      {R"({"storage":{"sqlite_path":"/etc/x"}})",
       "settings body validation failed | storage.sqlite_path | sqlite_path must be a file name inside data_dir | cache database file name (relative to data_dir)"},
      {R"({"storage":{"sqlite_path":"a\u0000"}})",
       "settings body validation failed | storage.sqlite_path | sqlite_path must be a file name inside data_dir | cache database file name (relative to data_dir)"},
      {R"({"storage":{"retention_days":4294967296}})",
       "settings body validation failed | storage.retention_days | not a valid u32 | integer days (u32)"},
      {R"({"storage":{"max_size_mb":"1.5"}})",
       R"(settings body validation failed | storage.max_size_mb | not a valid u64: "1.5" | integer >= 0; number or string)"},
      // Values no one means: no day of history, a cap of nothing, one that overflows in bytes.
      {R"({"storage":{"retention_days":0}})",
       "settings body validation failed | storage.retention_days | must be at least 1 day | integer "
       "days 1..4294967295"},
      {R"({"storage":{"retention_days":" +0 "}})",
       "settings body validation failed | storage.retention_days | must be at least 1 day | integer "
       "days 1..4294967295"},
      {R"({"storage":{"max_size_mb":0}})",
       "settings body validation failed | storage.max_size_mb | must be 1 to 1048576 MiB, got 0 | integer "
       "1..1048576 (MiB); number or string"},
      {R"({"storage":{"max_size_mb":"1048577"}})",
       "settings body validation failed | storage.max_size_mb | must be 1 to 1048576 MiB, got 1048577 | integer "
       "1..1048576 (MiB); number or string"},
      {R"({"storage":{"max_size_mb":18446744073709551615}})",
       "settings body validation failed | storage.max_size_mb | must be 1 to 1048576 MiB, got 18446744073709551615 | "
       "integer 1..1048576 (MiB); number or string"},
      {R"({"storage":{"max_size_mb":1,"retention_days":1}})", "ok"},
      {R"({"storage":{"max_size_mb":1048576}})", "ok"},
      {R"({"security":{"web_auth_enabled":"true"}})",
       "settings body validation failed | security.web_auth_enabled | must be a boolean | true | false"},
      {R"({"security":{"tls_key_path":5}})",
       "settings body validation failed | security.tls_key_path | must be a string or null, got 5 | string (PEM file path) | null (clear)"},
      {R"({"oem":{"brand_name":")" + name65 + R"("}})",
       "settings body validation failed | oem.brand_name | must be at most 64 characters, got 65 | string (<= 64 chars), empty allowed"},
      {R"({"oem":{"brand_color":"17C3B2"}})",
       R"(settings body validation failed | oem.brand_color | must be empty or a #RRGGBB hex color | "" | "#17C3B2")"},
      {R"({"oem":{"brand_logo":null}})",
       "settings body validation failed | oem.brand_logo | must be a string, got null | string"},
      {R"({"basic":{},"basic":{"gateway_id":"gw-2"}})", "ok"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(settings_outcome(body), expected) << body;
}

TEST(Settings, AppliedValues) {
  // The padding shows which fields are trimmed: the gateway id, the paths and numbers given as
  // strings are, while the footer keeps its leading blanks. The retention is the largest u32, the
  // upper end of its range.
  auto body = mgmt::settings::read_settings_body(
      R"({"oem":{"brand_footer":"  f","brand_name":""},"security":{"tls_cert_path":" /a.pem ","tls_key_path":"  "},
          "storage":{"max_size_mb":" +640 ","retention_days":4294967295},"basic":{"gateway_id":" gw-9 "}})");
  ASSERT_TRUE(body);
  config::GatewayConfig current;
  // Gives the blank tls_key_path something to clear; starting from an unset key, the nullopt
  // expected below would prove nothing.
  current.gateway.security.tls_key_path = "/old.key";
  auto next = mgmt::settings::apply_settings(current, *body);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->gateway.gateway_id, "gw-9");
  EXPECT_EQ(next->gateway.cache.max_size_mb, 640u);
  EXPECT_EQ(next->gateway.cache.retention_days, 4294967295u);
  // The stores and outlets take these at start-up only; no other field waits for a restart.
  EXPECT_EQ(mgmt::settings::restart_required(current, *next),
            (std::vector<std::string>{"basic.gateway_id", "storage.max_size_mb", "storage.retention_days"}));
  // Puts two of the three changed fields back, so only max_size_mb still differs. The result must
  // then name that field alone, which shows that the comparison is made per field and not per
  // group.
  config::GatewayConfig same_storage = *next;
  same_storage.gateway.gateway_id = current.gateway.gateway_id;
  same_storage.gateway.cache.retention_days = current.gateway.cache.retention_days;
  EXPECT_EQ(mgmt::settings::restart_required(current, same_storage), std::vector<std::string>{"storage.max_size_mb"});
  EXPECT_EQ(next->gateway.security.tls_cert_path, "/a.pem");
  EXPECT_EQ(next->gateway.security.tls_key_path, std::nullopt);
  EXPECT_EQ(next->settings.oem.brand_footer, "  f");
  EXPECT_EQ(next->settings.oem.brand_name, "");
  // An empty brand name is a valid choice, so the view must pass it on as empty and not fill in a
  // default.
  EXPECT_EQ(mgmt::settings::brand_view(next->settings.oem)["name"], "");
}

// ---- Routes against a real management state ----

struct Fixture {
  // Declared first so that it is destroyed last: members go in reverse order, and the state that
  // reaches the database in this directory is released before it.
  test::TempDir dir;
  std::shared_ptr<mgmt::MgmtState> state;
  std::string token;

  // Without a store the configuration lives only in the handle, which is the store-less case. The
  // handle is set in both cases, and before the state is created from the shared object.
  explicit Fixture(bool with_store) {
    auto shared = bootstrap::DaemonShared::create();
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config::GatewayConfig{}));
    if (with_store) {
      auto store = config_store::ConfigStore::open(dir.path() / "brenvo.db");
      // GoogleTest's fatal assertions cannot be used in a constructor, hence EXPECT here.
      EXPECT_TRUE(store);
      shared->set_config_store(*store);
    }
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = *mgmt::MgmtState::create(shared, config::GatewayConfig{}, std::move(options));
    // The token is signed with the state's own key, so it can be made only after the state exists.
    // It runs for 600 seconds and carries all permissions, so no refusal in these tests comes from
    // a missing right.
    const auto now = clock::wall_secs();
    token = *mgmt::auth_jwt::encode({test::kDevAdmin, "system", "j", now + 600, now, std::nullopt, mgmt::auth_jwt::all_permissions()},
                              state->jwt_key());
  }

  using Route = boost::asio::awaitable<mgmt::Response> (*)(std::shared_ptr<mgmt::MgmtState>, mgmt::Request&);
  // Calls the handler directly, without a router: path parameters must be passed in already split
  // out, and the target matters where a handler reads its query, as the cascade deletion does. The
  // request is taken by reference, so it has to stay alive in this frame until run returns.
  mgmt::Response call(Route route, std::string body, std::vector<std::pair<std::string, std::string>> params = {},
                      std::string target = "/") {
    mgmt::Request r;
    r.target = std::move(target);
    r.headers = {{"authorization", "Bearer " + token}};
    r.body = std::move(body);
    r.params = std::move(params);
    return run(route(state, r));
  }
  // Starts at 1 and rises by one with each committed write, so a test can tell a commit from a
  // refusal by this number.
  std::uint64_t version() const { return state->shared()->config_handle()->config_version(); }
  std::vector<std::string> events() const {
    // Reads from sequence 0, so the result holds the events since the state was created, in order
    // and as JSON text.
    std::vector<std::string> out;
    for (const auto& [event, seq] : state->events_since(0)) out.push_back(mgmt::event_json(event));
    return out;
  }
};

TEST(WriteRoutes, RefusalsChangeNothingAndCommitsAnnounceTheirKind) {
  Fixture f(true);
  // One refusal for each kind of write: a zero poll interval, the reserved group id and a path
  // leading out of the data directory.
  EXPECT_EQ(f.call(mgmt::devices::create_device, R"({"id":"d1","protocol":"modbus-tcp","poll_interval_ms":0})").status, 400u);
  EXPECT_EQ(f.call(mgmt::groups::create_group, R"({"id":"default","name":"x"})").status, 400u);
  EXPECT_EQ(f.call(mgmt::settings::put_settings, R"({"storage":{"sqlite_path":"../x"}})").status, 400u);
  EXPECT_EQ(f.version(), 1u);
  EXPECT_TRUE(f.events().empty());
  // Refusals leave the version and the events alone, yet each is entered in the journal.
  EXPECT_EQ(mgmt::journal_for(f.state)->actions_snapshot().size(), 3u);

  // From here each commit takes the next version: device 2, group 3, settings 4, then the move 5
  // and the group deletion 6. A write added in between shifts the expected bodies after it.
  const auto made = f.call(mgmt::devices::create_device, R"({"id":"d1","protocol":"modbus-tcp"})");
  EXPECT_EQ(made.body, R"({"accepted":true,"config_version":"2","device_id":"d1"})");
  const auto group = f.call(mgmt::groups::create_group, R"({"id":"g1","name":" Line "})");
  EXPECT_EQ(group.body,
            R"({"accepted":true,"config_version":"3","device_count":"0","id":"g1","is_default":false,"name":"Line"})");
  const auto put = f.call(mgmt::settings::put_settings, R"({"basic":{"gateway_id":"gw-2"}})");
  EXPECT_EQ(put.body, R"({"accepted":true,"backup":null,"config_version":"4","note":"配置已落库 SQLite；DB 级备份见 /api/system/backups","restart_required":["basic.gateway_id"]})");
  // Device writes announce the device, the settings write a reload, group writes nothing.
  EXPECT_EQ(f.events(), (std::vector<std::string>{R"({"device_id":"d1","type":"device_changed"})",
                                                  R"({"type":"config_reloaded","version":"4"})"}));
  // The padded path parameter must still find d1, so it is trimmed before the lookup.
  const auto moved = f.call(mgmt::devices::update_device, R"({"group_id":"g1"})", {{"id", " d1 "}});
  EXPECT_EQ(moved.body, R"({"accepted":true,"config_version":"5","device_id":"d1"})");
  // The answer describes the default group, not the deleted one, because that is where the devices
  // went: d1 gives the count of 1.
  const auto dropped = f.call(mgmt::groups::delete_group, R"({"confirm":true,"reason":" tidy "})", {{"id", "g1"}});
  EXPECT_EQ(dropped.body,
            R"({"accepted":true,"config_version":"6","device_count":"1","id":"default","is_default":true,"name":"默认分组"})");
  // The fallback clears the assignment instead of writing "default" into it.
  EXPECT_EQ(f.state->shared()->config_snapshot()->devices[0].group_id, std::nullopt);
  EXPECT_EQ(mgmt::journal_for(f.state)->actions_snapshot().back().detail,
            R"(delete device group "g1" (name="Line"; 1 device registration(s) fell back to default); reason="tidy"; config_version=6)");

  // The stored configuration is the one in memory.
  auto reloaded = config_store::ConfigStore::open(f.dir.path() / "brenvo.db");
  // This is a second store on the same file, so what it loads has come from the disk and not from
  // the memory of the first.
  ASSERT_TRUE(reloaded);
  auto loaded = (*reloaded)->load();
  // load() can fail, and it can also succeed without a configuration. Both are checked before the
  // double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *f.state->shared()->config_snapshot());
}

TEST(WriteRoutes, WithoutAStoreDeviceWritesRefuseAndGroupWritesStayInMemory) {
  Fixture f(false);
  // A device write needs the store: without one it is refused before anything changes, and the
  // version stays at 1.
  const auto made = f.call(mgmt::devices::create_device, R"({"id":"d1","protocol":"s7"})");
  EXPECT_EQ(made.status, 500u);
  EXPECT_EQ(made.body, R"x({"error":"internal","message":"config store not configured; write refused (fail-closed)"})x");
  EXPECT_EQ(f.version(), 1u);
  // The body has no id, so the group is created under a generated one. This write is accepted in
  // memory alone and still counts as version 2.
  EXPECT_EQ(f.call(mgmt::groups::create_group, R"({"name":"n"})").status, 200u);
  EXPECT_EQ(f.version(), 2u);
}

TEST(WriteRoutes, DeletionsAnswerWithTheirOwnBodies) {
  Fixture f(true);
  // The three creations bring the version to 2, 3 and 4, which is why the first deletion answers
  // with 5. ASSERT stops the test here, as the later steps need these entries.
  ASSERT_EQ(f.call(mgmt::devices::create_device, R"({"id":"d1","protocol":"modbus-tcp","endpoint":"127.0.0.1:502"})").status, 200u);
  ASSERT_EQ(f.call(mgmt::devices::create_point, R"({"device_id":"d1","point_id":"40001","protocol":"modbus-tcp"})").status, 200u);
  ASSERT_EQ(f.call(mgmt::devices::create_point, R"({"device_id":"d1","point_id":"40002","protocol":"modbus-tcp"})").status, 200u);
  const auto point = f.call(mgmt::devices::delete_point, "{}", {{"device_id", "d1"}, {"point_id", " 40002 "}});
  EXPECT_EQ(point.body, R"({"accepted":true,"config_version":"5","deleted":true,"device_id":"d1","point_id":"40002"})");
  // Deleting the same point again is answered as not found and takes no version, so the device
  // deletion below is version 6.
  const auto again = f.call(mgmt::devices::delete_point, "{}", {{"device_id", "d1"}, {"point_id", "40002"}});
  EXPECT_EQ(again.body, R"({"error":"not_found","message":"point \"40002\" not found on device \"d1\""})");
  // The upper-case value does not count as consent to cascade. d1 still owns point 40001, so the
  // deletion is refused and the device stays for the next call.
  const auto kept = f.call(mgmt::devices::delete_device, "{}", {{"id", "d1"}}, "/api/devices/d1?cascade=TRUE");
  EXPECT_EQ(kept.status, 400u);
  const auto gone = f.call(mgmt::devices::delete_device, R"({"reason":"retired"})", {{"id", "d1"}}, "/api/devices/d1?cascade=true");
  // Only 40001 is left to go with the device, as 40002 was deleted earlier, hence one deleted
  // point. That count is a JSON number, while config_version is a string.
  EXPECT_EQ(gone.body, R"({"accepted":true,"config_version":"6","deleted":true,"deleted_points":1,"device_id":"d1"})");
  EXPECT_EQ(mgmt::journal_for(f.state)->actions_snapshot().back().detail,
            R"(delete device "d1" (cascade=true, reason="retired", removed 1 point(s)); config_version=6)");
}

}  // namespace
}  // namespace brenvo
