// Modbus client against real peers: pymodbus servers (Modbus TCP and RTU framing over TCP) started
// from the test, and in-process peers that stay silent, close, answer late or answer wrongly.
#include "daemon/driver/modbus/client.hpp"

#include <map>
#include <memory>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tests/peers/peer_process.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::modbus {

// googletest finds this by argument-dependent lookup in the namespace of Framing. It therefore
// stands outside the unnamed namespace below, which that lookup does not enter.
void PrintTo(Framing framing, std::ostream* os) { *os << (framing == Framing::tcp ? "tcp" : "rtu"); }

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::PeerAction;
using test::run;
using test::ScriptedPeer;

// Kind, exception code and text go into one string, so a single comparison checks all three. The
// code is 0 when no device exception is involved, as in "timeout 0 request timed out after 150ms";
// an exception reads "exception 2 IllegalDataAddress".
std::string show(const ClientError& e) {
  return fmt::format("{} {} {}", failure_kind_name(e.kind), e.exception_code, e.text);
}
// Registers print as four hex digits with leading zeros kept: {0x1234, 2} gives "1234 0002". A
// failure prints as its error, so a test that expected values shows the cause in the mismatch.
std::string show(const ClientResult<std::vector<std::uint16_t>>& r) {
  if (!r) return show(r.error());
  std::string out;
  for (const auto v : *r) out += fmt::format("{}{:04X}", out.empty() ? "" : " ", v);
  return out;
}
// Bits come one per byte and print in decimal, which keeps them distinct from the hex registers:
// {1, 0, 0} gives "1 0 0".
std::string show(const ClientResult<std::vector<std::uint8_t>>& r) {
  if (!r) return show(r.error());
  std::string out;
  for (const auto v : *r) out += fmt::format("{}{}", out.empty() ? "" : " ", v);
  return out;
}
std::string show(const ClientResult<>& r) { return r ? "ok" : show(r.error()); }

// googletest appends this to the test name, so it has to be unique per parameter and made of
// letters, digits or underscores.
std::string framing_name(const ::testing::TestParamInfo<Framing>& info) {
  return info.param == Framing::tcp ? "Tcp" : "Rtu";
}

// ---------------------------------------------------------------------------------------------
// pymodbus peers (datastore described in tests/peers/modbus_server.py)

class PymodbusPeer : public ::testing::TestWithParam<Framing> {
protected:
  // Runs once for the suite, so both servers are shared by its tests and by both framings. What
  // one test writes stays for the next: the writing test uses addresses from 150 up, clear of
  // those whose values the other tests check.
  static void SetUpTestSuite() {
    try {
      for (const char* framing : {"tcp", "rtu"}) {
        // Port 0 lets the system pick a free port, so parallel runs do not collide; connect() asks
        // the peer for the real one.
        auto peer = std::make_unique<test::PeerProcess>(std::vector<std::string>{
            BRENVO_PYTHON, BRENVO_PEERS_DIR "/modbus_server.py", "--framing", framing, "--port",
            "0"});
        (std::string(framing) == "tcp" ? tcp_peer_ : rtu_peer_) = std::move(peer);
      }
    } catch (const std::exception& e) {
      // The message is kept for SetUp(), which then fails each test with it before a test body can
      // dereference a peer that was not started.
      startup_error_ = e.what();
    }
  }
  // The pointers are static, so without this the peers would be held until the program's static
  // objects are destroyed.
  static void TearDownTestSuite() {
    tcp_peer_.reset();
    rtu_peer_.reset();
  }
  void SetUp() override {
    if (!startup_error_.empty()) GTEST_FAIL() << startup_error_;
  }

