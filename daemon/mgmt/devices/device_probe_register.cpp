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
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/device_probe_steps.hpp"
#include "daemon/southbound/address.hpp"

namespace brenvo::mgmt::devices {

namespace {

constexpr ProbeWords kS7Words{"s7 handshake", "TCP connect + COTP/S7 handshake succeeded",
                              "; no S7 point address on file — handshake-only probe", "register",
                              "not a parseable S7 point address", ""};
constexpr ProbeWords kFinsWords{"fins probe", "FINS/UDP connect + read CIO0 succeeded",
                                "; no fins point address on file — connectivity-only probe", "register",
                                "not a parseable fins point address", ""};
constexpr ProbeWords kMcWords{"mc probe", "MC/TCP connect + read device succeeded",
                              "; no mc device on file — connectivity-only probe", "device",
                              "not a parseable mc point address", ""};

boost::asio::ip::tcp::endpoint probe_tcp_endpoint(const ProbeContext& ctx) {
  return {*ctx.resolved_host, ctx.resolved_port};
}

}  // namespace

boost::asio::awaitable<ProbeOutcome> probe_s7(const ProbeContext& ctx) {
  driver::s7::S7Driver s7(probe_tcp_endpoint(ctx), std::chrono::milliseconds(ctx.timeout_ms),
                          static_cast<std::uint8_t>(ctx.rack * 32 + ctx.slot));
  ProbeStep step(kS7Words, &southbound::PointAddressParser::parse);
  step.wording = ReadWording::handshake;
  step.negotiated = [&s7] {
    if (s7.pdu_size() == 0) return std::string(kS7Words.opened);
    return fmt::format("{} (negotiated PDU {})", kS7Words.opened, s7.pdu_size());
  };
  step.vet = [&ctx](driver::PointAddress address, std::string& detail) -> RegisterPlan {
    if (driver::s7::is_valid_address(address)) return address;
    return unreadable_register(ctx, detail, "register", "not an S7-readable point address",
                               " (expected DBn.DBX/DBB/DBW/DBD…, I… or Q…)");
  };
  step.extra["tsap"] = s7_tsap_text(ctx.rack, ctx.slot);
  co_return co_await run_probe_step(ctx, s7, step);
}

boost::asio::awaitable<ProbeOutcome> probe_fins(const ProbeContext& ctx) {
  // FINS here is UDP over IPv4: an IPv6 endpoint is refused rather than sent to 0.0.0.0, which
  // would probe this host's own port and could report a device that is not there.
  if (!ctx.resolved_host->is_v4()) {
    co_return probe_failed(
        ctx, "invalid_endpoint",
        DaemonError::config(fmt::format("fins probe: endpoint {} resolved to the IPv6 address {}; FINS needs an "
                                        "IPv4 address (configure an IPv4 endpoint)",
                                        Excerpt{ctx.shown()}, ctx.resolved_host->to_string()))
            .to_string());
  }
  const boost::asio::ip::udp::endpoint target(ctx.resolved_host->to_v4(), ctx.resolved_port);
  driver::fins::FinsDriver fins(target, ctx.source_node, ctx.dest_node, std::chrono::milliseconds(ctx.timeout_ms));
  // FINS over UDP has no connection: the read of CIO 0 is the reachability test.
  const driver::fins::Address cio0{driver::fins::Area::cio, 0, {}};
  ProbeStep step(kFinsWords, &driver::fins::read_address, driver::ReadPoint{driver::fins::to_point_address(cio0), 1});
  step.extra["source_node"] = std::to_string(ctx.source_node);
  step.extra["dest_node"] = std::to_string(ctx.dest_node);
  co_return co_await run_probe_step(ctx, fins, step);
}

boost::asio::awaitable<ProbeOutcome> probe_mc(const ProbeContext& ctx) {
  driver::mc::McDriver mc(probe_tcp_endpoint(ctx), std::chrono::milliseconds(ctx.timeout_ms));
  ProbeStep step(kMcWords, &southbound::PointAddressParser::parse,
                 driver::ReadPoint{southbound::PointAddressParser::parse("D0").value(), 1});
  co_return co_await run_probe_step(ctx, mc, step);
}

}  // namespace brenvo::mgmt::devices
