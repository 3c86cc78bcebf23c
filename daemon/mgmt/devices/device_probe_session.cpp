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
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/device_probe_steps.hpp"

namespace brenvo::mgmt::devices {

namespace {

constexpr ProbeWords kOpcUaWords{"opcua probe", "OPC UA session connect succeeded",
                                 "; no opc ua node on file — connectivity-only probe (read ServerStatus)", "node",
                                 "not a parseable opc ua address", " (expected ns=<u16>;i=<u32>)"};
constexpr ProbeWords kEipWords{"ethernet-ip probe", "EIP/TCP connect + read tag succeeded",
                               "; no eip tag on file — connectivity-only probe", "tag", "not a parseable eip tag name",
                               ""};
constexpr ProbeWords kAdsWords{"ads probe", "ADS/TCP connect + read memory address succeeded",
                               "; no ads symbol on file — connectivity-only probe", "symbol",
                               "not a parseable ads symbol", ""};

// The start time of the server status: every server has it.
constexpr std::string_view kOpcUaServerStatusNode = "ns=0;i=2257";

std::string_view opcua_connect_error_kind(const DaemonError& error) {
  switch (error.kind()) {
    case ErrorKind::ProtocolError: return "invalid_endpoint";
    case ErrorKind::NetworkError: return "unreachable";
    default: return "error";
  }
}

// Only a refused endpoint or an unreachable controller fails an EtherNet/IP probe.
std::string_view eip_connect_error_kind(const DaemonError& error) {
  return error.kind() == ErrorKind::ConfigError ? "invalid_endpoint" : "unreachable";
}

}  // namespace

boost::asio::awaitable<ProbeOutcome> probe_opcua(const ProbeContext& ctx) {
  driver::opcua::OpcUaDriverConfig config;
  config.endpoint = ctx.endpoint;
  config.security_policy = "None";
  config.request_timeout = std::chrono::milliseconds(ctx.timeout_ms);
  // One session and one request: a failed read is reported, not retried on a second session.
  config.retry_on_fresh_session = false;
  config.addresses = ctx.checked_addresses;
  driver::opcua::OpcUaDriver ua(std::move(config), southbound::ReconnectBackoff{});
  ProbeStep step(kOpcUaWords, &driver::opcua::parse_node_address);
  step.error_kind = &opcua_connect_error_kind;
  step.fallback = driver::opcua::parse_node_address(kOpcUaServerStatusNode).value();
  co_return co_await run_probe_step(ctx, ua, step);
}

boost::asio::awaitable<ProbeOutcome> probe_eip(const ProbeContext& ctx) {
  driver::eip::EipDriver eip({*ctx.resolved_host, ctx.resolved_port}, std::chrono::milliseconds(ctx.timeout_ms));
  ProbeStep step(kEipWords, &driver::eip::check_tag, driver::ReadPoint{driver::eip::check_tag("MyTag1").value(), 1});
  step.error_kind = &eip_connect_error_kind;
  // The controller answered (a tag it does not have, a refused service): it is reachable.
  step.reached_anyway = [](const DaemonError& error) -> std::optional<std::string> {
    if (error.kind() == ErrorKind::ConfigError || error.kind() == ErrorKind::NetworkError) return std::nullopt;
    return fmt::format("EIP/TCP reached device but probe tag read failed ({}); connectivity ok", error.to_string());
  };
  step.vet = [&ctx, &eip](driver::PointAddress tag, std::string& detail) -> RegisterPlan {
    if (eip.is_open()) return tag;
    // The client would open a new connection for the read.
    detail += fmt::format("; connectivity ok but read {} failed: {}", Excerpt{ctx.register_},
                          DaemonError::protocol("eip: the device closed the session after the probe tag read; "
                                                "the probe opens no second connection")
                              .to_string());
    return std::nullopt;
  };
  co_return co_await run_probe_step(ctx, eip, step);
}

boost::asio::awaitable<ProbeOutcome> probe_ads(const ProbeContext& ctx) {
  auto target = driver::ads::parse_ams_net_id(ctx.ams_net_id, ctx.ams_port);
  if (!target) co_return probe_failed(ctx, "invalid_endpoint", target.error().to_string());
  driver::ads::AdsDriver ads({*ctx.resolved_host, ctx.resolved_port}, *target,
                             std::chrono::milliseconds(ctx.timeout_ms));
  ProbeStep step(kAdsWords, &driver::ads::read_address,
                 driver::ReadPoint{driver::ads::read_address("0x4020:0").value(), 1});
  co_return co_await run_probe_step(ctx, ads, step);
}

}  // namespace brenvo::mgmt::devices
