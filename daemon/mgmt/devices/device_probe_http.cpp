// The HTTP step of the device probe: one request with the device's headers and scripts under the
// probe's budget, judged by its status code.
#include "daemon/mgmt/devices/device_probe_http.hpp"

#include <atomic>

#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/driver/http/driver.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/southbound/secret_binding.hpp"
#include "daemon/southbound/settings.hpp"

namespace brenvo::mgmt::devices {

namespace {

namespace asio = boost::asio;

// What outlives the exchange: the body itself is handed to the post script, so only its length is
// kept for the verdict.
struct HttpProbeAnswer {
  std::uint16_t status = 0;
  std::size_t body_bytes = 0;
};

// Pre script, URL, exchange, post script, in this order; the first error ends the probe.
asio::awaitable<Result<HttpProbeAnswer>> http_probe_exchange(HttpProbePlan plan) {
  // The script's result replaces the planned request, so the URL is parsed only afterwards and may
  // differ from the endpoint the probe was given.
  auto request = co_await driver::http::run_pre_script(plan.script, std::move(plan.request));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto url = brenvo::http::parse_url(request->url);
  if (!url) co_return std::unexpected(driver::http::to_daemon_error(url.error()));
  brenvo::http::RequestOptions options = http_probe_request_options(plan.script);
  // Chosen for the URL about to be requested, not the planned one. This must precede the send,
  // which moves the host and path out of `url`.
  options.addresses = http_probe_addresses(plan, *url);
  auto response = co_await brenvo::http::send_request(plan.script.timeout, std::move(request->method),
                                                      std::move(url->host), url->port, std::move(url->path),
                                                      std::move(request->headers), std::move(request->body),
                                                      std::move(options));
  if (!response) co_return std::unexpected(driver::http::to_daemon_error(response.error()));
  // Taken before the headers and body are moved into `parts`; the body's size could not be relied
  // on after that.
  const HttpProbeAnswer answer{response->status, response->body.size()};
  // The probe maps no points, but a response script that fails would fail every poll.
  driver::http::ResponseParts parts{response->status, std::move(response->headers), std::move(response->body)};
  // A successful result is dropped, so the script cannot change the status or byte count already
  // stored in `answer`.
  auto scripted = co_await driver::http::run_post_script(plan.script, std::move(parts));
  if (!scripted) co_return std::unexpected(std::move(scripted.error()));
  co_return answer;
}

}  // namespace

namespace {

// The variables of the scripts one probe brings: that probe's alone, and gone when it is over.
std::string probe_vars_name() {
  // Shared by concurrent probes. The atomic increment alone makes the names distinct ("probe-1",
  // "probe-2"), and no other data is published through it, so relaxed order is enough.
  static std::atomic<std::uint64_t> next{1};
  return fmt::format("probe-{}", next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

HttpProbePlan http_probe_plan(const ProbeContext& ctx) {
  // Static, so both arms of the conditional below are const lvalues and the device's map is bound
  // without a copy.
  static const CustomMap kNoSettings;
  const southbound::HttpDeviceSettings settings =
      southbound::http_settings_from_custom(ctx.custom != nullptr ? *ctx.custom : kNoSettings);
  HttpProbePlan plan;
  plan.request = driver::http::RequestParts{settings.read_method, ctx.endpoint, settings.headers, {}};
  std::optional<std::string> probe_vars;
  // A private variable set is named only when the request brought its own settings and at least
  // one script; otherwise this stays empty and probe_http has nothing to forget.
  if (ctx.custom_brought && (settings.pre_script || settings.post_script)) probe_vars = probe_vars_name();
  // Two limits apply: `timeout` is the configured value, while `deadline` is counted from the
  // probe's start. With timeout_ms 3000 they are 3000 ms and start + 8000 ms.
  plan.script = driver::http::ScriptSettings{
      .device_id = ctx.device_id.empty() ? fmt::format("probe:{}", ctx.endpoint) : ctx.device_id,
      .pre_script = settings.pre_script,
      .post_script = settings.post_script,
      .timeout = std::chrono::milliseconds(ctx.timeout_ms),
      .device_url = ctx.endpoint,
      .script_http_allow = settings.script_http_allow,
      .deadline = ctx.start + ctx.guard(),
      .probe = true,
      .probe_vars = std::move(probe_vars),
      .secret_binding = ctx.secret_binding,
      // As the device's polls have it: a probe as configured shares their variables.
      .vars_identity = southbound::script_vars_identity(ctx.protocol, ctx.endpoint, settings, ctx.secret_binding),
  };
  if (!ctx.checked_addresses.empty()) {
    if (auto url = brenvo::http::parse_url(ctx.endpoint)) {
      plan.checked_url = std::move(*url);
      // Each checked address is paired with the URL's port, giving endpoints that need no further
      // lookup.
      for (const auto& address : ctx.checked_addresses) plan.checked.emplace_back(address, plan.checked_url.port);
    }
  }
  return plan;
}

// Returns the checked endpoints only while host and port are still those that were checked. Host
// case and the path are not compared, so a pre script that rewrites just the path keeps them.
std::vector<asio::ip::tcp::endpoint> http_probe_addresses(const HttpProbePlan& plan, const brenvo::http::HttpUrl& url) {
  if (plan.checked.empty() || url.port != plan.checked_url.port ||
      !text::eq_ignore_ascii_case(url.host, plan.checked_url.host)) {
    // The checked addresses belong to another host or port, or there were none; an empty list pins
    // nothing.
    return {};
  }
  return plan.checked;
}

brenvo::http::RequestOptions http_probe_request_options(const driver::http::ScriptSettings& script) {
  brenvo::http::RequestOptions options;
  options.script_peer = true;
  // Only the pre script runs before the URL is parsed and can redirect the request, so the target
  // check is requested for it alone.
  if (script.pre_script) {
    if (const auto runner = driver::http::installed_script_runner()) {
      options.check = runner->request_target_check(script);
    }
  }
  return options;
}

ProbeOutcome http_probe_verdict(const ProbeContext& ctx, std::uint16_t status, std::size_t body_bytes,
                                const std::string& elapsed_ms) {
  // Both bounds are inclusive: 204 passes, while a final 302 is reported as a protocol error even
  // though the server answered.
  if (status < 200 || status > 299) {
    return ProbeOutcome{
        probe_failure_object("protocol_error",
                             fmt::format("http endpoint {} returned status {} ({} byte(s)); check the url path, the "
                                         "auth/token/header custom keys and the remote service (401 = credentials "
                                         "rejected, 404 = path not found, 5xx = remote service failure)",
                                         Excerpt{ctx.shown()}, status, body_bytes),
                             elapsed_ms),
        false};
  }
  // The counts and status are sent as decimal text, so 512 bytes becomes "512"; `ok` is a real
  // boolean.
  return ProbeOutcome{
      nlohmann::json{{"body_bytes", std::to_string(body_bytes)},
                     {"detail", fmt::format("GET to {} returned 2xx (status {}) with {} byte(s) of payload",
                                            Excerpt{ctx.shown()}, status, body_bytes)},
                     {"elapsed_ms", elapsed_ms},
                     {"endpoint", ctx.shown()},
                     {"ok", true},
                     {"protocol", ctx.protocol},
                     {"status", std::to_string(status)}},
      true};
}

// `ctx` is held by reference and read again after the wait, so the caller must keep it alive until
// this coroutine finishes.
asio::awaitable<ProbeOutcome> probe_http(const ProbeContext& ctx) {
  HttpProbePlan plan = http_probe_plan(ctx);
  // Copied now because the plan is moved into the exchange below, and the name is needed again for
  // the cleanup.
  const std::optional<std::string> probe_vars = plan.script.probe_vars;
  // Time already spent since `start` counts against the budget: with timeout_ms 3000 and 500 ms
  // gone, about 7500 ms remain.
  const auto remaining = ctx.guard() - (std::chrono::steady_clock::now() - ctx.start);
  // Two layers come back: the outer one is empty when time ran out, the inner one holds either the
  // answer or the driver error.
  auto answer = co_await async::with_timeout(http_probe_exchange(std::move(plan)), remaining);
  // Every job of the probe has ended or been left by now.
  if (probe_vars) {
    // Done before the outcome is examined, so timeouts and errors drop the variables as well as
    // successes.
    if (const auto runner = driver::http::installed_script_runner()) runner->forget_probe_vars(*probe_vars);
  }
  const std::string elapsed = probe_elapsed_ms(ctx.start);
  if (!answer) {
    co_return ProbeOutcome{
        probe_failure_object("timeout",
                             fmt::format("probe to {} exceeded budget after {} ms", Excerpt{ctx.shown()}, elapsed),
                             elapsed),
        false};
  }
  // The exchange finished in time but a script, the URL or the transfer failed; the error's kind
  // selects the label in the reply.
  if (!*answer) {
    const DaemonError& error = answer->error();
    co_return ProbeOutcome{probe_failure_object(probe_error_kind(error), error.to_string(), elapsed), false};
  }
  co_return http_probe_verdict(ctx, (*answer)->status, (*answer)->body_bytes, elapsed);
}

}  // namespace brenvo::mgmt::devices
