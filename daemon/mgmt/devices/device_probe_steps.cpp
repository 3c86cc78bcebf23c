// The frame every connect-then-optional-read probe step runs in: the guard's time left, the failure
// and success objects, the connect phase, the one optional read and its note, the bounded close.
#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/mgmt/devices/device_probe_steps.hpp"
#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt::devices {

namespace {

// Closes what the step opened; its outcome ignored.
boost::asio::awaitable<void> probe_disconnect(driver::DeviceDriver& driver, const ProbeContext& ctx) {
  // Every driver bounds its own close by its time-out, which should end it first (a close cut short
  // may leave a session open on the device); this only keeps a misbehaving close from holding the
  // request.
  auto closed = co_await async::with_timeout(driver.disconnect(),
                                             std::chrono::milliseconds(ctx.timeout_ms) + std::chrono::seconds(1));
  (void)closed;
}

// Text means the device answered in spite of the error and the step goes on as connected; nullopt,
// also given when the step has no such rule, leaves the error a failure.
std::optional<std::string> reached_despite(const ProbeStep& step, const DaemonError& error) {
  if (!step.reached_anyway) return std::nullopt;
  return step.reached_anyway(error);
}

// A negotiated sentence wins over the fixed one and is built only now, after the connect, when the
// driver knows its values. The byte count is added only if a check read took place, because a
// count of 0 alone can't tell "no check" from "empty answer".
std::string opened_sentence(const ProbeStep& step, std::size_t check_bytes) {
  if (step.negotiated) return step.negotiated();
  if (!step.check) return std::string(step.words.opened);
  return fmt::format("{} ({} byte(s))", step.words.opened, check_bytes);
}

// Gives one of three results: an address to read, nullopt for no read, or a finished failure
// outcome. Notes about a missing or skipped register are appended to detail, which must already
// hold the opening sentence.
RegisterPlan plan_register(const ProbeContext& ctx, const ProbeStep& step, std::string& detail) {
  if (ctx.register_.empty()) {
    detail += step.words.no_register;
    return step.fallback;
  }
  auto parsed = step.parse(ctx.register_);
  if (!parsed) {
    // The parser's message goes into the reason after the step's hint. Only an explicitly
    // requested register comes back as a failure; otherwise the note is in detail and the fallback
    // address, if the step has one, is read instead.
    auto skipped = unreadable_register(ctx, detail, step.words.noun, step.words.unparseable,
                                       fmt::format("{}: {}", step.words.hint, parsed.error().message()));
    if (!skipped) return skipped;
    return step.fallback;
  }
  // The step's own check sees only addresses that parsed, never the fallback, and may itself drop
  // the read or fail the probe.
  if (step.vet) return step.vet(std::move(*parsed), detail);
  return std::move(*parsed);
}

}  // namespace

// Never negative: with a guard of 3000 ms and 3200 ms gone the result is 0, not -200.
// probe_optional_read relies on this when it compares with zero.
std::chrono::steady_clock::duration probe_remaining(const ProbeContext& ctx) {
  const auto left = ctx.guard() - (std::chrono::steady_clock::now() - ctx.start);
  return left < std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::duration::zero() : left;
}

ProbeOutcome probe_failed(const ProbeContext& ctx, std::string_view kind, std::string_view reason) {
  return ProbeOutcome{probe_failure_object(kind, reason, probe_elapsed_ms(ctx.start)), false};
}

ProbeOutcome probe_budget_passed(const ProbeContext& ctx, std::string_view what) {
  const std::string elapsed = probe_elapsed_ms(ctx.start);
  return ProbeOutcome{
      probe_failure_object("timeout",
                           fmt::format("{} to {} exceeded budget after {} ms", what, Excerpt{ctx.shown()}, elapsed),
                           elapsed),
      false};
}

// Unwraps the read layer by layer: time-out, driver error, then a refusal of the single point
// inside an otherwise good answer. None of these fails the probe; each adds a note to detail and
// returns an empty OptionalRead.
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
  // The device's answer for the one point it did not serve.
  if (!(*read)->empty() && (*read)->front().refusal) {
    detail += fmt::format("; {} but read {} failed: {}", lead, reg,
                          DaemonError::protocol(*(*read)->front().refusal).to_string());
    return {};
  }
  // An answer without any result still counts as a good read, of 0 bytes.
  const std::size_t bytes = (*read)->empty() ? 0 : (*read)->front().data.size();
  detail += fmt::format("; read {} ok ({} byte(s))", reg, bytes);
  return OptionalRead{true, bytes};
}