  // Throws instead of asserting, because googletest's fatal assertions work only in functions
  // returning void. The exception fails the calling test. Each call opens a connection of its own,
  // for which `unit` is fixed.
  Client connect(std::uint8_t unit = 255) {
    const auto& peer = GetParam() == Framing::tcp ? tcp_peer_ : rtu_peer_;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), peer->port());
    auto client = run(ctx_, Client::connect(ctx_.get_executor(), endpoint,
                                            {.framing = GetParam(), .unit = unit, .timeout = 5s}));
    if (!client) throw std::runtime_error("connect: " + show(client.error()));
    return std::move(*client);
  }

  // A fixture member outlives the clients, which are locals of the test body and use its executor.
  asio::io_context ctx_;
  // Static because googletest builds a new fixture object for each test, while the peers must last
  // for the whole suite.
  static inline std::unique_ptr<test::PeerProcess> tcp_peer_;
  static inline std::unique_ptr<test::PeerProcess> rtu_peer_;
  static inline std::string startup_error_;
};

TEST_P(PymodbusPeer, ReadsRegistersAndBits) {
  Client c = connect();
  // The expected values follow the datastore's pattern: holding registers 0 and 1 are 0x1234 and
  // 0x5678, and register n from 2 on reads n. Input register n reads 0x1000 + n.
  EXPECT_EQ(show(run(ctx_, c.read_holding_registers(0, 1))), "1234");
  EXPECT_EQ(show(run(ctx_, c.read_holding_registers(0, 3))), "1234 5678 0002");
  EXPECT_EQ(show(run(ctx_, c.read_input_registers(9, 2))), "1009 100A");
  // Ten coils take two data bytes on the wire, so this also checks that the 6 padding bits are
  // dropped. Every third coil is on, starting with coil 0.
  EXPECT_EQ(show(run(ctx_, c.read_coils(0, 10))), "1 0 0 1 0 0 1 0 0 1");
  // Starting at address 1 shows that the first bit returned belongs to the requested address, not
  // to a multiple of 8. Even addresses are on.
  EXPECT_EQ(show(run(ctx_, c.read_discrete_inputs(1, 9))), "0 1 0 1 0 1 0 1 0");
  // The largest read fills a whole frame (255 bytes in RTU).
  auto many = run(ctx_, c.read_holding_registers(2, 125));
  // 125 registers are 250 data bytes; unit, function code, byte count and the 2 CRC bytes make up
  // the 255.
  ASSERT_TRUE(many) << show(many.error());
  ASSERT_EQ(many->size(), 125U);
  EXPECT_EQ(many->front(), 2);
  // The last of 125 registers from address 2 is 2 + 125 - 1 = 126.
  EXPECT_EQ(many->back(), 126);
}

TEST_P(PymodbusPeer, WritesReachTheDatastore) {
  Client c = connect();
  const std::uint16_t registers[] = {0xBEEF, 0x0000, 0xFFFF};
  // Nine coils, so that the last one spills into a second data byte.
  const std::uint8_t coils[] = {1, 1, 0, 0, 1, 0, 1, 0, 1};
  // Every value differs from the datastore's initial one.
  EXPECT_EQ(show(run(ctx_, c.write_single_register(150, 42))), "ok");
  EXPECT_EQ(show(run(ctx_, c.write_single_coil(151, true))), "ok");
  EXPECT_EQ(show(run(ctx_, c.write_single_coil(153, false))), "ok");
  EXPECT_EQ(show(run(ctx_, c.write_multiple_registers(160, registers))), "ok");
  EXPECT_EQ(show(run(ctx_, c.write_multiple_coils(170, coils))), "ok");

  // Reading back over a second connection shows that the values are in the server and not merely
  // echoed to the client that wrote them.
  Client other = connect();
  EXPECT_EQ(show(run(ctx_, other.read_holding_registers(150, 1))), "002A");
  // Coil 152 was not written and is still off, so the single writes to 151 and 153 did not touch
  // their neighbour.
  EXPECT_EQ(show(run(ctx_, other.read_coils(151, 3))), "1 0 0");
  EXPECT_EQ(show(run(ctx_, other.read_holding_registers(160, 3))), "BEEF 0000 FFFF");
  EXPECT_EQ(show(run(ctx_, other.read_coils(170, 9))), "1 1 0 0 1 0 1 0 1");
}

