// Request bytes, response and chunked parsing, and the one-shot exchange of the HTTP client.
#include "daemon/common/http/client.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/http/script_peer.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/unicode.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Builds one HTTP/1.1 request as text, carries it over a fresh TCP connection and turns the bytes
// that come back into a status, headers and body. send_request checks the parts, builds the bytes
// and runs exchange under a deadline; exchange connects through open_connection, writes, and reads
// until whole_response finds the end or the server closes, then hands everything to
// parse_response. Failures travel as HttpError values, except an aborted Asio operation, which
// leaves as an exception so that the deadline can be recognised. URL parsing and the connect probe
// stand beside this path and share its helpers.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCrLf = "\r\n";

// Of fixed length, so that it does not give away how long the hidden text is.
constexpr std::string_view kMask = "******";

HttpError bad_url(std::string_view url, std::string_view reason) {
  const auto rest = url.find("://");
  if (rest == std::string_view::npos) return HttpError::malformed(fmt::format("invalid http url {}: {}", url, reason));
  std::string shown(url.substr(0, rest + 3));
  std::string_view tail = url.substr(rest + 3);
  if (const auto at = tail.rfind('@'); at != std::string_view::npos) {
    shown += kMask;
    // The `@` itself stays in the tail, so a reader sees that something stood before the host.
    tail.remove_prefix(at);
  }
  const auto query = tail.find('?');
  shown += tail.substr(0, query);
  // A "?" with nothing after it is dropped from the shown text rather than masked, since a mask
  // would suggest a query that is not there.
  if (query != std::string_view::npos && query + 1 < tail.size()) {
    shown += '?';
    shown += kMask;
  }
  return HttpError::malformed(fmt::format("invalid http url {}: {}", shown, reason));
}

// Optional single leading "+", then decimal digits only.
template <typename T>
std::optional<T> plain_number(std::string_view s, unsigned radix = 10) {
  // Refused before parse_int sees it, so "-0" does not pass as zero either.
  if (!s.empty() && s.front() == '-') return std::nullopt;
  const auto v = text::parse_int<T>(s, radix);
  if (!v) return std::nullopt;
  return *v;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view s) {
  // The pieces are views into `s` and are valid only as long as its bytes are. "HTTP/1.1  200 OK"
  // gives "HTTP/1.1", "200" and "OK": a run of blanks makes no empty piece.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < s.size()) {
    const text::Decoded d = text::decode_utf8(s, pos);
    // Bytes that do not decode count as part of a piece, never as a separator.
    const bool white = d.ok && text::is_white_space(d.scalar);
    if (white && start) {
      out.push_back(s.substr(*start, pos - *start));
      start.reset();
    } else if (!white && !start) {
      start = pos;
    }
    // The loop ends only because each decoded step moves on by at least one byte, a malformed one
    // included; has_white leans on the same.
    pos += d.length;
  }
  // A piece that reaches the end of the text has no white space after it to close it.
  if (start) out.push_back(s.substr(*start));
  return out;
}

