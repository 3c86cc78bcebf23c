// The OPC UA session against a scripted server that speaks just enough of the protocol (HEL, OPN,
// GetEndpoints, CreateSession, ActivateSession with policy None and an anonymous login) to reach
// a Write, which it answers as a faulty server would.
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "daemon/common/async/task.hpp"
#include "daemon/driver/opcua/client.hpp"
#include "daemon/driver/opcua/driver.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::opcua {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint32_t kScriptedChannel = 5;
constexpr std::uint32_t kScriptedToken = 1;

// What the scripted server sends for a Write: the request's id and handle given, the chunks framed.
using WriteAnswer = std::function<Bytes(std::uint32_t request_id, std::uint32_t handle, std::uint32_t& sequence)>;

NodeId scripted_type(std::uint32_t id) { return NodeId{.ns = 0, .kind = NodeId::Kind::numeric, .numeric = id, .text = {}}; }

// A response body: the type id and a good response header answering `handle`.
Bytes scripted_response(std::uint32_t type, std::uint32_t handle, std::uint32_t service_result = 0) {
  Bytes out;
  Writer w(out);
  w.node_id(scripted_type(type));
  w.i64(now_ticks());
  w.u32(handle);
  w.u32(service_result);
  w.u8(0);   // no diagnostics
  w.empty_array();
  w.null_extension_object();
  return out;
}

