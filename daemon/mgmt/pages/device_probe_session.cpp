// The OPC UA, EtherNet/IP and ADS steps of the device probe: a fresh driver per probe, the session
// connect or the connectivity read under the guard, at most one read of the node, tag or symbol
// under the time left, and the driver closed on every outcome.
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/text/quote.hpp"
#include "daemon/driver/ads/address.hpp"
#include "daemon/driver/ads/driver.hpp"
#include "daemon/driver/eip/driver.hpp"
#include "daemon/driver/opcua/address.hpp"
#include "daemon/driver/opcua/driver.hpp"
#include "daemon/mgmt/pages/device_probe_steps.hpp"

namespace brenvo::pages {

namespace {

// The start time of the server status: every server has it.
constexpr std::string_view kOpcUaServerStatusNode = "ns=0;i=2257";

// Sorts connect errors for probe_opcua: a protocol error is blamed on the configured endpoint, a
// network error on reachability, and the rest stay a plain "error". The returned views point at
// string literals, so they stay valid after the error is gone.
std::string_view opcua_connect_error_kind(const DaemonError& error) {
  switch (error.kind()) {
    case ErrorKind::ProtocolError: return "invalid_endpoint";
    case ErrorKind::NetworkError: return "unreachable";
    default: return "error";
  }
}

}  // namespace

// Unlike the other probes here, this one hands the endpoint text to the driver and does not use
// ctx.resolved_host. Connecting proves the session; one read then follows unless the node text was
// refused, so the session also carries a request when no node is configured.
boost::asio::awaitable<ProbeOutcome> probe_opcua(const ProbeContext& ctx) {
  driver::opcua::OpcUaDriverConfig config;
  config.endpoint = ctx.endpoint;
  config.security_policy = "None";
  config.request_timeout = std::chrono::milliseconds(ctx.timeout_ms);
  // One session and one request: a failed read is reported, not retried on a second session.
  config.retry_on_fresh_session = false;
  driver::opcua::OpcUaDriver ua(std::move(config), southbound::ReconnectBackoff{});
  // No check point: probe_connect_phase ends after connect(), and the single read is left to
  // probe_optional_read, where a failure no longer fails the probe.
  std::optional<driver::ReadPoint> session_only;
  auto connected = co_await async::with_timeout(probe_connect_phase(ua, std::move(session_only)),
                                                probe_remaining(ctx));
  if (!connected || !*connected) {
    ProbeOutcome failed = !connected ? probe_budget_passed(ctx, "opcua probe")
                                     : probe_failed(ctx, opcua_connect_error_kind(connected->error()),
                                                    connected->error().to_string());
    co_await probe_disconnect(ua, ctx);
    co_return failed;
  }
  std::string detail = "OPC UA session connect succeeded";
  const text::Quoted reg{ctx.register_};
  // Stays empty when there is no node text, or when text that was not explicitly asked for fails
  // to parse; the server status node then takes its place.
  std::optional<driver::PointAddress> node;
  std::optional<ProbeOutcome> refused;
  if (ctx.register_.empty()) {
    detail += "; no opc ua node on file — connectivity-only probe (read ServerStatus)";
  } else if (auto parsed = driver::opcua::parse_node_address(ctx.register_); parsed) {
    node = std::move(*parsed);
  } else if (ctx.register_explicit) {
    refused = probe_failed(ctx, "invalid_endpoint",
                           fmt::format("probe node {} is not a parseable opc ua address (expected ns=<u16>;i=<u32>): {}",
                                       reg, parsed.error().message()));
  } else {
    detail += fmt::format("; skipped read: {} is not a parseable opc ua address", reg);
  }
  OptionalRead read;
  // A refusal skips the read but not the disconnect after it.
  if (!refused) {
    if (!node) node = driver::opcua::parse_node_address(kOpcUaServerStatusNode).value();
    read = co_await probe_optional_read(ua, std::move(*node), ctx, ReadWording::connectivity, detail);
  }
  co_await probe_disconnect(ua, ctx);
  if (refused) co_return std::move(*refused);
  co_return ProbeOutcome{probe_success_object(ctx, detail, read), true};
}

// Connectivity is judged more loosely than in the other probes: the check tag need not exist on
// the controller, because an error reply also proves that something answered. Only a time-out, a
// configuration error or a network error in the connect phase ends the probe early.
boost::asio::awaitable<ProbeOutcome> probe_eip(const ProbeContext& ctx) {
  driver::eip::EipDriver eip({*ctx.resolved_host, ctx.resolved_port}, std::chrono::milliseconds(ctx.timeout_ms));
  std::optional<driver::ReadPoint> check = driver::ReadPoint{driver::eip::check_tag("MyTag1").value(), 1};
  auto connected = co_await async::with_timeout(probe_connect_phase(eip, std::move(check)), probe_remaining(ctx));
  std::string detail;
  // Used twice: first for a failed connect phase, which returns early, then for a refused tag
  // name, which is returned after the common close. It is therefore empty again by the time the
  // tag is checked.
  std::optional<ProbeOutcome> failed;
  if (!connected) {
    failed = probe_budget_passed(ctx, "ethernet-ip probe");
  } else if (*connected) {
    detail = fmt::format("EIP/TCP connect + read tag succeeded ({} byte(s))", **connected);
  } else if (connected->error().kind() == ErrorKind::ConfigError) {
    failed = probe_failed(ctx, "invalid_endpoint", connected->error().to_string());
  } else if (connected->error().kind() == ErrorKind::NetworkError) {
    failed = probe_failed(ctx, "unreachable", connected->error().to_string());
  } else {
    // The controller answered (a tag it does not have, a refused service): it is reachable.
    detail = fmt::format("EIP/TCP reached device but probe tag read failed ({}); connectivity ok",
                         connected->error().to_string());
  }
  if (failed) {
    co_await probe_disconnect(eip, ctx);
    co_return std::move(*failed);
  }
  const text::Quoted reg{ctx.register_};
  OptionalRead read;
  if (ctx.register_.empty()) {
    detail += "; no eip tag on file — connectivity-only probe";
  } else if (auto tag = driver::eip::check_tag(ctx.register_); !tag) {
    if (ctx.register_explicit) {
      failed = probe_failed(ctx, "invalid_endpoint", fmt::format("probe tag {} is not a parseable eip tag name: {}",
                                                                 reg, tag.error().message()));
    } else {
      detail += fmt::format("; skipped read: {} is not a parseable eip tag name", reg);
    }
  } else if (!eip.is_open()) {
    // The client would open a new connection for the read.
    detail += fmt::format("; connectivity ok but read {} failed: {}", reg,
                          DaemonError::protocol("eip: the device closed the session after the probe tag read; "
                                                "the probe opens no second connection")
                              .to_string());
  } else {
    read = co_await probe_optional_read(eip, std::move(*tag), ctx, ReadWording::connectivity, detail);
  }
  co_await probe_disconnect(eip, ctx);
  if (failed) co_return std::move(*failed);
  co_return ProbeOutcome{probe_success_object(ctx, detail, read), true};
}

// The AMS target is parsed before anything is sent, so a bad net id is reported as
// invalid_endpoint without touching the network, and there is no driver to close on that path.
boost::asio::awaitable<ProbeOutcome> probe_ads(const ProbeContext& ctx) {
  auto target = driver::ads::parse_ams_net_id(ctx.ams_net_id, ctx.ams_port);
  if (!target) co_return probe_failed(ctx, "invalid_endpoint", target.error().to_string());
  driver::ads::AdsDriver ads({*ctx.resolved_host, ctx.resolved_port}, *target,
                             std::chrono::milliseconds(ctx.timeout_ms));
  // The literal goes through the same read_address as the user's symbol, and value() throws if it
  // is rejected, so a change to that syntax must keep this text valid.
  std::optional<driver::ReadPoint> check = driver::ReadPoint{driver::ads::read_address("0x4020:0").value(), 1};
  auto connected = co_await async::with_timeout(probe_connect_phase(ads, std::move(check)), probe_remaining(ctx));
  // Covers the check read as well as the connection: a device that accepts the connection but
  // answers this read with an error is reported as failed, unlike in probe_eip.
  if (!connected || !*connected) {
    ProbeOutcome failed = !connected ? probe_budget_passed(ctx, "ads probe")
                                     : probe_failed(ctx, probe_error_kind(connected->error()),
                                                    connected->error().to_string());
    co_await probe_disconnect(ads, ctx);
    co_return failed;
  }
  std::string detail = fmt::format("ADS/TCP connect + read memory address succeeded ({} byte(s))", **connected);
  const text::Quoted reg{ctx.register_};
  OptionalRead read;
  std::optional<ProbeOutcome> refused;
  if (ctx.register_.empty()) {
    detail += "; no ads symbol on file — connectivity-only probe";
  } else if (auto carrier = driver::ads::read_address(ctx.register_); !carrier) {
    if (ctx.register_explicit) {
      refused = probe_failed(ctx, "invalid_endpoint", fmt::format("probe symbol {} is not a parseable ads symbol: {}",
                                                                  reg, carrier.error().message()));
    } else {
      detail += fmt::format("; skipped read: {} is not a parseable ads symbol", reg);
    }
  } else {
    read = co_await probe_optional_read(ads, std::move(*carrier), ctx, ReadWording::connectivity, detail);
  }
  // Runs before the refusal is returned and before the success object is built, so both paths
  // leave the driver closed.
  co_await probe_disconnect(ads, ctx);
  if (refused) co_return std::move(*refused);
  co_return ProbeOutcome{probe_success_object(ctx, detail, read), true};
}

}  // namespace brenvo::pages
