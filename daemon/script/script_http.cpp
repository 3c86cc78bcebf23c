// The transport of http.request (see script_http.hpp).
#include "daemon/script/script_http.hpp"

namespace brenvo::script {

std::expected<ResponseParts, ScriptHttpFailure> send_script_request(const ScriptHttpRequest& /*request*/,
                                                                    const ScriptTargets& /*targets*/,
                                                                    std::chrono::milliseconds /*limit*/) {
  return std::unexpected(ScriptHttpFailure{ScriptHttpFailure::Kind::Runtime, "the HTTP client is not built in yet"});
}

}  // namespace brenvo::script
