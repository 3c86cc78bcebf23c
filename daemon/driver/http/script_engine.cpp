// Binding of the driver's script seam to the script host: the records converted both ways, the
// device's script targets derived from its settings.
#include "daemon/driver/http/script_engine.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "daemon/script/pool.hpp"
#include "daemon/script/script_http.hpp"
#include "daemon/script/targets.hpp"
#include "daemon/script/vars_store.hpp"

namespace brenvo::driver::http {

namespace {

namespace asio = boost::asio;

// Derives both targets from the settings alone, so a pre script that moves the request to another
// host does not change what it may reach. A device URL that does not parse leaves `device` unset,
// and only the listed targets remain.
script::ScriptTargets targets_of(const ScriptSettings& settings) {
  script::ScriptTargets targets;
  if (auto url = brenvo::http::parse_url(settings.device_url)) {
    targets.device = script::HostPort{std::move(url->host), url->port};
    // An IPv6 host loses its URL brackets: "[::1]" has 5 characters, so substr(1, 3) gives "::1".
    // The size test runs first, because front() needs a non-empty string and size() - 2 would wrap
    // around for a shorter one.
    if (targets.device->host.size() >= 2 && targets.device->host.front() == '[') {
      targets.device->host = targets.device->host.substr(1, targets.device->host.size() - 2);
    }
  }
  if (settings.script_http_allow) targets.listed = script::parse_allow_list(*settings.script_http_allow);
  return targets;
}

// The payload has two alternatives, so what is not a request must be a response. With a third one,
// the std::get below would throw std::bad_variant_access.
script::ScriptPayload to_script(ScriptPayload payload) {
  if (auto* request = std::get_if<RequestParts>(&payload)) {
    return script::RequestParts{std::move(request->method), std::move(request->url), std::move(request->headers),
                                std::move(request->body)};
  }
  auto& response = std::get<ResponseParts>(payload);
  return script::ResponseParts{response.status, std::move(response.headers), std::move(response.body)};
}

// A timeout drops the host's message, since the driver's Timeout error carries none. Internal
// leaves the switch and shares the final return with any kind the switch does not name.
ScriptError from_script(const script::ScriptError& e) {
  switch (e.kind()) {
    case script::ScriptError::Kind::Script: return ScriptError::script(e.message());
    case script::ScriptError::Kind::Timeout: return ScriptError::timeout();
    case script::ScriptError::Kind::Internal: break;
  }
  return ScriptError::internal(e.message());
}

class EngineRunner final : public ScriptRunner {
public:
  explicit EngineRunner(std::chrono::milliseconds record_memory) : record_memory_(record_memory) {}

  asio::awaitable<std::expected<ScriptOutcome, ScriptError>> run_job(ScriptPayload payload,
                                                                     std::chrono::milliseconds timeout,
                                                                     ScriptSettings settings, std::string source,
                                                                     ScriptPhase phase) override {
    script::ScriptTargets targets = targets_of(settings);
    const auto script_phase = phase == ScriptPhase::Pre ? script::ScriptPhase::Pre : script::ScriptPhase::Post;
    const std::optional<std::chrono::steady_clock::time_point> hard_deadline = settings.deadline;
    const bool probe = settings.probe;
    // Argument evaluation order is unspecified, so each member moved out of `settings` here is
    // used by one argument only; the deadline and probe flag were copied beforehand.
    script::ScriptReply reply = co_await script::run_job(to_script(std::move(payload)), timeout,
                                                         pool(), std::move(settings.device_id),
                                                         std::move(source), script_phase, std::move(targets),
                                                         hard_deadline, probe, std::move(settings.probe_vars),
                                                         std::move(settings.vars_identity));
    if (!reply) co_return std::unexpected(from_script(reply.error()));
    // The reply's own type picks the outcome, not `phase`. A mismatch passes through here and is
    // caught by run_pre_script or run_post_script.
    if (auto* request = std::get_if<script::RequestParts>(&*reply)) {
      co_return ScriptOutcome(RequestParts{std::move(request->method), std::move(request->url),
                                           std::move(request->headers), std::move(request->body)});
    }
    auto& values = std::get<script::PointValues>(*reply);
    co_return ScriptOutcome(PointValues(values.begin(), values.end()));
  }

  brenvo::http::ConnectCheck request_target_check(const ScriptSettings& settings) const override {
    return script::connect_check(targets_of(settings));
  }

  // The acquire load pairs with the release store in pool(): once it reads true, the pool exists
  // and pool() merely returns it.
  void forget_probe_vars(const std::string& name) override {
    // Without a pool no script ran, and none is started for nothing.
    if (started_flag_.load(std::memory_order_acquire)) pool().vars_store()->drop(script::VarsScope{name, true});
  }

private:
  // A gateway without script devices starts no script thread.
  script::ScriptPool& pool() {
    // Jobs may arrive together: one creates the pool while the others wait for it. If creation
    // throws, the once_flag stays unset and the next call tries again.
    std::call_once(started_, [this] {
      pool_ = script::ScriptPool::create(record_memory_);
      // Stored after pool_ is assigned; the other order would let forget_probe_vars see the flag
      // before the pool.
      started_flag_.store(true, std::memory_order_release);
    });
    return *pool_;
  }

  const std::chrono::milliseconds record_memory_;
  std::once_flag started_;
  // Needed beside `started_` because a std::once_flag cannot be asked whether its call has run.
  std::atomic<bool> started_flag_{false};
  // Assigned only inside the call_once and never reset, so the reference pool() returns holds as
  // long as the runner lives.
  std::shared_ptr<script::ScriptPool> pool_;
};

}  // namespace

std::shared_ptr<ScriptRunner> script_engine_runner(std::chrono::milliseconds record_memory) {
  return std::make_shared<EngineRunner>(record_memory);
}

}  // namespace brenvo::driver::http
