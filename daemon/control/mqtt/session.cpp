// Session operations of the MQTT control subscriber over the project's MQTT client.
#include "daemon/control/mqtt/session.hpp"

#include <atomic>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "daemon/common/mqtt/client.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/north/settings.hpp"

namespace brenvo::control_mqtt {

namespace {

// Wrapping the error in std::unexpected lets a failed check return it directly, whether the caller
// yields a Result<void> or a Result<BrokerAddress>.
std::unexpected<DaemonError> config_refusal(std::string message) {
  return std::unexpected(DaemonError::config(std::move(message)));
}

// Only the view shrinks, so the result still points into the caller's text and must not outlive
// it. "a/b//" becomes "a/b", and a text of slashes alone becomes empty. The empty test has to come
// first because back() on an empty view is undefined.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Turns the URL parser's fault into this module's wording. The first three cases reuse the
// constants that parse_broker_url and validate_config return from their own checks, so one fault
// reads the same whichever check finds it.
std::string read_refusal(const ::brenvo::config::BrokerUrlError& error) {
  using Fault = ::brenvo::config::BrokerUrlFault;
  switch (error.fault) {
    case Fault::userinfo: return std::string(kBrokerUserinfoRefused);
    case Fault::query: return std::string(kBrokerQueryRefused);
    case Fault::path: return std::string(kBrokerPathRefused);
    case Fault::no_host: return "control mqtt: broker_url must contain a host";
    case Fault::empty_host: return "control mqtt: broker host must not be empty";
    case Fault::malformed_brackets: return "control mqtt: malformed IPv6 literal in broker_url";
    case Fault::empty_port: return "control mqtt: broker port must not be empty";
    case Fault::port_zero: return "control mqtt: broker port must be in 1..=65535 (0 is invalid)";
    case Fault::port_not_number:
      return fmt::format("control mqtt: broker port `{}` is not a number in 1..=65535", text::excerpt(error.port));
    // Any fault without its own case keeps the parser's reason, so the caller gets a message for
    // it too.
    default: return fmt::format("control mqtt: broker_url {}", error.reason());
  }
}

// An empty optional means the length is accepted. The limit counts Unicode scalars, not bytes: 256
// pass and 257 are refused, and a two-byte "é" counts once.
std::optional<std::string> overlong(std::string_view text, std::string_view what) {
  if (text::count_scalars(text) <= kMaxSettingChars) return std::nullopt;
  return fmt::format("control mqtt: {} is {} characters long; at most {} are allowed", what, text::count_scalars(text),
                     kMaxSettingChars);
}

}  // namespace

Result<BrokerAddress> parse_broker_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  // Checked first: every later message may quote part of the URL, and none may quote a password.
  if (::brenvo::config::broker_has_userinfo(trimmed)) return config_refusal(std::string(kBrokerUserinfoRefused));
  if (::brenvo::config::broker_has_query(trimmed)) return config_refusal(std::string(kBrokerQueryRefused));
  // A bare "host:1883" stops here: without a scheme nothing tells whether the connection should
  // use TLS. The text is masked by shown_broker_url before it is quoted.
  const auto sep = trimmed.find("://");
  if (sep == std::string_view::npos) {
    return config_refusal(fmt::format("control mqtt: broker_url must be `tcp://host:port` or `mqtts://host:port`, got {}",
                                      text::Quoted{text::excerpt(::brenvo::config::shown_broker_url(trimmed))}));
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
                    text::excerpt(::brenvo::config::shown_broker_url(scheme))));
  }
  // The host and port by the one reading every broker client and every target check takes.
  const auto read = ::brenvo::config::read_broker_url(trimmed);
  if (!read) return config_refusal(read_refusal(read.error()));
  // Only a port written in the URL replaces the scheme's default set above.
  if (read->port) out.port = *read->port;
  out.host = read->host;
  return out;
}

// Looks only at what does not depend on the broker URL; validate_config adds the URL and QoS
// checks. Each check returns at once, so later ones may rely on the earlier ones having passed.
Result<void> validate_fields(const ControlMqttConfig& config) {
  if (text::is_blank(config.topic)) return config_refusal("control mqtt: topic must not be empty");
  // The topic is also the start of the acknowledgement topic "{topic}/ack/{key}", and MQTT forbids
  // wildcards in a topic that is published to. A wildcard subscription would also deliver topics
  // that the byte-for-byte match in handle_message ignores.
  if (config.topic.find_first_of("+#") != std::string::npos) {
    return config_refusal(
        fmt::format("control mqtt: topic must not contain MQTT wildcards (+ / #): {}", text::excerpt(config.topic)));
  }
  if (auto refused = overlong(config.topic, "topic")) return config_refusal(std::move(*refused));
  if (text::is_blank(config.client_id)) return config_refusal("control mqtt: client_id must not be empty");
  if (auto refused = overlong(config.client_id, "client_id")) return config_refusal(std::move(*refused));
  // The credentials are put into a request so that a complete configuration and an incoming save
  // request go through the same check.
  SaveConfigRequest credentials;
  credentials.token = config.token;
  credentials.username = config.username;
  credentials.password = config.password;
  if (auto given = validate_given_credentials(credentials); !given) return given;
  // What no MQTT packet carries would fail every attempt of the subscriber alike.
  for (const auto& [what, text, binary] : {std::tuple<std::string_view, const std::string*, bool>{
                                               "topic", &config.topic, false},
                                           {"client_id", &config.client_id, false},
                                           {"username", &config.username, false},
                                           {"password", &config.password, true}}) {
    // The flag is true for the password alone, since MQTT carries it as binary data while the
    // other three are UTF-8 strings. The token is not listed because it is compared with a member
    // of the message payload and is not part of the connection's own fields.
    if (auto refused = ::brenvo::mqtt::string_fault(what, *text, binary)) {
      return config_refusal(fmt::format("control mqtt: {}", *refused));
    }
  }
  return {};
}

