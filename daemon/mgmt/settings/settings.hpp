// The grouped settings view and its write, the branding view, and the list of configuration
// backups of the settings page.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::settings {

inline constexpr std::size_t kMaxLogoChars = 262144;
// The history database's size cap accepted by the settings write, in MiB.
inline constexpr std::uint64_t kMinCacheSizeMb = 1;
inline constexpr std::uint64_t kMaxCacheSizeMb = 1048576;

// The settings view of a configuration at a version.
nlohmann::json settings_view(const config::GatewayConfig& config, std::uint64_t config_version);
nlohmann::json brand_view(const config::OemConfig& oem);

// The rules of single values, each true when the value is accepted.
bool is_brand_color(std::string_view text);
bool is_brand_logo(std::string_view text);
// A plain file name: no directory part, not "." or "..", no NUL, not absolute.
bool is_plain_file_name(std::string_view text);

// A refused settings body: its audit detail and its reply.
struct SettingsRefusal {
  std::string detail;
  mgmt::Response reply;
};
// The body's group names checked (no configuration needed): the parsed object, or the refusal.
std::expected<nlohmann::json, SettingsRefusal> read_settings_body(std::string_view body);
// Every field the settings write takes, as it takes it, with the values of `config`: what a
// rollback puts through the write's checks.
nlohmann::json settings_body(const config::GatewayConfig& config);
// The groups applied to a copy of `current`, in the fixed order basic, storage, security, oem.
std::expected<config::GatewayConfig, SettingsRefusal> apply_settings(const config::GatewayConfig& current,
                                                                     const nlohmann::json& body);

// The fields ("group.field") that differ between the two configurations and act only from the
// next start, in a fixed order.
std::vector<std::string> restart_required(const config::GatewayConfig& before, const config::GatewayConfig& after);

boost::asio::awaitable<mgmt::Response> get_settings(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> put_settings(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> get_brand(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/settings/backups: [{"backup", "bytes"}], newest first.
boost::asio::awaitable<mgmt::Response> list_backups(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::settings
