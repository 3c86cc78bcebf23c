// The MQTT subscriber source's queue, message handling and session task.
#include "daemon/driver/mqtt_in/mqtt_in.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/mqtt/client.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::driver::mqtt_in {

namespace asio = boost::asio;
using driver::http::kQualityBad;

// Keeps one broker session per device and turns its messages into samples in a bounded queue. The
// launcher builds the shared driver state and spawns event_loop_task, which assembles a client and
// runs its sessions until a stop; each message goes through handle_message and push into the
// queue, and drain empties it from the poll's side. The queue, the digests of received payloads
// and the executor share one mutex, while the client pointer belongs to the task's executor alone.
// For that reason end_session posts its DISCONNECT there instead of sending it itself.
Result<BrokerAddress> parse_broker_url(std::string_view url) { return southbound::parse_broker_url(url); }

namespace {

// Splits at every slash and keeps empty levels: "a//b" gives "a", "" and "b", and an empty string
// gives one empty level. The views point into the caller's text, which must outlive the result.
std::vector<std::string_view> levels(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

// A subscription filter the broker accepts: not empty, "#" only as the whole last level, "+" only
// as a whole level, no NUL.
bool valid_filter(std::string_view filter) {
  if (filter.empty() || filter.find('\0') != std::string_view::npos) return false;
  const auto parts = levels(filter);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view l = parts[i];
    // A wildcard sharing its level with other characters is refused: "a/b+" fails here, while
    // "a/+/c" passes.
    if (l.size() > 1 && (l.find('#') != std::string_view::npos || l.find('+') != std::string_view::npos)) {
      return false;
    }
    if (l == "#" && i + 1 != parts.size()) return false;
  }
  return true;
}

// Wall-clock milliseconds since the epoch; a clock set before 1970 reads as 0 rather than
// negative.
std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(ms, 0);
}

// ExtractedValue::fault of a payload over the limit and of one that is no JSON.
constexpr std::uint32_t kOversizeFault = 0x180;
constexpr std::uint32_t kNotJsonFault = 0x181;

// NaN goes with the bad quality, so a reader that ignores the quality still gets no usable number.
ExtractedValue bad_value(std::string name, std::string message, std::uint32_t fault) {
  return ExtractedValue{std::move(name), std::numeric_limits<double>::quiet_NaN(), kQualityBad,
                        std::move(message), fault};
}

}  // namespace

// Walks both level lists side by side, so "a/+/c" matches "a/b/c" but not "a/b", which runs out of
// levels first. A misplaced wildcard makes the filter match nothing instead of being compared as
// plain text.
bool topic_matches(std::string_view filter, std::string_view topic) {
  const auto f = levels(filter);
  const auto t = levels(topic);
  for (std::size_t i = 0; i < f.size(); ++i) {
    const std::string_view l = f[i];
    // Tested before the topic's length, so "#" also covers zero levels: "a/#" matches the topic
    // "a" itself.
    if (l == "#") return i + 1 == f.size();
    if (i >= t.size()) return false;
    if (l == "+") continue;
    if (l.size() > 1 && (l.find('#') != std::string_view::npos || l.find('+') != std::string_view::npos)) {
      return false;
    }
    if (l != t[i]) return false;
  }
  // All filter levels matched, but the topic may go on: "a/b" against "a/b/c" is 2 levels to 3 and
  // no match.
  return t.size() == f.size();
}

// The capacity is at least 1, because push with a capacity of 0 would pop from an empty queue. The
// map is filled from points_, as the parameter has been moved from by then; if a point id occurs
// twice, the later topic stays.
MqttInDriver::MqttInDriver(std::string device_id, std::size_t capacity, std::vector<MqttInPoint> points)
    : device_id_(std::move(device_id)), capacity_(std::max<std::size_t>(capacity, 1)), points_(std::move(points)) {
  for (const MqttInPoint& p : points_) topics_.insert_or_assign(p.point_id, p.topic);
}

