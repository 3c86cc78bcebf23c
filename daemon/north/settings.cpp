// Outlet validation and the MQTT client options of the gateway's own connections.
#include "daemon/north/settings.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/broker_url.hpp"

namespace brenvo::north {

namespace link = ::brenvo::mqtt;

namespace {

// Turns an outlet's configuration into a connection record, and such a record into the options an
// MQTT client is created with. validate_outlet_config settles scheme, port and credentials and,
// for a TLS outlet, hands the file checks to validate_outlet_tls_files. Its result goes to
// build_mqtt_options, which runs MqttClientSettings::validate before copying a field. Checks
// return at the first refusal, so a configuration with several mistakes reports one at a time.
// Nothing here opens a connection or keeps state between calls; the only outside input is the file
// system, asked about the TLS paths.
constexpr std::uint16_t kPlainPort = 1883;
constexpr std::uint16_t kTlsPort = 8883;

DaemonError config_error(std::string message) { return DaemonError::config(std::move(message)); }

std::unexpected<DaemonError> refuse_field(const MqttClientSettings& s, std::string_view field,
                                          std::string_view reason) {
  return std::unexpected(config_error(fmt::format("outlet `{}`: {} {}", s.name, field, reason)));
}

// A path setting as the checks read it: trimmed, and absent when empty.
std::optional<std::string> trimmed_path(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A regular file itself, not a symbolic link to one: the path must name what will be read.
bool is_regular_file_entry(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow the last link, where status would report the target's type. A
  // missing path, a directory or a failed query also gives false, without throwing.
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() == std::filesystem::file_type::regular;
}

}  // namespace

MqttClientSettings MqttClientSettings::with_defaults(std::string name, std::string host, std::uint16_t port) {
  MqttClientSettings s;
  // Built before the move below, which leaves `name` unspecified. An outlet `a` gets the client id
  // `brenvo-a`.
  s.client_id = "brenvo-" + name;
  s.name = std::move(name);
  s.host = std::move(host);
  s.port = port;
  return s;
}

Result<void> MqttClientSettings::validate() const {
  using std::chrono::seconds;
  if (text::is_blank(name)) return refuse_field(*this, "name", "must not be empty");
  if (text::is_blank(host)) return refuse_field(*this, "broker", "must not be empty");
  if (port == 0) return refuse_field(*this, "port", "must be in 1..=65535 (0 is invalid)");
  if (client_id.empty()) {
    return refuse_field(*this, "client_id", "must not be empty (required for persistent sessions)");
  }
  // Zero passes, but 500ms would be cut to 0s by the whole-second conversion in
  // build_mqtt_options, turning a short keep-alive into none.
  if (keep_alive.count() > 0 && keep_alive < seconds(1)) {
    return refuse_field(*this, "keep_alive",
                        "must be zero or at least 1s (the MQTT client counts keep-alive in whole seconds)");
  }
  // A user name without a password passes here; build_mqtt_options then leaves both out.
  if (password && !username) return refuse_field(*this, "credentials", "password without username is invalid");
  // The prefix becomes the start of each publish topic (`telemetry/17`), and MQTT forbids
  // wildcards in a topic that is published to.
  if (topic_prefix.empty() || topic_prefix.find_first_of("+#") != std::string::npos) {
    return refuse_field(*this, "topic_prefix", "must be non-empty and free of MQTT wildcards (`+` / `#`)");
  }
  if (request_channel_capacity == 0) return refuse_field(*this, "request_channel_capacity", "must be at least 1");
  if (send_high_water == 0) return refuse_field(*this, "send_high_water", "must be at least 1");
  // Equal values pass: with a capacity of 64, a mark of 64 is accepted and 65 is refused.
  if (send_high_water > request_channel_capacity) {
    return refuse_field(*this, "send_high_water",
                        "must not exceed request_channel_capacity (the watermark must degrade before the "
                        "channel can block the producer)");
  }
  // At QoS 1 this also widens the replay's window: with the defaults, replay_window_limit_for
  // takes the larger of 32 and 100.
  if (inflight == 0) return refuse_field(*this, "inflight", "must be at least 1");
  if (tls) {
    // Outlet settings had their pair checked along with the files; this covers a TLS block filled
    // in any other way.
    if (auto pair = link::check_client_identity_pair(*tls); !pair) {
      return std::unexpected(config_error(fmt::format("outlet `{}`: {}", name, pair.error().to_string())));
    }
  }
  return {};
}

namespace mqtt {

Result<link::ClientOptions> build_mqtt_options(const MqttClientSettings& settings) {
  // The fields are public and may have changed since the record was made, so the check runs here,
  // right before use. It covers neither qos nor the upper keep-alive limit, which is tested next.
  if (auto valid = settings.validate(); !valid) return std::unexpected(valid.error());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(settings.keep_alive);
  // MQTT carries the keep-alive in 16 bits. The test follows the truncation to seconds, so
  // 65535.9s passes as 65535 and 65536s is refused rather than wrapping to 0.
  if (secs.count() >= 65536) {
    return std::unexpected(
        config_error(fmt::format("keep_alive {}s exceeds the u16 second limit (65535)", secs.count())));
  }
  link::ClientOptions o;
  o.host = settings.host;
  o.port = settings.port;
  o.client_id = settings.client_id;
  o.keep_alive = secs;
  o.clean_session = settings.clean_session;
  o.max_inflight = settings.inflight;
  // A user name alone would go out without its password: send no credentials at all then.
  if (settings.username && settings.password) {
    o.username = settings.username;
    o.password = settings.password;
  }
  o.tls = settings.tls;
  return o;
}

}  // namespace mqtt

namespace runtime {

Result<link::TlsSettings> validate_outlet_tls_files(const config::OutletConfig& outlet, std::string_view host) {
  const auto ca = trimmed_path(outlet.ca_cert_path);
  const auto cert = trimmed_path(outlet.client_cert_path);
  const auto key = trimmed_path(outlet.client_key_path);
  // Tested on the trimmed values and before the file system is asked, so half a pair is reported
  // as such even when its file is missing too.
  if (key && !cert) {
    return std::unexpected(config_error(fmt::format(
        "outlet `{}`: `client_key_path` is set but `client_cert_path` is missing (mTLS requires both)",
        outlet.name)));
  }
  if (cert && !key) {
    return std::unexpected(config_error(fmt::format(
        "outlet `{}`: `client_cert_path` is set but `client_key_path` is missing (mTLS requires both)",
        outlet.name)));
  }
  // Points at the locals above, so the table must not outlive this call. The outer pointer is
  // never null; the optional behind it may be empty, which skips that file.
  const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
      {"ca_cert_path", &ca}, {"client_cert_path", &cert}, {"client_key_path", &key}};
  for (const auto& [field, path] : files) {
    if (*path && !is_regular_file_entry(**path)) {
      return std::unexpected(config_error(fmt::format("outlet `{}`: `{}` path `{}` does not exist or is not a file",
                                                      outlet.name, field, **path)));
    }
  }
  if (outlet.server_name) {
    const std::string_view server_name = text::trim(*outlet.server_name);
    // Host names ignore case, so `Broker.Local` matches `broker.local`. A blank server_name counts
    // as not set.
    if (!server_name.empty() && !text::eq_ignore_ascii_case(server_name, host)) {
      return std::unexpected(config_error(fmt::format(
          "outlet `{}`: `server_name` = `{}` differs from broker host `{}`; the MQTT transport takes the "
          "TLS server name from the broker address and offers no way to override it, so an independent "
          "`server_name` cannot be honored — set `broker` to the certificate's server name instead",
          outlet.name, server_name, host)));
    }
  }
  link::TlsSettings tls;
  tls.alpn = outlet.alpn;
  tls.ca_cert_path = ca;
  tls.client_cert_path = cert;
  tls.client_key_path = key;
  return tls;
}

Result<MqttClientSettings> validate_outlet_config(const config::OutletConfig& outlet) {
  // A view into `outlet.broker`, with no copy made; it holds only while the outlet does.
  const std::string_view broker = text::trim(outlet.broker);
  // Credentials travel only as `username`/`password`; the URL is not repeated, it may hold a password.
  if (config::broker_has_userinfo(broker)) {
    return std::unexpected(config_error(fmt::format(
        "outlet `{}`: broker URL carries user information (user:pass@); set `username`/`password` instead",
        outlet.name)));
  }

  std::string scheme = "mqtt";
  if (const auto sep = broker.find("://"); sep != std::string_view::npos) {
    scheme = text::to_ascii_lower(broker.substr(0, sep));
  }
  bool tls = false;
  std::uint16_t default_port = kPlainPort;
  // The scheme alone turns TLS on; outlet.tls need not be set with it.
  if (scheme == "mqtts") {
    tls = true;
    default_port = kTlsPort;
  } else if (scheme == "mqtt") {
    if (outlet.tls) {
      return std::unexpected(config_error(fmt::format(
          "outlet `{}`: tls = true but broker scheme is `mqtt://` (plaintext); use `mqtts://` for a TLS "
          "outlet — refusing to guess the intended transport",
          outlet.name)));
    }
  } else {
    return std::unexpected(config_error(fmt::format(
        "outlet `{}`: unsupported broker scheme `{}://` (expected `mqtt://` or `mqtts://`)", outlet.name,
        config::shown_broker_url(scheme))));
  }
  // The host and port by the one reading every broker client takes; its reasons never quote the
  // URL, whose path may hold a secret.
  const auto read = config::read_broker_url(broker);
  if (!read) {
    return std::unexpected(
        config_error(fmt::format("outlet `{}`: broker URL {}", outlet.name, read.error().reason())));
  }
  const std::string& host = read->host;
  const std::uint16_t port = read->port.value_or(default_port);

  MqttClientSettings s = MqttClientSettings::with_defaults(outlet.name, host, port);
  s.topic_prefix = outlet.topic_prefix;
  s.encoding = outlet.encoding;
  // Checked here because MqttClientSettings::validate does not look at qos.
  if (outlet.qos > 2) {
    return std::unexpected(
        config_error(fmt::format("outlet qos: {} out of range (expected 0/1/2)", static_cast<unsigned>(outlet.qos))));
  }
  s.qos = outlet.qos;
  // Copied as a pair or not at all, the same rule build_mqtt_options applies.
  if (outlet.username && outlet.password) {
    s.username = outlet.username;
    s.password = outlet.password;
  }

  if (tls) {
    // Takes the host as read from the URL, without scheme or port, since server_name is compared
    // with it.
    auto files = validate_outlet_tls_files(outlet, s.host);
    if (!files) return std::unexpected(files.error());
    s.tls = std::move(*files);
    return s;
  }
  // Presence is what counts here, unlike in the TLS branch: a path or server_name set to an empty
  // string is still refused. Only alpn must be non-empty to count as set.
  const std::pair<std::string_view, bool> plaintext_fields[] = {
      {"ca_cert_path", outlet.ca_cert_path.has_value()},
      {"client_cert_path", outlet.client_cert_path.has_value()},
      {"client_key_path", outlet.client_key_path.has_value()},
      {"server_name", outlet.server_name.has_value()},
      {"alpn", !outlet.alpn.empty()},
  };
  for (const auto& [field, set] : plaintext_fields) {
    if (set) {
      return std::unexpected(config_error(
          fmt::format("outlet `{}`: `{}` is set but TLS is not enabled; use `mqtts://` or `tls = true` — "
                      "refusing to silently send plaintext",
                      outlet.name, field)));
    }
  }
  return s;
}

}  // namespace runtime
}  // namespace brenvo::north
