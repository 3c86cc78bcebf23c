// The HTTP client's texts and bytes, and its exchanges under faults.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/common/http/client.hpp"
#include "daemon/common/http/script_peer.hpp"
#include "tests/unit/common_http/support.hpp"

namespace brenvo::http {

// Failures shown as read, not as bytes.
void PrintTo(const HttpError& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", \"" << e.message << "\", request_sent "
      << e.request_sent << "}";
}

namespace {

using namespace std::chrono_literals;

TEST(HttpUrlTest, ParsesAndRefusesAsWritten) {
  struct Case {
    std::string url;
    std::optional<HttpUrl> want;
    std::string error;
  };
  const std::string scheme = "only http:// scheme supported in V1 (no TLS)";
  const std::vector<Case> cases = {
      {"http://dev", HttpUrl{"dev", 80, "/"}, ""},
      {"http://dev:8080", HttpUrl{"dev", 8080, "/"}, ""},
      {"http://dev:+81/a/b?x=1&y=/z", HttpUrl{"dev", 81, "/a/b?x=1&y=/z"}, ""},
      {"http://user@dev:9", HttpUrl{"user@dev", 9, "/"}, ""},
      {"http://a:b:7/", HttpUrl{"a:b", 7, "/"}, ""},
      {"http://dev:", std::nullopt, "invalid http url http://dev:: invalid port "},
      {"http://dev:70000/x", std::nullopt, "invalid http url http://dev:70000/x: invalid port 70000"},
      {"http://dev:-1", std::nullopt, "invalid http url http://dev:-1: invalid port -1"},
      {"http://:80/", std::nullopt, "invalid http url http://:80/: missing host"},
      {"http:///data", std::nullopt, "invalid http url http:///data: missing host"},
      {"http://", std::nullopt, "invalid http url http://: missing host"},
      {"HTTP://dev/", std::nullopt, "invalid http url HTTP://dev/: " + scheme},
      {"https://dev/", std::nullopt, "invalid http url https://dev/: " + scheme},
      {" http://dev/", std::nullopt, "invalid http url  http://dev/: " + scheme},
      // What may be a password (up to the last `@`, a `?` in it too) and a query are never quoted.
      {"http://u:QA1secret?QB1tail@dev/v", std::nullopt, "invalid http url http://******@dev/v: invalid port ******"},
      {"http://u:QA1/s?QB1@dev:0/v?token=tk1", std::nullopt,
       "invalid http url http://******@dev:0/v?******: invalid port ******"},
      {"http://dev:70000/x?token=tk1", std::nullopt, "invalid http url http://dev:70000/x?******: invalid port 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parse_url(c.url);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), HttpError::malformed(c.error));
    }
  }
}

TEST(HttpRequestBytesTest, FixedHeadThenHeadersThenLength) {
  EXPECT_EQ(build_request("GET", "dev", 80, "/data?a=1", {}, ""),
            "GET /data?a=1 HTTP/1.1\r\nHost: dev\r\nAccept: application/json\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(build_request("POST", "10.0.0.1", 8080, "/w",
                          {{"X-A", "1"}, {"Host", "other"}, {"Authorization", "Basic u:p"}}, "{}"),
            "POST /w HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nAccept: application/json\r\n"
            "Connection: close\r\nX-A: 1\r\nHost: other\r\nAuthorization: Basic u:p\r\n"
            "Content-Length: 2\r\n\r\n{}");
  // An empty body never carries a length, whatever the method.
  EXPECT_EQ(build_request("PUT", "h", 1, "/", {}, ""),
            "PUT / HTTP/1.1\r\nHost: h:1\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequestCheckTest, RefusesLineBreaksAndBlanksBeforeConnecting) {
  struct Case {
    std::string method, host, path;
    Headers headers;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"GET", "dev", "/a?b=c", {{"X-Id", "a b"}}, ""},
      {"GET\r\nX: y", "dev", "/", {}, "method contains CR, LF or NUL"},
      {"GET /evil HTTP/1.1", "dev", "/", {}, "method contains white space"},
      {"", "dev", "/", {}, "method contains nothing"},
      {"GET", "dev\r\nX: y", "/", {}, "host contains CR, LF or NUL"},
      {"GET", "dev", "/a b", {}, "path contains white space"},
      {"GET", "dev", std::string("/a\0b", 4), {}, "path contains CR, LF or NUL"},
      {"GET", "dev", "/\n", {}, "path contains CR, LF or NUL"},
      {"GET", "dev", "/", {{"X\r\nEvil", "1"}}, "a header name contains CR, LF or NUL"},
      {"GET", "dev", "/", {{"Authorization", "Bearer t\r\n\r\nGET /x"}},
       "the value of header Authorization contains CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto got = check_request(c.method, c.host, c.path, c.headers);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), HttpError::malformed("invalid http request: " + c.error));
    }
  }
}

TEST(HttpResponseTest, ParsesStatusHeadersAndBodies) {
  struct Case {
    std::string bytes;
    std::uint16_t status;
    Headers headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, {}, ""},
      {"HTTP/1.1 999 Odd\r\nX-A :  1 \r\nno colon here\r\nx-b: a:b\r\n\r\nrest", 999,
       {{"X-A", "1"}, {"x-b", "a:b"}}, "rest"},
      {"HTTP/1.0   +200\r\nContent-Length: 10\r\n\r\n0123456789AB", 200,
       {{"Content-Length", "10"}}, "0123456789"},
      // A length that does not parse leaves none remembered: everything is the body.
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\ncontent-length: x\r\n\r\nabcdef", 200,
       {{"Content-Length", "4"}, {"content-length", "x"}}, "abcdef"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\nContent-Length: 1\r\n\r\n"
       "4\r\nWiki\r\n0\r\n\r\n",
       200, {{"Transfer-Encoding", "gzip, CHUNKED"}, {"Content-Length", "1"}}, "Wiki"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto got = parse_response(c.bytes);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->headers, c.headers);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(HttpResponseTest, RefusesMalformedResponses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "missing header terminator \\r\\n\\r\\n"},
      {"HTTP/1.1 200 OK\r\n", "missing header terminator \\r\\n\\r\\n"},
      {"HTTP/1.1 200 \xff\r\n\r\n", "response head is not utf-8"},
      {"HTTP/1.1 OK\r\n\r\n", "malformed status line HTTP/1.1 OK"},
      {"HTTP/1.1\r\n\r\n", "malformed status line HTTP/1.1"},
      {"HTTP/1.1 70000 Big\r\n\r\n", "malformed status line HTTP/1.1 70000 Big"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
       "truncated body: header declares 10 bytes, got 4"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n",
       "unterminated line (missing CRLF)"},
  };
  EXPECT_EQ(std::string_view("missing header terminator \\r\\n\\r\\n").size(), 34u);
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    const auto got = parse_response(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), HttpError::malformed(error));
  }
}

