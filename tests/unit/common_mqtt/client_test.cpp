// The MQTT client against the real mosquitto broker and a fake broker that stays silent.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "daemon/common/mqtt/client.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/unit/common_mqtt/async_test_support.hpp"

namespace brenvo::mqtt {
namespace {

using namespace test_support;
using brenvo::test::FakeBroker;
using brenvo::test::MosquittoBroker;

// Turns a connect result into text for failure messages. The error is read only when there is no
// value, since reading it from a successful result is undefined behaviour. The kind is printed as
// its enum number, because the enum has no text form here.
std::string show(const std::expected<void, LinkError>& r) {
  return r ? std::string("connected")
           : fmt::format("kind {} code {}: {}", static_cast<int>(r.error().kind), r.error().connack_code,
                         r.error().detail);
}

// Each case starts from accepted options and breaks just one of them, so the expected message can
// only come from that change. The io_context is never run, so create() has to refuse bad options
// by itself, before any asynchronous work.
TEST(MqttClientOptions, RefusesOptionsLibmosquittoCannotHonour) {
  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"empty host", [](ClientOptions& o) { o.host.clear(); }, "mqtt client: host must not be empty"},
      {"port 0", [](ClientOptions& o) { o.port = 0; }, "mqtt client: port must be in 1..=65535"},
      {"empty client id", [](ClientOptions& o) { o.client_id.clear(); },
       "mqtt client: client_id must not be empty"},
      {"password alone", [](ClientOptions& o) { o.password = "p"; },
       "mqtt client: a password needs a username"},
      {"keep-alive above u16", [](ClientOptions& o) { o.keep_alive = std::chrono::seconds(65536); },
       "keep_alive 65536s exceeds the u16 second limit (65535)"},
      {"no in-flight window", [](ClientOptions& o) { o.max_inflight = 0; },
       "mqtt client: max_inflight must be at least 1"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    // Built afresh for each case. Reusing one object would carry an earlier change along, and the
    // empty host would then hide the port check.
    ClientOptions o = local_options(1883, "opts");
    c.change(o);
    auto client = Client::create(io.get_executor(), o);
    // ASSERT rather than EXPECT: if create() accepted the options there would be no error to read
    // in the two checks below.
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().kind(), ErrorKind::ConfigError) << c.name;
    EXPECT_EQ(client.error().message(), c.message) << c.name;
  }
  // The accepted side of the same limits: 65535 is the largest value a u16 holds, one below the
  // 65536 refused above, and a username without a password is allowed although a password without
  // a username is not.
  ClientOptions o = local_options(1883, "opts");
  o.keep_alive = std::chrono::seconds(65535);
  o.username = "only-a-name";
  EXPECT_TRUE(Client::create(io.get_executor(), o))
      << "the largest keep-alive and a username alone are valid";
}

