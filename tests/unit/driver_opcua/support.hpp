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
#include "tests/support/hex.hpp"
#include "tests/support/run_io.hpp"

namespace brenvo::test {

namespace asio = boost::asio;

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
