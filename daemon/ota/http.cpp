// Plain HTTP/1.1 GET for manifests and packages, response framing, download-address resolution.
#include "daemon/ota/http.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::ota {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completion errors come back as values beside the byte count, so each await below unpacks `[ec,
// n]` or `[ec]` and decides for itself; plain use_awaitable would throw on a refused connect or on
// the end of the stream.
constexpr auto kOtaUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttpScheme = "http://";

constexpr bool is_head_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The std::unexpected converts into a Result of whatever value type, so every check in
// parse_http_url can return it directly.
std::unexpected<DaemonError> bad_url(std::string_view url, std::string_view reason) {
  return fail(ErrorKind::ProtocolError,
              fmt::format("invalid ota http url {}: {}", text::quote(url), reason));
}

// A host name or address as the request line and the resolver take it: letters, digits, dots and
// hyphens; anything else (user info, spaces, line breaks) is no host of ours.
bool is_plain_host(std::string_view host) {
  // A colon is refused too, so a leftover port separator or a literal IPv6 address does not pass
  // as a host.
  return !host.empty() && std::ranges::all_of(host, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// Path and query go into the request line as they are: visible ASCII only, so that no space, line
// break or other control byte can end the line or add a header or a request of its own.
bool is_plain_target(std::string_view target) {
  // An empty target passes, since all_of holds for no characters: parse_http_url hands over at
  // least "/", and resolve_download_url turns an empty address away beforehand. Bytes from 0x80 up
  // fail, so non-ASCII text has to arrive percent-encoded.
  return std::ranges::all_of(target, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

bool starts_with_http(std::string_view s) {
  return s.size() >= kHttpScheme.size() && s.starts_with(kHttpScheme);
}

// Abort is how the deadline stops an await; it must leave as an exception for with_timeout.
void rethrow_ota_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Name lookup on the blocking pool: a silent name server must not hold an io thread.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_host(std::string host,
                                                                 std::uint16_t port) {
  boost::system::error_code ec;
  // A literal address needs no lookup and skips the blocking pool. The error code overload makes
  // "not an address" an ordinary outcome that falls through to the resolver.
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // Host and port are captured by value, because the job runs on another thread and must not lean
  // on this coroutine's frame.
  auto lookup = [host, port]() -> Result<std::vector<tcp::endpoint>> {
    // The synchronous resolve call needs no running event loop; a context local to the job keeps
    // the resolver off the one that serves the io threads.
    asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code rec;
    // numeric_service has the port string read as a number, without a search for a service name.
    const auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, rec);
    if (rec) return fail(ErrorKind::NetworkError, rec.message());
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    // Success therefore means at least one endpoint, which connect_to relies on for its error
    // text.
    if (out.empty()) return fail(ErrorKind::NetworkError, "host has no address");
    return out;
  };
  auto joined = co_await async::spawn_blocking(
      std::move(lookup), async::JoinFailure::task(ErrorKind::NetworkError, "ota name lookup"));
  // Two layers of failure: the outer one says the pool could not run the job, the inner one is the
  // lookup's own result and is passed on as it is.
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(*joined);
}

asio::awaitable<Result<tcp::socket>> connect_to(const HttpUrl& url) {
  const std::string address = fmt::format("{}:{}", url.host, url.port);
  auto addresses = co_await resolve_host(url.host, url.port);
  if (!addresses) {
    co_return fail(ErrorKind::NetworkError,
                   fmt::format("ota http connect {}: {}", address, addresses.error().message()));
  }
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last;
  // Endpoints are tried one after the other in the resolver's order, each with a fresh socket; a
  // failed one is closed by its destructor at the end of the pass. The list is never empty here,
  // so after the loop `last` holds the error of the final attempt.
  for (const tcp::endpoint& ep : *addresses) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(ep, kOtaUseTuple);
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return fail(ErrorKind::NetworkError, fmt::format("ota http connect {}: {}", address, last.message()));
}

// Sends the request, then collects raw bytes until the peer closes; Content-Length and chunk
// framing are left to parse_http_response. The request is taken by value so that its buffer lives
// in the coroutine frame during the write, while the socket is only referenced and must outlive
// the await.
asio::awaitable<Result<std::string>> exchange(tcp::socket& socket, std::string request,
                                              std::size_t max_bytes) {
  {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kOtaUseTuple);
    rethrow_ota_abort(ec);
    // A short write without an error is turned into one, so that a reply to half a request is
    // never waited for.
    if (!ec && n != request.size()) ec = asio::error::eof;
    if (ec) co_return fail(ErrorKind::NetworkError, fmt::format("ota http send request: {}", ec.message()));
  }
  std::string data;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kOtaUseTuple);
    // Bytes are kept before the error code is looked at, so data delivered together with an error
    // still counts towards the limit.
    data.append(chunk.data(), n);
    // The limit covers head and body. A reply of exactly max_bytes passes, and the buffer exceeds
    // the limit by at most one 16 KiB chunk before the read is given up.
    if (data.size() > max_bytes) {
      co_return fail(ErrorKind::NetworkError,
                     fmt::format("ota http read response: response exceeds {} bytes", max_bytes));
    }
    // The close is the normal end, as the request asks for `Connection: close`. Whether the reply
    // was complete is decided later from its declared length or its chunks.
    if (ec == asio::error::eof) break;
    rethrow_ota_abort(ec);
    if (ec) co_return fail(ErrorKind::NetworkError, fmt::format("ota http read response: {}", ec.message()));
  }
  co_return std::move(data);
}

}  // namespace