// The loop holds pointers to the request's optional fields, so no credential is copied. The
// refusal names the field and leaves its value out, which keeps secrets out of error texts.
Result<void> validate_given_credentials(const SaveConfigRequest& request) {
  for (const auto& [name, value] : {std::pair{"token", &request.token}, std::pair{"username", &request.username},
                                    std::pair{"password", &request.password}}) {
    // The first dereference reaches the optional and the second its text, so a field the request
    // does not give is passed over before its text is touched.
    if (*value && ::brenvo::config::holds_line_break_or_nul(**value)) {
      return config_refusal(fmt::format("control mqtt: {} holds CR, LF or NUL", name));
    }
  }
  return {};
}

Result<void> validate_config(const ControlMqttConfig& config) {
  if (auto fields = validate_fields(config); !fields) return fields;
  // Refused whether enabled or not: the settings view is shown to readers of the audit log, and
  // the credentials would only be taken for part of the host name anyway; so is whatever stands
  // after the host and port, which the view masks and no broker connection takes.
  if (::brenvo::config::broker_has_userinfo(config.broker_url)) {
    return config_refusal(std::string(kBrokerUserinfoRefused));
  }
  if (::brenvo::config::broker_has_query(config.broker_url)) return config_refusal(std::string(kBrokerQueryRefused));
  // The masked form is compared with the original: if they differ, the view would hide something,
  // and that alone is enough to refuse the URL.
  if (::brenvo::config::shown_broker_url(config.broker_url) != config.broker_url) {
    return config_refusal(std::string(kBrokerPathRefused));
  }
  // QoS 2 is refused here, whereas load_config reads a stored 2 as 1.
  if (config.qos > 1) {
    return config_refusal(fmt::format("control mqtt: qos {} out of range (expected 0/1)", static_cast<unsigned>(config.qos)));
  }
  // Scheme, host and port are judged only for an enabled subscriber, so a disabled one can be
  // saved before its broker is settled. The parsed address is dropped; client_settings parses the
  // URL again when it builds the session.
  if (config.enabled) {
    if (text::is_blank(config.broker_url)) {
      return config_refusal("control mqtt: broker_url must not be empty when enabled");
    }
    if (auto parsed = parse_broker_url(config.broker_url); !parsed) return std::unexpected(parsed.error());
  }
  return {};
}

// The last trim matters when a blank stands before the slash: "plant/ctl /" becomes "plant/ctl "
// and then "plant/ctl". Received topics are compared byte for byte, so a leftover blank would make
// every message miss.
std::string normalized_topic(const ControlMqttConfig& config) {
  return std::string(text::trim(trim_trailing_slashes(text::trim(config.topic))));
}

// The counter is shared by all calls in the process. Relaxed order is enough because only the
// uniqueness of each number matters, not its order relative to other memory.
std::string self_test_client_id(std::string_view tested, std::string_view subscriber) {
  static std::atomic<std::uint64_t> next{1};
  for (;;) {
    std::string id = fmt::format("{}-test-{}", tested, next.fetch_add(1, std::memory_order_relaxed));
    // With "ctl" tested and "ctl-test-1" subscribed, the first id collides and "ctl-test-2" is
    // returned. Each pass takes a new number, so the loop does not meet the same collision again.
    if (id != subscriber) return id;
  }
}

