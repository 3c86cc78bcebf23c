// The read side: point and device views, health and uptime texts, the online rule with the
// effective poll interval, history query reading, the live frame, the heartbeat tracker and the
// static-file confinement.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/metrics/metrics.hpp"
#include "daemon/mgmt/status/dashboard.hpp"
#include "daemon/mgmt/core/health.hpp"
#include "daemon/mgmt/core/static_files.hpp"
#include "daemon/mgmt/core/streams.hpp"
#include "daemon/mgmt/devices/views.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

using dataplane::DeviceLiveness;
using Json = nlohmann::json;

// The id serves as the address too, so views that fall back on a point's address show the id. The
// default frequency of 1000 ms matters to the interval tests: only a point at another value
// overrides its device record.
config::PointConfig point(std::string device, std::string id, std::uint64_t frequency = 1000) {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = id;
  p.protocol = "modbus-tcp";
  p.address = id;
  p.frequency_ms = frequency;
  return p;
}

// The counters are set independently and need not agree with each other; some tests use that, with
// more failures than polls or a streak longer than the failures.
DeviceLiveness polled(std::uint64_t last_success, std::uint64_t polls = 1, std::uint64_t failures = 0,
                      std::uint64_t streak = 0) {
  DeviceLiveness l;
  l.last_success_ms = last_success;
  l.polls = polls;
  l.failures = failures;
  l.consecutive_failures = streak;
  return l;
}

TEST(PointView, MembersAndPushValue) {
  auto p = point("d1", "40001");
  p.sim_dec = 2;
  // JSON has no form for NaN, so the view has to write null here.
  p.deadband = std::nan("");
  p.unit = "bar";
  // Compared as a whole text because names, their sorted order and number forms are all part of
  // the contract: the frequency is a string, `sim_dec` a plain number, and unset members appear as
  // null.
  EXPECT_EQ(mgmt::devices::point_view(p),
            R"({"address":"40001","byte_order":null,"data_type":null,"deadband":null,"device_id":"d1",)"
            R"("endpoint":null,"formula":null,"frequency_ms":"1000","name":null,"point_id":"40001",)"
            R"("point_type":"physical","protocol":"modbus-tcp","push_enabled":true,"push_value":"实时值",)"
            R"("sim_dec":2,"sim_enabled":false,"sim_max":null,"sim_min":null,"sim_mode":null,)"
            R"("sim_period_ms":null,"target_key":null,"unit":"bar"})");

  struct Case {
    bool sim;
    std::optional<std::string> formula;
    const char* push_value;
  };
  // Shows the precedence of `push_value`: simulation beats a formula, and a formula beats the live
  // value. The third row has a formula of blanks only, among them the ideographic space U+3000,
  // and counts as having none.
  for (const auto& c : {Case{true, "x*2", "模拟值"}, Case{false, "x*2", "公式计算值"}, Case{false, " \u3000 ", "实时值"},
                        Case{false, std::nullopt, "实时值"}}) {
    p.sim_enabled = c.sim;
    p.formula = c.formula;
    EXPECT_EQ(Json::parse(mgmt::devices::point_view(p))["push_value"], c.push_value);
  }
  // Set only now, so that both forms are seen on one point: null when unset, a string when set.
  p.sim_period_ms = 500;
  p.deadband = std::numeric_limits<double>::infinity();
  p.sim_min = 1.5;
  const auto v = Json::parse(mgmt::devices::point_view(p));
  EXPECT_EQ(v["sim_period_ms"], "500");
  EXPECT_TRUE(v["deadband"].is_null());
  EXPECT_EQ(v["sim_min"], 1.5);
  // As many members as in the full text above: optional ones are written as null and never left
  // out.
  EXPECT_EQ(v.size(), 22u);
}

