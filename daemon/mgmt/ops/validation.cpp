// The operations routes' refusal of a malformed body.
#include "daemon/mgmt/ops/validation.hpp"

#include <nlohmann/json.hpp>

#include "daemon/mgmt/core/pipeline.hpp"

namespace brenvo::mgmt::ops {

// Refuses a malformed body in two steps: the audit record is awaited first, then the 400 reply is
// built. Both use message, so only actor may be moved into the record.
boost::asio::awaitable<mgmt::Response> validation_error(std::shared_ptr<mgmt::MgmtState> state,
                                                        std::string actor, mgmt::OpsAction action,
                                                        std::string message) {
  co_await mgmt::write_audit_record(state, std::move(actor), action, false, "bad_request", message);
  co_return mgmt::json_response(400, nlohmann::json{{"error", "validation_failed"}, {"message", message}});
}

}  // namespace brenvo::mgmt::ops
