// Stored secrets bound to their target: which texts name one target, what narrows it, the check
// where a secret is sent, and the binding through changes of the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include "daemon/config/model.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::southbound {
namespace {

using Opt = std::optional<std::string>;

struct Reach {
  std::string protocol;
  std::string endpoint;
  Opt pre_script = std::nullopt;
  Opt allow = std::nullopt;
  Opt post_script = std::nullopt;
};

// A protocol without a target gives "none", which no real fingerprint can equal since those start
// with "sha256:". Two such protocols would compare equal here, so a sameness case means something
// only where at least one side has a target.
std::string fingerprint_of(const Reach& r) {
  const auto target = secret_target(r.protocol, r.endpoint, r.pre_script, r.allow, r.post_script);
  return target ? secret_fingerprint(*target) : std::string("none");
}

// Compares fingerprints rather than the targets themselves, because the fingerprint is what gets
// stored and matched later.
TEST(SecretTarget, OneTargetWhereTheDriverReachesOne) {
  struct Case {
    Reach a;
    Reach b;
    bool same;
  };
  const Case cases[] = {
      // Path and query do not move a device; scheme, host and port do.
      {{"http", "http://Meter:80/v"}, {"HTTP", " http://meter/other?x=1 "}, true},
      {{"http", "http://meter:8080/v"}, {"http", "http://meter/v"}, false},
      {{"http", "http://meter/v"}, {"mqtt", "tcp://meter:80"}, false},
      // A blank HTTP endpoint is polled at the default URL.
      {{"http", ""}, {"https", "http://127.0.0.1:8080/data"}, true},
      // An `@` in the authority stands for the very same text only.
      {{"http", "http://u@meter/v"}, {"http", "http://u@meter/v"}, true},
      {{"http", "http://u@meter/v"}, {"http", "http://meter/v"}, false},
      {{"mqtt", "tcp://Broker"}, {"mqtt", "mqtt://broker:1883/"}, true},
      {{"mqtt", "broker:1883"}, {"mqtt", "broker:1884"}, false},
      // What scripts see and reach is part of an HTTP target, respelled lists are not.
      {{"http", "http://m/v", "request.url = request.url;"}, {"http", "http://m/v"}, false},
      {{"http", "http://m/v", "a();"}, {"http", "http://m/v", "b();"}, false},
      {{"http", "http://m/v", {}, "A:1; b:2"}, {"http", "http://m/v", {}, "b:2;a:1;a:1"}, true},
      {{"http", "http://m/v", {}, "a:1"}, {"http", "http://m/v", {}, "a:1;c:3"}, false},
      // The post script reads what the pre script keeps in the device's variables.
      {{"http", "http://m/v", "s();", {}, "p();"}, {"http", "http://m/v", "s();"}, false},
      {{"http", "http://m/v", {}, {}, "p();"}, {"http", "http://m/v", {}, {}, "q();"}, false},
      {{"http", "http://m/v", "p();"}, {"http", "http://m/v", {}, {}, "p();"}, false},
      {{"mqtt", "tcp://b", "x();", "a:1"}, {"mqtt", "tcp://b"}, true},
  };
  // Comparing the equality itself with `same` checks both directions, so a row also fails when two
  // targets that must differ share a fingerprint.
  for (const Case& c : cases) {
    EXPECT_EQ(fingerprint_of(c.a) == fingerprint_of(c.b), c.same) << c.a.endpoint << " / " << c.b.endpoint;
  }
  // No target exists for this protocol, so the result has to be tested before it is dereferenced.
  EXPECT_FALSE(secret_target("modbus-tcp", "127.0.0.1:502", std::nullopt, std::nullopt));
  EXPECT_EQ(fingerprint_of({"http", "http://m/v"}).substr(0, 7), "sha256:");
}

// `narrows` takes the target the secrets had first and the new one second, and the order matters:
// dropping a script or an allowed host passes, adding or replacing one does not.
TEST(SecretTarget, NarrowedOnlyWhereNothingNewSeesOrReachesTheSecrets) {
  // Dereferences without a test, which holds because every call uses http. The post script
  // defaults to the one `wide` has, so a case that does not name it leaves it unchanged.
  const auto target = [](Opt pre, Opt allow, std::string endpoint = "http://m/v", Opt post = "p();") {
    return *secret_target("http", endpoint, pre, allow, post);
  };
  const SecretTarget wide = target("s();", "a:1;b:2");
  EXPECT_TRUE(narrows(wide, target(std::nullopt, "a:1;b:2")));
  EXPECT_TRUE(narrows(wide, target("s();", "b:2")));
  EXPECT_TRUE(narrows(wide, target(std::nullopt, std::nullopt, "http://m:80/other")));
  EXPECT_TRUE(narrows(wide, target("s();", "a:1;b:2", "http://m/v", std::nullopt)));
  // The shorter list does not make up for the script: "t();" is not the script the secrets were
  // given with, so it counts as a new reader.
  EXPECT_FALSE(narrows(wide, target("t();", "a:1")));
  // Dropping b:2 does not offset adding c:3; one new host is enough to fail.
  EXPECT_FALSE(narrows(wide, target("s();", "a:1;c:3")));
  // Having no scripts at all does not help when the secrets would go to another host.
  EXPECT_FALSE(narrows(wide, target(std::nullopt, std::nullopt, "http://n/v")));
  EXPECT_FALSE(narrows(wide, target("s();", "a:1;b:2", "http://m/v", "q();")));
}

TEST(SecretBinding, TheCheckWhereASecretIsSent) {
  const std::string bound = fingerprint_of({"http", "http://m:81/v"});
  // An unset binding means there is nothing to check, so any endpoint passes. That differs from an
  // empty one, which says there are secrets bound nowhere.
  EXPECT_TRUE(check_secret_binding("d", std::nullopt, "http", "http://n/v", std::nullopt, std::nullopt));
  EXPECT_TRUE(check_secret_binding("d", bound, "http", "http://m:81/x", std::nullopt, std::nullopt));
  // The empty binding passes here because modbus-tcp has no secret target; the last refused case
  // below gives the same empty binding with http and fails.
  EXPECT_TRUE(check_secret_binding("d", "", "modbus-tcp", "n:502", std::nullopt, std::nullopt));
  // Another host, a new script, or secrets bound nowhere.
  const std::tuple<std::string, std::string, Opt, Opt> refused_cases[] = {{bound, "http://n/v?token=t1", {}, {}},
                                                                          {bound, "http://m:81/v", "s();", {}},
                                                                          {bound, "http://m:81/v", {}, "p();"},
                                                                          {"", "http://m:81/v", {}, {}}};
  // The tuple holds binding, endpoint, pre script and post script in that order; the allowed hosts
  // stay unset in the call, so a refusal comes from the binding, the host or a script.
  for (const auto& [binding, endpoint, pre, post] : refused_cases) {
    const auto refused = check_secret_binding("d", binding, "http", endpoint, pre, std::nullopt, post);
    // Has to stop the test, since the lines after it read `error()`, which exists only on a
    // refusal.
    ASSERT_FALSE(refused) << endpoint;
    EXPECT_EQ(refused.error().kind(), ErrorKind::ConfigError);
    // The endpoint may carry a token in its query and the message quotes the endpoint, so the
    // token must be masked. Only the first case has "t1" to leak.
    EXPECT_EQ(refused.error().message().find("t1"), std::string::npos) << refused.error().message();
  }
  // Pins the whole text: host and path stay readable for the operator while the query becomes
  // "?******".
  EXPECT_EQ(check_secret_binding("d", bound, "http", "http://n/v?token=t1", std::nullopt, std::nullopt)
                .error()
                .message(),
            "southbound: device \"d\": its credentials were given for another target and must be given again; "
            "nothing is sent to http://n/v?****** (nor to a script) until the device's `custom` gives them again "
            "with the endpoint and scripts in force");
}

// Makes an http device; a test that needs another protocol overwrites the field afterwards.
// Leaving `binding` out gives a record that was never bound, which is not the same as one bound to
// "".
config::DeviceConfig record(std::string id, Opt endpoint, std::optional<CustomMap> custom, Opt binding = {}) {
  config::DeviceConfig d;
  d.device_id = std::move(id);
  d.protocol = "http";
  d.endpoint = std::move(endpoint);
  d.custom = std::move(custom);
  d.secret_binding = std::move(binding);
  return d;
}

// The address is copied from `endpoint` before the next lines move it away; the other order would
// read a moved-from string. Without an endpoint the address is empty and the point leaves the
// device's own endpoint in force.
config::PointConfig http_point(std::string device, Opt endpoint = {}) {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = "$.v";
  p.protocol = "http";
  p.address = endpoint.value_or("");
  p.endpoint = std::move(endpoint);
  return p;
}

// The id must be present, as the end iterator would be dereferenced otherwise. The reference
// points into `c` and lasts only as long as its device list is unchanged.
const config::DeviceConfig& find(const config::GatewayConfig& c, std::string_view id) {
  return *std::find_if(c.devices.begin(), c.devices.end(), [&](const auto& d) { return d.device_id == id; });
}

TEST(SecretBinding, WhatADriverIsToCheck) {
  const CustomMap token{{"token", "t1"}, {"unit", "kWh"}};
  // A token of blanks counts as no secret, and `unit` is not one either, so these settings leave
  // nothing to check.
  const CustomMap plain{{"unit", "kWh"}, {"token", " "}};
  const auto bound = record("d", "http://m/v", token, "sha256:ab");
  const auto unbound = record("d", "http://m/v", token);
  // The stored text is handed back as it stands, without a comparison: "sha256:ab" is no real
  // fingerprint. Matching it against the target is left to `check_secret_binding`.
  EXPECT_EQ(stored_secret_binding(&bound, "http", "http://m/v", &token), "sha256:ab");
  // Secrets without a binding give "" rather than an unset value, so that the check refuses them
  // on http instead of letting them pass.
  EXPECT_EQ(stored_secret_binding(&unbound, "http", "http://m/v", &token), "");
  // Settings the caller gave instead of the stored ones carry none of the configuration's secrets,
  // the endpoint still may.
  EXPECT_EQ(stored_secret_binding(&bound, "http", "http://m/v", nullptr), std::nullopt);
  EXPECT_EQ(stored_secret_binding(&bound, "http", "http://m/v?token=t1", nullptr), "sha256:ab");
  EXPECT_EQ(stored_secret_binding(&bound, "http", "http://m/v", &plain), std::nullopt);
  // The protocol passed in decides, not the one in the record: `bound` is an http record with a
  // token, yet nothing is to be checked for modbus-tcp.
  EXPECT_EQ(stored_secret_binding(&bound, "modbus-tcp", "m:502", &token), std::nullopt);
  // A device its points alone name has no settings and no scripts: its own target.
  EXPECT_EQ(stored_secret_binding(nullptr, "http", "http://m/v?token=t1", nullptr), fingerprint_of({"http", "http://m/v"}));

  // The plan has to carry the binding along with the settings, since a driver built from the plan
  // works without the configuration.
  config::GatewayConfig c;
  c.devices = {record("d", "http://m/v", token, "sha256:ab")};
  c.points = {http_point("d")};
  const auto plans = build_device_plans(c);
  EXPECT_EQ(plans.at("d").secret_binding, "sha256:ab");
}

TEST(SecretBinding, SecretsAnEarlierVersionStoredAreBoundToTheTargetTheyHaveNow) {
  config::GatewayConfig c;
  c.devices = {record("web", std::nullopt, CustomMap{{"token", "t1"}}),
               record("bound", "http://b/v", CustomMap{{"token", "t1"}}, "sha256:kept"),
               record("query", "http://q/v?token=t1", std::nullopt), record("plain", "http://p/v", CustomMap{}),
               record("plc", "10.0.0.1:502", CustomMap{{"password", "pw"}})};
  // `record` makes http devices, so the protocol is switched here; this relies on "plc" being the
  // last in the list.
  c.devices.back().protocol = "modbus-tcp";
  c.points = {http_point("web", "http://w:81/v")};
  // Lists just the devices that got a binding, in configuration order. "bound" already has one,
  // "plain" holds no secret, and "plc" has a password but no target to bind it to.
  EXPECT_EQ(bind_unbound_secrets(c), (std::vector<std::string>{"web", "query"}));
  // The record has no endpoint, so the target comes from the device's point at port 81.
  EXPECT_EQ(find(c, "web").secret_binding, fingerprint_of({"http", "http://w:81/v"}));
  EXPECT_EQ(find(c, "bound").secret_binding, "sha256:kept");
  // The secret sits in the query, and the query is no part of the target, so the fingerprint
  // equals that of the bare URL.
  EXPECT_EQ(find(c, "query").secret_binding, fingerprint_of({"http", "http://q/v"}));
  EXPECT_EQ(find(c, "plain").secret_binding, std::nullopt);
  EXPECT_EQ(find(c, "plc").secret_binding, std::nullopt);
}

// One change after another, each from the configuration the one before left: whether the secrets
// go to the target the device then has, and the note of the change's record.
TEST(SecretBinding, ThroughChangesOfTheConfiguration) {
  config::GatewayConfig c;
  c.devices = {record("d", "http://a/v", CustomMap{{"token", "t1"}, {"http_pre_script", "s();"},
                                                    {"script_http_allow", "x:1;y:2"}})};
  c.points = {http_point("d")};
  bind_secrets(c, "d");
  // Tells whether the stored binding matches the target the device has now. The target is
  // dereferenced untested, which holds because the device stays http through all steps.
  const auto sent = [](const config::GatewayConfig& config) {
    const auto target = device_secret_target(config, "d");
    return find(config, "d").secret_binding == secret_fingerprint(*target);
  };
  ASSERT_TRUE(sent(c));
  // `given` marks a change that supplies the credentials again; `sent` is whether the binding
  // matches the target once the change is settled.
  struct Step {
    std::string name;
    std::function<void(config::GatewayConfig&)> change;
    bool given;
    bool sent;
    std::string note;  // empty: none
  };
  const auto custom = [](config::GatewayConfig& config) -> CustomMap& { return *config.devices[0].custom; };
  const Step steps[] = {
      {"unit", [&](auto& n) { custom(n)["unit"] = "Wh"; }, false, true, ""},
      {"path", [](auto& n) { n.devices[0].endpoint = "http://A:80/other"; }, false, true, ""},
      {"allow entry removed", [&](auto& n) { custom(n)["script_http_allow"] = "y:2"; }, false, true,
       "credentials of device \"d\": target changed (script_http_allow changed), kept, the target only narrowed"},
      {"allow entry back", [&](auto& n) { custom(n)["script_http_allow"] = "x:1;y:2"; }, false, false,
       "credentials of device \"d\": target changed (script_http_allow changed), held back until given again"},
      {"given again", [&](auto& n) { custom(n)["token"] = "t2"; }, true, true, ""},
      {"endpoint emptied", [](auto& n) { n.devices[0].endpoint.reset(); n.points.clear(); }, false, false,
       "credentials of device \"d\": target changed (endpoint \"http://A:80/other\" -> "
       "\"http://127.0.0.1:8080/data\"), held back until given again"},
      {"set elsewhere", [](auto& n) { n.points = {http_point("d", "http://evil/v")}; }, false, false,
       "credentials of device \"d\": target changed (endpoint \"http://127.0.0.1:8080/data\" -> "
       "\"http://evil/v\"), held back until given again"},
      {"back where given", [](auto& n) { n.points.clear(); n.devices[0].endpoint = "http://a/v"; }, false, true,
       "credentials of device \"d\": target changed (endpoint \"http://evil/v\" -> \"http://a/v\"), back at the "
       "target they were given for"},
      {"post script given", [&](auto& n) { custom(n)["http_post_script"] = "p();"; }, false, false,
       "credentials of device \"d\": target changed (new http_post_script), held back until given again"},
      {"given again with it", [&](auto& n) { custom(n)["token"] = "t2b"; }, true, true, ""},
      {"post script changed", [&](auto& n) { custom(n)["http_post_script"] = "q();"; }, false, false,
       "credentials of device \"d\": target changed (http_post_script changed), held back until given again"},
      {"post script back", [&](auto& n) { custom(n)["http_post_script"] = "p();"; }, false, true,
       "credentials of device \"d\": target changed (http_post_script changed), back at the target they were "
       "given for"},
      {"post script removed", [&](auto& n) { custom(n).erase("http_post_script"); }, false, true,
       "credentials of device \"d\": target changed (http_post_script removed), kept, the target only narrowed"},
      {"pre script removed", [&](auto& n) { custom(n).erase("http_pre_script"); }, false, true,
       "credentials of device \"d\": target changed (http_pre_script removed), kept, the target only narrowed"},
      {"moved, given again", [&](auto& n) { n.devices[0].endpoint = "http://b/v"; custom(n)["token"] = "t3"; }, true,
       true, "credentials of device \"d\": target changed (endpoint \"http://a/v\" -> \"http://b/v\"), given again "
             "with the change"},
  };
  for (const Step& step : steps) {
    config::GatewayConfig next = c;
    step.change(next);
    // Runs before settling, so that `settle_secret_bindings` finds the new binding in place and
    // reports the move as given again instead of holding the secrets back.
    if (step.given) bind_secrets(next, "d");
    // Compares the two configurations and edits the bindings in `next`; for a narrowed target it
    // writes the new fingerprint there.
    const auto notes = settle_secret_bindings(c, next);
    EXPECT_EQ(sent(next), step.sent) << step.name;
    EXPECT_EQ(notes, step.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.note})
        << step.name;
    // Carries the settled binding forward, held back or not, so the next step is judged against
    // it.
    c = std::move(next);
  }
}