TEST(HealthText, Table) {
  struct Case {
    std::optional<DeviceLiveness> liveness;
    std::uint64_t interval, now;
    const char* text;
  };
  // Polled twice with `last_success_ms` left at its default, so the text speaks of attempts none
  // of which succeeded instead of an age.
  DeviceLiveness never_ok;
  never_ok.polls = 2;
  never_ok.consecutive_failures = 2;
  DeviceLiveness five_failed = never_ok;
  five_failed.polls = 5;
  five_failed.consecutive_failures = 5;
  // With `now` at 10,000 a last success at 4999 is 5001 ms old. The streak then chooses the text:
  // 2 misses read as unstable, 4 as failed. The age is given in whole seconds plus one, hence 6.
  // At an interval of 10,000 ms an age of 29,999 still gives no text. The last row has the
  // greatest interval there is, where a window computed from it must not wrap around.
  const std::vector<Case> cases = {
      {std::nullopt, 1000, 10'000, "尚未采集：设备从未被轮询"},
      {polled(7000), 1000, 10'000, ""},
      {polled(4999, 3, 2, 2), 1000, 10'000, "连接不稳：距上次成功采集 6 秒"},
      {polled(4999, 9, 4, 4), 1000, 10'000, "采集失败：连续 4 次未成功，距上次成功 6 秒"},
      {polled(1), 10'000, 30'000, ""},
      {polled(20'000), 1000, 10'000, ""},  // a success in the future counts as now
      {never_ok, 1000, 10'000, "尚未采集：2 次采集尝试均未成功"},
      {five_failed, 1000, 10'000, "采集失败：连续 5 次采集未成功"},
      {polled(0), std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mgmt::devices::collection_health_text(c.liveness, c.interval, c.now), c.text) << c.text;
}

TEST(Uptime, AndValueTexts) {
  // Leading units that are zero are left out, but those below the first one shown stay: 3600 is
  // "1h 0m 0s". From a day on the seconds are dropped: 90061 is 86400 + 3600 + 60 + 1 and reads
  // "1d 1h 1m".
  const std::vector<std::pair<std::uint64_t, const char*>> uptimes = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {61, "1m 1s"}, {3600, "1h 0m 0s"}, {3661, "1h 1m 1s"},
      {86400, "1d 0h 0m"}, {90061, "1d 1h 1m"}};
  for (const auto& [secs, text] : uptimes) EXPECT_EQ(mgmt::devices::format_uptime(secs), text);
  // Values are written plainly: a whole number loses its decimal point, a tiny one gets no
  // exponent, and what is not finite becomes "null".
  EXPECT_EQ(mgmt::devices::format_value(21.0), "21");
  EXPECT_EQ(mgmt::devices::format_value(21.5), "21.5");
  EXPECT_EQ(mgmt::devices::format_value(1e-7), "0.0000001");
  EXPECT_EQ(mgmt::devices::format_value(std::nan("")), "null");
  EXPECT_EQ(mgmt::devices::format_value(-std::numeric_limits<double>::infinity()), "null");
  // No time elapsed must not become a division by zero. Otherwise it is samples over seconds to
  // one decimal: 125 / 10 gives "12.5".
  EXPECT_EQ(mgmt::status::sample_rate_text(0, 0), "0.0");
  EXPECT_EQ(mgmt::status::sample_rate_text(125, 10), "12.5");
  EXPECT_EQ(mgmt::status::sample_rate_text(1, 3), "0.3");
}

TEST(SuccessRate, RoundsToOneDecimal) {
  // The share of polls that did not fail: (9 - 2) / 9 = 77.78 %, rounded to 77.8. The rounded
  // result can be compared exactly because it is the double nearest to the literal.
  EXPECT_EQ(mgmt::devices::success_rate(polled(1, 9, 2)), 77.8);
  EXPECT_EQ(mgmt::devices::success_rate(polled(1, 3, 1)), 66.7);
  EXPECT_EQ(mgmt::devices::success_rate(polled(1, 8, 7)), 12.5);
  EXPECT_EQ(mgmt::devices::success_rate(polled(1, 2, 5)), 0.0);  // more failures than polls never goes negative
  EXPECT_EQ(mgmt::devices::success_rate(std::nullopt), 0.0);
}

// The online rule judges a device by the interval its view shows: a device polled every 60 s
// (its points at the 1000 ms default) is still online 10 s after its last poll.
TEST(DeviceViews, OnlineRuleUsesTheEffectiveInterval) {
  config::GatewayConfig config;
  config::DeviceConfig slow;
  slow.device_id = "slow";
  slow.poll_interval_ms = 60'000;
  config.devices.push_back(slow);
  // "fast" has no device record and is known only through its point. The devices of the points
  // come first in the entries, in the order of the points, which puts it between the two that have
  // records.
  config.points = {point("slow", "1"), point("fast", "1"), point("mixed", "1", 3000), point("mixed", "2", 0)};
  config::DeviceConfig mixed;
  mixed.device_id = "mixed";
  mixed.poll_interval_ms = 60'000;
  config.devices.push_back(mixed);
  const auto entries = mgmt::devices::device_entries(config);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "slow");
  // The record's 60,000 ms stands because its point is at the default of 1000. With "mixed" the
  // points have frequencies of their own, and the lower of 3000 and 0 overrides the same record
  // value.
  EXPECT_EQ(mgmt::devices::effective_interval_ms(entries[0]), 60'000u);
  EXPECT_EQ(mgmt::devices::effective_interval_ms(entries[1]), 1000u);
  EXPECT_EQ(mgmt::devices::effective_interval_ms(entries[2]), 0u);  // a point at 0 ms, no lower bound here

  const std::uint64_t now = 1'000'000;
  const auto slow_view = Json::parse(mgmt::devices::device_view(entries[0], polled(now - 10'000), now, nullptr));
  EXPECT_EQ(slow_view["status"], "online");
  EXPECT_EQ(slow_view["offline_reason"], "");
  EXPECT_EQ(slow_view["poll_interval_ms"], "60000");
  // One millisecond past three intervals of 60,000 ms.
  EXPECT_EQ(Json::parse(mgmt::devices::device_view(entries[0], polled(now - 180'001), now, nullptr))["status"], "offline");
  // The default interval: 6 s without a success is offline with 1000 ms, online with 3000 ms.
  EXPECT_FALSE(mgmt::devices::is_online(polled(now - 6000), 1000, now));
  EXPECT_TRUE(mgmt::devices::is_online(polled(now - 6000), 3000, now));
  // Multiplying this interval by three would overflow, so the window stops at the greatest value
  // instead of wrapping to a small one that would turn devices offline.
  EXPECT_EQ(mgmt::devices::liveness_window_ms(std::numeric_limits<std::uint64_t>::max() / 2), std::numeric_limits<std::uint64_t>::max());
}

TEST(DeviceViews, RecordsPointsAndSecrets) {
  config::GatewayConfig config;
  config::DeviceConfig rec;
  rec.device_id = "rec";
  rec.protocol = "http";
  // A group of blanks only counts as no group and is shown as "default".
  rec.group_id = "   ";
  rec.custom = std::map<std::string, std::string>{
      {"host", "10.0.0.1"}, {"Password", "s3cret"}, {"header", "Authorization: Bearer abc"}, {"api_token", "t"}};
  config.devices.push_back(rec);
  // A second record with the same id. It must neither add an entry nor replace the name taken from
  // the first.
  config::DeviceConfig twin = rec;
  twin.name = "second record";
  config.devices.push_back(twin);
  auto orphan = point("orphan", "40001");
  orphan.endpoint = "10.0.0.9:502";
  config.points.push_back(orphan);

  const auto entries = mgmt::devices::device_entries(config);
  // Two entries from two records and one point: the records share an id, and the point brings in a
  // device of its own. It comes first, as a record without points follows those that have some.
  ASSERT_EQ(entries.size(), 2u);
  // Without a record the view is made from the point: its endpoint and protocol, the id as name,
  // the default interval. Sample time and achieved interval are empty strings while there is
  // nothing to show. The null pointer leaves out the `points` member.
  const auto o = mgmt::devices::device_view(entries[0], std::nullopt, 5000, nullptr);
  EXPECT_EQ(o,
            R"({"achieved_interval_ms":"","custom":{},"enabled":true,"endpoint":"10.0.0.9:502","fail_streak":0,)"
            R"("group_id":"default","id":"orphan","last_sample_at":"","name":"orphan",)"
            R"("offline_reason":"尚未采集：设备从未被轮询","point_count":"1","poll_interval_ms":"1000",)"
            R"("protocol":"modbus-tcp","skipped_ticks":"0","status":"offline","success_rate":0.0})");
  const auto r = Json::parse(mgmt::devices::device_view(entries[1], std::nullopt, 5000, nullptr));
  // Masking replaces the value and keeps the key, so a reader still sees that something is set.
  // "Password" shows that the case of a key does not matter, and the host stays readable.
  EXPECT_EQ(r["custom"], (Json{{"Password", "******"}, {"api_token", "******"}, {"header", "******"}, {"host", "10.0.0.1"}}));
  EXPECT_EQ(r["name"], "rec");  // the first record of an id wins
  EXPECT_EQ(r["group_id"], "default");
  EXPECT_EQ(r["protocol"], "http");
  // Neither the record nor any point supplies an endpoint, which gives null and not an empty
  // string.
  EXPECT_TRUE(r["endpoint"].is_null());
  EXPECT_EQ(r["point_count"], "0");
}

// What a view needs no token for shows no credential: user information and an HTTP query are
// masked, and a point's address is where it is read. A disabled device says so, and a failing one
// gives its last poll error, masked as well.
TEST(DeviceViews, EndpointsMaskedAndTheStateTheOperatorReads) {
  config::GatewayConfig config;
  config::DeviceConfig meter;
  meter.device_id = "meter";
  meter.protocol = "http";
  // The query carries a credential. It must be hidden in the device's endpoint, in the point's
  // address and inside the error text further down.
  meter.endpoint = "http://10.0.0.8/values?token=abc";
  config.devices.push_back(meter);
  config::DeviceConfig off;
  off.device_id = "off";
  off.enabled = false;
  config.devices.push_back(off);
  auto source = point("src", "plant/temp");
  source.protocol = "mqtt";
  source.address = "10.0.0.1:1883";  // stale: the point reads at its own endpoint
  source.endpoint = "tcp://u:pw@broker:1883";
  config.points.push_back(source);
  auto p = point("meter", "$.v");
  p.protocol = "http";
  p.address = "http://10.0.0.8/values?token=abc";
  config.points.push_back(p);
  config.points.push_back(point("off", "40001"));

  const auto view = Json::parse(mgmt::devices::point_view(config.points[0]));
  // The address shown is the point's own endpoint, not the stale one it was given. Only the user
  // information is masked; host and port stay legible.
  EXPECT_EQ(view["address"], "tcp://******@broker:1883");
  EXPECT_EQ(view["endpoint"], "tcp://******@broker:1883");
  EXPECT_EQ(Json::parse(mgmt::devices::point_view(config.points[1]))["address"], "http://10.0.0.8/values?******");

  const auto entries = mgmt::devices::device_entries(config);
  ASSERT_EQ(entries.size(), 3u);
  const std::uint64_t now = 1'000'000;
  // Four misses in a row with the last success 60,000 ms ago, which is beyond the window at the
  // default interval. By the rule of whole seconds plus one, the text says 61.
  DeviceLiveness failing = polled(now - 60'000, 10, 4, 4);
  failing.last_error = "NetworkError: GET http://10.0.0.8/values?token=abc: connection refused";
  // "src" has no device record, so its endpoint comes from the point and has to be masked on that
  // way as well.
  const auto src = Json::parse(mgmt::devices::device_view(entries[0], std::nullopt, now, nullptr));
  EXPECT_EQ(src["endpoint"], "tcp://******@broker:1883");
  const auto m = Json::parse(mgmt::devices::device_view(entries[1], failing, now, nullptr));
  EXPECT_EQ(m["endpoint"], "http://10.0.0.8/values?******");
  EXPECT_EQ(m["status"], "offline");
  EXPECT_EQ(m["offline_reason"],
            "采集失败：连续 4 次未成功，距上次成功 61 秒；最近一次错误：NetworkError: GET "
            "http://10.0.0.8/values?******: connection refused");
  // Answering again, it shows no stale error.
  failing.consecutive_failures = 0;
  // `last_error` stays filled in. The empty reason therefore shows that the view ignores it for a
  // device that answers, not that the error was cleared.
  failing.last_success_ms = now;
  EXPECT_EQ(Json::parse(mgmt::devices::device_view(entries[1], failing, now, nullptr))["offline_reason"], "");
  // Disabled: neither online on its last success nor offline for polls it is not sent.
  for (const auto& seen : {std::optional<DeviceLiveness>(polled(now - 100)), std::optional<DeviceLiveness>()}) {
    // Run once with a success 100 ms ago and once without any liveness; being disabled outranks
    // both.
    const auto d = Json::parse(mgmt::devices::device_view(entries[2], seen, now, nullptr));
    EXPECT_EQ(d["status"], "disabled");
    EXPECT_EQ(d["offline_reason"], mgmt::devices::kDisabledText);
  }
}

// The views are written member by member; their bytes must be what the generic writer makes of
// the same document (members sorted, escapes, numbers), with texts that need escaping.
TEST(DeviceViews, WrittenTextMatchesTheGenericWriter) {
  config::GatewayConfig config;
  config::DeviceConfig rec;
  rec.device_id = "rec\"1";
  rec.name = "泵 \\ 1";
  rec.enabled = false;
  rec.group_id = "g\n1";
  // Covers a quote in a key, a newline and a control byte in a value, and an empty key. The order
  // is by bytes: the empty key, then "Password", then the lower-case one.
  rec.custom = std::map<std::string, std::string>{{"a\"b", "x\ny\x01"}, {"Password", "s"}, {"", "empty"}};
  config.devices.push_back(rec);
  auto p = point("rec\"1", "40001", 2000);
  p.sim_dec = 3;
  p.sim_min = -0.25;
  p.sim_max = 1e300;
  p.sim_period_ms = 250;
  p.formula = "[a] / 2";
  p.name = "温度\t";
  config.points.push_back(p);
  const auto entries = mgmt::devices::device_entries(config);
  ASSERT_EQ(entries.size(), 1u);
  // Points into `config.points`, so nothing may be added to that vector from here on: a
  // reallocation would leave the pointer dangling.
  const std::vector<const config::PointConfig*> points{&config.points[0]};
  const std::uint64_t now = 1'000'000;

  // Polled back to back: 2500 ms between its last two polls, four ticks skipped.
  const metrics::PaceKey pace = metrics::pace_key("rec\"1");
  // Recorded before the view is made and never passed to it: `device_view` finds the pace by
  // device id. The second argument is the interval achieved, which the view shows as 2500.
  pace->polled(2000, 2500);
  pace->skipped(4);
  // This JSON type keeps object members sorted, which gives the reference order. Some values are
  // derived: the endpoint falls back to the point's address, the success rate is (3 - 1) / 3 =
  // 66.7, and the status is "disabled" although the last success was only a second ago.
  const Json expected{{"achieved_interval_ms", "2500"},
                      {"custom", {{"", "empty"}, {"Password", "******"}, {"a\"b", "x\ny\x01"}}},
                      {"enabled", false},
                      {"endpoint", "40001"},
                      {"fail_streak", 7u},
                      {"group_id", "g\n1"},
                      {"id", "rec\"1"},
                      {"last_sample_at", "999000"},
                      {"name", "泵 \\ 1"},
                      {"offline_reason", mgmt::devices::kDisabledText},
                      {"point_count", "1"},
                      {"points", Json::array({Json::parse(mgmt::devices::point_view(config.points[0]))})},
                      {"poll_interval_ms", "2000"},
                      {"protocol", "modbus-tcp"},
                      {"skipped_ticks", "4"},
                      {"status", "disabled"},
                      {"success_rate", 66.7}};
  const auto view = mgmt::devices::device_view(entries[0], polled(now - 1000, 3, 1, 7), now, &points);
  EXPECT_EQ(view, ::brenvo::json::dump(expected));
  // The point's text is also checked literally, since the comparison above takes it from
  // `point_view` itself and would agree with whatever that writes.
  EXPECT_EQ(mgmt::devices::point_view(config.points[0]),
            R"({"address":"40001","byte_order":null,"data_type":null,"deadband":null,"device_id":"rec\"1",)"
            R"("endpoint":null,"formula":"[a] / 2","frequency_ms":"2000","name":"温度\t","point_id":"40001",)"
            R"("point_type":"physical","protocol":"modbus-tcp","push_enabled":true,"push_value":"公式计算值",)"
            R"("sim_dec":3,"sim_enabled":false,"sim_max":1e300,"sim_min":-0.25,"sim_mode":null,)"
            R"("sim_period_ms":"250","target_key":null,"unit":null})");
  // An empty point list is still written as a list.
  const std::vector<const config::PointConfig*> none;
  // An empty list differs from the null pointer, which leaves the member out altogether.
  EXPECT_NE(mgmt::devices::device_view(entries[0], std::nullopt, now, &none).find(R"("points":[],)"), std::string::npos);
}

TEST(Queries, HistoryWindowAndSeq) {
  const std::int64_t now = 1'700'000'000'000'000'000;
  // Without a query the window is the day that ends now, 86,400 seconds in nanoseconds, with 50
  // rows.
  auto w = mgmt::status::device_history_query(std::nullopt, now);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->to_ns, now);
  EXPECT_EQ(w->from_ns, now - 86'400'000'000'000);
  EXPECT_EQ(w->limit, 50u);
  // Limit and offset are brought into range instead of refused: 0 becomes 1, and 2,000,000 becomes
  // 1,000,000. Times come in milliseconds, so 1000 is 1,000,000,000 ns. An unreadable `from`
  // counts as not given and falls back to one day before `to`, not before now.
  w = mgmt::status::device_history_query("limit=0&offset=2000000&from=abc&to=1000&point_id=a%2Bb", now);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->limit, 1u);
  EXPECT_EQ(w->offset, 1'000'000u);
  EXPECT_EQ(w->to_ns, 1'000'000'000);
  EXPECT_EQ(w->from_ns, 1'000'000'000 - 86'400'000'000'000);
  EXPECT_EQ(w->point_id, "a+b");
  // In nanoseconds this `to` would exceed 64 bits, so it is held at the greatest value. A negative
  // `from` is a valid time before 1970.
  w = mgmt::status::device_history_query("limit=20000&to=99999999999999999&from=-5", now);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->limit, 10'000u);
  EXPECT_EQ(w->to_ns, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(w->from_ns, -5'000'000);
  // These refuse the query as a whole: a limit or offset that is no unsigned number, a key given
  // twice, a broken escape. An unreadable `from`, by contrast, is forgiven above.
  for (const char* bad : {"limit=-1", "limit=", "offset=x", "from=1&from=2", "limit=%zz"}) {
    EXPECT_FALSE(mgmt::status::device_history_query(std::string_view(bad), now)) << bad;
  }
  // The escape is decoded before the number is read, and a leading plus sign is accepted.
  EXPECT_EQ(mgmt::requested_seq("seq=%2B42"), 42u);
  // A repeated `seq` is no error here: the last one wins, unlike the repeated key in the history
  // query.
  EXPECT_EQ(mgmt::requested_seq("seq=1&seq=7"), 7u);
  // Whatever cannot be read as a number counts as 0, the same as no `seq`. The long one is 2^64,
  // just beyond what 64 unsigned bits hold.
  for (const char* zero : {"seq=abc", "seq=-1", "seq=", "seq=18446744073709551616", "other=3"}) {
    EXPECT_EQ(mgmt::requested_seq(std::string_view(zero)), 0u) << zero;
  }
}

TEST(LiveFrame, DeclarationOrderAndNulls) {
  dataplane::LiveBatch batch;
  batch.ts = "1700000000000000000";
  batch.gateway_id = "gw-1";
  // Unlike the views, this frame keeps its members in a fixed order of its own, not sorted, and an
  // empty batch still writes its list.
  EXPECT_EQ(mgmt::live_sse_event(batch),
            "event: telemetry\ndata: {\"enc\":\"json\",\"points\":[],\"ts\":\"1700000000000000000\","
            "\"gateway_id\":\"gw-1\",\"auth\":null}\n\n");
  // The first point has a value that is no number but a raw value; the second is the reverse. Each
  // gap becomes null on its own. A whole value keeps its decimal here, 21.0, where `format_value`
  // gives "21".
  batch.points.push_back({"d\"1", "p1", std::nan(""), "", "-5", "QUALITY_INVALID", 7, 2.5});
  batch.points.push_back({"d1", "p2", 21.0, "°C", "5", "GOOD", 1, std::nullopt});
  EXPECT_EQ(mgmt::live_sse_event(batch),
            "event: telemetry\ndata: {\"enc\":\"json\",\"points\":["
            "{\"device_id\":\"d\\\"1\",\"point_id\":\"p1\",\"value\":null,\"unit\":\"\",\"ts\":\"-5\","
            "\"quality\":\"QUALITY_INVALID\",\"quality_code\":7,\"raw_value\":2.5},"
            "{\"device_id\":\"d1\",\"point_id\":\"p2\",\"value\":21.0,\"unit\":\"°C\",\"ts\":\"5\","
            "\"quality\":\"GOOD\",\"quality_code\":1,\"raw_value\":null}],"
            "\"ts\":\"1700000000000000000\",\"gateway_id\":\"gw-1\",\"auth\":null}\n\n");
}

TEST(Heartbeat, StatusWindowAndStore) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  // The directory is handed over as a function and does not exist yet; recording the first beat
  // creates it together with the table.
  mgmt::HeartbeatTracker tracker([data] { return data; });
  EXPECT_EQ(*tracker.status("d1", 100'000), mgmt::BeatStatus::unknown);
  ASSERT_TRUE(tracker.record_beat("d1", 100'000));
  ASSERT_TRUE(tracker.record_beat("d1", 99'000));  // older: kept out of memory and the table
  EXPECT_TRUE(tracker.has_store());
  // The window is 60,000 ms and includes its end: 160,000 - 100,000 is still online, one
  // millisecond more is stale.
  EXPECT_EQ(*tracker.status("d1", 160'000), mgmt::BeatStatus::online);
  EXPECT_EQ(*tracker.status("d1", 160'001), mgmt::BeatStatus::stale);
  EXPECT_EQ(*tracker.status("d1", 1), mgmt::BeatStatus::online);  // a beat in the future is age 0
  // 2^63 is one more than a signed 64-bit integer holds, and SQLite stores no larger ones. The
  // beat is refused as a whole: the last beat in memory remains the earlier one.
  auto overflow = tracker.record_beat("d1", std::uint64_t{1} << 63);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "StorageError: beat timestamp overflow: 9223372036854775808");
  EXPECT_EQ(*tracker.last_beat("d1"), 100'000u);

  // A later run reads the table until the device beats again.
  mgmt::HeartbeatTracker later([data] { return data; });
  // This tracker has recorded nothing, so the value can only come from the file. It also shows
  // that the older beat of 99,000 did not overwrite the table.
  EXPECT_EQ(*later.last_beat("d1"), 100'000u);
  auto db = sqlite::Connection::open((data / "device_heartbeat.db").string());
  ASSERT_TRUE(db);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step() == sqlite::Step::Row);
  // "delete" is SQLite's rollback journal, whose file is removed after each transaction, as
  // opposed to write-ahead logging with its lasting side files.
  EXPECT_EQ(mode->column_text(0), "delete");

  // A data directory that cannot be made: memory only, and an overflowing beat is then accepted.
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a directory would be needed, so creating the path fails whatever
  // rights the test runs with.
  mgmt::HeartbeatTracker memory_only([&] { return dir.path() / "file" / "sub"; });
  // Memory holds the full unsigned range, so the limit of the table does not apply when there is
  // none.
  ASSERT_TRUE(memory_only.record_beat("d2", std::uint64_t{1} << 63));
  EXPECT_FALSE(memory_only.has_store());
  EXPECT_EQ(*memory_only.status("d2", 0), mgmt::BeatStatus::online);
}

TEST(StaticFiles, ConfinedToTheWebRoot) {
  test::TempDir dir;
  const auto root = dir.path() / "web";
  std::filesystem::create_directories(root / "assets" / "sub");
  std::ofstream(root / "index.html") << "<html>";
  std::ofstream(root / "assets" / "app.JS") << "js";
  std::ofstream(root / "assets" / ".hidden") << "h";
  std::ofstream(dir.path() / "secret.txt") << "secret";
  // A link inside the root that leads out of it. Its name is harmless, so only resolving the link
  // can reveal the escape; the next one stays within the root and is served.
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "assets" / "out.txt");
  std::filesystem::create_symlink(root / "index.html", root / "assets" / "in.html");
  // Sparse: the size is what counts, and the file is never read into a reply.
  std::ofstream(root / "assets" / "huge.bin").close();
  // One byte over the limit of 16 MiB, 16,777,216 bytes; "edge.bin" below sits exactly on it and
  // must still be served.
  std::filesystem::resize_file(root / "assets" / "huge.bin", 16 * 1024 * 1024 + 1);
  std::ofstream(root / "assets" / "edge.bin").close();
  std::filesystem::resize_file(root / "assets" / "edge.bin", 16 * 1024 * 1024);

  struct Case {
    std::string rel;
    unsigned status;
    std::string body;
    std::string type;
  };
  // The checks come in order. An absolute path or a ".." segment is rejected by its form, although
  // assets/../index.html would end inside the root. Then links are resolved, and only a regular
  // file is served, so a directory is 404. A backslash is an ordinary character in a file name
  // here, which makes "..\index.html" just a missing file. An extension is matched without regard
  // to case.
  const std::vector<Case> cases = {
      {"index.html", 200, "<html>", "text/html; charset=utf-8"},
      {"assets/app.JS", 200, "js", "application/javascript; charset=utf-8"},
      {"assets/.hidden", 200, "h", "application/octet-stream"},
      {"assets/in.html", 200, "<html>", "text/html; charset=utf-8"},
      {"assets/../index.html", 403, R"({"error":"rejected path \"assets/../index.html\""})", ""},
      {"/etc/passwd", 403, R"({"error":"rejected path \"/etc/passwd\""})", ""},
      {"assets/out.txt", 403, R"({"error":"path escapes web root: assets/out.txt"})", ""},
      {"assets/sub", 404, R"({"error":"no such file: assets/sub"})", ""},
      {"assets/..\\index.html", 404, R"({"error":"no such file: assets/..\\index.html"})", ""},
      {"assets/huge.bin", 500, R"x({"error":"file too large to serve: assets/huge.bin (over 16777216 bytes)"})x", ""},
  };
  for (const auto& c : cases) {
    const auto r = test::run(mgmt::serve_static_from(root, c.rel));
    EXPECT_EQ(r.status, c.status) << c.rel;
    EXPECT_EQ(r.body, c.body) << c.rel;
    // The refusals leave the type empty, which means it is not checked for them.
    if (!c.type.empty()) {
      EXPECT_EQ(*r.header("content-type"), c.type) << c.rel;
    }
  }
  EXPECT_EQ(test::run(mgmt::serve_static_from(root, "assets/edge.bin")).body.size(), 16u * 1024 * 1024);
  const auto none = test::run(mgmt::serve_static_from("", "index.html"));
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(mgmt::content_type_for("LOGO.PNG"), "image/png");
  EXPECT_EQ(mgmt::content_type_for("a.woff2"), "font/woff2");
  EXPECT_EQ(mgmt::content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace brenvo
