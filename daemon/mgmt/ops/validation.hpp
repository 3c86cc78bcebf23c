// The operations routes' refusal of a malformed body: an audit record, then 400 validation_failed.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::ops {

boost::asio::awaitable<mgmt::Response> validation_error(std::shared_ptr<mgmt::MgmtState> state,
                                                        std::string actor, mgmt::OpsAction action,
                                                        std::string message);

}  // namespace brenvo::mgmt::ops
