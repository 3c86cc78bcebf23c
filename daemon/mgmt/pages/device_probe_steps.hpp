// The device probe's steps for the register protocols after Modbus (S7, FINS, MC) and the session
// and tag protocols (OPC UA, EtherNet/IP, ADS), and the connect-then-optional-read frame they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/mgmt/pages/device_probe.hpp"

namespace brenvo::pages {

// The guard's time left, never negative.
std::chrono::steady_clock::duration probe_remaining(const ProbeContext& ctx);

// A failure with timing, its elapsed time taken now.
ProbeOutcome probe_failed(const ProbeContext& ctx, std::string_view kind, std::string_view reason);
// The guard passed: "{what} to {endpoint} exceeded budget after {ms} ms".
ProbeOutcome probe_budget_passed(const ProbeContext& ctx, std::string_view what);

// S7 words its read notes after the handshake, every other protocol after its connectivity check.
enum class ReadWording : std::uint8_t { connectivity, handshake };

struct OptionalRead {
  bool ok = false;
  std::size_t bytes = 0;
};

using TimedRead = async::Timed<Result<std::vector<driver::ReadResult>>>;

// The note of a finished optional read of `register_text`, appended to `detail`.
OptionalRead note_optional_read(const TimedRead& read, std::string_view register_text, ReadWording wording,
                                std::string& detail);

// Connect, then the connectivity read when one is given: the byte length of its first item (0
// without a read). The first failure is the result.
boost::asio::awaitable<Result<std::size_t>> probe_connect_phase(driver::DeviceDriver& driver,
                                                                std::optional<driver::ReadPoint> check);

// One read of `address` (count 1) under the guard's time left, or the skipped note when none is
// left; the note goes to `detail` under the context's register text.
boost::asio::awaitable<OptionalRead> probe_optional_read(driver::DeviceDriver& driver, driver::PointAddress address,
                                                         const ProbeContext& ctx, ReadWording wording,
                                                         std::string& detail);

// Closes what the step opened; bounded by the budget base, its outcome ignored.
boost::asio::awaitable<void> probe_disconnect(driver::DeviceDriver& driver, const ProbeContext& ctx);

// ok, protocol, endpoint, register, sample_bytes, read_ok, detail and elapsed_ms taken now.
nlohmann::json probe_success_object(const ProbeContext& ctx, std::string_view detail, const OptionalRead& read);

// The remote TSAP 0x0100 + rack × 32 + slot, low byte first, in upper-case hex ("0101").
std::string s7_tsap_text(std::uint8_t rack, std::uint8_t slot);

// The FINS client's name as refusals show it.
inline constexpr std::string_view kFinsClientName = "brenvo fins client 0.1.0";

boost::asio::awaitable<ProbeOutcome> probe_s7(const ProbeContext& ctx);
boost::asio::awaitable<ProbeOutcome> probe_fins(const ProbeContext& ctx);
boost::asio::awaitable<ProbeOutcome> probe_mc(const ProbeContext& ctx);
boost::asio::awaitable<ProbeOutcome> probe_opcua(const ProbeContext& ctx);
boost::asio::awaitable<ProbeOutcome> probe_eip(const ProbeContext& ctx);
boost::asio::awaitable<ProbeOutcome> probe_ads(const ProbeContext& ctx);

}  // namespace brenvo::pages
