// The management API's one route table, built once at start-up and served for the whole run: the
// one place that ties the API folders to the server core.
#pragma once

#include <memory>

#include "daemon/mgmt/core/router.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt {

// Every registration in table order. Routes whose handlers are not part of this build yet are
// absent: their paths answer 404 (or 405 beside registered methods), never a placeholder success.
// Hands `state` the folders' hooks as well (the backup before a configuration write).
Router build_router(std::shared_ptr<MgmtState> state);

}  // namespace brenvo::mgmt
