// Device endpoints: the one table of the form each protocol's driver reads, user information
// (`user:pass@`) refused on every write and masked wherever an older stored one is shown, and
// whether two endpoints or URLs name the same target, so stored credentials never follow a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/model.hpp"

namespace brenvo::config {

// Default port of a protocol name (trimmed, ASCII case folded); 502 for unknown names.
std::uint16_t endpoint_port(std::string_view protocol);

// Why an endpoint is not of its protocol's form, and that form ("host[:port]", …). Unknown
// protocols and blank endpoints are the callers' to refuse.
struct EndpointProblem {
  std::string reason;
  std::string expected;
};
std::optional<EndpointProblem> endpoint_form_problem(std::string_view protocol, std::string_view endpoint);

// Whether the protocol's driver sends a device's stored credentials (password, token, headers)
// to its endpoint: http, mqtt and opcua.
bool sends_credentials(std::string_view protocol);

// Whether a protocol whose endpoint is a host and port (modbus, s7, mc, fins, ads, ethernet-ip) is
// given a URL: a scheme, a query or a fragment, which its driver would take for part of a host
// name, query and all.
bool url_for_host_port(std::string_view protocol, std::string_view endpoint);

// Whether the endpoint carries user information: any `@` where the protocol takes no path (as in
// broker URLs), else any `@` before the query (a password may hold `/`), or, where the text after
// the scheme up to its first `/`, `?` or `#` is no host and port, any `@` at all (a password may
// hold `?` and `#` too).
bool endpoint_has_userinfo(std::string_view protocol, std::string_view endpoint);
// The user information replaced by the secret mask; anything else unchanged.
std::string mask_endpoint_userinfo(std::string_view protocol, std::string_view endpoint);
// As shown where no token is needed and in records: user information, a query or fragment and
// path parameters (which may hold a token) masked, and in a form without a path (a broker URL)
// anything after the host but trailing slashes.
std::string shown_endpoint(std::string_view protocol, std::string_view endpoint);
// The parts shown_endpoint masks, as they stand in the endpoint, the longest first (and a query
// behind path parameters once more on its own); none empty.
std::vector<std::string_view> endpoint_secret_parts(std::string_view protocol, std::string_view endpoint);
// How a refusal and its record name an endpoint they refuse: as shown_endpoint shows it, quoted
// and cut, and not at all when it holds an `@`, as whatever reading of it is taken for user
// information may leave part of a password out of the mask.
std::string refused_endpoint_text(std::string_view protocol, std::string_view endpoint);
// `text` with every occurrence of the endpoint's secret parts (user information, query) masked:
// for driver errors that quote the endpoint.
std::string mask_endpoint_in(std::string_view text, std::string_view protocol, std::string_view endpoint);

// Whether two endpoints or URLs name the same target: scheme and host compared without regard to
// ASCII case, the port with the scheme's default filled in. A broker URL (tcp, mqtt, mqtts, ssl,
// tls) or a host and port without a scheme is read by the one parser of broker URLs, the reading
// its clients connect by; of a URL with a path (http, opc.tcp) path and query do not count. A
// stored secret goes only to the target it was given for: where this is false, it is asked for
// again. So an `@` after the scheme (user information, or what one parser or another may take for
// its end) makes a text the same target only as the very same text, as does a text that names no
// host or one that parser refuses.
bool same_target(std::string_view a, std::string_view b);

// One WARN per device or point of a loaded configuration whose endpoint carries user information.
void warn_endpoint_userinfo(const GatewayConfig& config);

}  // namespace brenvo::config