TEST(MqttClient, PublishesAtEachQosAndReportsCompletionPerPacketId) {
  MosquittoBroker broker;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto sub = Client::create(ex, local_options(broker.port(), "qos-sub"));
    auto pub = Client::create(ex, local_options(broker.port(), "qos-pub"));
    CO_ASSERT(sub && pub, "create");
    auto c1 = co_await sub->connect(5s);
    CO_ASSERT(c1, show(c1));
    auto c2 = co_await pub->connect(5s);
    CO_ASSERT(c2, show(c2));
    EXPECT_TRUE(pub->connected());

    auto smid = sub->subscribe("qos/#", Qos::exactly_once);
    CO_ASSERT(smid, smid.error().to_string());
    // The SUBACK has to come before the first publish. The two clients use separate connections,
    // so the broker could otherwise handle the publish before the subscription exists, and a
    // message that is not retained would then reach nobody.
    auto suback = co_await wait_event(*sub, subscribed(*smid));
    CO_ASSERT(suback, "no SUBACK");
    // One filter gives one granted value, and 2 is exactly_once. A broker delivers at the lower of
    // the publish and subscription QoS, so only a grant of 2 lets the loop below expect each
    // message to arrive at the QoS it was sent with.
    EXPECT_EQ(std::get<Subscribed>(*suback).granted_qos, std::vector<int>{2});

    // Each QoS completes through its own acknowledgement (none for QoS 0) and arrives intact,
    // binary bytes included.
    for (const Qos qos : {Qos::at_most_once, Qos::at_least_once, Qos::exactly_once}) {
      const int q = static_cast<int>(qos);
      const std::string topic = fmt::format("qos/{}", q);
      // The length 3 is needed: without it the literal would end at its leading zero byte and
      // nothing would be appended. For QoS 0 the payload is the 9 characters of payload-0 plus 3
      // bytes, 12 in all.
      const std::string payload = fmt::format("payload-{}", q) + std::string("\0\xff\x01", 3);
      auto mid = pub->publish(topic, payload, qos, false);
      CO_ASSERT(mid, mid.error().to_string());
      auto done = co_await wait_event(*pub, published(*mid));
      EXPECT_TRUE(done) << "no completion for QoS " << q;
      auto got = co_await wait_event(*sub, message_on(topic));
      CO_ASSERT(got, fmt::format("QoS {} message not received", q));
      const auto& m = std::get<Message>(*got);
      EXPECT_EQ(m.payload, payload);
      EXPECT_EQ(m.qos, qos);
      EXPECT_FALSE(m.retain);
    }

    // Many publishes open at once: every packet id handed out is completed exactly once,
    // whatever the order. The window stays below mosquitto's receive maximum (20): beyond it
    // the broker acknowledges QoS 1 messages it then drops.
    auto bmid = sub->subscribe("burst/#", Qos::at_most_once);
    CO_ASSERT(bmid, bmid.error().to_string());
    auto bsuback = co_await wait_event(*sub, subscribed(*bmid));
    CO_ASSERT(bsuback, "no SUBACK");
    // The ids still waiting for completion. An id may be handed out again once it is completed, so
    // the two records below are multisets: comparing them also compares how often each id
    // occurred, which plain sets would lose.
    std::set<std::uint16_t> open;
    std::multiset<std::uint16_t> handed, completed;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Runs until all 60 are sent and none is open. It publishes while fewer than 16 are open and
    // otherwise waits for an event, so each completion makes room for one more publish. Once i is
    // 60 it only drains what is left.
    for (int i = 0; i < 60 || !open.empty();) {
      if (i < 60 && open.size() < 16) {
        auto mid = pub->publish("burst/x", std::to_string(i),
                                i % 2 == 0 ? Qos::at_least_once : Qos::exactly_once, false);
        CO_ASSERT(mid, mid.error().to_string());
        // insert() reports false when the id is already in the set. Two open publishes sharing an
        // id could not be told apart by their completions.
        CO_ASSERT(open.insert(*mid).second, "a packet id still open was handed out again");
        handed.insert(*mid);
        ++i;
        continue;
      }
      // The deadline is a fixed point in time set before the loop, so the whole burst shares 10
      // seconds instead of getting 10 more with every event.
      auto e = co_await pub->next_event(deadline);
      CO_ASSERT(e, fmt::format("{} publishes never completed", open.size()));
      if (const auto* p = std::get_if<Published>(&*e)) {
        // erase() returns the number of ids removed: 1 for an open id, 0 for one already completed
        // or never handed out. A duplicate completion therefore fails here, and again in the
        // comparison after the loop.
        EXPECT_EQ(open.erase(p->mid), 1u) << "completion for packet id " << p->mid << " that was not open";
        completed.insert(p->mid);
      }
    }
    EXPECT_EQ(completed, handed);
    int received = 0;
    // A missing message ends the loop through an empty wait, and the count check below then shows
    // how many came. Stopping at the first gap avoids sitting through one timeout for each message
    // still missing.
    while (received < 60) {
      auto got = co_await wait_event(*sub, message_on("burst/x"));
      if (!got) break;
      ++received;
    }
    EXPECT_EQ(received, 60);
  });
}

TEST(MqttClient, RetainedMessageReachesALaterSubscriberWithItsFlag) {
  MosquittoBroker broker;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pub = Client::create(ex, local_options(broker.port(), "ret-pub"));
    CO_ASSERT(pub, "create");
    auto c = co_await pub->connect(5s);
    CO_ASSERT(c, show(c));
    auto mid = pub->publish("ret/a", "kept", Qos::at_least_once, true);
    CO_ASSERT(mid, mid.error().to_string());
    // Waiting for the PUBACK fixes the order: the broker has taken the message before the other
    // client subscribes. Otherwise it could arrive as a live message, which is forwarded with the
    // retain flag clear.
    auto puback = co_await wait_event(*pub, published(*mid));
    CO_ASSERT(puback, "no PUBACK");

    auto sub = Client::create(ex, local_options(broker.port(), "ret-sub"));
    CO_ASSERT(sub, "create");
    auto c2 = co_await sub->connect(5s);
    CO_ASSERT(c2, show(c2));
    CO_ASSERT(sub->subscribe("ret/#", Qos::at_least_once), "subscribe");
    auto got = co_await wait_event(*sub, message_on("ret/a"));
    CO_ASSERT(got, "retained message not received");
    // The broker sets the flag because it sends the stored message in answer to a new
    // subscription. The QoS test above covers the opposite case, where the subscription is older
    // than the publish and the flag is clear.
    EXPECT_TRUE(std::get<Message>(*got).retain);
    EXPECT_EQ(std::get<Message>(*got).payload, "kept");
  });
}

