// The north runtime driven end to end: real outlets with the real MQTT client and offline queue,
// against mosquitto started here, killed and restarted mid-flow.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string_view>
#include <thread>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/async/watch.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/metrics/metrics.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::north {
namespace {

namespace asio = boost::asio;
namespace link = ::brenvo::mqtt;
using namespace std::chrono_literals;

// mosquitto with a password file the test rewrites and reloads (SIGHUP), killed and restarted on
// the same port.
class Broker {
public:
  Broker() : port_(test::free_port()) {}
  ~Broker() { end(SIGKILL); }

  void set_users(const std::map<std::string, std::string>& users) {
    const auto passwd = dir_ / "passwd";
    test::write_file(passwd, "");
    for (const auto& [user, password] : users) {
      test::run_or_throw("/usr/bin/mosquitto_passwd -b '" + passwd.string() + "' '" + user + "' '" + password + "'");
    }
  }
  void start() {
    std::string conf = "per_listener_settings false\npersistence false\nallow_anonymous false\n";
    conf += "password_file " + (dir_ / "passwd").string() + "\n";
    conf += "log_dest file " + (dir_ / "broker.log").string() + "\n";
    // Debug lines name every PUBLISH received and every acknowledgement sent, per client.
    conf += "log_type all\n";
    if (::geteuid() == 0) conf += "user root\n";
    conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    test::write_file(dir_ / "mosquitto.conf", conf);
    const std::string path = (dir_ / "mosquitto.conf").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!test::accepts(port_)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("mosquitto did not start");
      std::this_thread::sleep_for(20ms);
    }
  }
  void kill() { end(SIGKILL); }
  // SIGSTOP / SIGCONT: connections stay open but nothing is read or answered meanwhile.
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  // Re-reads the password file.
  void reload() { ::kill(pid_, SIGHUP); }
  std::uint16_t port() const { return port_; }
  // Every run's log lines, appended across restarts.
  std::string log() const { return test::read_file(dir_ / "broker.log"); }

private:
  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  test::TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// What a broker's log tells about one client's publishes: the topics in the order the broker first
// received them, and the topics whose PUBLISH it acknowledged (PUBACK, or PUBREC for QoS 2: from
// there on the message is the broker's to deliver, and the client never sends it again).
struct BrokerReceipts {
  std::vector<std::string> first_seen;
  std::set<std::string> acknowledged;
};

// Whether the client id that follows `at` in a broker's log line is `client`, or `client` followed
// by the gateway's own tag ("brenvo-q1" names "brenvo-q1-5f3a9c1e" too); `at` moves past it.
bool names_client(std::string_view line, std::size_t& at, std::string_view client) {
  const std::size_t end = line.find(' ', at);
  if (end == std::string_view::npos) return false;
  const std::string_view id = line.substr(at, end - at);
  at = end;
  return id == client || (id.starts_with(client) && id.size() > client.size() && id[client.size()] == '-');
}

BrokerReceipts receipts_of(const std::string& log, const std::string& client) {
  BrokerReceipts out;
  std::set<std::string> seen;
  std::map<std::string, std::string> topic_of_mid;  // a packet id names its latest PUBLISH
  constexpr std::string_view received = "Received PUBLISH from ";
  constexpr std::string_view acks[] = {"Sending PUBACK to ", "Sending PUBREC to "};
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    begin = end + 1;
    if (auto at = line.find(received); at != std::string_view::npos) {
      at += received.size();
      if (!names_client(line, at, client)) continue;
      // "(d0, q1, r0, m12, 'north/q1/7', ... (10 bytes))"
      const auto m = line.find(", m", at);
      const auto open = line.find('\'', at);
      const auto close = open == std::string_view::npos ? open : line.find('\'', open + 1);
      if (m == std::string_view::npos || close == std::string_view::npos) continue;
      const std::string mid(line.substr(m + 3, line.find(',', m + 3) - (m + 3)));
      std::string topic(line.substr(open + 1, close - open - 1));
      if (seen.insert(topic).second) out.first_seen.push_back(topic);
      topic_of_mid[mid] = std::move(topic);
      continue;
    }
    for (const std::string_view ack : acks) {
      auto at = line.find(ack);
      if (at == std::string_view::npos || line.find(", rc0)") == std::string_view::npos) continue;
      at += ack.size();
      if (!names_client(line, at, client) || line.substr(at, 3) != " (m") continue;
      at += 3;
      const std::string mid(line.substr(at, line.find(',', at) - at));
      if (const auto it = topic_of_mid.find(mid); it != topic_of_mid.end()) out.acknowledged.insert(it->second);
    }
  }
  return out;
}

// Waits for `cond` with a generous bound, polling.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A multi-threaded runtime like the daemon's, and a way to run a coroutine on it to completion.
class Runtime {
public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> op, std::chrono::seconds bound = 60s) {
    auto fut = asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future);
    if (fut.wait_for(bound) != std::future_status::ready) throw std::runtime_error("operation did not finish in time");
    return fut.get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A subscriber that keeps reconnecting (user "sub") and records every message it gets.
class Subscriber {
public:
  Subscriber(Runtime& rt, std::uint16_t port, std::vector<std::string> filters) : filters_(std::move(filters)) {
    link::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.client_id = "test-sub";
    o.username = "sub";
    o.password = "subpass";
    o.keep_alive = 5s;
    strand_ = asio::make_strand(rt.executor());
    client_ = std::make_unique<link::Client>(*link::Client::create(strand_, o));
    task_ = async::spawn(strand_, loop(), async::OnDrop::abort);
  }
  ~Subscriber() {
    task_.abort();
    std::promise<void> done;
    auto joined = done.get_future();
    asio::co_spawn(strand_, join_task(std::move(done)), asio::detached);
    joined.wait();
  }

  std::vector<std::pair<std::string, std::string>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::uint64_t subscriptions() const { return subscribed_.load(); }

private:
  asio::awaitable<void> join_task(std::promise<void> done) {
    co_await task_.join();
    done.set_value();
  }
  asio::awaitable<void> loop() {
    for (;;) {
      const auto connected = co_await client_->connect(2s);
      if (!connected) {
        co_await async::sleep_for(50ms);
        continue;
      }
      for (const auto& f : filters_) (void)client_->subscribe(f, link::Qos::exactly_once);
      for (;;) {
        const std::optional<link::Event> e = co_await client_->next_event(5s);
        if (!e) continue;
        if (std::holds_alternative<link::Disconnected>(*e)) break;
        if (std::holds_alternative<link::Subscribed>(*e)) ++subscribed_;
        if (const auto* m = std::get_if<link::Message>(&*e)) {
          std::lock_guard lock(mutex_);
          messages_.emplace_back(m->topic, m->payload);
        }
      }
    }
  }

  std::vector<std::string> filters_;
  asio::any_io_executor strand_;
  std::unique_ptr<link::Client> client_;
  async::TaskHandle task_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> messages_;
  std::atomic<std::uint64_t> subscribed_{0};
};

config::OutletConfig outlet(std::string name, std::uint16_t port, std::uint8_t qos, std::string password = "gwpass") {
  config::OutletConfig o;
  o.name = std::move(name);
  o.broker = fmt::format("mqtt://127.0.0.1:{}", port);
  o.topic_prefix = "north/" + o.name;
  o.qos = qos;
  o.username = "gw";
  o.password = std::move(password);
  return o;
}

