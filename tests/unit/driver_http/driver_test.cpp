// The HTTP driver against an in-process peer: request bytes, reads, writes, the precheck, and the
// script phases over a stand-in runner.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include <boost/asio/io_context.hpp>

#include "daemon/driver/http/driver.hpp"
#include "daemon/driver/http/extract.hpp"
#include "daemon/config/model.hpp"
#include "daemon/southbound/connections.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"
#include "tests/unit/common_http/support.hpp"

namespace brenvo::driver::http {
namespace {

using namespace std::chrono_literals;

// Runs HttpDriver against test::HttpPeer, a loopback server that records raw request bytes and
// sends canned answers, and checks both the bytes sent and the values or error texts that come
// back. A typical test builds a config from the peer's port with config_for, runs the driver's
// coroutine to its end on the fixture's io_context, then inspects the result and peer.requests().
// Script phases go to a FakeRunner, which has to be installed with install_script_runner before
// the driver call that needs it and is removed again in TearDown. The last test opens no
// connection: it compares the script identities derived on two separate paths.
constexpr std::string_view kDoc = R"({"data":{"temperature":21.5},"items":[{"value":" 7 "}]})";

// Sends no Content-Length, so under HTTP/1.1 the body runs until the connection closes; this fits
// the "Connection: close" found in the expected requests below.
std::string ok_reply(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", body);
}

// Folds the bytes most significant first and reinterprets the 64 bits as a double: 40 35 80 00 00
// 00 00 00 gives 21.5. The size check is an EXPECT because gtest's ASSERT macros cannot be used in
// a function that returns a value, so a wrong length is reported and decoding still goes on; empty
// data would decode to 0.
double decode(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size(), 8u);
  std::uint64_t bits = 0;
  for (const std::uint8_t b : bytes) bits = (bits << 8) | b;
  return std::bit_cast<double>(bits);
}

// Builds an address whose start is the position in HttpDriverConfig::points, not a byte offset.
// The defaults, count 1 and area 'H', are the combination the driver accepts;
// ReadFailuresNameTheirCause overrides them one at a time to provoke the refusals.
ReadPoint at(std::uint32_t index, std::uint32_t count = 1, char32_t area = U'H') {
  ReadPoint p;
  p.address.area = area;
  p.address.start = index;
  p.count = count;
  return p;
}

HttpDriverConfig config_for(std::uint16_t port) {
  HttpDriverConfig c;
  c.url = fmt::format("http://127.0.0.1:{}/data", port);
  // Index 0 reads 21.5 from kDoc and index 1 reads 7 from the padded string " 7 ". The first
  // member of a pair is the name used in refusal texts and as the key of post-script values; the
  // second is the path walked through the JSON.
  c.points = {{"$.data.temperature", "data.temperature"}, {"$.items[0].value", "items.0.value"}};
  c.script.device_id = "dev1";
  c.script.device_url = c.url;
  c.script.timeout = 3000ms;
  return c;
}

// Stands in for the script engine: records the jobs and answers from a table.
class FakeRunner final : public ScriptRunner {
public:
  // Filled in call order with the phase and "device_id:source", so a test can check which script
  // ran, for which device and how often.
  std::vector<std::pair<ScriptPhase, std::string>> jobs;
  // Must be set before a job runs, since calling an empty std::function throws
  // std::bad_function_call.
  std::function<std::expected<ScriptOutcome, ScriptError>(const ScriptPayload&, ScriptPhase)> answer;
  bool check_called = false;