TEST(HttpChunkedTest, DecodesAndRefuses) {
  EXPECT_EQ(decode_chunked("4\r\nWiki\r\n0\r\n\r\n"), "Wiki");
  EXPECT_EQ(decode_chunked("4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\n"), "Wikipedia");
  EXPECT_EQ(decode_chunked(" +A \r\n0123456789\r\n0\r\n"), "0123456789");
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"", "unterminated line (missing CRLF)"},
      {"4", "unterminated line (missing CRLF)"},
      {"\xfe\r\n", "chunk size line is not utf-8"},
      {"zz\r\nab\r\n", "invalid chunk size zz"},
      {"-4\r\nWiki\r\n", "invalid chunk size -4"},
      {"10000000000000000\r\n", "invalid chunk size 10000000000000000"},
      {"4\r\nWikiXY0\r\n", "missing CRLF after chunk data"},
      {"5\r\nWiki", "truncated chunk: need 5 bytes, got 4"},
      {"ffffffffffffffff\r\nab", "truncated chunk: need 18446744073709551615 bytes, got 2"},
  };
  for (const auto& [body, error] : errors) {
    SCOPED_TRACE(body);
    const auto got = decode_chunked(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), HttpError::malformed(error));
  }
}

// ---- Exchanges -------------------------------------------------------------------------------

HttpResult<HttpResponse> exchange(boost::asio::io_context& ctx, std::uint16_t port,
                                  std::chrono::milliseconds timeout, std::string method = "GET",
                                  Headers headers = {}, std::string body = {},
                                  RequestOptions options = {}) {
  return test::run(ctx, send_request(timeout, std::move(method), "127.0.0.1", port, "/data",
                                     std::move(headers), std::move(body), std::move(options)));
}

