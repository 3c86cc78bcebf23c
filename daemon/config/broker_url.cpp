// Finding and masking user information in broker URLs. The north never sends it (credentials are
// the outlet's `username`/`password`), so a URL with it is only ever shown, masked.
#include "daemon/config/broker_url.hpp"

#include "daemon/config/secret.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config {

namespace {

// Where the user information would start: after `scheme://`, else at the start.
std::size_t after_scheme(std::string_view url) {
  const auto sep = url.find("://");
  return sep == std::string_view::npos ? 0 : sep + 3;
}

}  // namespace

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
