// The southbound connection table: at most one connected driver per device, built by the
// device's protocol through a table of driver factories, refused before any traffic when the
// device's settings are unsafe, and dropped when it fails or its plan changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <atomic>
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
#include "daemon/driver/closings.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/poll_plan.hpp"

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
  // A poll's point list and results, kept with the connection (and guarded by its mutex) so that
  // polls in steady state reuse their storage.
  std::vector<driver::ReadPoint> reads;
  std::vector<driver::ReadResult> results;
  // The device answered the last poll on this connection, if only to say it is busy: the
  // connection serves, and reconnecting would not make the device answer otherwise.
  std::atomic<bool> answered{false};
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
  // Modbus: reads sent and unanswered at once (1 unless the device sets max_outstanding).
  std::uint32_t modbus_max_outstanding = 1;
  // HTTP: the translated JSONPath of every point in http_points order.
  std::vector<std::string> http_paths;
  // The table's count of sessions closing on tasks of their own.
  std::shared_ptr<driver::SessionClosings> closings;
};

using DriverFactory = std::function<Result<driver::DriverBox>(const DriverRequest&)>;
// Turns a polled point id into its read address.
using ReadAddressParser = std::function<Result<driver::PointAddress>(std::string_view point_id)>;
// Whether a control write address is acceptable to the protocol.
using WriteAddressCheck = std::function<bool(std::string_view address)>;

// The refusals a driver makes before any traffic, asked before the point reaches it: such a
// refusal is the configuration's fault, not the device's, so it never costs the device its
// connection. A refusal is returned as the driver words it. A read is judged with the decode
// specification of its point, for a driver that cannot give every type.
using ReadPointCheck = std::function<Result<void>(const driver::ReadPoint&, const DecodeSpec&)>;
using WritePointCheck = std::function<Result<void>(const driver::WritePoint&)>;

// One protocol's plug-in: how to build its driver and, for protocols whose addresses are not the
// register grammar (fins, ads, opcua, ethernet-ip), how to read and check their addresses.
struct DriverBinding {
  DriverFactory create;
  ReadAddressParser read_address;    // empty: the protocol's built-in rule
  WriteAddressCheck write_address;   // empty: the protocol's built-in rule
  // Empty: the driver alone decides, during the read or write.
  ReadPointCheck check_read = {};    // when a poll plan is built: a refused point is skipped
  WritePointCheck check_write = {};  // before a control write connects: a refusal fails the write
};

// A blocking name lookup of a host and a numeric port: the addresses in the resolver's order, or
// the resolver's error text. It runs on the blocking pool, never on an io thread.
using HostLookup = std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>(
    const std::string& host, const std::string& port)>;

// The operating system's resolver (getaddrinfo); the port is never taken as a service name.
HostLookup system_host_lookup();

// A device's protocol as the bindings are keyed: trimmed, lower-cased.
std::string protocol_word(std::string_view protocol);

// Driver bindings keyed by protocol word (trimmed, lower-cased), and the name lookup the
// connection tables use. The start-up registers the drivers of the build; a wired protocol without
// a binding is refused by name, never faked.
class DriverFactories {
public:
  void add(std::string_view protocol, DriverBinding binding);
  const DriverBinding* find(std::string_view protocol) const;

  // Replaces the system resolver (tests: a name server that never answers).
  void set_host_lookup(HostLookup lookup) { lookup_ = std::move(lookup); }
  const HostLookup& host_lookup() const { return lookup_; }

private:
  std::map<std::string, DriverBinding, std::less<>> bindings_;
  HostLookup lookup_ = system_host_lookup();
};

// Refuses a device whose endpoint carries user information before any traffic: no driver takes
// it for credentials (they would read it as part of the host), and its password must reach no
// name server or peer. The refusal shows the endpoint masked. So is a URL given to a protocol that
// takes a host and port (an earlier build took one): its query, a token perhaps, would be looked up
// as part of a host name.
Result<void> refuse_endpoint_userinfo(std::string_view device_id, const DevicePlan& plan);

// True exactly for a three-character text equal to "tcp" ignoring ASCII case (no trimming).
bool is_tcp_transport(std::string_view text);

// The endpoint, trimmed, with ":<default port>" appended when it holds no colon, looked up with
// the system resolver on the blocking pool; the first address wins. Abandoning the wait (a time
// limit, an abort) returns at once; the lookup itself runs on to its end and its result is dropped.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve_socket_addr(
    std::string endpoint, std::string protocol);

// The address an HTTP device with an empty endpoint is polled at.
inline constexpr std::string_view kHttpDefaultUrl = "http://127.0.0.1:8080/data";

