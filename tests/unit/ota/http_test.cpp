// The update HTTP client: URL and response rules, download-address resolution, the package check,
// and GETs against an in-process peer (time-out, reply cap, status and framing).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/ota/http.hpp"
#include "tests/support/run_io.hpp"
#include "tests/unit/common_http/support.hpp"

namespace brenvo::ota {
namespace {

using namespace std::chrono_literals;

// Checks the update client from the inside out: parsing a URL and building its request, decoding a
// response, resolving a download address, checking a package, and last whole GETs over loopback
// sockets. The pure functions get literal input and are compared with an exact value or an exact
// error, so the error wording is part of what is pinned down here. The network cases run the
// http_get coroutine to its end on an io_context, with a time-out and byte cap chosen per call.
// Errors built by this helper are protocol errors; size and digest mismatches are security errors,
// and connection trouble is a network error.
DaemonError proto(std::string m) { return DaemonError::protocol(std::move(m)); }

TEST(OtaHttpTest, UrlRules) {
  // A URL without a path asks for the root.
  EXPECT_EQ(parse_http_url("http://host:8080"), (HttpUrl{"host", 8080, "/"}));
  EXPECT_EQ(build_http_request(*parse_http_url("http://host:8080")),
            "GET / HTTP/1.1\r\nHost: host:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // Port 80 is the default for http, so it is left out of the Host header even when the URL spells
  // it out. The query travels in the request line unchanged.
  EXPECT_EQ(build_http_request(*parse_http_url("http://host:80/x?a=1")),
            "GET /x?a=1 HTTP/1.1\r\nHost: host\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // Host and path are pasted into the request head, so a line break in either would start a header
  // of its own, and a space would end the target early. The scheme is matched in lower case only,
  // and bytes outside ASCII must already be percent-encoded.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"https://host/x", "only http:// scheme supported in V1 (no TLS)"},
      {"HTTP://host/x", "only http:// scheme supported in V1 (no TLS)"},
      {"http://host:/x", "invalid port \"\""},
      {"http://host:70000/x", "invalid port \"70000\""},
      {"http://:8080/x", "missing host"},
      {"http:///x", "missing host"},
      {"http://ho st/x", "invalid host"},
      {"http://user@host/x", "invalid host"},
      {"http://host\r\nX-Evil:1/x", "invalid host"},
      {"http://host\r\n/x", "invalid host"},
      {"http://host/a b", "path or query holds a space or control character"},
      {"http://host/x?q=a\tb", "path or query holds a space or control character"},
      {"http://host/x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /y", "path or query holds a space or control character"},
      {"http://host/x\n", "path or query holds a space or control character"},
      {"http://host/\x7f", "path or query holds a space or control character"},
      {"http://host/caf\xc3\xa9", "path or query holds a space or control character"},
  };
  for (const auto& [url, reason] : bad) {
    EXPECT_EQ(parse_http_url(url).error(),
              proto(fmt::format("invalid ota http url {}: {}", text::quote(url), reason)));
  }
}

TEST(OtaHttpTest, ResponseFramingAndChunks) {
  // Success is not limited to status 200.
  EXPECT_EQ(parse_http_response("HTTP/1.1 204 No Content\r\n\r\n"), "");
  // Without a declared length the body is whatever arrives until the peer closes, which fits the
  // Connection: close in each request.
  EXPECT_EQ(parse_http_response("HTTP/1.0 200 OK\r\n\r\nall of it"), "all of it");
  // Twelve bytes arrive but ten are declared, so the last two are dropped. The opposite case,
  // fewer bytes than declared, is an error below.
  EXPECT_EQ(parse_http_response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab"), "0123456789");
  // A length that does not parse is treated as not declared. The header name matches in any letter
  // case.
  EXPECT_EQ(parse_http_response("HTTP/1.1 200 OK\r\ncontent-length: abc\r\n\r\nxyz"), "xyz");
  // Chunked framing takes precedence over Content-Length; otherwise the length of 1 would cut the
  // body. The part after the semicolon in the chunk line is ignored, and the gzip coding is not
  // undone.
  EXPECT_EQ(parse_http_response(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 1\r\n\r\n"
                "5;name=x\r\nhello\r\n0\r\n\r\n"),
            "hello");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"HTTP/1.1 200 OK\r\n", "ota http response missing header terminator"},
      {"HTTP/1.1 200 \xff\r\n\r\n", "ota http response head is not utf-8"},
      {"\r\n\r\n", "ota http response empty head"},
      {"HTTP/1.1\r\n\r\n", "ota http malformed status line \"HTTP/1.1\""},
      {"HTTP/1.1 301 Moved\r\nLocation: http://elsewhere/\r\n\r\n", "ota http status 301"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567",
       "ota http truncated body: header declares 10 bytes, got 8"},
  };
  for (const auto& [bytes, error] : bad) {
    EXPECT_EQ(parse_http_response(bytes).error(), proto(error)) << bytes;
  }
  const std::vector<std::pair<std::string, std::string>> chunks = {
      {"5", "ota http unterminated chunk line"},
      {"zz\r\nab\r\n", "ota http invalid chunk size \"zz\""},
      {"-\r\n", "ota http invalid chunk size \"-\""},
      {"\xfe\r\n", "ota http chunk size line is not utf-8"},
      {"5\r\nhell", "ota http truncated chunk: need 5 bytes, got 4"},
      {"5\r\nhelloXY0\r\n", "ota http missing CRLF after chunk data"},
  };
  for (const auto& [bytes, error] : chunks) {
    EXPECT_EQ(decode_chunked(bytes).error(), proto(error)) << bytes;
  }
}

TEST(OtaHttpTest, DownloadAddressResolution) {
  using V = std::vector<std::string>;
  const std::string m = "http://host/a/b/manifest";
  // The result is the directory of the manifest, up to and including the last slash, so a file
  // name can be appended directly.
  EXPECT_EQ(origin_url("http://host:8080/ota/stable/manifest"), "http://host:8080/ota/stable/");
  EXPECT_EQ(origin_url("http://host/manifest"), "http://host/");
  EXPECT_EQ(origin_url("http://host"), "http://host/");
  EXPECT_EQ(origin_url("ftp://host/x"), std::nullopt);
  EXPECT_EQ(resolve_download_url(m, "pkg.exe"), (V{"http://host/a/b/pkg.exe"}));
  // A rooted path is tried in two places: its file name beside the manifest first, then the path
  // as written from the server's root.
  EXPECT_EQ(resolve_download_url(m, "/pkg.exe"), (V{"http://host/a/b/pkg.exe", "http://host/pkg.exe"}));
  // Only the file name moves beside the manifest: the /files directory is dropped there, while the
  // query stays in both candidates.
  EXPECT_EQ(resolve_download_url("http://host/ota/stable/manifest", "/files/pkg.exe?t=1"),
            (V{"http://host/ota/stable/pkg.exe?t=1", "http://host/files/pkg.exe?t=1"}));
  // A path ending in a slash has no file name to put beside the manifest, so a single candidate is
  // left.
  EXPECT_EQ(resolve_download_url(m, "/dir/"), (V{"http://host/dir/"}));
  // With the manifest at the root both candidates are the same address, and it is listed once.
  EXPECT_EQ(resolve_download_url("http://host/manifest", "/pkg.exe"), (V{"http://host/pkg.exe"}));
  EXPECT_EQ(resolve_download_url(m, " http://cdn/p.exe "), (V{"http://cdn/p.exe"}));
  // This also begins with a slash, so it has to be told apart before the rooted-path rule applies.
  EXPECT_EQ(resolve_download_url(m, "//cdn/pkg.exe").error(),
            proto("ota manifest `download_url` \"//cdn/pkg.exe\": protocol-relative URLs not "
                  "supported in V1; must start with http://"));
  EXPECT_EQ(resolve_download_url(m, "ftp://x/pkg.exe").error(),
            proto("ota manifest `download_url` \"ftp://x/pkg.exe\": unsupported scheme \"ftp\" (V1 "
                  "only supports http://, no TLS)"));
  EXPECT_EQ(resolve_download_url(m, " ").error(),
            proto("ota manifest field `download_url` is empty; authorization server must provide "
                  "a non-empty URL"));
  EXPECT_EQ(resolve_download_url("file:/x", "pkg.exe").error(),
            proto("cannot resolve ota manifest `download_url` \"pkg.exe\" against `manifest_url` "
                  "\"file:/x\": `manifest_url` is not a valid http:// base (no origin); "
                  "`download_url` must be an absolute http:// URL"));
}

TEST(OtaHttpTest, PayloadCheckAndDurations) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  const std::string digest = text::hex_encode(crypto::sha256(std::string("abc")));
  EXPECT_TRUE(check_payload(abc, 3, digest).has_value());
  // The digest is right here, so the wrong size alone must be enough to refuse.
  EXPECT_EQ(check_payload(abc, 4, digest).error(),
            DaemonError::security("ota payload size mismatch: declared 4, actual 3"));
  const std::string other(64, '0');
  EXPECT_EQ(check_payload(abc, 3, other).error(),
            DaemonError::security(fmt::format("ota payload sha256 mismatch: declared {}, actual {}",
                                              other, digest)));
  EXPECT_EQ(short_duration(30s), "30s");
  // The text uses the largest unit in which the value reaches one, with a fraction where needed:
  // 1500 ms becomes 1.5s, while 250 ms stays in milliseconds. The time-out error below prints its
  // limit this way.
  EXPECT_EQ(short_duration(1500ms), "1.5s");
  EXPECT_EQ(short_duration(250ms), "250ms");
  EXPECT_EQ(short_duration(10us), "10µs");
  EXPECT_EQ(short_duration(7ns), "7ns");
}

Result<std::string> get(boost::asio::io_context& ctx, std::string url, std::chrono::nanoseconds timeout,
                        std::size_t cap = kMaxHttpResponseBytes) {
  return test::run(ctx, http_get(std::move(url), timeout, cap));
}

TEST(OtaHttpTest, GetsAgainstAPeer) {
  boost::asio::io_context ctx;
  test::HttpPeer ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  const std::string base = fmt::format("http://127.0.0.1:{}", ok.port());
  EXPECT_EQ(get(ctx, base + "/m?platform=windows", 5s), "{}");
  ASSERT_EQ(ok.requests().size(), 1u);
  EXPECT_EQ(ok.requests()[0], fmt::format("GET /m?platform=windows HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                          "Accept: */*\r\nConnection: close\r\n\r\n",
                                          ok.port()));

  // The handler gives no reply, so only the time-out can end this request.
  test::HttpPeer silent([](const std::string&, int) -> std::optional<std::string> { return std::nullopt; });
  const std::string silent_url = fmt::format("http://127.0.0.1:{}/m", silent.port());
  EXPECT_EQ(get(ctx, silent_url, 300ms).error(),
            DaemonError::network("ota http request timeout after 300ms: " + silent_url));

  // A peer that streams more than the cap is cut off, not held in memory.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // No length is declared, so the framing offers no early end and the cap of 1024 has to stop the
  // 4096-byte body.
  test::HttpPeer huge(head + std::string(4096, 'x'));
  EXPECT_EQ(get(ctx, fmt::format("http://127.0.0.1:{}/p", huge.port()), 5s, 1024).error(),
            DaemonError::network("ota http read response: response exceeds 1024 bytes"));

  test::HttpPeer redirect("HTTP/1.1 302 Found\r\nLocation: http://elsewhere/p\r\n\r\n");
  EXPECT_EQ(get(ctx, fmt::format("http://127.0.0.1:{}/p", redirect.port()), 5s).error(),
            proto("ota http status 302"));
  // The redirect is reported as a failed status and not followed.
  EXPECT_EQ(redirect.requests().size(), 1u);

  const std::uint16_t closed = test::closed_port();
  const auto refused = get(ctx, fmt::format("http://127.0.0.1:{}/p", closed), 5s);
  ASSERT_FALSE(refused.has_value());
  // Only the start is compared, because the rest of the message is the system's own text.
  EXPECT_TRUE(refused.error().message().starts_with(fmt::format("ota http connect 127.0.0.1:{}: ", closed)))
      << refused.error().message();
  EXPECT_EQ(refused.error().kind(), ErrorKind::NetworkError);
}

}  // namespace
}  // namespace brenvo::ota