bool has_line_break_or_nul(std::string_view s) {
  // The length is given because the literal holds a NUL: built from the bare pointer, the view
  // would stop after "\r\n" and the NUL would go unnoticed.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool has_white(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const text::Decoded d = text::decode_utf8(s, pos);
    if (d.ok && text::is_white_space(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

}  // namespace

HttpResult<HttpUrl> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !url.starts_with(kScheme)) {
    return std::unexpected(bad_url(url, "only http:// scheme supported in V1 (no TLS)"));
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  HttpUrl out;
  // A URL without a path gets "/", because the request line needs a target.
  out.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (authority.empty()) return std::unexpected(bad_url(url, "missing host"));
  // The last colon is the one that splits, so "[::1]:8080" gives host "[::1]" and port 8080.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (host.empty()) return std::unexpected(bad_url(url, "missing host"));
  const auto number = plain_number<std::uint16_t>(port);
  // With an `@` in the URL the port text may be a piece of a password.
  if (!number) {
    const bool at = rest.find('@') != std::string_view::npos;
    return std::unexpected(bad_url(url, fmt::format("invalid port {}", at ? kMask : port)));
  }
  out.host = std::string(host);
  out.port = *number;
  return out;
}

std::string shown_host(std::string_view host) {
  const auto at = host.rfind('@');
  if (at == std::string_view::npos) return std::string(host);
  return fmt::format("{}{}", kMask, host.substr(at));
}

HttpResult<void> check_request(std::string_view method, std::string_view host,
                               std::string_view path, const Headers& headers) {
  const auto refuse = [](std::string_view part, std::string_view what) {
    return std::unexpected(
        HttpError::malformed(fmt::format("invalid http request: {} contains {}", part, what)));
  };
  constexpr std::string_view kBreak = "CR, LF or NUL";
  constexpr std::string_view kBlank = "white space";
  if (method.empty()) return refuse("method", "nothing");
  // Tested before white space: CR and LF are white space too, and this order gives them the more
  // exact message.
  if (has_line_break_or_nul(method)) return refuse("method", kBreak);
  if (has_white(method)) return refuse("method", kBlank);
  if (has_line_break_or_nul(host)) return refuse("host", kBreak);
  if (has_white(host)) return refuse("host", kBlank);
  if (has_line_break_or_nul(path)) return refuse("path", kBreak);
  if (has_white(path)) return refuse("path", kBlank);
  for (const auto& [name, value] : headers) {
    if (has_line_break_or_nul(name)) return refuse("a header name", kBreak);
    // The value is never shown: it may be a credential.
    if (has_line_break_or_nul(value)) {
      return refuse(fmt::format("the value of header {}", name), kBreak);
    }
  }
  return {};
}

// Copies its parts in as they are, so they must have passed check_request first; a CR LF inside
// one would otherwise start a header line of its own. The method comes first, which exchange
// relies on to recognise a HEAD request.
std::string build_request(std::string_view method, std::string_view host, std::uint16_t port,
                          std::string_view path, const Headers& headers, std::string_view body) {
  std::string out;
  // Only an estimate that spares reallocations: 96 stands for the fixed text, and the caller's
  // headers are not counted, so the string may still grow.
  out.reserve(96 + method.size() + host.size() + path.size() + body.size());
  fmt::format_to(std::back_inserter(out), "{} {} HTTP/1.1\r\nHost: {}", method, path, host);
  if (port != 80) fmt::format_to(std::back_inserter(out), ":{}", port);
  out += "\r\nAccept: application/json\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += kCrLf;
  }
  if (!body.empty()) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
  out += kCrLf;
  out += body;
  return out;
}

// Each round takes one size line and its data. For "4\r\nWiki\r\n0\r\n\r\n" the first round reads
// size 4, drops the 3 bytes of the size line, appends "Wiki" and drops 6 more; the second finds
// size 0 and returns "Wiki". Trailers after the zero chunk are not looked at.
HttpResult<std::string> decode_chunked(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    const std::size_t eol = rest.size() < 2 ? std::string_view::npos : rest.find(kCrLf);
    if (eol == std::string_view::npos) {
      return std::unexpected(HttpError::malformed("unterminated line (missing CRLF)"));
    }
    const std::string_view line = rest.substr(0, eol);
    // The size text is quoted in the error below, so only valid UTF-8 may get that far.
    if (!text::is_valid_utf8(line)) {
      return std::unexpected(HttpError::malformed("chunk size line is not utf-8"));
    }
    // Cuts off a chunk extension: "1a;name=x" leaves "1a", which is 26 in hexadecimal.
    const std::string_view size_text = text::trim(line.substr(0, line.find(';')));
    const auto size = plain_number<std::uint64_t>(size_text, 16);
    if (!size) {
      return std::unexpected(HttpError::malformed(fmt::format("invalid chunk size {}", size_text)));
    }
    if (*size == 0) return out;
    rest.remove_prefix(eol + 2);
    const std::uint64_t available = rest.size();
    // The subtraction is reached only when the data fits, so it cannot wrap, and no sum is formed
    // that a huge declared size could overflow. The 2 is the CRLF that must follow the data.
    if (available < *size || available - *size < 2) {
      return std::unexpected(HttpError::malformed(
          fmt::format("truncated chunk: need {} bytes, got {}", *size, available)));
    }
    // The size is at most rest.size() here, so the cast loses nothing.
    const auto n = static_cast<std::size_t>(*size);
    out.append(rest.substr(0, n));
    if (rest.substr(n, 2) != kCrLf) {
      return std::unexpected(HttpError::malformed("missing CRLF after chunk data"));
    }
    rest.remove_prefix(n + 2);
  }
}

