// The southbound connection table: at most one connected driver per device, built by the
// device's protocol through a table of driver factories, refused before any traffic when the
// device's settings are unsafe, and dropped when it fails or its plan changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/async/mutex.hpp"
#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::southbound {

// Reconnect delays handed to the drivers that reconnect by themselves and to the MQTT source
// subscriber.
struct ReconnectBackoff {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds maximum{60000};
  std::chrono::milliseconds current{1000};
  std::uint32_t factor = 2;
  bool operator==(const ReconnectBackoff&) const = default;
};

// One device's driver behind its own asynchronous mutex. The table holds one reference and every
// poll or write holds another for its duration, so a driver dropped from the table closes only
// when its last user lets it go.
struct LockedDriver {
  explicit LockedDriver(driver::DriverBox d) : driver(std::move(d)) {}
  async::AsyncMutex mutex;
  driver::DriverBox driver;
};
using SharedDriver = std::shared_ptr<LockedDriver>;

// Device protocol time-out passed to every driver the table builds.
inline constexpr std::chrono::milliseconds kDriverTimeout{3000};

// What a driver factory receives: everything the connection step decided for the device.
struct DriverRequest {
  std::string device_id;
  // The plan's protocol, trimmed and lower-cased ("modbus-tcp", "s7", "http", ...).
  std::string protocol;
  // The device's plan, alive for the factory call only.
  const DevicePlan* plan = nullptr;
  // The resolved socket address, for protocols that talk to a host and port.
  std::optional<boost::asio::ip::tcp::endpoint> address;
  // OPC UA: the endpoint text unchanged; HTTP: the URL (trimmed endpoint or the default URL).
  std::string endpoint;
  std::chrono::milliseconds timeout = kDriverTimeout;
  ReconnectBackoff backoff;
  // S7: rack * 32 + (slot mod 32).
  std::uint8_t s7_rack_slot = 0;
  // Modbus: the MBAP unit or RTU slave address (255 unless the device sets unit_id).
  std::uint8_t modbus_unit = kDefaultModbusUnitId;
  // HTTP: the translated JSONPath of every point in http_points order.
  std::vector<std::string> http_paths;
};

using DriverFactory = std::function<Result<driver::DriverBox>(const DriverRequest&)>;
// Turns a polled point id into its read address.
using ReadAddressParser = std::function<Result<driver::PointAddress>(std::string_view point_id)>;
// Whether a control write address is acceptable to the protocol.
using WriteAddressCheck = std::function<bool(std::string_view address)>;

// One protocol's plug-in: how to build its driver and, for protocols whose addresses are not the
// register grammar (fins, ads, opcua, ethernet-ip), how to read and check their addresses.
struct DriverBinding {
  DriverFactory create;
  ReadAddressParser read_address;    // empty: the protocol's built-in rule
  WriteAddressCheck write_address;   // empty: the protocol's built-in rule
};

// Driver bindings keyed by protocol word (trimmed, lower-cased). The start-up registers the
// drivers of the build; a wired protocol without a binding is refused by name, never faked.
class DriverFactories {
public:
  void add(std::string_view protocol, DriverBinding binding);
  const DriverBinding* find(std::string_view protocol) const;

private:
  std::map<std::string, DriverBinding, std::less<>> bindings_;
};

// True exactly for a three-character text equal to "tcp" ignoring ASCII case (no trimming).
bool is_tcp_transport(std::string_view text);

// The endpoint, trimmed, with ":<default port>" appended when it holds no colon, looked up with
// the system resolver; the first address wins.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve_socket_addr(
    std::string endpoint, std::string protocol);

// The address an HTTP device with an empty endpoint is polled at.
inline constexpr std::string_view kHttpDefaultUrl = "http://127.0.0.1:8080/data";

// Device id -> cached driver, behind an asynchronous mutex that a get-or-connect holds for its
// whole resolve and handshake.
class ConnectionTable {
public:
  struct Entry {
    std::string protocol;  // the plan's protocol as configured, at connect time
    std::string endpoint;  // the plan's endpoint, at connect time
    DevicePlan plan;       // the whole plan the driver was built from
    SharedDriver driver;
  };

  explicit ConnectionTable(std::shared_ptr<const DriverFactories> factories);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  const std::shared_ptr<const DriverFactories>& factories() const { return factories_; }

  // The cached driver when it was built from an equal plan, else a new driver built, connected
  // and cached (replacing a stale one). Failures leave nothing cached.
  boost::asio::awaitable<Result<SharedDriver>> connect_driver(std::string device_id,
                                                              DevicePlan plan);

  // Removes the device's entry (WARN when there was one); the driver closes with its last user.
  boost::asio::awaitable<void> drop_dead_connection(std::string device_id);

  // After a reload: removes the entries of devices that are gone or whose plan changed in any way
  // (protocol, endpoint, settings, points). Logs one INFO per removed device.
  boost::asio::awaitable<void> retain_matching(
      const DevicePlans& plans);

  // Removes the device's entry silently; true when there was one.
  boost::asio::awaitable<bool> evict(std::string device_id);

  // Devices with a cached driver (no await: kept beside the table under a plain mutex).
  std::vector<std::string> cached_device_ids() const;

private:
  boost::asio::awaitable<Result<driver::DriverBox>> build_driver(const std::string& device_id,
                                                                 const DevicePlan& plan) const;
  void refresh_ids();

  std::shared_ptr<const DriverFactories> factories_;
  async::AsyncMutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  mutable std::mutex ids_mutex_;
  std::vector<std::string> ids_;
};

}  // namespace brenvo::southbound