// The error of an exchange that failed once the whole request was handed to the socket.
HttpError after_sending(HttpError e) {
  e.request_sent = true;
  return e;
}

TEST(HttpExchangeTest, SendsExactBytesAndReturnsAnyStatus) {
  test::HttpPeer peer("HTTP/1.1 999 Whatever\r\nX-Y: z\r\n\r\n{\"a\":1}");
  boost::asio::io_context ctx;
  const auto got = exchange(ctx, peer.port(), 3s, "POST", {{"Authorization", "Bearer t"}}, "{}");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 999);
  EXPECT_EQ(got->body, "{\"a\":1}");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0],
            "POST /data HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                "\r\nAccept: application/json\r\nConnection: close\r\nAuthorization: Bearer t\r\n"
                "Content-Length: 2\r\n\r\n{}");
}

TEST(HttpExchangeTest, TransportFailuresCarryTheirTexts) {
  boost::asio::io_context ctx;
  {
    const std::uint16_t port = test::closed_port();
    const auto got = exchange(ctx, port, 3s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, HttpError::Kind::Transport);
    EXPECT_TRUE(got.error().message.starts_with("http connect 127.0.0.1:" + std::to_string(port) + ": "))
        << got.error().message;
  }
  {
    test::HttpPeer silent([](const std::string&, int) -> std::optional<std::string> { return std::nullopt; });
    const auto started = std::chrono::steady_clock::now();
    // Long enough for the request to leave on a loaded machine before the deadline.
    const auto got = exchange(ctx, silent.port(), 1500ms);
    EXPECT_EQ(got.error(), after_sending(HttpError::transport("http request timeout")));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(exchange(ctx, silent.port(), 0ms).error(), HttpError::transport("http request timeout"));
  }
  {
    test::HttpPeer short_body("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}");
    EXPECT_EQ(exchange(ctx, short_body.port(), 3s).error(),
              after_sending(HttpError::malformed("truncated body: header declares 10 bytes, got 2")));
  }
}

// A server that keeps the connection open after its answer is read by the answer's own framing;
// only an answer without one is read to the close, and times out.
TEST(HttpExchangeTest, AnAnswerKeptOpenIsReadByItsFraming) {
  struct Case {
    std::string reply;
    std::optional<std::string> body;  // none: the request times out
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}", "{\"a\":1}"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4;x\r\n\":1}\r\n0\r\n\r\n", "{\"a\":1}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\nX-T: 1\r\n\r\n", "{\"a\":1}"},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n", std::nullopt},
  };
  boost::asio::io_context ctx;
  for (const Case& c : cases) {
    test::HttpPeer peer(c.reply, true);
    const auto got = exchange(ctx, peer.port(), 1500ms);
    if (c.body) {
      ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error().message;
      EXPECT_EQ(got->body, *c.body) << c.reply;
    } else {
      EXPECT_EQ(got.error(), after_sending(HttpError::transport("http request timeout"))) << c.reply;
    }
  }
}

