// Device endpoints: the form table, user information and query masking, and the target test.
#include "daemon/config/endpoint.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config {

namespace {

// What each protocol's driver reads from its endpoint. A form without a path is all authority,
// so any `@` in it is user information (a password may hold `/`, as in broker URLs).
struct EndpointForm {
  std::string_view protocol;
  std::uint16_t port;
  std::array<std::string_view, 2> schemes;  // taken schemes; none: the form takes no scheme
  bool scheme_required;
  bool path;
  std::string_view expected;
  bool credentials = false;  // the driver sends the device's stored credentials to the endpoint
};

constexpr std::string_view kHostPort = "host[:port] (an IPv6 address in brackets: [fd00::10]:{})";

constexpr std::array<EndpointForm, 11> kForms{{
    {"modbus-tcp", 502, {}, false, false, kHostPort},
    {"modbus-rtu", 502, {}, false, false, kHostPort},
    {"s7", 102, {}, false, false, kHostPort},
    {"mc", 5007, {}, false, false, kHostPort},
    {"fins", 9600, {}, false, false, kHostPort},
    {"ads", 48898, {}, false, false, kHostPort},
    {"ethernet-ip", 44818, {}, false, false, kHostPort},
    // A URL's port defaults in its driver (4840); no name is looked up for the protocol itself.
    {"opcua", 502, {"opc.tcp://"}, true, true, "opc.tcp://host[:port][/path], e.g. opc.tcp://192.168.1.30:4840",
     true},
    {"http", 80, {"http://"}, true, true,
     "http://host[:port][/path], e.g. http://192.168.1.40:8080/values (plain http only; a token goes in `custom`)",
     true},
    {"https", 80, {"http://"}, true, true, "http://host[:port][/path] (plain http only)", true},
    {"mqtt", 1883, {"tcp://", "mqtt://"}, false, false,
     "[tcp://|mqtt://]host[:port], e.g. tcp://192.168.1.50:{} (no TLS; credentials go in `custom`)", true},
}};

// Every view of a point asks: no copy of the protocol name.
const EndpointForm* form_of(std::string_view protocol) {
  const std::string_view word = text::trim(protocol);
  for (const EndpointForm& form : kForms) {
    if (text::eq_ignore_ascii_case(form.protocol, word)) return &form;
  }
  return nullptr;
}

bool scheme_char(char c) {
  const char folded = text::ascii_lower(c);
  return (folded >= 'a' && folded <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// After `scheme://`, else the start. Text before `://` that is no scheme (`u:pw@h://…`) is the
// endpoint's own, so a password in it is found like any other.
std::size_t endpoint_rest_at(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return 0;
  const std::string_view scheme = url.substr(0, sep);
  return std::all_of(scheme.begin(), scheme.end(), scheme_char) ? sep + 3 : 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool host_char(char c, bool bracketed) {
  const char folded = text::ascii_lower(c);
  if (is_digit(c) || (folded >= 'a' && folded <= 'z') || c == '.' || c == '-' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');
}

std::string expected_text(const EndpointForm& form) {
  return fmt::format(fmt::runtime(form.expected), form.port);
}

std::optional<EndpointProblem> authority_problem(const EndpointForm& form, std::string_view authority) {
  const auto refused = [&](std::string reason) { return EndpointProblem{std::move(reason), expected_text(form)}; };
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refused("endpoint has an unclosed [");
    host = authority.substr(1, close - 1);
    bracketed = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refused("endpoint has text after the bracketed host");
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
    if (host.find(':') != std::string_view::npos) {
      return refused("endpoint names an IPv6 address without brackets");
    }
  }
  if (host.empty()) return refused("endpoint names no host");
  if (!std::all_of(host.begin(), host.end(), [&](char c) { return host_char(c, bracketed); })) {
    return refused("endpoint host holds a character no host name or address has");
  }
  if (has_port) {
    const auto number = text::parse_int<std::uint16_t>(port);
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), is_digit);
    if (!digits || !number || *number == 0) {
      return refused(fmt::format("endpoint port {} is not a number from 1 to 65535", text::Quoted{text::excerpt(port)}));
    }
  }
  return std::nullopt;
}

// Where the user information ends (its last `@`), or npos. A password may hold `/`, so in a form
// with a path an `@` anywhere before the query ends user information (one in a path is taken for
// it, the side that never shows a password). It may hold `?` or `#` too: where the text up to the
// first `/`, `?` or `#` is no host and port, an `@` after it ends user information, the last one.
std::size_t userinfo_at(const EndpointForm* form, std::string_view endpoint) {
  const std::size_t begin = endpoint_rest_at(endpoint);
  const std::string_view rest = endpoint.substr(begin);
  const auto last = rest.rfind('@');
  if (last == std::string_view::npos) return std::string_view::npos;
  if (form == nullptr || !form->path) return begin + last;
  if (const auto at = rest.substr(0, rest.find('?')).rfind('@'); at != std::string_view::npos) return begin + at;
  if (!authority_problem(*form, rest.substr(0, rest.find_first_of("/?#")))) return std::string_view::npos;
  return begin + last;
}

// Where the part that may hold a secret starts (its first character stays shown), or npos: a query
// or fragment, and in a path a parameter (`/v;token=…`). Only forms with a path carry one to a
// device, but a form without one may have been given a URL (an earlier build took it), whose query
// may hold a token all the same. Any other text after the host of a form without a path (a broker
// URL's `/pw`, `/?password=…`) is no part of what its driver reaches, so all of it may be a secret;
// slashes alone, which a broker address may end in, hide nothing. A `?` of the user information is
// none.
std::size_t hidden_at(const EndpointForm* form, std::string_view endpoint) {
  const auto at = userinfo_at(form, endpoint);
  const std::size_t begin = at == std::string_view::npos ? endpoint_rest_at(endpoint) : at + 1;
  if (form == nullptr) return endpoint.find_first_of("?#", begin);
  const bool foreign_url = form->schemes[0].empty() && endpoint_rest_at(endpoint) != 0;
  if (form->path || foreign_url) return endpoint.find_first_of(";?#", begin);
  const auto tail = endpoint.find_first_of("/;?#", begin);
  if (tail == std::string_view::npos || endpoint.find_first_not_of('/', tail) == std::string_view::npos) {
    return std::string_view::npos;
  }
  return tail;
}

}  // namespace

std::uint16_t endpoint_port(std::string_view protocol) {
  const EndpointForm* form = form_of(protocol);
  return form != nullptr ? form->port : 502;
}

std::optional<EndpointProblem> endpoint_form_problem(std::string_view protocol, std::string_view endpoint) {
  const EndpointForm* form = form_of(protocol);
  if (form == nullptr) return std::nullopt;
  const auto refused = [&](std::string reason) { return EndpointProblem{std::move(reason), expected_text(*form)}; };
  const std::string_view t = text::trim(endpoint);
  if (std::any_of(t.begin(), t.end(), [](char c) { return c == ' ' || (c >= 0 && c < 0x20) || c == 0x7f; })) {
    return refused("endpoint holds white space or a control character");
  }
  if (endpoint_has_userinfo(protocol, t)) return refused("endpoint carries user information (`user:password@`)");
  std::string_view rest = t;
  if (const auto sep = t.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = t.substr(0, sep + 3);
    if (std::find(form->schemes.begin(), form->schemes.end(), scheme) == form->schemes.end() || scheme.size() == 3) {
      return refused(fmt::format("endpoint scheme {} is not one protocol {} takes", text::Quoted{text::excerpt(scheme)},
                                 form->protocol));
    }
    rest = t.substr(sep + 3);
  } else if (form->scheme_required) {
    return refused(fmt::format("endpoint lacks the scheme {} that protocol {} takes", form->schemes[0], form->protocol));
  }
  std::string_view authority = rest;
  if (form->path) {
    authority = rest.substr(0, rest.find('/'));
    if (authority.find_first_of("?#") != std::string_view::npos) {
      return refused("endpoint has a query before its path");
    }
  } else {
    // A broker address may end in slashes, which its driver drops; anything else after a host is
    // no part of a device address.
    const bool broker = !form->schemes[0].empty();
    while (broker && authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.find_first_of("/?#") != std::string_view::npos) {
      return refused(fmt::format("endpoint holds a path, query or fragment, which protocol {} does not take",
                                 form->protocol));
    }
    // A broker address is what the broker clients' one parser takes, and nothing it refuses.
    if (broker) {
      if (const auto read = read_broker_url(t); !read) return refused(fmt::format("endpoint {}", read.error().reason()));
    }
  }
  return authority_problem(*form, authority);
}

bool sends_credentials(std::string_view protocol) {
  const EndpointForm* form = form_of(protocol);
  return form != nullptr && form->credentials;
}

bool url_for_host_port(std::string_view protocol, std::string_view endpoint) {
  const EndpointForm* form = form_of(protocol);
  if (form == nullptr || !form->schemes[0].empty()) return false;
  return endpoint.find("://") != std::string_view::npos || endpoint.find_first_of("?#") != std::string_view::npos;
}

bool endpoint_has_userinfo(std::string_view protocol, std::string_view endpoint) {
  return userinfo_at(form_of(protocol), endpoint) != std::string_view::npos;
}

std::string mask_endpoint_userinfo(std::string_view protocol, std::string_view endpoint) {
  const auto at = userinfo_at(form_of(protocol), endpoint);
  if (at == std::string_view::npos) return std::string(endpoint);
  std::string masked(endpoint.substr(0, endpoint_rest_at(endpoint)));
  masked += kMaskedSecret;
  masked += endpoint.substr(at);
  return masked;
}

std::string shown_endpoint(std::string_view protocol, std::string_view endpoint) {
  std::string shown = mask_endpoint_userinfo(protocol, endpoint);
  const auto hidden = hidden_at(form_of(protocol), shown);
  if (hidden != std::string::npos && hidden + 1 < shown.size()) {
    shown.resize(hidden + 1);
    shown += kMaskedSecret;
  }
  return shown;
}

std::vector<std::string_view> endpoint_secret_parts(std::string_view protocol, std::string_view endpoint) {
  const EndpointForm* form = form_of(protocol);
  std::vector<std::string_view> parts;
  if (const auto at = userinfo_at(form, endpoint); at != std::string_view::npos) {
    const auto begin = endpoint_rest_at(endpoint);
    if (at > begin) parts.push_back(endpoint.substr(begin, at - begin));
  }
  if (const auto hidden = hidden_at(form, endpoint); hidden != std::string_view::npos && hidden + 1 < endpoint.size()) {
    const std::string_view tail = endpoint.substr(hidden + 1);
    parts.push_back(tail);
    // A query after path parameters, as an error may quote it alone.
    if (const auto query = tail.find_first_of("?#"); query != std::string_view::npos && query + 1 < tail.size()) {
      parts.push_back(tail.substr(query + 1));
    }
  }
  return parts;
}

std::string refused_endpoint_text(std::string_view protocol, std::string_view endpoint) {
  if (endpoint.find('@') != std::string_view::npos) return "(not quoted: it holds an @)";
  return fmt::format("{}", text::Quoted{text::excerpt(shown_endpoint(protocol, endpoint))});
}

std::string mask_endpoint_in(std::string_view text, std::string_view protocol, std::string_view endpoint) {
  std::string out(text);
  for (const std::string_view secret : endpoint_secret_parts(protocol, endpoint)) {
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kMaskedSecret.size())) {
      out.replace(at, secret.size(), kMaskedSecret);
    }
  }
  return out;
}

