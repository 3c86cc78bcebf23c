// The pre and post phases of HTTP devices over the installed script runner.
#include "daemon/driver/http/script_phases.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::driver::http {

namespace asio = boost::asio;

namespace {

std::mutex runner_mutex;
std::shared_ptr<ScriptRunner> runner_slot;  // guarded by runner_mutex

}  // namespace

// The message is left out for a timeout. Internal breaks to the last return, which also gives the
// function a result for a value outside the enumerators.
std::string ScriptError::to_string() const {
  switch (kind) {
    case Kind::Script:
      return fmt::format("script error: {}", message);
    case Kind::Timeout:
      return "script timeout";
    case Kind::Internal:
      break;
  }
  return fmt::format("script engine internal error: {}", message);
}

// Replacing the runner does not disturb running jobs: each holds its own shared_ptr, and only
// later calls see the new one.
void install_script_runner(std::shared_ptr<ScriptRunner> runner) {
  std::lock_guard lock(runner_mutex);
  runner_slot = std::move(runner);
}

// Returns a copy made under the lock, so the caller can use the runner without holding the mutex.
std::shared_ptr<ScriptRunner> installed_script_runner() {
  std::lock_guard lock(runner_mutex);
  return runner_slot;
}

namespace {

// Parameters are taken by value so that they live in the coroutine frame and stay valid while the
// job is awaited.
asio::awaitable<std::expected<ScriptOutcome, ScriptError>> run_one(ScriptSettings settings,
                                                                    std::string source,
                                                                    ScriptPayload payload,
                                                                    ScriptPhase phase) {
  // This local reference keeps the runner alive across the co_await, even if another is installed
  // meanwhile.
  const std::shared_ptr<ScriptRunner> runner = installed_script_runner();
  if (!runner) co_return std::unexpected(ScriptError::internal("no script engine in this build"));
  // Copied first because the call below also moves `settings`, and its arguments have no fixed
  // order.
  const std::chrono::milliseconds timeout = settings.timeout;
  co_return co_await runner->run_job(std::move(payload), timeout, std::move(settings),
                                     std::move(source), phase);
}

}  // namespace

Result<void> check_secret_target(const ScriptSettings& settings) {
  return southbound::check_secret_binding(settings.device_id, settings.secret_binding, "http", settings.device_url,
                                          settings.pre_script, settings.script_http_allow, settings.post_script);
}

asio::awaitable<Result<RequestParts>> run_pre_script(ScriptSettings settings, RequestParts request) {
  // Comes before the test for a script, so a request that goes to the device unscripted is checked
  // too.
  if (auto bound = check_secret_target(settings); !bound) co_return std::unexpected(std::move(bound.error()));
  if (!settings.pre_script) co_return request;
  // A copy, since `settings` moves on whole and the runner still receives it with `pre_script` in
  // place.
  std::string source = *settings.pre_script;
  ScriptPayload payload(std::move(request));
  auto outcome = co_await run_one(std::move(settings), std::move(source), std::move(payload),
                                  ScriptPhase::Pre);
  if (outcome) {
    if (auto* rewritten = std::get_if<RequestParts>(&*outcome)) co_return std::move(*rewritten);
    // Turning the wrong result into an error lets both failures share the return below; error() on
    // an outcome that still held a value would be undefined behaviour.
    outcome = std::unexpected(ScriptError::internal("pre phase returned post result"));
  }
  co_return fail(ErrorKind::ProtocolError,
                 fmt::format("http pre-script: {}", outcome.error().to_string()));
}

asio::awaitable<Result<PointValues>> run_post_script(ScriptSettings settings,
                                                     ResponseParts response) {
  // An empty map is a success here, so a device without a post script needs no installed runner.
  if (!settings.post_script) co_return PointValues{};
  std::string source = *settings.post_script;
  ScriptPayload payload(std::move(response));
  auto outcome = co_await run_one(std::move(settings), std::move(source), std::move(payload),
                                  ScriptPhase::Post);
  // Succeeds only with point values. A request becomes an internal error first, while a timeout
  // goes straight down and reads "http post-script: script timeout".
  if (outcome) {
    if (auto* values = std::get_if<PointValues>(&*outcome)) co_return std::move(*values);
    outcome = std::unexpected(ScriptError::internal("post phase returned pre result"));
  }
  co_return fail(ErrorKind::ProtocolError,
                 fmt::format("http post-script: {}", outcome.error().to_string()));
}

}  // namespace brenvo::driver::http