void MqttInDriver::end_session() {
  // Set before executor_ is read under the mutex. Either this call finds the executor, or the task
  // attaches later and then sees the flag.
  stopping_.store(true);
  stop_.send(true);
  std::optional<asio::any_io_executor> executor;
  {
    std::lock_guard lock(mutex_);
    executor = executor_;
  }
  // Not attached yet: the task sees stopping() before it connects.
  if (!executor) return;
  // The shared pointer in the handler keeps the driver alive until the handler has run, even if
  // the owner lets go of it first.
  asio::post(*executor, [self = shared_from_this()] { self->send_disconnect(); });
}

void MqttInDriver::attach(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  executor_ = executor;
}

// Can be called both by the handler end_session posts and by end_for_stop; the flag makes the
// second call return true without sending again. False means there was no connection to say
// goodbye on, so no Disconnected event is to be awaited.
bool MqttInDriver::send_disconnect() {
  if (disconnect_sent_) return true;
  if (client_ == nullptr || !client_->connected()) return false;
  client_->disconnect();
  disconnect_sent_ = true;
  return true;
}

asio::awaitable<void> MqttInDriver::stop_requested() {
  auto rx = stop_.subscribe();
  for (;;) {
    // The current value is looked at before waiting, so a stop sent before this subscription is
    // not missed.
    if (rx.borrow_and_update()) co_return;
    co_await rx.pending();
  }
}

// May return a view of the argument itself, so the result is valid only as long as point_id is.
// topics_ does not change after construction, which is why no lock is taken.
std::string_view MqttInDriver::topic_of(const std::string& point_id) const {
  const auto it = topics_.find(point_id);
  return it == topics_.end() ? std::string_view(point_id) : std::string_view(it->second);
}

void MqttInDriver::push(ExtractedValue value, bool repeat) {
  std::optional<std::uint64_t> dropped;
  std::string point_id;  // of a push that dropped a value, for its log line
  {
    std::lock_guard lock(mutex_);
    last_message_ms_.store(now_ms());
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      // fetch_add returns the count before this drop, hence the + 1: the first drop is logged as
      // 1.
      dropped = dropped_total_.fetch_add(1) + 1;
      // Copied before the move below empties value.name. It names the arriving point; the sample
      // dropped may belong to another one.
      point_id = value.name;
    }
    queue_.push_back({std::move(value.name), value.value, value.quality, std::move(value.message), value.fault, repeat});
  }
  // Logged after the mutex is released, so a slow log sink does not hold up drain.
  if (dropped) {
    BRENVO_LOG_WARN(kTarget)
        .field("device_id", device_id_)
        .field("topic", topic_of(point_id))
        .field("point_id", point_id)
        .field("dropped_total", *dropped)
        .msg("mqtt-in bounded queue full; oldest sample dropped");
  }
}

std::vector<southbound::MqttSourceSample> MqttInDriver::drain() {
  std::lock_guard lock(mutex_);
  std::vector<southbound::MqttSourceSample> out(std::make_move_iterator(queue_.begin()),
                                                std::make_move_iterator(queue_.end()));
  // The strings were moved out above, so the emptied entries must go under the same lock, before
  // another push or drain can see them.
  queue_.clear();
  return out;
}

bool MqttInDriver::subscribes(std::string_view topic) const {
  return std::any_of(points_.begin(), points_.end(), [&](const MqttInPoint& p) { return topic_matches(p.topic, topic); });
}

// The two mutexes are held one after the other, never together, so no lock order between two
// drivers has to be kept. Whatever this driver had recorded is replaced, not merged.
void MqttInDriver::take_received(const MqttInDriver& earlier) {
  decltype(received_) had;
  {
    std::lock_guard lock(earlier.mutex_);
    had = earlier.received_;
  }
  std::erase_if(had, [&](const auto& entry) { return !subscribes(entry.first); });
  std::lock_guard lock(mutex_);
  received_ = std::move(had);
}

