// The S7, FINS and MC steps of the device probe: a fresh driver per probe, the handshake or the
// connectivity read under the guard, at most one read of the register under the time left, and
// the driver closed on every outcome.
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "daemon/common/text/quote.hpp"
#include "daemon/driver/fins/address.hpp"
#include "daemon/driver/fins/driver.hpp"
#include "daemon/driver/mc/driver.hpp"
#include "daemon/driver/s7/driver.hpp"
#include "daemon/driver/s7/frame.hpp"
#include "daemon/mgmt/pages/device_probe_steps.hpp"
#include "daemon/southbound/address.hpp"

namespace brenvo::pages {

namespace {

// Probes three register-addressed protocols and turns each run into one ProbeOutcome. Each probe
// builds its own driver, runs probe_connect_phase under the time left, and on failure closes the
// driver and returns. After that the device counts as reachable: the register text is parsed,
// probe_optional_read may take a sample, and both add notes to one detail string. Register text
// that can't be used fails the probe when register_explicit is set and leaves just a note
// otherwise. ctx.resolved_host must hold a value before any of the probes runs, since each
// dereferences it.
boost::asio::ip::tcp::endpoint probe_tcp_endpoint(const ProbeContext& ctx) {
  return {*ctx.resolved_host, ctx.resolved_port};
}

}  // namespace

// Rack and slot are packed into one byte as rack * 32 + slot, so rack 1, slot 2 gives 34 (0x22).
// The cast keeps the low 8 bits: racks 0 to 7 with slots 0 to 31 map to distinct bytes, while rack
// 8 would wrap round to rack 0.
boost::asio::awaitable<ProbeOutcome> probe_s7(const ProbeContext& ctx) {
  driver::s7::S7Driver s7(probe_tcp_endpoint(ctx), std::chrono::milliseconds(ctx.timeout_ms),
                          static_cast<std::uint8_t>(ctx.rack * 32 + ctx.slot));
  // Left empty on purpose: probe_connect_phase then stops after connect() and reports 0 bytes,
  // because the handshake alone proves that the device answers.
  std::optional<driver::ReadPoint> handshake_only;
  auto connected = co_await async::with_timeout(probe_connect_phase(s7, std::move(handshake_only)),
                                                probe_remaining(ctx));
  // The outer value is missing when the time ran out, the inner one holds the driver's error. The
  // outer test must come first, as the inner result may be read just when it exists.
  if (!connected || !*connected) {
    // Built before the close, so the elapsed time in the failure leaves out the time that
    // disconnecting takes.
    ProbeOutcome failed = !connected ? probe_budget_passed(ctx, "s7 handshake")
                                     : probe_failed(ctx, probe_error_kind(connected->error()),
                                                    connected->error().to_string());
    co_await probe_disconnect(s7, ctx);
    co_return failed;
  }
  std::string detail =
      s7.pdu_size() != 0 ? fmt::format("TCP connect + COTP/S7 handshake succeeded (negotiated PDU {})", s7.pdu_size())
                         : std::string("TCP connect + COTP/S7 handshake succeeded");
  const text::Quoted reg{ctx.register_};
  OptionalRead read;
  // A refusal is stored rather than returned on the spot, so that this path also passes through
  // probe_disconnect below. A destructor could not await the close.
  std::optional<ProbeOutcome> refused;
  if (ctx.register_.empty()) {
    detail += "; no S7 point address on file — handshake-only probe";
  } else {
    auto parsed = southbound::PointAddressParser::parse(ctx.register_);
    if (!parsed) {
      if (ctx.register_explicit) {
        refused = probe_failed(ctx, "invalid_endpoint",
                               fmt::format("probe register {} is not a parseable S7 point address: {}", reg,
                                           parsed.error().message()));
      } else {
        detail += fmt::format("; skipped read: {} is not a parseable S7 point address", reg);
      }
    } else if (!driver::s7::is_valid_address(*parsed)) {
      if (ctx.register_explicit) {
        refused = probe_failed(ctx, "invalid_endpoint",
                               fmt::format("probe register {} is not an S7-readable point address (expected "
                                           "DBn.DBX/DBB/DBW/DBD…, I… or Q…)",
                                           reg));
      } else {
        detail += fmt::format("; skipped read: {} is not an S7-readable point address", reg);
      }
    } else {
      read = co_await probe_optional_read(s7, std::move(*parsed), ctx, ReadWording::handshake, detail);
    }
  }
  co_await probe_disconnect(s7, ctx);
  if (refused) co_return std::move(*refused);
  // Reaching this point means ok is true even if the register read failed or was skipped; that
  // shows up in read_ok and in the detail. The elapsed time here includes the close.
  nlohmann::json body = probe_success_object(ctx, detail, read);
  body["tsap"] = s7_tsap_text(ctx.rack, ctx.slot);
  co_return ProbeOutcome{std::move(body), true};
}

boost::asio::awaitable<ProbeOutcome> probe_fins(const ProbeContext& ctx) {
  // FINS here is UDP over IPv4: an IPv6 endpoint is refused rather than sent to 0.0.0.0, which
  // would probe this host's own port and could report a device that is not there.
  if (!ctx.resolved_host->is_v4()) {
    // Returns without a disconnect because no driver has been built yet.
    co_return probe_failed(
        ctx, "invalid_endpoint",
        DaemonError::config(fmt::format("fins probe: endpoint {} resolved to the IPv6 address {}; FINS needs an "
                                        "IPv4 address (configure an IPv4 endpoint)",
                                        text::Quoted{ctx.endpoint}, ctx.resolved_host->to_string()))
            .to_string());
  }
  // to_v4() throws on an IPv6 address, so this line relies on the check above.
  const boost::asio::ip::udp::endpoint target(ctx.resolved_host->to_v4(), ctx.resolved_port);
  driver::fins::FinsDriver fins(target, ctx.source_node, ctx.dest_node, std::chrono::milliseconds(ctx.timeout_ms));
  // FINS over UDP has no connection: the read of CIO 0 is the reachability test.
  std::optional<driver::ReadPoint> check =
      driver::ReadPoint{driver::fins::to_point_address(driver::fins::Address{driver::fins::Area::cio, 0, {}}), 1};
  auto connected = co_await async::with_timeout(probe_connect_phase(fins, std::move(check)), probe_remaining(ctx));
  // A failed CIO 0 read arrives here as the inner error, just like a failed connect(), and fails
  // the whole probe.
  if (!connected || !*connected) {
    ProbeOutcome failed = !connected ? probe_budget_passed(ctx, "fins probe")
                                     : probe_failed(ctx, probe_error_kind(connected->error()),
                                                    connected->error().to_string());
    co_await probe_disconnect(fins, ctx);
    co_return failed;
  }
  std::string detail = fmt::format("FINS/UDP connect + read CIO0 succeeded ({} byte(s))", **connected);
  const text::Quoted reg{ctx.register_};
  OptionalRead read;
  std::optional<ProbeOutcome> refused;
  if (ctx.register_.empty()) {
    detail += "; no fins point address on file — connectivity-only probe";
  } else {
    // The driver's own parser decides what is readable, so no second validity check follows as it
    // does for S7; to_point_address then converts the result to the form that the driver's read
    // takes.
    auto parsed = driver::fins::parse_address(ctx.register_);
    if (!parsed) {
      if (ctx.register_explicit) {
        refused = probe_failed(ctx, "invalid_endpoint",
                               fmt::format("probe register {} is not a parseable fins point address: {}", reg,
                                           parsed.error().message()));
      } else {
        detail += fmt::format("; skipped read: {} is not a parseable fins point address", reg);
      }
    } else {
      read = co_await probe_optional_read(fins, driver::fins::to_point_address(*parsed), ctx,
                                          ReadWording::connectivity, detail);
    }
  }
  co_await probe_disconnect(fins, ctx);
  if (refused) co_return std::move(*refused);
  nlohmann::json body = probe_success_object(ctx, detail, read);
  // Both node numbers go out as decimal text, so node 10 becomes "10", in line with the other
  // counts in the reply.
  body["source_node"] = std::to_string(ctx.source_node);
  body["dest_node"] = std::to_string(ctx.dest_node);
  co_return ProbeOutcome{std::move(body), true};
}

boost::asio::awaitable<ProbeOutcome> probe_mc(const ProbeContext& ctx) {
  driver::mc::McDriver mc(probe_tcp_endpoint(ctx), std::chrono::milliseconds(ctx.timeout_ms));
  // value() throws if the parser rejects the text, so this literal must stay one that it accepts.
  // The device must also be able to serve D0: an error on this read fails the probe, even when the
  // TCP connection was made.
  std::optional<driver::ReadPoint> check = driver::ReadPoint{southbound::PointAddressParser::parse("D0").value(), 1};
  auto connected = co_await async::with_timeout(probe_connect_phase(mc, std::move(check)), probe_remaining(ctx));
  if (!connected || !*connected) {
    ProbeOutcome failed = !connected ? probe_budget_passed(ctx, "mc probe")
                                     : probe_failed(ctx, probe_error_kind(connected->error()),
                                                    connected->error().to_string());
    co_await probe_disconnect(mc, ctx);
    co_return failed;
  }
  // The double dereference goes through the time-out result and then the driver result to the byte
  // count of the check read, which is 0 if the read returned no results.
  std::string detail = fmt::format("MC/TCP connect + read device succeeded ({} byte(s))", **connected);
  const text::Quoted reg{ctx.register_};
  OptionalRead read;
  std::optional<ProbeOutcome> refused;
  if (ctx.register_.empty()) {
    detail += "; no mc device on file — connectivity-only probe";
  } else {
    auto parsed = southbound::PointAddressParser::parse(ctx.register_);
    if (!parsed) {
      if (ctx.register_explicit) {
        refused = probe_failed(ctx, "invalid_endpoint",
                               fmt::format("probe device {} is not a parseable mc point address: {}", reg,
                                           parsed.error().message()));
      } else {
        detail += fmt::format("; skipped read: {} is not a parseable mc point address", reg);
      }
    } else {
      // The parsed address goes straight to the driver; an address that the driver turns down ends
      // as a failed-read note in the detail, not as a failed probe.
      read = co_await probe_optional_read(mc, std::move(*parsed), ctx, ReadWording::connectivity, detail);
    }
  }
  co_await probe_disconnect(mc, ctx);
  if (refused) co_return std::move(*refused);
  co_return ProbeOutcome{probe_success_object(ctx, detail, read), true};
}

}  // namespace brenvo::pages
