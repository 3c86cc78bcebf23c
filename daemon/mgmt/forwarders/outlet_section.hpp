// The outlets' section validator: what the forwarder routes refuse in an outlet, judged for every
// outlet a commit adds or changes, whatever commits it.
#pragma once

#include <optional>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"
#include "daemon/mgmt/forwarders/forwarders.hpp"

namespace brenvo::mgmt::forwarders {

// An outlet the north runtime would refuse to start: answering success for it would leave an
// outlet that never forwards (and TLS fields on a plaintext broker cannot be cleared again through
// an update).
std::optional<ForwarderRefusal> outlet_runtime_refusal(const config::OutletConfig& outlet);
// Blocking: the TLS files of a TLS outlet loaded as the runtime will load them when it starts the
// outlet; a CA file that holds no certificate or cannot be read is refused, naming the field.
std::optional<ForwarderRefusal> outlet_tls_refusal(const config::OutletConfig& outlet);

// Blocking (it reads the TLS files). The first outlet of `next` that is new or differs from the
// one of its name in `in_force` and that the forwarder routes would refuse: its name and broker,
// QoS, credentials, the TLS files it names (present and loadable) and what the north runtime
// needs to start it; a name given twice as well.
std::optional<SectionProblem> check_outlet_section(const config::GatewayConfig& in_force,
                                                   const config::GatewayConfig& next);

}  // namespace brenvo::mgmt::forwarders
