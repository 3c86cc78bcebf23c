// The pre and post script phases of HTTP devices, and the seam through which the driver reaches
// the script engine: the records a job carries, and the runner the start-up installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/http/client.hpp"

namespace brenvo::driver::http {

using brenvo::http::Headers;

enum class ScriptPhase : std::uint8_t { Pre = 0, Post = 1 };

// The outgoing request as a pre script sees and rewrites it.
struct RequestParts {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;  // bytes
  bool operator==(const RequestParts&) const = default;
};

// The response handed to a post script.
struct ResponseParts {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;  // bytes
  bool operator==(const ResponseParts&) const = default;
};

// A Pre job carries a request, a Post job a response.
using ScriptPayload = std::variant<RequestParts, ResponseParts>;

// Point id -> value, as a post script set them with points.set.
using PointValues = std::unordered_map<std::string, double>;

// What a job that succeeded returns: the rewritten request (Pre) or the point values (Post).
using ScriptOutcome = std::variant<RequestParts, PointValues>;

struct ScriptError {
  enum class Kind {
    Script,    // "script error: {}"
    Timeout,   // "script timeout"
    Internal,  // "script engine internal error: {}"
  };
  Kind kind = Kind::Internal;
  std::string message;  // empty for Timeout

  static ScriptError script(std::string m) { return {Kind::Script, std::move(m)}; }
  static ScriptError timeout() { return {Kind::Timeout, {}}; }
  static ScriptError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  // The display text above.
  std::string to_string() const;
  bool operator==(const ScriptError&) const = default;
};

// The driver's script settings: everything a job of the device needs besides its payload.
struct ScriptSettings {
  std::string device_id;  // the scope of the script variables (but see probe_vars) and of script log lines
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  // The device's HTTP timeout: the budget of every job (plus the pool's grace).
  std::chrono::milliseconds timeout{3000};
  // The device URL before any script ran: the host and port scripts may always reach.
  std::string device_url;
  // The device's `script_http_allow` setting ("host:port;host:port"), absent when unset.
  std::optional<std::string> script_http_allow;
  // When set, every job is over by then, however its script behaves (the device probe's budget).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A job of the device probe: probes share one script worker, so acquisition keeps the others.
  bool probe = false;
  // Set for scripts the probe's request brought rather than the device's configuration: the name of
  // that probe's own variables. Such scripts never read what the device's own scripts keep in
  // theirs (a session got with the stored token, the request's headers).
  std::optional<std::string> probe_vars = std::nullopt;
  // Set when the request carries secrets from the configuration (its headers, its URL's query):
  // the fingerprint of the target they were given for (southbound::stored_secret_binding). Neither
  // a script nor the device URL gets the request unless `device_url`, `pre_script`, `post_script`
  // and `script_http_allow` are still that target.
  std::optional<std::string> secret_binding;
  // The configuration the device's script variables belong to (southbound::script_vars_identity):
  // its scripts never read what they kept under another one (before the device was made anew, or
  // its scripts, endpoint or secrets changed).
  std::string vars_identity = {};
  bool operator==(const ScriptSettings&) const = default;
};

// The script engine as the driver sees it. The engine runs jobs off the asynchronous runtime and
// the driver awaits the reply without blocking a thread.
class ScriptRunner {
public:
  virtual ~ScriptRunner() = default;

  // Runs `source` as the device's script of `phase` on `payload`, within the device timeout plus
  // the pool's grace. The caller checks that the outcome matches the phase it asked for.
  virtual boost::asio::awaitable<std::expected<ScriptOutcome, ScriptError>> run_job(
      ScriptPayload payload, std::chrono::milliseconds timeout, ScriptSettings settings,
      std::string source, ScriptPhase phase) = 0;

  // The connect-target check for the device request after a pre script ran (the script may have
  // moved it to another host). Empty: no check.
  virtual brenvo::http::ConnectCheck request_target_check(const ScriptSettings& settings) const = 0;

  // A probe's own variables (ScriptSettings::probe_vars) gone, once its jobs are over.
  virtual void forget_probe_vars(const std::string& name) { (void)name; }
};

// Installed once at start-up, before the first poll; without a runner a device that has a script
// fails its phases with an internal script error instead of silently skipping the script.
void install_script_runner(std::shared_ptr<ScriptRunner> runner);
std::shared_ptr<ScriptRunner> installed_script_runner();

// The check before a request with the configuration's secrets is handed to a script or sent:
// southbound::check_secret_binding over the settings' target.
Result<void> check_secret_target(const ScriptSettings& settings);

// Pre phase: the secret check first (its ConfigError as it is); then, without a pre script, the
// request unchanged and no job; otherwise the request as the script left it. ProtocolError
// "http pre-script: {ScriptError text}".
boost::asio::awaitable<Result<RequestParts>> run_pre_script(ScriptSettings settings,
                                                            RequestParts request);

// Post phase: without a post script an empty map and no job; otherwise the values the script
// set. ProtocolError "http post-script: {ScriptError text}".
boost::asio::awaitable<Result<PointValues>> run_post_script(ScriptSettings settings,
                                                            ResponseParts response);

}  // namespace brenvo::driver::http
