// MQTT source device settings, device check, identity key and probe and write connection records.
#include "daemon/southbound/mqtt_settings.hpp"

#include <atomic>

#include <fmt/format.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::southbound {

namespace {

// Turns an MQTT device's text settings into the records that its subscriber, its probes and its
// writes connect with. Settings are read leniently, a bad number leaving the default; the broker
// URL and the keep-alive are checked later, by validate_mqtt_device or by one of the two
// connection builders, and a failure comes back as a ConfigError. The validated plan carries an
// identity string made from the same settings and subscriptions, so comparing two strings tells
// whether a running subscriber still fits. Probe and write ids extend the subscriber's client id
// with numbers from two process-wide atomic counters.
constexpr std::uint64_t kMaxKeepAliveSeconds = 65535;

// The pointer leads into the map, so it holds only as long as the entry does. Null means a missing
// key, which is different from a present but empty value.
const std::string* raw_value(const CustomMap& custom, std::string_view key) {
  const auto it = custom.find(std::string(key));
  return it == custom.end() ? nullptr : &it->second;
}

Result<std::uint16_t> keep_alive_seconds(std::string_view device_id, std::uint64_t keep_alive_ms) {
  // Whole seconds, rounded down: 1999 ms gives 1, and anything below 1000 ms gives 0, which in
  // MQTT turns the keep-alive off.
  const std::uint64_t seconds = keep_alive_ms / 1000;
  // Tested before the cast, which would wrap 65536 to 0. 65535999 ms still passes as 65535 s;
  // 65536000 ms is refused.
  if (seconds > kMaxKeepAliveSeconds) {
    return fail(ErrorKind::ConfigError,
                fmt::format("southbound mqtt: device {} keep_alive {}s exceeds the u16 second limit "
                            "(65535)",
                            text::Quoted{device_id}, seconds));
  }
  return static_cast<std::uint16_t>(seconds);
}

// SHA-256 over a length-prefixed encoding with presence markers, so that (user "ab", no password)
// and (user "a", password "b") differ.
std::string credential_digest(const MqttInSettings& s) {
  crypto::Sha256 h;
  // The fixed label keeps this digest apart from a SHA-256 taken over the same fields for another
  // purpose.
  h.update(std::string_view("brenvo-mqtt-in-credentials\n"));
  for (const auto* field : {&s.username, &s.password}) {
    if (*field) {
      // User "ab" without a password is hashed as "1:2:ab0:", user "a" with password "b" as
      // "1:1:a1:1:b".
      h.update(fmt::format("1:{}:", (*field)->size())).update(**field);
    } else {
      // A missing field adds "0:", an empty one "1:0:", so the two give different digests.
      h.update(std::string_view("0:"));
    }
  }
  const crypto::Sha256Digest digest = h.finish();
  return text::hex_encode(digest);
}

std::string broker_identity(std::string_view endpoint) {
  const auto broker = parse_broker_url(endpoint);
  // The key needs some text even for an endpoint that does not parse; the error takes the broker's
  // place.
  if (!broker) return fmt::format("ERR:{}", broker.error());
  return config::broker_url_text("tcp", broker->host, broker->port);
}

}  // namespace