TEST(MqttClient, APublishOverTheLimitIsReadPastAcknowledgedAndTheSessionGoesOn) {
  MosquittoBroker broker;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A session the broker keeps: a message left unacknowledged would come again after a reconnect.
    ClientOptions capped = local_options(broker.port(), "cap-sub");
    // The limit applies to this subscriber only. The publisher keeps its own options and has to be
    // able to send the 300000 byte message.
    capped.max_incoming_packet = 1000;
    capped.clean_session = false;
    auto sub = Client::create(ex, capped);
    CO_ASSERT(sub, "create");
    auto c = co_await sub->connect(5s);
    CO_ASSERT(c, show(c));
    auto sid = sub->subscribe("cap/#", Qos::at_least_once);
    CO_ASSERT(sid, "subscribe");
    auto suback = co_await wait_event(*sub, subscribed(*sid));
    CO_ASSERT(suback, "no SUBACK");

    auto pub = Client::create(ex, local_options(broker.port(), "cap-pub"));
    CO_ASSERT(pub, "create");
    auto c2 = co_await pub->connect(5s);
    CO_ASSERT(c2, show(c2));
    // Packets just under the limit, one far over it (read in several chunks), and more after it.
    std::vector<std::size_t> expected;
    // Publishes a payload of the given size and gives back its packet id, or nothing if the client
    // refused it. Only cap/a sizes go into the expected list, because the cap/b message should
    // show up as refused and not as a normal payload.
    const auto publish = [&](std::string_view topic, std::size_t size) -> std::optional<std::uint16_t> {
      auto mid = pub->publish(topic, std::string(size, 'a'), Qos::at_least_once, false);
      if (!mid) return std::nullopt;
      if (topic == "cap/a") expected.push_back(size);
      return *mid;
    };
    // The largest payload here is 919 bytes. With 3 bytes of fixed header, 2 + 5 for the topic and
    // 2 for the packet id, that makes a PUBLISH of 931 bytes, still under 1000. Each size differs
    // from the others, so a lost, repeated or reordered message changes the list.
    for (std::size_t i = 0; i < 20; ++i) CO_ASSERT(publish("cap/a", 900 + i), "publish");
    CO_ASSERT(publish("cap/b", 300000), "publish");
    std::optional<std::uint16_t> last;
    for (std::size_t i = 0; i < 3; ++i) last = publish("cap/a", 10 + i);
    CO_ASSERT(last, "publish");
    // This publish was written last on the same connection, so its PUBACK shows that the broker
    // has read all the earlier ones as well, the big one included.
    auto acked = co_await wait_event(*pub, published(*last));
    CO_ASSERT(acked, "no PUBACK");

    std::vector<std::size_t> sizes;
    std::optional<Message> refused;
    std::optional<LinkError> lost;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ends once all 23 normal messages are in (20 before the big one, 3 after), when the link is
    // lost, or when the shared deadline passes. The last three were published after the big
    // message, so getting them shows that the client found the next packet boundary after skipping
    // it.
    while (!lost && sizes.size() < expected.size()) {
      auto e = co_await sub->next_event(deadline);
      if (!e) break;
      if (auto* m = std::get_if<Message>(&*e)) {
        // A refused message comes as an ordinary Message event, and a non-zero refused_bytes is
        // what tells it apart. An owner that ignored this field would take it for an empty
        // payload.
        if (m->refused_bytes > 0) {
          refused = *m;
        } else {
          sizes.push_back(m->payload.size());
        }
      } else if (auto* d = std::get_if<Disconnected>(&*e)) {
        lost = d->error;
      }
    }
    CO_ASSERT(!lost, lost->describe());
    EXPECT_EQ(sizes, expected);
    CO_ASSERT(refused, "the big message was not reported");
    EXPECT_EQ(refused->topic, "cap/b");
    // The figure is the size of the payload alone, without topic and headers. The payload itself
    // is not handed over, as the next check shows.
    EXPECT_EQ(refused->refused_bytes, 300000U);
    EXPECT_TRUE(refused->payload.empty());

    // It was acknowledged: after a reconnect of the kept session the broker sends the next message
    // and nothing before it. (A SUBACK first: the broker has then read the acknowledgements sent
    // before, which a takeover by the reconnect could otherwise leave unread.)
    auto sync = sub->subscribe("cap/none", Qos::at_least_once);
    CO_ASSERT(sync, "subscribe");
    auto synced = co_await wait_event(*sub, subscribed(*sync));
    CO_ASSERT(synced, "no SUBACK");
    sub->disconnect();
    // Takes the Disconnected event off the stream before connecting again, so that the reading
    // loop further down starts with events of the new connection.
    co_await wait_event(*sub, is_disconnected);
    auto again = co_await sub->connect(5s);
    CO_ASSERT(again, show(again));
    auto marker = pub->publish("cap/a", "marker", Qos::at_least_once, false);
    CO_ASSERT(marker, marker.error().to_string());
    std::vector<std::string> after;
    // Records everything that arrives before the marker. A big message sent again would leave
    // "cap/b big" ahead of "cap/a marker" and fail the comparison below. The empty check comes
    // first because back() on an empty vector is undefined.
    while (after.empty() || after.back() != "cap/a marker") {
      auto e = co_await sub->next_event(std::chrono::steady_clock::now() + 10s);
      CO_ASSERT(e, "the marker did not arrive");
      if (auto* m = std::get_if<Message>(&*e)) after.push_back(m->topic + " " + (m->refused_bytes > 0 ? "big" : m->payload));
    }
    EXPECT_EQ(after, (std::vector<std::string>{"cap/a marker"}));
  });
}

