// Forwarder bodies and field rules (each rule to its exact field-level error), the record a body
// builds, partial updates, the reachability-test helpers, and the write routes on a real state.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "daemon/config_store/write_lock.hpp"
#include "daemon/mgmt/forwarders/forwarders.hpp"
#include "tests/unit/mgmt_forwarding/support.hpp"

namespace brenvo {
namespace {

using nlohmann::json;
using mgmt::forwarders::ForwarderUpsertBody;

// Collapses a rule result into one comparable string, so a table row can hold either the word ok
// or the full refusal. The value of an accepted rule is dropped here; a test that cares about it
// has to dereference the result itself, as the broker loop below does.
template <class T>
std::string outcome(const mgmt::forwarders::Rule<T>& r) {
  return r ? std::string("ok") : test::refusal_text(r.error());
}

// Decodes a body the test expects to be well formed. A decode failure is recorded without stopping
// the test, and an empty body is handed back, so later mismatches in the same test may just follow
// from the first one.
ForwarderUpsertBody body_of(std::string_view text) {
  auto b = mgmt::forwarders::decode_upsert_body(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : ForwarderUpsertBody{};
}

// The hint that closes a refused outlet name. It is the same whether the name is empty, too long
// or holds a bad character, so the rows below differ in their middle part.
constexpr std::string_view kName = "outlet name only allows [A-Za-z0-9_-] (ascii letters / digits / underscore / hyphen)";

TEST(ForwarderRules, NameBrokerQosAndEncoding) {
  // 64 characters is the longest accepted name; one more turns the same text into the length
  // refusal.
  const std::string long_name(64, 'a');
  struct NameCase {
    std::string name;
    std::string expected;
  };
  // The order of the checks shows in the row with a trailing space: it has 65 characters and an
  // illegal one, and the length is what gets reported. The space also counts as part of the name,
  // so this rule does not trim; the create route further down does accept a padded name.
  const NameCase names[] = {
      {long_name, "ok"},
      {"A-z_09", "ok"},
      {"", fmt::format("name | outlet name is required | {}", kName)},
      {long_name + "a", fmt::format("name | outlet name exceeds 64 characters | {}", kName)},
      {long_name + " ", fmt::format("name | outlet name exceeds 64 characters | {}", kName)},
      {"a.b", fmt::format("name | outlet name contains illegal characters | {}", kName)},
      {"Größe", fmt::format("name | outlet name contains illegal characters | {}", kName)},
  };
  for (const auto& c : names) EXPECT_EQ(outcome(mgmt::forwarders::validate_outlet_name(c.name)), c.expected) << c.name;

  // The hint for refusals that are not tied to one scheme. A URL that has a valid scheme but
  // nothing after it gets a hint for that scheme alone.
  const std::string any = "mqtt://host:port | mqtts://host:port";
  struct BrokerCase {
    std::string broker;
    std::optional<bool> tls;
    std::string expected;
    // The TLS setting the rule settles on. It is compared for accepted rows alone, so refused rows
    // leave it at its default.
    bool effective = false;
  };
  // Without an explicit tls value the scheme decides: mqtts gives true, mqtt gives false. An
  // explicit value may repeat what the scheme says but not contradict it, and a contradiction is
  // reported on the tls field rather than on broker. Surrounding blanks and one closing slash are
  // tolerated, while an upper-case scheme is refused.
  const BrokerCase brokers[] = {
      {" mqtts://h ", std::nullopt, "ok", true},
      {"mqtt://h:1883/", std::nullopt, "ok", false},
      // Read as the outlet's client reads it, and refused without quoting what follows the port.
      {"mqtt://:1883", std::nullopt, "broker | broker url has an empty host | " + any},
      {"mqtt://h:54945/;token=OUT-S-SEC", std::nullopt,
       "broker | broker url holds a path or a `;` parameter after the host and port, which no broker connection "
       "takes | " + any},
      {"mqtt://h:1883/[::1]:1883", std::nullopt,
       "broker | broker url holds a path or a `;` parameter after the host and port, which no broker connection "
       "takes | " + any},
      {"mqtt://h", false, "ok", false},
      {"  ", std::nullopt, "broker | broker url is required (scheme://host[:port]) | " + any},
      {"mqtts://", std::nullopt, "broker | mqtts:// requires a host | mqtts://host[:port]"},
      {"mqtt://", std::nullopt, "broker | mqtt:// requires a host | mqtt://host[:port]"},
      {"MQTT://h", std::nullopt, "broker | broker scheme must be mqtt:// or mqtts:// | " + any},
      {"tcp://h", std::nullopt, "broker | broker scheme must be mqtt:// or mqtts:// | " + any},
      {"mqtts://h", false, "tls | tls=false conflicts with broker scheme mqtts:// | set tls=true to match mqtts:// (or switch scheme)"},
      {"mqtt://h", true, "tls | tls=true conflicts with broker scheme mqtt:// | set tls=false to match mqtt:// (or switch scheme)"},
  };
  for (const auto& c : brokers) {
    const auto r = mgmt::forwarders::validate_broker_url(c.broker, c.tls);
    EXPECT_EQ(outcome(r), c.expected) << c.broker;
    // A refused result holds no value, so it must be tested before it is dereferenced.
    if (r) {
      EXPECT_EQ(*r, c.effective) << c.broker;
    }
  }

  const std::string qos_refused = "qos | qos must be 0, 1 or 2 | 0 | 1 | 2 (number or string)";
  // Absent and null both fall back to 1. Text is trimmed and may carry a plus sign, so " +2 "
  // gives 2, yet a lone plus or an empty string is refused instead of taking the default. The JSON
  // number 1.0 is refused although it is whole, because it is a floating-point value. The 20-digit
  // text is larger than 64 bits can hold and must end in the ordinary refusal.
  const std::pair<std::optional<json>, std::string> qos[] = {
      {std::nullopt, "1"}, {json(nullptr), "1"}, {json(2), "2"}, {json("2"), "2"}, {json(" +2 "), "2"},
      {json(0), "0"}, {json(3), qos_refused}, {json(-1), qos_refused}, {json(1.0), qos_refused},
      {json(""), qos_refused}, {json("+"), qos_refused}, {json("-1"), qos_refused}, {json("x"), qos_refused},
      {json(true), qos_refused}, {json("99999999999999999999"), qos_refused}, {json::array({1}), qos_refused}};
  for (const auto& [value, expected] : qos) {
    const auto r = mgmt::forwarders::parse_qos(value);
    EXPECT_EQ(r ? std::to_string(*r) : test::refusal_text(r.error()), expected) << (value ? value->dump() : "absent");
  }

  // Absent and blank both mean protobuf. The word is trimmed but compared with its case, so " Json
  // " is refused, and the refusal quotes the trimmed word.
  EXPECT_EQ(*mgmt::forwarders::parse_encoding(std::nullopt), config::PayloadEncoding::Protobuf);
  EXPECT_EQ(*mgmt::forwarders::parse_encoding(" "), config::PayloadEncoding::Protobuf);
  EXPECT_EQ(*mgmt::forwarders::parse_encoding(" json "), config::PayloadEncoding::Json);
  EXPECT_EQ(*mgmt::forwarders::parse_encoding("protobuf"), config::PayloadEncoding::Protobuf);
  EXPECT_EQ(outcome(mgmt::forwarders::parse_encoding(" Json ")), R"(encoding | unknown encoding "Json" | protobuf | json)");
}

TEST(ForwarderRules, CredentialsAndCertificateFiles) {
  test::TempDir dir;
  const auto pem = (dir.path() / "ca.pem").string();
  // The unnamed stream is destroyed at the end of this statement, which closes the file before a
  // rule looks at it. The content is no real certificate; the accepted row below shows that the
  // rule checks for the file and does not parse it.
  std::ofstream(pem) << "x";
  // The link points at a file that exists, yet the row using it expects the refusal for a missing
  // file. A symbolic link is therefore not accepted in place of a regular file, and neither is a
  // directory.
  std::filesystem::create_symlink(pem, dir.path() / "link.pem");
  const auto link = (dir.path() / "link.pem").string();
  // The pairing refusal names client_cert_path even when the key was the half that was given.
  const std::string pair = "client_cert_path | client_cert_path and client_key_path must be provided together (mTLS is pairwise) | provide both, or omit both";
  const std::string cert = " | an existing PEM file path (absolute or config-relative)";
  // Blank text counts as absent before the pairs are judged: a blank certificate path alone
  // passes, and a password with a blank username is refused as if the username were missing. The
  // reverse is allowed, a username without a password. Paths are trimmed before the file is looked
  // up, but a refusal quotes them in full.
  const std::pair<json, std::string> cases[] = {
      {json{{"client_cert_path", "  "}}, "ok"},
      {json{{"client_key_path", pem}}, pair},
      {json{{"client_cert_path", pem}, {"client_key_path", pem}, {"ca_cert_path", " " + pem + " "}}, "ok"},
      {json{{"ca_cert_path", dir.path().string()}},
       fmt::format("ca_cert_path | cert file does not exist: \"{}\"{}", dir.path().string(), cert)},
      {json{{"client_cert_path", pem}, {"client_key_path", link}},
       fmt::format("client_key_path | cert file does not exist: \"{}\"{}", link, cert)},
      {json{{"username", "u"}}, "ok"},
      {json{{"password", "p"}, {"username", " "}},
       "password | password requires username (MQTT auth is pairwise) | provide both username and password, or omit both"},
  };
  for (const auto& [body, expected] : cases) {
    // The row is written out as text and read back through the decoder, so the rules see a body
    // built the same way as a request body.
    EXPECT_EQ(outcome(mgmt::forwarders::validate_outlet_credentials(body_of(body.dump()))), expected) << body.dump();
  }
}

TEST(ForwarderBodies, ReaderRulesAndTheRecordABodyBuilds) {
  // Both broker and target fill the same member, so giving the two together is a duplicate,
  // reported as broker. Column 29 is the closing quote of the second key: the first pair ends at
  // column 20, the comma is 21, and the quoted key target covers 22 to 29.
  const auto both = mgmt::forwarders::decode_upsert_body(R"({"broker":"mqtt://a","target":"mqtt://b"})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "duplicate field `broker` at line 1 column 29");
  // The reader keeps blanks as they came. Trimming belongs to the rules and to the functions that
  // build the record, so code that uses a decoded body directly has to expect padded text.
  EXPECT_EQ(body_of(R"({"target":" mqtt://a "})").broker, " mqtt://a ");
  // For an ordinary wrong type the message quotes the value, here the 5. The password refusals
  // below differ from this on purpose of their own rule and leave the value out.
  EXPECT_EQ(mgmt::forwarders::decode_upsert_body("5").error(),
            "invalid type: integer `5`, expected struct ForwarderUpsertBody at line 1 column 1");
  EXPECT_EQ(mgmt::forwarders::decode_upsert_body(R"({"name":null})").error(),
            "invalid type: null, expected a string at line 1 column 12");
  // A password of the wrong type is named by its type only: this text is replied and audited.
  EXPECT_EQ(mgmt::forwarders::decode_upsert_body(R"({"password":12345678})").error(),
            "invalid type: integer, expected a string at line 1 column 20");
  EXPECT_EQ(mgmt::forwarders::decode_upsert_body(R"({"password":true})").error(),
            "invalid type: boolean, expected a string at line 1 column 16");
  // The confirm member must be text, so a boolean fails the decoding. Unknown members are ignored,
  // and an array fills the members by position.
  EXPECT_FALSE(mgmt::forwarders::decode_forwarder_danger_body(R"({"confirm":true})"));
  EXPECT_TRUE(mgmt::forwarders::decode_forwarder_danger_body(R"({"confirm":"yes","other":1})"));
  EXPECT_TRUE(mgmt::forwarders::decode_forwarder_danger_body(R"(["r","n"])")) << "the array form";

  // Name, TLS, QoS and encoding are passed in as values already settled by the rules; the rest
  // comes from the body. With nothing but a broker given, the prefix becomes telemetry and the
  // device filter becomes all.
  auto plain = mgmt::forwarders::outlet_from_upsert("n", body_of(R"({"broker":" mqtt://h "})"), false, 1,
                                         config::PayloadEncoding::Protobuf);
  EXPECT_EQ(plain.broker, "mqtt://h");
  EXPECT_EQ(plain.topic_prefix, "telemetry");
  EXPECT_EQ(plain.device_filter, "all");
  EXPECT_TRUE(plain.device_ids.empty() && !plain.username && !plain.password && !plain.server_name);
  // Comparing the whole dump also proves that no extra key slips into the view. It works because
  // the JSON library keeps object keys sorted. The broker is shown as target, the id repeats the
  // name, and QoS is written as text.
  EXPECT_EQ(mgmt::forwarders::forwarder_json(plain).dump(),
            R"({"device_filter":"all","device_ids":[],"encoding":"protobuf","id":"n","name":"n","qos":"1","target":"mqtt://h","tls":false,"topic_prefix":"telemetry"})");

  // Trimming is not uniform. A blank prefix falls back to the default, ALPN entries are trimmed
  // and blank ones dropped, and the server name, username and password lose their outer blanks.
  // The device filter and device ids are stored exactly as given.
  auto full = mgmt::forwarders::outlet_from_upsert(
      "n",
      body_of(R"({"broker":"mqtts://h","topic_prefix":"  ","alpn":[" mqtt ",""," x"],"server_name":" s ",
                  "username":" u ","password":" p ","device_filter":" some ","device_ids":[" d1 "]})"),
      true, 2, config::PayloadEncoding::Json);
  EXPECT_EQ(full.topic_prefix, "telemetry");
  EXPECT_EQ(full.alpn, (std::vector<std::string>{"mqtt", "x"}));
  EXPECT_EQ(full.server_name, "s");
  EXPECT_EQ(full.username, "u");
  EXPECT_EQ(full.password, "p");
  EXPECT_EQ(full.device_filter, " some ");
  EXPECT_EQ(full.device_ids, std::vector<std::string>{" d1 "});
  // The view never carries credentials, TLS files, the server name or ALPN.
  EXPECT_EQ(mgmt::forwarders::forwarder_json(full).dump(),
            R"({"device_filter":" some ","device_ids":[" d1 "],"encoding":"json","id":"n","name":"n","qos":"2","target":"mqtts://h","tls":true,"topic_prefix":"telemetry"})");
}

TEST(ForwarderBodies, PartialUpdates) {
  // The stored outlet that the updates below start from. The lambda passes this same record each
  // time, so one update does not build on the one before it.
  config::OutletConfig current;
  current.name = "o";
  current.broker = "mqtt://h";
  current.username = "u";
  current.password = "p";
  current.device_ids = {"d1"};
  current.alpn = {};
  const auto merged = [&](std::string_view text) { return mgmt::forwarders::merge_update(current, body_of(text)); };

  // Even an empty body yields a device filter of all, so the expected copy has to set it. The
  // remaining members must come through untouched.
  EXPECT_EQ(*merged("{}"), [&] { auto o = current; o.device_filter = "all"; return o; }());
  auto same = current;
  same.device_filter = "all";
  EXPECT_EQ(*merged(R"({"name":"other","tls":true,"qos":null,"encoding":" ","alpn":[],"topic_prefix":" "})"), same)
      << "name never changes; tls without a broker, null qos, blank texts and an empty list keep the values";
  // Zero is a real QoS and replaces the stored value; a check that took 0 for absent would break
  // this.
  EXPECT_EQ(merged(R"({"qos":0})")->qos, 0);
  // An empty device list is an instruction to clear the stored d1, unlike blank text for the
  // encoding or prefix, which keeps what is stored.
  EXPECT_EQ(merged(R"({"device_ids":[]})")->device_ids, std::vector<std::string>{});
  EXPECT_EQ(merged(R"({"alpn":[" "]})")->alpn, std::vector<std::string>{});
  // A new broker brings its TLS setting with it: the body has no tls member, and the mqtts scheme
  // turns it on. The broker and password are trimmed on the way in.
  const auto moved = merged(R"({"broker":" mqtts://b ","username":"u","password":" q "})");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->broker, "mqtts://b");
  EXPECT_TRUE(moved->tls);
  EXPECT_EQ(moved->password, "q");

  // The broker here equals the stored one, but naming it is enough for tls to be judged against
  // the scheme. The detail is the text meant for the audit record and is separate from the reply.
  const auto refused = merged(R"({"broker":"mqtt://h","tls":true})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "invalid broker / tls");
  const auto unpaired = merged(R"({"client_cert_path":"/etc/hostname"})");
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().detail, std::nullopt) << "the credential rules are not audited";
  EXPECT_EQ(merged(R"({"qos":"7"})").error().detail, "invalid qos");
  EXPECT_EQ(merged(R"({"encoding":"xml"})").error().detail, "invalid encoding");
}

TEST(ForwarderTest, BrokerSplittingEndpointsAndBudget) {
  using T = mgmt::forwarders::BrokerTarget;
  const std::pair<std::string, std::optional<T>> splits[] = {
      {"mqtt://h:1884/", T{"h", 1884}},
      {"mqtts://h", T{"h", std::nullopt}},
      {"mqtts://[::1]:8883", T{"::1", 8883}},
      {"mqtts://[::1]", T{"::1", std::nullopt}},
      // What the outlet's client would not connect by is tested nowhere.
      {"mqtt://h:1884/x", std::nullopt},
      {"mqtt://h:1884/[::1]:1884", std::nullopt},
      {"mqtt://h:70000", std::nullopt},
      {"mqtt://h:", std::nullopt},
      {"x://h:1x", std::nullopt},
      {"h:1883", std::nullopt},
      {" ://h", std::nullopt},
      {"mqtt:///x", std::nullopt},
  };
  for (const auto& [url, expected] : splits) EXPECT_EQ(mgmt::forwarders::split_broker_url(url), expected) << url;

  // Brackets are kept here, since they separate an IPv6 address from its port. A bare ::1 gives no
  // result because its colons cannot be told from a port separator. Empty text still produces
  // :1883, and it is the resolving step below that rejects it.
  const std::pair<std::string, std::optional<std::string>> endpoints[] = {
      {" h ", "h:1883"}, {"h:1", "h:1"}, {"[::1]", "[::1]:1883"}, {"[::1]:2", "[::1]:2"}, {"::1", std::nullopt},
      {"", ":1883"}};
  for (const auto& [endpoint, expected] : endpoints) {
    EXPECT_EQ(mgmt::forwarders::endpoint_with_port(endpoint, 1883), expected) << endpoint;
  }
  // Resolving is a coroutine and needs an executor to run on, so the test runs it inside a small
  // route of its own and carries the three results back in the reply body. The hosts are numeric,
  // which keeps the outcome independent of name lookups.
  const auto resolved = test::ApiFixture().call(
      [](std::shared_ptr<mgmt::MgmtState>, mgmt::Request&) -> boost::asio::awaitable<mgmt::Response> {
        auto a = co_await mgmt::forwarders::resolve_endpoint("[::1]", 8883);
        // The port written in the endpoint wins over the fallback: this resolves to port 9, not 1.
        auto b = co_await mgmt::forwarders::resolve_endpoint("127.0.0.1:9", 1);
        auto c = co_await mgmt::forwarders::resolve_endpoint("", 1883);
        mgmt::Response r;
        r.body = fmt::format("{} {} {}", a ? a->address.to_string() + ":" + std::to_string(a->port) : "none",
                             b ? b->address.to_string() + ":" + std::to_string(b->port) : "none", c ? "some" : "none");
        co_return r;
      },
      "");
  EXPECT_EQ(resolved.body, "::1:8883 127.0.0.1:9 none");

  // Absent means 3000 ms. A valid number is clamped into 100 to 10000, so 5 becomes 100 and 999999
  // becomes 10000. Text that is not an unsigned 64-bit number is refused, and that includes an
  // empty value and the 20-digit one, which overflows and is not clamped.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> budgets[] = {
      {std::nullopt, 3000}, {"5", 100}, {" +999999 ", 10000}, {"2500", 2500}, {"", std::nullopt},
      {"-5", std::nullopt}, {"abc", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& [value, expected] : budgets) EXPECT_EQ(mgmt::forwarders::probe_budget_ms(value), expected) << value.value_or("-");
}

TEST(ForwarderRoutes, WritesCommitAnnounceAndRecordWithoutARuntime) {
  // One state serves the whole test, so the order of the calls matters. The versions below count
  // the committed writes, and the journal at the end lists the calls in sequence.
  test::ApiFixture f;
  // The padded name is stored trimmed and becomes the id. The credentials are accepted but do not
  // appear in the reply.
  const auto made = f.call(mgmt::forwarders::create_forwarder, R"({"name":" a ","broker":"mqtt://h","password":"pw","username":"u"})");
  EXPECT_EQ(made.status, 201u);
  EXPECT_EQ(made.body,
            R"({"config_version":"2","forwarder":{"device_filter":"all","device_ids":[],"encoding":"protobuf","id":"a","name":"a","qos":"1","target":"mqtt://h","tls":false,"topic_prefix":"telemetry"},"ok":true})");
  EXPECT_EQ(f.events(), 1u);
  // Names compare byte for byte.
  EXPECT_EQ(f.call(mgmt::forwarders::create_forwarder, R"({"name":"A","broker":"mqtt://h"})").status, 201u);
  EXPECT_EQ(test::refusal_text(f.call(mgmt::forwarders::create_forwarder, R"({"name":"a","broker":"mqtt://h"})")),
            R"(name | outlet "a" already exists | unique outlet name (charset [A-Za-z0-9_-]))");

  // What the north runtime would refuse to start is refused before anything is saved.
  const std::pair<std::string, std::string> unstartable[] = {
      {R"({"name":"t","broker":"mqtt://h","ca_cert_path":"/etc/hostname"})",
       "outlet `t`: `ca_cert_path` is set but TLS is not enabled; use `mqtts://` or `tls = true` — refusing to silently send plaintext"},
      {R"({"name":"t","broker":"mqtt://h","topic_prefix":"a/#"})",
       "outlet `t`: topic_prefix must be non-empty and free of MQTT wildcards (`+` / `#`)"},
  };
  // Both bodies pass the field rules and fail as a whole outlet, which is why the field is outlet
  // and the reason is the text of the runtime check.
  for (const auto& [body, reason] : unstartable) {
    const auto r = f.call(mgmt::forwarders::create_forwarder, body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(f.json_of(r)["field"], "outlet");
    EXPECT_EQ(f.json_of(r)["reason"], reason);
  }
  // The same check guards updates: a server name is merged into an outlet that has no TLS, and the
  // result is refused.
  EXPECT_EQ(f.json_of(f.call(mgmt::forwarders::update_forwarder, R"({"server_name":"x"})", "a"))["field"], "outlet");
  // The two creates brought the version from 1 to 3; the four refusals since then must not have
  // moved it.
  EXPECT_EQ(f.version(), 3u);

  // The id from the path is trimmed as well. A merge that leaves the outlet as it was is reported
  // as not updated and commits nothing.
  const auto same = f.call(mgmt::forwarders::update_forwarder, "{}", " a ");
  EXPECT_EQ(f.json_of(same)["updated"], false);
  EXPECT_EQ(f.version(), 3u);
  const auto changed = f.call(mgmt::forwarders::update_forwarder, R"({"qos":0})", "a");
  EXPECT_EQ(f.json_of(changed)["config_version"], "4");
  // Outlets keep their order of creation here, so index 0 is still a. Changing QoS must not lose
  // the stored password, which the replies do not show.
  EXPECT_EQ(f.config()->outlets[0].qos, 0);
  EXPECT_EQ(f.config()->outlets[0].password, "pw");

  // Delete needs a JSON body even when it has nothing to say: an empty one is malformed, while an
  // empty object is enough.
  EXPECT_EQ(f.call(mgmt::forwarders::delete_forwarder, "", "a").status, 400u);
  EXPECT_EQ(f.call(mgmt::forwarders::delete_forwarder, "{}", " a ").body, R"({"config_version":"5","deleted":true,"id":"a","ok":true})");
  EXPECT_EQ(f.config()->outlets.size(), 1u);
  const test::ApiFixture::Route unknown_routes[] = {mgmt::forwarders::update_forwarder, mgmt::forwarders::delete_forwarder};
  for (const auto route : unknown_routes) {
    const auto gone = f.call(route, "{}", "a");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, R"({"error":"not_found","message":"forwarder \"a\" not found"})");
  }
  EXPECT_EQ(f.version(), 5u);

  const auto viewer = f.mint({mgmt::auth_jwt::Permission::DeviceView});
  // The body has no name or broker, and the answer is still 403, so the permission is judged
  // before the fields.
  EXPECT_EQ(f.call(mgmt::forwarders::create_forwarder, "{}", "", "/", &viewer).status, 403u);
  // Viewing is enough to list. A list entry is shorter than the view returned by a create: the
  // device filter and device ids are left out.
  EXPECT_EQ(f.call(mgmt::forwarders::list_forwarders, "", "", "/", &viewer).body,
            R"([{"encoding":"protobuf","id":"A","name":"A","qos":"1","target":"mqtt://h","tls":false,"topic_prefix":"telemetry"}])");

  std::vector<std::string> details;
  // Flattening the entries to strings lets one comparison check their number, order and text.
  // Refused writes are recorded next to accepted ones, but just the committed ones end in a
  // config_version. The successful list call leaves no entry.
  for (const auto& a : f.journal()) details.push_back(a.action + " " + a.outcome + " " + a.detail);
  EXPECT_EQ(details, (std::vector<std::string>{
                         R"(forwarder_create accepted create outlet "a" (broker="mqtt://h", tls=false, encoding=Protobuf); config_version=2)",
                         R"(forwarder_create accepted create outlet "A" (broker="mqtt://h", tls=false, encoding=Protobuf); config_version=3)",
                         R"(forwarder_create bad_request duplicate outlet "a")",
                         "forwarder_create bad_request outlet refused by the north runtime: outlet `t`: `ca_cert_path` is set but TLS is not enabled; use `mqtts://` or `tls = true` — refusing to silently send plaintext",
                         "forwarder_create bad_request outlet refused by the north runtime: outlet `t`: topic_prefix must be non-empty and free of MQTT wildcards (`+` / `#`)",
                         "forwarder_update bad_request outlet refused by the north runtime: outlet `a`: `server_name` is set but TLS is not enabled; use `mqtts://` or `tls = true` — refusing to silently send plaintext",
                         R"(forwarder_update accepted empty partial update for outlet "a"; nothing changed)",
                         R"(forwarder_update accepted update outlet "a" (broker="mqtt://h", tls=false, encoding=Protobuf); config_version=4)",
                         "forwarder_delete bad_request malformed json body: EOF while parsing a value at line 1 column 0",
                         R"(forwarder_delete accepted delete outlet "a" (reason="控制台操作" note=""); config_version=5)",
                         R"(forwarder_update bad_request unknown outlet "a")",
                         R"(forwarder_delete bad_request unknown outlet "a")",
                         R"(forwarder_create denied Forbidden: role "ops" is not granted "device.write")"}));
}

TEST(ForwarderRoutes, AWriteWaitingForTheLockIsJudgedOnWhatTheHolderLeft) {
  // Another writer holds the lock while the forwarder write arrives and changes the outlets before
  // it lets go: the write is judged against the configuration it is made to.
  struct Case {
    const char* name;
    test::ApiFixture::Route route;
    std::string body;
    std::string id;
    bool holder_adds;  // the holder stores outlet "a", else removes it
    unsigned status;
  };
  const Case cases[] = {
      {"create of a name stored meanwhile", mgmt::forwarders::create_forwarder, R"({"name":"a","broker":"mqtt://other"})", "",
       true, 400u},
      {"update of an outlet removed meanwhile", mgmt::forwarders::update_forwarder, R"({"qos":0})", "a", false, 404u},
      {"delete of an outlet removed meanwhile", mgmt::forwarders::delete_forwarder, "{}", "a", false, 404u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ApiFixture f;
    // The outlet to be removed must be stored before the lock is taken, because the create route
    // waits for that same lock.
    if (!c.holder_adds) {
      ASSERT_EQ(f.call(mgmt::forwarders::create_forwarder, R"({"name":"a","broker":"mqtt://h"})").status, 201u);
    }
    // The lock is reached through a free function and not through the fixture, so it is shared
    // between states. The assertion stops the case if something else still holds it.
    auto held = config_store::config_write_mutex().try_lock();
    ASSERT_TRUE(held);
    // The request is built by hand because the route has to be left suspended halfway. The route
    // takes it by reference, so it must stay alive until the context has finished running.
    mgmt::Request request;
    request.target = "/";
    request.headers = {{"authorization", "Bearer " + f.token}};
    request.body = c.body;
    if (!c.id.empty()) request.params = {{"id", c.id}};
    boost::asio::io_context io;
    std::optional<mgmt::Response> reply;
    boost::asio::co_spawn(io, c.route(f.state, request), [&](std::exception_ptr, mgmt::Response r) { reply = std::move(r); });
    // poll() runs what is ready and returns without blocking. The missing reply afterwards proves
    // that the route is waiting for the lock and has not answered from the old configuration.
    io.poll();
    ASSERT_FALSE(reply);
    // This is a copy, so the published configuration does not change until replace() puts the new
    // one in place.
    auto changed = *f.config();
    if (c.holder_adds) {
      config::OutletConfig outlet;
      outlet.name = "a";
      outlet.broker = "mqtt://h";
      changed.outlets.push_back(outlet);
    } else {
      changed.outlets.clear();
    }
    // The holder writes straight to the handle, since going through a route would wait for the
    // lock held right here.
    f.state->shared()->config_handle()->replace(std::move(changed));
    const auto outlets = f.config()->outlets;
    held.reset();
    // poll() leaves the context stopped once it has run out of work, and run() on a stopped
    // context returns at once. Without the restart the route would not resume and no reply would
    // arrive.
    io.restart();
    io.run();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // A refused write must leave the holder's outlets exactly as they were when the lock was
    // released.
    EXPECT_EQ(f.config()->outlets, outlets);
  }
}

TEST(ForwarderRoutes, TheTestRouteNeedsAConfiguredOutlet) {
  test::ApiFixture f;
  ASSERT_EQ(f.call(mgmt::forwarders::create_forwarder, R"({"name":"a","broker":"mqtt://h:1"})").status, 201u);
  // The calls in this test are refused before a connection attempt: an unknown outlet, a bad
  // timeout and a missing permission. No broker is needed for it.
  EXPECT_EQ(f.call(mgmt::forwarders::test_forwarder, "", "b").body, R"({"error":"not_found","message":"forwarder \"b\" not found"})");
  // A timeout that is present but empty is an error and does not take the 3000 ms default, in line
  // with the budget helper above.
  EXPECT_EQ(test::refusal_text(f.call(mgmt::forwarders::test_forwarder, "", "a", "/x?timeout_ms=")),
            "timeout_ms | not a valid u64 | integer in [100, 10000] (ms)");
  const auto none = f.mint({});
  EXPECT_EQ(f.call(mgmt::forwarders::test_forwarder, "", "a", "/", &none).status, 403u);
  const auto journal = f.journal();
  // One entry for the create and one for each of the three refused tests, so index 1 is the
  // unknown outlet and index 3 the denied call.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[1].detail, R"(unknown forwarder "b")");
  EXPECT_EQ(journal[3].outcome, "denied");
}

}  // namespace
}  // namespace brenvo
