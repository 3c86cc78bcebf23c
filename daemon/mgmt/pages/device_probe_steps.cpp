// The frame the connect-then-optional-read probe steps share: the guard's time left, the failure
// and success objects, the connect phase, the one optional read and its note, the bounded close.
#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/mgmt/pages/device_probe_steps.hpp"

namespace brenvo::pages {

// Supplies the timing, reading and reporting that the protocol probes are assembled from. One
// guard, counted from ctx.start, covers the connect phase and the optional read: with a guard of
// 5000 ms and 1200 ms gone, 3800 ms are left, and after 5100 ms the result is zero, not negative.
// probe_connect_phase decides whether the device is reachable, while probe_optional_read can just
// add to the detail and the sample. Neither closes the driver, so callers must end with
// probe_disconnect, which has a time limit of its own.
std::chrono::steady_clock::duration probe_remaining(const ProbeContext& ctx) {
  const auto left = ctx.guard() - (std::chrono::steady_clock::now() - ctx.start);
  return left < std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::duration::zero() : left;
}

ProbeOutcome probe_failed(const ProbeContext& ctx, std::string_view kind, std::string_view reason) {
  return ProbeOutcome{probe_failure_object(kind, reason, probe_elapsed_ms(ctx.start)), false};
}

// The elapsed time is taken once, so the message and the elapsed field show the same number.
ProbeOutcome probe_budget_passed(const ProbeContext& ctx, std::string_view what) {
  const std::string elapsed = probe_elapsed_ms(ctx.start);
  return ProbeOutcome{
      probe_failure_object("timeout",
                           fmt::format("{} to {} exceeded budget after {} ms", what, text::Quoted{ctx.endpoint}, elapsed),
                           elapsed),
      false};
}

// Sorts the read into timed out, failed or done. The first two return a default OptionalRead and
// leave a note, so they don't turn a reachable device into a failed probe. Each note starts with
// "; " because detail already holds the connect message.
OptionalRead note_optional_read(const TimedRead& read, std::string_view register_text, ReadWording wording,
                                std::string& detail) {
  const std::string_view lead =
      wording == ReadWording::handshake ? "handshake succeeded" : "connectivity ok";
  const text::Quoted reg{register_text};
  if (!read) {
    detail += fmt::format("; {} but read {} timed out", lead, reg);
    return {};
  }
  if (!*read) {
    detail += fmt::format("; {} but read {} failed: {}", lead, reg, read->error().to_string());
    return {};
  }
  const std::size_t bytes = (*read)->empty() ? 0 : (*read)->front().data.size();
  detail += fmt::format("; read {} ok ({} byte(s))", reg, bytes);
  return OptionalRead{true, bytes};
}

// Errors from connect() and from the check read come back the same way, so the caller can't tell
// which step failed. A result of 0 means no check was asked for, or the read brought back no data.
boost::asio::awaitable<Result<std::size_t>> probe_connect_phase(driver::DeviceDriver& driver,
                                                                std::optional<driver::ReadPoint> check) {
  Result<void> connected = co_await driver.connect();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (!check) co_return std::size_t{0};
  std::vector<driver::ReadPoint> points;
  points.push_back(std::move(*check));
  Result<std::vector<driver::ReadResult>> read = co_await driver.read(std::move(points));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return read->empty() ? std::size_t{0} : read->front().data.size();
}

boost::asio::awaitable<OptionalRead> probe_optional_read(driver::DeviceDriver& driver, driver::PointAddress address,
                                                         const ProbeContext& ctx, ReadWording wording,
                                                         std::string& detail) {
  const auto left = probe_remaining(ctx);
  // Comparing with zero is enough because probe_remaining does not go below it. The driver is not
  // called at all in this case.
  if (left == std::chrono::steady_clock::duration::zero()) {
    detail += wording == ReadWording::handshake
                  ? fmt::format("; read {} skipped: handshake consumed the whole probe budget",
                                text::Quoted{ctx.register_})
                  : fmt::format("; read {} skipped: connectivity probe consumed the whole budget",
                                text::Quoted{ctx.register_});
    co_return OptionalRead{};
  }
  std::vector<driver::ReadPoint> points;
  points.push_back(driver::ReadPoint{std::move(address), 1});
  TimedRead read = co_await async::with_timeout(driver.read(std::move(points)), left);
  co_return note_optional_read(read, ctx.register_, wording, detail);
}

// With timeout_ms at 3000 the close may take up to 4000 ms, and this comes on top of the guard.
// Its result is dropped, so a failed or slow close does not change the outcome.
boost::asio::awaitable<void> probe_disconnect(driver::DeviceDriver& driver, const ProbeContext& ctx) {
  // Every driver bounds its own close by its time-out, which should end it first (a close cut short
  // may leave a session open on the device); this only keeps a misbehaving close from holding the
  // request.
  auto closed = co_await async::with_timeout(driver.disconnect(),
                                             std::chrono::milliseconds(ctx.timeout_ms) + std::chrono::seconds(1));
  (void)closed;
}

nlohmann::json probe_success_object(const ProbeContext& ctx, std::string_view detail, const OptionalRead& read) {
  return nlohmann::json{{"detail", detail},
                        {"elapsed_ms", probe_elapsed_ms(ctx.start)},
                        {"endpoint", ctx.endpoint},
                        {"ok", true},
                        {"protocol", ctx.protocol},
                        {"read_ok", read.ok},
                        {"register", ctx.register_},
                        {"sample_bytes", std::to_string(read.ok ? read.bytes : 0)}};
}

// Must use the same formula as the byte that probe_s7 gives the driver, or the reply would show a
// different value from the one used. Rack 1, slot 3 gives 35, printed as "2301"; the mask keeps
// the number to two hex digits.
std::string s7_tsap_text(std::uint8_t rack, std::uint8_t slot) {
  return fmt::format("{:02X}01", static_cast<unsigned>(rack * 32 + slot) & 0xFFU);
}

}  // namespace brenvo::pages