// Outlet lists are built by a plain call: g++ 12 mishandles braced arguments of a coroutine.
std::vector<config::OutletConfig> list_of(std::initializer_list<config::OutletConfig> outlets) { return outlets; }

Payload payload_of(const std::string& text) { return Payload(text.begin(), text.end()); }

std::shared_ptr<offline_queue::OfflineQueue> open_queue(const std::filesystem::path& db, std::uint64_t memory_rows = 65536) {
  offline_queue::OfflineQueueConfig c;
  c.db_path = db;
  c.gateway_id = "gw-test";
  c.max_mem_rows = memory_rows;
  return *offline_queue::OfflineQueue::open(c);
}

// Outlets with a send queue of 32 batches, so that a few dozen batches take them past it.
NorthContext context(std::shared_ptr<offline_queue::OfflineQueue> queue) {
  NorthContext ctx;
  ctx.queue = std::move(queue);
  ctx.connect_timeout = 3s;
  ctx.send_queue = backpressure::SendQueueLimits{};
  return ctx;
}

// Submits batches live_base+1 .. live_base+n to the outlet, payload "{outlet}:{seq}".
void submit_range(NorthRuntime& rt, const std::string& name, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t seq = from; seq <= to; ++seq) {
    auto r = rt.submit(name, seq, payload_of(fmt::format("{}:{}", name, seq)));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_FALSE(std::holds_alternative<backpressure::Rejected>(*r)) << "batch " << seq << " handed back";
  }
}

// Ends a run of the runtime: a graceful stop hands everything it holds to the offline queue and
// loses nothing; a crash only ends the tasks, as kill -9 would, and hands nothing back.
void end_run(Runtime& rt, async::Watch<bool>& shutdown, NorthRuntime& runtime, offline_queue::OfflineQueue& queue,
             bool graceful) {
  shutdown.send(true);
  if (graceful) {
    EXPECT_EQ(rt.run(runtime.retire_all()).lost, 0u);
  } else {
    rt.run(runtime.join_all());
  }
  queue.shutdown_writer();
}

constexpr std::uint64_t kLiveBase = 1'000'000;  // live batch numbers never collide with offline seqs

TEST(NorthRuntimeBroker, KillAndRestartAtQos1And2LosesNoBatchAndReplaysInOrder) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.start();
  Runtime rt;
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));

  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test",
                                            list_of({outlet("q1", broker.port(), 1), outlet("q2", broker.port(), 2)}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  ASSERT_EQ(runtime->outlet_names(), (std::vector<std::string>{"q1", "q2"}));

  const auto received = [&](const std::string& name) {
    std::set<std::string> got;
    for (const auto& [topic, payload] : sub.messages()) {
      if (topic.starts_with("north/" + name + "/")) got.insert(payload);
    }
    return got;
  };
  const auto all_received = [&](const std::string& name, std::uint64_t upto) {
    const auto got = received(name);
    for (std::uint64_t s = kLiveBase + 1; s <= kLiveBase + upto; ++s) {
      if (!got.contains(fmt::format("{}:{}", name, s))) return false;
    }
    return true;
  };

  // Flowing: the first 40 of each outlet arrive.
  for (const char* name : {"q1", "q2"}) submit_range(*runtime, name, kLiveBase + 1, kLiveBase + 40);
  ASSERT_TRUE(eventually([&] { return all_received("q1", 40) && all_received("q2", 40); }));

  // Mid-flow the broker dies; 160 more batches each arrive meanwhile: the send queues fill and the
  // rest spills to the offline queue.
  for (const char* name : {"q1", "q2"}) submit_range(*runtime, name, kLiveBase + 41, kLiveBase + 60);
  broker.kill();
  // Batches 41..60 were in flight at the kill. Those the dying broker had already acknowledged are
  // the broker's to deliver, and without persistence it may take them along: the outlet rightly
  // never sends them again. Every other batch must reach the subscriber.
  const std::string killed_log = broker.log();
  for (const char* name : {"q1", "q2"}) submit_range(*runtime, name, kLiveBase + 61, kLiveBase + 200);
  EXPECT_GT(runtime->stats().spilled, 0u) << "the outage is longer than the send queues";

  // The broker comes back admitting only the subscriber; the outlets are refused until the
  // gateway's account is restored, so the subscriber is listening before anything is replayed.
  // Counted while the broker is down: the subscriber cannot subscribe again before it starts.
  const auto subscribed = sub.subscriptions();
  broker.set_users({{"sub", "subpass"}});
  broker.start();
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() > subscribed; }));
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.reload();

  const auto missing = [&](const std::string& name) {
    const auto got = received(name);
    const BrokerReceipts killed = receipts_of(killed_log, "brenvo-" + name);
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = kLiveBase + 1; s <= kLiveBase + 200; ++s) {
      if (got.contains(fmt::format("{}:{}", name, s))) continue;
      // The outlet numbers its batches itself, from 1 in a fresh database, in submit order.
      const bool taken_by_killed = s > kLiveBase + 40 && s <= kLiveBase + 60 &&
                                   killed.acknowledged.contains(fmt::format("north/{}/{}", name, s - kLiveBase));
      if (!taken_by_killed) out.push_back(s - kLiveBase);
    }
    return out;
  };
  // The broker's lines on a missing live batch tell whether the outlet never sent it again: those
  // naming its topic, and every later step of each packet id that carried it (PUBREC, PUBREL,
  // PUBCOMP), across the restarts.
  const auto lines_naming = [&](const std::string& name, const std::vector<std::uint64_t>& seqs) {
    std::string out;
    const std::string log = broker.log();
    const std::string client = "brenvo-" + name;
    std::vector<std::string_view> lines;
    for (std::size_t begin = 0; begin < log.size();) {
      std::size_t end = log.find('\n', begin);
      if (end == std::string::npos) end = log.size();
      lines.emplace_back(log.data() + begin, end - begin);
      begin = end + 1;
    }
    for (const std::uint64_t s : seqs) {
      const std::string topic = fmt::format("'north/{}/{}'", name, s);
      std::set<std::string> mids;
      for (const std::string_view line : lines) {
        if (line.find(topic) == std::string_view::npos) continue;
        if (const auto m = line.find(", m"); m != std::string_view::npos) {
          mids.insert(std::string(line.substr(m + 3, line.find(',', m + 3) - (m + 3))));
        }
      }
      for (const std::string_view line : lines) {
        bool hit = line.find(topic) != std::string_view::npos;
        for (const std::string& mid : mids) {
          hit = hit || (line.find(client) != std::string_view::npos &&
                        (line.find("(m" + mid + ",") != std::string_view::npos ||
                         line.find("(m" + mid + ")") != std::string_view::npos ||
                         line.find("(Mid: " + mid + ")") != std::string_view::npos));
        }
        if (hit) (out += line) += '\n';
      }
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return missing("q1").empty() && missing("q2").empty(); }, 120s))
      << "q1 misses " << fmt::format("{}", missing("q1")) << ", q2 misses " << fmt::format("{}", missing("q2"))
      << "\n" << lines_naming("q1", missing("q1")) << lines_naming("q2", missing("q2"));

  // Live or replayed, every batch carries the number it was made with: per outlet, the broker
  // first received the numbers in ascending order (later copies are resends), each number with
  // its one batch. The order is taken where the outlet's guarantee ends: the broker may pass
  // messages of different topics to a slow subscriber in another order (a new one goes out while
  // older ones still wait for that subscriber's window).
  const std::string log = broker.log();
  for (const char* name : {"q1", "q2"}) {
    const std::string prefix = fmt::format("north/{}/", name);
    std::vector<std::uint64_t> order;
    for (const std::string& topic : receipts_of(log, fmt::format("brenvo-{}", name)).first_seen) {
      if (topic.starts_with(prefix)) order.push_back(std::stoull(topic.substr(prefix.size())));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << name << ": " << fmt::format("{}", order);
    for (const auto& [topic, payload] : sub.messages()) {
      if (!topic.starts_with(prefix)) continue;
      EXPECT_EQ(payload, fmt::format("{}:{}", name, kLiveBase + std::stoull(topic.substr(prefix.size()))))
          << "one number, one batch";
    }
  }
  const NorthStats stats = runtime->stats();
  EXPECT_GT(stats.replayed, 0u);
  EXPECT_GT(stats.poll_errors, 0u);

  // Everything replayed was acknowledged: the offline queue holds nothing more for the outlets.
  ASSERT_TRUE(eventually([&] {
    auto q1 = runtime->find_outlet("q1")->offline_queue()->peek_after("q1", 1000);
    auto q2 = runtime->find_outlet("q2")->offline_queue()->peek_after("q2", 1000);
    return q1 && q1->empty() && q2 && q2->empty();
  }));
  shutdown.send(true);
  rt.run(runtime->join_all());
}