// Only a request that left whole can have been acted on: a write that failed after that may have
// been carried out, one that failed before it was not.
TEST(HttpExchangeTest, FailuresSayWhetherTheWholeRequestLeft) {
  test::HttpPeer hangs_up{std::string()};  // reads the request and closes without a word
  test::HttpPeer garbled("HTTP/1.1 OK\r\n\r\n");
  boost::asio::io_context ctx;
  // Listens and never accepts: the kernel takes the first few MiB of a request and no more.
  boost::asio::ip::tcp::acceptor stuck(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  RequestOptions refusing;
  refusing.check = [](const ConnectTarget&) -> HttpResult<void> {
    return std::unexpected(HttpError::refused("not allowed"));
  };
  const std::uint16_t closed = test::closed_port();
  struct Case {
    std::string what;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
    std::string body;
    RequestOptions options;
    HttpError want;
  };
  const std::vector<Case> cases = {
      {"nothing listens", closed, 3s, "{}", {},
       HttpError::transport(fmt::format("http connect 127.0.0.1:{}: Connection refused", closed))},
      {"the target check refuses", hangs_up.port(), 3s, "{}", refusing, HttpError::refused("not allowed")},
      {"the deadline ends the sending", stuck.local_endpoint().port(), 500ms, std::string(32 << 20, 'x'), {},
       HttpError::transport("http request timeout")},
      {"closed unanswered", hangs_up.port(), 3s, "{}", {},
       after_sending(HttpError::malformed("missing header terminator \\r\\n\\r\\n"))},
      {"an unreadable answer", garbled.port(), 3s, "{}", {},
       after_sending(HttpError::malformed("malformed status line HTTP/1.1 OK"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = exchange(ctx, c.port, c.timeout, "POST", {}, c.body, c.options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(HttpExchangeTest, RefusesResponsesBeyondTheCap) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  test::HttpPeer fits(head + std::string(kMaxResponseBytes - head.size(), 'x'));
  test::HttpPeer too_big(head + std::string(kMaxResponseBytes - head.size() + 1, 'x'));
  boost::asio::io_context ctx;
  const auto ok = exchange(ctx, fits.port(), 20s);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body.size(), kMaxResponseBytes - head.size());
  EXPECT_EQ(exchange(ctx, too_big.port(), 20s).error(),
            after_sending(HttpError::transport("http read response: response exceeds 16777216 bytes")));
}

TEST(HttpExchangeTest, InjectionIsRefusedBeforeAnyConnection) {
  test::HttpPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  boost::asio::io_context ctx;
  const auto got = exchange(ctx, peer.port(), 3s, "GET", {{"X", "1\r\nHost: evil"}});
  EXPECT_EQ(got.error(), HttpError::malformed(
                             "invalid http request: the value of header X contains CR, LF or NUL"));
  EXPECT_TRUE(peer.peers().empty());
}

TEST(HttpExchangeTest, TargetCheckSeesResolvedAddressesAndCanRefuse) {
  test::HttpPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  boost::asio::io_context ctx;
  std::vector<std::string> seen;
  RequestOptions options;
  options.check = [&](const ConnectTarget& t) -> HttpResult<void> {
    seen.push_back(fmt::format("{}:{}={}", t.host, t.port, t.addresses.front().address().to_string()));
    return std::unexpected(HttpError::refused("not allowed"));
  };
  const auto got = exchange(ctx, peer.port(), 3s, "GET", {}, {}, options);
  EXPECT_EQ(got.error(), HttpError::refused("not allowed"));
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port()) + "=127.0.0.1"});
  EXPECT_TRUE(peer.peers().empty());
}

TEST(HttpExchangeTest, ScriptConnectionsAreMarkedWhileOpen) {
  test::HttpPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  boost::asio::io_context ctx;
  RequestOptions script;
  script.script_peer = true;
  ASSERT_TRUE(exchange(ctx, peer.port(), 3s, "GET", {}, {}, script).has_value());
  ASSERT_TRUE(exchange(ctx, peer.port(), 3s).has_value());
  const auto peers = peer.peers();
  ASSERT_EQ(peers.size(), 2u);
  // Closed before the server asked (its request may still wait there): marked until that first
  // question, not after it; the plain one never was.
  EXPECT_TRUE(is_script_peer(peers[0]));
  EXPECT_FALSE(is_script_peer(peers[0]));
  EXPECT_FALSE(is_script_peer(peers[1]));

  // While it is open the server sees it marked, also in the IPv4-mapped form.
  test::HttpPeer silent([](const std::string&, int) -> std::optional<std::string> { return std::nullopt; });
  std::optional<bool> during;
  std::optional<bool> mapped;
  auto probe = [&]() -> boost::asio::awaitable<int> {
    auto r = co_await send_request(1500ms, "GET", "127.0.0.1", silent.port(), "/", {}, {}, script);
    (void)r;
    co_return 0;
  };
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto p = silent.peers();
      if (!p.empty()) {
        during = is_script_peer(p[0]);
        mapped = is_script_peer(boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, p[0].address().to_v4()),
            p[0].port()));
        return;
      }
      std::this_thread::yield();
    }
  });
  test::run(ctx, probe());
  watcher.join();
  EXPECT_EQ(during, std::optional<bool>(true));
  EXPECT_EQ(mapped, std::optional<bool>(true));
}

}  // namespace
}  // namespace brenvo::http
