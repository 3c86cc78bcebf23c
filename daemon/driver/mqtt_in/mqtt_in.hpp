// The MQTT subscriber source: devices that publish their values to a broker. One task per device
// holds the session, subscribes every point's topic and queues one value per matching point and
// message; the device's poll group drains the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/watch.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/error.hpp"
#include "daemon/driver/http/extract.hpp"
#include "daemon/southbound/connections.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/mqtt_settings.hpp"

namespace brenvo::mqtt {
class Client;
}

namespace brenvo::driver::mqtt_in {

using driver::http::ExtractedValue;
using southbound::BrokerAddress;
using southbound::ReconnectBackoff;

inline constexpr std::string_view kTarget = "daemon::driver::mqtt_in";

// A payload larger than this is not parsed: every matching point gets a BAD value instead.
inline constexpr std::size_t kMaxPayloadBytes = 10240;
// The largest PUBLISH (remaining length) the subscriber reads: the largest payload read, with the
// longest topic and the packet id. A larger one is read past in bounded chunks without being kept
// and acknowledged, so the session goes on; its points get the BAD value as well.
inline constexpr std::size_t kMaxIncomingPacket = kMaxPayloadBytes + 2 + 65535 + 2;

struct MqttInPoint {
  std::string topic;
  std::string json_path;  // dotted; blank takes the whole payload
  std::string point_id;
  bool operator==(const MqttInPoint&) const = default;
};

struct ConnectionSettings {
  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint64_t keep_alive_s = 30;
};

// "tcp://host[:port]", "mqtt://host[:port]" or "host[:port]"; TLS schemes refused (ConfigError).
Result<BrokerAddress> parse_broker_url(std::string_view url);

// MQTT filter matching with "+" (one level) and "#" (the rest, last level only).
bool topic_matches(std::string_view filter, std::string_view topic);

// The shared state of one device's subscriber: written by its task, drained by the poll.
class MqttInDriver final : public southbound::MqttSourceChannel,
                           public std::enable_shared_from_this<MqttInDriver> {
public:
  MqttInDriver(std::string device_id, std::size_t capacity, std::vector<MqttInPoint> points);

  const std::string& device_id() const { return device_id_; }
  const std::vector<MqttInPoint>& points() const { return points_; }

  // Appends a value; a full queue drops its oldest value first (counted and logged). `repeat`: the
  // broker handed over again a message this device already had (see handle_message).
  void push(ExtractedValue value, bool repeat = false);

  // One received message: a value per point whose topic matches, in entry order.
  // `refused_bytes`: the size of a payload the client read past without keeping it (the payload is
  // then empty). `retained`: the broker sent it because of a subscription, not because it was
  // published now; when its topic's last message had the same payload, its values are marked as
  // repeats: they show the value, but are no new reading (a broker's reconnect or a change of the
  // device subscribes again, and the broker hands its retained message over each time).
  void handle_message(std::string_view topic, std::string_view payload, std::uint64_t refused_bytes = 0,
                      bool retained = false);

  // Takes over what `earlier` (the subscriber of the device this one replaces, on the same broker)
  // received on the topics this one subscribes, so that a retained message it had is no new reading
  // here either. Before this subscriber's task starts.
  void take_received(const MqttInDriver& earlier);

  // ---- MqttSourceChannel ----
  std::vector<southbound::MqttSourceSample> drain() override;
  bool connected() const override { return connected_.load(); }
  // Any thread: the subscriber task sends DISCONNECT when it is connected (a broker that sees the
  // connection just close takes it for a failure and publishes the client's will) and ends.
  void end_session() override;

  // ---- The subscriber task's side, on its own executor ----
  // The executor the task runs on; end_session hands its DISCONNECT to it.
  void attach(const boost::asio::any_io_executor& executor);
  // The client of the session in progress (nullptr between sessions).
  void set_client(mqtt::Client* client) { client_ = client; }
  // end_session was called: the task starts nothing new.
  bool stopping() const { return stopping_.load(); }
  // Sends DISCONNECT once, when the session's client is connected; true when one was sent.
  bool send_disconnect();
  bool disconnect_sent() const { return disconnect_sent_; }
  // Until end_session (at once when it was called before); safe to abandon.
  boost::asio::awaitable<void> stop_requested();

  void set_connected(bool value) { connected_.store(value); }
  std::uint64_t dropped_total() const { return dropped_total_.load(); }
  std::int64_t last_message_ms() const { return last_message_ms_.load(); }

private:
  std::string_view topic_of(const std::string& point_id) const;
  // Whether `topic` is one this device subscribes.
  bool subscribes(std::string_view topic) const;
  // Keeps the digest of what `topic` received now (none: a payload not kept); true when the
  // message is retained and the topic had received the same before.
  bool note_received(std::string_view topic, std::optional<crypto::Sha256Digest> digest, bool retained);

  std::string device_id_;
  std::size_t capacity_;
  std::vector<MqttInPoint> points_;
  std::unordered_map<std::string, std::string> topics_;  // point id -> topic, for log lines
  struct TopicHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view topic) const { return std::hash<std::string_view>{}(topic); }
  };
  mutable std::mutex mutex_;
  std::deque<southbound::MqttSourceSample> queue_;  // guarded by mutex_
  // Per topic, the digest of the last payload received on it (none after a payload not kept).
  std::unordered_map<std::string, crypto::Sha256Digest, TopicHash, std::equal_to<>> received_;  // guarded by mutex_
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  async::Watch<bool> stop_{false};
  std::optional<boost::asio::any_io_executor> executor_;  // guarded by mutex_
  mqtt::Client* client_ = nullptr;                        // the task's executor only
  bool disconnect_sent_ = false;                          // the task's executor only
  std::atomic<std::uint64_t> dropped_total_{0};
  std::atomic<std::int64_t> last_message_ms_{0};
};

// The subscriber task: assembles a session, connects, subscribes every topic after every accepted
// connection (a clean session forgets them), queues what arrives, and backs off 1, 2, 4 … 60 s
// after failures. Runs until aborted, or until the driver's end_session, after which it ends the
// broker session with a DISCONNECT (waiting at most a few seconds for it to go out) and returns.
boost::asio::awaitable<void> event_loop_task(std::shared_ptr<MqttInDriver> driver,
                                             ConnectionSettings settings, ReconnectBackoff backoff);

// The southbound side's launcher: builds the driver from the device's subscriber plan and spawns
// its task.
southbound::MqttSubscriberLauncher launcher();

}  // namespace brenvo::driver::mqtt_in
