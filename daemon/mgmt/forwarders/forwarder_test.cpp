// The forwarder reachability test: one bounded TCP connect to the broker of a configured outlet,
// and the endpoint resolver and probe replies the device probe shares.
#include <algorithm>
#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/net/lookup.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/probe_gate.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/forwarders/forwarders.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/request_readers.hpp"

namespace brenvo::mgmt::forwarders {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kDefaultBudgetMs = 3000;
// Bounds for a caller's own budget. They are applied by clamping and also quoted in the refusal of
// a timeout_ms that is not a number.
constexpr std::uint64_t kMinBudgetMs = 100;
constexpr std::uint64_t kMaxBudgetMs = 10000;
// The ports registered for MQTT, plain and over TLS, used when the broker URL names none.
constexpr std::uint16_t kPlainBrokerPort = 1883;
constexpr std::uint16_t kTlsBrokerPort = 8883;
// Sent with each success, so that ok is not taken to mean that the broker accepts a session.
constexpr std::string_view kProbeNote = "TCP reachability only; TLS handshake / MQTT CONNACK are not probed";

// The host and port of a "host:port" or "[v6]:port" text; none when the port is not a number.
std::optional<std::pair<std::string, std::uint16_t>> host_and_port(std::string_view text) {
  // The last colon is the one before the port, which keeps an IPv6 address whole: "[::1]:1883"
  // gives "::1" and 1883.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = text::parse_int<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // The lookup gets the address without its brackets. The size test comes first because front and
  // back may not be called on an empty view; an empty host, as in ":1883", passes through and is
  // turned away by resolve_endpoint.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair(std::string(host), *port);
}

// Gives the connect's result as an error code instead of an exception, with a zero code for
// success. No data is sent; the connection is closed at once.
asio::awaitable<boost::system::error_code> connect_once(tcp::endpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code ignored;
  // An error in closing goes into a variable of its own, so it cannot overwrite the connect's
  // result.
  socket.close(ignored);
  co_return ec;
}

// Whole milliseconds, rounded down, as text: 1.9 ms gives "1".
std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::to_string(ms.count() < 0 ? 0 : ms.count());
}

}  // namespace

std::optional<BrokerTarget> split_broker_url(std::string_view url) {
  // Read as the outlet's client reads it: a URL it would not connect by is tested nowhere.
  const auto read = config::read_broker_url(url);
  // A URL without a scheme is refused even where the reader could make sense of it. The port may
  // stay empty in the result; the caller then picks one by the outlet's TLS setting.
  if (!read || read->scheme.empty()) return std::nullopt;
  return BrokerTarget{read->host, read->port};
}

// With default port 502, "host" becomes "host:502", "host:1502" stays as it is and "[::1]" becomes
// "[::1]:502". A bare "::1" gives none: with several colons and no brackets, the port cannot be
// told from the address.
std::optional<std::string> endpoint_with_port(std::string_view endpoint, std::uint16_t default_port) {
  const std::string_view t = text::trim(endpoint);
  if (t.starts_with('[')) {
    if (t.find("]:") != std::string_view::npos) return std::string(t);
    return fmt::format("{}:{}", t, default_port);
  }
  const auto colons = std::count(t.begin(), t.end(), ':');
  if (colons == 0) return fmt::format("{}:{}", t, default_port);
  if (colons == 1) return std::string(t);
  return std::nullopt;
}

// Adds the port where it is missing, splits the text again and looks up the host. Each failure
// gives the same empty result, so the caller cannot tell a malformed endpoint from an unknown
// host.
asio::awaitable<std::optional<ResolvedEndpoint>> resolve_endpoint(std::string endpoint, std::uint16_t default_port) {
  const auto full = endpoint_with_port(endpoint, default_port);
  if (!full) co_return std::nullopt;
  auto parts = host_and_port(*full);
  if (!parts || parts->first.empty()) co_return std::nullopt;
  const std::uint16_t port = parts->second;
  auto found = co_await net::lookup_host(std::move(parts->first));
  if (!found) co_return std::nullopt;
  // Only the first address found is used; the probe does not go on to the others.
  co_return ResolvedEndpoint{found->front(), port};
}

// The status is 200 although the probe failed: the request itself was served, and the outcome is
// in the ok field.
mgmt::Response probe_failure_json(std::string_view error_kind, std::string_view reason) {
  return mgmt::json_response(200, nlohmann::json{{"error_kind", error_kind}, {"ok", false}, {"reason", reason}});
}

// Also used for a refused or unreachable connect, not just a timeout; what sets it apart from
// probe_failure_json is the elapsed time.
mgmt::Response probe_timeout_json(std::string_view error_kind, std::string_view reason, std::string_view elapsed_ms) {
  return mgmt::json_response(
      200, nlohmann::json{{"elapsed_ms", elapsed_ms}, {"error_kind", error_kind}, {"ok", false}, {"reason", reason}});
}

// Three outcomes: no parameter gives 3000, text that is not a number gives none, and a number out
// of range is pulled in without complaint, so 50 becomes 100 and 60000 becomes 10000.
std::optional<std::uint64_t> probe_budget_ms(const std::optional<std::string>& value) {
  if (!value) return kDefaultBudgetMs;
  auto parsed = text::parse_int<std::uint64_t>(text::trim(*value));
  if (!parsed) return std::nullopt;
  return std::clamp(*parsed, kMinBudgetMs, kMaxBudgetMs);
}