std::string_view mqtt_qos_name(MqttQos qos) {
  switch (qos) {
    case MqttQos::at_most_once: return "AtMostOnce";
    case MqttQos::at_least_once: return "AtLeastOnce";
    case MqttQos::exactly_once: return "ExactlyOnce";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "AtLeastOnce";
}

MqttInSettings mqtt_settings_from_custom(const CustomMap& custom) {
  MqttInSettings s;
  // The view points into the string held by `custom`; each text setting is therefore copied before
  // it is stored.
  const auto trimmed = [&](std::string_view key) -> std::optional<std::string_view> {
    const std::string* v = raw_value(custom, key);
    if (v == nullptr) return std::nullopt;
    return text::trim(*v);
  };
  if (auto v = trimmed("client_id")) s.client_id = std::string(*v);
  if (auto v = trimmed("username"); v && !v->empty()) s.username = std::string(*v);
  if (auto v = trimmed("password")) s.password = std::string(*v);
  if (auto v = trimmed("qos")) {
    // "1" and "7" both end as at_least_once, and text that does not parse leaves the default,
    // which is the same level.
    if (const auto q = text::parse_int<std::uint8_t>(*v)) {
      s.qos = *q == 0 ? MqttQos::at_most_once
              : *q == 2 ? MqttQos::exactly_once
                        : MqttQos::at_least_once;
    }
  }
  // Only "true", in any letter case, switches it on; "1" or "yes" gives false.
  if (auto v = trimmed("retain")) s.retain = text::eq_ignore_ascii_case(*v, "true");
  if (auto v = trimmed("keep_alive_ms")) {
    if (const auto ms = text::parse_int<std::uint64_t>(*v)) s.keep_alive_ms = *ms;
  }
  if (auto v = trimmed("json_path")) s.json_path = std::string(*v);
  return s;
}

namespace {

// A broker URL as its errors quote it: as given, unless it holds what a view masks (user
// information, a path, query or fragment, where a password may have been put), then masked.
std::string quoted_broker(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  std::string shown = config::shown_endpoint("mqtt", trimmed);
  return shown == trimmed ? std::string(url) : shown;
}

}  // namespace

Result<BrokerAddress> parse_broker_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  // The host and port by the one reading every broker client and every target check takes.
  const auto read = config::read_broker_url(trimmed);
  if (read && (read->scheme.empty() || read->scheme == "tcp" || read->scheme == "mqtt")) {
    // Without a port the address gets 1883, the registered port of plain MQTT.
    return BrokerAddress{read->host, read->port.value_or(1883)};
  }
  // Asked before the general scheme refusal below, so that the message names TLS as the cause.
  if (read && config::broker_scheme_tls(read->scheme)) {
    return fail(ErrorKind::ConfigError,
                fmt::format("mqtt broker {} uses TLS which is not supported in V1 (use tcp:// or "
                            "mqtt://)",
                            quoted_broker(trimmed)));
  }
  if (read) {
    return fail(ErrorKind::ConfigError,
                fmt::format("mqtt broker {} has a scheme other than tcp:// or mqtt://", quoted_broker(trimmed)));
  }
  // Both earlier refusals need a successful read, and so does the return, so here `read` is known
  // to hold an error.
  return fail(ErrorKind::ConfigError, fmt::format("mqtt broker {} {}", quoted_broker(trimmed), read.error().reason()));
}

bool is_exact_topic(std::string_view topic) {
  const std::string_view trimmed = text::trim(topic);
  // The two characters are refused at any place, not only as a whole topic level: "line+1" fails
  // just as "line/+" does.
  return !trimmed.empty() && trimmed.find_first_of("+#") == std::string_view::npos;
}