TEST(MqttClient, RefusesWorkWhileNotConnectedAndReconnectsOnTheSameClient) {
  MosquittoBroker broker;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = Client::create(ex, local_options(broker.port(), "again"));
    CO_ASSERT(client, "create");
    auto before = client->publish("a/b", "x", Qos::at_least_once, false);
    CO_ASSERT(!before, "publish before connect accepted");
    EXPECT_EQ(before.error().to_string(), "MqttError: mqtt client: not connected");
    // subscribe() is held to the same rule as publish(): it fails at once instead of being kept
    // for a later connect.
    EXPECT_FALSE(client->subscribe("a/#", Qos::at_most_once));

    // Several rounds on one client show that a finished session leaves no state that blocks the
    // next connect, publish or disconnect.
    for (int round = 0; round < 3; ++round) {
      auto c = co_await client->connect(5s);
      CO_ASSERT(c, show(c));
      auto mid = client->publish("a/b", "x", Qos::at_least_once, false);
      CO_ASSERT(mid, mid.error().to_string());
      auto done = co_await wait_event(*client, published(*mid));
      EXPECT_TRUE(done) << "round " << round;

      client->disconnect();
      // connected() turns false as soon as disconnect() returns, while the Disconnected event
      // still has to be fetched from the stream. Its kind, requested, lets an owner tell its own
      // disconnect from a lost link.
      EXPECT_FALSE(client->connected());
      auto gone = co_await wait_event(*client, is_disconnected);
      CO_ASSERT(gone, "no Disconnected after disconnect()");
      EXPECT_EQ(std::get<Disconnected>(*gone).error.kind, LinkError::Kind::requested);
      // Even a QoS 0 publish, which needs no acknowledgement, is refused after the disconnect and
      // not queued.
      EXPECT_FALSE(client->publish("a/b", "x", Qos::at_most_once, false));
    }
    // Nothing is left to report once the connection is closed.
    auto stray = co_await client->next_event(200ms);
    EXPECT_FALSE(stray);
  });
}

