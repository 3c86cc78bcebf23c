// Broker URLs: the one reading of the host and port a broker URL names, which every client that
// connects to a broker and every check that compares brokers takes, and their masked form. User
// information (`user:pass@`) is never accepted on a write, and masked wherever an older stored URL
// that still carries it is shown, since the views are open to read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/config/model.hpp"

namespace brenvo::config {

// Why a text is no broker URL. A reason never quotes the text but where it says so.
enum class BrokerUrlFault {
  white_space,         // white space or a control character inside the URL
  empty_scheme,        // a `://` with nothing before it
  userinfo,            // an `@` after the scheme
  query,               // a `?` or `#`
  path,                // a `/` or `;` after the host and port (trailing slashes aside)
  no_host,             // nothing after the scheme
  empty_host,          // a port without a host (`tcp://:1883`)
  malformed_brackets,  // a `[` not at the start, or without its `]`, or a `]` without its `[`
  not_ipv6,            // a bracketed host that is no IPv6 address
  after_brackets,      // anything but `:port` after the `]`
  unbracketed_ipv6,    // more than one `:` outside brackets
  host_character,      // a character no host name has
  empty_port,          // a `:` with no port after it
  port_not_number,     // `port` holds the text, which holds nothing the masked form would hide
  port_zero,
};

struct BrokerUrlError {
  BrokerUrlFault fault;
  std::string port;  // the port text, for port_not_number

  // "holds a path or a `;` parameter after the host and port, which no broker connection takes", …
  std::string reason() const;
};

// A broker URL as read: `[scheme://]host[:port]` and nothing more but trailing slashes, the whole
// text trimmed first. The host is a name or an IPv4 address (letters, digits, `.`, `-`, `_`), or an
// IPv6 address in brackets (a zone after `%` allowed).
struct BrokerUrl {
  std::string scheme;                 // as written; empty when the text has no `://`
  std::string host;                   // an IPv6 address without its brackets
  std::optional<std::uint16_t> port;  // as written
  bool operator==(const BrokerUrl&) const = default;
};

// The one parser of broker URLs. Which schemes a client takes is the client's own check.
std::expected<BrokerUrl, BrokerUrlError> read_broker_url(std::string_view url);

// The port of a broker scheme (tcp, mqtt: 1883; mqtts, ssl, tls: 8883), in any ASCII case; none
// for any other scheme.
std::optional<std::uint16_t> broker_scheme_port(std::string_view scheme);
// Whether a broker scheme asks for TLS (mqtts, ssl, tls), in any ASCII case.
bool broker_scheme_tls(std::string_view scheme);

// "host:port", an IPv6 host in brackets; with a scheme, "scheme://host:port".
std::string broker_host_port(std::string_view host, std::uint16_t port);
std::string broker_url_text(std::string_view scheme, std::string_view host, std::uint16_t port);

// Whether the URL holds an `@` after `scheme://` (anywhere: a password may hold `/`, `?` or `#`).
bool broker_has_userinfo(std::string_view url);

// Whether the URL holds a query or fragment (a `?` or `#` after `scheme://`): no broker connection
// takes one, and a password put there (`?password=…`) would be shown by every view of the URL.
// Asked after broker_has_userinfo, whose password may hold them too.
bool broker_has_query(std::string_view url);

// The URL as every view, record and message shows it: masked as an MQTT device's endpoint is
// (user information, and anything after the host and port but trailing slashes: a path, a `;`
// parameter, a query or a fragment, where a password may have been put).
std::string shown_broker_url(std::string_view url);

// Whether a broker credential (user name, password, token) holds CR, LF or NUL anywhere, at its
// edge too, where a save that trims it would store another text than was given: refused on every
// write, as a device's token and headers are.
bool holds_line_break_or_nul(std::string_view text);

// One WARN per outlet of a loaded configuration whose broker URL carries user information.
void warn_broker_userinfo(const GatewayConfig& config);

}  // namespace brenvo::config