TEST(NorthRuntimeBroker, ReplayedBatchesLeaveTheOfflineQueueOnlyOnceTheBrokerAcknowledgedThem) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.start();
  Runtime rt;
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));
  auto queue = open_queue(dir / "brenvo.db");
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("up", broker.port(), 1)}),
                                            context(queue), shutdown.subscribe()));
  submit_range(*runtime, "up", kLiveBase + 1, kLiveBase + 1);
  ASSERT_TRUE(eventually([&] { return sub.messages().size() == 1; }));

  // The broker stops answering; batches spilled earlier are replayed into the open connection.
  broker.pause();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue->enqueue("up", payload_of(fmt::format("spilled:{}", i))));
  ASSERT_TRUE(eventually([&] { return runtime->stats().replayed >= 5; }));
  const auto pumps = runtime->stats().pumps;
  ASSERT_TRUE(eventually([&] { return runtime->stats().pumps >= pumps + 5; }));
  auto held = queue->peek_after("up", 100);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 5u) << "published but unacknowledged batches must stay in the offline queue";

  broker.resume();
  ASSERT_TRUE(eventually([&] { return sub.messages().size() >= 6; }));
  ASSERT_TRUE(eventually([&] {
    auto left = queue->peek_after("up", 100);
    return left && left->empty();
  }));
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// A broker that stalls for a moment (shorter than the cut-off) makes a burst spill past the send
// queue; batches keep coming after it answers again, one a millisecond, also while the replay
// reads. The outlet sends live again once it has read the spilled ones, whatever comes meanwhile,
// and the broker receives every batch once, in the order it was made: the spilled ones before
// those made after them.
TEST(NorthRuntimeBroker, BatchesMadeAfterASpillReachTheBrokerAfterTheSpilledOnes) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.start();
  Runtime rt;
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("o", broker.port(), 1)}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  submit_range(*runtime, "o", 1, 10);
  ASSERT_TRUE(eventually([&] { return sub.messages().size() == 10; }));

  broker.pause();
  submit_range(*runtime, "o", 11, 110);
  EXPECT_GT(runtime->stats().spilled, 0u) << "100 batches for a queue of 32";
  std::this_thread::sleep_for(300ms);
  broker.resume();
  // A batch every millisecond while the replay catches up, until the outlet has been live for 100.
  const auto outlet = runtime->find_outlet("o");
  std::uint64_t made = 110;
  std::uint64_t live_at = 0;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!live_at || made < live_at + 100) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "still behind after " << made << " batches";
    ++made;
    submit_range(*runtime, "o", made, made);
    if (!live_at && !outlet->behind()) live_at = made;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return sub.messages().size() >= made; })) << sub.messages().size();

  std::vector<std::uint64_t> order;
  for (const std::string& topic : receipts_of(broker.log(), "brenvo-o").first_seen) {
    order.push_back(std::stoull(topic.substr(std::string("north/o/").size())));
  }
  std::vector<std::uint64_t> expected(made);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(order, expected) << "received by the broker in the order made";
  EXPECT_EQ(sub.messages().size(), made) << "each once";
  shutdown.send(true);
  rt.run(runtime->join_all());
}

TEST(NorthRuntimeBroker, QosZeroKeepsPublishingPastTheWindowAndLargePayloadsPass) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.start();
  Runtime rt;
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("z", broker.port(), 0)}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  // Far more batches than the window of 32, in rounds the send queue can hold.
  for (std::uint64_t round = 0; round < 5; ++round) {
    const std::uint64_t first = kLiveBase + round * 20 + 1;
    submit_range(*runtime, "z", first, first + 19);
    ASSERT_TRUE(eventually([&] { return sub.messages().size() >= (round + 1) * 20; })) << "round " << round;
  }
  // A protobuf batch of many points easily exceeds 10 KiB: no client-side packet cap applies.
  const std::string big(64 * 1024, 'p');
  ASSERT_TRUE(runtime->submit("z", kLiveBase + 1000, payload_of(big)));
  ASSERT_TRUE(eventually([&] {
    for (const auto& [topic, payload] : sub.messages()) {
      if (topic == "north/z/101") return payload == big;  // the 101st batch of the outlet
    }
    return false;
  }));
  shutdown.send(true);
  rt.run(runtime->join_all());
}

TEST(NorthRuntimeBroker, RefusedCredentialsBackOffWithGrowingIntervals) {
  Broker broker;
  broker.set_users({{"gw", "right"}});
  broker.start();
  test::TempDir dir;
  Runtime rt;
  logging::ScopedCapture capture("daemon::north=warn");
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("bad", broker.port(), 1, "wrong")}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  const auto refusals = [&] {
    std::vector<logging::CapturedRecord> out;
    for (auto& r : capture.records()) {
      if (r.message == "north driver: poll failed; backing off before reconnect") out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return refusals().size() >= 3; }, 30s));
  const auto lines = refusals();
  for (const auto& r : lines) {
    EXPECT_EQ(r.level, logging::Level::Warn);
    EXPECT_EQ(r.text("outlet"), "bad");
    EXPECT_TRUE(r.text("error").value_or("").starts_with("SecurityError: broker refused connection: "))
        << r.text("error").value_or("");
  }
  // The waits between attempts grow: about 1 s, then about 2 s (lower bounds only).
  const auto gap1 = lines[1].time - lines[0].time;
  const auto gap2 = lines[2].time - lines[1].time;
  EXPECT_GE(gap1, 900ms);
  EXPECT_GE(gap2, 1900ms);
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// An operator fixes an outlet's password: the outlet is rebuilt with it, and every batch the old
// connection could not deliver reaches the broker, in order.
TEST(NorthRuntimeBroker, APasswordChangeRebuildsTheOutletAndItsBatchesReplay) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.start();
  Runtime rt;
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test",
                                            list_of({outlet("a", broker.port(), 1, "stale")}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  submit_range(*runtime, "a", kLiveBase + 1, kLiveBase + 40);  // 32 wait in memory, 8 spill

  const OutletApplyReport r = rt.run(runtime->apply_outlets(list_of({outlet("a", broker.port(), 1, "gwpass")})));
  EXPECT_EQ(r.rebuilt, std::vector<std::string>{"a"});
  // 32, unless the outlet was cut off long enough before to have handed them over already.
  EXPECT_LE(r.rescued, 32u);
  EXPECT_EQ(r.lost, 0u);
  ASSERT_TRUE(eventually([&] { return sub.messages().size() >= 40; }));
  std::vector<std::string> payloads;
  for (const auto& [topic, payload] : sub.messages()) payloads.push_back(payload);
  // The order they were submitted in, although the 8 spilled ones reached the offline queue
  // before the 32 the rebuild handed over.
  std::vector<std::string> expected;
  for (std::uint64_t i = 1; i <= 40; ++i) expected.push_back(fmt::format("a:{}", kLiveBase + i));
  EXPECT_EQ(payloads, expected);
  shutdown.send(true);
  rt.run(runtime->join_all());
}

