// The gateway's own small HTTP/1.1 client for plain TCP: one request per connection, the whole
// response read until the server closes, under one deadline. Device polling and updates use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brenvo::http {

// Ordered (name, value) pairs; duplicates are kept and sent in list order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The URL every HTTP device without an endpoint is polled at.
inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8080/data";

// A response larger than this (head and body as received) is refused while it is read, so a
// misbehaving server cannot make the gateway hold an unbounded amount of memory.
inline constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;

struct HttpError {
  enum class Kind {
    Transport,  // connecting, sending, receiving or the deadline failed
    Malformed,  // the URL, the request parts or the response do not have the expected form
    Refused,    // the caller's target check refused the connection
  };
  Kind kind = Kind::Transport;
  std::string message;
  // The whole request was handed to the socket before the exchange failed: the server may have
  // acted on it though no answer said so. False where it provably never left whole (the lookup,
  // the check, the connect, or a send cut short), the one case where sending again is sound.
  bool request_sent = false;

  static HttpError transport(std::string m) { return {Kind::Transport, std::move(m)}; }
  static HttpError malformed(std::string m) { return {Kind::Malformed, std::move(m)}; }
  static HttpError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  bool operator==(const HttpError&) const = default;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

struct HttpUrl {
  std::string host;  // never empty; as written (an IPv6 literal keeps its brackets)
  std::uint16_t port = 80;
  std::string path;  // starts with "/"; the query stays in it
  bool operator==(const HttpUrl&) const = default;
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;   // in the order received, names in the case sent, both trimmed
  std::string body;  // de-chunked where the server used chunked coding
  bool operator==(const HttpResponse&) const = default;
};

// "http://host[:port][/path]"; Malformed "invalid http url {url}: {reason}", the URL with what may
// be a password (up to its last `@`) and its query masked. No trimming.
HttpResult<HttpUrl> parse_url(std::string_view url);

// A host (or port) text as error texts quote it: one holding an `@` is the tail of user
// information a password may be part of, so everything up to its last `@` is masked.
std::string shown_host(std::string_view host);

// Refuses request parts that would let one text end a line of the request and start another:
// CR, LF or NUL in the method, host, path, a header name or value, and white space in the method,
// host or path. Malformed "invalid http request: {part} …", naming the part but never showing a
// header's value (it may be a credential).
HttpResult<void> check_request(std::string_view method, std::string_view host,
                               std::string_view path, const Headers& headers);

// The exact request bytes: the fixed head (Host with ":port" unless 80, Accept, Connection:
// close), the headers in order, Content-Length only for a non-empty body, a blank line, the body.
std::string build_request(std::string_view method, std::string_view host, std::uint16_t port,
                          std::string_view path, const Headers& headers, std::string_view body);

// Parses a complete response (everything up to the server's close).
HttpResult<HttpResponse> parse_response(std::string_view bytes);

// Decodes a chunked body; stops at the zero-size chunk.
HttpResult<std::string> decode_chunked(std::string_view body);

// What a connect-target check sees: the host and port asked for and every address the host
// resolved to, before any of them is connected.
struct ConnectTarget {
  std::string_view host;
  std::uint16_t port = 0;
  std::span<const boost::asio::ip::tcp::endpoint> addresses;
};

// Returns nothing to allow the connection, or the error the request then fails with (usually of
// kind Refused). Runs on the caller's executor; it must not block.
using ConnectCheck = std::function<HttpResult<void>(const ConnectTarget& target)>;

struct RequestOptions {
  // Applied after name resolution, before anything is connected; empty: every target is allowed.
  ConnectCheck check;
  // Marks the connection as made on behalf of a device script for its lifetime, so the gateway's
  // own servers never mistake it for a trusted local peer (see script_peer.hpp).
  bool script_peer = false;
  // Tried in this order in place of a lookup of the host, which still names the Host header: for
  // a caller that looked the host up itself and vetted where it points, so that a second answer
  // cannot send the request elsewhere. Empty: the host is looked up.
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

// One complete exchange under one deadline (now + timeout; a zero timeout fails every request).
// The request is sent at most once; whether a failure came after all of it left is the error's
// request_sent. Errors: Malformed from check_request and parse_response; Transport "http connect
// {host}:{port}: {error}", "http send request: {error}", "http read response: {error}" (including
// "response exceeds 16777216 bytes"), "http request timeout"; the check's own error.
boost::asio::awaitable<HttpResult<HttpResponse>> send_request(
    std::chrono::milliseconds timeout, std::string method, std::string host, std::uint16_t port,
    std::string path, Headers headers, std::string body, RequestOptions options = RequestOptions());

// Opens a TCP connection to host:port and closes it at once, nothing sent (a reachability
// precheck); no deadline of its own. Transport "{error}" of the last address tried.
boost::asio::awaitable<HttpResult<void>> probe_connect(std::string host, std::uint16_t port,
                                                       RequestOptions options = RequestOptions());

}  // namespace brenvo::http
