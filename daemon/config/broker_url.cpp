// The one reading of broker URLs, and their masked form. The north never sends user information
// (credentials are the outlet's `username`/`password`), so a URL with it is only ever shown, masked.
#include "daemon/config/broker_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config {

namespace {

// Where the user information would start: after `scheme://`, else at the start.
std::size_t after_scheme(std::string_view url) {
  const auto sep = url.find("://");
  return sep == std::string_view::npos ? 0 : sep + 3;
}

bool port_digit(char c) { return c >= '0' && c <= '9'; }

bool host_name_char(char c) {
  const char folded = text::ascii_lower(c);
  return port_digit(c) || (folded >= 'a' && folded <= 'z') || c == '.' || c == '-' || c == '_';
}

// An IPv6 address, with a zone after `%` (`fe80::1%eth0`) allowed.
bool ipv6_address(std::string_view text) {
  std::string_view address = text;
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), host_name_char)) return false;
    address = text.substr(0, percent);
  }
  if (address.empty() || address.size() > 45) return false;
  const std::string copy(address);
  std::array<unsigned char, 16> bytes{};
  return inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1;
}

std::unexpected<BrokerUrlError> fault(BrokerUrlFault f, std::string port = {}) {
  return std::unexpected(BrokerUrlError{f, std::move(port)});
}

// An optional `+` and decimal digits: the port's value, or its fault.
std::expected<std::uint16_t, BrokerUrlError> read_port(std::string_view port) {
  if (port.empty()) return fault(BrokerUrlFault::empty_port);
  std::string_view digits = port;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  bool ok = !digits.empty();
  for (const char c : digits) {
    if (!port_digit(c) || (value = value * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return fault(BrokerUrlFault::port_not_number, std::string(port));
  if (value == 0) return fault(BrokerUrlFault::port_zero);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string BrokerUrlError::reason() const {
  switch (fault) {
    case BrokerUrlFault::white_space:
      return "holds white space or a control character";
    case BrokerUrlFault::empty_scheme:
      return "has `://` with no scheme before it";
    case BrokerUrlFault::userinfo:
      return "carries user information (user:pass@)";
    case BrokerUrlFault::query:
      return "holds a query or fragment (`?`, `#`), which no broker connection takes";
    case BrokerUrlFault::path:
      return "holds a path or a `;` parameter after the host and port, which no broker connection takes";
    case BrokerUrlFault::no_host:
      return "names no host";
    case BrokerUrlFault::empty_host:
      return "has an empty host";
    case BrokerUrlFault::malformed_brackets:
      return "has a malformed IPv6 literal (brackets only around a whole IPv6 host: [fd00::10]:1883)";
    case BrokerUrlFault::not_ipv6:
      return "has a bracketed host that is no IPv6 address (brackets only around an IPv6 host: [fd00::10]:1883)";
    case BrokerUrlFault::after_brackets:
      return "holds text after its bracketed host other than `:port`";
    case BrokerUrlFault::unbracketed_ipv6:
      return "names an IPv6 address without brackets (write it [fd00::10]:1883)";
    case BrokerUrlFault::host_character:
      return "has a host with a character no host name or address has";
    case BrokerUrlFault::empty_port:
      return "has an empty port";
    case BrokerUrlFault::port_not_number:
      return fmt::format("has port `{}`, which is not a number from 1 to 65535", text::excerpt(port));
    case BrokerUrlFault::port_zero:
      return "has port 0 (ports are 1 to 65535)";
  }
  return "is no broker URL";
}

// Everything a client connects to is read here, and everything a check compares: a text some
// other reading could take for another host (a bracketed literal after a path, a `;` parameter,
// an `@`) is refused, never read one way for the check and another for the connection.
std::expected<BrokerUrl, BrokerUrlError> read_broker_url(std::string_view url) {
  const std::string_view t = text::trim(url);
  if (std::any_of(t.begin(), t.end(), [](char c) { return c == ' ' || (c >= 0 && c < 0x20) || c == 0x7f; })) {
    return fault(BrokerUrlFault::white_space);
  }
  if (broker_has_userinfo(t)) return fault(BrokerUrlFault::userinfo);
  if (broker_has_query(t)) return fault(BrokerUrlFault::query);
  BrokerUrl out;
  std::string_view rest = t;
  if (const auto sep = t.find("://"); sep != std::string_view::npos) {
    if (sep == 0) return fault(BrokerUrlFault::empty_scheme);
    out.scheme = std::string(t.substr(0, sep));
    rest = t.substr(sep + 3);
  }
  // Trailing slashes name no path; every client has always dropped them.
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return fault(BrokerUrlFault::no_host);
  if (rest.find_first_of("/;") != std::string_view::npos) return fault(BrokerUrlFault::path);

  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fault(BrokerUrlFault::malformed_brackets);
    host = rest.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return fault(BrokerUrlFault::malformed_brackets);
    if (!ipv6_address(host)) return fault(BrokerUrlFault::not_ipv6);
    const std::string_view after = rest.substr(close + 1);
    if (after.find_first_of("[]") != std::string_view::npos) return fault(BrokerUrlFault::malformed_brackets);
    if (!after.empty() && !after.starts_with(':')) return fault(BrokerUrlFault::after_brackets);
    if (!after.empty()) port = after.substr(1);
  } else {
    if (rest.find_first_of("[]") != std::string_view::npos) return fault(BrokerUrlFault::malformed_brackets);
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      if (rest.find(':', colon + 1) != std::string_view::npos) return fault(BrokerUrlFault::unbracketed_ipv6);
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (host.empty()) return fault(BrokerUrlFault::empty_host);
    if (!std::all_of(host.begin(), host.end(), host_name_char)) return fault(BrokerUrlFault::host_character);
  }
  if (port) {
    auto value = read_port(*port);
    if (!value) return std::unexpected(std::move(value.error()));
    out.port = *value;
  }
  out.host = std::string(host);
  return out;
}

std::optional<std::uint16_t> broker_scheme_port(std::string_view scheme) {
  const std::string folded = text::to_ascii_lower(scheme);
  if (folded == "tcp" || folded == "mqtt") return 1883;
  if (folded == "mqtts" || folded == "ssl" || folded == "tls") return 8883;
  return std::nullopt;
}

bool broker_scheme_tls(std::string_view scheme) { return broker_scheme_port(scheme) == 8883; }

std::string broker_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string broker_url_text(std::string_view scheme, std::string_view host, std::uint16_t port) {
  return fmt::format("{}://{}", scheme, broker_host_port(host, port));
}

// A broker URL has no path, query or fragment that any parser here takes, while a password may
// hold `/`, `?` or `#`: reading the authority only up to the first of those would leave such a
// password to be taken for part of the host. So any `@` after the scheme counts, and everything up
// to the last one is user information.
bool broker_has_userinfo(std::string_view url) {
  return url.find('@', after_scheme(url)) != std::string_view::npos;
}

bool broker_has_query(std::string_view url) {
  return url.find_first_of("?#", after_scheme(url)) != std::string_view::npos;
}

std::string shown_broker_url(std::string_view url) { return shown_endpoint("mqtt", url); }

bool holds_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void warn_broker_userinfo(const GatewayConfig& config) {
  for (const auto& outlet : config.outlets) {
    if (!broker_has_userinfo(outlet.broker)) continue;
    BRENVO_LOG_WARN("daemon::config")
        .field("outlet", outlet.name)
        .field("broker", shown_broker_url(outlet.broker))
        .msg("config: outlet broker URL carries user information; it is masked in every view and the outlet "
             "is not started; set `username`/`password` and a broker URL without `user@`");
  }
}

}  // namespace brenvo::config
