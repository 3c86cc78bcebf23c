// The update module's plain HTTP/1.1 client: one GET per connection read to the close, the
// download-address resolution against the manifest endpoint, and the package check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"

namespace brenvo::ota {

// A reply larger than this (head and body as received) is refused while it is read: a peer that
// streams without end must not fill the gateway's memory within the time-out.
inline constexpr std::size_t kMaxHttpResponseBytes = 256u * 1024u * 1024u;

struct HttpUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string path;  // starts with "/", query included
  bool operator==(const HttpUrl&) const = default;
};

Result<HttpUrl> parse_http_url(std::string_view url);
// The exact request bytes of a GET.
std::string build_http_request(const HttpUrl& url);
// The body of a 2xx reply, framed by its head; the reply's buffer becomes the body's.
Result<std::string> parse_http_response(std::string bytes);
// parse_http_response on the blocking pool: a reply of up to 256 MiB is framed (its chunks joined)
// off the io threads.
boost::asio::awaitable<Result<std::string>> framed_http_response(std::string bytes);
Result<std::string> decode_chunked(std::string_view body);
std::optional<std::string> origin_url(std::string_view manifest_url);
Result<std::vector<std::string>> resolve_download_url(std::string_view manifest_url,
                                                      std::string_view download_url);
Result<void> check_payload(std::span<const std::uint8_t> bytes, std::uint64_t declared_size,
                           std::string_view declared_sha256);
// A downloaded body as the package's bytes once check_payload passes; the digest over the whole
// package runs on the blocking pool.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> checked_package(std::string body,
                                                                          std::uint64_t declared_size,
                                                                          std::string declared_sha256);
// "30s", "1.5s", "250ms", "10µs", "7ns".
std::string short_duration(std::chrono::nanoseconds d);

// One GET under one deadline (started after the connect) with the body of a 2xx reply.
boost::asio::awaitable<Result<std::string>> http_get(
    std::string url, std::chrono::nanoseconds timeout,
    std::size_t max_bytes = kMaxHttpResponseBytes);

}  // namespace brenvo::ota
