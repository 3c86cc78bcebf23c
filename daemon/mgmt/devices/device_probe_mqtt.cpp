// The MQTT step of the device probe: TCP connect, CONNECT and the broker's CONNACK under the
// probe's budget; the connection is then closed without publishing or subscribing anything.
#include "daemon/mgmt/devices/device_probe_mqtt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/mqtt/client.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/driver/mqtt_out/connect.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::mgmt::devices {

namespace {

namespace asio = boost::asio;

// How long a probe that got its CONNACK waits for its DISCONNECT to be written.
constexpr std::chrono::milliseconds kMqttProbeGoodbye{500};

struct MqttProbeTarget {
  std::string host;
  std::uint16_t port = 1883;
  southbound::MqttProbeConnection connection;
};

// Runs on a strand of its own: the client must see every call on one executor.
asio::awaitable<Result<void>> mqtt_probe_handshake(MqttProbeTarget target) {
  auto& c = target.connection;
  auto connected = co_await driver::mqtt_out::connect_broker(std::move(target.host), target.port,
                                                             std::move(c.client_id), std::move(c.username),
                                                             std::move(c.password), c.keep_alive_s, c.time_limit);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  mqtt::Client client = std::move(*connected);
  // A DISCONNECT rather than a dropped socket, so the broker logs an orderly goodbye.
  client.disconnect();
  const auto goodbye = std::chrono::steady_clock::now() + kMqttProbeGoodbye;
  for (;;) {
    const std::optional<mqtt::Event> event = co_await client.next_event(goodbye);
    if (!event || std::holds_alternative<mqtt::Disconnected>(*event)) break;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> mqtt_probe_on_strand(MqttProbeTarget target) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, mqtt_probe_handshake(std::move(target)), asio::use_awaitable);
}

}  // namespace

Result<southbound::MqttProbeConnection> mqtt_probe_connection(const ProbeContext& ctx) {
  static const CustomMap kNoSettings;
  if (auto bound = southbound::check_secret_binding(ctx.device_id, ctx.secret_binding, ctx.protocol, ctx.endpoint,
                                                    std::nullopt, std::nullopt);
      !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  const southbound::MqttInSettings settings =
      southbound::mqtt_settings_from_custom(ctx.custom != nullptr ? *ctx.custom : kNoSettings);
  return southbound::mqtt_in_connection("probe", ctx.endpoint, settings, std::chrono::milliseconds(ctx.timeout_ms));
}

std::string_view mqtt_probe_error_kind(const DaemonError& error) {
  if (error.kind() == ErrorKind::ConfigError) return "invalid_endpoint";
  return probe_error_kind(error);
}

asio::awaitable<ProbeOutcome> probe_mqtt(const ProbeContext& ctx) {
  const auto refused = [&](const DaemonError& error) {
    return ProbeOutcome{
        probe_failure_object(mqtt_probe_error_kind(error), error.to_string(), probe_elapsed_ms(ctx.start)), false};
  };
  auto connection = mqtt_probe_connection(ctx);
  if (!connection) co_return refused(connection.error());
  // The same text parsed again for the host and port the client takes (the connection keeps a URL).
  auto broker = southbound::parse_broker_url(ctx.endpoint);
  if (!broker) co_return refused(broker.error());
  MqttProbeTarget target{std::move(broker->host), broker->port, std::move(*connection)};
  // Plain TCP names no host on the wire: the checked address stands in for the name, which is then
  // not looked up again.
  if (!ctx.checked_addresses.empty()) target.host = ctx.checked_addresses.front().to_string();
  const auto remaining = ctx.guard() - (std::chrono::steady_clock::now() - ctx.start);
  auto handshake = co_await async::with_timeout(mqtt_probe_on_strand(std::move(target)), remaining);
  const std::string elapsed = probe_elapsed_ms(ctx.start);
  if (!handshake) {
    co_return ProbeOutcome{
        probe_failure_object("timeout",
                             fmt::format("mqtt broker {} did not answer the CONNECT handshake within budget (after {} "
                                         "ms)",
                                         Excerpt{ctx.shown()}, elapsed),
                             elapsed),
        false};
  }
  if (!*handshake) {
    const DaemonError& error = handshake->error();
    co_return ProbeOutcome{probe_failure_object(probe_error_kind(error), error.to_string(), elapsed), false};
  }
  co_return ProbeOutcome{
      nlohmann::json{{"detail", fmt::format("TCP connect + MQTT CONNECT/CONNACK succeeded with broker {}; no message "
                                            "was published",
                                            Excerpt{ctx.shown()})},
                     {"elapsed_ms", elapsed},
                     {"endpoint", ctx.shown()},
                     {"ok", true},
                     {"protocol", ctx.protocol}},
      true};
}

}  // namespace brenvo::mgmt::devices
