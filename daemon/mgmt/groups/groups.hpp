// Device groups: the implicit default group beside the stored ones, group views with their device
// counts, the identifier and name rules, and the list, create, rename and delete routes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::groups {

inline constexpr std::string_view kDefaultId = "default";
inline constexpr std::string_view kDefaultName = "默认分组";
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxNameChars = 128;

struct GroupView {
  std::string id;
  std::string name;
  std::uint64_t device_count = 0;
  bool is_default = false;
  bool operator==(const GroupView&) const = default;
};

// The default group first, then the stored groups in configuration order.
std::vector<GroupView> group_views(const config::GatewayConfig& config);
std::uint64_t group_device_count(const config::GatewayConfig& config, std::string_view id);
// "g-{ms}", else the first free "g-{ms}-N" (N = 2..999), else "g-{ms}-{pid}".
std::string generate_group_id(const config::GatewayConfig& config, std::uint64_t now_ms);
std::string generate_group_id(const config::GatewayConfig& config);
// The field ("id" or "name") and the message of the first rule broken.
std::optional<std::pair<std::string, std::string>> validate_group_id(std::string_view id);
std::optional<std::pair<std::string, std::string>> validate_group_name(std::string_view name);
mgmt::Response group_write_reply(const GroupView& view, std::uint64_t config_version);

boost::asio::awaitable<mgmt::Response> list_groups(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> create_group(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> rename_group(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> delete_group(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::groups