TEST_P(PymodbusPeer, ExceptionAnswerKeepsTheConnection) {
  Client c = connect();
  // The datastore ends at address 199, so 200 lies just outside it.
  EXPECT_EQ(show(run(ctx_, c.read_holding_registers(200, 1))), "exception 2 IllegalDataAddress");
  // Address 199 exists but the second register does not: the whole read is refused, with no
  // partial result.
  EXPECT_EQ(show(run(ctx_, c.read_input_registers(199, 2))), "exception 2 IllegalDataAddress");
  EXPECT_EQ(show(run(ctx_, c.write_single_register(200, 1))), "exception 2 IllegalDataAddress");
  // A quantity over the limit ends as invalid_request with code 0, a different kind from a
  // device's exception.
  EXPECT_EQ(show(run(ctx_, c.read_holding_registers(0, 126))),
            "invalid_request 0 read quantity 126 out of range 1..=125");
  EXPECT_TRUE(c.is_open());
  // A further good read shows that the earlier failures left no bytes behind that would be taken
  // for this answer.
  EXPECT_EQ(show(run(ctx_, c.read_holding_registers(0, 1))), "1234");
}

// The server answers for unit 1 as it does for the default 255, but not for 7. If the unit were
// left out of the request or replaced by a constant, both clients would get the same outcome.
TEST_P(PymodbusPeer, UnitIdentifierReachesTheDevice) {
  Client served = connect(1);
  EXPECT_EQ(show(run(ctx_, served.read_holding_registers(0, 1))), "1234");
  Client unknown = connect(7);
  EXPECT_EQ(show(run(ctx_, unknown.read_holding_registers(0, 1))),
            "exception 11 GatewayTargetDevice");
}

INSTANTIATE_TEST_SUITE_P(Framings, PymodbusPeer, ::testing::Values(Framing::tcp, Framing::rtu),
                         framing_name);

// ---------------------------------------------------------------------------------------------
// In-process peers