TEST(NorthRuntimeBroker, GracefulStopPutsQueuedBatchesOnDiskAndTheNextStartReplaysThem) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  Runtime rt;
  const auto db = dir / "brenvo.db";
  constexpr std::uint64_t kHeld = 40;
  {
    // No broker yet: 32 batches wait in the send queue and the newer 8 spill to the offline queue.
    auto queue = open_queue(db);
    async::Watch<bool> shutdown(false);
    auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("up", broker.port(), 1)}),
                                              context(queue), shutdown.subscribe()));
    submit_range(*runtime, "up", kLiveBase + 1, kLiveBase + kHeld);
    EXPECT_EQ(runtime->stats().admitted, 32u);
    EXPECT_GE(runtime->stats().spilled, 8u);
    shutdown.send(true);
    const OutletApplyReport report = rt.run(runtime->retire_all());
    EXPECT_LE(report.rescued, 32u);
    EXPECT_EQ(report.lost, 0u);
    EXPECT_EQ(runtime->outlet_count(), 0u);
    ASSERT_TRUE(queue->flush_to_disk());
    queue->shutdown_writer();
  }
  broker.start();
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));
  auto queue = open_queue(db);
  const auto on_disk = queue->peek_after("up", 100);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), kHeld) << "the retired and the spilled batches survived the restart";
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("up", broker.port(), 1)}),
                                            context(queue), shutdown.subscribe()));
  ASSERT_TRUE(eventually([&] { return sub.messages().size() >= kHeld; }));
  std::vector<std::string> payloads;
  for (const auto& [topic, payload] : sub.messages()) payloads.push_back(payload);
  // In submit order, the spilled ones after the ones the stop handed over.
  for (std::uint64_t i = 0; i < kHeld; ++i) EXPECT_EQ(payloads[i], fmt::format("up:{}", kLiveBase + 1 + i));
  // Each under the number it was given when it was made.
  for (std::uint64_t i = 0; i < kHeld; ++i) EXPECT_EQ(sub.messages()[i].first, fmt::format("north/up/{}", i + 1));
  ASSERT_TRUE(eventually([&] {
    auto left = queue->peek_after("up", 100);
    return left && left->empty();
  }));
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// brenvo.db refuses every write of the outlet's number (a full disk, another writer holding it):
// the numbers are stored ahead in their own file all the same, so the batches are numbered and
// published at once, and neither a crash nor a clean stop lets the next run give a published
// number again.
TEST(NorthRuntimeBroker, BatchesFlowAndNoNumberIsGivenTwiceWhileBrenvoDbRefusesTheNumbers) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.start();
  Runtime rt;
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));
  const auto db = dir / "brenvo.db";
  const auto refuse_numbers = [&](bool on) {
    auto conn = *sqlite::Connection::open(db.string());
    ASSERT_TRUE(sqlite::set_busy_timeout(conn, 3000ms));
    if (on) {
      for (const char* when : {"INSERT", "UPDATE"}) {
        ASSERT_TRUE(conn.exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON queue_meta WHEN NEW.k = 'batch_seq:n' "
                                          "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                                          when)));
      }
    } else {
      ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE"));
    }
  };
  // Each batch's number; a batch published again (a copy resent after the crash) has the same one.
  const auto number_of = [&] {
    std::map<std::string, std::set<std::uint64_t>> out;
    for (const auto& [topic, payload] : sub.messages()) out[payload].insert(std::stoull(topic.substr(topic.rfind('/') + 1)));
    return out;
  };
  const auto run = [&](std::uint64_t from, std::uint64_t to, bool clean, bool refused) {
    auto queue = open_queue(db);
    if (refused) refuse_numbers(true);
    async::Watch<bool> shutdown(false);
    auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("n", broker.port(), 1)}),
                                              context(queue), shutdown.subscribe()));
    // Past the first block: its store ahead comes while brenvo.db still refuses.
    submit_range(*runtime, "n", from, to);
    const auto all_published = [&] { return number_of().size() >= to; };
    EXPECT_TRUE(eventually(all_published, 20s)) << number_of().size() << " of " << to << " published";
    EXPECT_EQ(runtime->find_outlet("n")->queue_counts().unnumbered, 0u);
    if (refused) refuse_numbers(false);
    end_run(rt, shutdown, *runtime, *queue, clean);
  };
  const std::uint64_t first = BatchNumbers::kBlock + 500;
  run(1, first, false, true);  // ends in a crash
  run(first + 1, first + 3, true, true);
  run(first + 4, first + 4, true, false);
  const auto published = number_of();
  ASSERT_EQ(published.size(), first + 4);
  std::vector<std::uint64_t> numbers;  // in the order made
  for (std::uint64_t i = 1; i <= first + 4; ++i) {
    const auto& given = published.at(fmt::format("n:{}", i));
    ASSERT_EQ(given.size(), 1u) << "batch " << i << " published under two numbers";
    numbers.push_back(*given.begin());
  }
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end())
      << "a number given twice, or out of the order made";
  EXPECT_EQ(numbers.front(), 1u);
  EXPECT_EQ(numbers[first - 1], first);
  EXPECT_GT(numbers[first], first + 1) << "above what the crashed run stored ahead";
  EXPECT_EQ(numbers[first + 3], numbers[first + 2] + 1) << "right after the last number of the clean stop";
}