// Goes from URL to address, from address to settings, from settings to client options and on to
// the client; the first step that fails returns its error and no session exists.
Result<ControlMqttSession> client_settings(const ControlMqttConfig& config, boost::asio::any_io_executor executor) {
  auto address = parse_broker_url(config.broker_url);
  if (!address) return std::unexpected(address.error());
  auto settings = north::MqttClientSettings::with_defaults("control-mqtt", address->host, address->port);
  settings.client_id = config.client_id;
  settings.topic_prefix = "telemetry";
  // A username of blanks counts as not given, but a password of blanks is kept, because blanks can
  // be a real password.
  if (!text::is_blank(config.username)) settings.username = config.username;
  if (!config.password.empty()) settings.password = config.password;
  // TLS settings are present only when the scheme asked for them.
  if (address->tls) settings.tls = mqtt::TlsSettings{};
  settings.keep_alive = std::chrono::seconds(30);
  settings.backoff_initial = std::chrono::seconds(1);
  settings.backoff_max = std::chrono::seconds(60);
  settings.backoff_multiplier = 2;
  settings.request_channel_capacity = 64;
  settings.send_high_water = 32;
  settings.inflight = 100;
  // With a clean session the broker keeps no subscription across connections, so
  // subscribe_and_wait has to run again after each connect.
  settings.clean_session = true;
  settings.qos = config.qos == 1 ? 1 : 0;
  auto options = north::mqtt::build_mqtt_options(settings);
  if (!options) return std::unexpected(options.error());
  auto client = mqtt::Client::create(std::move(executor), std::move(*options));
  if (!client) return std::unexpected(client.error());
  ControlMqttSession session;
  // Shared ownership lets an AckPublisher hold the same client that the subscriber drives.
  session.client = std::make_shared<mqtt::Client>(std::move(*client));
  session.endpoint = fmt::format("{}:{}", address->host, address->port);
  return session;
}

// The session is taken by reference and used across a suspension, so the caller must keep it alive
// until the result arrives.
boost::asio::awaitable<Result<void>> await_connack(ControlMqttSession& session, std::chrono::milliseconds limit) {
  const auto connected = co_await session.client->connect(limit);
  if (connected) co_return Result<void>{};
  const mqtt::LinkError& error = connected.error();
  // A refusal is handled before connection_error_text is asked, so every CONNACK code counts as a
  // security error during the handshake.
  if (error.kind == mqtt::LinkError::Kind::refused) {
    co_return std::unexpected(DaemonError::security(
        fmt::format("control mqtt: broker refused connection ({})", mqtt::connack_name(error.connack_code))));
  }
  co_return std::unexpected(connection_error_text(error));
}

boost::asio::awaitable<Result<void>> subscribe_and_wait(ControlMqttSession& session, std::string_view topic_view,
                                                        bool qos1, std::chrono::milliseconds limit) {
  // The copy keeps the topic valid for the error texts built after a suspension, when the caller's
  // view may be gone.
  const std::string topic(topic_view);
  const auto mid = session.client->subscribe(topic, qos1 ? mqtt::Qos::at_least_once : mqtt::Qos::at_most_once);
  if (!mid) {
    co_return std::unexpected(
        DaemonError::mqtt(fmt::format("control mqtt subscribe `{}` enqueue failed: {}", topic, mid.error().message())));
  }
  // One deadline is fixed for the whole wait, so unrelated events arriving in between cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<mqtt::Event> event = co_await session.client->next_event(deadline);
    if (!event) break;
    // The packet id ties the SUBACK to this request; one with another id is passed over.
    if (const auto* acked = std::get_if<mqtt::Subscribed>(&*event); acked && acked->mid == *mid) {
      // One filter was sent, so the first return code decides. 0x80 is MQTT's failure code, and an
      // empty list counts as a refusal too, reported as 128.
      const bool refused = acked->granted_qos.empty() || acked->granted_qos.front() >= 0x80;
      if (!refused) co_return Result<void>{};
      co_return std::unexpected(DaemonError::mqtt(fmt::format(
          "control mqtt subscribe `{}` refused by broker: SUBACK return code {}", topic,
          acked->granted_qos.empty() ? 0x80 : acked->granted_qos.front())));
    }
    // Once the link is gone its SUBACK cannot arrive, so the wait ends with the link's error
    // instead of running to the deadline.
    if (const auto* gone = std::get_if<mqtt::Disconnected>(&*event)) {
      co_return std::unexpected(connection_error_text(gone->error));
    }
    // Ends the wait even when events keep arriving without a pause, without relying on next_event
    // to notice the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  co_return std::unexpected(DaemonError::mqtt(fmt::format(
      "control mqtt subscribe `{}` was not acknowledged (no SUBACK within {}s)", topic,
      std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
}

// A session without a client is accepted, and the result is success in both cases.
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
      // Codes 4 and 5 are MQTT 3.1.1's bad credentials and not authorized. Others, such as 3 for
      // server unavailable, say nothing about credentials and become plain MQTT errors.
      if (error.connack_code == 4 || error.connack_code == 5) {
        return DaemonError::security(
            fmt::format("control mqtt: broker refused credentials ({})", mqtt::connack_name(error.connack_code)));
      }
      return DaemonError::mqtt(
          fmt::format("control mqtt: broker refused connection ({})", mqtt::connack_name(error.connack_code)));
    // These kinds are listed instead of using a default, so a compiler that checks switches can
    // point out a kind added later. They share the general text below.
    case Kind::requested:
    case Kind::protocol:
    case Kind::other:
      break;
  }
  return DaemonError::mqtt(fmt::format("control mqtt connection: {}", error.describe()));
}

}  // namespace brenvo::control_mqtt
