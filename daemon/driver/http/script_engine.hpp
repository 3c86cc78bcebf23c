// The script host of daemon/script as the HTTP driver's script runner, installed at start-up.
#pragma once

#include <chrono>
#include <memory>

#include "daemon/driver/http/script_phases.hpp"

namespace brenvo::driver::http {

// Runs jobs on a script worker pool of its own, started with the first job, that remembers how a
// device's scripts ended for `record_memory`; the target check allows the device's own host and
// port and those of its "script_http_allow" setting, the management API only when listed.
std::shared_ptr<ScriptRunner> script_engine_runner(std::chrono::milliseconds record_memory);

}  // namespace brenvo::driver::http