  // Takes its arguments by value, so they live in the coroutine frame and answer can safely refer
  // to the payload. The job is recorded before answer is called, which means failing jobs are
  // counted as well. The time limit is ignored and nothing suspends.
  boost::asio::awaitable<std::expected<ScriptOutcome, ScriptError>> run_job(
      ScriptPayload payload, std::chrono::milliseconds, ScriptSettings settings, std::string source,
      ScriptPhase phase) override {
    jobs.emplace_back(phase, settings.device_id + ":" + source);
    co_return answer(payload, phase);
  }
  brenvo::http::ConnectCheck request_target_check(const ScriptSettings&) const override {
    return [this](const brenvo::http::ConnectTarget&) -> brenvo::http::HttpResult<void> {
      // The overridden method is const, yet the call has to be noted. Casting const away is well
      // defined here because the tests create the runner as a non-const object. The lambda holds a
      // bare this, so the runner must outlive the returned check.
      const_cast<FakeRunner*>(this)->check_called = true;
      return {};
    };
  }
};

class HttpDriverTest : public ::testing::Test {
protected:
  // The installed runner outlives a single driver, so one left behind would serve the next test
  // too. ScriptPhaseFailuresArePrefixed starts by expecting that no engine is present and would
  // break.
  void TearDown() override { install_script_runner(nullptr); }

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    // Blocks until the coroutine has finished. That is why tests may pass operations on a
    // temporary HttpDriver: the temporary lives until the end of the full expression, and by then
    // the operation is over.
    return test::run(ctx_, std::move(op));
  }

  boost::asio::io_context ctx_;
};