// Device id -> cached driver. The map sits behind a plain mutex held only for lookups and
// updates, never across an await; what takes time (the name lookup, the handshake) runs under a
// per-device connect gate, so that one slow or silent device never holds up the others, and a
// poll abandoned at its time limit leaves every lock it held.
class ConnectionTable {
public:
  struct Entry {
    std::string protocol;  // the plan's protocol as configured, at connect time
    std::string endpoint;  // the plan's endpoint, at connect time
    // The whole plan the driver was built from, shared with the poll plan that connected it: a
    // poll with that same plan is matched by pointer, any other by value.
    std::shared_ptr<const DevicePlan> plan;
    SharedDriver driver;
  };

  explicit ConnectionTable(std::shared_ptr<const DriverFactories> factories);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  const std::shared_ptr<const DriverFactories>& factories() const { return factories_; }

  // The cached driver when it was built from an equal plan, else a new driver built, connected
  // and cached (replacing a stale one). Connects of one device run one at a time: a second caller
  // waits for the first and takes the driver it cached. Failures leave nothing cached.
  boost::asio::awaitable<Result<SharedDriver>> connect_driver(std::string device_id,
                                                              std::shared_ptr<const DevicePlan> plan);
  boost::asio::awaitable<Result<SharedDriver>> connect_driver(std::string device_id,
                                                              DevicePlan plan);

  // Removes the device's entry while it still holds `driver` (a newer driver that another caller
  // connected meanwhile stays), with a WARN; the driver closes with its last user. Never waits:
  // callable while a poll unwinds or is being cancelled.
  void drop_driver(const std::string& device_id, const SharedDriver& driver);

  // After a reload: removes the entries of devices that are gone or whose plan changed in any way
  // (protocol, endpoint, settings, points). Logs one INFO per removed device.
  boost::asio::awaitable<void> retain_matching(const PollPlans& plans);

  // Removes the device's entry silently; true when there was one.
  boost::asio::awaitable<bool> evict(std::string device_id);

  // At shutdown, once nothing polls: refuses every later connect, and starts ending every cached
  // driver's session (each once its running operation ended, all side by side). drained() then
  // waits for those, for the sessions of drivers released before (after a failed or aborted poll),
  // and for the set-ups still in flight, each bounded by the driver's own time limits.
  void begin_close(const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<void> drained();
  // Sessions still being closed (or set up).
  std::size_t closing() const { return closings_->running(); }

  // Devices with a cached driver.
  std::vector<std::string> cached_device_ids() const;
  // Whether the device answered the last poll on the connection held for it; false without one.
  bool answered(const std::string& device_id) const;

  // The resolved address of a plan's endpoint. Callers that look up the same host and port while
  // a lookup is running share it, so a name server that never answers costs one blocked pool
  // thread per name, not one per poll.
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(std::string endpoint,
                                                                         std::string protocol);

  // The lookups in flight (defined where they run).
  struct Lookups;

private:
  boost::asio::awaitable<Result<driver::DriverBox>> build_driver(const std::string& device_id,
                                                                 const DevicePlan& plan);
  // Requires mutex_. The entry's driver when it was built from `plan`; drops an entry built from
  // another plan.
  SharedDriver cached_locked(const std::string& device_id,
                             const std::shared_ptr<const DevicePlan>& plan);
  void refresh_ids_locked();

  std::shared_ptr<const DriverFactories> factories_;
  std::shared_ptr<Lookups> lookups_;
  std::shared_ptr<driver::SessionClosings> closings_ = std::make_shared<driver::SessionClosings>();
  mutable std::mutex mutex_;
  bool closed_ = false;                                                          // guarded by mutex_
  std::unordered_map<std::string, Entry> entries_;                               // guarded by mutex_
  std::unordered_map<std::string, std::shared_ptr<async::AsyncMutex>> gates_;   // guarded by mutex_
  std::vector<std::string> ids_;                                                 // guarded by mutex_
};

// Whether a read or write that failed with `error` costs the device its connection: a device's own
// answer (`fault`, as the driver took it) came on the connection, which serves on; any other
// failure of the exchange leaves it in doubt; a refusal of the request (a ConfigError) never
// touches it.
bool drops_connection(const DaemonError& error, driver::Fault fault);

// Held by a poll or a write for the time it uses a device's driver. An operation abandoned
// meanwhile (cancelled at its time limit, or aborted) may have left the driver mid-exchange or
// mid-pause: when the guard goes without release(), the table drops the driver as after a failed
// read, so the next poll connects afresh instead of inheriting that state.
class DriverUse {
public:
  DriverUse(ConnectionTable& table, std::string device_id, SharedDriver driver)
      : table_(&table), device_id_(std::move(device_id)), driver_(std::move(driver)) {}
  DriverUse(const DriverUse&) = delete;
  DriverUse& operator=(const DriverUse&) = delete;
  ~DriverUse() {
    if (table_ != nullptr) table_->drop_driver(device_id_, driver_);
  }
  // The operation ended with a result: the caller decides about the driver.
  void release() { table_ = nullptr; }

private:
  ConnectionTable* table_;
  std::string device_id_;
  SharedDriver driver_;
};

}  // namespace brenvo::southbound