TEST(SecretBinding, ARecordMadeForADeviceItsPointsNamedKeepsWhatItsSecretsHad) {
  config::GatewayConfig c;
  // The device exists through its point alone, so there is no record that could store a binding;
  // its secret is the token in the point's URL.
  c.points = {http_point("d", "http://a/v?token=t1")};
  config::GatewayConfig next = c;
  next.devices = {record("d", std::nullopt, CustomMap{{"unit", "kWh"}})};
  EXPECT_TRUE(settle_secret_bindings(c, next).empty());
  // The new record has no endpoint and the point's stays in force, so the target is unchanged and
  // the binding is written without a note.
  EXPECT_EQ(find(next, "d").secret_binding, fingerprint_of({"http", "http://a/v"}));
  // A script given to it is a new target for the query it already had.
  config::GatewayConfig scripted = c;
  // Starts from `c` again, not from `next`, so the binding written above plays no part.
  scripted.devices = {record("d", std::nullopt, CustomMap{{"http_pre_script", "s();"}})};
  EXPECT_EQ(settle_secret_bindings(c, scripted),
            std::vector<std::string>{"credentials of device \"d\": target changed (new http_pre_script), held back "
                                     "until given again"});
}

TEST(SecretBinding, BindingsAnEarlierVersionMadeWithoutThePostScriptAreCarriedWhereTheyStillHold) {
  // What an earlier version stored for http://m/v with the pre script "s();": it left the post
  // script out.
  const std::string earlier = "sha256:e0397af514cbebdc52aa434087c9038f62dc21c42b160a8178c1948efa161580";
  const CustomMap pre_only{{"token", "t1"}, {"http_pre_script", "s();"}};
  CustomMap with_post = pre_only;
  with_post["http_post_script"] = "p();";
  // Bound now without a post script, which a way that compares nothing gave it since.
  const std::string bound_now = fingerprint_of({"http", "http://m/v", "s();"});
  config::GatewayConfig c;
  // All four hold the same token and pre script and differ in endpoint, post script or stored
  // binding, so each outcome below comes from those alone.
  c.devices = {record("kept", "http://m/v", pre_only, earlier), record("moved", "http://n/v", pre_only, earlier),
               record("added", "http://m/v", with_post, bound_now),
               // That version took a post script changed alone: nothing tells whether this one is
               // the script the secrets were given with.
               record("posted", "http://m/v", with_post, earlier)};
  c.points = {http_point("kept"), http_point("moved"), http_point("added"), http_point("posted")};
  const EarlierBindings carried = carry_earlier_bindings(c);
  // Without a post script, a fingerprint that left it out lost nothing, so the binding can be
  // rewritten in the present form.
  EXPECT_EQ(carried.carried, std::vector<std::string>{"kept"});
  // The old binding fits host and pre script but cannot speak for the post script, so the device
  // is reported and its binding left as it was.
  EXPECT_EQ(carried.held, std::vector<std::string>{"posted"});
  EXPECT_EQ(find(c, "kept").secret_binding, fingerprint_of({"http", "http://m/v", "s();"}));
  // The old binding was for host m and the device is now at n, so it is in neither list and keeps
  // a binding that does not match.
  EXPECT_EQ(find(c, "moved").secret_binding, earlier);
  EXPECT_EQ(find(c, "added").secret_binding, bound_now);
  EXPECT_EQ(find(c, "posted").secret_binding, earlier);
  // Shows that the binding left on "posted" does not equal the fingerprint of its present target.
  EXPECT_NE(earlier, fingerprint_of({"http", "http://m/v", "s();", {}, "p();"}));
}

