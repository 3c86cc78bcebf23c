// Get-or-connect of device drivers, address resolution with per-protocol default ports, the
// fail-closed refusals taken before any traffic, and the removal of dead or stale connections.
#include "daemon/southbound/connections.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/model.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::southbound {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "daemon::southbound";

std::string protocol_word(std::string_view protocol) {
  return text::to_ascii_lower(text::trim(protocol));
}

std::unexpected<DaemonError> not_wired(std::string_view device_id, std::string_view protocol) {
  return std::unexpected(DaemonError::config(fmt::format(
      "southbound poll: device {} protocol {} is not wired into this connection-table driver "
      "(wired here: modbus-tcp, modbus-rtu, fins, ads, opcua, mc, ethernet-ip, s7, http; mqtt is "
      "collected by a dedicated subscriber and reaches `poll_mqtt` before this branch; check the "
      "protocol spelling against the device config)",
      device_id, protocol)));
}

// Whether the protocol's host and port are resolved here.
bool resolves_address(std::string_view word) {
  return word == "fins" || word == "ads" || word == "mc" || word == "ethernet-ip" || word == "s7" ||
         word == "modbus-tcp" || word == "modbus-rtu";
}

bool is_wired(std::string_view word) {
  return resolves_address(word) || word == "opcua" || word == "http" || word == "https";
}

// Refusals that need no network, in the order of the protocol table.
Result<void> check_before_traffic(std::string_view device_id, std::string_view word,
                                  const DevicePlan& plan, DriverRequest& request) {
  if (word == "fins") {
    if (!plan.fins) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound poll: device {} (fins) has no device custom config "
                              "(expected source_node/dest_node/transport)",
                              device_id));
    }
    if (is_tcp_transport(plan.fins->transport)) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound poll: device {} (fins) transport {} is not supported; the "
                              "FINS client supports UDP only (set custom.transport to udp)",
                              device_id, plan.fins->transport));
    }
  } else if (word == "opcua") {
    if (plan.opcua) {
      if (auto method = opcua_auth_method(*plan.opcua)) {
        return fail(ErrorKind::ConfigError,
                    fmt::format("southbound poll: device {} opcua auth method {} is not yet supported "
                                "(only Anonymous / SecurityPolicy::None; real-device validation "
                                "pending)",
                                device_id, *method));
      }
    }
    request.endpoint = plan.endpoint;
  } else if (word == "http" || word == "https") {
    const HttpDeviceSettings settings = plan.http ? *plan.http : default_http_settings();
    if (!http_auth_is_valid(settings.auth, settings.token)) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound poll: device {} http auth {} is not supported (accepted: "
                              "empty, none, bearer, basic; bearer and basic need a non-empty token)",
                              device_id, settings.auth));
    }
    for (const HttpPoint& p : plan.http_points) {
      auto path = validate_json_path_address(p.address, fmt::format("http point {}", p.source));
      if (!path) return std::unexpected(path.error());
      request.http_paths.push_back(std::move(*path));
    }
    const std::string_view url = text::trim(plan.endpoint);
    if (url.empty()) {
      BRENVO_LOG_WARN(kTarget)
          .field("device_id", device_id)
          .msg("southbound: http device has an empty endpoint; using the default URL {} (this is "
               "almost certainly a misconfiguration)",
               kHttpDefaultUrl);
      request.endpoint = std::string(kHttpDefaultUrl);
    } else {
      request.endpoint = std::string(url);
    }
  } else if (word == "s7") {
    const S7Settings s7 = plan.s7 ? *plan.s7 : S7Settings{};
    request.s7_rack_slot = static_cast<std::uint8_t>(s7.rack * 32 + s7.slot % 32);
  } else if (word == "modbus-tcp" || word == "modbus-rtu") {
    auto unit = modbus_unit_id(device_id, word, plan.modbus);
    if (!unit) return std::unexpected(unit.error());
    request.modbus_unit = *unit;
  }
  return {};
}

}  // namespace

void DriverFactories::add(std::string_view protocol, DriverBinding binding) {
  bindings_.insert_or_assign(protocol_word(protocol), std::move(binding));
}

const DriverBinding* DriverFactories::find(std::string_view protocol) const {
  const auto it = bindings_.find(protocol_word(protocol));
  return it == bindings_.end() ? nullptr : &it->second;
}

bool is_tcp_transport(std::string_view text) { return text::eq_ignore_ascii_case(text, "tcp"); }

asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_socket_addr(std::string endpoint,
                                                                       std::string protocol) {
  std::string target(text::trim(endpoint));
  if (target.find(':') == std::string::npos) {
    target += fmt::format(":{}", config::endpoint_port(protocol));
  }
  // host:port, the host possibly a bracketed IPv6 address.
  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      host, port, asio::ip::resolver_base::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return fail(ErrorKind::NetworkError,
                   fmt::format("southbound address {} resolve failed: {}", endpoint, ec.message()));
  }
  if (results.empty()) {
    co_return fail(ErrorKind::NetworkError,
                   fmt::format("southbound address {} resolved to no socket address", endpoint));
  }
  co_return results.begin()->endpoint();
}

ConnectionTable::ConnectionTable(std::shared_ptr<const DriverFactories> factories)
    : factories_(factories ? std::move(factories) : std::make_shared<const DriverFactories>()) {}

asio::awaitable<Result<driver::DriverBox>> ConnectionTable::build_driver(
    const std::string& device_id, const DevicePlan& plan) const {
  const std::string word = protocol_word(plan.protocol);
  if (!is_wired(word)) co_return not_wired(device_id, plan.protocol);

  DriverRequest request;
  request.device_id = device_id;
  request.protocol = word;
  request.plan = &plan;
  if (auto checked = check_before_traffic(device_id, word, plan, request); !checked) {
    co_return std::unexpected(checked.error());
  }
  const DriverBinding* binding = factories_->find(word);
  if (binding == nullptr || !binding->create) {
    co_return fail(ErrorKind::ConfigError,
                   fmt::format("southbound poll: device {} protocol {} has no driver in this build; "
                               "collection refused",
                               device_id, plan.protocol));
  }
  if (resolves_address(word)) {
    auto address = co_await resolve_socket_addr(plan.endpoint, word);
    if (!address) co_return std::unexpected(address.error());
    if (word == "fins" && address->address().is_v6()) {
      // The FINS client speaks IPv4 only.
      address->address(asio::ip::address_v4::any());
    }
    request.address = *address;
  }
  if (word == "ads" && !plan.ads) {
    co_return fail(ErrorKind::ConfigError,
                   fmt::format("southbound poll: device {} (ads) has no device custom config "
                               "(expected ams_net_id); collection refused (fail-closed)",
                               device_id));
  }
  co_return binding->create(request);
}

asio::awaitable<Result<SharedDriver>> ConnectionTable::connect_driver(std::string device_id,
                                                                      DevicePlan plan) {
  auto guard = co_await mutex_.lock();
  if (auto it = entries_.find(device_id); it != entries_.end()) {
    if (it->second.plan == plan) co_return it->second.driver;
    // Built from another plan (a poll that copied its plan before a reload, or the reverse):
    // never serve one plan's points through a driver set up for another.
    entries_.erase(it);
    refresh_ids();
    BRENVO_LOG_INFO(kTarget)
        .field("device_id", device_id)
        .msg("southbound: device connection dropped (device plan changed)");
  }
  auto built = co_await build_driver(device_id, plan);
  if (!built) co_return std::unexpected(built.error());
  auto shared = std::make_shared<LockedDriver>(std::move(*built));
  auto connected = co_await shared->driver->connect();
  if (!connected) co_return std::unexpected(connected.error());
  Entry entry{plan.protocol, plan.endpoint, std::move(plan), shared};
  entries_.insert_or_assign(device_id, std::move(entry));
  refresh_ids();
  co_return shared;
}

asio::awaitable<void> ConnectionTable::drop_dead_connection(std::string device_id) {
  auto guard = co_await mutex_.lock();
  if (entries_.erase(device_id) > 0) {
    refresh_ids();
    BRENVO_LOG_WARN(kTarget)
        .field("group", device_id)
        .msg("southbound: dropped dead cached connection; next poll will reconnect");
  }
}

asio::awaitable<void> ConnectionTable::retain_matching(const DevicePlans& plans) {
  auto guard = co_await mutex_.lock();
  std::vector<std::string> dropped;
  for (const auto& [id, entry] : entries_) {
    const auto it = plans.find(id);
    if (it == plans.end() || !(it->second == entry.plan)) dropped.push_back(id);
  }
  std::sort(dropped.begin(), dropped.end());
  for (const std::string& id : dropped) {
    entries_.erase(id);
    BRENVO_LOG_INFO(kTarget)
        .field("device_id", id)
        .msg("southbound: device connection dropped (device removed or re-addressed by reload)");
  }
  if (!dropped.empty()) refresh_ids();
}

asio::awaitable<bool> ConnectionTable::evict(std::string device_id) {
  auto guard = co_await mutex_.lock();
  const bool removed = entries_.erase(device_id) > 0;
  if (removed) refresh_ids();
  co_return removed;
}

std::vector<std::string> ConnectionTable::cached_device_ids() const {
  std::lock_guard lock(ids_mutex_);
  return ids_;
}

void ConnectionTable::refresh_ids() {
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::lock_guard lock(ids_mutex_);
  ids_ = std::move(ids);
}

}  // namespace brenvo::southbound