// A run that ends while its broker is away, cleanly or by a crash, and the next one that starts
// while it is still away: once the broker is back, the batches of both runs arrive in the order
// they were made, each under the one number it was given then.
TEST(NorthRuntimeBroker, ARestartDuringAnOutageReplaysInTheOrderMadeEachUnderOneNumber) {
  test::TempDir dir;
  Broker broker;
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  Runtime rt;
  const auto db = dir / "brenvo.db";
  const auto disk_rows = [&] {
    auto conn = sqlite::Connection::open(db.string());
    auto stmt = conn->prepare("SELECT COUNT(*) FROM queue WHERE outlet = 'up'");
    (void)stmt->step();
    return stmt->column_i64(0);
  };
  {
    // The broker is away from the start; the run crashes once its batches are on disk: nothing
    // retires the outlet.
    auto queue = open_queue(db);
    async::Watch<bool> shutdown(false);
    auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("up", broker.port(), 1)}),
                                              context(queue), shutdown.subscribe()));
    submit_range(*runtime, "up", kLiveBase + 1, kLiveBase + 40);
    ASSERT_TRUE(eventually([&] { return disk_rows() == 40; }, 30s)) << disk_rows() << " on disk";
    end_run(rt, shutdown, *runtime, *queue, false);
  }
  auto queue = open_queue(db);
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("up", broker.port(), 1)}),
                                            context(queue), shutdown.subscribe()));
  submit_range(*runtime, "up", kLiveBase + 41, kLiveBase + 50);
  // The broker comes back admitting the subscriber first, so that it hears every replayed batch.
  broker.set_users({{"sub", "subpass"}});
  broker.start();
  Subscriber sub(rt, broker.port(), {"north/#"});
  ASSERT_TRUE(eventually([&] { return sub.subscriptions() >= 1; }));
  broker.set_users({{"sub", "subpass"}, {"gw", "gwpass"}});
  broker.reload();
  ASSERT_TRUE(eventually([&] { return sub.messages().size() >= 50; }));
  submit_range(*runtime, "up", kLiveBase + 51, kLiveBase + 55);
  ASSERT_TRUE(eventually([&] { return sub.messages().size() >= 55; }));

  std::vector<std::string> payloads;
  std::vector<std::uint64_t> numbers;
  for (const auto& [topic, payload] : sub.messages()) {
    payloads.push_back(payload);
    numbers.push_back(std::stoull(topic.substr(std::string("north/up/").size())));
  }
  std::vector<std::string> expected;
  for (std::uint64_t i = 1; i <= 55; ++i) expected.push_back(fmt::format("up:{}", kLiveBase + i));
  EXPECT_EQ(payloads, expected);
  // The first run's numbers from 1; the crash cost the numbers it had stored ahead, never one
  // given twice.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(numbers[i], i + 1);
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end())
      << fmt::format("{}", numbers);
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// Disconnected for long enough, an outlet hands what it holds to the offline queue, which writes
// it to disk, and spills what comes after: a crash during the outage loses none of it.
// A stop while the offline queue cannot take a retiring outlet's batches yet (its memory tier full,
// brenvo.db held by another writer so that no flush makes room): the retirement tries again until
// the stop's deadline, with a flush before each try. A writer that lets go within it costs nothing; one that holds on past it
// costs the batches left, which the stop counts (and the metrics, by cause).
TEST(NorthRuntimeRegistry, ARetiringOutletTriesTheOfflineQueueAgainUntilTheStopsDeadline) {
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "the writer lets go" : "the writer holds on");
    test::TempDir dir;
    Runtime rt;
    const auto db = dir / "brenvo.db";
    auto queue = open_queue(db, 16);
    async::Watch<bool> shutdown(false);
    auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("r", test::free_port(), 1)}),
                                              context(queue), shutdown.subscribe()));
    auto blocker = *sqlite::Connection::open(db.string());
    ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE"));
    submit_range(*runtime, "r", 1, 30);
    // Cut off from its broker, the outlet moves what it holds to the memory tier, which fills up.
    ASSERT_TRUE(eventually([&] { return queue->memory_rows() >= 16; }, 30s)) << queue->memory_rows();
    const auto dropped_before = metrics::global().snapshot()["north"]["dropped_by_cause"].value("lost_retiring", "0");
    std::thread letting_go;
    if (lets_go) {
      letting_go = std::thread([&blocker] {
        std::this_thread::sleep_for(3s);
        (void)blocker.exec("ROLLBACK");
      });
    }
    runtime->stop_by(std::chrono::steady_clock::now() + 12s);
    shutdown.send(true);
    const OutletApplyReport report = rt.run(runtime->retire_all());
    if (letting_go.joinable()) letting_go.join();
    EXPECT_EQ(runtime->lost_at_stop(), report.lost);
    if (lets_go) {
      EXPECT_EQ(report.lost, 0u);
    } else {
      EXPECT_GT(report.lost, 0u);
      ASSERT_TRUE(blocker.exec("ROLLBACK"));
    }
    const auto dropped_after = metrics::global().snapshot()["north"]["dropped_by_cause"].value("lost_retiring", "0");
    EXPECT_EQ(std::stoull(dropped_after) - std::stoull(dropped_before), report.lost);
    queue->shutdown_writer();
    auto left = open_queue(db)->peek_after("r", 100);
    ASSERT_TRUE(left);
    std::vector<std::uint64_t> numbers;
    for (const auto& row : *left) numbers.push_back(row.number);
    EXPECT_EQ(numbers.size() + report.lost, 30u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  }
}

// The same, the stop coming while a change of the outlets retires the outlet (a rebuild): the
// retirement keeps trying until the stop's deadline and the batches left then are lost at the stop,
// counted there as well as in the metrics.
TEST(NorthRuntimeRegistry, ARebuildRetiringItsOutletAtTheStopCountsWhatItLosesAsLostAtTheStop) {
  test::TempDir dir;
  Runtime rt;
  const auto db = dir / "brenvo.db";
  auto queue = open_queue(db, 16);
  const std::uint16_t closed = test::free_port();
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("r", closed, 1)}), context(queue),
                                            shutdown.subscribe()));
  auto blocker = *sqlite::Connection::open(db.string());
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE"));
  submit_range(*runtime, "r", 1, 30);
  ASSERT_TRUE(eventually([&] { return queue->memory_rows() >= 16; }, 30s)) << queue->memory_rows();
  const auto dropped_before = metrics::global().snapshot()["north"]["dropped_by_cause"].value("lost_retiring", "0");

  config::OutletConfig changed = outlet("r", closed, 1);
  changed.topic_prefix = "north/r2";
  OutletApplyReport rebuilt;
  std::thread change([&] { rebuilt = rt.run(runtime->apply_outlets(list_of({changed})), 120s); });
  // Retired from the registry, its batches not taken by the full memory tier: it tries again.
  ASSERT_TRUE(eventually([&] { return runtime->find_outlet("r") == nullptr; }, 30s));
  std::this_thread::sleep_for(1500ms);
  runtime->stop_by(std::chrono::steady_clock::now() + 4s);
  shutdown.send(true);
  const OutletApplyReport stopped = rt.run(runtime->retire_all());
  change.join();
  EXPECT_EQ(rebuilt.rebuilt, std::vector<std::string>{"r"});
  EXPECT_GT(rebuilt.lost, 0u) << "the writer held on past the deadline";
  const auto dropped_after = metrics::global().snapshot()["north"]["dropped_by_cause"].value("lost_retiring", "0");
  EXPECT_EQ(runtime->lost_at_stop(), std::stoull(dropped_after) - std::stoull(dropped_before))
      << "lost by the rebuild " << rebuilt.lost << ", by the stop's own retirements " << stopped.lost;
  ASSERT_TRUE(blocker.exec("ROLLBACK"));
  queue->shutdown_writer();
  auto left = open_queue(db)->peek_after("r", 100);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size() + runtime->lost_at_stop(), 30u);
}

