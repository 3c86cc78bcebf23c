// Script variables follow the configuration in force: the variables a device's scripts keep go
// with the configuration that made them, whatever route committed the next one.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/watch.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/script/vars_store.hpp"

namespace brenvo::bootstrap {

// Keeps in `vars` only the variables of the devices of the configuration in force, each under the
// identity it has there (southbound::script_vars_identities): at once, after every commit the
// handle tells of, and whenever the store tells of a scope made under an identity it was not given
// (a job of a configuration gone, which is dropped then). A device removed or made anew, or whose
// scripts, endpoint or secrets changed (an API route, a CSV import, a rollback), loses what its
// scripts kept, and its memory with it. Ends at a shutdown change.
boost::asio::awaitable<void> script_vars_follow_task(std::shared_ptr<config_store::ConfigHandle> handle,
                                                     std::shared_ptr<script::VarsStore> vars,
                                                     async::WatchReceiver<bool> shutdown);

}  // namespace brenvo::bootstrap