// Live messages update the digest too. If a topic brings A retained, then B live, then A retained
// again, the last one is no repeat, because B was the last payload recorded.
bool MqttInDriver::note_received(std::string_view topic, std::optional<crypto::Sha256Digest> digest, bool retained) {
  std::lock_guard lock(mutex_);
  const auto had = received_.find(topic);
  // Only a retained message can be one the device already had: one published now is a new reading
  // whatever it holds.
  const bool repeat = retained && digest && had != received_.end() && had->second == *digest;
  if (!digest) {
    // A payload read past was not seen: what the topic holds is unknown after it.
    if (had != received_.end()) received_.erase(had);
  } else if (had != received_.end()) {
    had->second = *digest;
  } else {
    received_.emplace(std::string(topic), *digest);
  }
  return repeat;
}

// Topics that match no point leave before note_received, so received_ holds subscribed topics
// only. The digest is taken before the size and JSON checks, and the BAD values pushed for those
// failures do not carry the repeat mark.
void MqttInDriver::handle_message(std::string_view topic, std::string_view payload, std::uint64_t refused_bytes,
                                  bool retained) {
  if (!text::is_valid_utf8(topic)) return;
  std::vector<const MqttInPoint*> matching;
  for (const MqttInPoint& p : points_) {
    if (topic_matches(p.topic, topic)) matching.push_back(&p);
  }
  if (matching.empty()) return;
  const bool repeat = note_received(topic, refused_bytes == 0 ? std::optional(crypto::sha256(payload)) : std::nullopt,
                                    retained);
  // A payload read past arrives empty, so its size comes from refused_bytes. Such a packet has a
  // remaining length of at least 75780; less 65539 for the longest topic, its length field and the
  // packet id, that leaves 10241 payload bytes, which the check below catches.
  const std::uint64_t size = refused_bytes > 0 ? refused_bytes : payload.size();
  if (size > kMaxPayloadBytes) {
    BRENVO_LOG_WARN(kTarget)
        .field("device_id", device_id_)
        .field("topic", topic)
        .field("bytes", size)
        .msg("mqtt-in payload exceeds the 10240-byte limit; its points are reported BAD");
    for (const MqttInPoint* p : matching) {
      push(bad_value(p->point_id, fmt::format("payload of {} bytes exceeds the {}-byte limit", size,
                                              kMaxPayloadBytes), kOversizeFault));
    }
    return;
  }
  // A number past the float64 range is the fault of the points that read it, not of the others.
  const auto document = json::parse(payload, json::Overflow::infinite);
  if (!document) {
    const std::string message = fmt::format("payload json parse: {}", document.error().to_string());
    for (const MqttInPoint* p : matching) push(bad_value(p->point_id, message, kNotJsonFault));
    return;
  }
  // The payload is parsed once and each point extracts its own path from the same document, so a
  // failing path affects that point alone.
  for (const MqttInPoint* p : matching) {
    push(driver::http::extract_point(p->point_id, p->json_path, *document), repeat);
  }
}

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);
// How long the DISCONNECT of a stop may take to go out; the caller's own bound is the outer one.
constexpr auto kDisconnectLimit = std::chrono::seconds(3);

// The session's end at a stop: DISCONNECT when connected, then drive the client until it is
// written (the Disconnected event that follows) or the limit passes; a client not connected is
// only closed.
asio::awaitable<void> end_for_stop(mqtt::Client& client, MqttInDriver& driver) {
  driver.set_connected(false);
  // Also true when the posted handler already sent the DISCONNECT; the loop below then only waits
  // for it to go out.
  if (!driver.send_disconnect()) {
    client.abort();
    co_return;
  }
  // One fixed deadline for the whole loop, so messages still arriving, which are read and
  // discarded here, cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + kDisconnectLimit;
  for (;;) {
    std::optional<mqtt::Event> event = co_await client.next_event(until);
    if (!event) break;
    if (std::holds_alternative<mqtt::Disconnected>(*event)) break;
  }
  client.abort();
}

// The back-off before the next attempt, cut short by a stop.
asio::awaitable<void> back_off(MqttInDriver& driver, std::chrono::milliseconds delay) {
  // Which of the two finished first does not matter: the callers' loops check stopping() before
  // they try again.
  const std::size_t first = co_await async::first_of(async::sleep_for(delay), driver.stop_requested());
  (void)first;
}