// The checks run from cheap to costly: identity, query, permission, probe slot, budget, and then
// the outlet. The lookup and the connect come last, when nothing else can turn the request away.
asio::awaitable<mgmt::Response> test_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::forwarder_test;
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  const std::string id = request.param("id") != nullptr ? *request.param("id") : std::string();
  const auto pairs = mgmt::parse_query(request.query());
  if (!pairs) co_return mgmt::bad_query_response("invalid percent-encoding");
  auto journal = mgmt::journal_for(state);

  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::DeviceView)) {
    journal->append(principal->sub, action, false, "denied", rejection->to_string());
    co_return rbac::auth_error_response(*rejection);
  }
  // The device probes' bound: both hold a socket for up to their budget.
  const auto probe_slot = devices::probe_gate().try_enter(principal->sub);
  // The slot object is a local of the whole coroutine, so it is held through the lookup and the
  // connect as well.
  if (!probe_slot) co_return devices::probes_busy_response(devices::probe_gate().limits());
  std::optional<std::string> timeout_text;
  // The loop does not stop at the first match, so the last of several wins:
  // timeout_ms=200&timeout_ms=500 gives 500.
  for (const auto& [name, value] : *pairs) {
    if (name == "timeout_ms") timeout_text = value;
  }
  const auto budget_ms = probe_budget_ms(timeout_text);
  if (!budget_ms) {
    journal->append(principal->sub, action, true, "bad_request", "invalid timeout_ms query parameter");
    co_return mgmt::validation_failed_response("timeout_ms", "not a valid u64",
                                               fmt::format("integer in [{}, {}] (ms)", kMinBudgetMs, kMaxBudgetMs));
  }

  // Copied out of the configuration so that the snapshot is let go at the end of the block, before
  // the lookup and the connect, which may take seconds.
  std::string broker;
  std::string stored;
  bool tls = false;
  bool userinfo = false;
  {
    const auto snapshot = state->shared()->config_snapshot();
    const auto found = std::find_if(snapshot->outlets.begin(), snapshot->outlets.end(),
                                    [&](const config::OutletConfig& o) { return o.name == id; });
    if (found == snapshot->outlets.end()) {
      journal->append(principal->sub, action, true, "bad_request", fmt::format("unknown forwarder {}", Excerpt{id}));
      co_return mgmt::not_found_response(fmt::format("forwarder {} not found", Excerpt{id}));
    }
    // Two forms of one URL: broker is the form for replies and the journal, stored the raw text
    // for parsing. Keep stored out of messages.
    broker = config::shown_broker_url(found->broker);
    stored = found->broker;
    tls = found->tls;
    userinfo = config::broker_has_userinfo(found->broker);
  }
  if (userinfo) {
    co_return probe_failure_json("invalid_target",
                                 fmt::format("broker url {} carries user information; set username / password instead",
                                             Excerpt{broker}));
  }
  const auto target = split_broker_url(stored);
  if (!target) {
    co_return probe_failure_json("invalid_target",
                                 fmt::format("broker url {} is not scheme://host[:port]", Excerpt{broker}));
  }
  // The URL's own port wins; without one, an outlet with TLS is tried on 8883 and any other on
  // 1883.
  const std::uint16_t port = target->port.value_or(tls ? kTlsBrokerPort : kPlainBrokerPort);
  const std::string host_port = config::broker_host_port(target->host, port);
  auto resolved = co_await resolve_endpoint(host_port, port);
  if (!resolved) {
    co_return probe_failure_json("invalid_target",
                                 fmt::format("cannot resolve broker host {}", Excerpt{target->host}));
  }

  // The clock starts after the lookup, so both the budget and the elapsed time cover the TCP
  // connect alone.
  const auto start = std::chrono::steady_clock::now();
  auto outcome = co_await async::with_timeout(connect_once(tcp::endpoint(resolved->address, resolved->port)),
                                              std::chrono::milliseconds(*budget_ms));
  const std::string elapsed = elapsed_since(start);
  mgmt::Response reply;
  // Two layers of result: an empty outcome means that the budget ran out, an outcome with a
  // non-zero code that the connect failed in time, and a zero code that it succeeded.
  if (!outcome) {
    reply = probe_timeout_json("timeout",
                               fmt::format("tcp connect to {} exceeded {} ms", host_port, *budget_ms),
                               elapsed);
  } else if (*outcome) {
    reply = probe_timeout_json("unreachable",
                               fmt::format("tcp connect to {} failed: {}", host_port, outcome->message()),
                               elapsed);
  } else {
    reply = mgmt::json_response(200, nlohmann::json{{"elapsed_ms", elapsed},
                                                    {"id", id},
                                                    {"note", kProbeNote},
                                                    {"ok", true},
                                                    {"probe", "tcp_connect"},
                                                    {"target", broker}});
  }
  // Entered as accepted for all three outcomes, as it records that the probe ran, not what it
  // found. The time is measured anew, so it can be slightly above the one in the reply.
  journal->append(principal->sub, action, true, "accepted",
                  fmt::format("forwarder test id={} target={} elapsed_ms={}: probe finished (structured)",
                              text::Quoted{id}, text::Quoted{broker}, elapsed_since(start)));
  co_return reply;
}

}  // namespace brenvo::mgmt::forwarders