TEST(NorthRuntimeRegistry, AnOutletCutOffPutsItsBatchesOnDisk) {
  test::TempDir dir;
  Runtime rt;
  const std::uint16_t closed = test::free_port();
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("a", closed, 1)}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  const auto on_disk = [&] {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto conn = sqlite::Connection::open((dir / "brenvo.db").string());
    auto stmt = conn->prepare("SELECT payload, batch_seq FROM queue WHERE outlet = 'a' ORDER BY seq");
    while (*stmt->step() == sqlite::Step::Row) {
      const auto blob = stmt->column_blob(0);
      out.emplace_back(std::string(blob.begin(), blob.end()), stmt->column_i64(1));
    }
    return out;
  };
  submit_range(*runtime, "a", 1, 10);
  ASSERT_TRUE(eventually([&] { return on_disk().size() == 10; }, 20s)) << on_disk().size() << " on disk";
  submit_range(*runtime, "a", 11, 15);
  ASSERT_TRUE(eventually([&] { return on_disk().size() == 15; }, 20s)) << on_disk().size() << " on disk";
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (std::int64_t i = 1; i <= 15; ++i) expected.emplace_back(fmt::format("a:{}", i), i);
  EXPECT_EQ(on_disk(), expected) << "in the order made, each with its number";
  EXPECT_EQ(runtime->stats().admitted, 10u);
  EXPECT_EQ(runtime->stats().returned, 0u);
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// Five outlets whose broker is away, each given more than its send queue's high water of 8 MiB
// before any of them is cut off: together they hold no more than the process-wide budget in
// memory, the rest goes to the offline queue; nothing is handed back.
TEST(NorthRuntimeRegistry, StalledOutletsHoldNoMoreThanOneBudgetInMemory) {
  test::TempDir dir;
  Runtime rt;
  const std::uint16_t closed = test::free_port();
  NorthContext ctx = context(open_queue(dir / "brenvo.db"));
  ctx.send_queue = kOutletSendQueue;
  std::vector<config::OutletConfig> outlets;
  for (int i = 0; i < 5; ++i) outlets.push_back(outlet(fmt::format("o{}", i), closed, 1));
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", outlets, ctx, shutdown.subscribe()));
  constexpr std::uint64_t kMiB = 1u << 20;
  for (std::uint64_t n = 1; n <= 10; ++n) {
    for (const auto& o : outlets) {
      auto r = runtime->submit(o.name, n, Payload(kMiB, static_cast<std::uint8_t>(n)));
      ASSERT_TRUE(r && !std::holds_alternative<backpressure::Rejected>(*r)) << o.name << " batch " << n;
    }
  }
  std::uint64_t held = 0;
  for (const auto& o : outlets) {
    const auto counts = runtime->find_outlet(o.name)->queue_counts();
    held += counts.queued + counts.in_flight;
  }
  EXPECT_LE(held * kMiB, kSendQueuesBudget) << held << " batches of 1 MiB in memory";
  EXPECT_EQ(runtime->stats().spilled, 50 - held);
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// An outlet's numbers go on across restarts: right after the last one after a clean stop, above
// every number the crashed run may have given after a crash.
TEST(NorthRuntimeRegistry, BatchNumbersGoOnAcrossRestarts) {
  test::TempDir dir;
  Runtime rt;
  const std::uint16_t closed = test::free_port();
  const auto db = dir / "brenvo.db";
  const auto run = [&](std::uint64_t batches, bool clean) {
    auto queue = open_queue(db);
    async::Watch<bool> shutdown(false);
    auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("a", closed, 1)}),
                                              context(queue), shutdown.subscribe()));
    // The caller's own count restarts with every run, as the data plane's does.
    submit_range(*runtime, "a", 1, batches);
    end_run(rt, shutdown, *runtime, *queue, clean);
  };
  const auto numbers = [&] {
    auto rows = open_queue(db)->peek_after("a", 1000);
    std::vector<std::uint64_t> out;
    for (const auto& row : *rows) out.push_back(row.number);
    return out;
  };
  run(3, true);
  run(2, true);
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  run(2, false);  // a crash: the send queue's two are gone, their numbers too
  run(1, true);
  // (The crashed run's two are on disk only if the outlet was cut off before the crash.)
  const auto after_crash = numbers();
  ASSERT_GE(after_crash.size(), 6u);
  EXPECT_TRUE(std::is_sorted(after_crash.begin(), after_crash.end()));
  EXPECT_EQ(after_crash.back(), 5 + BatchNumbers::kBlock + 1) << "above the block the crashed run stored ahead";
}

