// Control writes to MQTT devices against the real mosquitto broker (QoS 0, 1, 2 reach a
// subscriber) and against peers that never answer the handshake or never acknowledge.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/common/mqtt/client.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/unit/southbound_handler/support.hpp"

namespace brenvo::southbound::test {
namespace {

using namespace std::chrono_literals;
using Custom = std::map<std::string, std::string>;

// Builds a handler for one MQTT device "m", sends values through write_points and checks both the
// returned result and what the peer saw. The peer is a real broker with a subscriber, a fake one
// that stops answering at a chosen step, or a closed port. Test coroutines and writes share one
// executor, so waiting is done by suspending on timers and never by blocking. The session test
// drives its own io_context instead, to decide exactly when the strand may run.
std::shared_ptr<SouthboundHandler> mqtt_device(std::uint16_t port, Custom custom) {
  config::GatewayConfig cfg;
  cfg.devices = {device("m", fmt::format("127.0.0.1:{}", port), std::move(custom))};
  cfg.points = {point("m", "plant/line1/set", "mqtt")};
  return SouthboundHandler::create(build_device_plans(cfg));
}

// The topic travels in the address tag and the payload as its raw characters, so "42" is sent as
// two text bytes, not as a number.
driver::WritePoint topic_write(std::string topic, std::string payload) {
  driver::WritePoint p;
  p.address.tag = std::move(topic);
  p.value.assign(payload.begin(), payload.end());
  return p;
}

// Suspends only the calling coroutine. A blocking sleep would hold up the executor and with it the
// write being waited for.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

class MqttWrite : public ::testing::TestWithParam<int> {};

TEST_P(MqttWrite, ReachesASubscriberAtEveryQos) {
  const int qos = GetParam();
  brenvo::test::MosquittoBroker broker;
  // The writer's id differs from "watcher", since a broker disconnects the earlier client when a
  // second one arrives with the same id.
  auto h = mqtt_device(broker.port(), Custom{{"qos", std::to_string(qos)}, {"client_id", "src"}});
  run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    mqtt::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = broker.port();
    o.client_id = "watcher";
    auto created = mqtt::Client::create(ex, o);
    CO_ASSERT(created.has_value(), created.error().to_string());
    mqtt::Client watcher = std::move(*created);
    const auto up = co_await watcher.connect(5000ms);
    CO_ASSERT(up.has_value(), up.error().describe());
    // A broker delivers at the lower of the publish and subscription QoS. Subscribing at 2
    // therefore lets 0, 1 and 2 through unchanged; at 1, the QoS 2 case would arrive as 1.
    const auto sub = watcher.subscribe("plant/line1/set", mqtt::Qos::exactly_once);
    CO_ASSERT(sub.has_value(), sub.error().to_string());
    // The write must wait for the SUBACK: a message that is not retained and is published before
    // the subscription exists never reaches the watcher.
    for (;;) {
      const auto e = co_await watcher.next_event(5000ms);
      CO_ASSERT(e.has_value(), "no SUBACK");
      if (std::holds_alternative<mqtt::Subscribed>(*e)) break;
    }

    // The optional tells whether the write has finished, the Result inside it whether it
    // succeeded. The spawned coroutine refers to this variable, which has to outlive it.
    std::optional<Result<std::vector<PointWriteResult>>> outcome;
    // Spawned rather than awaited, so that the watcher goes on handling its events while the write
    // waits for its acknowledgement.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          outcome = co_await write_points(*h, "m", topic_write("plant/line1/set", "42"));
        },
        asio::detached);

    std::optional<mqtt::Message> received;
    // One deadline covers the whole loop; a fresh timeout per event would let unrelated events
    // prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (!received) {
      const auto e = co_await watcher.next_event(deadline);
      CO_ASSERT(e.has_value(), "the written value never reached the subscriber");
      if (const auto* m = std::get_if<mqtt::Message>(&*e)) received = *m;
    }
    // The subscriber can get the message before the writer has its acknowledgement, so the outcome
    // gets up to about 5 s more (500 x 10 ms).
    for (int i = 0; i < 500 && !outcome; ++i) co_await sleep(10ms);
    CO_ASSERT(outcome.has_value(), "the write did not complete");
    CO_ASSERT(outcome->has_value(), outcome->error().to_string());
    EXPECT_EQ(**outcome, (std::vector<PointWriteResult>{{"ok", true}}));
    EXPECT_EQ(received->payload, "42");
    EXPECT_EQ(static_cast<int>(received->qos), qos);
    watcher.abort();
  });
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttWrite, ::testing::Values(0, 1, 2));

// Each write opens its own connection; a broker that saw one client id twice would drop the
// earlier connection while its write still waits for the acknowledgement.
TEST(MqttWriteConcurrency, WritesToOneDeviceAtTheSameTimeAllComplete) {
  brenvo::test::MosquittoBroker broker;
  // QoS 2 has the longest exchange, which keeps the connections open together. No client_id is
  // set, so the ids are left to the handler.
  auto h = mqtt_device(broker.port(), Custom{{"qos", "2"}});
  constexpr int kWrites = 6;
  run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Sized up front, so each coroutine writes to its own slot and no reallocation moves the slots
    // under a running write.
    std::vector<std::optional<Result<std::vector<PointWriteResult>>>> outcomes(kWrites);
    for (int i = 0; i < kWrites; ++i) {
      // The index is captured by value because the loop variable has moved on, or is gone, when
      // the coroutine runs.
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            outcomes[i] = co_await write_points(*h, "m", topic_write("plant/line1/set", std::to_string(i)));
          },
          asio::detached);
    }
    // Tests for completion only; a failed write also counts as done and is reported by the loop
    // further down.
    const auto done = [&] {
      return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
    };
    for (int i = 0; i < 1500 && !done(); ++i) co_await sleep(10ms);
    CO_ASSERT(done(), "the writes did not complete");
    for (const auto& o : outcomes) {
      CO_ASSERT(o->has_value(), o->error().to_string());
      EXPECT_EQ(**o, (std::vector<PointWriteResult>{{"ok", true}}));
    }
  });
}

