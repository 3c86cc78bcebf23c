// Session operations of the MQTT control subscriber over the project's MQTT client.
#include "daemon/control/mqtt/session.hpp"

#include <variant>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/north/settings.hpp"

namespace brenvo::control_mqtt {

namespace {

std::unexpected<DaemonError> config_refusal(std::string message) {
  return std::unexpected(DaemonError::config(std::move(message)));
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Result<std::uint16_t> parse_port_text(std::string_view raw) {
  const std::string_view port = text::trim(raw);
  if (port.empty()) return config_refusal("control mqtt: broker port must not be empty");
  const auto value = text::parse_int<std::uint16_t>(port);
  if (!value) {
    return config_refusal(
        fmt::format("control mqtt: broker port `{}` is not a number in 1..=65535", text::excerpt(port)));
  }
  if (*value == 0) return config_refusal("control mqtt: broker port must be in 1..=65535 (0 is invalid)");
  return *value;
}

}  // namespace

Result<BrokerAddress> parse_broker_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  // Checked first: every later message may quote the URL, and this one must not carry a password.
  if (::brenvo::config::broker_has_userinfo(trimmed)) return config_refusal(std::string(kBrokerUserinfoRefused));
  if (::brenvo::config::broker_has_query(trimmed)) return config_refusal(std::string(kBrokerQueryRefused));
  const auto sep = trimmed.find("://");
  if (sep == std::string_view::npos) {
    return config_refusal(fmt::format("control mqtt: broker_url must be `tcp://host:port` or `mqtts://host:port`, got {}",
                                      text::Quoted{text::excerpt(trimmed)}));
  }
  const std::string_view scheme = trimmed.substr(0, sep);
  BrokerAddress out;
  if (scheme == "tcp" || scheme == "mqtt") {
    out.port = 1883;
  } else if (scheme == "mqtts" || scheme == "ssl" || scheme == "tls") {
    out.port = 8883;
    out.tls = true;
  } else {
    return config_refusal(
        fmt::format("control mqtt: broker_url scheme `{}` unsupported (expected tcp/mqtt/mqtts)",
                    text::excerpt(scheme)));
  }
  const std::string_view authority = trim_trailing_slashes(text::trim(trimmed.substr(sep + 3)));
  if (authority.empty()) return config_refusal("control mqtt: broker_url must contain a host");

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (const auto open = authority.find('['); open != std::string_view::npos) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close < open) {
      return config_refusal("control mqtt: malformed IPv6 literal in broker_url");
    }
    host = authority.substr(open + 1, close - open - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (text::trim(host).empty()) return config_refusal("control mqtt: broker host must not be empty");
  if (host.find('/') != std::string_view::npos) {
    return config_refusal(fmt::format(
        "control mqtt: broker host `{}` must not contain `/` (check for an empty authority like `tcp:///1883`)",
        text::excerpt(host)));
  }
  if (port_text) {
    auto port = parse_port_text(*port_text);
    if (!port) return std::unexpected(port.error());
    out.port = *port;
  }
  out.host = std::string(text::trim(host));
  return out;
}

Result<void> validate_config(const ControlMqttConfig& config) {
  if (text::is_blank(config.topic)) return config_refusal("control mqtt: topic must not be empty");
  if (config.topic.find_first_of("+#") != std::string::npos) {
    return config_refusal(
        fmt::format("control mqtt: topic must not contain MQTT wildcards (+ / #): {}", text::excerpt(config.topic)));
  }
  if (text::is_blank(config.client_id)) return config_refusal("control mqtt: client_id must not be empty");
  // Refused whether enabled or not: the settings view is shown to readers of the audit log, and
  // the credentials would only be taken for part of the host name anyway.
  if (::brenvo::config::broker_has_userinfo(config.broker_url)) {
    return config_refusal(std::string(kBrokerUserinfoRefused));
  }
  if (::brenvo::config::broker_has_query(config.broker_url)) return config_refusal(std::string(kBrokerQueryRefused));
  if (config.qos > 1) {
    return config_refusal(fmt::format("control mqtt: qos {} out of range (expected 0/1)", static_cast<unsigned>(config.qos)));
  }
  if (config.enabled) {
    if (text::is_blank(config.broker_url)) {
      return config_refusal("control mqtt: broker_url must not be empty when enabled");
    }
    if (auto parsed = parse_broker_url(config.broker_url); !parsed) return std::unexpected(parsed.error());
  }
  return {};
}

std::string normalized_topic(const ControlMqttConfig& config) {
  return std::string(text::trim(trim_trailing_slashes(text::trim(config.topic))));
}

Result<ControlMqttSession> client_settings(const ControlMqttConfig& config, boost::asio::any_io_executor executor) {
  auto address = parse_broker_url(config.broker_url);
  if (!address) return std::unexpected(address.error());
  auto settings = north::MqttClientSettings::with_defaults("control-mqtt", address->host, address->port);
  settings.client_id = config.client_id;
  settings.topic_prefix = "telemetry";
  if (!text::is_blank(config.username)) settings.username = config.username;
  if (!config.password.empty()) settings.password = config.password;
  if (address->tls) settings.tls = mqtt::TlsSettings{};
  settings.keep_alive = std::chrono::seconds(30);
  settings.backoff_initial = std::chrono::seconds(1);
  settings.backoff_max = std::chrono::seconds(60);
  settings.backoff_multiplier = 2;
  settings.request_channel_capacity = 64;
  settings.send_high_water = 32;
  settings.inflight = 100;
  settings.clean_session = true;
  settings.qos = config.qos == 1 ? 1 : 0;
  auto options = north::mqtt::build_mqtt_options(settings);
  if (!options) return std::unexpected(options.error());
  auto client = mqtt::Client::create(std::move(executor), std::move(*options));
  if (!client) return std::unexpected(client.error());
  ControlMqttSession session;
  session.client = std::make_shared<mqtt::Client>(std::move(*client));
  session.endpoint = fmt::format("{}:{}", address->host, address->port);
  return session;
}

boost::asio::awaitable<Result<void>> await_connack(ControlMqttSession& session, std::chrono::milliseconds limit) {
  const auto connected = co_await session.client->connect(limit);
  if (connected) co_return Result<void>{};
  const mqtt::LinkError& error = connected.error();
  if (error.kind == mqtt::LinkError::Kind::refused) {
    co_return std::unexpected(DaemonError::security(
        fmt::format("control mqtt: broker refused connection ({})", mqtt::connack_name(error.connack_code))));
  }
  co_return std::unexpected(connection_error_text(error));
}

boost::asio::awaitable<Result<void>> subscribe_and_wait(ControlMqttSession& session, std::string_view topic_view,
                                                        bool qos1, std::chrono::milliseconds limit) {
  const std::string topic(topic_view);
  const auto mid = session.client->subscribe(topic, qos1 ? mqtt::Qos::at_least_once : mqtt::Qos::at_most_once);
  if (!mid) {
    co_return std::unexpected(
        DaemonError::mqtt(fmt::format("control mqtt subscribe `{}` enqueue failed: {}", topic, mid.error().message())));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<mqtt::Event> event = co_await session.client->next_event(deadline);
    if (!event) break;
    if (const auto* acked = std::get_if<mqtt::Subscribed>(&*event); acked && acked->mid == *mid) {
      const bool refused = acked->granted_qos.empty() || acked->granted_qos.front() >= 0x80;
      if (!refused) co_return Result<void>{};
      co_return std::unexpected(DaemonError::mqtt(fmt::format(
          "control mqtt subscribe `{}` refused by broker: SUBACK return code {}", topic,
          acked->granted_qos.empty() ? 0x80 : acked->granted_qos.front())));
    }
    if (const auto* gone = std::get_if<mqtt::Disconnected>(&*event)) {
      co_return std::unexpected(connection_error_text(gone->error));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  co_return std::unexpected(DaemonError::mqtt(fmt::format(
      "control mqtt subscribe `{}` was not acknowledged (no SUBACK within {}s)", topic,
      std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
}

Result<void> disconnect(ControlMqttSession& session) {
  if (session.client) session.client->disconnect();
  return {};
}

DaemonError connection_error_text(const mqtt::LinkError& error) {
  using Kind = mqtt::LinkError::Kind;
  switch (error.kind) {
    case Kind::timeout:
      return DaemonError::network("control mqtt network timeout");
    case Kind::keepalive:
      return DaemonError::network("control mqtt flush timeout");
    case Kind::tls:
      return DaemonError::security(fmt::format("control mqtt tls: {}", error.detail));
    case Kind::io:
      return DaemonError::network(fmt::format("control mqtt io: {}", error.detail));
    case Kind::refused:
      if (error.connack_code == 4 || error.connack_code == 5) {
        return DaemonError::security(
            fmt::format("control mqtt: broker refused credentials ({})", mqtt::connack_name(error.connack_code)));
      }
      return DaemonError::mqtt(
          fmt::format("control mqtt: broker refused connection ({})", mqtt::connack_name(error.connack_code)));
    case Kind::requested:
    case Kind::protocol:
    case Kind::other:
      break;
  }
  return DaemonError::mqtt(fmt::format("control mqtt connection: {}", error.describe()));
}

}  // namespace brenvo::control_mqtt
