// The transport of http.request: the gateway's HTTP client on a single-threaded runtime that the
// worker thread creates on its first request and keeps until it ends; the main runtime is never
// involved, so a slow script request holds only its own worker.
#include "daemon/script/script_http.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/http/client.hpp"

namespace brenvo::script {

namespace {

namespace asio = boost::asio;

// Sends one script HTTP request and blocks the calling thread until it has ended.
// send_script_request parses the URL, attaches the target check, spawns timed_request on the
// thread's own io_context and drives it with run(). Inside, store_request leaves the client's
// result in an optional, and timed_request turns that optional into the Outcome on the blocked
// caller's stack. Both hand results back through pointers, so the objects pointed to must outlive
// the coroutines.
struct ScriptHttpRuntime {
  std::unique_ptr<asio::io_context> io;
  std::string failure;  // why `io` could not be made
};

// The lambda runs once per thread, on the first call. It catches a failed construction instead of
// letting it escape, so the thread keeps an empty `io` and the reason, and later calls report the
// same failure without another attempt.
ScriptHttpRuntime& thread_runtime() {
  thread_local ScriptHttpRuntime runtime = [] {
    ScriptHttpRuntime r;
    try {
      r.io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
      r.failure = e.what();
    }
    return r;
  }();
  return runtime;
}

std::string_view kind_prefix(http::HttpError::Kind kind) {
  switch (kind) {
    case http::HttpError::Kind::Malformed: return "ProtocolError";
    case http::HttpError::Kind::Refused: return "SecurityError";
    // Leaves the switch to share the return below, which also covers a value without a case.
    case http::HttpError::Kind::Transport: break;
  }
  return "NetworkError";
}

using Outcome = std::expected<ResponseParts, ScriptHttpFailure>;

// How often a request asks whether its job is over.
constexpr std::chrono::milliseconds kStopPoll{20};

// Asks before it sleeps, so a job that is already over ends the race without a 20 ms wait. It does
// not end while stop() is false, so it has to be raced against something that does.
asio::awaitable<void> until_stopped(std::function<bool()> stop) {
  while (!stop()) co_await async::sleep_for(kStopPoll);
}

// Returns void and stores through `sent`, so an optional that is still empty tells timed_request
// that the request did not get as far as a result.
asio::awaitable<void> store_request(std::chrono::milliseconds limit, std::string method, http::HttpUrl url,
                                    http::Headers headers, std::string body, http::RequestOptions options,
                                    std::optional<http::HttpResult<http::HttpResponse>>* sent) {
  sent->emplace(co_await http::send_request(limit, std::move(method), std::move(url.host), url.port,
                                            std::move(url.path), std::move(headers), std::move(body),
                                            std::move(options)));
}

asio::awaitable<void> timed_request(std::chrono::milliseconds limit, std::string method, http::HttpUrl url,
                                    http::Headers headers, std::string body, http::RequestOptions options,
                                    std::function<bool()> stop, Outcome* out) {
  std::optional<http::HttpResult<http::HttpResponse>> sent;
  auto request = store_request(limit, std::move(method), std::move(url), std::move(headers), std::move(body),
                               std::move(options), &sent);
  if (stop) {
    auto raced = async::first_of(std::move(request), until_stopped(std::move(stop)));
    // How the wait ended is not looked at here; `sent` alone decides below, so a result that was
    // stored is used.
    co_await async::with_timeout(std::move(raced), limit);
  } else {
    co_await async::with_timeout(std::move(request), limit);
  }
  // Empty after the limit as well as after a stop, hence one failure kind for both.
  if (!sent) {
    *out = std::unexpected(ScriptHttpFailure{ScriptHttpFailure::Kind::Timeout, {}});
    co_return;
  }
  // Two layers: the optional says whether a result arrived, the expected inside it whether the
  // request succeeded.
  if (!*sent) {
    const http::HttpError& e = sent->error();
    *out = std::unexpected(
        ScriptHttpFailure{ScriptHttpFailure::Kind::Client, fmt::format("{}: {}", kind_prefix(e.kind), e.message)});
    co_return;
  }
  http::HttpResponse& response = **sent;
  *out = ResponseParts{response.status, std::move(response.headers), std::move(response.body)};
}

}  // namespace

// The check owns its copy of the targets, so it does not depend on the caller's object. It hands
// refuse_target the resolved addresses as text along with the host and port, because a permitted
// name may still resolve to a refused address.
http::ConnectCheck connect_check(ScriptTargets targets) {
  return [targets = std::move(targets)](const http::ConnectTarget& target) -> http::HttpResult<void> {
    std::vector<std::string> addresses;
    addresses.reserve(target.addresses.size());
    for (const auto& endpoint : target.addresses) addresses.push_back(endpoint.address().to_string());
    if (auto refusal = refuse_target(targets, target.host, target.port, addresses)) {
      return std::unexpected(http::HttpError::refused(std::move(*refusal)));
    }
    return {};
  };
}

std::expected<ResponseParts, ScriptHttpFailure> send_script_request(const ScriptHttpRequest& request,
                                                                    const ScriptTargets& targets,
                                                                    std::chrono::milliseconds limit,
                                                                    std::function<bool()> stop) {
  ScriptHttpRuntime& runtime = thread_runtime();
  if (!runtime.io) return std::unexpected(ScriptHttpFailure{ScriptHttpFailure::Kind::Runtime, runtime.failure});

  auto url = http::parse_url(request.url);
  if (!url) {
    return std::unexpected(ScriptHttpFailure{ScriptHttpFailure::Kind::Client,
                                             fmt::format("{}: {}", kind_prefix(url.error().kind), url.error().message)});
  }
  http::RequestOptions options;
  options.check = connect_check(targets);
  options.script_peer = true;

  // Detached completion discards an exception that escapes the coroutine; the caller then gets
  // this initial value.
  Outcome out = std::unexpected(ScriptHttpFailure{ScriptHttpFailure::Kind::Runtime, "request did not run"});
  // A run() that ended for lack of work leaves the context stopped. Without the restart, the
  // thread's second request would return from run() at once with its coroutine not started.
  runtime.io->restart();
  asio::co_spawn(*runtime.io,
                 timed_request(limit, request.method, std::move(*url), request.headers, request.body,
                               std::move(options), std::move(stop), &out),
                 asio::detached);
  // Returns when no work is left on the context, so the pointer to `out` is no longer in use when
  // `out` is returned.
  runtime.io->run();
  return out;
}

}  // namespace brenvo::script
