// The optional extension points of the bootstrap sequence: shared callables whose every call
// returns a new awaitable that the bootstrap awaits in place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"

namespace brenvo::bootstrap {

class DaemonShared;

// A hook without argument and without result; it logs its own outcome.
using Hook = std::function<boost::asio::awaitable<void>()>;
// A hook given the shared daemon state.
using SharedHook = std::function<boost::asio::awaitable<void>(std::shared_ptr<DaemonShared>)>;

// The boot-time update decision.
struct OtaBootOutcome {
  enum class Kind { NoPending, Promoted, RolledBack };
  Kind kind = Kind::NoPending;
  std::string version;  // the promoted or rolled-back version
};
using OtaBootHook = std::function<boost::asio::awaitable<Result<OtaBootOutcome>>()>;

}  // namespace brenvo::bootstrap
