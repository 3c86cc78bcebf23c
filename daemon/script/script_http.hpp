// The transport of http.request: the target check and the request itself, made with the
// gateway's HTTP client on a single-threaded runtime that belongs to the calling worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "daemon/common/http/client.hpp"
#include "daemon/script/types.hpp"

namespace brenvo::script {

struct ScriptHttpRequest {
  std::string method;  // trimmed, upper case
  std::string url;
  HeaderList headers;
  std::string body;
};

struct ScriptHttpFailure {
  enum class Kind : std::uint8_t {
    Timeout,  // the call's own limit passed first
    Client,   // message: "{Kind}: {client message}", e.g. "NetworkError: http connect …"
    Runtime,  // message: the operating system's reason the runtime could not be made
  };
  Kind kind;
  std::string message;
};

// The connect-target check of script connections (the device request after a pre script, and
// http.request): refuses with kind Refused and the text of refuse_target.
http::ConnectCheck connect_check(ScriptTargets targets);

// Blocks the calling worker thread until the request ends or `limit` passes, or `stop` (asked
// every few milliseconds when given) says the job is over; a stopped request fails as a time-out.
std::expected<ResponseParts, ScriptHttpFailure> send_script_request(const ScriptHttpRequest& request,
                                                                    const ScriptTargets& targets,
                                                                    std::chrono::milliseconds limit,
                                                                    std::function<bool()> stop = {});

}  // namespace brenvo::script
