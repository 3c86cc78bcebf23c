// Finding and masking user information in broker URLs. The north never sends it (credentials are
// the outlet's `username`/`password`), so a URL with it is only ever shown, masked.
#include "daemon/config/broker_url.hpp"

#include "daemon/config/secret.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config {

namespace {

struct Authority {
  std::size_t begin;
  std::size_t end;
};

Authority authority_of(std::string_view url) {
  const auto sep = url.find("://");
  const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
  const auto end = url.find_first_of("/?#", begin);
  return {begin, end == std::string_view::npos ? url.size() : end};
}

}  // namespace

bool broker_has_userinfo(std::string_view url) {
  const auto [begin, end] = authority_of(url);
  return url.substr(begin, end - begin).find('@') != std::string_view::npos;
}

std::string mask_broker_userinfo(std::string_view url) {
  const auto [begin, end] = authority_of(url);
  const auto at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, begin));
  masked += kMaskedSecret;
  masked += url.substr(begin + at);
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
