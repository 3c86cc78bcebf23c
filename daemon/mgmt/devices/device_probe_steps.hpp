// The device probe's steps for the register protocols after Modbus (S7, FINS, MC) and the session
// and tag protocols (OPC UA, EtherNet/IP, ADS), and the one runner that frames each of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/mgmt/devices/device_probe.hpp"

namespace brenvo::mgmt::devices {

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

// ok, protocol, endpoint, register, sample_bytes, read_ok, detail and elapsed_ms taken now.
nlohmann::json probe_success_object(const ProbeContext& ctx, std::string_view detail, const OptionalRead& read);

// What a register turned into: the address to read, none (the reason noted in the detail), or the
// refusal of a register the request named and the protocol cannot read.
using RegisterPlan = std::expected<std::optional<driver::PointAddress>, ProbeOutcome>;

// A register the protocol cannot read: refused when the request named it ("probe {noun} {reg} is
// {what}{why}"), else noted as "; skipped read: {reg} is {what}" and left unread.
RegisterPlan unreadable_register(const ProbeContext& ctx, std::string& detail, std::string_view noun,
                                 std::string_view what, std::string_view why);

// What a protocol's probe step says: the phase the guard's time-out names, the detail's first
// sentence once connected (a check's byte length follows it), the note of a probe without a
// register, and the words of a register its parser refuses ("probe {noun} {reg} is
// {unparseable}{hint}: {error}").
struct ProbeWords {
  std::string_view phase;
  std::string_view opened;
  std::string_view no_register;
  std::string_view noun;
  std::string_view unparseable;
  std::string_view hint;
};

using RegisterParser = Result<driver::PointAddress> (*)(std::string_view);

// A protocol's own part of a probe step; `run_probe_step` does the rest.
struct ProbeStep {
  ProbeStep(ProbeWords said, RegisterParser parser, std::optional<driver::ReadPoint> check_read = std::nullopt)
      : words(said), parse(parser), check(std::move(check_read)) {}

  ProbeWords words;
  RegisterParser parse;
  // The read right after the connect, for protocols whose connect alone proves nothing.
  std::optional<driver::ReadPoint> check;
  ReadWording wording = ReadWording::connectivity;
  // The kind of a failed connect phase.
  std::string_view (*error_kind)(const DaemonError&) = &probe_error_kind;
  // In place of `words.opened`, where the sentence depends on what the connect negotiated.
  std::function<std::string()> negotiated;
  // The first sentence when the device refused the check and so still counts as reached; none
  // fails the probe. Unset: every failure fails it.
  std::function<std::optional<std::string>(const DaemonError&)> reached_anyway;
  // The plan for a parsed register the device may still not be asked for; unset reads it.
  std::function<RegisterPlan(driver::PointAddress, std::string& detail)> vet;
  // Read in place of a register that is empty or skipped as unparseable.
  std::optional<driver::PointAddress> fallback;
  // Members a successful reply carries besides the common ones.
  nlohmann::json extra = nlohmann::json::object();
};

// The connect phase under the guard, at most one read under the time left, the driver closed on
// every outcome, then the verdict.
boost::asio::awaitable<ProbeOutcome> run_probe_step(const ProbeContext& ctx, driver::DeviceDriver& driver,
                                                    const ProbeStep& step);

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

}  // namespace brenvo::mgmt::devices