// The division tests for overflow before multiplying. With a factor of 2 and a maximum of 60 s, 32
// s would become 64 s and is cut to 60 s; a factor of 0 counts as 1 and leaves the delay as it is.
void grow(ReconnectBackoff& b) {
  const auto doubled = b.current.count() > std::numeric_limits<std::int64_t>::max() / std::max<std::uint32_t>(b.factor, 1)
                           ? b.maximum
                           : b.current * std::max<std::uint32_t>(b.factor, 1);
  b.current = std::min(doubled, b.maximum);
}

// Checks the settings before any connection is tried; one invalid filter fails the whole device,
// not just its point.
Result<mqtt::Client> assemble(const asio::any_io_executor& executor, const MqttInDriver& driver,
                              const ConnectionSettings& settings) {
  if (settings.keep_alive_s > 65535) {
    return fail(ErrorKind::ConfigError,
                fmt::format("keep_alive {}s exceeds the u16 second limit (65535)", settings.keep_alive_s));
  }
  for (const MqttInPoint& p : driver.points()) {
    if (!valid_filter(p.topic)) {
      return fail(ErrorKind::MqttError, fmt::format("mqtt-in subscribe {}: invalid topic filter", p.topic));
    }
  }
  mqtt::ClientOptions options;
  options.host = settings.host;
  options.port = settings.port;
  options.client_id = settings.client_id;
  if (settings.username && settings.password) {
    options.username = settings.username;
    options.password = settings.password;
  }
  options.keep_alive = std::chrono::seconds(settings.keep_alive_s);
  options.clean_session = true;
  options.max_incoming_packet = kMaxIncomingPacket;
  return mqtt::Client::create(executor, std::move(options));
}

// Requests every subscription of the device; the first refusal is the session's error.
Result<void> subscribe_all(mqtt::Client& client, const MqttInDriver& driver) {
  // One request per point, even when points share a topic; serve_session counts acknowledgements
  // against the same number. Success here means requested only, as the broker's answers come later
  // as Subscribed events.
  for (const MqttInPoint& p : driver.points()) {
    auto mid = client.subscribe(p.topic, mqtt::Qos::at_least_once);
    if (!mid) return fail(ErrorKind::MqttError, fmt::format("mqtt-in subscribe {}: {}", p.topic, mid.error().message()));
  }
  return {};
}

// One session: connect, subscribe, serve events; on every failure back off on the session's own
// delay (never reset: a flapping broker is retried ever more slowly) and connect again.
asio::awaitable<void> serve_session(mqtt::Client& client, MqttInDriver& driver, ReconnectBackoff backoff) {
  const auto backoff_after = [&](const std::string& error) {
    driver.set_connected(false);
    BRENVO_LOG_WARN(kTarget)
        .field("device_id", driver.device_id())
        .field("error", error)
        .msg("mqtt-in eventloop error; backing off before next poll");
  };
  for (;;) {
    if (driver.stopping()) co_return;
    auto connected = co_await client.connect(kConnectLimit);
    std::optional<std::string> error;
    // A stop during the connect finds no connected client in its posted handler, so the DISCONNECT
    // has to be sent from here.
    if (driver.stopping()) {
      co_await end_for_stop(client, driver);
      co_return;
    }
    if (!connected) {
      error = connected.error().describe();
    } else if (auto subscribed = subscribe_all(client, driver); !subscribed) {
      error = subscribed.error().message();
      // The connection is still open at this point and must be closed before the next connect.
      client.abort();
    } else {
      driver.set_connected(true);
      BRENVO_LOG_INFO(kTarget)
          .field("device_id", driver.device_id())
          .field("topics", static_cast<std::uint64_t>(driver.points().size()))
          .msg("mqtt-in connected; subscriptions requested");
      std::size_t acknowledged = 0;
      while (!error) {
        // No deadline is needed to notice a stop: its DISCONNECT ends the connection and shows up
        // here as a Disconnected event.
        std::optional<mqtt::Event> event = co_await client.next_event(std::chrono::steady_clock::time_point::max());
        if (!event) continue;
        if (auto* m = std::get_if<mqtt::Message>(&*event)) {
          driver.handle_message(m->topic, m->payload, m->refused_bytes, m->retain);
        } else if (auto* d = std::get_if<mqtt::Disconnected>(&*event)) {
          // The DISCONNECT of a stop went out: the session ended cleanly.
          if (driver.stopping()) {
            driver.set_connected(false);
            client.abort();
            co_return;
          }
          error = d->error.describe();
        } else if (auto* s = std::get_if<mqtt::Subscribed>(&*event)) {
          // 0x80 is the SUBACK failure code. The session goes on with the other topics, but the
          // refused one is not counted, so the line about acknowledged subscriptions is not
          // logged.
          if (std::find(s->granted_qos.begin(), s->granted_qos.end(), 0x80) != s->granted_qos.end()) {
            BRENVO_LOG_WARN(kTarget)
                .field("device_id", driver.device_id())
                .msg("mqtt-in subscription refused by the broker (check its access rules)");
          } else if (++acknowledged == driver.points().size()) {
            BRENVO_LOG_INFO(kTarget)
                .field("device_id", driver.device_id())
                .msg("mqtt-in subscriptions acknowledged");
          }
        }
      }
    }
    // error is set on every path to this line: the connect failed, subscribing failed, or the
    // event loop ended, which it does only with an error.
    backoff_after(*error);
    co_await back_off(driver, backoff.current);
    // Grown after the wait, so the first retry uses the initial delay.
    grow(backoff);
  }
}

