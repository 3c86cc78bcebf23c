// The HTTP polling driver's read, write and precheck.
#include "daemon/driver/http/driver.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/driver/http/extract.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::driver::http {

namespace asio = boost::asio;
using brenvo::http::HttpError;

DaemonError to_daemon_error(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::Malformed: return DaemonError::protocol(error.message);
    case HttpError::Kind::Refused: return DaemonError::security(error.message);
    case HttpError::Kind::Transport: break;
  }
  return DaemonError::network(error.message);
}

namespace {

std::unexpected<DaemonError> http_fail(const HttpError& error) {
  return std::unexpected(to_daemon_error(error));
}

std::vector<std::uint8_t> big_endian_bytes(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return out;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Some devices start their JSON with a UTF-8 byte-order mark, which JSON itself does not allow.
std::string_view without_bom(std::string_view body) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  return body;
}

}  // namespace

Answer status_answer(std::uint16_t status) {
  if (is_success(status)) return {Fault::device, WriteOutcome::taken};
  switch (status) {
    case 502:  // Bad Gateway: its upstream got the request and gave an answer that could not be used
    case 504:  // Gateway Timeout: its upstream got the request and did not answer in time
      return {Fault::device, WriteOutcome::unknown};
    default:  // 4xx, 500, 501, 503 (not processed), statuses of the device's own
      return {Fault::device};
  }
}

HttpDriver::HttpDriver(HttpDriverConfig config) : config_(std::move(config)) {}

RequestParts HttpDriver::outgoing_request() const {
  return RequestParts{config_.read_method, config_.url, config_.headers, {}};
}

brenvo::http::RequestOptions HttpDriver::request_options() const {
  brenvo::http::RequestOptions options;
  // A pre script decides where the request goes: it is checked against the device's allowed
  // targets and never counts as a trusted local peer.
  if (config_.script.pre_script) {
    options.script_peer = true;
    if (const auto runner = installed_script_runner()) {
      options.check = runner->request_target_check(config_.script);
    }
  }
  return options;
}

