// A broker killed with messages in flight and started again: nothing the client reported as
// acknowledged is lost, and what was in flight is sent again after the owner reconnects.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <set>
#include <vector>
#include <thread>

#include "daemon/common/mqtt/client.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/unit/common_mqtt/async_test_support.hpp"

namespace brenvo::mqtt {
namespace {

using namespace test_support;
using brenvo::test::MosquittoBroker;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 300;
constexpr std::size_t kWindow = 10;

// Everything but the atomics is touched only on the strand.
struct RestartRun {
  explicit RestartRun(asio::any_io_executor ex, std::uint16_t port)
      : strand(std::move(ex)), sub(make(port, "restart-sub")), pub(make(port, "restart-pub")) {}

  Client make(std::uint16_t port, const char* id) {
    ClientOptions o = local_options(port, id);
    o.clean_session = false;
    auto c = Client::create(strand, o);
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(strand, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Connects until it works or the run ends.
  asio::awaitable<bool> connect(Client& c) {
    while (!done) {
      auto r = co_await c.connect(2s);
      if (r) co_return true;
      co_await sleep(50ms);
    }
    co_return false;
  }

  asio::awaitable<void> subscriber() {
    for (;;) {
      const bool up = co_await connect(sub);
      if (!up) break;
      auto mid = sub.subscribe("restart/#", Qos::at_most_once);
      while (!done) {
        auto e = co_await sub.next_event(100ms);
        if (!e) continue;
        if (const auto* s = std::get_if<Subscribed>(&*e); s && mid && s->mid == *mid) {
          ++sub_generation;
        } else if (const auto* m = std::get_if<Message>(&*e)) {
          received.insert(std::stoi(m->payload));
        } else if (is_disconnected(*e)) {
          break;
        }
      }
    }
    --running;
  }

  // The owner's event loop: completions, and reconnects once the subscriber is back.
  asio::awaitable<void> publisher_loop() {
    int generation_seen = 0;
    while (!done) {
      while (!done && sub_generation <= generation_seen) co_await sleep(10ms);
      const bool up = co_await connect(pub);
      if (!up) break;
      generation_seen = sub_generation;
      while (!done) {
        auto e = co_await pub.next_event(100ms);
        if (!e) continue;
        if (const auto* p = std::get_if<Published>(&*e)) {
          auto it = open.find(p->mid);
          if (it == open.end()) continue;
          if (open_at_drop.contains(p->mid)) ++resent_acks;
          acked.insert(it->second);
          open.erase(it);
          acked_count = static_cast<int>(acked.size());
        } else if (is_disconnected(*e)) {
          ++pub_drops;
          max_open_at_drop = std::max(max_open_at_drop, open.size());
          for (const auto& [mid, n] : open) open_at_drop.insert(mid);
          break;
        }
      }
    }
    --running;
  }

  // The sender: publishes from its own coroutine while the loop above waits.
  asio::awaitable<void> sender() {
    int next = 0;
    std::vector<int> retry;
    while (!done && (next < kMessages || !retry.empty())) {
      co_await sleep(2ms);
      open_count = static_cast<int>(open.size());
      if (!pub.connected() || open.size() >= kWindow) continue;
      int n = next;
      if (!retry.empty()) {
        n = retry.back();
        retry.pop_back();
      } else {
        ++next;
      }
      auto mid = pub.publish("restart/m", std::to_string(n), Qos::at_least_once, false);
      if (mid) {
        open[*mid] = n;
      } else {
        retry.push_back(n);
      }
    }
    --running;
  }

  asio::any_io_executor strand;
  Client sub;
  Client pub;
  std::set<int> received;
  std::set<int> acked;
  std::map<std::uint16_t, int> open;
  std::set<std::uint16_t> open_at_drop;
  std::size_t max_open_at_drop = 0;
  int pub_drops = 0;
  int resent_acks = 0;
  int sub_generation = 0;
  std::atomic<bool> done{false};
  std::atomic<int> running{3};
  std::atomic<int> acked_count{0};
  std::atomic<int> open_count{0};
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(MqttClientRestart, NoAcknowledgedMessageIsLostWhenTheBrokerRestartsMidFlight) {
  MosquittoBroker broker;
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  {
    RestartRun run(asio::make_strand(io), broker.port());
    asio::co_spawn(run.strand, run.subscriber(), asio::detached);
    asio::co_spawn(run.strand, run.publisher_loop(), asio::detached);
    asio::co_spawn(run.strand, run.sender(), asio::detached);

    // Freeze the broker with messages on the wire, then kill it and start it again.
    EXPECT_TRUE(wait_until([&] { return run.acked_count >= 80; }, 15s)) << "publishing never got going";
    broker.pause();
    EXPECT_TRUE(wait_until([&] { return run.open_count >= 5; }, 5s)) << "nothing in flight at the kill";
    broker.kill();
    std::this_thread::sleep_for(300ms);
    broker.start();

    const bool all = wait_until([&] { return run.acked_count >= kMessages; }, 30s);
    EXPECT_TRUE(all) << "acknowledged " << run.acked_count << " of " << kMessages;
    // Give the subscriber the moment it needs for the last messages.
    std::this_thread::sleep_for(300ms);
    run.done = true;
    EXPECT_TRUE(wait_until([&] { return run.running == 0; }, 5s)) << "a coroutine did not end";
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();

    std::vector<int> lost;
    for (int n : run.acked) {
      if (!run.received.contains(n)) lost.push_back(n);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged messages never arrived, first "
                              << lost.front();
    EXPECT_GE(run.pub_drops, 1) << "the publisher never saw the broker go";
    EXPECT_GE(run.max_open_at_drop, 1u) << "no message was in flight when the broker went";
    EXPECT_GE(run.resent_acks, 1) << "no in-flight message was completed after the reconnect";
  }
}

// Collects the payloads on one topic until `last` arrives.
asio::awaitable<void> collect_until(Client& sub, std::string topic, std::string last, std::vector<std::string>& got) {
  for (;;) {
    auto e = co_await wait_event(sub, message_on(topic), 20s);
    if (!e) co_return;
    got.push_back(std::get<Message>(*e).payload);
    if (got.back() == last) co_return;
  }
}

// Publishes into a connection whose broker just died: the first write still goes out, a later one
// fails. libmosquitto keeps a QoS 1/2 message whose write failed and sends it again after the next
// connect, so the client must report it accepted: an owner told "refused" publishes it a second
// time and holds one exchange more than it counts (a broker over its QoS 2 quota drops one, PUBREC
// and all). A refused publish must never be sent.
TEST(MqttClientRestart, APublishIntoADeadConnectionIsEitherAcceptedAndCompletedOrNeverSent) {
  for (const Qos qos : {Qos::at_least_once, Qos::exactly_once}) {
    SCOPED_TRACE(static_cast<int>(qos));
    MosquittoBroker broker;
    run_bounded(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto pub = Client::create(ex, local_options(broker.port(), "dead-write-pub"));
          auto sub = Client::create(ex, local_options(broker.port(), "dead-write-sub"));
          CO_ASSERT(pub && sub, "clients");
          auto up = co_await pub->connect(5s);
          CO_ASSERT(up, up.error().describe());

          broker.kill();
          std::map<std::uint16_t, std::string> accepted;
          std::set<std::string> refused;
          for (int i = 0; i < 5; ++i) {
            auto mid = pub->publish("dead/m", std::to_string(i), qos, false);
            if (mid) {
              accepted[*mid] = std::to_string(i);
            } else {
              refused.insert(std::to_string(i));
            }
          }
          CO_ASSERT(!accepted.empty(), "the first write into the dead connection is accepted");
          CO_ASSERT(!refused.empty(), "a later publish is refused once the connection is known gone");

          broker.start();
          auto sub_up = co_await sub->connect(5s);
          CO_ASSERT(sub_up, sub_up.error().describe());
          auto sid = sub->subscribe("dead/m", Qos::exactly_once);
          CO_ASSERT(sid, "subscribe");
          CO_ASSERT(co_await wait_event(*sub, subscribed(*sid)), "suback");
          up = co_await pub->connect(5s);
          CO_ASSERT(up, up.error().describe());
          // Sent after everything kept for the reconnect: on one topic the broker keeps the order.
          auto end_mid = pub->publish("dead/m", "end", qos, false);
          CO_ASSERT(end_mid, "publish after the reconnect");

          std::vector<std::string> got;
          std::set<std::uint16_t> completed, unknown;
          auto collecting = asio::co_spawn(ex, collect_until(*sub, "dead/m", "end", got), asio::use_awaitable);
          while (!completed.contains(*end_mid)) {
            auto e = co_await wait_event(*pub, [](const Event& ev) { return std::holds_alternative<Published>(ev); }, 10s);
            CO_ASSERT(e, "a completion after the reconnect");
            const std::uint16_t mid = std::get<Published>(*e).mid;
            (accepted.contains(mid) || mid == *end_mid ? completed : unknown).insert(mid);
          }
          co_await std::move(collecting);
          CO_ASSERT(!got.empty() && got.back() == "end", "the subscriber got the last message");
          for (const auto& [mid, payload] : accepted) {
            EXPECT_TRUE(completed.contains(mid)) << "accepted " << payload << " never completed";
            EXPECT_NE(std::find(got.begin(), got.end(), payload), got.end()) << "accepted " << payload << " lost";
          }
          for (const std::string& payload : refused) {
            EXPECT_EQ(std::find(got.begin(), got.end(), payload), got.end()) << "refused " << payload << " was sent";
          }
          EXPECT_TRUE(unknown.empty()) << unknown.size() << " completions of publishes reported refused";
        },
        40s);
  }
}

}  // namespace
}  // namespace brenvo::mqtt
