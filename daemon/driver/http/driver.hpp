// HTTP polling driver: one plain HTTP/1.1 request per poll to the device URL, its JSON answer read
// into every point by the point's path, with optional pre and post scripts; writes send the value
// bytes as request bodies.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/http/client.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/driver/http/script_phases.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::http {

// Malformed -> ProtocolError, Transport -> NetworkError, Refused -> SecurityError; the message
// unchanged.
DaemonError to_daemon_error(const brenvo::http::HttpError& error);

// What a device's HTTP status says of a write: 2xx took it; 502 and 504, a gateway's upstream that
// got the request and gave no usable answer (502) or none in time (504), tell nothing of it
// (unknown: it may have been carried out); every other status refused it (503 included: not
// processed). A non-2xx status is the device's own answer, so it speaks for the device.
Answer status_answer(std::uint16_t status);

struct HttpDriverConfig {
  std::string url;
  Headers headers;  // the Authorization header last
  // (point id, dotted path), in the device's point order; a ReadPoint's start indexes this list.
  std::vector<std::pair<std::string, std::string>> points;
  std::string read_method = "GET";
  std::string write_method = "POST";
  // Device id, scripts, timeout (of every exchange and every script job), target settings.
  ScriptSettings script;
};

// Keeps no connection between calls: every read, write and precheck opens and closes its own.
class HttpDriver final : public DeviceDriver {
public:
  explicit HttpDriver(HttpDriverConfig config);

  // The precheck: the request of a read through the pre phase, then a TCP connect to its host and
  // port, closed at once without sending anything.
  boost::asio::awaitable<Result<void>> connect() override;
  // Each ReadPoint: area 'H', count 1, start = index in the point list; 8 big-endian bytes of an
  // IEEE-754 double each. One failing point fails the whole read.
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(std::vector<ReadPoint> points) override;
  // One request per WritePoint, the value bytes as body, through the pre script as a read's request,
  // each sent once; stops at the first failure. A request that left whole and got no readable
  // answer fails unanswered.
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  boost::asio::awaitable<Result<void>> disconnect() override;

  const HttpDriverConfig& config() const { return config_; }

private:
  RequestParts outgoing_request() const;
  brenvo::http::RequestOptions request_options() const;

  HttpDriverConfig config_;
};

// The settings of a device's plan as the driver takes them.
HttpDriverConfig driver_config(const southbound::DriverRequest& request);

// Factory of the connection table for "http" and "https".
Result<DriverBox> create_driver(const southbound::DriverRequest& request);
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::http