asio::awaitable<Result<void>> HttpDriver::connect() {
  auto request = co_await run_pre_script(config_.script, outgoing_request());
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto url = brenvo::http::parse_url(request->url);
  if (!url) co_return http_fail(url.error());
  auto opened = co_await brenvo::http::probe_connect(url->host, url->port, request_options());
  if (!opened) {
    if (opened.error().kind != HttpError::Kind::Transport) co_return http_fail(opened.error());
    co_return fail(ErrorKind::NetworkError, fmt::format("http precheck connect {}:{}: {}", brenvo::http::shown_host(url->host),
                                                        url->port, opened.error().message));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<ReadResult>>> HttpDriver::read(std::vector<ReadPoint> points) {
  std::vector<ReadResult> out;
  if (points.empty()) co_return out;

  auto request = co_await run_pre_script(config_.script, outgoing_request());
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto url = brenvo::http::parse_url(request->url);
  if (!url) co_return http_fail(url.error());
  auto response = co_await brenvo::http::send_request(
      config_.script.timeout, std::move(request->method), std::move(url->host), url->port,
      std::move(url->path), std::move(request->headers), std::move(request->body),
      request_options());
  if (!response) co_return http_fail(response.error());
  if (!is_success(response->status)) {
    co_return fail(ErrorKind::ProtocolError, fmt::format("http status {}", response->status));
  }
  // A number past the float64 range is that value's fault, not the answer's: the others stand.
  auto document = json::parse(without_bom(response->body), json::Overflow::infinite);
  if (!document) {
    co_return fail(ErrorKind::ProtocolError,
                   fmt::format("http payload json parse: {}", document.error().to_string()));
  }
  // Without a post script this returns an empty map at once; the document no longer needs the body.
  ResponseParts parts{response->status, std::move(response->headers), std::move(response->body)};
  auto scripted = co_await run_post_script(config_.script, std::move(parts));
  if (!scripted) co_return std::unexpected(std::move(scripted.error()));

  out.reserve(points.size());
  for (const ReadPoint& p : points) {
    if (p.address.area != std::optional<char32_t>(U'H')) {
      co_return fail(ErrorKind::ProtocolError,
                     fmt::format("http read requires area 'H' point index address, got {}",
                                 debug_text(p.address)));
    }
    if (p.count != 1) {
      co_return fail(ErrorKind::ProtocolError,
                     fmt::format("http read count must be 1 (no contiguous length semantics), got {}",
                                 p.count));
    }
    if (p.address.start >= config_.points.size()) {
      co_return fail(ErrorKind::ProtocolError,
                     fmt::format("http point index {} out of range (configured {} points)",
                                 p.address.start, config_.points.size()));
    }
    const auto& [id, path] = config_.points[p.address.start];
    if (const auto it = scripted->find(id); it != scripted->end()) {
      out.push_back(ReadResult{big_endian_bytes(it->second), p.address});
      continue;
    }
    // A field the answer lacks (a sensor not fitted), holds as null or as no number is that
    // point's: the answer's other fields stand.
    const ExtractedValue v = extract_point(id, path, *document);
    ReadResult& result = out.emplace_back();
    result.address = p.address;
    if (v.quality != kQualityGood) {
      result.refusal = fmt::format("http point {} extraction failed: {}", id, v.message);
      result.refusal_code = v.fault;
      continue;
    }
    result.data = big_endian_bytes(v.value);
  }
  co_return out;
}

asio::awaitable<Result<void>> HttpDriver::write(std::vector<WritePoint> points) {
  if (points.empty()) co_return Result<void>{};
  if (auto bound = check_secret_target(config_.script); !bound) co_return std::unexpected(std::move(bound.error()));
  Headers headers = config_.headers;
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return text::eq_ignore_ascii_case(h.first, "content-type");
  });
  if (!typed) headers.emplace_back("Content-Type", "application/json");
  for (WritePoint& p : points) {
    // Through the pre script as a poll's request goes: a device that takes requests only in the
    // session its script logs in for takes the writes in it too. The script sets where the request
    // goes and its headers, never what is written: the method and the value's bytes stay the write's
    // (a script's text would not even keep bytes that are no UTF-8). A script that fails sends nothing.
    std::string body(p.value.begin(), p.value.end());
    RequestParts outgoing{config_.write_method, config_.url, headers, body};
    auto request = co_await run_pre_script(config_.script, std::move(outgoing));
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto url = brenvo::http::parse_url(request->url);
    if (!url) co_return http_fail(url.error());
    auto response = co_await brenvo::http::send_request(config_.script.timeout, config_.write_method,
                                                        std::move(url->host), url->port, std::move(url->path),
                                                        std::move(request->headers), std::move(body), request_options());
    if (!response && response.error().request_sent) {
      // The whole request left: the device may have carried it out. No refusal, and never sent again.
      co_return std::unexpected(DaemonError::unanswered(to_daemon_error(response.error())));
    }
    if (!response) co_return http_fail(response.error());
    const Answer answer = status_answer(response->status);
    if (answer.write == WriteOutcome::taken) continue;
    co_return std::unexpected(
        write_answered(answer, DaemonError::protocol(fmt::format("http write failed: status {}", response->status))));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HttpDriver::disconnect() { co_return Result<void>{}; }

HttpDriverConfig driver_config(const southbound::DriverRequest& request) {
  const southbound::HttpDeviceSettings settings =
      request.plan != nullptr && request.plan->http ? *request.plan->http
                                                    : southbound::default_http_settings();
  HttpDriverConfig c;
  c.url = request.endpoint;
  c.headers = settings.headers;
  if (request.plan != nullptr) {
    const auto& points = request.plan->http_points;
    for (std::size_t i = 0; i < points.size() && i < request.http_paths.size(); ++i) {
      c.points.emplace_back(points[i].source, request.http_paths[i]);
    }
  }
  c.read_method = settings.read_method;
  c.write_method = settings.write_method;
  std::optional<std::string> binding = request.plan != nullptr ? request.plan->secret_binding : std::nullopt;
  std::string vars_identity = southbound::script_vars_identity(request.protocol, request.endpoint, settings, binding);
  c.script = ScriptSettings{.device_id = request.device_id,
                            .pre_script = settings.pre_script,
                            .post_script = settings.post_script,
                            .timeout = settings.timeout,
                            .device_url = request.endpoint,
                            .script_http_allow = settings.script_http_allow,
                            .deadline = std::nullopt,
                            .secret_binding = std::move(binding),
                            .vars_identity = std::move(vars_identity)};
  return c;
}

Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  return DriverBox(std::make_unique<HttpDriver>(driver_config(request)));
}

southbound::DriverBinding driver_binding() { return {.create = create_driver, .read_address = {}, .write_address = {}}; }

}  // namespace brenvo::driver::http