// Runs one assembled client's sessions with the client known to end_session.
asio::awaitable<void> run_client(mqtt::Client& client, MqttInDriver& driver, ReconnectBackoff backoff) {
  driver.set_client(&client);
  try {
    co_await serve_session(client, driver, backoff);
  } catch (...) {
    // The client lives in the caller's frame and the driver can outlive it; a pointer left behind
    // would dangle in a later send_disconnect.
    driver.set_client(nullptr);
    throw;
  }
  driver.set_client(nullptr);
}

}  // namespace

asio::awaitable<void> event_loop_task(std::shared_ptr<MqttInDriver> driver, ConnectionSettings settings,
                                      ReconnectBackoff backoff) {
  const auto executor = co_await asio::this_coro::executor;
  // Must come before the first stopping() check; the other way round, a stop between the two would
  // find no executor and go unnoticed by the task.
  driver->attach(executor);
  while (!driver->stopping()) {
    auto client = assemble(executor, *driver, settings);
    if (!client) {
      driver->set_connected(false);
      BRENVO_LOG_WARN(kTarget)
          .field("device_id", driver->device_id())
          .field("error", client.error().message())
          .msg("mqtt-in session assembly failed; backing off before retry");
      co_await back_off(*driver, backoff.current);
      grow(backoff);
      continue;
    }
    // Returns only once the driver is stopping, so the loop then ends. The session grows its own
    // copy of the delay.
    co_await run_client(*client, *driver, backoff);
  }
}

southbound::MqttSubscriberLauncher launcher() {
  return [](const asio::any_io_executor& executor, const std::string& device_id,
            const southbound::MqttInDevicePlan& plan, std::size_t capacity, ReconnectBackoff backoff,
            const southbound::MqttSourceChannel* earlier) -> southbound::MqttSubscriberStart {
    std::vector<MqttInPoint> points;
    points.reserve(plan.subscriptions.size());
    for (const auto& s : plan.subscriptions) points.push_back({s.topic, s.json_path, s.point_id});
    auto driver = std::make_shared<MqttInDriver>(device_id, capacity, std::move(points));
    // The cast gives null both when there is no earlier channel and when it is of another type.
    // The digests must be in place before the spawn below, or the first retained messages would
    // count as new readings.
    if (const auto* before = dynamic_cast<const MqttInDriver*>(earlier)) driver->take_received(*before);
    ConnectionSettings settings{plan.host, plan.port, plan.client_id, plan.username, plan.password,
                                static_cast<std::uint64_t>(plan.keep_alive.count())};
    async::TaskHandle task = async::spawn(executor, event_loop_task(driver, std::move(settings), backoff),
                                          async::OnDrop::abort);
    return {driver, std::move(task)};
  };
}

}  // namespace brenvo::driver::mqtt_in