TEST(NorthRuntimeRegistry, SubmitApplyAndStats) {
  test::TempDir dir;
  Runtime rt;
  // Nothing listens on this port: outlets start and keep retrying.
  const std::uint16_t closed = test::free_port();
  async::Watch<bool> shutdown(false);
  config::OutletConfig bad = outlet("bad", closed, 1);
  bad.broker = "tcp://127.0.0.1";
  const auto built_from = list_of({outlet("a", closed, 1), outlet("a", closed, 2), bad, outlet("b", closed, 0)});
  const auto db = dir / "brenvo.db";
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", built_from, context(open_queue(db)),
                                            shutdown.subscribe()));
  // The bad scheme cannot start: the outlet only keeps what it is given, in the offline queue.
  EXPECT_EQ(runtime->outlet_names(), (std::vector<std::string>{"a", "bad", "b"}));
  EXPECT_EQ(runtime->refused_outlets(), std::vector<std::string>{"bad"});
  EXPECT_EQ(runtime->stats().started, 2u);
  EXPECT_EQ(runtime->stats().skipped, 2u) << "the repeated name and the bad scheme";
  EXPECT_FALSE(runtime->applied_whole());
  // Followed after every commit and now and then: the list it was built from is tried again, and
  // refuses nothing it refused before again.
  OutletApplyReport r = rt.run(runtime->follow([&] { return built_from; }));
  EXPECT_EQ(r.failed, std::vector<std::string>{"bad"});
  EXPECT_EQ(runtime->stats().skipped, 2u);
  submit_range(*runtime, "bad", 1, 3);
  ASSERT_TRUE(eventually([&] {
    auto kept = runtime->offline_queue()->peek_after("bad", 10);
    return kept && kept->size() == 3;
  }));

  auto unknown = runtime->submit("nope", 1, payload_of("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            R"(ConfigError: north runtime: unknown outlet `nope` (started: ["a", "bad", "b"]))");
  submit_range(*runtime, "a", 1, 3);
  EXPECT_EQ(runtime->stats().admitted, 3u);

  // The bad outlet removed, its batches still queued; then a change of device_ids only: nothing
  // happens.
  std::vector<config::OutletConfig> list = {outlet("a", closed, 1), outlet("b", closed, 0)};
  r = rt.run(runtime->apply_outlets(list));
  EXPECT_EQ(r.retired, std::vector<std::string>{"bad"});
  EXPECT_TRUE(r.started.empty() && r.rebuilt.empty() && r.failed.empty());
  EXPECT_TRUE(runtime->applied_whole());
  EXPECT_EQ(runtime->offline_queue()->peek_after("bad", 10)->size(), 3u);
  list[0].device_ids = {"d1"};
  r = rt.run(runtime->apply_outlets(list));
  EXPECT_TRUE(r.rebuilt.empty());
  EXPECT_EQ(runtime->stats().admitted, 3u) << "a kept outlet keeps its queue";

  // A new password rebuilds "a": its three batches go to the offline queue; "b" is removed; "c" is new.
  list[0].password = "changed";
  list[1] = outlet("c", closed, 1);
  r = rt.run(runtime->apply_outlets(list));
  EXPECT_EQ(r.rebuilt, std::vector<std::string>{"a"});
  EXPECT_EQ(r.retired, std::vector<std::string>{"b"});
  EXPECT_EQ(r.started, std::vector<std::string>{"c"});
  EXPECT_LE(r.rescued, 3u) << "3, unless a cut-off handed them over first";
  EXPECT_EQ(runtime->outlet_names(), (std::vector<std::string>{"c", "a"})) << "new outlets start before rebuilt ones";
  auto spilled = runtime->find_outlet("a")->offline_queue()->peek_after("a", 10);
  ASSERT_TRUE(spilled);
  EXPECT_EQ(spilled->size(), 3u);

  // A rebuild whose new settings cannot start leaves the running outlet as it was, its queue too.
  submit_range(*runtime, "c", 1, 2);
  const auto before = runtime->find_outlet("c");
  for (const std::string broker : {"mqtt://h:0", "mqtt://h:1"}) {
    list[1].broker = broker;
    list[1].ca_cert_path = broker == "mqtt://h:1" ? std::optional<std::string>("/etc/hostname") : std::nullopt;
    const auto skipped = runtime->stats().skipped;
    r = rt.run(runtime->apply_outlets(list));
    EXPECT_TRUE(r.rebuilt.empty()) << broker;
    EXPECT_EQ(r.failed, std::vector<std::string>{"c"});
    EXPECT_EQ(runtime->stats().skipped, skipped + 1);
    EXPECT_EQ(runtime->outlet_names(), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(runtime->find_outlet("c"), before);
    EXPECT_EQ(before->queue_counts().admitted, 2u);
  }

  // The list in force as the follower reads it: whichever call comes last puts the latest in force.
  std::vector<config::OutletConfig> in_force = {outlet("d", closed, 1)};
  r = rt.run(runtime->follow([&] { return in_force; }));
  EXPECT_EQ(r.started, std::vector<std::string>{"d"});
  EXPECT_EQ(runtime->outlet_names(), std::vector<std::string>{"d"});

  // A commit that comes while the gateway stops never starts an outlet again.
  rt.run(runtime->retire_all());
  EXPECT_EQ(runtime->outlet_count(), 0u);
  r = rt.run(runtime->follow([&] { return list; }));
  EXPECT_TRUE(r.started.empty());
  EXPECT_EQ(runtime->outlet_count(), 0u);

  shutdown.send(true);
  rt.run(runtime->join_all());
}

// The data plane submits on io threads: a spill must never wait for the offline queue's writer.
// Here the writer cannot write at all (another connection holds the database's write lock, and
// each of its attempts waits out its busy time-out): every submit still returns at once, the
// spilled batches keep their order, and they reach the disk once the lock is gone.
// The data plane keeps submitting while the forwarder API rebuilds an outlet: a batch that arrives
// between the old outlet's retirement and the new one's start is kept for the new outlet, never
// refused as one for an unknown outlet (the data plane would drop it).
TEST(NorthRuntimeRegistry, BatchesSubmittedDuringARebuildWaitForTheNewOutlet) {
  test::TempDir dir;
  Runtime rt;
  const std::uint16_t closed = test::free_port();
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("r", closed, 1)}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> submitted{0};
  std::vector<std::string> refusals;
  std::thread data_plane([&] {
    for (std::uint64_t seq = 1; !stop.load(); ++seq) {
      auto r = runtime->submit("r", seq, payload_of(fmt::format("r:{}", seq)));
      if (!r) {
        refusals.push_back(r.error().to_string());
      } else if (std::holds_alternative<backpressure::Rejected>(*r)) {
        refusals.push_back("handed back");
      }
      submitted = seq;
      std::this_thread::sleep_for(100us);
    }
  });
  for (int i = 0; i < 6; ++i) {
    config::OutletConfig changed = outlet("r", closed, 1);
    changed.topic_prefix = fmt::format("north/r{}", i);
    const OutletApplyReport r = rt.run(runtime->apply_outlets(list_of({changed})));
    EXPECT_EQ(r.rebuilt, std::vector<std::string>{"r"});
  }
  stop = true;
  data_plane.join();
  const OutletApplyReport retired = rt.run(runtime->retire_all());
  EXPECT_EQ(retired.lost, 0u);
  ASSERT_TRUE(rt.run(runtime->flush_offline_queue()));

  EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, first: " << refusals.front();
  auto rows = open_queue(dir / "brenvo.db")->peek_after("r", 1'000'000);
  ASSERT_TRUE(rows);
  std::set<std::string> kept;
  for (const auto& row : *rows) kept.insert(std::string(row.payload.begin(), row.payload.end()));
  std::vector<std::uint64_t> lost;
  for (std::uint64_t seq = 1; seq <= submitted; ++seq) {
    if (!kept.contains(fmt::format("r:{}", seq))) lost.push_back(seq);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << submitted.load() << " batches lost, first " << lost.front();
  shutdown.send(true);
  rt.run(runtime->join_all());
}

TEST(NorthRuntimeRegistry, SpillsNeverWaitForTheOfflineQueueWriterAndKeepTheirOrder) {
  test::TempDir dir;
  Runtime rt;
  const std::uint16_t closed = test::free_port();  // never connects: every batch stays or spills
  auto queue = open_queue(dir / "brenvo.db");
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("a", closed, 1)}),
                                            context(queue), shutdown.subscribe()));
  auto blocker = sqlite::Connection::open((dir / "brenvo.db").string());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));

  constexpr std::uint64_t kBatches = 100;
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::uint64_t> spilled{0};
  std::thread submitter([&] {
    for (std::uint64_t seq = 1; seq <= kBatches; ++seq) {
      auto r = runtime->submit("a", seq, payload_of(fmt::format("a:{}", seq)));
      if (r && std::holds_alternative<backpressure::Spilled>(*r)) ++spilled;
      if (r && !std::holds_alternative<backpressure::Rejected>(*r)) ++submitted;
    }
  });
  // Each spill that waited for the writer would take its busy time-out (3 s): 68 of them, minutes.
  const bool all_returned = eventually([&] { return submitted.load() == kBatches; }, 30s);
  submitter.join();
  EXPECT_TRUE(all_returned) << submitted.load() << " submits returned while the writer was locked out";
  EXPECT_EQ(spilled.load(), kBatches - 32) << "32 wait in the send queue";
  ASSERT_TRUE(blocker->exec("ROLLBACK"));

  // The send task writes the memory tier out, and the outlet, cut off, the 32 it held as well;
  // replay order is submit order.
  ASSERT_TRUE(eventually([&] {
    auto on_disk = queue->disk_backlog();
    return queue->memory_rows() == 0 && on_disk && on_disk->count == kBatches;
  }));
  auto rows = queue->peek_after("a", 1000);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), kBatches);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(std::string((*rows)[i].payload.begin(), (*rows)[i].payload.end()), fmt::format("a:{}", 1 + i));
    if (i > 0) {
      EXPECT_GT((*rows)[i].seq, (*rows)[i - 1].seq);
    }
  }
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// A rebuild whose start finds the offline queue's database locked a while by another writer (a
// burst of configuration writes) is tried again: the outlet runs again once the lock is gone.
// Another writer holds brenvo.db: a rebuild waits for nothing of it, and a new outlet's start, which
// reads its numbers and backlog there, is tried again until the lock is gone.
TEST(NorthRuntimeRegistry, ALockedOfflineQueueHoldsNoRebuildUpAndANewOutletsStartIsTriedAgain) {
  test::TempDir dir;
  Runtime rt;
  const std::uint16_t closed = test::free_port();
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({outlet("r", closed, 1)}),
                                            context(open_queue(dir / "brenvo.db")), shutdown.subscribe()));
  auto blocker = sqlite::Connection::open((dir / "brenvo.db").string());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  config::OutletConfig changed = outlet("r", closed, 1);
  changed.topic_prefix = "north/r2";
  OutletApplyReport r = rt.run(runtime->apply_outlets(list_of({changed})));
  EXPECT_EQ(r.rebuilt, std::vector<std::string>{"r"});
  EXPECT_TRUE(r.failed.empty());

  // Longer than the writer waits for a lock (3 s): the first start fails.
  std::thread release([&] {
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(blocker->exec("ROLLBACK"));
  });
  r = rt.run(runtime->apply_outlets(list_of({changed, outlet("s", closed, 1)})));
  release.join();
  EXPECT_EQ(r.started, std::vector<std::string>{"s"});
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(runtime->outlet_names(), (std::vector<std::string>{"r", "s"}));
  shutdown.send(true);
  rt.run(runtime->join_all());
}