// Connects and, if the step has a check point, reads it, so one time limit covers both. Returns
// the bytes the check read, or 0 without a check.
boost::asio::awaitable<Result<std::size_t>> probe_connect_phase(driver::DeviceDriver& driver,
                                                                std::optional<driver::ReadPoint> check) {
  Result<void> connected = co_await driver.connect();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (!check) co_return std::size_t{0};
  std::vector<driver::ReadPoint> points;
  points.push_back(std::move(*check));
  Result<std::vector<driver::ReadResult>> read = co_await driver.read(std::move(points));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A refused point arrives inside a successful read. Turning it into an error here lets the
  // caller pass it to reached_anyway like any other failure.
  if (!read->empty() && read->front().refusal) co_return std::unexpected(DaemonError::protocol(*read->front().refusal));
  co_return read->empty() ? std::size_t{0} : read->front().data.size();
}

boost::asio::awaitable<OptionalRead> probe_optional_read(driver::DeviceDriver& driver, driver::PointAddress address,
                                                         const ProbeContext& ctx, ReadWording wording,
                                                         std::string& detail) {
  const auto left = probe_remaining(ctx);
  // With no time left the read is not even sent; the note says so and the probe still succeeds.
  if (left == std::chrono::steady_clock::duration::zero()) {
    detail += wording == ReadWording::handshake
                  ? fmt::format("; read {} skipped: handshake consumed the whole probe budget",
                                Excerpt{ctx.register_})
                  : fmt::format("; read {} skipped: connectivity probe consumed the whole budget",
                                Excerpt{ctx.register_});
    co_return OptionalRead{};
  }
  std::vector<driver::ReadPoint> points;
  points.push_back(driver::ReadPoint{std::move(address), 1});
  TimedRead read = co_await async::with_timeout(driver.read(std::move(points)), left);
  co_return note_optional_read(read, ctx.register_, wording, detail);
}

nlohmann::json probe_success_object(const ProbeContext& ctx, std::string_view detail, const OptionalRead& read) {
  return nlohmann::json{{"detail", detail},
                        {"elapsed_ms", probe_elapsed_ms(ctx.start)},
                        {"endpoint", ctx.shown()},
                        {"ok", true},
                        {"protocol", ctx.protocol},
                        {"read_ok", read.ok},
                        {"register", ctx.register_},
                        {"sample_bytes", std::to_string(read.ok ? read.bytes : 0)}};
}

// An explicitly given register that can't be read fails the probe, with the full explanation in
// why. Otherwise the read is skipped with a shorter note that leaves why out.
RegisterPlan unreadable_register(const ProbeContext& ctx, std::string& detail, std::string_view noun,
                                 std::string_view what, std::string_view why) {
  const text::Quoted reg{ctx.register_};
  if (ctx.register_explicit) {
    return std::unexpected(
        probe_failed(ctx, "invalid_endpoint", fmt::format("probe {} {} is {}{}", noun, reg, what, why)));
  }
  detail += fmt::format("; skipped read: {} is {}", reg, what);
  return std::nullopt;
}

// Runs connect, register choice, optional read and close in that order. A failure is kept in
// failed rather than returned at once, so that each path reaches the disconnect. The driver must
// be fresh and stay alive until this coroutine ends.
boost::asio::awaitable<ProbeOutcome> run_probe_step(const ProbeContext& ctx, driver::DeviceDriver& driver,
                                                    const ProbeStep& step) {
  // Copied because the step is const and the connect phase takes ownership of the point.
  std::optional<driver::ReadPoint> check = step.check;
  auto connected = co_await async::with_timeout(probe_connect_phase(driver, std::move(check)), probe_remaining(ctx));
  std::optional<ProbeOutcome> failed;
  std::string detail;
  if (!connected) {
    failed = probe_budget_passed(ctx, step.words.phase);
  } else if (*connected) {
    detail = opened_sentence(step, **connected);
  } else if (auto reached = reached_despite(step, connected->error())) {
    detail = std::move(*reached);
  } else {
    failed = probe_failed(ctx, step.error_kind(connected->error()), connected->error().to_string());
  }
  std::optional<driver::PointAddress> address;
  if (!failed) {
    auto plan = plan_register(ctx, step, detail);
    if (plan) {
      address = std::move(*plan);
    } else {
      failed = std::move(plan.error());
    }
  }
  OptionalRead read;
  if (!failed && address) read = co_await probe_optional_read(driver, std::move(*address), ctx, step.wording, detail);
  // Runs after the guard's budget under a limit of its own, so a probe that timed out can still
  // close: a timeout_ms of 3000 allows up to 4000 ms more.
  co_await probe_disconnect(driver, ctx);
  if (failed) co_return std::move(*failed);
  nlohmann::json body = probe_success_object(ctx, detail, read);
  // Merged last, so a step's extra field replaces a common one of the same name.
  body.update(step.extra);
  co_return ProbeOutcome{std::move(body), true};
}

// Rack and slot share one byte, the slot in the low five bits: rack 1, slot 2 gives 34, hex 22, so
// "2201". The mask keeps the text to two digits, matching the cast to one byte in probe_s7.
std::string s7_tsap_text(std::uint8_t rack, std::uint8_t slot) {
  return fmt::format("{:02X}01", static_cast<unsigned>(rack * 32 + slot) & 0xFFU);
}

}  // namespace brenvo::mgmt::devices
