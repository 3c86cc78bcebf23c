// Audit query and export routes. The log's SQLite work (page, chain walk, self-audit append) runs
// on the blocking pool; every filter value reaches the store as a bound parameter.
#include "daemon/mgmt/audit/audit_api.hpp"

#include <fmt/format.h>

#include <limits>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/request_readers.hpp"

namespace brenvo::mgmt::audit {

namespace {

// Decimal digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> plus_digits(std::string_view text) {
  // An optional sign is dropped once, so "+7" reads as 7, while "+" alone leaves nothing and "++7"
  // meets a second sign in the loop; both give none, as do a minus sign and a space.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps need their own overflow check. 18446744073709551615 is accepted; with a final 6
    // instead, the multiplication still fits (18446744073709551610) and the addition overflows, so
    // the text is refused instead of wrapping to a small number.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The value of a parameter, none when absent or empty.
std::optional<std::string_view> param_value(const Params& params, std::string_view name) {
  // The map's transparent comparator lets the lookup take a string_view without building a string.
  // The view returned points into the map's own value, so it must not outlive params.
  const auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

// What one blocking job brings back: the rows with their counts, and the chain report, which is
// set only when verification was asked for.
struct AuditPage {
  brenvo::audit::AuditPage page;
  std::optional<brenvo::audit::ChainReport> chain;
};

// Built outside the coroutines: g++ 12 mishandles lambdas with init-captures made inside one.
std::function<std::expected<AuditPage, std::string>()> page_job(std::shared_ptr<brenvo::audit::AuditLog> log,
                                                                brenvo::audit::AuditQuery query, bool verify) {
  // The job owns its log pointer and its query, so nothing it reads on the pool thread depends on
  // the coroutine's locals. Errors come back as finished messages, since the caller puts them
  // straight into a 500 reply.
  return [log = std::move(log), query = std::move(query), verify]() -> std::expected<AuditPage, std::string> {
    AuditPage page;
    auto rows = log->query_counted(query);
    if (!rows) return std::unexpected(fmt::format("audit query failed: {}", rows.error().to_string()));
    page.page = std::move(*rows);
    if (verify) {
      // The chain is walked after the page is read, in the same job. If the walk cannot be done
      // the page is dropped too, so an export is never answered without its report. A report whose
      // ok is false is no error here: it is passed on for the client to read.
      auto report = log->verify_chain();
      if (!report) return std::unexpected(fmt::format("audit chain verify failed: {}", report.error().to_string()));
      page.chain = std::move(*report);
    }
    return page;
  };
}

// A repeated parameter keeps its last value: limit=5&limit=9 is read as 9.
Params decode_params(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Params params;
  for (const auto& [name, value] : pairs) params.insert_or_assign(name, value);
  return params;
}

// Authenticates first and only then decodes the query string, so an unauthenticated caller gets
// the auth error even when the encoding is bad. The request is held by reference and must stay
// alive while this coroutine runs; the state is held by value and handed on to run_audit_query
// once the principal has been extracted.
boost::asio::awaitable<mgmt::Response> audit_route(std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request,
                                                   bool verify, auth_jwt::Permission permission) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  const auto pairs = mgmt::parse_query(request.query());
  if (!pairs) co_return mgmt::bad_query_response("invalid percent-encoding");
  auto reply = co_await run_audit_query(std::move(*principal), std::move(state), decode_params(*pairs), verify,
                                        permission);
  co_return reply;
}

}  // namespace

// Starts from the defaults and overwrites a field only when its parameter has a value, so "limit="
// behaves like no limit at all and gives kDefaultLimit. The checks run in a fixed order and the
// first failure ends the parse, which decides the message a request with several bad parameters
// gets.
std::expected<brenvo::audit::AuditQuery, std::string> parse_audit_query(const Params& params) {
  brenvo::audit::AuditQuery q;
  q.limit = kDefaultLimit;
  q.descending = true;
  if (const auto raw = param_value(params, "limit")) {
    const auto n = plus_digits(*raw);
    // The range is checked on the 64-bit value, before the cast below: 4294967296 would otherwise
    // be cut down to 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          fmt::format("limit must be a u32 (1..={}), got {}", brenvo::audit::kMaxQueryLimit, Excerpt{*raw}));
    }
    if (*n == 0) return std::unexpected(fmt::format("limit must be >= 1, got {}", Excerpt{*raw}));
    q.limit = static_cast<std::uint32_t>(*n);
  }
  if (const auto raw = param_value(params, "offset")) {
    const auto n = plus_digits(*raw);
    if (!n) return std::unexpected(fmt::format("offset must be a u64, got {}", Excerpt{*raw}));
    q.offset = *n;
  }
  if (const auto raw = param_value(params, "since")) {
    // The parsed optional is stored as it is. The raw text is known to be non-empty here, so none
    // can only mean a malformed number, not an absent bound.
    q.since_ns = plus_digits(*raw);
    if (!q.since_ns) {
      return std::unexpected(fmt::format("since must be a u64 nanosecond timestamp string, got {}", Excerpt{*raw}));
    }
  }
  if (const auto raw = param_value(params, "until")) {
    q.until_ns = plus_digits(*raw);
    if (!q.until_ns) {
      return std::unexpected(fmt::format("until must be a u64 nanosecond timestamp string, got {}", Excerpt{*raw}));
    }
    // Needs since to be parsed already, so the two blocks must keep their order. Equal bounds
    // pass: with since=500, until=500 is accepted and until=499 refused. With only one bound given
    // there is nothing to compare.
    if (q.since_ns && *q.until_ns < *q.since_ns) {
      return std::unexpected(fmt::format("until ({}) must not be earlier than since ({})", *q.until_ns, *q.since_ns));
    }
  }
  if (const auto raw = param_value(params, "event")) {
    const auto kind = brenvo::audit::AuditEventType::parse(*raw);
    if (!kind) {
      return std::unexpected(fmt::format("unknown event type {}; see AuditEventType::as_str", Excerpt{*raw}));
    }
    // The filter takes the parsed type's own spelling, not the caller's text.
    q.event = std::string(kind->as_str());
  }
  // Any text is accepted here; it filters on the entry's detail, not on a field of its own.
  if (const auto raw = param_value(params, "subject")) q.detail_contains = std::string(*raw);
  if (const auto raw = param_value(params, "max_seq")) {
    q.max_seq = plus_digits(*raw);
    if (!q.max_seq) return std::unexpected(fmt::format("max_seq must be a u64, got {}", Excerpt{*raw}));
  }
  return q;
}