TEST(MqttClient, InvalidTopicsAreRefusedByTheClient) {
  MosquittoBroker broker;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = Client::create(ex, local_options(broker.port(), "topics"));
    CO_ASSERT(client, "create");
    auto c = co_await client->connect(5s);
    CO_ASSERT(c, show(c));
    EXPECT_FALSE(client->publish("a/+/c", "x", Qos::at_most_once, false)) << "wildcard in a publish topic";
    EXPECT_FALSE(client->publish("", "x", Qos::at_most_once, false));
    // The explicit length keeps the zero byte inside the topic. Built from the bare literal, the
    // view would stop at "a", which is a valid topic, and the check would test nothing.
    EXPECT_FALSE(client->publish(std::string_view("a\0b", 3), "x", Qos::at_most_once, false));
    // In a filter, # must fill a whole level and be the last one: a/# is valid, a/b# is not.
    EXPECT_FALSE(client->subscribe("a/b#", Qos::at_most_once));
    EXPECT_FALSE(client->subscribe("", Qos::at_most_once));
    // The connection is unharmed.
    auto mid = client->publish("a/b", "x", Qos::at_least_once, false);
    CO_ASSERT(mid, mid.error().to_string());
    auto done = co_await wait_event(*client, published(*mid));
    EXPECT_TRUE(done);
  });
}

TEST(MqttClient, CredentialsAreCheckedByTheBroker) {
  brenvo::test::BrokerOptions options;
  options.users = {{"alice", "s3cret-pw"}};
  MosquittoBroker broker(options);
  struct Case {
    const char* name;
    std::optional<std::string> username, password;
    bool accepted;
  };
  const Case cases[] = {
      {"right password", "alice", "s3cret-pw", true},
      {"wrong password", "alice", "wrong-pw", false},
      {"unknown user", "mallory", "s3cret-pw", false},
      {"anonymous", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Lives outside the coroutine because the log hook holds a reference to it, and because the
    // lines are examined after the run has ended.
    std::vector<std::string> log;
    run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ClientOptions o = local_options(broker.port(), "cred");
      o.username = c.username;
      o.password = c.password;
      auto client = Client::create(ex, o);
      CO_ASSERT(client, "create");
      // Set before connect(), so that lines logged while the credentials are being sent are
      // captured too.
      client->set_log_hook([&](LogLevel, std::string_view line) { log.emplace_back(line); });
      auto r = co_await client->connect(5s);
      if (c.accepted) {
        EXPECT_TRUE(r) << c.name << ": " << show(r);
        // Leaves only the coroutine. The log checks after run_bounded still apply to the accepted
        // login.
        co_return;
      }
      CO_ASSERT(!r, c.name);
      EXPECT_EQ(r.error().kind, LinkError::Kind::refused) << c.name << ": " << show(r);
      // A wrong password, an unknown user and a missing login all give code 5, so the answer does
      // not tell a client which part was wrong.
      EXPECT_EQ(r.error().connack_code, 5) << c.name;
      EXPECT_EQ(connack_name(r.error().connack_code), "NotAuthorized");
      EXPECT_EQ(r.error().describe(), "connection refused: NotAuthorized");
      EXPECT_FALSE(client->connected());
      // The refusal leaves no stray event behind.
      auto stray = co_await client->next_event(200ms);
      EXPECT_FALSE(stray) << c.name;
    });
    // Without this check an empty log would let the password search below pass without having
    // looked at a single line.
    EXPECT_FALSE(log.empty()) << c.name << ": the log hook saw nothing";
    for (const auto& line : log) {
      EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << "password in a log line: " << line;
      EXPECT_EQ(line.find("wrong-pw"), std::string::npos) << "password in a log line: " << line;
    }
  }
}

TEST(MqttClient, ConnackRefusalsAreReportedWithTheirCode) {
  // 1 to 5 are the refusal codes of MQTT 3.1.1. Each gets its own broker and client, so no code
  // can be left over from the round before. Code 0 means accepted, which is why only its name is
  // checked, after the loop.
  for (int code = 1; code <= 5; ++code) {
    FakeBroker fake(static_cast<std::uint8_t>(code));
    run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = Client::create(ex, local_options(fake.port(), "refused"));
      CO_ASSERT(client, "create");
      auto r = co_await client->connect(3s);
      CO_ASSERT(!r, fmt::format("code {} accepted", code));
      EXPECT_EQ(r.error().kind, LinkError::Kind::refused) << show(r);
      EXPECT_EQ(r.error().connack_code, code);
      EXPECT_EQ(r.error().detail, connack_text(code));
    });
  }
  EXPECT_EQ(connack_name(0), "Success");
  EXPECT_EQ(connack_name(1), "RefusedProtocolVersion");
  EXPECT_EQ(connack_name(2), "BadClientId");
  EXPECT_EQ(connack_name(3), "ServiceUnavailable");
  EXPECT_EQ(connack_name(4), "BadUserNamePassword");
  EXPECT_EQ(connack_name(5), "NotAuthorized");
}