// A response frame to `request` carrying `pdu`, framed as the request was.
std::vector<std::uint8_t> respond(Framing framing, std::span<const std::uint8_t> request,
                                  std::vector<std::uint8_t> pdu) {
  std::vector<std::uint8_t> out;
  if (framing == Framing::tcp) {
    // The MBAP length counts the unit byte as well as the PDU: a 4-byte PDU gives 5, sent as 00
    // 05. The transaction id and unit are copied from the request so that the client can match the
    // answer.
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    out = {request[0], request[1], 0, 0, static_cast<std::uint8_t>(length >> 8),
           static_cast<std::uint8_t>(length & 0xFF), request[6]};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
  }
  out = {request[0]};
  out.insert(out.end(), pdu.begin(), pdu.end());
  // The CRC covers the unit and the PDU, so it is computed before its own bytes are appended; RTU
  // sends its low byte first.
  const std::uint16_t crc = crc16(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

// Index of the function code: after the 7-byte MBAP header, or after the unit byte in RTU. In both
// framings the byte just before it is the unit, which the "other unit" case below relies on.
std::size_t pdu_offset(Framing framing) { return framing == Framing::tcp ? 7 : 1; }

// A one-register read answer with the given value.
std::vector<std::uint8_t> register_answer(Framing framing, std::span<const std::uint8_t> request,
                                          std::uint16_t value) {
  // The function code is taken from the request, so the answer fits whichever register read was
  // sent. For 0x1234 the PDU is the code, then 02 12 34.
  const std::uint8_t fc = request[pdu_offset(framing)];
  return respond(framing, request,
                 {fc, 2, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

class ScriptedPeerTest : public ::testing::TestWithParam<Framing> {
protected:
  // Hands back the result rather than throwing, and takes the time-out from the test, because the
  // tests check the time-out's exact text. The unit is left at the client's default.
  ClientResult<Client> connect(const ScriptedPeer& peer, std::chrono::milliseconds timeout) {
    return run(ctx_, Client::connect(ctx_.get_executor(), peer.endpoint(),
                                     {.framing = GetParam(), .timeout = timeout}));
  }

  asio::io_context ctx_;
};

TEST_P(ScriptedPeerTest, SilentPeerTimesOutAndTheConnectionIsClosed) {
  // An empty action neither replies nor closes, so only the client's own time-out can end the
  // request.
  ScriptedPeer peer([](int, std::span<const std::uint8_t>) { return PeerAction{}; });
  for (int attempt = 0; attempt < 2; ++attempt) {  // a fresh connection and retry fare no better
    auto c = connect(peer, 150ms);
    ASSERT_TRUE(c) << show(c.error());
    EXPECT_EQ(show(run(ctx_, c->read_holding_registers(0, 1))),
              "timeout 0 request timed out after 150ms");
    EXPECT_FALSE(c->is_open());
    // A closed client does not reconnect by itself: the next request fails at once, and the caller
    // has to connect again.
    EXPECT_EQ(show(run(ctx_, c->read_holding_registers(0, 1))), "transport 0 not connected");
  }
}

TEST_P(ScriptedPeerTest, LateAnswerIsNeverTakenForTheRetry) {
  const Framing framing = GetParam();
  // The first request is answered (0x1111) after its time-out, but before the retry's answer
  // (0x2222) would come on the same connection. An RTU answer carries nothing that tells the two
  // apart, and an MBAP transaction id only helps if the late answer is skipped, so the retry must
  // not meet the late answer at all.
  std::map<int, int> seen;  // requests per connection, used by the peer's thread only
  ScriptedPeer peer([framing, &seen](int connection, std::span<const std::uint8_t> request) {
    // The peer also calls with an empty request; returning early keeps such calls out of the
    // count.
    if (request.empty()) return PeerAction{};
    const int n = ++seen[connection];
    // The late answer arrives 250ms after the first request. A retry sent on the same connection
    // at 150ms would wait until 300ms, so it would still be listening when 0x1111 came in.
    if (connection == 0 && n == 1) {
      return PeerAction{.reply = register_answer(framing, request, 0x1111), .delay = 250ms};
    }
    return PeerAction{.reply = register_answer(framing, request, 0x2222),
                      .delay = connection == 0 ? 100ms : 0ms};
  });
  auto client = connect(peer, 150ms);
  ASSERT_TRUE(client) << show(client.error());
  EXPECT_EQ(show(run(ctx_, client->read_holding_registers(0, 1))),
            "timeout 0 request timed out after 150ms");
  // Retry as a caller would: on the same client while it stays open, else on a new connection.
  if (!client->is_open()) {
    client = connect(peer, 150ms);
    ASSERT_TRUE(client) << show(client.error());
  }
  // "1111" here would mean that the first request's answer was handed to the second.
  EXPECT_EQ(show(run(ctx_, client->read_holding_registers(0, 1))), "2222");
}

// How one crafted answer ends: its outcome and whether the connection stays open.
struct AnswerCase {
  const char* what;
  // Built from the actual request, so that everything except the deliberate defect matches what
  // the client sent.
  std::function<PeerAction(Framing, std::span<const std::uint8_t>)> answer;
  const char* outcome;  // prefix of show()
  bool open_after;
};

// Flips the lowest bit of one byte in its own copy of the frame. `at` must lie inside the frame;
// there is no check.
std::vector<std::uint8_t> corrupt(std::vector<std::uint8_t> frame, std::size_t at) {
  frame[at] ^= 0x01;
  return frame;
}

TEST_P(ScriptedPeerTest, AnswersAreCheckedBeforeTheConnectionIsTrustedAgain) {
  const Framing framing = GetParam();
  const std::size_t pdu = pdu_offset(framing);
  std::vector<AnswerCase> cases = {
      {"answer in pieces",
       [](Framing f, auto req) {
         // Pieces of 3 bytes cut even the MBAP header, so the client has to gather a frame over
         // several reads.
         return PeerAction{.reply = register_answer(f, req, 0x1234), .delay = 20ms, .chunk = 3};
       },
       "1234", true},
      {"exception 01",
       [pdu](Framing f, auto req) {
         // An exception answer is the request's function code with the top bit set, then the
         // exception code: 0x03 becomes 0x83.
         return PeerAction{.reply = respond(f, req, {std::uint8_t(req[pdu] | 0x80), 0x01})};
       },
       "exception 1 IllegalFunction", true},
      {"exception 12 keeps its code",
       [pdu](Framing f, auto req) {
         return PeerAction{.reply = respond(f, req, {std::uint8_t(req[pdu] | 0x80), 0x0C})};
       },
       "exception 12 Custom(12)", true},
      {"exception 0x13 keeps its code",
       [pdu](Framing f, auto req) {
         return PeerAction{.reply = respond(f, req, {std::uint8_t(req[pdu] | 0x80), 0x13})};
       },
       "exception 19 Custom(19)", true},
      {"trailing bytes after the answer",
       [](Framing f, auto req) {
         // The answer itself is complete and is returned, but the extra byte would be read as the
         // start of the next one, so the connection cannot be used again.
         auto reply = register_answer(f, req, 0x1234);
         reply.push_back(0x00);
         return PeerAction{.reply = reply};
       },
       "1234", false},
      {"other function code",
       [](Framing f, auto req) { return PeerAction{.reply = respond(f, req, {0x04, 2, 0x12, 0x34})}; },
       "malformed 0 function code 0x04 in response to 0x03", false},
      {"byte count for two registers",
       [](Framing f, auto req) {
         // Framing, length and CRC are all right for this PDU; only comparison with the requested
         // quantity reveals the mismatch.
         return PeerAction{.reply = respond(f, req, {0x03, 4, 0x12, 0x34, 0x56, 0x78})};
       },
       "malformed 0 byte count 4 for a quantity of 1 (expected 2)", false},
      {"other unit",
       [pdu](Framing f, auto req) {
         std::vector<std::uint8_t> copy(req.begin(), req.end());
         copy[pdu - 1] = 9;  // answer as unit 9 (CRC recomputed for RTU)
         return PeerAction{.reply = register_answer(f, copy, 0x1234)};
       },
       "malformed 0 unit id mismatch: sent 255, received 9", false},
      {"answer cut short, then silence",
       [](Framing f, auto req) {
         // One byte short, so the frame never completes and the wait runs to the full time-out.
         auto reply = register_answer(f, req, 0x1234);
         reply.pop_back();
         return PeerAction{.reply = reply};
       },
       "timeout 0 request timed out after 300ms", false},
      {"closed after the request",
       [](Framing, auto) { return PeerAction{.close = true}; }, "transport 0 connection closed by peer",
       false},
  };
  // Transaction and protocol ids exist only in the MBAP header, and the CRC only in RTU, so these
  // cases depend on the framing.
  if (framing == Framing::tcp) {
    // Byte 1 is the low byte of the transaction id. A new client's first request has id 1, and the
    // flipped bit turns it into 0.
    cases.push_back({"stale transaction id",
                     [](Framing f, auto req) {
                       return PeerAction{.reply = corrupt(register_answer(f, req, 0x1234), 1)};
                     },
                     "malformed 0 transaction id mismatch: sent 1, received 0", false});
    // Byte 3 is the low byte of the protocol id: 0 becomes 1.
    cases.push_back({"protocol id",
                     [](Framing f, auto req) {
                       return PeerAction{.reply = corrupt(register_answer(f, req, 0x1234), 3)};
                     },
                     "malformed 0 protocol id 1 is not 0", false});
  } else {
    // A one-register RTU answer has 7 bytes, so index 6 is the last CRC byte and the data stays
    // intact.
    cases.push_back({"bad CRC",
                     [](Framing f, auto req) {
                       return PeerAction{.reply = corrupt(register_answer(f, req, 0x1234), 6)};
                     },
                     "malformed 0 CRC mismatch", false});
  }
  for (const auto& c : cases) {
    // Each case gets its own peer and client: many cases end with a closed connection, and the
    // transaction id case needs the numbering to begin at 1.
    ScriptedPeer peer([&](int, std::span<const std::uint8_t> request) {
      return request.empty() ? PeerAction{} : c.answer(framing, request);
    });
    auto client = connect(peer, 300ms);
    ASSERT_TRUE(client) << c.what << ": " << show(client.error());
    const std::string outcome = show(run(ctx_, client->read_holding_registers(0, 1)));
    // Only as many characters as the expectation has are compared, so an outcome may be given as a
    // prefix.
    EXPECT_EQ(outcome.substr(0, std::string_view(c.outcome).size()), c.outcome) << c.what;
    EXPECT_EQ(client->is_open(), c.open_after) << c.what;
  }
}

TEST_P(ScriptedPeerTest, PeerThatClosesAtOnceIsATransportFailure) {
  // Closes on the call with an empty request too, so the connection may end before the client has
  // sent anything.
  ScriptedPeer peer([](int, std::span<const std::uint8_t>) { return PeerAction{.close = true}; });
  auto c = connect(peer, 1000ms);
  ASSERT_TRUE(c) << show(c.error());
  auto r = run(ctx_, c->read_holding_registers(0, 1));
  ASSERT_FALSE(r);
  // Reset or orderly close, depending on whether the request reached the closed socket.
  EXPECT_EQ(r.error().kind, FailureKind::transport) << show(r.error());
  EXPECT_FALSE(c->is_open());
}

INSTANTIATE_TEST_SUITE_P(Framings, ScriptedPeerTest,
                         ::testing::Values(Framing::tcp, Framing::rtu), framing_name);

TEST(ModbusClientConnect, RefusedAndUnansweredConnects) {
  asio::io_context ctx;
  tcp::endpoint closed_port;
  {
    tcp::acceptor probe(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // The system chose this port, and the acceptor is destroyed at the end of the block, so the
    // port is known but nothing listens on it.
    closed_port = probe.local_endpoint();
  }
  auto refused = run(ctx, Client::connect(ctx.get_executor(), closed_port, {.timeout = 2s}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(show(refused.error()), "transport 0 Connection refused");

  // A listener that never accepts, with a backlog of 0: once its queue is full the kernel drops
  // further handshakes, so a connect can only end by the time-out.
  tcp::acceptor full(ctx);
  full.open(tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  // Completed connections are held open while further ones are tried.
  std::vector<Client> queued;
  std::optional<ClientError> failure;
  // How many connects a backlog of 0 still lets through is up to the kernel, so the loop tries up
  // to 8 and stops at the first failure.
  for (int i = 0; i < 8 && !failure; ++i) {
    auto c = run(ctx, Client::connect(ctx.get_executor(), full.local_endpoint(), {.timeout = 200ms}));
    if (c) {
      queued.push_back(std::move(*c));
    } else {
      failure = c.error();
    }
  }
  ASSERT_TRUE(failure) << "every connect was completed";
  EXPECT_EQ(show(*failure), "timeout 0 connect timed out after 200ms");
}

// One register the way a caller asks for it: read_holding_registers, or (from the client's own
// executor, as a device's poll does) read_registers_here.
asio::awaitable<ClientResult<std::uint16_t>> read_one(Client& client, std::uint16_t address,
                                                      bool here) {
  // Both ways end in the same big-endian bytes, so one size check and one conversion serve both.
  std::vector<std::uint8_t> bytes;
  if (here) {
    // Must be called while running on the client's own executor; the caller below picks `here`
    // only for clients that have their own strand.
    ClientResult<> r = co_await client.read_registers_here(FunctionCode::read_holding_registers,
                                                           address, 1, bytes);
    if (!r) co_return std::unexpected(r.error());
  } else {
    ClientResult<std::vector<std::uint16_t>> r = co_await client.read_holding_registers(address, 1);
    if (!r) co_return std::unexpected(r.error());
    for (const std::uint16_t word : *r) {
      bytes.push_back(static_cast<std::uint8_t>(word >> 8));
      bytes.push_back(static_cast<std::uint8_t>(word));
    }
  }
  // Has to come before the indexing below: an answer of the wrong size becomes a failure, which
  // the caller counts as wrong.
  if (bytes.size() != 2) co_return std::unexpected(ClientError{FailureKind::malformed, 0, "size"});
  co_return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Many clients on a multi-threaded io_context, some called from their own strand (no executor hop,
// by either read) and some from the pool (hop to the client's strand); a quarter of the answers
// come too late. Every read must return its own register or time out; nothing else, and no
// sanitizer report.
TEST(ModbusClientThreads, TimeoutsAndAnswersDoNotCrossBetweenThreads) {
  for (const Framing framing : {Framing::tcp, Framing::rtu}) {
    std::map<int, int> served;  // used by the peer's own thread only
    ScriptedPeer peer([&](int connection, std::span<const std::uint8_t> request) {
      if (request.empty()) return PeerAction{};
      // The register address follows the function code, high byte first: bytes 8 and 9 in TCP, 2
      // and 3 in RTU.
      const std::size_t at = pdu_offset(framing) + 1;
      const auto address = static_cast<std::uint16_t>((request[at] << 8) | request[at + 1]);
      // The count is per connection. The fourth answer takes 250ms against a time-out of 100ms, so
      // the client closes and reconnects, and the count starts again at 1. With no other delays,
      // that is 6 time-outs in 24 reads.
      const bool late = ++served[connection] % 4 == 0;
      return PeerAction{.reply = register_answer(framing, request, address),
                        .delay = late ? 250ms : 0ms};
    });

    asio::thread_pool pool(4);
    constexpr int clients = 8;
    constexpr int reads = 24;
    std::atomic<int> finished{0}, answered{0}, timeouts{0}, wrong{0};
    for (int i = 0; i < clients; ++i) {
      // Even-numbered clients get a strand each; odd-numbered ones run on the bare pool, where the
      // coroutine may resume on a different thread after each wait.
      const asio::any_io_executor caller =
          i % 2 == 0 ? asio::any_io_executor(asio::make_strand(pool)) : pool.get_executor();
      // `caller` and `i` are captured by value because they end with the loop iteration, while the
      // coroutine runs on. The counters and the peer are captured by reference and must outlast
      // the pool's threads.
      asio::co_spawn(
          caller,
          [&, caller, i]() -> asio::awaitable<void> {
            // A default-constructed client is not open, so the first pass of the loop connects
            // like any pass after a time-out.
            Client client;
            for (int n = 0; n < reads; ++n) {
              if (!client.is_open()) {
                auto c = co_await Client::connect(caller, peer.endpoint(),
                                                  {.framing = framing, .timeout = 100ms});
                if (!c) {
                  // A failed connect uses up this read's turn, so that each turn adds to exactly
                  // one counter and the total below holds.
                  ++(c.error().kind == FailureKind::timeout ? timeouts : wrong);
                  continue;
                }
                client = std::move(*c);
              }
              // n stays below 100, so no two reads in the run share an address (client 3, read 5
              // asks for 305). As the peer returns the address as the value, an answer that
              // reached the wrong read shows up as wrong.
              const auto address = static_cast<std::uint16_t>(i * 100 + n);
              // i % 4 == 2 picks clients 2 and 6. Both are even and so on their own strand, as
              // read_registers_here needs.
              const ClientResult<std::uint16_t> r = co_await read_one(client, address, i % 4 == 2);
              if (r && *r == address) {
                ++answered;
              } else if (!r && r.error().kind == FailureKind::timeout) {
                ++timeouts;
              } else {
                ++wrong;
              }
            }
          },
          [&](std::exception_ptr) { ++finished; });
    }
    // Waits at most 300 x 100ms = 30s, so a client that hangs fails the test instead of blocking
    // it.
    for (int waited = 0; finished < clients && waited < 300; ++waited) {
      std::this_thread::sleep_for(100ms);
    }
    // Stopping and joining comes before the assertions: a failed ASSERT returns from the test, and
    // no pool thread may still be using its locals then.
    pool.stop();
    pool.join();
    ASSERT_EQ(finished.load(), clients) << "clients did not finish in time";
    EXPECT_EQ(wrong.load(), 0);
    // Without a time-out, the late answers would not have put the reconnect path to the test.
    EXPECT_GT(timeouts.load(), 0);
    // 8 x 24 = 192 outcomes. A coroutine that ended early by an exception also counts as finished,
    // but its remaining reads would be lacking here.
    EXPECT_EQ(answered + timeouts, clients * reads);
  }
}

}  // namespace
}  // namespace brenvo::driver::modbus