Result<HttpUrl> parse_http_url(std::string_view url) {
  if (!starts_with_http(url)) return bad_url(url, "only http:// scheme supported in V1 (no TLS)");
  const std::string_view rest = url.substr(kHttpScheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  HttpUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return bad_url(url, "missing host");
  // With the last colon taken, user info such as "u:p@h:80" leaves "u:p@h" as the host, which
  // is_plain_host refuses.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
  } else {
    out.host = std::string(authority.substr(0, colon));
    const std::string_view port = authority.substr(colon + 1);
    if (out.host.empty()) return bad_url(url, "missing host");
    const auto p = text::parse_int<std::uint16_t>(port, 10);
    // An unreadable port fails the URL; it does not fall back to 80.
    if (!p) return bad_url(url, fmt::format("invalid port {}", text::quote(port)));
    out.port = *p;
  }
  if (out.host.empty()) return bad_url(url, "missing host");
  if (!is_plain_host(out.host)) return bad_url(url, "invalid host");
  if (!is_plain_target(out.path)) return bad_url(url, "path or query holds a space or control character");
  return out;
}

// Host and path are inserted unchecked, so the HttpUrl has to come from parse_http_url, which
// keeps line breaks out of both. Port 80 is the scheme's default and is left out of the Host
// header. `Connection: close` is what lets the read loop in exchange end.
std::string build_http_request(const HttpUrl& url) {
  const std::string host = url.port == 80 ? url.host : fmt::format("{}:{}", url.host, url.port);
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                     url.path, host);
}