TEST(MqttClient, EventStreamReportsConnackAfterBeginConnect) {
  FakeBroker fake(std::uint8_t{3});
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = Client::create(ex, local_options(fake.port(), "events"));
    CO_ASSERT(client, "create");
    // Success here says only that the attempt has started. The broker's answer arrives later
    // through next_event(), whereas connect() waits for it and returns the refusal as its own
    // result.
    auto started = co_await client->begin_connect(3s);
    CO_ASSERT(started, show(started));
    auto first = co_await client->next_event(3s);
    CO_ASSERT(first && std::holds_alternative<Connected>(*first), "no Connected event");
    // A Connected event stands for a CONNACK, not for an accepted session: here it carries refusal
    // code 3. An owner using the event stream has to check the code, and a Disconnected with the
    // same code follows.
    EXPECT_EQ(std::get<Connected>(*first).code, 3);
    auto second = co_await client->next_event(3s);
    CO_ASSERT(second && is_disconnected(*second), "no Disconnected after the refusal");
    EXPECT_EQ(std::get<Disconnected>(*second).error.kind, LinkError::Kind::refused);
    EXPECT_EQ(std::get<Disconnected>(*second).error.connack_code, 3);
  });
}

TEST(MqttClient, ConnectIsBoundedWhenTheBrokerNeverAnswers) {
  FakeBroker silent;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = Client::create(ex, local_options(silent.port(), "silent"));
    CO_ASSERT(client, "create");
    auto r = co_await client->connect(400ms);
    CO_ASSERT(!r, "connected to a silent peer");
    EXPECT_EQ(r.error().kind, LinkError::Kind::timeout) << show(r);
    EXPECT_EQ(r.error().detail, "no CONNACK within 400ms");
    EXPECT_FALSE(client->connected());
    // Bytes at the broker show that the TCP connection was up and CONNECT was sent, so the timeout
    // really concerns the missing CONNACK.
    EXPECT_GT(silent.bytes_received(), 0u) << "CONNECT was never sent";
    // A second attempt works the same way on the same client.
    auto again = co_await client->connect(200ms);
    EXPECT_FALSE(again);
    // One connection for each attempt: the second connect() opened a new one and did not go on
    // waiting on the first.
    EXPECT_EQ(silent.connections(), 2u);
  });
}

TEST(MqttClient, ConnectToAClosedPortFailsWithTheSystemError) {
  const auto port = brenvo::test::free_port();
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = Client::create(ex, local_options(port, "closed"));
    CO_ASSERT(client, "create");
    auto r = co_await client->connect(3s);
    CO_ASSERT(!r, "connected to a closed port");
    // The system turned the connection down before any MQTT was spoken, so the kind is io. The
    // kind refused is for a broker that answers with a CONNACK code.
    EXPECT_EQ(r.error().kind, LinkError::Kind::io) << show(r);
    EXPECT_EQ(r.error().detail, "Connection refused");
  });
}

TEST(MqttClient, QosZeroCompletesWithoutTheBrokerWhileQosOneWaitsForPuback) {
  FakeBroker never_acks(std::uint8_t{0});
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = Client::create(ex, local_options(never_acks.port(), "noack"));
    CO_ASSERT(client, "create");
    auto c = co_await client->connect(3s);
    CO_ASSERT(c, show(c));
    // Sent before the QoS 0 publish, so the later completion also shows that an unacknowledged
    // message does not hold up the ones behind it.
    auto q1 = client->publish("dev/w", "1", Qos::at_least_once, false);
    auto q0 = client->publish("dev/w", "0", Qos::at_most_once, false);
    CO_ASSERT(q1 && q0, "publish");
    std::vector<std::uint16_t> done;
    const auto deadline = std::chrono::steady_clock::now() + 700ms;
    // next_event() gives nothing once the deadline passes, which ends the loop. The test therefore
    // listens for the full 700 ms unless the wait fails, long enough for a wrong QoS 1 completion
    // to show.
    while (auto e = co_await client->next_event(deadline)) {
      if (const auto* p = std::get_if<Published>(&*e)) done.push_back(p->mid);
    }
    EXPECT_EQ(done, std::vector<std::uint16_t>{*q0}) << "only the QoS 0 publish may complete";
  });
}