TEST_F(HttpDriverTest, OneRequestServesEveryPoint) {
  test::HttpPeer peer(ok_reply(kDoc));
  HttpDriverConfig c = config_for(peer.port());
  c.headers = {{"X-Site", "north"}, {"Authorization", "Bearer abc"}};
  HttpDriver driver(std::move(c));
  // Asks out of order and repeats index 1, to show that results follow the order of the question
  // and that a duplicate gets its own entry without a second request.
  const auto got = run(driver.read({at(1), at(0), at(1)}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(decode((*got)[0].data), 7);
  EXPECT_EQ(decode((*got)[1].data), 21.5);
  // Pins the byte order independently of decode. 21.5 is 1.34375 x 2^4, so the exponent field is
  // 1023 + 4 = 0x403 and the fraction starts with 0x58, giving 0x403580 followed by zeros.
  EXPECT_EQ((*got)[1].data, (std::vector<std::uint8_t>{0x40, 0x35, 0x80, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*got)[0].address, at(1).address);
  ASSERT_EQ(peer.requests().size(), 1u);
  // Compares the whole request, so header order counts: the driver's own Host, Accept and
  // Connection come first, then the configured headers in the order given. A GET without a body
  // carries no Content-Length.
  EXPECT_EQ(peer.requests()[0],
            fmt::format("GET /data HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n"
                        "Connection: close\r\nX-Site: north\r\nAuthorization: Bearer abc\r\n\r\n",
                        peer.port()));
  // Nothing asked, nothing sent.
  EXPECT_TRUE(run(driver.read({}))->empty());
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(HttpDriverTest, OneLeadingByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  test::HttpPeer marked(ok_reply(bom + std::string(kDoc)));
  HttpDriver driver(config_for(marked.port()));
  const auto got = run(driver.read({at(0)}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(decode((*got)[0].data), 21.5);
  // Only one: a second mark is no JSON.
  test::HttpPeer twice(ok_reply(bom + bom + std::string(kDoc)));
  // Needs a driver of its own because the peer's port is part of the configured URL.
  HttpDriver twice_driver(config_for(twice.port()));
  const auto bad = run(twice_driver.read({at(0)}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("ProtocolError: http payload json parse: ")) << bad.error().to_string();
}

TEST_F(HttpDriverTest, ReadFailuresNameTheirCause) {
  test::HttpPeer status500("HTTP/1.1 500 Oops\r\n\r\n{}");
  test::HttpPeer not_json(ok_reply("<html>"));
  test::HttpPeer good(ok_reply(kDoc));
  struct Case {
    std::uint16_t port;
    std::vector<ReadPoint> points;
    std::string error;
  };
  // The bad count, index and area are tried against a peer that would answer well, so the error
  // must come from checking the request. In the index case at(0) is valid, yet the whole read
  // fails: an address mistake is not reported per point, unlike a field absent from the answer.
  const std::vector<Case> cases = {
      {status500.port(), {at(0)}, "ProtocolError: http status 500"},
      {good.port(), {at(0, 2)},
       "ProtocolError: http read count must be 1 (no contiguous length semantics), got 2"},
      {good.port(), {at(0), at(2)},
       "ProtocolError: http point index 2 out of range (configured 2 points)"},
      {good.port(), {at(0, 1, U'D')},
       "ProtocolError: http read requires area 'H' point index address, got PointAddress { db: 0, "
       "area: Some('D'), start: 0, bit: false, bit_index: 0, tag: None }"},
      {test::closed_port(), {at(0)}, "NetworkError: http connect 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    HttpDriver driver(config_for(c.port));
    const auto got = run(driver.read(c.points));
    ASSERT_FALSE(got.has_value());
    // Compares prefixes because the connect error goes on with the port and a system text that
    // differ between runs.
    EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << got.error().to_string();
  }
  HttpDriver bad_json(config_for(not_json.port()));
  const auto got = run(bad_json.read({at(0)}));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().to_string().starts_with("ProtocolError: http payload json parse: "))
      << got.error().to_string();
}

// A field the answer lacks, holds as null or as no number is that point's refusal, each kind with
// its own code; the answer's other fields are read.
TEST_F(HttpDriverTest, AFieldTheAnswerCannotGiveIsThatPointsRefusal) {
  test::HttpPeer peer(ok_reply(R"({"data":{"temperature":21.5,"probe":null,"label":"x"},"items":[]})"));
  HttpDriverConfig c = config_for(peer.port());
  // Six points, one that can be read and five that fail in different ways: absent key, null,
  // object, text that is no number, and an index into an empty array.
  c.points = {{"$.data.temperature", "data.temperature"}, {"$.data.humidity", "data.humidity"},
              {"$.data.probe", "data.probe"},             {"$.data", "data"},
              {"$.data.label", "data.label"},             {"$.items[0].value", "items.0.value"}};
  HttpDriver driver(std::move(c));
  const auto got = run(driver.read({at(0), at(1), at(2), at(3), at(4), at(5)}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 6u);
  EXPECT_FALSE((*got)[0].refusal);
  EXPECT_EQ(decode((*got)[0].data), 21.5);
  struct Refused {
    std::size_t at;
    std::string_view text;
    std::uint32_t code;
  };
  // Faults found while walking the path share kPathFault. A value that was reached but cannot be
  // converted gets 1 plus its JSON kind, so null, object and string stay distinguishable by code
  // alone.
  const Refused refused[] = {
      {1, R"(http point $.data.humidity extraction failed: json path data.humidity: missing key "humidity")",
       kPathFault},
      {2, "http point $.data.probe extraction failed: json path data.probe: unsupported json type null for numeric "
          "conversion",
       1 + static_cast<std::uint32_t>(json::Node::Kind::Null)},
      {3, "http point $.data extraction failed: json path data: unsupported json type object for numeric conversion",
       1 + static_cast<std::uint32_t>(json::Node::Kind::Object)},
      {4, R"(http point $.data.label extraction failed: json path data.label: string "x" is not numeric)",
       1 + static_cast<std::uint32_t>(json::Node::Kind::String)},
      {5, "http point $.items[0].value extraction failed: json path items.0.value: array index 0 out of range (len=0)",
       kPathFault},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.text);
    const ReadResult& result = (*got)[r.at];
    // Compares against an engaged optional, so a missing refusal fails the check instead of being
    // dereferenced.
    EXPECT_EQ(result.refusal, std::optional<std::string>(r.text));
    EXPECT_EQ(result.refusal_code, r.code);
    // A refused point carries no bytes but keeps its address, which lets a caller match the
    // refusal to the point it asked for.
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(result.address, at(static_cast<std::uint32_t>(r.at)).address);
  }
}

TEST_F(HttpDriverTest, PostScriptValuesWinAndRunOnlyOnGoodJson) {
  auto runner = std::make_shared<FakeRunner>();
  runner->answer = [](const ScriptPayload& payload, ScriptPhase) -> std::expected<ScriptOutcome, ScriptError> {
    const auto& response = std::get<ResponseParts>(payload);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kDoc);
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"}}));
    // Values are keyed by point name, not by JSON path. 99.5 replaces the 7 extracted from the
    // document, while the key that matches no configured point has no effect on the read.
    return PointValues{{"$.items[0].value", 99.5}, {"not-a-point", 1}};
  };
  install_script_runner(runner);
  test::HttpPeer good(ok_reply(kDoc));
  test::HttpPeer status500("HTTP/1.1 500 Oops\r\n\r\n{}");
  test::HttpPeer not_json(ok_reply("warm"));

  HttpDriverConfig c = config_for(good.port());
  c.script.post_script = "points.set('x', 1)";
  const auto got = run(HttpDriver(c).read({at(0), at(1)}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // The script set nothing for this point, so the value extracted from the JSON stays.
  EXPECT_EQ(decode((*got)[0].data), 21.5);
  EXPECT_EQ(decode((*got)[1].data), 99.5);
  ASSERT_EQ(runner->jobs.size(), 1u);
  EXPECT_EQ(runner->jobs[0], std::make_pair(ScriptPhase::Post, std::string("dev1:points.set('x', 1)")));

  // Both answers make the read fail before the post phase: one through its status, although its
  // body is valid JSON, the other through its body. The job count after the loop is therefore
  // still 1.
  for (const std::uint16_t port : {status500.port(), not_json.port()}) {
    HttpDriverConfig failing = c;
    failing.url = fmt::format("http://127.0.0.1:{}/data", port);
    EXPECT_FALSE(run(HttpDriver(failing).read({at(1)})).has_value());
  }
  EXPECT_EQ(runner->jobs.size(), 1u);
}

TEST_F(HttpDriverTest, PreScriptRewritesTheWholeRequestUnderTheTargetCheck) {
  test::HttpPeer device(ok_reply(R"({"v":1})"));
  // Two peers tell the configured target from the rewritten one: the request must arrive here and
  // device must see nothing.
  test::HttpPeer elsewhere(ok_reply(kDoc));
  auto runner = std::make_shared<FakeRunner>();
  const std::string moved = fmt::format("http://127.0.0.1:{}/other?q=1", elsewhere.port());
  runner->answer = [&](const ScriptPayload& payload, ScriptPhase) -> std::expected<ScriptOutcome, ScriptError> {
    const auto& request = std::get<RequestParts>(payload);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers, (Headers{{"A", "1"}}));
    // Replaces all four parts of the request. The lower-case method goes out as written, whereas a
    // configured http_method is turned into upper case, as DeviceSettingsReachTheWire shows.
    return RequestParts{"put", moved, {{"B", "2"}}, "{}"};
  };
  install_script_runner(runner);
  HttpDriverConfig c = config_for(device.port());
  c.headers = {{"A", "1"}};
  c.script.pre_script = "request.method = 'put'";
  HttpDriver driver(c);
  const auto got = run(driver.read({at(0)}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(decode((*got)[0].data), 21.5);
  // A script can point the request at another host, so the runner's target check has to be
  // consulted; the fake one allows any target.
  EXPECT_TRUE(runner->check_called);
  EXPECT_TRUE(device.requests().empty());
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  // Header A from the configuration is gone, since the script's header list replaces the old one
  // rather than adding to it. Content-Length 2 is computed from the new body; the doubled braces
  // are fmt's escape for the literal {}.
  EXPECT_EQ(elsewhere.requests()[0],
            fmt::format("put /other?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n"
                        "Connection: close\r\nB: 2\r\nContent-Length: 2\r\n\r\n{{}}",
                        elsewhere.port()));

  // A rewritten request that would inject a header is refused before anything is sent.
  runner->answer = [&](const ScriptPayload&, ScriptPhase) -> std::expected<ScriptOutcome, ScriptError> {
    // Written out unchecked, this value would end header X after "1" and start a second header
    // line, "Evil: 1".
    return RequestParts{"GET", moved, {{"X", "1\r\nEvil: 1"}}, ""};
  };
  EXPECT_EQ(run(driver.read({at(0)})).error().to_string(),
            "ProtocolError: invalid http request: the value of header X contains CR, LF or NUL");
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

TEST_F(HttpDriverTest, ScriptPhaseFailuresArePrefixed) {
  test::HttpPeer device(ok_reply(kDoc));
  HttpDriverConfig c = config_for(device.port());
  // The source text is never evaluated here: first there is no engine, then the fake one only
  // records it.
  c.script.pre_script = "for(;;){}";
  // Without an engine a configured script is never skipped silently.
  EXPECT_EQ(run(HttpDriver(c).read({at(0)})).error().to_string(),
            "ProtocolError: http pre-script: script engine internal error: no script engine in this build");

  auto runner = std::make_shared<FakeRunner>();
  install_script_runner(runner);
  // The third outcome is a success holding the wrong variant alternative: point values belong to
  // the post phase, while the pre phase must return RequestParts. It is reported as an internal
  // engine error, not as a script error.
  const std::vector<std::pair<std::expected<ScriptOutcome, ScriptError>, std::string>> cases = {
      {std::unexpected(ScriptError::script("ReferenceError: x is not defined")),
       "ProtocolError: http pre-script: script error: ReferenceError: x is not defined"},
      {std::unexpected(ScriptError::timeout()), "ProtocolError: http pre-script: script timeout"},
      {ScriptOutcome(PointValues{}),
       "ProtocolError: http pre-script: script engine internal error: pre phase returned post result"},
  };
  for (const auto& [outcome, error] : cases) {
    // Captures outcome by reference, which holds because both driver calls finish within this
    // iteration. A new lambda is installed for each case.
    runner->answer = [&](const ScriptPayload&, ScriptPhase) { return outcome; };
    EXPECT_EQ(run(HttpDriver(c).read({at(0)})).error().to_string(), error);
    // The precheck runs the pre phase too.
    EXPECT_EQ(run(HttpDriver(c).connect()).error().to_string(), error);
  }
  HttpDriverConfig post = config_for(device.port());
  post.script.post_script = "x";
  runner->answer = [](const ScriptPayload&, ScriptPhase) -> std::expected<ScriptOutcome, ScriptError> {
    // The mirror image of the pre-phase mismatch: a request where point values are due.
    return RequestParts{};
  };
  EXPECT_EQ(run(HttpDriver(post).read({at(0)})).error().to_string(),
            "ProtocolError: http post-script: script engine internal error: post phase returned pre result");
  // The post phase works on an answer, so at least this last read must have reached the device.
  EXPECT_TRUE(device.requests().size() >= 1u);
}

TEST_F(HttpDriverTest, WritesOneRequestPerPointAndStopsAtTheFirstFailure) {
  // The peer numbers its requests from 0: the first write gets a 404 and later ones a 200, so the
  // same peer serves both the failing and the succeeding driver.
  test::HttpPeer peer([](const std::string&, int n) -> std::optional<std::string> {
    return n == 0 ? "HTTP/1.1 404 Not Found\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n";
  });
  HttpDriverConfig c = config_for(peer.port());
  c.write_method = "PUT";
  // Spelled in lower case on purpose: the configured header must suppress the default
  // Content-Type, which requires matching names without regard to case.
  c.headers = {{"content-type", "text/plain"}};
  HttpDriver driver(c);
  // The bytes are sent as the body unchanged: '4', '2' becomes "42" with Content-Length 2.
  const WritePoint one{at(0).address, {'4', '2'}};
  const auto failed = run(driver.write({one, one}));
  EXPECT_EQ(failed.error().to_string(), "ProtocolError: http write failed: status 404");
  // Two points were passed; a single recorded request proves that the second was not tried after
  // the 404.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0],
            fmt::format("PUT /data HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n"
                        "Connection: close\r\ncontent-type: text/plain\r\nContent-Length: 2\r\n\r\n42",
                        peer.port()));
  HttpDriver plain(config_for(peer.port()));
  ASSERT_TRUE(run(plain.write({one})).has_value());
  // With no configured Content-Type the driver supplies application/json. Index 1 is this write,
  // because the failed one above is request 0.
  EXPECT_NE(peer.requests()[1].find("\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"),
            std::string::npos);
}

// A write is never sent again on its own, and one the device may have carried out is told apart
// from one it refused or never got.
TEST_F(HttpDriverTest, AWriteIsSentOnceAndAnUnansweredOneIsToldApart) {
  struct Case {
    std::optional<std::string> answer;  // to the write; nullopt: none ever comes
    std::string error;
    bool unanswered;
  };
  // In the first three cases no usable status arrives, so the device may have acted on the write
  // and the error is marked unanswered. A 503 is a definite answer and is not, even though the
  // write failed there too.
  const std::vector<Case> cases = {
      {std::nullopt, "NetworkError: http request timeout", true},
      {"", "ProtocolError: missing header terminator \\r\\n\\r\\n", true},
      {"HTTP/1.1 OK\r\n\r\n", "ProtocolError: malformed status line HTTP/1.1 OK", true},
      {"HTTP/1.1 503 Busy\r\n\r\n", "ProtocolError: http write failed: status 503", false},
  };
  const WritePoint one{at(0).address, {'4', '2'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Reads are answered: one made after the write shows that every connection before it was taken.
    test::HttpPeer peer([&](const std::string& request, int) -> std::optional<std::string> {
      if (request.starts_with("GET ")) return ok_reply(kDoc);
      return c.answer;
    });
    HttpDriverConfig config = config_for(peer.port());
    config.script.timeout = 2000ms;  // room for the request to leave on a loaded machine
    HttpDriver driver(config);
    // Goes through the coroutine once; the error text and the unanswered mark are checked
    // separately because callers can tell the cases apart by the mark without parsing text.
    const auto written = run(driver.write({one}));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().to_string(), c.error);
    EXPECT_EQ(written.error().is_unanswered(), c.unanswered);
    ASSERT_TRUE(run(driver.read({at(0)})).has_value());
    // A hidden retry of the write would show up as a third connection.
    EXPECT_EQ(peer.peers().size(), 2u) << "one connection for the write, one for the read";
  }
  // Never sent: nothing listens.
  const auto unsent = run(HttpDriver(config_for(test::closed_port())).write({one}));
  ASSERT_FALSE(unsent.has_value());
  // The same error kind as the timeout case above, so the kind alone cannot tell whether the write
  // left; is_unanswered makes the difference.
  EXPECT_EQ(unsent.error().kind(), ErrorKind::NetworkError);
  EXPECT_FALSE(unsent.error().is_unanswered()) << unsent.error().to_string();
}

TEST_F(HttpDriverTest, PrecheckOpensAndClosesWithoutSending) {
  test::HttpPeer peer(ok_reply(kDoc));
  HttpDriver open(config_for(peer.port()));
  ASSERT_TRUE(run(open.connect()).has_value());
  const std::uint16_t closed = test::closed_port();
  const auto refused = run(HttpDriver(config_for(closed)).connect());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::NetworkError);
  // The text after the port comes from the system, so the prefix is what gets compared.
  EXPECT_TRUE(refused.error().message().starts_with(fmt::format("http precheck connect 127.0.0.1:{}: ", closed)))
      << refused.error().message();
  // The peer saw a connection that sent nothing.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (peer.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // connect() can return before the peer has recorded the connection, hence the wait above,
  // limited to 10 s. The ASSERT also guards the index below if that time runs out.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], "");
}

TEST_F(HttpDriverTest, DeviceSettingsReachTheWire) {
  test::HttpPeer peer(ok_reply(kDoc));
  southbound::DevicePlan plan;
  plan.protocol = "http";
  // Entries are split at ';' and then at their first ':', with blanks trimmed: " A : 1 " gives A:
  // 1 and "B:2:3" gives B: 2:3. Empty entries, entries without a colon and entries without a name
  // are dropped. The auth and token pair becomes an Authorization header placed after these.
  plan.http = southbound::http_settings_from_custom({{"header", " A : 1 ;; nocolon; :x ;B:2:3"},
                                                     {"auth", "BASIC"},
                                                     {"token", "dXNlcjpwYXNz"},
                                                     {"http_method", "put"},
                                                     {"http_timeout_ms", "soon"},
                                                     {"script_http_allow", " 10.0.0.5:80 "}});
  plan.http_points = {{"$.data.temperature", "$.data.temperature"}};
  southbound::DriverRequest request;
  request.device_id = "d";
  request.protocol = "http";
  // Holds a plain pointer, so plan has to stay alive while the request is in use.
  request.plan = &plan;
  request.endpoint = fmt::format("http://127.0.0.1:{}/data", peer.port());
  request.http_paths = {"data.temperature"};
  const HttpDriverConfig c = driver_config(request);
  // One http_method setting governs both reads and writes, in upper case.
  EXPECT_EQ(c.read_method, "PUT");
  EXPECT_EQ(c.write_method, "PUT");
  // "soon" is no number, so the timeout falls back to 3000 ms rather than failing the
  // configuration.
  EXPECT_EQ(c.script.timeout, 3000ms);
  EXPECT_EQ(c.script.script_http_allow, std::optional<std::string>("10.0.0.5:80"));
  auto driver = create_driver(request);
  ASSERT_TRUE(driver.has_value());
  // Sends the settings through the factory and onto the wire, so a value that is right in
  // driver_config but lost by create_driver would show in the request below.
  const auto got = run((*driver)->read({at(0)}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(decode((*got)[0].data), 21.5);
  EXPECT_EQ(peer.requests().at(0),
            fmt::format("PUT /data HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n"
                        "Connection: close\r\nA: 1\r\nB: 2:3\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
                        peer.port()));
}

// The identity a device's script jobs carry, as the connection table builds its driver, is the one
// the configuration follower keeps the device's variables under: else the follower would drop them
// after every poll.
TEST_F(HttpDriverTest, ScriptJobsCarryTheIdentityTheFollowerKeeps) {
  const auto record = [](std::string id, std::string protocol, std::optional<std::string> endpoint,
                         southbound::CustomMap custom, std::optional<std::string> binding) {
    config::DeviceConfig d;
    d.device_id = std::move(id);
    d.protocol = std::move(protocol);
    d.endpoint = std::move(endpoint);
    d.custom = std::move(custom);
    d.secret_binding = std::move(binding);
    return d;
  };
  const auto point = [](std::string device, std::string protocol, std::string endpoint) {
    config::PointConfig p;
    p.device_id = std::move(device);
    p.point_id = "$.v";
    p.protocol = std::move(protocol);
    // Has to copy the endpoint before the next statement moves it away. An empty argument leaves
    // p.endpoint unset.
    p.address = endpoint;
    if (!endpoint.empty()) p.endpoint = std::move(endpoint);
    return p;
  };
  const southbound::CustomMap scripted{{"token", "t1"}, {"header", "X: h"}, {"http_pre_script", "s();"},
                           {"http_post_script", "p();"}, {"script_http_allow", "h:1"}};
  config::GatewayConfig c;
  // Covers different sources of the identity: a padded URL with a query plus a secret binding, a
  // record with no endpoint, and an https device with just a post script. The fourth device,
  // "pts", has no record and exists through its point alone.
  c.devices = {record("rec", "http", " http://m/v?token=q1 ", scripted, "sha256:ab"),
               record("blank", "http", std::nullopt, scripted, std::nullopt),
               record("tls", "https", "https://t/v", southbound::CustomMap{{"http_post_script", "p();"}}, std::nullopt)};
  c.points = {point("rec", "http", ""), point("blank", "http", ""), point("tls", "https", ""),
              point("pts", "http", "http://w/v?token=z")};
  std::map<std::string, std::string> carried;
  auto factories = std::make_shared<southbound::DriverFactories>();
  // Stands in for driver creation: it derives the config as a real factory would, stores the
  // identity and then fails deliberately, so that nothing is connected.
  const auto capture = [&carried](const southbound::DriverRequest& request) -> Result<DriverBox> {
    carried[request.device_id] = driver_config(request).script.vars_identity;
    return fail(ErrorKind::ConfigError, "seen");
  };
  factories->add("http", southbound::DriverBinding{.create = capture, .read_address = {}, .write_address = {}});
  factories->add("https", southbound::DriverBinding{.create = capture, .read_address = {}, .write_address = {}});
  southbound::ConnectionTable table(factories);
  for (const auto& [id, plan] : southbound::build_device_plans(c)) {
    // Failure is the expected outcome here, since capture returns an error for each device.
    EXPECT_FALSE(run(table.connect_driver(id, plan)).has_value()) << id;
  }
  // Copied into an ordered map so that ids and identities compare in one step; a device known to
  // just one side fails the test as well.
  const auto kept = southbound::script_vars_identities(c);
  EXPECT_EQ(carried, (std::map<std::string, std::string>(kept.begin(), kept.end())));
  // Guards against two empty maps comparing equal: rec, blank, tls and pts must all have passed
  // through capture.
  EXPECT_EQ(carried.size(), 4U);
}

}  // namespace
}  // namespace brenvo::driver::http
