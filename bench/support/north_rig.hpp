// What the northbound benchmarks run on: a mosquitto broker, a two-thread runtime like the
// daemon's, the offline queue in a fresh brenvo.db, and one outlet "bench" on that broker.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/common/async/watch.hpp"
#include "daemon/north/runtime.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::bench {

struct NorthRig {
  test::MosquittoBroker broker;
  test::TempDir dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  async::Watch<bool> shutdown{false};
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::shared_ptr<north::NorthRuntime> runtime;

  NorthRig() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    offline_queue::OfflineQueueConfig c;
    c.db_path = dir / "brenvo.db";
    c.gateway_id = "gw-bench";
    queue = *offline_queue::OfflineQueue::open(c);
  }
  NorthRig(const NorthRig&) = delete;
  NorthRig& operator=(const NorthRig&) = delete;

  // The outlet "bench" (topic prefix "telemetry"), then "bench-2", ...
  // (prefix "bench/bench-2", ...): `count` outlets in all.
  void start(config::PayloadEncoding encoding, int count = 1) {
    std::vector<config::OutletConfig> outlets;
    for (int i = 1; i <= count; ++i) {
      config::OutletConfig o;
      o.name = i == 1 ? "bench" : fmt::format("bench-{}", i);
      if (i > 1) o.topic_prefix = fmt::format("bench/{}", o.name);
      o.broker = fmt::format("mqtt://127.0.0.1:{}", broker.port());
      o.encoding = encoding;
      outlets.push_back(std::move(o));
    }
    north::NorthContext ctx;
    ctx.queue = queue;
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(io),
                                     north::NorthRuntime::build(io.get_executor(), "gw-bench", outlets, ctx,
                                                                shutdown.subscribe()),
                                     boost::asio::use_future);
    runtime = fut.get();
  }
  std::shared_ptr<north::OutletShared> outlet() const { return runtime->find_outlet("bench"); }

  // Nothing waits in the send queue, in flight or in the offline queue: every batch is acknowledged.
  bool drained() {
    const auto counts = outlet()->queue_counts();
    if (counts.queued != 0 || counts.in_flight != 0) return false;
    auto left = queue->peek_after("bench", 1);
    return left && left->empty();
  }
  void wait_drained() {
    while (!drained()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~NorthRig() {
    shutdown.send(true);
    if (runtime) {
      auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), runtime->join_all(), boost::asio::use_future);
      fut.get();
      runtime.reset();
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

}  // namespace brenvo::bench