// Waits until the broker has read `bytes` in all (what the client wrote is on its way already).
asio::awaitable<bool> has_read(const FakeBroker& broker, std::size_t bytes) {
  // At most 500 polls of 10 ms, about 5 seconds. Waiting on a timer suspends the coroutine and
  // leaves the executor free for other work. The count is compared once more on return, so bytes
  // arriving during the last pause still count.
  for (int i = 0; i < 500 && broker.bytes_received() < bytes; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return broker.bytes_received() >= bytes;
}

// An owner that sends its unacknowledged messages again itself drops the client's copies: after
// the next connect the client sends only what it is given anew, not the forgotten message first.
TEST(MqttClient, ForgottenMessagesAreNotSentAgainAfterTheReconnect) {
  FakeBroker never_acks(std::uint8_t{0});
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = Client::create(ex, local_options(never_acks.port(), "forget"));
    CO_ASSERT(client, "create");
    auto c = co_await client->connect(3s);
    CO_ASSERT(c, show(c));
    // Nothing but CONNECT has been sent at this point, so this is its size. The second connect
    // uses the same options and sends the same number of bytes, hence the 2 * connect in the sums
    // below.
    const std::size_t connect = never_acks.bytes_received();
    CO_ASSERT(client->publish("dev/f", "unacknowledged", Qos::at_least_once, false), "publish");
    // PUBLISH: fixed header 2, topic 2 + 5, packet id 2, payload 14.
    constexpr std::size_t kFirst = 25;
    // The first publish has to be counted before it is forgotten. If the connection ended with
    // part of it unread, the exact total at the end would not hold.
    const bool first_in = co_await has_read(never_acks, connect + kFirst);
    CO_ASSERT(first_in, "the first publish never reached the broker");

    // Forgetting also ends the connection, as the next check shows, so the owner has to connect
    // again before it can publish.
    CO_ASSERT(client->forget_unacknowledged(), "forget");
    EXPECT_FALSE(client->connected());
    auto again = co_await client->connect(3s);
    CO_ASSERT(again, show(again));
    CO_ASSERT(client->publish("dev/f", "m", Qos::at_least_once, false), "publish the marker");
    // Fixed header 2, topic 2 + 5, packet id 2, payload 1.
    constexpr std::size_t kMarker = 12;
    // A copy of the first would have gone out right after the CONNACK, before the marker.
    const bool marker_in = co_await has_read(never_acks, 2 * connect + kFirst + kMarker);
    CO_ASSERT(marker_in, "the marker never reached the broker");
    // Beyond the two CONNECTs the broker should have read 25 + 12 = 37 bytes. A second copy of the
    // first message would add 25 and make it 62. The wait above only asks for at least the
    // expected number, so the exact comparison is what catches the extra bytes.
    EXPECT_EQ(never_acks.bytes_received(), 2 * connect + kFirst + kMarker) << "the forgotten message was sent again";
  });
}

TEST(MqttClient, KeepAliveDetectsABrokerThatStoppedAnswering) {
  FakeBroker mute(std::uint8_t{0});
  // This run gets its own limit of 25 s, because connecting may take 3 s and the wait for the dead
  // link up to 15 s, 18 s together.
  run_bounded(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        ClientOptions o = local_options(mute.port(), "keepalive");
        o.keep_alive = std::chrono::seconds(1);  // sent as libmosquitto's smallest, 5 s
        auto client = Client::create(ex, o);
        CO_ASSERT(client, "create");
        auto c = co_await client->connect(3s);
        CO_ASSERT(c, show(c));
        const auto connect_bytes = mute.bytes_received();
        // With an interval of 5 s the client first stays idle that long before its PINGREQ, then
        // waits about as long for the reply, so the loss shows after roughly 10 s and 15 s leaves
        // some margin.
        auto gone = co_await wait_event(*client, is_disconnected, 15s);
        CO_ASSERT(gone, "the dead connection was not noticed");
        EXPECT_EQ(std::get<Disconnected>(*gone).error.kind, LinkError::Kind::keepalive);
        EXPECT_GT(mute.bytes_received(), connect_bytes) << "no PINGREQ was sent";
        EXPECT_FALSE(client->connected());
      },
      std::chrono::seconds(25));
}