// Sequence numbers and counts are written as strings, so a client that reads JSON numbers as
// doubles loses no digits above 2^53. With no broken entry, first_broken_seq is present as null.
nlohmann::json chain_report_json(const brenvo::audit::ChainReport& report) {
  return nlohmann::json{
      {"first_broken_seq",
       report.first_broken_seq ? nlohmann::json(std::to_string(*report.first_broken_seq)) : nlohmann::json(nullptr)},
      {"key_source", report.key_source},
      {"ok", report.ok},
      {"total", std::to_string(report.total)},
      {"verified", std::to_string(report.verified)}};
}

mgmt::Response bad_request_error(std::string_view message) {
  return mgmt::json_response(400, nlohmann::json{{"error", "bad_request"}, {"message", message}});
}

mgmt::Response audit_unavailable_error(std::string_view message) {
  return mgmt::json_response(503, nlohmann::json{{"error", "audit_unavailable"}, {"message", message}});
}

boost::asio::awaitable<mgmt::Response> run_audit_query(rbac::Principal principal,
                                                       std::shared_ptr<mgmt::MgmtState> state, Params params,
                                                       bool verify, auth_jwt::Permission permission) {
  // Permission comes before the log and the parameters, so a caller without it learns neither
  // whether a log is mounted nor whether the filter was valid.
  if (auto rejection = rbac::require(principal, permission)) co_return rbac::auth_error_response(*rejection);
  auto log = state->shared()->audit_log();
  if (!log) co_return audit_unavailable_error("audit logger not mounted");
  auto query = parse_audit_query(params);
  if (!query) co_return bad_request_error(query.error());
  // Copied out now because the query is moved into the job below, while the reply and the
  // self-audit record still need both values.
  const std::uint32_t limit = query->limit;
  const std::uint64_t offset = query->offset;

  auto page = co_await async::spawn_blocking(page_job(log, std::move(*query), verify),
                                             async::JoinFailure::task(ErrorKind::StorageError, "audit query"));
  // Two layers can fail: the outer result is the blocking call itself, the inner one is what
  // page_job returned. Each must be checked before the double dereference below.
  if (!page) co_return mgmt::internal_error_response(fmt::format("audit query failed: {}", page.error().to_string()));
  if (!*page) co_return mgmt::internal_error_response(page->error());
  const AuditPage& found = **page;

  nlohmann::json rows = nlohmann::json::array();
  for (const auto& entry : found.page.rows) rows.push_back(entry.to_json());
  // The log only grows: a reader pages through all of it by asking for next_offset, with the
  // max_seq of the first page, until it is null; total says how much that is. Entries written
  // meanwhile lie above max_seq and shift no page.
  const std::uint64_t reached = offset + found.page.rows.size();
  // With 350 matching entries, offset 200 and 100 rows returned, reached is 300 and next_offset is
  // "300"; the next page brings 50 rows, reaches 350 and ends with null. An empty page also ends
  // the paging, as its next_offset would be the same offset again.
  const bool more = !found.page.rows.empty() && reached < found.page.total;
  nlohmann::json reply{{"count", std::to_string(found.page.rows.size())},
                       {"limit", std::to_string(limit)},
                       {"max_seq", std::to_string(found.page.max_seq)},
                       {"next_offset", more ? nlohmann::json(std::to_string(reached)) : nlohmann::json(nullptr)},
                       {"offset", std::to_string(offset)},
                       {"rows", std::move(rows)},
                       {"total", std::to_string(found.page.total)}};
  if (found.chain) reply["chain"] = chain_report_json(*found.chain);

  // The record is appended after the page was read, so a reply does not contain the entry about
  // itself. The event type tells exports from plain reads.
  const auto event = verify ? brenvo::audit::AuditEventType::audit_export : brenvo::audit::AuditEventType::audit_read;
  // A record of a read done: kept rather than queued behind a write that waits for brenvo.db's lock,
  // so that the answer does not wait for that lock either.
  auto job = mgmt::kept_audit_job(std::move(log), principal.sub, event, "accepted",
                                  fmt::format("returned {} rows (limit={}, offset={})", found.page.rows.size(),
                                              limit, offset));
  auto appended = co_await async::spawn_blocking(std::move(job),
                                                 async::JoinFailure::task(ErrorKind::StorageError, "audit append"));
  // A failed append is logged and the caller still gets the page with 200. The error is taken from
  // whichever layer failed: the blocking call or the append itself.
  if (!appended || !*appended) {
    const std::string error = appended ? appended->error().to_string() : appended.error().to_string();
    BRENVO_LOG_WARN(kTarget).field("error", error).msg("audit_api: failed to persist self-audit record");
  }
  co_return mgmt::json_response(200, reply);
}

// Not a coroutine itself: it hands back audit_route's awaitable, with the chain walk off and the
// view permission.
boost::asio::awaitable<mgmt::Response> query_audit(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return audit_route(std::move(state), request, false, auth_jwt::Permission::AuditView);
}

// Takes the same filters and paging as query_audit, but walks the chain for each page requested
// and needs the export permission.
boost::asio::awaitable<mgmt::Response> export_audit(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return audit_route(std::move(state), request, true, auth_jwt::Permission::AuditExport);
}

}  // namespace brenvo::mgmt::audit