TEST(NorthRuntimeRegistry, AnEmptyRuntimeOpensTheOfflineQueueWithItsFirstOutlet) {
  test::TempDir dir;
  Runtime rt;
  std::atomic<int> opened{0};
  NorthContext ctx;
  ctx.open_queue = [&]() -> Result<std::shared_ptr<offline_queue::OfflineQueue>> {
    ++opened;
    return open_queue(dir / "brenvo.db");
  };
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", list_of({}), ctx, shutdown.subscribe()));
  EXPECT_EQ(runtime->outlet_count(), 0u);
  EXPECT_EQ(runtime->stats(), NorthStats{});
  EXPECT_EQ(runtime->submit("x", 1, {}).error().message(), "north runtime: unknown outlet `x` (started: [])");
  EXPECT_EQ(opened.load(), 0);
  const std::uint16_t closed = test::free_port();
  auto r = rt.run(runtime->apply_outlets(list_of({outlet("a", closed, 1), outlet("b", closed, 1)})));
  EXPECT_EQ(r.started, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opened.load(), 1);
  shutdown.send(true);
  rt.run(runtime->join_all());
}

// A wall clock that gives the processor away at every reading. The runtime reads its clock between
// finding an outlet and queueing a batch for it, so other threads (a rebuild on an io thread) get
// to run in that gap far more often than the scheduler alone would let them.
class YieldingClock final : public clock::Clock {
public:
  std::int64_t now_ns() const override {
    std::this_thread::yield();
    return clock::wall_ns();
  }
  std::int64_t mono_ns() const override { return clock::mono_ns(); }
};

// Data-plane threads submit to three outlets while the forwarder API rebuilds every one of them,
// deletes one and adds it back, round after round. Nothing connects, so every batch a submit
// accepted ends in the offline queue: exactly once, and a thread's batches for one outlet in the
// order it submitted them. Each thread submits a few batches per round, so that the send queues
// stay below their high-water mark: a batch that lands in a retired outlet's queue is not saved
// by a spill.
TEST(NorthRuntimeThreads, SubmitsRacingRebuildsDeletesAndReAddsLoseDuplicateAndReorderNothing) {
  test::TempDir dir;
  Runtime rt;
  const std::uint16_t closed = test::free_port();
  auto queue = open_queue(dir / "brenvo.db");
  NorthContext ctx = context(queue);
  ctx.clock = std::make_shared<YieldingClock>();
  const std::vector<std::string> names = {"o0", "o1", "o2"};
  // Round r: every outlet has a new topic prefix (a rebuild), and o2 is away in every fourth.
  const auto outlets_of = [&](int round) {
    std::vector<config::OutletConfig> list;
    for (const std::string& name : names) {
      if (name == "o2" && round % 4 == 1) continue;
      config::OutletConfig o = outlet(name, closed, 1);
      o.topic_prefix = fmt::format("north/{}/{}", name, round);
      list.push_back(std::move(o));
    }
    return list;
  };
  async::Watch<bool> shutdown(false);
  auto runtime = rt.run(NorthRuntime::build(rt.executor(), "gw-test", outlets_of(0), ctx, shutdown.subscribe()));

  constexpr int kThreads = 3;
  constexpr int kRounds = 80;
  constexpr int kPerRound = 8;  // 3 threads x 8 < the send queue's high water of 32
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  // Per thread and outlet: the numbers of the batches a submit accepted, in submit order.
  std::vector<std::map<std::string, std::vector<std::uint64_t>>> accepted(kThreads);
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      std::uint64_t n = 0;
      while (!stop.load()) {
        const int seen = round.load();
        for (int i = 0; i < kPerRound && round.load() == seen; ++i) {
          ++n;
          for (const std::string& name : names) {
            auto r = runtime->submit(name, n, payload_of(fmt::format("{}:{}:{}", t, name, n)));
            if (!r) {
              // Only the deleted outlet may be unknown, between its retirement and its return.
              if (name != "o2") faults[t].push_back(r.error().to_string());
            } else if (std::holds_alternative<backpressure::Rejected>(*r)) {
              faults[t].push_back(name + ": handed back");
            } else {
              accepted[t][name].push_back(n);
            }
          }
        }
        round.wait(seen);
      }
    });
  }
  std::uint64_t lost = 0;
  std::vector<std::string> failed;
  for (int r = 1; r <= kRounds; ++r) {
    const OutletApplyReport report = rt.run(runtime->apply_outlets(outlets_of(r)));
    lost += report.lost;
    failed.insert(failed.end(), report.failed.begin(), report.failed.end());
    round.fetch_add(1);
    round.notify_all();
  }
  stop = true;
  round.fetch_add(1);
  round.notify_all();
  for (auto& s : submitters) s.join();
  lost += rt.run(runtime->retire_all()).lost;
  ASSERT_TRUE(rt.run(runtime->flush_offline_queue()));
  EXPECT_EQ(lost, 0u);
  EXPECT_TRUE(failed.empty()) << fmt::format("{}", failed);

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(faults[t].empty()) << "thread " << t << ": " << fmt::format("{}", faults[t]);
  }
  for (const std::string& name : names) {
    auto rows = queue->peek_after(name, 10'000'000);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::vector<std::vector<std::uint64_t>> stored(kThreads);
    for (const auto& row : *rows) {
      const std::string text(row.payload.begin(), row.payload.end());
      const auto first = text.find(':');
      const auto second = text.find(':', first + 1);
      ASSERT_NE(second, std::string::npos) << text;
      ASSERT_EQ(text.substr(first + 1, second - first - 1), name) << text;
      stored[static_cast<std::size_t>(std::stoi(text.substr(0, first)))].push_back(std::stoull(text.substr(second + 1)));
    }
    for (int t = 0; t < kThreads; ++t) {
      const std::vector<std::uint64_t>& want = accepted[t][name];
      EXPECT_FALSE(want.empty()) << name << " thread " << t;
      std::vector<std::uint64_t> missing;
      std::ranges::set_difference(want, std::set<std::uint64_t>(stored[t].begin(), stored[t].end()),
                                  std::back_inserter(missing));
      EXPECT_EQ(stored[t], want) << name << " thread " << t << ": " << want.size() << " accepted, " << stored[t].size()
                                 << " stored, missing " << fmt::format("{}", missing);
    }
  }
  shutdown.send(true);
  rt.run(runtime->join_all());
}

}  // namespace
}  // namespace brenvo::north