// Cuts the reply at the first blank line, takes the status from the first head line and the
// framing from the headers, then returns the decoded or trimmed body. The views below point into
// `bytes`, so the buffer must not change until the last of them has been used.
Result<std::string> parse_http_response(std::string bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return fail(ErrorKind::ProtocolError, "ota http response missing header terminator");
  }
  const std::string_view head = std::string_view(bytes).substr(0, end);
  const std::string_view body = std::string_view(bytes).substr(end + 4);
  if (!text::is_valid_utf8(head)) {
    return fail(ErrorKind::ProtocolError, "ota http response head is not utf-8");
  }
  std::vector<std::string_view> lines;
  // The piece after the last line break is pushed before the loop ends, so `lines` has at least
  // one entry even for an empty head and front() is valid.
  for (std::size_t pos = 0;;) {
    const auto next = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  const std::string_view status_line = lines.front();
  if (status_line.empty()) return fail(ErrorKind::ProtocolError, "ota http response empty head");
  // The second token separated by white space.
  std::optional<std::uint16_t> status;
  {
    std::size_t i = 0;
    int token = 0;
    while (i < status_line.size()) {
      while (i < status_line.size() && is_head_space(status_line[i])) ++i;
      const std::size_t start = i;
      while (i < status_line.size() && !is_head_space(status_line[i])) ++i;
      if (start == i) break;
      // In "HTTP/1.1 200 OK" the second token is "200". If it is no number, or there is no second
      // token, `status` stays unset and the line is reported as malformed.
      if (++token == 2) {
        if (auto c = text::parse_int<std::uint16_t>(status_line.substr(start, i - start), 10)) {
          status = *c;
        }
        break;
      }
    }
  }
  if (!status) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("ota http malformed status line {}", text::quote(status_line)));
  }
  // Redirects are not followed: a 302 is a failure like a 404 or a 500.
  if (*status < 200 || *status > 299) {
    return fail(ErrorKind::ProtocolError, fmt::format("ota http status {}", *status));
  }
  std::optional<std::uint64_t> length;
  bool chunked = false;
  // Starts at 1 to pass over the status line. Names are lowered before comparison, as header names
  // are case-insensitive.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = text::to_ascii_lower(text::trim(lines[i].substr(0, colon)));
    const std::string_view value = text::trim(lines[i].substr(colon + 1));
    if (name == "content-length") {
      const auto n = text::parse_int<std::uint64_t>(value, 10);
      length = n ? std::optional<std::uint64_t>(*n) : std::nullopt;
    } else if (name == "transfer-encoding") {
      if (text::to_ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    }
  }
  // Chunked framing takes precedence over a declared length, because the body still holds size
  // lines and separators that must be taken out.
  if (chunked) return decode_chunked(body);
  // With 10 bytes declared and 7 received the reply is refused; with 5 declared the 2 surplus
  // bytes are dropped below. After this check the length is no larger than the body, so the cast
  // to size_t loses nothing and the resize only shrinks.
  if (length && body.size() < *length) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("ota http truncated body: header declares {} bytes, got {}", *length, body.size()));
  }
  // The body stays in the reply's own buffer: a package of up to 256 MiB is not held twice.
  const std::size_t kept = length ? static_cast<std::size_t>(*length) : body.size();
  // From here on `head`, `body` and `lines` no longer describe the buffer: the erase moves the
  // body to the front.
  bytes.erase(0, end + 4);
  bytes.resize(kept);
  return bytes;
}

namespace {
// Built outside the coroutine (g++ 12 and lambdas with captures made inside one).
auto framed_response_job(std::string bytes) {
  // `mutable` lets the job move its captured buffer out instead of copying it, so it can run only
  // once.
  return [bytes = std::move(bytes)]() mutable { return parse_http_response(std::move(bytes)); };
}
}  // namespace

asio::awaitable<Result<std::string>> framed_http_response(std::string bytes) {
  auto job = framed_response_job(std::move(bytes));
  auto joined = co_await async::spawn_blocking(std::move(job),
                                               async::JoinFailure::task(ErrorKind::ProtocolError, "ota http response"));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(*joined);
}

// Consumes the view from the front, one chunk per pass. For "5\r\nhello\r\n0\r\n\r\n" the size
// line gives 5, "hello" is appended, its CRLF is checked and removed, and the next line gives 0,
// which returns "hello".
Result<std::string> decode_chunked(std::string_view body) {
  std::string out;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (body.size() < 2 || eol == std::string_view::npos) {
      return fail(ErrorKind::ProtocolError, "ota http unterminated chunk line");
    }
    const std::string_view line = body.substr(0, eol);
    if (!text::is_valid_utf8(line)) {
      return fail(ErrorKind::ProtocolError, "ota http chunk size line is not utf-8");
    }
    // Chunk extensions after a semicolon are ignored: "1a;x=y" reads as hexadecimal 1a, 26 bytes.
    // Without a semicolon the whole line is the size.
    const std::string_view size_text = text::trim(line.substr(0, line.find(';')));
    const auto size = text::parse_int<std::uint64_t>(size_text, 16);
    if (!size) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("ota http invalid chunk size {}", text::quote(size_text)));
    }
    // The zero chunk ends the body; trailer lines after it are not read. A body that stops before
    // it ends in an error, never in a partial result.
    if (*size == 0) return out;
    body.remove_prefix(eol + 2);
    // The two bytes are taken from the body's size and not added to the declared one: a size of
    // 2^64-1 plus 2 would wrap to 1 and pass. The first test keeps the subtraction from wrapping
    // in turn, and the cast below is then in range.
    if (body.size() < 2 || body.size() - 2 < *size) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("ota http truncated chunk: need {} bytes, got {}", *size, body.size()));
    }
    const auto n = static_cast<std::size_t>(*size);
    out.append(body.substr(0, n));
    if (body.substr(n, 2) != "\r\n") {
      return fail(ErrorKind::ProtocolError, "ota http missing CRLF after chunk data");
    }
    body.remove_prefix(n + 2);
  }
}