TEST(SecretBinding, ARollbackBindsOnlyTheSecretsTheBackupBringsOfItsOwn) {
  // Given at a, moved to b since by a way that compares nothing: held back there.
  const std::string given_at_a = fingerprint_of({"http", "http://a/v"});
  const std::string at_c = fingerprint_of({"http", "http://c/v"});
  config::GatewayConfig in_force;
  // The endpoint is at b while the binding names a. Three secrets are in force: q1 in the query,
  // t1 as token and h1 in the header.
  in_force.devices = {record("d", "http://b/v?token=q1", CustomMap{{"token", "t1"}, {"header", "X: h1"}}, given_at_a)};
  in_force.points = {http_point("d")};
  struct Case {
    std::string name;
    std::string endpoint;
    CustomMap custom;
    Opt binding;  // the backup's
    Opt bound;
  };
  const Case cases[] = {
      {"the secrets in force", "http://b/v?token=q1", {{"token", "t1"}, {"header", "X: h1"}}, {}, given_at_a},
      {"one of them beside one of its own", "http://b/v", {{"token", "t1"}, {"header", "X: h9"}}, {}, given_at_a},
      {"the query token in force, elsewhere", "http://c/v?token=q1", {}, {}, given_at_a},
      {"those in force, with a binding of the backup's", "http://b/v", {{"token", "t1"}}, "sha256:backup", given_at_a},
      {"those in force, bound by the backup to the target it gives", "http://c/v", {{"token", "t1"}}, at_c, at_c},
      // A backup of an earlier build binds nothing: only a target the secrets in force were given
      // for vouches for its own.
      {"its own, at a target nothing in force vouches for", "http://c/v", {{"token", "t9"}}, {}, ""},
      {"its own, at the target the secrets in force were given for", "http://a/v", {{"token", "t9"}}, {},
       given_at_a},
      {"its own, with a binding of the backup's", "http://b/v", {{"token", "t9"}}, "sha256:backup", "sha256:backup"},
  };
  for (const Case& c : cases) {
    // Copied for the points; the device record is then replaced by the backup's.
    config::GatewayConfig incoming = in_force;
    incoming.devices = {record("d", c.endpoint, c.custom, c.binding)};
    // The empty last argument says no device had its secrets put back from the configuration in
    // force.
    bind_rolled_back_secrets(incoming, in_force, {});
    EXPECT_EQ(find(incoming, "d").secret_binding, c.bound) << c.name;
  }
  // Secrets put back from the configuration in force keep its binding, whatever the backup says.
  config::GatewayConfig restored = in_force;
  // This binding does match the record's own target at b, which would let it stand in the cases
  // above; naming "d" as put back overrules it.
  restored.devices[0].secret_binding = fingerprint_of({"http", "http://b/v"});
  bind_rolled_back_secrets(restored, in_force, {"d"});
  EXPECT_EQ(find(restored, "d").secret_binding, given_at_a);
  // A device deleted before the rollback: nothing in force to compare with, so a backup binding
  // nothing holds its secrets back wherever it names, and one that binds them keeps its binding.
  const config::GatewayConfig none;
  // First a backup without a binding, which ends as "" and so is refused on http, then one bound
  // to the target it names, which is left alone.
  for (const auto& [binding, bound] : {std::pair<Opt, Opt>{{}, ""}, {at_c, at_c}}) {
    config::GatewayConfig incoming;
    incoming.devices = {record("d", "http://c/v", CustomMap{{"token", "t1"}}, binding)};
    incoming.points = {http_point("d")};
    bind_rolled_back_secrets(incoming, none, {});
    EXPECT_EQ(find(incoming, "d").secret_binding, bound) << binding.value_or("unbound");
  }
}