struct SilentCase {
  std::string name;
  std::optional<std::uint8_t> connack;  // the fake peer's CONNACK, or silence from the start
  int qos;
  std::string error;  // empty: the write succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SilentCase; failures then show the case name instead of raw bytes.
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentBroker : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentBroker, MissingAnswersEndInTheirTimeOutTexts) {
  const SilentCase& c = GetParam();
  brenvo::test::FakeBroker peer(c.connack);
  auto h = mqtt_device(peer.port(), Custom{{"qos", std::to_string(c.qos)}});
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await write_points(*h, "m", topic_write("plant/line1/set", "1"));
    // QoS 0 has no acknowledgement in MQTT, so a peer silent after its CONNACK still gives
    // success: the message was sent, not confirmed.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      CO_ASSERT(!r.has_value(), "write to a silent broker succeeded");
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  });
  // Shows that the peer was really reached, so the expected error did not come from a failed
  // connect.
  EXPECT_GE(peer.connections(), 1u);
}

// A missing CONNACK is a NetworkError, a missing PUBACK or PUBCOMP a ProtocolError. CONNACK code 0
// accepts the connection, while 5 refuses it as not authorized and ends the write without an
// acknowledgement wait.
INSTANTIATE_TEST_SUITE_P(
    Peers, SilentBroker,
    ::testing::Values(
        SilentCase{"NoConnack", std::nullopt, 1, "NetworkError: mqtt broker handshake timed out after 3s"},
        SilentCase{"NoPuback", 0, 1, "ProtocolError: mqtt publish ack timed out after 3s (qos AtLeastOnce)"},
        SilentCase{"NoPubcomp", 0, 2, "ProtocolError: mqtt publish ack timed out after 3s (qos ExactlyOnce)"},
        SilentCase{"QosZeroNeedsNoAck", 0, 0, ""},
        SilentCase{"Refused", 5, 1, "ProtocolError: mqtt broker refused the connection: connack NotAuthorized"}),
    [](const auto& info) { return info.param.name; });

// A batch's broker session dropped without its goodbye (a batch the stop aborted) is ended on its
// own strand, never wherever its last reference goes: the client takes no locks of its own. Here
// the last reference goes outside the runtime's threads altogether.
TEST(MqttWriteSession, DroppedWithoutFinishIsEndedOnItsStrand) {
  brenvo::test::FakeBroker broker(std::uint8_t{0});
  asio::io_context io;
  MqttPublishJob job;
  job.host = "127.0.0.1";
  job.port = broker.port();
  job.client_id = "session";
  std::optional<Result<std::shared_ptr<MqttWriteSession>>> opened;
  asio::co_spawn(io, MqttWriteSession::open(job),
                 [&](std::exception_ptr e, Result<std::shared_ptr<MqttWriteSession>> r) {
                   if (e) std::rethrow_exception(e);
                   opened = std::move(r);
                 });
  // This limit of 20 s is shared by the opening and by the closing loop below. Running one handler
  // at a time returns control as soon as the session is open.
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (!opened && std::chrono::steady_clock::now() < bound) io.run_one_for(10ms);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened) << opened->error().to_string();
  std::shared_ptr<MqttWriteSession> session = std::move(**opened);
  // Clears the emptied result, leaving the local pointer as the test's one reference to the
  // session.
  opened.reset();

  // The io_context is not running here, so work handed to the strand stays pending and the broker
  // must still see an open connection.
  session.reset();
  broker.look_again();
  EXPECT_EQ(broker.closed(), 0u) << "the client was ended off its strand";

  // A context that ran out of work is stopped, and run_for would return at once without this call.
  io.restart();
  while (broker.closed() == 0 && std::chrono::steady_clock::now() < bound) {
    io.run_for(10ms);
    broker.look_again();
  }
  EXPECT_EQ(broker.closed(), 1u) << "the session was ended on its strand";
}

TEST(MqttWriteFailure, UnreachableBrokerFailsTheCall) {
  // The broker address is a local port with no listener, so the failure comes from the connect
  // itself, before any MQTT handshake.
  const std::uint16_t port = brenvo::test::free_port();
  auto h = mqtt_device(port, Custom{});
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await write_points(*h, "m", topic_write("plant/line1/set", "1"));
    CO_ASSERT(!r.has_value(), "write to a closed port succeeded");
    // Only the prefix is compared, because the system's reason follows it and its wording varies.
    EXPECT_TRUE(r.error().to_string().starts_with("NetworkError: mqtt broker connection failed: "))
        << r.error().to_string();
  });
}

}  // namespace
}  // namespace brenvo::southbound::test