std::optional<std::string> origin_url(std::string_view m) {
  if (!starts_with_http(m)) return std::nullopt;
  const std::string_view rest = m.substr(kHttpScheme.size());
  std::string_view authority;
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    if (authority.empty()) return std::nullopt;
    path = rest.substr(slash + 1);
    if (m.ends_with('/')) path.remove_suffix(1);
  } else {
    if (rest.empty()) return std::nullopt;
    authority = rest;
  }
  const auto last = path.rfind('/');
  const std::string dir = last == std::string_view::npos ? std::string()
                                                         : fmt::format("/{}", path.substr(0, last));
  return fmt::format("http://{}{}/", authority, dir);
}

Result<std::vector<std::string>> resolve_download_url(std::string_view m,
                                                      std::string_view download_url) {
  const std::string_view d = text::trim(download_url);
  if (d.empty()) {
    return fail(ErrorKind::ProtocolError,
                "ota manifest field `download_url` is empty; authorization server must provide a "
                "non-empty URL");
  }
  // Unsigned, and part of the request line: a space or line break would end that line early.
  if (!is_plain_target(d)) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("ota manifest `download_url` {}: not a URL (holds a space or control character)",
                            text::quote(d)));
  }
  // An absolute address stands alone and does not depend on the manifest's; its host and port are
  // checked when http_get parses it.
  if (starts_with_http(d)) return std::vector<std::string>{std::string(d)};
  // Has to come before the test for a single slash, which "//h/p" would also meet and be taken for
  // a path on the manifest's host.
  if (d.starts_with("//")) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("ota manifest `download_url` {}: protocol-relative URLs not supported "
                            "in V1; must start with http://",
                            text::quote(d)));
  }
  std::vector<std::string> out;
  const auto origin = origin_url(m);
  if (d.starts_with('/')) {
    // The query is split off first, so that a slash inside it is not mistaken for the one before
    // the file name.
    const auto q = d.find('?');
    const std::string_view path = d.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : d.substr(q + 1);
    const std::string_view file = path.substr(path.rfind('/') + 1);
    // A path ending in a slash names no file, which leaves only the candidate on the manifest's
    // host root.
    if (origin && !file.empty()) {
      out.push_back(query.empty() ? fmt::format("{}{}", *origin, file)
                                  : fmt::format("{}{}?{}", *origin, file, query));
    }
    if (starts_with_http(m)) {
      const std::string_view rest = m.substr(kHttpScheme.size());
      const std::string_view authority = rest.substr(0, rest.find('/'));
      if (!authority.empty()) {
        std::string second = fmt::format("http://{}{}", authority, d);
        if (out.empty() || out.front() != second) out.push_back(std::move(second));
      }
    }
  } else {
    if (const auto scheme = d.find("://"); scheme != std::string_view::npos) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("ota manifest `download_url` {}: unsupported scheme {} (V1 only "
                              "supports http://, no TLS)",
                              text::quote(d), text::quote(d.substr(0, scheme))));
    }
    if (origin) out.push_back(fmt::format("{}{}", *origin, d));
  }
  if (out.empty()) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("cannot resolve ota manifest `download_url` {} against `manifest_url` "
                            "{}: `manifest_url` is not a valid http:// base (no origin); "
                            "`download_url` must be an absolute http:// URL",
                            text::quote(d), text::quote(m)));
  }
  return out;
}