// What a device's scripts keep belongs to what made it: every part of the device that its
// scripts, its secrets or where it is reached depend on gives another identity; the rest does not.
TEST(ScriptVars, AnIdentityForWhatMadeADevicesVariables) {
  // Sets every setting the changes below alter or remove, so that each of them really differs from
  // the start.
  const CustomMap base{{"auth", "bearer"}, {"token", "t1"}, {"header", "X-Site: s1"}, {"http_pre_script", "s();"},
                       {"http_post_script", "p();"}, {"script_http_allow", "h:1"}, {"unit", "kWh"}};
  // `at` throws when the device has no identity, so this works only for an http device named "d".
  const auto identity_of = [](const config::GatewayConfig& config) { return script_vars_identities(config).at("d"); };
  config::GatewayConfig c;
  c.devices = {record("d", "http://m/v", base, "sha256:ab")};
  c.points = {http_point("d")};
  const std::string before = identity_of(c);
  struct Change {
    std::string name;
    std::function<void(config::GatewayConfig&)> change;
    bool same;
  };
  const auto custom = [](config::GatewayConfig& config) -> CustomMap& { return *config.devices[0].custom; };
  const Change changes[] = {
      {"nothing", [](auto&) {}, true},
      {"a setting no script reaches", [&](auto& n) { custom(n)["unit"] = "Wh"; custom(n)["http_timeout_ms"] = "9"; },
       true},
      {"its name", [](auto& n) { n.devices[0].name = "meter"; }, true},
      {"blanks around the endpoint", [](auto& n) { n.devices[0].endpoint = " http://m/v "; }, true},
      {"token taken off", [&](auto& n) { custom(n).erase("token"); }, false},
      {"token changed", [&](auto& n) { custom(n)["token"] = "t2"; }, false},
      {"auth scheme", [&](auto& n) { custom(n)["auth"] = "basic"; }, false},
      {"header", [&](auto& n) { custom(n)["header"] = "X-Site: s2"; }, false},
      {"pre script", [&](auto& n) { custom(n)["http_pre_script"] = "t();"; }, false},
      {"post script", [&](auto& n) { custom(n).erase("http_post_script"); }, false},
      {"script hosts", [&](auto& n) { custom(n)["script_http_allow"] = "h:2"; }, false},
      {"endpoint host", [](auto& n) { n.devices[0].endpoint = "http://n/v"; }, false},
      {"endpoint path", [](auto& n) { n.devices[0].endpoint = "http://m/w"; }, false},
      {"endpoint query", [](auto& n) { n.devices[0].endpoint = "http://m/v?token=q1"; }, false},
      {"binding", [](auto& n) { n.devices[0].secret_binding = "sha256:cd"; }, false},
  };
  for (const Change& change : changes) {
    // Each change starts from the same `c`, so the rows are independent and their order does not
    // matter.
    config::GatewayConfig next = c;
    change.change(next);
    EXPECT_EQ(identity_of(next) == before, change.same) << change.name;
  }
  EXPECT_EQ(before.substr(0, 7), "sha256:");
  // The identity depends on the token, so it must not show the token's text.
  EXPECT_EQ(before.find("t1"), std::string::npos);

  // Every HTTP device, whether a record or its points name it; no other protocol.
  config::GatewayConfig mixed;
  // "d" has no binding here and still gets an identity; the modbus-tcp device must get none.
  mixed.devices = {record("d", "http://m/v", base), record("plc", "10.0.0.1:502", CustomMap{})};
  mixed.devices.back().protocol = "modbus-tcp";
  mixed.points = {http_point("d"), http_point("web", "http://w/v")};
  const auto identities = script_vars_identities(mixed);
  // With both http names checked on the next line, a size of two leaves no room for "plc".
  EXPECT_EQ(identities.size(), 2U);
  EXPECT_TRUE(identities.contains("d") && identities.contains("web"));
}

}  // namespace
}  // namespace brenvo::southbound