// Works on the finished bytes and knows nothing of how reading ended, so a connection closed too
// early shows up here, as a missing head terminator, a truncated body or a broken chunk.
HttpResult<HttpResponse> parse_response(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return std::unexpected(HttpError::malformed("missing header terminator \\r\\n\\r\\n"));
  }
  const std::string_view head = bytes.substr(0, end);
  // Only the head must be UTF-8, as it is quoted in errors and kept as header text; the body may
  // hold any bytes.
  if (!text::is_valid_utf8(head)) {
    return std::unexpected(HttpError::malformed("response head is not utf-8"));
  }
  std::string_view lines = head;
  const std::size_t first_eol = lines.find(kCrLf);
  const std::string_view status_line = lines.substr(0, first_eol);
  lines = first_eol == std::string_view::npos ? std::string_view() : lines.substr(first_eol + 2);

  HttpResponse out;
  const std::vector<std::string_view> pieces = split_white(status_line);
  // Takes the second piece, 200 in "HTTP/1.1 200 OK". The version before it is not examined and
  // the reason phrase may be absent.
  const auto status =
      pieces.size() < 2 ? std::nullopt : plain_number<std::uint16_t>(pieces[1]);
  if (!status) {
    return std::unexpected(
        HttpError::malformed(fmt::format("malformed status line {}", status_line)));
  }
  out.status = *status;

  std::optional<std::uint64_t> length;
  bool chunked = false;
  // The last header line has no CRLF of its own, since the head was cut before the terminator.
  // `more` is therefore settled after a line is taken, so that this last one is still handled.
  bool more = first_eol != std::string_view::npos;
  while (more) {
    const std::size_t eol = lines.find(kCrLf);
    const std::string_view line = lines.substr(0, eol);
    more = eol != std::string_view::npos;
    if (more) lines.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the response.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, colon));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (text::eq_ignore_ascii_case(name, "content-length")) {
      // A later Content-Length replaces an earlier one, and an unreadable one counts as none.
      length = plain_number<std::uint64_t>(value);
    } else if (text::eq_ignore_ascii_case(name, "transfer-encoding")) {
      // Looks for the word within the value, so "gzip, Chunked" counts as well.
      if (text::to_ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    }
    out.headers.emplace_back(std::string(name), std::string(value));
  }

  const std::string_view body = bytes.substr(end + 4);
  // Chunked coding outranks Content-Length, as it does in framing_of; the two must agree, or
  // reading would stop at a different place than parsing expects.
  if (chunked) {
    auto decoded = decode_chunked(body);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.body = std::move(*decoded);
  } else if (length) {
    if (body.size() < *length) {
      return std::unexpected(HttpError::malformed(fmt::format(
          "truncated body: header declares {} bytes, got {}", *length, body.size())));
    }
    // Bytes beyond the declared length are dropped: with a length of 5, "hello!!" yields "hello".
    out.body = std::string(body.substr(0, static_cast<std::size_t>(*length)));
  } else {
    out.body = std::string(body);
  }
  return out;
}