namespace {

struct Target {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

std::optional<std::uint16_t> scheme_port(std::string_view scheme) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kPorts{{
      {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"opc.tcp", 4840}}};
  for (const auto& [name, port] : kPorts) {
    if (name == scheme) return port;
  }
  return broker_scheme_port(scheme);
}

// The scheme, host and port a text names; none when it names no host, or names it in a way some
// reading could take for another. A broker URL, or a host and port without a scheme, is read whole by
// the one parser of broker URLs, the one every broker client connects by; a URL with a path (http,
// opc.tcp) has its authority read by the same rules.
std::optional<Target> target_of(std::string_view url) {
  const std::string_view t = text::trim(url);
  Target target;
  std::string_view authority = t;
  if (const auto sep = t.find("://"); sep != std::string_view::npos) {
    target.scheme = text::to_ascii_lower(t.substr(0, sep));
    if (!broker_scheme_port(target.scheme)) {
      const std::string_view rest = t.substr(sep + 3);
      authority = rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  const auto read = read_broker_url(authority);
  if (!read) return std::nullopt;
  target.host = text::to_ascii_lower(read->host);
  target.port = read->port ? read->port : scheme_port(target.scheme);
  return target;
}

}  // namespace

bool same_target(std::string_view a, std::string_view b) {
  if (text::trim(a) == text::trim(b)) return true;
  const auto has_at = [](std::string_view url) {
    const auto sep = url.find("://");
    return url.find('@', sep == std::string_view::npos ? 0 : sep + 3) != std::string_view::npos;
  };
  if (has_at(a) || has_at(b)) return false;
  const auto left = target_of(a);
  const auto right = target_of(b);
  if (!left || !right) return false;
  return left->scheme == right->scheme && left->host == right->host && left->port == right->port;
}

void warn_endpoint_userinfo(const GatewayConfig& config) {
  for (const auto& device : config.devices) {
    if (!device.endpoint || !endpoint_has_userinfo(device.protocol.value_or(""), *device.endpoint)) continue;
    BRENVO_LOG_WARN("daemon::config")
        .field("device_id", device.device_id)
        .field("endpoint", shown_endpoint(device.protocol.value_or(""), *device.endpoint))
        .msg("config: device endpoint carries user information; it is masked in every view and never connected "
             "to; set the credentials in the device's `custom` and an endpoint without `user@`");
  }
  for (const auto& point : config.points) {
    const bool own = point.endpoint && endpoint_has_userinfo(point.protocol, *point.endpoint);
    if (!own && !endpoint_has_userinfo(point.protocol, point.address)) continue;
    BRENVO_LOG_WARN("daemon::config")
        .field("device_id", point.device_id)
        .field("point_id", point.point_id)
        .field("endpoint", shown_endpoint(point.protocol, own ? *point.endpoint : point.address))
        .msg("config: point endpoint carries user information; it is masked in every view and never connected to");
  }
}

}  // namespace brenvo::config
