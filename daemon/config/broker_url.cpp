// Finding and masking user information in broker URLs. The north never sends it (credentials are
// the outlet's `username`/`password`), so a URL with it is only ever shown, masked.
#include "daemon/config/broker_url.hpp"

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config {

namespace {

// Where the user information would start: after `scheme://`, else at the start.
std::size_t after_scheme(std::string_view url) {
  const auto sep = url.find("://");
  return sep == std::string_view::npos ? 0 : sep + 3;
}

// Scheme, host and port as written; the host without the brackets of an IPv6 literal.
struct Target {
  std::string scheme;
  std::string host;
  std::string_view port;
  bool operator==(const Target&) const = default;
};

Target target_of(std::string_view url) {
  url = text::trim(url);
  Target target;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    target.scheme = text::to_ascii_lower(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && authority.substr(close + 1).starts_with(':')) {
      target.port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    target.port = authority.substr(colon + 1);
  }
  target.host = text::to_ascii_lower(host);
  return target;
}

}  // namespace

// An `@` after the scheme may be read as the end of user information by one parser and as part of a
// path by another: such a URL names the same target as nothing but itself.
bool same_target(std::string_view a, std::string_view b) {
  if (text::trim(a) == text::trim(b)) return true;
  if (broker_has_userinfo(a) || broker_has_userinfo(b)) return false;
  return target_of(a) == target_of(b);
}

// A broker URL has no path, query or fragment that any parser here takes, while a password may
// hold `/`, `?` or `#`: reading the authority only up to the first of those would leave such a
// password to be taken for part of the host. So any `@` after the scheme counts, and everything up
// to the last one is user information.
bool broker_has_userinfo(std::string_view url) {
  return url.find('@', after_scheme(url)) != std::string_view::npos;
}

std::string mask_broker_userinfo(std::string_view url) {
  const auto begin = after_scheme(url);
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::string(url);
  std::string masked(url.substr(0, begin));
  masked += kMaskedSecret;
  masked += url.substr(at);
  return masked;
}

void warn_broker_userinfo(const GatewayConfig& config) {
  for (const auto& outlet : config.outlets) {
    if (!broker_has_userinfo(outlet.broker)) continue;
    BRENVO_LOG_WARN("daemon::config")
        .field("outlet", outlet.name)
        .field("broker", mask_broker_userinfo(outlet.broker))
        .msg("config: outlet broker URL carries user information; it is masked in every view and the outlet "
             "is not started; set `username`/`password` and a broker URL without `user@`");
  }
}

}  // namespace brenvo::config