Result<MqttInDevicePlan> validate_mqtt_device(std::string_view device_id, const DevicePlan& plan) {
  // Comes before all else, so a failed binding ends the check before the credentials are copied
  // into a plan.
  if (auto bound = check_secret_binding(device_id, plan.secret_binding, plan.protocol, plan.endpoint, std::nullopt,
                                        std::nullopt);
      !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // A device without a `custom` map has no MQTT settings and runs on the defaults: no credentials
  // and 30 s of keep-alive.
  const MqttInSettings settings = plan.mqtt.value_or(MqttInSettings{});
  const std::string_view endpoint = text::trim(plan.endpoint);
  auto broker = parse_broker_url(endpoint);
  if (!broker) return std::unexpected(std::move(broker.error()));
  auto keep_alive = keep_alive_seconds(device_id, settings.keep_alive_ms);
  if (!keep_alive) return std::unexpected(std::move(keep_alive.error()));

  std::string path;
  // Only a path that starts with '$' is translated; any other is used as trimmed. One path serves
  // every point, so a failed translation refuses the whole device.
  if (const std::string_view p = text::trim(settings.json_path); p.starts_with('$')) {
    auto translated =
        validate_json_path_address(p, fmt::format("mqtt device {} json_path", text::Quoted{device_id}));
    if (!translated) return std::unexpected(std::move(translated.error()));
    path = std::move(*translated);
  } else {
    path = std::string(p);
  }

  std::vector<MqttInSubscription> subscriptions;
  for (const std::string& point_id : plan.point_ids) {
    // An astray point names another endpoint than this broker. A simulated point is skipped even
    // if its simulation settings are invalid, as plan_point stores that result too.
    if (plan.sim.contains(point_id) || plan.derived.contains(point_id) || plan.astray.contains(point_id)) continue;
    if (!is_exact_topic(point_id)) continue;
    // The topic is trimmed but the id is kept as configured, so the subscription can still be
    // matched to its point.
    subscriptions.push_back(MqttInSubscription{std::string(text::trim(point_id)), path, point_id});
  }
  if (subscriptions.empty()) {
    return fail(ErrorKind::ConfigError,
                fmt::format("southbound mqtt: device {} has no subscribable topic (every point is "
                            "simulated, derived or has no exact topic)",
                            text::Quoted{device_id}));
  }

  MqttInDevicePlan out;
  out.host = std::move(broker->host);
  out.port = broker->port;
  out.client_id = mqtt_client_id(device_id, settings.client_id);
  out.username = settings.username;
  out.password = settings.password;
  out.keep_alive = std::chrono::seconds(*keep_alive);
  // Must run before the list is moved on the next line, or the key would be built from a
  // moved-from list.
  out.identity = mqtt_in_identity(device_id, endpoint, settings, subscriptions);
  out.subscriptions = std::move(subscriptions);
  return out;
}

std::string mqtt_in_identity(std::string_view device_id, std::string_view endpoint,
                             const MqttInSettings& settings,
                             const std::vector<MqttInSubscription>& subscriptions) {
  // A setting that changes how the subscriber works has to be part of this key. QoS and retain are
  // absent because only the write connection takes them. The raw milliseconds count: 30000 and
  // 30500 give different keys although both mean 30 s.
  std::string out = fmt::format("mqtt|{}|{}|{}|{}|{}|{}|{}|{}", device_id, broker_identity(endpoint),
                                mqtt_client_id(device_id, settings.client_id),
                                settings.username.has_value(), settings.password.has_value(),
                                credential_digest(settings), settings.keep_alive_ms,
                                settings.json_path);
  for (const MqttInSubscription& s : subscriptions) {
    // Entries follow the list's order, so reordering the points changes the key as well.
    fmt::format_to(std::back_inserter(out), "|{}/{}", s.point_id, s.topic);
  }
  return out;
}

std::string mqtt_probe_client_id(std::string_view device_id, const MqttInSettings& settings) {
  // Two probes of one device may run at once; with one id the broker would drop the earlier one.
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough, as the counter only has to hand out distinct numbers and guards no
  // other data. A base id "gw" gives "gw-probe-1", then "gw-probe-2".
  return fmt::format("{}-probe-{}", mqtt_client_id(device_id, settings.client_id),
                     next.fetch_add(1, std::memory_order_relaxed));
}

std::string mqtt_write_client_id(std::string_view device_id, const MqttInSettings& settings) {
  // Writes to one device may run at the same time, each on a connection of its own; a shared id
  // would make the broker drop the earlier one mid-write.
  static std::atomic<std::uint64_t> next{1};
  // This counter is separate from the probes' one; the different suffixes keep "gw-w1" and
  // "gw-probe-1" apart.
  return fmt::format("{}-w{}", mqtt_client_id(device_id, settings.client_id),
                     next.fetch_add(1, std::memory_order_relaxed));
}

Result<MqttProbeConnection> mqtt_in_connection(std::string_view device_id,
                                               std::string_view endpoint,
                                               const MqttInSettings& settings,
                                               std::chrono::milliseconds time_limit) {
  auto broker = parse_broker_url(endpoint);
  if (!broker) return std::unexpected(std::move(broker.error()));
  auto keep_alive = keep_alive_seconds(device_id, settings.keep_alive_ms);
  if (!keep_alive) return std::unexpected(std::move(keep_alive.error()));
  // The id is drawn only after both checks have passed, so a refused call uses up no number.
  return MqttProbeConnection{
      .broker_url = config::broker_url_text("tcp", broker->host, broker->port),
      .client_id = mqtt_probe_client_id(device_id, settings),
      .username = settings.username,
      .password = settings.password,
      .time_limit = time_limit,
      .keep_alive_s = *keep_alive,
  };
}

Result<MqttWriteConnection> mqtt_write_connection(std::string_view device_id,
                                                  std::string_view endpoint,
                                                  const MqttInSettings& settings,
                                                  std::string topic,
                                                  std::vector<std::uint8_t> payload,
                                                  std::chrono::milliseconds ack_wait) {
  auto broker = parse_broker_url(endpoint);
  if (!broker) return std::unexpected(std::move(broker.error()));
  auto keep_alive = keep_alive_seconds(device_id, settings.keep_alive_ms);
  if (!keep_alive) return std::unexpected(std::move(keep_alive.error()));
  // The URL is rebuilt with its port, whatever form the endpoint had. Retain and QoS, which the
  // probe record lacks, describe how the payload is published.
  return MqttWriteConnection{
      .broker_url = config::broker_url_text("tcp", broker->host, broker->port),
      .client_id = mqtt_write_client_id(device_id, settings),
      .username = settings.username,
      .password = settings.password,
      .keep_alive_s = *keep_alive,
      .topic = std::move(topic),
      .payload = std::move(payload),
      .ack_wait = ack_wait,
      .retain = settings.retain,
      .qos = settings.qos,
  };
}

}  // namespace brenvo::southbound
