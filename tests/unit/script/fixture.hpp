// Shared helpers of the script tests: evaluate a pre or post script on the test's thread, run a
// coroutine to its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/script/engine.hpp"
#include "daemon/script/vars_store.hpp"

namespace brenvo::script::testing {

// Turns a script text into an Evaluation for a device, "dev" unless told otherwise, runs it
// through engine::evaluate on the calling thread and hands the reply back for checking. The pre
// and post calls of one test share one variable store, so what one script keeps is there for the
// next; gtest builds a new fixture, and with it an empty store, for each test. Coroutines are
// driven apart from this, by run_sync.
struct EngineFixture : ::testing::Test {
  std::shared_ptr<VarsStore> vars = std::make_shared<VarsStore>();

  ScriptReply pre(std::string source, RequestParts request = {"GET", "http://d:80/x", {{"A", "1"}}, ""},
                  std::string device = "dev") {
    engine::Evaluation job;
    job.device_id = std::move(device);
    job.source = std::move(source);
    job.payload = std::move(request);
    job.phase = ScriptPhase::Pre;
    return engine::evaluate(job, vars);
  }

  ScriptReply post(std::string source,
                   ResponseParts response = {200, {{"Content-Type", "a/b"}, {"X-Id", "7"}}, "{\"v\":[1,2]}"},
                   std::string device = "dev") {
    engine::Evaluation job;
    job.device_id = std::move(device);
    job.source = std::move(source);
    job.payload = std::move(response);
    job.phase = ScriptPhase::Post;
    return engine::evaluate(job, vars);
  }

  // The failure's display text, or "ok".
  static std::string failure(const ScriptReply& r) { return r ? std::string("ok") : r.error().to_string(); }

  // A failed reply marks the test as failed with its text and yields empty values, so the checks
  // that follow still run.
  static PointValues points(const ScriptReply& r) {
    EXPECT_TRUE(r) << failure(r);
    return r ? std::get<PointValues>(*r) : PointValues{};
  }

  static RequestParts request(const ScriptReply& r) {
    EXPECT_TRUE(r) << failure(r);
    return r ? std::get<RequestParts>(*r) : RequestParts{};
  }
};

template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>* out) {
  // Only the pointer lives in the coroutine's frame, so the optional must outlive it; run_sync
  // keeps it on its stack until io.run() is back.
  out->emplace(co_await std::move(op));
}

// Runs the coroutine on a private io_context until it ends.
template <typename T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store_into(std::move(op), &out), boost::asio::detached);
  // Returns once no work is left on this io_context.
  io.run();
  return std::move(*out);
}

}  // namespace brenvo::script::testing