namespace {

// A chunked body that holds its last chunk and the blank line after its trailers.
bool chunked_whole(std::string_view body) {
  std::string_view rest = body;
  for (;;) {
    const std::size_t eol = rest.find(kCrLf);
    // The size line has not fully arrived, so more bytes are needed.
    if (eol == std::string_view::npos) return false;
    const std::string_view line = rest.substr(0, eol);
    const auto size = plain_number<std::uint64_t>(text::trim(line.substr(0, line.find(';'))), 16);
    if (!size) return true;  // malformed: the parse says so, no more bytes mend it
    rest.remove_prefix(eol + 2);
    // `rest` now follows the "0" line. Without trailers it must start with the blank line, "\r\n";
    // with them, as in "X: 1\r\n\r\n", the blank line comes after the last trailer.
    if (*size == 0) return rest.starts_with(kCrLf) || rest.find("\r\n\r\n") != std::string_view::npos;
    if (rest.size() < *size + 2) return false;
    rest.remove_prefix(static_cast<std::size_t>(*size) + 2);
  }
}

// What the head of a response says of where it ends, once the head is read.
struct Framing {
  // An offset and not a view, because the buffer being filled may move as it grows. When `length`
  // is unset and `chunked` is false, nothing marks the end and the response is read to the close.
  std::size_t body_start = 0;
  std::optional<std::uint64_t> length;  // the body's, by Content-Length (0 where there is none)
  bool chunked = false;
};

// Returns nothing until the blank line after the head has arrived. It reads the same headers as
// parse_response but reports no errors: its only task is to say when reading may stop.
std::optional<Framing> framing_of(std::string_view bytes, bool head_request) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Framing out;
  out.body_start = end + 4;
  std::string_view lines = bytes.substr(0, end);
  const std::size_t first_eol = lines.find(kCrLf);
  const std::vector<std::string_view> pieces = split_white(lines.substr(0, first_eol));
  const auto status = pieces.size() < 2 ? std::nullopt : plain_number<std::uint16_t>(pieces[1]);
  if (!status) return out;  // unreadable: read to the close, where the parse refuses it
  // Such answers have no body whatever their headers declare, and waiting for the declared bytes
  // would last until the deadline.
  if (head_request || *status == 204 || *status == 304) {
    out.length = 0;
    return out;
  }
  if (*status < 200) return out;  // an interim answer: the final one follows, read to the close
  lines = first_eol == std::string_view::npos ? std::string_view() : lines.substr(first_eol + 2);
  while (!lines.empty()) {
    const std::size_t eol = lines.find(kCrLf);
    const std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, colon));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (text::eq_ignore_ascii_case(name, "transfer-encoding")) {
      out.chunked = text::to_ascii_lower(value).find("chunked") != std::string::npos;
    } else if (text::eq_ignore_ascii_case(name, "content-length")) {
      out.length = plain_number<std::uint64_t>(value);
    }
  }
  if (out.chunked) out.length.reset();
  return out;
}

// Whether the bytes read hold the whole response by its own framing: a server that keeps the
// connection open despite "Connection: close" is read by the length it gave.
bool whole_response(std::string_view bytes, std::optional<Framing>& framing, bool head_request) {
  // Worked out once, when the head is complete, and kept by the caller for the later reads.
  if (!framing) framing = framing_of(bytes, head_request);
  if (!framing) return false;
  const std::string_view body = bytes.substr(framing->body_start);
  if (framing->length) return body.size() >= *framing->length;
  // The cheap look at the last two bytes comes first, since chunked_whole walks the body from its
  // start each time it is called.
  return framing->chunked && body.ends_with(kCrLf) && chunked_whole(body);
}