Result<void> check_payload(std::span<const std::uint8_t> bytes, std::uint64_t declared_size,
                           std::string_view declared_sha256) {
  // The size is compared first, so a package of the wrong length is refused without hashing it.
  if (bytes.size() != declared_size) {
    return fail(ErrorKind::SecurityError,
                fmt::format("ota payload size mismatch: declared {}, actual {}", declared_size,
                            bytes.size()));
  }
  const std::string actual = text::hex_encode(crypto::sha256(bytes));
  // A plain text comparison: the declared digest must be spelled just as hex_encode writes it,
  // letter case included.
  if (actual != declared_sha256) {
    return fail(ErrorKind::SecurityError,
                fmt::format("ota payload sha256 mismatch: declared {}, actual {}", declared_sha256,
                            actual));
  }
  return {};
}

namespace {
// Built outside the coroutine (g++ 12 and lambdas with captures made inside one).
auto checked_package_job(std::string body, std::uint64_t declared_size, std::string declared_sha256) {
  // The package is copied from string to vector only after the check has passed; until then it is
  // viewed in place as bytes.
  return [body = std::move(body), declared_size,
          declared_sha256 = std::move(declared_sha256)]() -> Result<std::vector<std::uint8_t>> {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (auto ok = check_payload(bytes, declared_size, declared_sha256); !ok) return std::unexpected(ok.error());
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
}
}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> checked_package(std::string body, std::uint64_t declared_size,
                                                                   std::string declared_sha256) {
  auto job = checked_package_job(std::move(body), declared_size, std::move(declared_sha256));
  // A failure to run the job is reported as a SecurityError as well: a package that was not
  // checked counts as refused.
  auto joined = co_await async::spawn_blocking(std::move(job),
                                               async::JoinFailure::task(ErrorKind::SecurityError, "ota package check"));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(*joined);
}

// Uses the largest unit that fits and writes the rest as a decimal fraction; a negative duration
// counts as zero.
std::string short_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    std::uint64_t size;
    std::string_view name;
  };
  // The order matters: the search takes the first unit not larger than the value. The last has
  // size 1 and is always accepted, so zero comes out as "0ns".
  static constexpr std::array<Unit, 4> kUnits{{{1'000'000'000, "s"}, {1'000'000, "ms"},
                                               {1'000, "µs"}, {1, "ns"}}};
  for (const Unit& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    if (std::uint64_t frac = ns % u.size; frac != 0) {
      // Padding to the unit's number of zeros keeps the fraction's place value: 1,050,000,000 ns
      // leaves 50,000,000, padded to nine digits as "050000000" and stripped to "05", giving
      // "1.05s". The fraction is not zero here, so the stripping loop stops at a digit.
      std::string digits = fmt::format("{:0{}}", frac, std::to_string(u.size).size() - 1);
      while (digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += u.name;
    return out;
  }
  return "0ns";
}

// Runs parse, connect, exchange and framing in turn, and the first failure ends the call. The
// deadline covers only the exchange; the address and the limits are held by value in the coroutine
// frame.
asio::awaitable<Result<std::string>> http_get(std::string url, std::chrono::nanoseconds timeout,
                                              std::size_t max_bytes) {
  auto parsed = parse_http_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto socket = co_await connect_to(*parsed);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The cap of 365 days keeps a huge time-out within the range of clock arithmetic; the error text
  // below still names the value the caller gave.
  const auto limit = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
  auto timed = co_await async::with_timeout(
      exchange(*socket, build_http_request(*parsed), max_bytes),
      std::chrono::duration_cast<async::Clock::duration>(limit));
  // The connection is closed before the outcome is examined, so time-out, failure and success all
  // release it. Errors are ignored, since the peer may have closed first.
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  if (!timed) {
    co_return fail(ErrorKind::NetworkError, fmt::format("ota http request timeout after {}: {}",
                                                        short_duration(timeout), url));
  }
  // `timed` tells whether the deadline held, `*timed` whether the exchange succeeded; only after
  // both tests may the bytes be moved out.
  if (!*timed) co_return std::unexpected(std::move(timed->error()));
  auto framed = co_await framed_http_response(std::move(**timed));
  co_return framed;
}

}  // namespace brenvo::ota
