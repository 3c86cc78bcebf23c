// Helpers of the MQTT control subscriber's message path.
#include "daemon/control/mqtt/inbound.hpp"

#include <chrono>

#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/control/mqtt/store.hpp"

namespace brenvo::control_mqtt {

// Supports the handling of one control message: matches its topic, reads and strips the token in
// its JSON body, derives a key from time and payload, publishes an acknowledgement and records
// what was observed. The token has to be read before remove_token, which erases every copy of it.
// A failed publish comes back as an error naming the topic, whereas a failed record is dropped.
Result<void> publish_ack(const AckPublisher& publisher, std::string_view topic, std::string_view payload) {
  if (!publisher.client) {
    return std::unexpected(DaemonError::mqtt(fmt::format("control mqtt ack `{}` failed: no client", topic)));
  }
  auto mid = publisher.client->publish(topic, payload, publisher.qos1 ? mqtt::Qos::at_least_once : mqtt::Qos::at_most_once,
                                       false);
  if (!mid) {
    return std::unexpected(
        DaemonError::mqtt(fmt::format("control mqtt ack `{}` failed: {}", topic, mid.error().message())));
  }
  return {};
}

std::uint64_t system_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 counts negative, which a plain cast would turn into a huge time.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

InboundContext inbound_context(std::string client_id, std::string_view topic, std::string token,
                               AckPublisher publisher) {
  InboundContext context;
  context.client_id = std::move(client_id);
  context.topic = std::string(without_trailing_slashes(topic));
  context.token = std::move(token);
  context.clock = system_now_ns;
  context.publisher = std::move(publisher);
  return context;
}

// With `a/b` subscribed, both `a/b` and `a/b//` match. `subscribed` must come already stripped, as
// inbound_context leaves it: `a/b/` there would match nothing.
bool topic_matches(std::string_view received, std::string_view subscribed) {
  return without_trailing_slashes(received) == subscribed;
}

std::string_view offered_token(const json::Node& value) {
  if (!value.is_object()) return {};
  const json::Node::Object& members = value.object();
  // Walks from the back so that the last of duplicate members counts; if that one is not a string
  // the result is empty, with no fallback to an earlier one.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first != "token") continue;
    if (!it->second.is_string()) return {};
    return it->second.string();
  }
  return {};
}

void remove_token(json::Node& value) {
  if (!value.is_object()) return;
  auto& members = std::get<json::Node::Object>(value.value);
  // Counting down keeps the indexes still to visit valid after an erase. key_ends runs parallel to
  // the members, so the same position goes from both.
  for (std::size_t i = members.size(); i-- > 0;) {
    if (members[i].first != "token") continue;
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < value.key_ends.size()) value.key_ends.erase(value.key_ends.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool token_matches(std::string_view offered, std::string_view configured) {
  return crypto::constant_time_equal(offered, configured);
}

std::string default_idempotency_key(std::uint64_t message_ns, std::string_view payload) {
  const auto digest = crypto::sha256(payload);
  // Whole seconds only: 1'999'999'999 ns gives `mqtt:1:` and 2'000'000'000 gives `mqtt:2:`, so
  // equal payloads share a key only within the same clock second.
  std::string key = fmt::format("mqtt:{}:", message_ns / 1'000'000'000ULL);
  key.reserve(key.size() + 2 * digest.size());
  for (const std::uint8_t b : digest) fmt::format_to(std::back_inserter(key), "{:02x}", b);
  return key;
}

bool mqtt_key_usable(std::string_view key) {
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return key.size() <= kMaxMqttKeyBytes && key.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

namespace {

// Owns its texts and shares the store, so nothing it reads can go away while it runs on another
// thread.
struct RecordInbound {
  std::shared_ptr<ControlMqttStore> store;
  std::string topic;
  std::string status;
  std::string detail;
  std::uint64_t at_ns;
  void operator()() const { store->record_inbound(topic, status, detail, at_ns); }
};

}  // namespace

boost::asio::awaitable<void> record_observation(std::shared_ptr<ControlMqttStore> store, std::string topic,
                                                std::string status, std::string detail, std::uint64_t at_ns) {
  RecordInbound job{std::move(store), std::move(topic), std::move(status), std::move(detail), at_ns};
  auto done = co_await async::spawn_blocking(std::move(job),
                                             async::JoinFailure::task(ErrorKind::StorageError, "control mqtt record"));
  (void)done;
}

}  // namespace brenvo::control_mqtt