// Operation-aborted is how a time limit or an abort stops an operation: it must leave the
// coroutine as an exception so that with_timeout can tell a time-out from a failure.
void rethrow_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Name lookups run on the blocking pool: the resolver may wait for a silent name server, and an
// abandoned wait must return at once.
asio::awaitable<HttpResult<std::vector<tcp::endpoint>>> resolve(std::string host,
                                                                std::uint16_t port) {
  // A bracketed IPv6 literal is looked up without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]" becomes "::1", the form make_address accepts.
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  // A literal address needs no lookup, so it never takes a thread of the blocking pool.
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // Holds its own copies of host and port: the lookup may still be running on its pool thread
  // after the wait for it was abandoned and this coroutine is gone.
  auto lookup = [host, port]() -> HttpResult<std::vector<tcp::endpoint>> {
    asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code rec;
    const auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, rec);
    if (rec) return std::unexpected(HttpError::transport(rec.message()));
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    // Keeps the rule that a successful lookup has at least one address, which open_connection
    // needs for its final error to mean anything.
    if (out.empty()) return std::unexpected(HttpError::transport("host has no address"));
    return out;
  };
  auto joined = co_await async::spawn_blocking(
      std::move(lookup), async::JoinFailure::task(ErrorKind::NetworkError, "http name lookup"));
  // Two layers of failure: this one is the job on the pool failing as such, while the lookup's own
  // error is inside the value returned below.
  if (!joined) co_return std::unexpected(HttpError::transport(joined.error().message()));
  co_return std::move(*joined);
}

// Keeps the mark together with its socket, so that whoever holds the connection also keeps it
// marked.
struct Connection {
  tcp::socket socket;
  ScriptPeerMark mark;
};

// Connects to the first address that accepts; the error is the last attempt's (or the lookup's,
// or the check's refusal).
asio::awaitable<HttpResult<Connection>> open_connection(std::string host, std::uint16_t port,
                                                        const RequestOptions& options) {
  HttpResult<std::vector<tcp::endpoint>> addresses = options.addresses;
  if (options.addresses.empty()) {
    addresses = co_await resolve(host, port);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  }
  // Runs once, over the full list, before any socket is opened, and applies to addresses supplied
  // by the caller too. The target only borrows host and addresses, so a check must not keep it
  // past the call.
  if (options.check) {
    const ConnectTarget target{host, port, *addresses};
    if (auto allowed = options.check(target); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const tcp::endpoint& address : *addresses) {
    // Every attempt gets a fresh socket; that of a failed one closes when `c` goes out of scope.
    Connection c{tcp::socket(executor), {}};
    boost::system::error_code ec;
    c.socket.open(address.protocol(), ec);
    if (!ec && options.script_peer) {
      // Bound and marked before the connect, so the peer can never see it unmarked.
      const auto any = address.protocol() == tcp::v4() ? tcp::endpoint(tcp::v4(), 0)
                                                       : tcp::endpoint(tcp::v6(), 0);
      // Port 0 lets the system choose a free port, which local_endpoint can then report for the
      // mark.
      c.socket.bind(any, ec);
      if (!ec) c.mark = ScriptPeerMark(c.socket.local_endpoint(ec));
    }
    if (!ec) {
      auto [cec] = co_await c.socket.async_connect(address, kUseTuple);
      // An abort ends the whole attempt here; treated as an ordinary failure, it would send the
      // loop on to the next address after the deadline.
      rethrow_abort(cec);
      ec = cec;
    }
    if (!ec) co_return std::move(c);
    last = ec;
  }
  co_return std::unexpected(HttpError::transport(last.message()));
}

// `sent` is set once the whole request is with the socket, so that the caller knows it even when
// the deadline ends the exchange.
asio::awaitable<HttpResult<HttpResponse>> exchange(std::string host, std::uint16_t port,
                                                   std::string request, RequestOptions options,
                                                   bool& sent) {
  const bool head_request = std::string_view(request).starts_with("HEAD ");
  auto connected = co_await open_connection(host, port, options);
  if (!connected) {
    HttpError e = std::move(connected.error());
    // Only transport errors get the connect prefix; a refusal by the caller's check keeps its own
    // text.
    if (e.kind == HttpError::Kind::Transport) {
      e.message = fmt::format("http connect {}:{}: {}", shown_host(host), port, e.message);
    }
    co_return std::unexpected(std::move(e));
  }
  tcp::socket& socket = connected->socket;
  {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kUseTuple);
    rethrow_abort(ec);
    if (!ec && n != request.size()) ec = asio::error::eof;
    if (ec) co_return std::unexpected(HttpError::transport(fmt::format("http send request: {}", ec.message())));
  }
  // Set only after the full write succeeded, and before the first read, so every later failure, a
  // timeout included, counts as sent.
  sent = true;
  std::string data;
  std::array<char, 16 * 1024> chunk;
  std::optional<Framing> framing;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
    data.append(chunk.data(), n);
    // A close is a normal end of the response; whether it came too early is left to
    // parse_response.
    if (ec == asio::error::eof) break;
    if (!ec && whole_response(data, framing, head_request)) break;
    rethrow_abort(ec);
    if (ec) co_return std::unexpected(HttpError::transport(fmt::format("http read response: {}", ec.message())));
    // Checked after every read, so the buffer passes the limit by at most one 16 KiB chunk before
    // the response is refused.
    if (data.size() > kMaxResponseBytes) {
      co_return std::unexpected(HttpError::transport(
          fmt::format("http read response: response exceeds {} bytes", kMaxResponseBytes)));
    }
  }
  boost::system::error_code ignored;
  // The answer is already in `data`, so a failure to shut down changes nothing.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return parse_response(data);
}