// close() ends the session once the broker has taken what came before DISCONNECT: a broker that
// reads it closes the connection, which close() waits for; one that never does (frozen, gone
// silent) keeps close() only until its deadline.
TEST(MqttClient, CloseWaitsForTheBrokerToEndTheSessionUntilItsDeadline) {
  MosquittoBroker broker;
  FakeBroker silent(std::uint8_t{0});
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto sub = Client::create(ex, local_options(broker.port(), "close-sub"));
    CO_ASSERT(sub, "create");
    auto s = co_await sub->connect(5s);
    CO_ASSERT(s, show(s));
    auto smid = sub->subscribe("close/#", Qos::at_least_once);
    CO_ASSERT(smid, "subscribe");
    auto suback = co_await wait_event(*sub, subscribed(*smid));
    CO_ASSERT(suback, "no SUBACK");

    // The same steps run against both brokers; only the deadline and the expected outcome differ.
    for (const std::uint16_t port : {broker.port(), silent.port()}) {
      const bool answers = port == broker.port();
      auto client = Client::create(ex, local_options(port, "closing"));
      CO_ASSERT(client, "create");
      auto c = co_await client->connect(5s);
      CO_ASSERT(c, show(c));
      // QoS 0 brings no acknowledgement, so the publisher cannot learn from a PUBACK whether the
      // message arrived. For the real broker the subscriber's copy proves it.
      const auto mid = client->publish("close/last", "written before DISCONNECT", Qos::at_most_once, false);
      CO_ASSERT(mid, "publish");
      // For the real broker 10 s is only an upper bound, as close() returns once the session has
      // ended. With the silent one the whole 500 ms is spent, so it is kept short.
      const auto deadline = std::chrono::steady_clock::now() + (answers ? 10s : 500ms);
      const bool closed = co_await client->close(deadline);
      EXPECT_EQ(closed, answers) << port;
      EXPECT_FALSE(client->connected());
      if (answers) {
        auto got = co_await wait_event(*sub, message_on("close/last"));
        EXPECT_TRUE(got) << "the broker took the publish written before DISCONNECT";
      } else {
        EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "gave up only at its deadline";
      }
    }
  });
}

TEST(MqttClient, ACancelledWaitLeavesTheClientUsable) {
  MosquittoBroker broker;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto client = Client::create(ex, local_options(broker.port(), "cancel"));
    CO_ASSERT(client, "create");
    auto c = co_await client->connect(5s);
    CO_ASSERT(c, show(c));

    // The owner's task gives up on the wait (as when it is aborted).
    asio::steady_timer give_up(ex, 100ms);
    // The operator returns a variant holding the result of whichever side finished first, and
    // cancels the other. Index 1 is the timer, so the 10 s wait for an event was cancelled after
    // 100 ms.
    auto first = co_await (client->next_event(10s) || give_up.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "an event arrived on an idle connection";

    // Only one coroutine may drive at a time.
    bool other_done = false;
    // Keeps a second coroutine waiting in next_event() for 300 ms. It writes to other_done by
    // reference, so the loop further down must see it finish before this frame goes away.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await client->next_event(300ms);
          other_done = true;
        },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // let it start driving
    bool refused = false;
    // The client reports a second driver by throwing logic_error. The handler only sets a flag,
    // since co_await is not allowed inside a catch block and the other coroutine still has to be
    // waited for.
    try {
      co_await client->next_event(10ms);
    } catch (const std::logic_error&) {
      refused = true;
    }
    while (!other_done) {
      asio::steady_timer tick(ex, 20ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(refused) << "two coroutines drove the client at once";

    // Nothing was left behind: the next wait drives the connection as before.
    auto mid = client->publish("cancel/a", "x", Qos::at_least_once, false);
    CO_ASSERT(mid, mid.error().to_string());
    auto done = co_await wait_event(*client, published(*mid));
    EXPECT_TRUE(done);
  });
}

TEST(MqttClient, AbortEndsAConnectionWithoutAnEvent) {
  MosquittoBroker broker;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto victim = Client::create(ex, local_options(broker.port(), "victim"));
    CO_ASSERT(victim, "create");
    auto c = co_await victim->connect(5s);
    CO_ASSERT(c, show(c));
    victim->abort();
    EXPECT_FALSE(victim->connected());
    // Unlike disconnect(), abort() reports nothing, so an owner that waits for a Disconnected
    // event after it would wait in vain.
    auto stray = co_await victim->next_event(300ms);
    EXPECT_FALSE(stray) << "abort reported an event";
    EXPECT_FALSE(victim->publish("a", "b", Qos::at_most_once, false));
    // A fresh connect on the same client works.
    auto again = co_await victim->connect(5s);
    EXPECT_TRUE(again) << show(again);
  });
}

}  // namespace
}  // namespace brenvo::mqtt
