// http.request against a small local server: the request bytes a script's arguments give, the
// response object, the client's failures, the target check and the call's own time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "daemon/script/targets.hpp"
#include "tests/unit/script/fixture.hpp"

namespace brenvo::script {
namespace {

// Accepts connections on 127.0.0.1, records each request's bytes and answers `reply` (or nothing
// while `silent`, until the server stops).
class TinyServer {
public:
  // When the constructor returns, the port is known and the socket listens, so a client may
  // connect at once, even before the thread reaches accept.
  explicit TinyServer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    // Set before the socket is shut down, so that a thread woken from a blocking call finds it and
    // leaves its loop. The join comes last: the thread uses the members until it ends.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, as the server thread may be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  // Serves one connection at a time and ends when accept fails, which the destructor brings about.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // A request may arrive in pieces, so this reads on until the head and the announced body are
      // there. 16 is the length of "Content-Length: " and 4 that of the blank line's "\r\n\r\n".
      // Without the header the body counts as 0 bytes.
      for (;;) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto cl = got.find("Content-Length: ");
          const std::size_t body = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + body) break;
        }
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is sent, so a test whose call has returned a response finds
        // its request here.
        requests_.push_back(got);
      }
      // Reads and drops what comes without answering; a client that closes its end also ends the
      // wait.
      if (silent_) {
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

struct HttpRequestFixture : testing::EngineFixture {
  // Unlike post(), sets the targets the script may reach and gives it an empty response.
  ScriptReply post_to(const std::string& source, ScriptTargets targets) {
    engine::Evaluation job;
    job.device_id = "dev";
    job.source = source;
    job.payload = ResponseParts{};
    job.phase = ScriptPhase::Post;
    job.targets = std::move(targets);
    return engine::evaluate(job, vars);
  }
  // The device's own address is the only permitted target; the allow list stays empty.
  static ScriptTargets device(std::uint16_t port) { return ScriptTargets{HostPort{"127.0.0.1", port}, {}}; }
};

TEST_F(HttpRequestFixture, ArgumentsMakeTheRequestAndTheResponseComesBackAsAnObject) {
  TinyServer server("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nX-Id: 9\r\n\r\n{\"n\":[4]}");
  const std::string url = fmt::format("'http://127.0.0.1:{}/p?q=1'", server.port());
  // The method is trimmed and put in capitals. The symbol key and the index key '7' must not
  // become headers. The body {} is sent as its string form, "[object Object]", whose 15 characters
  // are the Content-Length expected below. A null body sends none, and options that are not an
  // object are ignored, so the second and third requests are equal.
  const auto r = post_to(
      "var s = Symbol('s'); var h = {A: 1, 'B-b': 'x'}; h[s] = 'no'; h['7'] = 'index';"
      "var r = http.request('  post ', " + url + ", {headers: h, body: {}});"
      "points.set('status', r.status); points.set('id', r.headers['x-id']); points.set('n', r.json().n[0]);"
      "var r2 = http.request('get', " + url + ", {body: null});"
      "var r3 = http.request('get', " + url + ", 'not options');",
      device(server.port()));
  // Status 404 is an ordinary response for the script, not a failure.
  EXPECT_EQ(points(r), (PointValues{{"status", 404}, {"id", 9}, {"n", 4}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0], fmt::format("POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n"
                                     "Connection: close\r\nA: 1\r\nB-b: x\r\nContent-Length: 15\r\n\r\n[object Object]",
                                     server.port()));
  EXPECT_EQ(requests[1], fmt::format("GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n"
                                     "Connection: close\r\n\r\n",
                                     server.port()));
  EXPECT_EQ(requests[2], requests[1]);
}

TEST_F(HttpRequestFixture, FailuresAreTypeErrorsWithTheirTexts) {
  TinyServer closed("");
  const std::uint16_t port = closed.port();
  struct Case {
    std::string source;
    std::string prefix;
  };
  const Case cases[] = {
      {"http.request(' ', 'http://127.0.0.1/')", "script error: http.request: method must be a non-empty string"},
      {"http.request()", "script error: http.request failed: script error: ProtocolError: invalid http url undefined: "},
      {"http.request('GET', 'https://127.0.0.1/')", "script error: http.request failed: script error: ProtocolError: invalid http url https://127.0.0.1/: "},
      {"http.request('GET', 'http://127.0.0.1:1/')",
       "script error: http.request failed: script error: SecurityError: http.request target 127.0.0.1:1 is not "
       "allowed (list it in custom script_http_allow)"},
      {"try { http.request('GET', 'http://127.0.0.1:1/') } catch (e) { points.set('caught', e instanceof TypeError ? 1 : 0) }"
       " throw new Error('after')",
       "script error: after"},
  };
  for (const Case& c : cases) {
    const std::string text = failure(post_to(c.source, device(port)));
    // Only the start is compared, because a url failure ends in further detail. The last case
    // shows that a script can catch the refusal and run on to its own error.
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.source << "\n" << text;
  }
}

TEST_F(HttpRequestFixture, TheManagementPortIsReachableOnlyWhenListed) {
  TinyServer api("HTTP/1.1 200 OK\r\n\r\nok");
  // This setting is shared by the whole process, so the test clears it at its end; otherwise it
  // would hold for later tests too.
  set_management_endpoint("127.0.0.1", api.port());
  const std::string call = fmt::format("points.set('s', http.request('GET', 'http://localhost:{}/api').status)", api.port());
  // Named as the device itself, but it is the management API on this host.
  EXPECT_EQ(failure(post_to(call, ScriptTargets{HostPort{"localhost", api.port()}, {}})),
            fmt::format("script error: http.request failed: script error: SecurityError: http.request target "
                        "localhost:{} is not allowed (list it in custom script_http_allow)",
                        api.port()));
  // The refusal comes before a request is sent.
  EXPECT_TRUE(api.requests().empty());
  // No device address is given here, so the listing alone lets the call through.
  EXPECT_EQ(points(post_to(call, ScriptTargets{{}, parse_allow_list(fmt::format("localhost:{}", api.port()))})),
            (PointValues{{"s", 200}}));
  set_management_endpoint("", 0);
}

TEST_F(HttpRequestFixture, ASilentServerEndsTheCallAfterFiveSeconds) {
  TinyServer silent("", true);
  const auto started = std::chrono::steady_clock::now();
  const auto text = failure(post_to(fmt::format("http.request('GET', 'http://127.0.0.1:{}/')", silent.port()),
                                    device(silent.port())));
  const auto waited = std::chrono::steady_clock::now() - started;
  // Two time limits can end the call, and either may be first, so both texts are accepted.
  EXPECT_TRUE(text == "script error: http.request timeout" ||
              text == "script error: http.request failed: script error: NetworkError: http request timeout")
      << text;
  // A little under the 5 s, to leave room for timer inaccuracy.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

TEST_F(HttpRequestFixture, ACallerThatLeftEndsTheScriptsRequest) {
  TinyServer silent("", true);
  engine::Evaluation job;
  job.device_id = "dev";
  job.source = fmt::format("http.request('GET', 'http://127.0.0.1:{}/')", silent.port());
  job.payload = ResponseParts{};
  job.phase = ScriptPhase::Post;
  job.targets = device(silent.port());
  job.ticket = std::make_shared<JobTicket>("dev", false);
  // evaluate blocks this thread, so another one must leave. It holds its own share of the ticket
  // and does not touch job.
  std::thread leaver([ticket = job.ticket] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ticket->leave();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto text = failure(engine::evaluate(job, vars));
  const auto waited = std::chrono::steady_clock::now() - started;
  leaver.join();
  EXPECT_TRUE(text == "script error: http.request timeout" || text == "script error: execution timeout") << text;
  // The call's own limit is 5 s.
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace brenvo::script
