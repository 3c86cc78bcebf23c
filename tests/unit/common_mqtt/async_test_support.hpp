// Helpers of the MQTT client tests: a bounded coroutine runner and event waits.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "daemon/common/mqtt/client.hpp"

// ASSERT_* returns from the function, which a coroutine cannot; this fails and co_returns.
#define CO_ASSERT(cond, what)                                \
  do {                                                       \
    if (!(cond)) {                                           \
      ADD_FAILURE() << "failed: " #cond << " -- " << (what); \
      co_return;                                             \
    }                                                        \
  } while (0)

namespace brenvo::mqtt::test_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a fresh single-threaded io_context; the test fails when the body throws or is
// still running after `bound`.
inline void run_bounded(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                        std::chrono::seconds bound = std::chrono::seconds(20)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(bound);
  ASSERT_TRUE(done) << "the test body did not finish within " << bound.count() << " s";
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      FAIL() << "the test body threw: " << e.what();
    }
  }
}

inline ClientOptions local_options(std::uint16_t port, std::string client_id) {
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.client_id = std::move(client_id);
  o.keep_alive = std::chrono::seconds(30);
  return o;
}

// Drives `client` until an event satisfies `match` or `limit` passes; other events are dropped.
inline asio::awaitable<std::optional<Event>> wait_event(Client& client,
                                                        std::function<bool(const Event&)> match,
                                                        std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto e = co_await client.next_event(deadline);
    if (!e) co_return std::nullopt;
    if (match(*e)) co_return e;
  }
}

inline std::function<bool(const Event&)> published(std::uint16_t mid) {
  return [mid](const Event& e) {
    const auto* p = std::get_if<Published>(&e);
    return p != nullptr && p->mid == mid;
  };
}

inline std::function<bool(const Event&)> subscribed(std::uint16_t mid) {
  return [mid](const Event& e) {
    const auto* s = std::get_if<Subscribed>(&e);
    return s != nullptr && s->mid == mid;
  };
}

inline std::function<bool(const Event&)> message_on(std::string topic) {
  return [topic = std::move(topic)](const Event& e) {
    const auto* m = std::get_if<Message>(&e);
    return m != nullptr && m->topic == topic;
  };
}

inline bool is_disconnected(const Event& e) { return std::holds_alternative<Disconnected>(e); }

}  // namespace brenvo::mqtt::test_support
