// Settings of the gateway's own MQTT client connections (the northbound outlets, the MQTT control
// subscriber): the validated record, the client options built from it, and the outlet check that
// turns an `[[outlets]]` entry into settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/common/error.hpp"
#include "daemon/common/mqtt/client.hpp"
#include "daemon/common/mqtt/tls.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::north {

struct MqttClientSettings {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string client_id;
  std::string topic_prefix = "telemetry";
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<::brenvo::mqtt::TlsSettings> tls;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(60)};
  std::chrono::milliseconds backoff_initial{std::chrono::seconds(1)};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
  std::uint32_t backoff_multiplier = 2;
  std::uint64_t request_channel_capacity = 64;
  // The most publishes an outlet keeps unacknowledged.
  std::uint64_t send_high_water = 32;
  std::uint16_t inflight = 100;
  config::PayloadEncoding encoding = config::PayloadEncoding::Protobuf;
  bool clean_session = true;
  std::uint8_t qos = 1;

  // The defaults with the given name, host and port; client id "brenvo-{name}".
  static MqttClientSettings with_defaults(std::string name, std::string host, std::uint16_t port);

  // The first refusal, as "outlet `{name}`: {field} {reason}" (ConfigError).
  Result<void> validate() const;
};

namespace mqtt {

// The MQTT client's options: validates first, then keep-alive in whole seconds (at most 65535),
// credentials only when both parts are set, TLS when the settings carry it. The client builds
// its TLS context when it is created; no packet size cap is set, so the broker's limit governs.
Result<::brenvo::mqtt::ClientOptions> build_mqtt_options(const MqttClientSettings& settings);

}  // namespace mqtt

namespace runtime {

// The TLS block of a TLS outlet: both or neither of the client pair, existing regular files, and a
// `server_name` equal to the broker host (the connection always verifies the broker host).
Result<::brenvo::mqtt::TlsSettings> validate_outlet_tls_files(const config::OutletConfig& outlet,
                                                              std::string_view host);

// The broker address (scheme, host, port), qos, credentials and TLS fields of an outlet, turned
// into settings. Does not run MqttClientSettings::validate (the options builder does).
Result<MqttClientSettings> validate_outlet_config(const config::OutletConfig& outlet);

}  // namespace runtime
}  // namespace brenvo::north