// A deadline beyond any real exchange; also keeps now + limit inside the clock's range.
constexpr std::chrono::milliseconds kNoPracticalDeadline = std::chrono::hours(24 * 365 * 30);

}  // namespace

asio::awaitable<HttpResult<HttpResponse>> send_request(std::chrono::milliseconds timeout,
                                                       std::string method, std::string host,
                                                       std::uint16_t port, std::string path,
                                                       Headers headers, std::string body,
                                                       RequestOptions options) {
  if (auto ok = check_request(method, host, path, headers); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Fails before anything is connected, so request_sent stays false.
  if (timeout <= std::chrono::milliseconds::zero()) {
    co_return std::unexpected(HttpError::transport("http request timeout"));
  }
  std::string request = build_request(method, host, port, path, headers, body);
  const auto limit = std::min(timeout, kNoPracticalDeadline);
  // Lives in this coroutine's frame and is written by exchange through a reference, so it still
  // tells the truth when the exchange is cut off and returns nothing.
  bool sent = false;
  auto timed = co_await async::with_timeout(
      exchange(std::move(host), port, std::move(request), std::move(options), sent), limit);
  // Stands unless the exchange finished in time, in which case its own result, good or bad,
  // replaces it.
  HttpResult<HttpResponse> out = std::unexpected(HttpError::transport("http request timeout"));
  if (timed) out = std::move(*timed);
  // Covers timeouts and errors of the exchange alike: a deadline hit while connecting leaves
  // false, one hit while waiting for the answer gives true, and so does an answer that could not
  // be parsed.
  if (!out) out.error().request_sent = sent;
  co_return out;
}

// Goes through open_connection like a real request, so the options' check, script mark and given
// addresses apply here too. A caller that needs a time limit has to wrap the call in one.
asio::awaitable<HttpResult<void>> probe_connect(std::string host, std::uint16_t port,
                                                RequestOptions options) {
  // The host is checked here because this path does not pass through check_request.
  if (has_line_break_or_nul(host) || has_white(host)) {
    co_return std::unexpected(HttpError::malformed("invalid http request: host contains CR, LF, NUL or white space"));
  }
  auto connected = co_await open_connection(std::move(host), port, options);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  boost::system::error_code ignored;
  connected->socket.close(ignored);
  co_return HttpResult<void>{};
}

}  // namespace brenvo::http