// One MSG chunk of the given kind around `body`.
Bytes scripted_chunk(char kind, std::uint32_t& sequence, std::uint32_t request_id, std::span<const std::uint8_t> body) {
  Bytes out;
  Writer w(out);
  for (const char c : std::string_view("MSG")) w.u8(static_cast<std::uint8_t>(c));
  w.u8(static_cast<std::uint8_t>(kind));
  w.u32(static_cast<std::uint32_t>(kSymmetricHeaderSize + body.size()));
  w.u32(kScriptedChannel);
  w.u32(kScriptedToken);
  w.u32(sequence++);
  w.u32(request_id);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The server side of one connection: whole chunks are taken from what arrives, answered in order.
class ScriptedOpcUaServer {
public:
  explicit ScriptedOpcUaServer(WriteAnswer write)
      : write_(std::move(write)),
        peer_([this](int, std::span<const std::uint8_t> bytes) { return receive(bytes); }) {}

  std::string url() const { return fmt::format("opc.tcp://127.0.0.1:{}", peer_.endpoint().port()); }

private:
  test::PeerAction receive(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    test::PeerAction action;
    while (rx_.size() >= kHeaderSize) {
      const std::uint32_t size = static_cast<std::uint32_t>(rx_[4] | rx_[5] << 8 | rx_[6] << 16 | rx_[7] << 24);
      if (rx_.size() < size) break;
      const std::string type(rx_.begin(), rx_.begin() + 3);
      const Bytes payload(rx_.begin() + kHeaderSize, rx_.begin() + size);
      rx_.erase(rx_.begin(), rx_.begin() + size);
      const Bytes reply = answer(type, payload);
      action.reply.insert(action.reply.end(), reply.begin(), reply.end());
    }
    return action;
  }

  Bytes answer(const std::string& type, std::span<const std::uint8_t> payload) {
    if (type == "HEL") {
      Bytes out;
      Writer w(out);
      for (const char c : std::string_view("ACKF")) w.u8(static_cast<std::uint8_t>(c));
      w.u32(28);
      w.u32(0);
      w.u32(65536);
      w.u32(65536);
      w.u32(16 << 20);
      w.u32(0);
      return out;
    }
    if (type != "OPN" && type != "MSG") return {};
    Reader r(payload);
    (void)r.u32();  // channel
    if (type == "OPN") {
      (void)r.string();
      (void)r.bytes();
      (void)r.bytes();
    } else {
      (void)r.u32();  // token
    }
    (void)r.u32();  // sequence
    const std::uint32_t request_id = r.u32();
    const NodeId service = r.node_id();
    (void)r.node_id();  // authentication token
    (void)r.i64();
    const std::uint32_t handle = r.u32();
    if (!r.ok()) return {};
    if (type == "OPN") {
      Bytes body = scripted_response(type_id::OpenSecureChannelResponse, handle);
      Writer w(body);
      w.u32(0);  // protocol version
      w.u32(kScriptedChannel);
      w.u32(kScriptedToken);
      w.i64(now_ticks());
      w.u32(3600000);
      w.bytes(Bytes{});
      Bytes out;
      Writer o(out);
      for (const char c : std::string_view("OPNF")) o.u8(static_cast<std::uint8_t>(c));
      o.u32(0);
      o.u32(kScriptedChannel);
      o.string(kPolicyNone);
      o.bytes(std::nullopt);
      o.bytes(std::nullopt);
      o.u32(sequence_++);
      o.u32(request_id);
      out.insert(out.end(), body.begin(), body.end());
      const auto size = static_cast<std::uint32_t>(out.size());
      for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
      return out;
    }
    Bytes body;
    switch (service.numeric) {
      case type_id::GetEndpointsRequest: {
        body = scripted_response(type_id::GetEndpointsResponse, handle);
        Writer w(body);
        w.i32(1);
        w.string(url());
        w.string("urn:scripted");  // application description
        w.string(std::nullopt);
        w.localized_text("scripted");
        w.u32(0);
        w.string(std::nullopt);
        w.string(std::nullopt);
        w.empty_array();
        w.bytes(std::nullopt);  // server certificate
        w.u32(1);               // security mode None
        w.string(kPolicyNone);
        w.i32(1);  // one user token policy: anonymous
        w.string("anonymous");
        w.u32(0);
        w.string(std::nullopt);
        w.string(std::nullopt);
        w.string(std::nullopt);
        w.string(std::nullopt);  // transport profile
        w.u8(0);
        break;
      }
      case type_id::CreateSessionRequest: {
        body = scripted_response(type_id::CreateSessionResponse, handle);
        Writer w(body);
        w.node_id(scripted_type(9001));  // session id
        w.node_id(scripted_type(9002));  // authentication token
        w.f64(60000.0);
        w.bytes(Bytes(32, 0x5A));
        w.bytes(std::nullopt);
        w.empty_array();
        w.empty_array();
        w.string(std::nullopt);  // signature
        w.bytes(std::nullopt);
        w.u32(0);
        break;
      }
      case type_id::ActivateSessionRequest: {
        body = scripted_response(type_id::ActivateSessionResponse, handle);
        Writer w(body);
        w.bytes(std::nullopt);
        w.empty_array();
        w.empty_array();
        break;
      }
      case type_id::WriteRequest:
        return write_(request_id, handle, sequence_);
      default:
        return {};  // anything else goes unanswered
    }
    return scripted_chunk('F', sequence_, request_id, body);
  }

  WriteAnswer write_;
  std::mutex mu_;
  Bytes rx_;
  std::uint32_t sequence_ = 1;
  test::ScriptedPeer peer_;
};

asio::awaitable<void> scripted_session_loop(std::shared_ptr<Session> session) { co_await session->run(); }

// Connects, writes one Int16 and answers the write's outcome as text.
asio::awaitable<std::string> write_one(std::string url) {
  EndpointChoice endpoint;
  endpoint.url = std::move(url);
  endpoint.policy = "None";
  // Named arguments: g++ 12 mishandles braced temporaries passed into a coroutine.
  const ClientConfig config;
  const Identity anonymous;
  auto connected = co_await Session::connect(config, endpoint, anonymous);
  if (!connected) co_return "connect: " + connected.error().text();
  std::shared_ptr<Session> session = std::move(*connected);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::TaskHandle loop = async::spawn(executor, scripted_session_loop(session), async::OnDrop::abort);
  const bool up = co_await session->wait_connected();
  if (!up) co_return "not connected: " + (session->end_reason() ? session->end_reason()->text() : "");
  std::vector<WriteItem> items(1);
  items[0].node = NodeId{.ns = 1, .kind = NodeId::Kind::numeric, .numeric = 1004, .text = {}};
  items[0].value.value = Variant::scalar(BuiltinType::Int16, 5);
  auto codes = co_await session->write(std::move(items));
  loop.abort();
  // What the failure says of the write: sent without a usable answer, or the server's own answer.
  if (!codes) {
    co_return codes.error().text() + (codes.error().sent ? " [sent]" : "") + (codes.error().answered ? " [answered]" : "");
  }
  co_return fmt::format("{} status code(s)", codes->size());
}

class ScriptedServer : public ::testing::Test {
protected:
  void TearDown() override {
    ctx.restart();
    ctx.run_for(1s);
  }
  asio::io_context ctx;
};

// A Write answered with no status code (or fewer than the items written) is no delivery.
TEST_F(ScriptedServer, WriteAnsweredWithoutStatusCodesFails) {
  const auto answer_with = [](std::vector<std::uint32_t> codes) {
    return [codes](std::uint32_t request_id, std::uint32_t handle, std::uint32_t& sequence) {
      Bytes body = scripted_response(type_id::WriteResponse, handle);
      Writer w(body);
      w.i32(static_cast<std::int32_t>(codes.size()));
      for (const std::uint32_t code : codes) w.u32(code);
      w.empty_array();
      return scripted_chunk('F', sequence, request_id, body);
    };
  };
  ScriptedOpcUaServer empty(answer_with({}));
  EXPECT_EQ(test::run(ctx, write_one(empty.url()), 20s),
            "BadUnknownResponse: write response carries 0 status code(s) for 1 item(s) [sent]");
  ScriptedOpcUaServer good(answer_with({0}));
  EXPECT_EQ(test::run(ctx, write_one(good.url()), 20s), "1 status code(s)");
}

// The server's own answer to a whole Write (a ServiceFault, a Bad service result) is read by the
// driver's table: a time-out cannot tell what became of the write, a refusal says nothing was done.
TEST_F(ScriptedServer, AServiceLevelAnswerToAWriteIsReadByTheTable) {
  const auto answer_with = [](std::uint32_t type, std::uint32_t result) {
    return [type, result](std::uint32_t request_id, std::uint32_t handle, std::uint32_t& sequence) {
      Bytes body = scripted_response(type, handle, result);
      if (type == type_id::WriteResponse) {
        Writer w(body);
        w.empty_array();
        w.empty_array();
      }
      return scripted_chunk('F', sequence, request_id, body);
    };
  };
  struct Case {
    std::uint32_t type;
    std::uint32_t result;
    std::string answer;
    bool unanswered;
  };
  const Case cases[] = {
      {type_id::ServiceFault, 0x800A0000, "BadTimeout: service fault [answered]", true},
      {type_id::WriteResponse, 0x80850000, "BadRequestTimeout: request refused by the server [answered]", true},
      {type_id::ServiceFault, 0x80250000, "BadSessionIdInvalid: service fault [answered]", false},
      {type_id::WriteResponse, 0x80100000, "BadTooManyOperations: request refused by the server [answered]", false},
  };
  for (const Case& c : cases) {
    ScriptedOpcUaServer server(answer_with(c.type, c.result));
    EXPECT_EQ(test::run(ctx, write_one(server.url()), 20s), c.answer);
    const Failure failure{c.result, "x", false, true};
    EXPECT_EQ(service_failure(failure, true).is_unanswered(), c.unanswered) << c.answer;
    EXPECT_FALSE(service_failure(failure, false).is_unanswered()) << "a read is never a write's unknown outcome";
  }
  // Without an answer that can be used, any request that went out may have been carried out.
  EXPECT_TRUE(service_failure(Failure{0x80070000, "x", true, false}, true).is_unanswered());
  EXPECT_FALSE(service_failure(Failure{0x800A0000, "x", false, false}, true).is_unanswered());
}

// A server that answers with intermediate chunks under ever new request ids, none of which the
// client sent: the first is refused and the session ends, instead of each one being kept.
TEST_F(ScriptedServer, ChunksForRequestsNobodyAwaitsEndTheSession) {
  ScriptedOpcUaServer stray([](std::uint32_t request_id, std::uint32_t, std::uint32_t& sequence) {
    Bytes out;
    const Bytes filler(8000, 0xAB);
    for (std::uint32_t i = 1; i <= 3000; ++i) {
      const Bytes chunk = scripted_chunk('C', sequence, request_id + 1000 + i, filler);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
  });
  EXPECT_EQ(test::run(ctx, write_one(stray.url()), 20s),
            "BadUnknownResponse: chunk of a response to request 1006, which no request awaits [sent]");
}

}  // namespace
}  // namespace brenvo::driver::opcua
