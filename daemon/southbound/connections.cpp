// Get-or-connect of device drivers, address resolution with per-protocol default ports, the
// fail-closed refusals taken before any traffic, and the removal of dead or stale connections.
#include "daemon/southbound/connections.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/async/watch.hpp"

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/model.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/southbound/log_target.hpp"

namespace brenvo::southbound {

namespace asio = boost::asio;

std::string protocol_word(std::string_view protocol) {
  return text::to_ascii_lower(text::trim(protocol));
}

namespace {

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
    // A device without settings takes the defaults (source node 1, destination node 0, UDP), as
    // the driver does.
    const FinsSettings fins = plan.fins.value_or(FinsSettings{});
    if (is_tcp_transport(fins.transport)) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("southbound poll: device {} (fins) transport {} is not supported; the "
                              "FINS client supports UDP only (set custom.transport to udp)",
                              device_id, fins.transport));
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
                              "bearer, basic, none or empty; bearer and basic need a non-empty "
                              "token; send other headers with the header setting or a pre script)",
                              device_id, settings.auth));
    }
    // A point whose path the extractor cannot read keeps its place with no path: its poll slot
    // is skipped (and warned about once), never read.
    for (const HttpPoint& p : plan.http_points) {
      auto path = validate_json_path_address(
          p.address, fmt::format("http point {}", text::Quoted{p.source}));
      request.http_paths.push_back(path ? std::move(*path) : std::string());
    }
    const std::string_view url = text::trim(plan.endpoint);
    if (url.empty()) {
      BRENVO_LOG_WARN(kTarget)
          .field("device_id", device_id)
          .msg("southbound: http device has an empty endpoint; falling back to the default url "
               "({}) — almost certainly a misconfiguration",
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
    auto outstanding = modbus_max_outstanding(device_id, word, plan.modbus);
    if (!outstanding) return std::unexpected(outstanding.error());
    request.modbus_max_outstanding = *outstanding;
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

Result<void> refuse_endpoint_userinfo(std::string_view device_id, const DevicePlan& plan) {
  if (config::url_for_host_port(plan.protocol, plan.endpoint)) {
    return fail(ErrorKind::ConfigError,
                fmt::format("southbound: device {} endpoint {} is a URL, which protocol {} does not take (host[:port]); "
                            "it is never connected to",
                            device_id, config::refused_endpoint_text(plan.protocol, plan.endpoint), plan.protocol));
  }
  if (!config::endpoint_has_userinfo(plan.protocol, plan.endpoint)) return {};
  return fail(ErrorKind::ConfigError,
              fmt::format("southbound: device {} endpoint {} carries user information and is never connected to; "
                          "give the credentials in the device's custom settings and an endpoint without `user@`",
                          device_id, config::shown_endpoint(plan.protocol, plan.endpoint)));
}

HostLookup system_host_lookup() {
  return [](const std::string& host,
            const std::string& port) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<asio::ip::tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    return out;
  };
}

namespace {

struct LookupTarget {
  std::string host;
  std::string port;
  std::string key;  // host and port as one text
};

// host:port from the trimmed endpoint, with the protocol's default port when it names none; the
// host possibly a bracketed IPv6 address.
LookupTarget lookup_target(std::string_view endpoint, std::string_view protocol) {
  std::string target(text::trim(endpoint));
  if (target.find(':') == std::string::npos) {
    target += fmt::format(":{}", config::endpoint_port(protocol));
  }
  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return LookupTarget{std::move(host), std::move(port), std::move(target)};
}

using LookupOutcome = std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>;

// The blocking call, built outside any coroutine: g++ 12 mishandles init-captures of lambdas made
// inside a coroutine body.
std::function<LookupOutcome()> bind_lookup(HostLookup lookup, std::string host, std::string port) {
  return [lookup = std::move(lookup), host = std::move(host), port = std::move(port)] {
    return lookup(host, port);
  };
}

asio::awaitable<LookupOutcome> blocking_lookup(HostLookup lookup, std::string host, std::string port) {
  auto looked_up = co_await async::spawn_blocking(
      bind_lookup(std::move(lookup), std::move(host), std::move(port)),
      async::JoinFailure::task(ErrorKind::NetworkError, "southbound address lookup"));
  if (!looked_up) co_return std::unexpected(looked_up.error().message());
  co_return std::move(*looked_up);
}

Result<asio::ip::tcp::endpoint> first_address(const std::string& endpoint, const LookupOutcome& outcome) {
  if (!outcome) {
    return fail(ErrorKind::NetworkError,
                fmt::format("southbound address {} resolve failed: {}", endpoint, outcome.error()));
  }
  if (outcome->empty()) {
    return fail(ErrorKind::NetworkError,
                fmt::format("southbound address {} resolved to no socket address", endpoint));
  }
  return outcome->front();
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_socket_addr(std::string endpoint,
                                                                       std::string protocol) {
  LookupTarget target = lookup_target(endpoint, protocol);
  const LookupOutcome outcome =
      co_await blocking_lookup(system_host_lookup(), std::move(target.host), std::move(target.port));
  co_return first_address(endpoint, outcome);
}

// The lookups in flight, by host and port. Each runs as a task of its own, so that its result
// reaches every caller still waiting even when the caller that started it was abandoned.
struct ConnectionTable::Lookups {
  using Slot = async::Watch<std::optional<LookupOutcome>>;
  std::mutex mutex;
  std::unordered_map<std::string, Slot> running;  // guarded by mutex
};

namespace {

asio::awaitable<void> run_lookup(std::shared_ptr<ConnectionTable::Lookups> lookups,
                                 ConnectionTable::Lookups::Slot slot, HostLookup lookup,
                                 LookupTarget target) {
  LookupOutcome outcome = co_await blocking_lookup(std::move(lookup), target.host, target.port);
  {
    std::lock_guard lock(lookups->mutex);
    lookups->running.erase(target.key);
  }
  slot.send(std::move(outcome));
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::endpoint>> ConnectionTable::resolve(std::string endpoint,
                                                                           std::string protocol) {
  LookupTarget target = lookup_target(endpoint, protocol);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<async::WatchReceiver<std::optional<LookupOutcome>>> rx;
  std::optional<Lookups::Slot> started;
  {
    std::lock_guard lock(lookups_->mutex);
    auto [it, is_new] = lookups_->running.try_emplace(target.key);
    rx.emplace(it->second.subscribe());
    if (is_new) started.emplace(it->second);
  }
  // Outside the lock: the new task may run inline up to its end, which takes the lock again.
  if (started) {
    async::spawn(executor, run_lookup(lookups_, std::move(*started), factories_->host_lookup(), std::move(target)))
        .detach();
  }
  for (;;) {
    std::optional<LookupOutcome> outcome = rx->borrow_and_update();
    if (outcome) co_return first_address(endpoint, *outcome);
    // Not changed(): this wait may lose a race against the poll's time limit.
    co_await rx->pending();
  }
}

ConnectionTable::ConnectionTable(std::shared_ptr<const DriverFactories> factories)
    : factories_(factories ? std::move(factories) : std::make_shared<const DriverFactories>()),
      lookups_(std::make_shared<Lookups>()) {}

asio::awaitable<Result<driver::DriverBox>> ConnectionTable::build_driver(
    const std::string& device_id, const DevicePlan& plan) {
  const std::string word = protocol_word(plan.protocol);
  if (!is_wired(word)) co_return not_wired(device_id, plan.protocol);
  if (auto refused = refuse_endpoint_userinfo(device_id, plan); !refused) co_return std::unexpected(refused.error());

  DriverRequest request;
  request.device_id = device_id;
  request.protocol = word;
  request.plan = &plan;
  request.closings = closings_;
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
    auto address = co_await resolve(plan.endpoint, word);
    if (!address) co_return std::unexpected(address.error());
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

namespace {

void log_plan_changed(const std::string& device_id) {
  BRENVO_LOG_INFO(kTarget)
      .field("device_id", device_id)
      .msg("southbound: device connection dropped (device plan changed)");
}

std::unexpected<DaemonError> stopping(std::string_view device_id) {
  return std::unexpected(DaemonError::network(fmt::format(
      "southbound: device {} not connected: the daemon is stopping (device sessions closed)", device_id)));
}

// Ends one cached driver's session once the operation running on it (a control write) ended.
asio::awaitable<void> end_session(SharedDriver held) {
  auto guard = co_await held->mutex.lock();
  Result<void> closed = co_await held->driver->disconnect();
  (void)closed;  // nothing is left to do about a device that did not take its close
}

// DEBUG: the failed poll that dropped it is in the log already, and a device that keeps failing
// must not add a line per poll.
void log_dropped_dead(const std::string& device_id) {
  BRENVO_LOG_DEBUG(kTarget)
      .field("group", device_id)
      .msg("southbound: dropped dead cached connection; next poll will reconnect");
}

}  // namespace

SharedDriver ConnectionTable::cached_locked(const std::string& device_id,
                                           const std::shared_ptr<const DevicePlan>& plan) {
  const auto it = entries_.find(device_id);
  if (it == entries_.end()) return nullptr;
  if (it->second.plan == plan) return it->second.driver;
  if (same_connection(*it->second.plan, *plan)) {
    // A plan installed anew that connects as the old one did (a reload that left the device as it
    // was, or changed only its points): from now on the polls with it are matched by pointer.
    it->second.plan = plan;
    return it->second.driver;
  }
  // Built for another connection (a poll that copied its plan before a reload, or the reverse):
  // never serve one plan's points through a driver set up for another.
  entries_.erase(it);
  refresh_ids_locked();
  log_plan_changed(device_id);
  return nullptr;
}

asio::awaitable<Result<SharedDriver>> ConnectionTable::connect_driver(std::string device_id,
                                                                      DevicePlan plan) {
  auto shared = std::make_shared<const DevicePlan>(std::move(plan));
  co_return co_await connect_driver(std::move(device_id), std::move(shared));
}

asio::awaitable<Result<SharedDriver>> ConnectionTable::connect_driver(
    std::string device_id, std::shared_ptr<const DevicePlan> plan) {
  SharedDriver cached;
  std::shared_ptr<async::AsyncMutex> gate;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return stopping(device_id);
    cached = cached_locked(device_id, plan);
    if (!cached) {
      auto& slot = gates_[device_id];
      if (!slot) slot = std::make_shared<async::AsyncMutex>();
      gate = slot;
    }
  }
  if (cached) co_return cached;
  auto connecting = co_await gate->lock();
  {
    // Another caller may have connected the device while this one waited at the gate.
    std::lock_guard lock(mutex_);
    cached = cached_locked(device_id, plan);
  }
  if (cached) co_return cached;
  auto built = co_await build_driver(device_id, *plan);
  if (!built) co_return std::unexpected(built.error());
  // Taken before the closed check, so that a close either sees this set-up or refuses it; released
  // only after the driver went into the table or was dropped (declared before it: its close counts
  // first).
  const driver::SessionClosings::Hold setting_up = closings_->hold();
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return stopping(device_id);
  }
  auto shared = std::make_shared<LockedDriver>(std::move(*built));
  auto connected = co_await shared->driver->connect();
  if (!connected) co_return std::unexpected(connected.error());
  {
    std::lock_guard lock(mutex_);
    // Closed meanwhile: the driver goes with this call and closes its session, counted.
    if (closed_) co_return stopping(device_id);
    Entry entry{plan->protocol, plan->endpoint, std::move(plan), shared};
    entries_.insert_or_assign(device_id, std::move(entry));
    refresh_ids_locked();
  }
  co_return shared;
}

bool drops_connection(const DaemonError& error, driver::Fault fault) {
  return (error.kind() == ErrorKind::ProtocolError || error.kind() == ErrorKind::NetworkError) &&
         fault == driver::Fault::transport;
}

void ConnectionTable::drop_driver(const std::string& device_id, const SharedDriver& driver) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(device_id);
    if (it != entries_.end() && it->second.driver == driver) {
      entries_.erase(it);
      refresh_ids_locked();
      removed = true;
    }
  }
  if (removed) log_dropped_dead(device_id);
}

asio::awaitable<void> ConnectionTable::retain_matching(const PollPlans& plans) {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      const auto it = plans.find(id);
      if (it == plans.end()) {
        dropped.push_back(id);
        continue;
      }
      // A device whose plan was kept holds the connection it made with that very plan.
      const DevicePlan& plan = it->second->plan();
      if (&plan != entry.plan.get() && !same_connection(plan, *entry.plan)) dropped.push_back(id);
    }
    for (const std::string& id : dropped) entries_.erase(id);
    std::erase_if(gates_, [&plans](const auto& g) { return !plans.contains(g.first); });
    if (!dropped.empty()) refresh_ids_locked();
  }
  std::sort(dropped.begin(), dropped.end());
  for (const std::string& id : dropped) {
    BRENVO_LOG_INFO(kTarget)
        .field("device_id", id)
        .msg("southbound: device connection dropped (device removed or re-addressed by reload)");
  }
  co_return;
}

asio::awaitable<bool> ConnectionTable::evict(std::string device_id) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = entries_.erase(device_id) > 0;
    if (removed) refresh_ids_locked();
  }
  co_return removed;
}

void ConnectionTable::begin_close(const asio::any_io_executor& executor) {
  std::vector<SharedDriver> drivers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, entry] : entries_) drivers.push_back(std::move(entry.driver));
    entries_.clear();
    refresh_ids_locked();
  }
  // Side by side: one silent device costs its own time limit, not one per device.
  for (SharedDriver& held : drivers) closings_->spawn(executor, end_session(std::move(held)));
}

asio::awaitable<void> ConnectionTable::drained() { co_await closings_->drained(); }

bool ConnectionTable::answered(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(device_id);
  return it != entries_.end() && it->second.driver && it->second.driver->answered.load();
}

std::vector<std::string> ConnectionTable::cached_device_ids() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

void ConnectionTable::refresh_ids_locked() {
  ids_.clear();
  ids_.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids_.push_back(id);
  std::sort(ids_.begin(), ids_.end());
}

}  // namespace brenvo::southbound
