// Helpers of the OPC UA tests: a time-bounded coroutine runner, hex texts, and the node-opcua
// server peer started with its knobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/peers/peer_process.hpp"

namespace brenvo::test {

namespace asio = boost::asio;

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Runs one awaitable on `ctx` and returns its result; throws when it does not finish within
// `limit`, so no test can hang.
template <typename T>
T run(asio::io_context& ctx, asio::awaitable<T> op,
      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) throw std::runtime_error("test: operation did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Lets the io_context run the tasks it holds (closing sessions, ending loops) until `ready` holds.
template <typename Ready>
bool run_until(asio::io_context& ctx, Ready ready,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ctx.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The node-opcua server of tests/peers/opcua_server.js with the given knobs.
inline std::unique_ptr<PeerProcess> start_opcua_server(std::vector<std::string> knobs = {}) {
  std::vector<std::string> argv = {BRENVO_NODE, std::string(BRENVO_PEERS_DIR) + "/opcua_server.js"};
  argv.insert(argv.end(), knobs.begin(), knobs.end());
  return std::make_unique<PeerProcess>(argv, std::chrono::seconds(60));
}

}  // namespace brenvo::test
