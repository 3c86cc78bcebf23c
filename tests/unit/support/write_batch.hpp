// A control-write batch through a southbound handler as the control plane runs one (every command
// checked before the first is written, then each written at its turn), and the lines a test peer
// printed about the requests it took, for the driver tests that count what a batch asks a device.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/southbound/handler.hpp"
#include "tests/peers/peer_process.hpp"

namespace brenvo::test {

// A number as the control plane hands it to a device that tells each value's type
// (WritePoint::device_typed): big-endian float64 bytes.
inline std::vector<std::uint8_t> float64_value(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> bytes(8);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[7 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return bytes;
}

// What became of each command: "written", or the refusal or failure that stopped the batch (the
// commands after it are left out).
inline boost::asio::awaitable<std::vector<std::string>> write_batch(
    std::shared_ptr<southbound::SouthboundHandler> handler, std::vector<southbound::BatchCommand> commands) {
  std::vector<std::string> outcomes;
  const std::unique_ptr<southbound::WriteBatch> batch = handler->open_batch();
  std::vector<southbound::BatchCommand> checked = commands;
  const std::vector<std::optional<DaemonError>> refusals = co_await batch->check(std::move(checked));
  for (const std::optional<DaemonError>& refusal : refusals) {
    if (refusal) {
      outcomes.push_back("refused: " + refusal->to_string());
      co_return outcomes;
    }
  }
  for (const southbound::BatchCommand& command : commands) {
    std::vector<driver::WritePoint> points;
    points.push_back(command.point);
    Result<std::vector<southbound::PointWriteResult>> written =
        co_await batch->write(command.device_id, std::move(points));
    if (!written) {
      outcomes.push_back(written.error().to_string());
      co_return outcomes;
    }
    const bool delivered = !written->empty() && written->front().delivered;
    outcomes.push_back(delivered ? "written" : written->empty() ? "no outcome" : written->front().reason);
    if (!delivered) co_return outcomes;
  }
  co_return outcomes;
}

// The lines `peer` printed until `last` (left out), which the test has it print after what it
// counts; those before stand in the pipe by then, as the peer prints each request before it answers.
inline std::vector<std::string> peer_lines_until(PeerProcess& peer, std::string_view last,
                                                 std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  std::vector<std::string> lines;
  for (;;) {
    std::optional<std::string> line = peer.next_line(wait);
    if (!line) throw std::runtime_error("the peer never printed " + std::string(last));
    if (*line == last) return lines;
    lines.push_back(std::move(*line));
  }
}

// How many of `lines` are `line`.
inline std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  std::size_t n = 0;
  for (const std::string& l : lines) n += l == line ? 1 : 0;
  return n;
}

}  // namespace brenvo::test
