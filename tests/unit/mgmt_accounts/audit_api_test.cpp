// The audit API: every query parameter's form and refusal, the chain report's JSON form, the order
// of the route's refusals, the page cap and the self-audit record of each read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/mgmt/audit/audit_api.hpp"
#include "tests/unit/mgmt_accounts/support.hpp"

namespace brenvo {
namespace {

using nlohmann::json;
using test::AccountsFixture;

// Follows an audit read from its query string to the page it returns and the record it leaves
// behind. Parsing is tested alone, through a helper that flattens the query or its error to one
// line of text. The routes then run through AccountsFixture, first without a logger to fix the
// order of refusals, then with one mounted and filled past the page cap. The last test depends on
// its order of calls, because each read through a route appends a record and so shifts the
// sequence numbers seen by the next.
std::string parsed(const mgmt::audit::Params& params) {
  auto q = mgmt::audit::parse_audit_query(params);
  if (!q) return "error " + q.error();
  // A dash marks a filter that was not set, which shows that an empty parameter is dropped and not
  // used as a filter for empty text.
  const auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  return fmt::format("limit={} offset={} since={} until={} event={} subject={} desc={}", q->limit, q->offset,
                     opt(q->since_ns), opt(q->until_ns), opt(q->event), opt(q->detail_contains), q->descending);
}

TEST(AuditQuery, ParametersAndTheirRefusals) {
  // Parameters are checked in a fixed order and the first fault wins: limit=0 is reported even
  // with a bad offset beside it. The number form comes before the range, so "+000" parses to zero
  // and gets the ">= 1" message, while 4294967296 does not fit a u32 and gets the other. A limit
  // of 5000 passes here unchanged, since the cap is applied by the route. Equal since and until
  // are allowed; only an earlier until is refused.
  const std::vector<std::pair<mgmt::audit::Params, std::string>> cases = {
      {{}, "limit=100 offset=0 since=- until=- event=- subject=- desc=true"},
      {{{"limit", ""}, {"offset", ""}, {"event", ""}, {"subject", ""}, {"Limit", "x"}},
       "limit=100 offset=0 since=- until=- event=- subject=- desc=true"},
      {{{"limit", "+5"}, {"offset", "18446744073709551615"}, {"since", "7"}, {"until", "7"}, {"event", "audit_read"},
        {"subject", "%_' OR 1=1"}},
       "limit=5 offset=18446744073709551615 since=7 until=7 event=audit_read subject=%_' OR 1=1 desc=true"},
      {{{"limit", "5000"}}, "limit=5000 offset=0 since=- until=- event=- subject=- desc=true"},
      {{{"limit", "4294967295"}}, "limit=4294967295 offset=0 since=- until=- event=- subject=- desc=true"},
      {{{"limit", "0"}}, R"(error limit must be >= 1, got "0")"},
      {{{"limit", "+000"}}, R"(error limit must be >= 1, got "+000")"},
      {{{"limit", "4294967296"}}, R"(error limit must be a u32 (1..=1000), got "4294967296")"},
      {{{"limit", "-5"}}, R"(error limit must be a u32 (1..=1000), got "-5")"},
      {{{"limit", "+"}}, R"(error limit must be a u32 (1..=1000), got "+")"},
      {{{"limit", " 5"}}, R"(error limit must be a u32 (1..=1000), got " 5")"},
      {{{"limit", "++5"}}, R"(error limit must be a u32 (1..=1000), got "++5")"},
      {{{"limit", "0"}, {"offset", "x"}}, R"(error limit must be >= 1, got "0")"},
      {{{"offset", "18446744073709551616"}}, R"(error offset must be a u64, got "18446744073709551616")"},
      {{{"since", "1e3"}}, R"(error since must be a u64 nanosecond timestamp string, got "1e3")"},
      {{{"until", "-1"}}, R"(error until must be a u64 nanosecond timestamp string, got "-1")"},
      {{{"since", "10"}, {"until", "5"}}, "error until (5) must not be earlier than since (10)"},
      {{{"since", "10"}, {"until", "x"}}, R"(error until must be a u64 nanosecond timestamp string, got "x")"},
      {{{"event", "LOGIN"}}, R"(error unknown event type "LOGIN"; see AuditEventType::as_str)"},
      {{{"event", "login "}}, R"(error unknown event type "login "; see AuditEventType::as_str)"},
      {{{"event", "a\"b\n"}}, R"(error unknown event type "a\"b\n"; see AuditEventType::as_str)"},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(parsed(params), expected) << expected;

  // Counts and sequence numbers are written as decimal strings, and a chain without a break gives
  // null for first_broken_seq, not "0".
  EXPECT_EQ(mgmt::audit::chain_report_json({true, 0, 0, std::nullopt, "salt-degraded"}).dump(),
            R"({"first_broken_seq":null,"key_source":"salt-degraded","ok":true,"total":"0","verified":"0"})");
  EXPECT_EQ(mgmt::audit::chain_report_json({false, 9, 3, 4, "env-secret"}).dump(),
            R"({"first_broken_seq":"4","key_source":"env-secret","ok":false,"total":"9","verified":"3"})");
}

TEST(AuditRoutes, RefusalsComeInOrder) {
  // The default fixture mounts no audit logger, which the 503 below relies on.
  AccountsFixture f;
  const auto view = f.token("risk", {mgmt::auth_jwt::Permission::AuditView});
  // This request has three faults: no export permission, no logger and limit=0. The 403 shows that
  // the permission is checked first.
  const auto forbidden = f.call(mgmt::audit::export_audit, "", {}, "/api/audit/export?limit=0", view);
  EXPECT_EQ(forbidden.status, 403u);
  EXPECT_EQ(forbidden.body, R"({"error":"forbidden","message":"role \"risk\" is not granted \"audit.export\""})");
  // With the permission in place, the missing logger is reported before the bad limit, so the
  // query is not judged until there is a log to read.
  const auto unmounted = f.call(mgmt::audit::query_audit, "", {}, "/api/audit?limit=0", view);
  EXPECT_EQ(unmounted.status, 503u);
  EXPECT_EQ(unmounted.body, R"({"error":"audit_unavailable","message":"audit logger not mounted"})");
  // The logger is missing here as well, yet the answer is 401: identity comes before the mount
  // check.
  EXPECT_EQ(f.call(mgmt::audit::query_audit, "", {}, "/api/audit", std::string()).status, 401u);
}

TEST(AuditRoutes, PagesAreCappedAndEveryReadIsRecorded) {
  AccountsFixture f({}, AccountsFixture::Store::bound, AccountsFixture::Audit::mounted);
  auto log = f.state->shared()->audit_log();
  // One record more than the 1000-row cap, so a page that ignored the cap would be noticed.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(log->append("seed", audit::AuditEventType::login, "accepted", "x"));

  // No read has been recorded yet, so the filter matches nothing. The chain report still covers
  // all 1001 records: it describes the whole log, not the filtered rows. The total also shows that
  // the export's own record is appended after the chain was checked, or it would be 1002.
  const auto empty_filter = f.call(mgmt::audit::export_audit, "", {}, "/api/audit/export?event=audit_read");
  auto body = json::parse(empty_filter.body);
  EXPECT_EQ(body["count"], "0");
  EXPECT_EQ(body["chain"].dump(),
            R"({"first_broken_seq":null,"key_source":"salt-degraded","ok":true,"total":"1001","verified":"1001"})");

  // %2B decodes to a plus sign, so the route sees the offset "+1" and reads it as 1.
  const auto capped = f.call(mgmt::audit::query_audit, "", {}, "/api/audit?limit=5000&offset=%2B1");
  body = json::parse(capped.body);
  // `limit` repeats what was asked for, while `count` tells how many rows came back. A client must
  // page by `count`, or it would skip rows.
  EXPECT_EQ(std::tie(body["count"], body["limit"], body["offset"]), std::make_tuple(json("1000"), json("5000"), json("1")));
  EXPECT_FALSE(body.contains("chain"));
  // Newest first, skipping the export's own record.
  EXPECT_EQ(body["rows"][0]["seq"], "1001");
  // The export left record 1002, which offset 1 skips. The page then runs down from 1001, and row
  // 999 is 1001 - 999 = 2.
  EXPECT_EQ(body["rows"][999]["seq"], "2");

  audit::AuditQuery reads;
  reads.event = "audit_read";
  // Querying the log object directly bypasses the route and adds no record, so looking at the
  // result does not change it.
  const auto records = *log->query(reads);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::tie(records[0].actor, records[0].outcome, records[0].detail),
            std::make_tuple(std::string(test::kDevAdmin), std::string("accepted"), std::string("returned 1000 rows (limit=5000, offset=1)")));
  // Exports are filed under their own event type, which is why the audit_read query above found
  // one record and not two. The detail holds the default limit of 100, as the export request named
  // none.
  reads.event = "audit_export";
  const auto exported = *log->query(reads);
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].detail, "returned 0 rows (limit=100, offset=0)");
}

}  // namespace
}  // namespace brenvo
