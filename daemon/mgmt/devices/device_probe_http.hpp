// The HTTP step of the device probe: the request it builds from the probe target and the verdict
// it gives on the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/http/client.hpp"
#include "daemon/driver/http/script_phases.hpp"
#include "daemon/mgmt/devices/device_probe.hpp"

namespace brenvo::mgmt::devices {

// One HTTP probe request as the device's settings shape it, before any script ran.
struct HttpProbePlan {
  driver::http::RequestParts request;
  // Identity, scripts, the probe's timeout and the script job's hard deadline.
  driver::http::ScriptSettings script;
  // The URL's host and port as written, and where the probe's check found that host: a request that
  // still names them connects only there (a pre script that moves it is held to the script's
  // allowed targets instead). No addresses: the host is looked up when the request is sent.
  brenvo::http::HttpUrl checked_url;
  std::vector<boost::asio::ip::tcp::endpoint> checked;
};

HttpProbePlan http_probe_plan(const ProbeContext& ctx);

// Every probe request is marked as script traffic (a probe is never the gateway's local
// operator); a request a pre script may have moved is also held to the script's allowed targets.
brenvo::http::RequestOptions http_probe_request_options(const driver::http::ScriptSettings& script);

// The checked addresses when `url` (the request as sent, after any pre script) still names the
// checked host and port; none otherwise.
std::vector<boost::asio::ip::tcp::endpoint> http_probe_addresses(const HttpProbePlan& plan,
                                                                 const brenvo::http::HttpUrl& url);

// The verdict on a response that arrived in time: 2xx is a success, anything else a protocol error.
ProbeOutcome http_probe_verdict(const ProbeContext& ctx, std::uint16_t status, std::size_t body_bytes,
                                const std::string& elapsed_ms);

boost::asio::awaitable<ProbeOutcome> probe_http(const ProbeContext& ctx);

}  // namespace brenvo::mgmt::devices
