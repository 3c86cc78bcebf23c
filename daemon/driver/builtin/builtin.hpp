// The protocol drivers of this build, keyed by protocol word.
#pragma once

#include <memory>

#include "daemon/southbound/connections.hpp"

namespace brenvo::driver {

// One table for the process: what the daemon connects and polls with, and what the management API
// asks before it saves a point. A wired protocol missing here is refused by name, never faked.
std::shared_ptr<const southbound::DriverFactories> builtin_drivers();

}  // namespace brenvo::driver
