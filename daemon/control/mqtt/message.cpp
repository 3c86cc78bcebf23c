// One inbound control message: from the received PUBLISH to the control service and the
// acknowledgement, with an observation of every decision.
#include <optional>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/control/mqtt/inbound.hpp"
#include "daemon/control/mqtt/log_target.hpp"
#include "daemon/control/mqtt/store.hpp"
#include "daemon/control/writes/model.hpp"
#include "daemon/control/writes/outcome.hpp"
#include "daemon/control/writes/service.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::control_mqtt {

namespace {

// The topic as text: invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const text::Decoded d = text::decode_utf8(bytes, pos);
    text::append_utf8(out, d.scalar);
    pos += d.length;
  }
  return out;
}

struct Decision {
  std::string status;
  std::string detail;
};

}  // namespace

boost::asio::awaitable<void> handle_message(const InboundContext& context,
                                            const std::shared_ptr<ControlMqttStore>& store,
                                            const std::shared_ptr<ctrl::ControlPlane>& control,
                                            const mqtt::Message& message) {
  if (message.payload.empty()) co_return;
  const std::string topic = lossy_utf8(message.topic);
  const std::uint64_t at_ns = context.clock ? context.clock() : system_now_ns();
  if (!topic_matches(topic, context.topic)) {
    BRENVO_LOG_DEBUG(kTarget).field("topic", topic).msg("control mqtt: topic does not match subscription; ignored");
    co_return;
  }
  // MQTT 3.1.1 sets the flag on delivery only for a message sent because of a new subscription;
  // one published while connected arrives without it, even when published retained.
  if (message.retain) {
    BRENVO_LOG_INFO(kTarget)
        .field("topic", topic)
        .msg("control mqtt: retained message not carried out (handed over by the broker on subscribing)");
    co_await record_observation(store, topic, std::string(kRetainedStatus), std::string(kRetainedDetail), at_ns);
    co_return;
  }

  std::optional<Decision> refusal;
  std::optional<ctrl::IssueRequest> request;
  std::string key;
  auto parsed = json::parse(message.payload);
  if (!parsed) {
    refusal = Decision{"bad_request", fmt::format("malformed JSON: {}", parsed.error().to_string())};
  } else if (!context.token.empty() && !token_matches(offered_token(*parsed), context.token)) {
    BRENVO_LOG_WARN(kTarget).field("topic", topic).msg("control mqtt: inbound message rejected (token mismatch); not dispatched");
    refusal = Decision{"auth_failed", "inbound token does not match configured token"};
  } else {
    remove_token(*parsed);
    auto raw = record::decode<ctrl::RawIssueRequest>(*parsed);
    if (!raw) {
      refusal = Decision{"bad_request", fmt::format("request body: {}", raw.error().to_string())};
    } else {
      if (raw->idempotency_key && !text::is_blank(*raw->idempotency_key)) {
        key = *raw->idempotency_key;
      } else {
        key = default_idempotency_key(at_ns, message.payload);
        raw->idempotency_key = key;
      }
      auto valid = ctrl::parse_issue_request(*raw);
      if (!valid) {
        refusal = Decision{"bad_request", std::move(valid.error())};
      } else if (!mqtt_key_usable(key)) {
        // The key becomes a level of the acknowledgement topic: refused before anything is written.
        refusal = Decision{"bad_request", std::string(kBadMqttKey)};
      } else if (!control) {
        refusal = Decision{"internal", "control registry not mounted"};
      } else {
        request = std::move(*valid);
      }
    }
  }

  if (refusal) {
    co_await record_observation(store, topic, std::move(refusal->status), std::move(refusal->detail), at_ns);
    co_return;
  }

  auto issued = co_await control->issue(std::move(*request), fmt::format("mqtt:{}", context.client_id));
  // The stop aborted the subscriber during the batch, which the control service recorded all the
  // same: so is the message. The abort is kept, so the subscriber ends at its next await.
  const bool aborted =
      (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none;
  if (aborted) co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (!issued) {
    // The observation may not be storable either (brenvo.db locked or failing): the log keeps the
    // refusal visible, and the sender, seeing no acknowledgement, may send the key again.
    BRENVO_LOG_WARN(kTarget)
        .field("idempotency_key", key)
        .field("error", issued.error().to_string())
        .msg("control mqtt: inbound message not issued; not acknowledged");
    co_await record_observation(store, topic, std::string(ctrl::wire_name(issued.error().kind)),
                                std::move(issued.error().message), at_ns);
    if (aborted) co_await boost::asio::this_coro::throw_if_cancelled(true);
    co_return;
  }
  const std::string ack_topic = fmt::format("{}/ack/{}", context.topic, key);
  if (auto sent = publish_ack(context.publisher, ack_topic, json::dump(ctrl::to_json(*issued))); !sent) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", sent.error())
        .field("topic", ack_topic)
        .msg("control mqtt: ack publish failed; dispatch already accepted");
  }
  co_await record_observation(store, topic, "ok", "accepted", at_ns);
  if (aborted) co_await boost::asio::this_coro::throw_if_cancelled(true);
}

}  // namespace brenvo::control_mqtt
