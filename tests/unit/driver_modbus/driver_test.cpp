// Modbus driver through the device driver interface: pymodbus peers for both framings, and
// in-process peers for exact request bytes, silence, dropped connections and exception answers.
#include "daemon/driver/modbus/driver.hpp"

#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/southbound/settings.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/config/env_guard.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"
#include "tests/unit/support/allocation_count.hpp"

namespace brenvo::driver::modbus {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::hex;
using test::PeerAction;
using test::run;
using test::ScriptedPeer;
using test::to_hex;

constexpr std::chrono::milliseconds kTimeout = 300ms;
// For a request whose answer the test waits for, however late a loaded machine lets the peer send it.
constexpr std::chrono::milliseconds kPatientTimeout = 60s;

// Small delays so that the retry paths run in well under a second; the values are what the
// back-off assertions follow (50 -> 100 -> 200).
ReconnectBackoff fast_backoff() {
  return {.initial = 50ms, .maximum = 1000ms, .current = 50ms, .factor = 2};
}

PointAddress reg(char area, std::uint32_t start) {
  PointAddress a;
  a.area = static_cast<char32_t>(area);
  a.start = start;
  return a;
}

// A one-byte value for the part `part` of holding register `start`, as a narrow point's write is.
WritePoint register_part(std::uint32_t start, std::uint8_t value, codec::WordPart part) {
  WritePoint point{reg('4', start), {value}};
  point.part = part;
  return point;
}

PointAddress coil(std::uint32_t start) {
  PointAddress a = reg('0', start);
  a.bit = true;
  return a;
}

std::string show(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }
std::string show(const Result<std::vector<ReadResult>>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const ReadResult& item : *r) {
    out += (out.empty() ? "" : " | ") + (item.refusal ? "refused: " + *item.refusal : to_hex(item.data));
  }
  return out;
}

std::string driver_framing_name(const ::testing::TestParamInfo<Framing>& info) {
  return info.param == Framing::tcp ? "Tcp" : "Rtu";
}

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port(asio::io_context& ctx) {
  tcp::acceptor acceptor(ctx, loopback(0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// ---------------------------------------------------------------------------------------------
// A scripted device: records every request and answers it as the mode says.

enum class Answer {
  normal,     // reads: registers 0x1234, 0x1235, ...; writes: echoed
  silent,     // never answers
  close,      // closes the connection on the request
  exception,  // exception response with `code`
  wrong,      // a response to another function (malformed)
};

std::vector<std::uint8_t> frame_answer(Framing framing, std::span<const std::uint8_t> request,
                                       const std::vector<std::uint8_t>& pdu) {
  std::vector<std::uint8_t> out;
  if (framing == Framing::tcp) {
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    out = {request[0], request[1], 0, 0, static_cast<std::uint8_t>(length >> 8),
           static_cast<std::uint8_t>(length & 0xFF), request[6]};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
  }
  out = {request[0]};
  out.insert(out.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = crc16(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

class Device {
public:
  // `answers[i]` is how connection i answers; the last one holds for later connections.
  Device(Framing framing, std::vector<Answer> answers, std::uint8_t code = 0)
      : framing_(framing),
        answers_(std::move(answers)),
        code_(code),
        peer_([this](int connection, std::span<const std::uint8_t> request) {
          return act(connection, request);
        }) {}

  tcp::endpoint endpoint() const { return peer_.endpoint(); }
  int connections() const { return peer_.connections(); }
  std::vector<std::vector<std::uint8_t>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  PeerAction act(int connection, std::span<const std::uint8_t> request) {
    if (request.empty()) return {};
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(request.begin(), request.end());
    }
    const Answer answer = answers_[std::min<std::size_t>(connection, answers_.size() - 1)];
    const std::span<const std::uint8_t> pdu =
        framing_ == Framing::tcp ? request.subspan(7) : request.subspan(1, request.size() - 3);
    const std::uint8_t function = pdu[0];
    switch (answer) {
      case Answer::silent:
        return {};
      case Answer::close:
        return {.close = true};
      case Answer::exception:
        return {.reply = frame_answer(framing_, request,
                                      {static_cast<std::uint8_t>(function | 0x80), code_})};
      case Answer::wrong:
        return {.reply = frame_answer(framing_, request, {0x04, 2, 0, 0})};
      case Answer::normal:
        break;
    }
    if (function == 0x03 || function == 0x04) {
      const int quantity = pdu[3] << 8 | pdu[4];
      std::vector<std::uint8_t> answer_pdu{function, static_cast<std::uint8_t>(2 * quantity)};
      for (int i = 0; i < quantity; ++i) {
        answer_pdu.push_back(0x12);
        answer_pdu.push_back(static_cast<std::uint8_t>(0x34 + i));
      }
      return {.reply = frame_answer(framing_, request, answer_pdu)};
    }
    return {.reply = frame_answer(framing_, request, {pdu.begin(), pdu.end()})};
  }

  Framing framing_;
  std::vector<Answer> answers_;
  std::uint8_t code_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> requests_;
  ScriptedPeer peer_;  // last: its thread calls act() until it is destroyed
};

ModbusDriver make_driver(Framing framing, tcp::endpoint endpoint, std::uint8_t unit = 255) {
  return ModbusDriver(endpoint, framing, unit, kTimeout, fast_backoff());
}

// ---------------------------------------------------------------------------------------------

TEST(ModbusBackoff, StepGrowsUpToTheMaximumAndSaturates) {
  struct Case {
    std::int64_t current_ms;
    std::uint32_t factor;
    std::int64_t expected_ms;
  };
  const Case cases[] = {
      {1000, 2, 2000},
      {40000, 2, 60000},                                             // capped
      {std::numeric_limits<std::int64_t>::max() / 2, 3, 60000},      // product overflows
      {std::numeric_limits<std::int64_t>::max(), 4294967295U, 60000},
      {1000, 1, 1000},
  };
  for (const Case& c : cases) {
    ReconnectBackoff b{.initial = 1000ms,
                       .maximum = 60000ms,
                       .current = std::chrono::milliseconds(c.current_ms),
                       .factor = c.factor};
    backoff_step(b);
    EXPECT_EQ(b.current.count(), c.expected_ms) << c.current_ms << " x " << c.factor;
    EXPECT_EQ(b.initial, 1000ms);
  }
}

// The frames sent for the basic requests, byte for byte, and the bytes a read hands back.
TEST(ModbusDriverRequests, ExactRequestBytesForBothFramings) {
  struct Case {
    const char* name;
    std::optional<ReadPoint> read;
    std::optional<WritePoint> write;
    const char* tcp_bytes;
    const char* rtu_bytes;
    const char* data;  // reads only
  };
  const Case cases[] = {
      {"holding 40001 x1", ReadPoint{reg('4', 1), 1}, {}, "00 01 00 00 00 06 FF 03 00 00 00 01",
       "FF 03 00 00 00 01 91 D4", "12 34"},
      {"input 30010 x2", ReadPoint{reg('3', 10), 2}, {}, "00 01 00 00 00 06 FF 04 00 09 00 02",
       "FF 04 00 09 00 02 B4 17", "12 34 12 35"},
      {"holding 40001 x125", ReadPoint{reg('4', 1), 125}, {},
       "00 01 00 00 00 06 FF 03 00 00 00 7D", "FF 03 00 00 00 7D 90 35", nullptr},
      {"coil ON", {}, WritePoint{coil(1), {0x01}}, "00 01 00 00 00 06 FF 05 00 00 FF 00",
       "FF 05 00 00 FF 00 99 E4", nullptr},
      {"coil any non-zero byte is ON", {}, WritePoint{coil(1), {0x80}},
       "00 01 00 00 00 06 FF 05 00 00 FF 00", "FF 05 00 00 FF 00 99 E4", nullptr},
      {"coil OFF", {}, WritePoint{coil(1), {0x00}}, "00 01 00 00 00 06 FF 05 00 00 00 00",
       "FF 05 00 00 00 00 D8 14", nullptr},
      {"register 42", {}, WritePoint{reg('4', 1), {0x00, 0x2A}},
       "00 01 00 00 00 06 FF 06 00 00 00 2A", "FF 06 00 00 00 2A 1D CB", nullptr},
      // One byte goes to the register's part its point reads: masked, the rest kept by the device.
      {"register low byte 0x7F", {}, register_part(1, 0x7F, {0x00FF, 0}),
       "00 01 00 00 00 08 FF 16 00 00 FF 00 00 7F", "FF 16 00 00 FF 00 00 7F 09 3A", nullptr},
      {"register high byte 0x7F", {}, register_part(1, 0x7F, {0xFF00, 8}),
       "00 01 00 00 00 08 FF 16 00 00 00 FF 7F 00", nullptr, nullptr},
      {"register bit 0 on", {}, register_part(1, 0x01, {0x0001, 0}),
       "00 01 00 00 00 08 FF 16 00 00 FF FE 00 01", "FF 16 00 00 FF FE 00 01 E8 EA", nullptr},
      {"register bit 0 off", {}, register_part(1, 0x00, {0x0001, 0}),
       "00 01 00 00 00 08 FF 16 00 00 FF FE 00 00", "FF 16 00 00 FF FE 00 00 29 2A", nullptr},
      {"register bit 8 on", {}, register_part(1, 0x01, {0x0100, 8}),
       "00 01 00 00 00 08 FF 16 00 00 FE FF 01 00", nullptr, nullptr},
  };
  asio::io_context ctx;
  for (const Framing framing : {Framing::tcp, Framing::rtu}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (framing == Framing::tcp ? " tcp" : " rtu"));
      Device device(framing, {Answer::normal});
      ModbusDriver driver = make_driver(framing, device.endpoint());
      if (c.read) {
        const auto result = run(ctx, driver.read({*c.read}));
        ASSERT_TRUE(result) << show(result);
        ASSERT_EQ(result->size(), 1U);
        if (c.data) {
          EXPECT_EQ(to_hex((*result)[0].data), c.data);
        }
        EXPECT_EQ((*result)[0].data.size(), 2 * c.read->count);
      } else {
        EXPECT_EQ(show(run(ctx, driver.write({*c.write}))), "ok");
      }
      const auto requests = device.requests();
      ASSERT_EQ(requests.size(), 1U);
      const char* expected = framing == Framing::tcp ? c.tcp_bytes : c.rtu_bytes;
      if (expected != nullptr) {
        EXPECT_EQ(to_hex(requests[0]), expected);
      }
    }
  }
}

// Every refusal happens before any traffic for the refused point; an earlier point of the same
// list has been read or written by then, and a failed read returns nothing.
TEST(ModbusDriverChecks, RefusalsBeforeTraffic) {
  PointAddress bit_register = reg('4', 1);
  bit_register.bit = true;
  PointAddress mc_d100 = reg('D', 100);
  PointAddress no_area;
  no_area.bit = true;
  no_area.db = 1;
  no_area.bit_index = 3;

  struct ReadCase {
    ReadPoint point;
    std::string error;
  };
  const ReadCase reads[] = {
      {{mc_d100, 1},
       "ProtocolError: modbus read requires 4xxxx/3xxxx register address, got PointAddress { db: "
       "0, area: Some('D'), start: 100, bit: false, bit_index: 0, tag: None }"},
      {{coil(1), 1},
       "ProtocolError: modbus read requires 4xxxx/3xxxx register address, got PointAddress { db: "
       "0, area: Some('0'), start: 1, bit: true, bit_index: 0, tag: None }"},
      {{bit_register, 1}, "ProtocolError: modbus register read does not support bit access"},
      {{reg('4', 0), 1}, "ProtocolError: modbus register number must be >= 1"},
      {{reg('3', 65537), 1}, "ProtocolError: modbus register 65537 out of range"},
      {{reg('4', 1), 0}, "ProtocolError: modbus read count 0 out of range 1..=125"},
      {{reg('4', 1), 126}, "ProtocolError: modbus read count 126 out of range 1..=125"},
  };
  struct WriteCase {
    WritePoint point;
    std::string error;
  };
  const WriteCase writes[] = {
      {{coil(0), {1}}, "ProtocolError: modbus coil number must be >= 1"},
      {{coil(65537), {1}}, "ProtocolError: modbus coil 65537 out of range"},
      {{coil(1), {0x00, 0xFF}},
       "ProtocolError: modbus coil write requires exactly 1 byte (0x00/0xFF), got 2 bytes"},
      {{coil(1), {}},
       "ProtocolError: modbus coil write requires exactly 1 byte (0x00/0xFF), got 0 bytes"},
      {{bit_register, {0, 1}}, "ProtocolError: modbus register write does not support bit access"},
      {{reg('4', 0), {0, 1}}, "ProtocolError: modbus register number must be >= 1"},
      {{reg('4', 65537), {0, 1}}, "ProtocolError: modbus register 65537 out of range"},
      {{reg('4', 1), {}},
       "ProtocolError: modbus write requires exactly 2 bytes (one register), got 0 bytes"},
      {{reg('4', 1), {1}}, "ProtocolError: modbus write requires exactly 2 bytes (one register), got 1 bytes"},
      {{reg('4', 1), {0, 1}, std::nullopt, std::nullopt, codec::ByteOrder::ABCD, codec::WordPart{0x0001, 0}},
       "ProtocolError: modbus write of part of a register requires exactly 1 byte, got 2 bytes"},
      {{reg('4', 1), {1, 2, 3}},
       "ProtocolError: modbus write requires exactly 2 bytes (one register), got 3 bytes"},
      {{reg('3', 1), {0, 1}},
       "ProtocolError: modbus writes only holding registers (4xxxx) and coils (0xxxx), got 30001"},
      {{no_area, {1}}, "ProtocolError: modbus writes only holding registers (4xxxx) and coils (0xxxx), got ?0000"},
  };

  asio::io_context ctx;
  Device device(Framing::tcp, {Answer::normal});
  for (const ReadCase& c : reads) {
    ModbusDriver driver = make_driver(Framing::tcp, device.endpoint());
    EXPECT_EQ(show(run(ctx, driver.read({c.point}))), c.error);
    EXPECT_FALSE(driver.is_connected());
  }
  for (const WriteCase& c : writes) {
    ModbusDriver driver = make_driver(Framing::tcp, device.endpoint());
    EXPECT_EQ(show(run(ctx, driver.write({c.point}))), c.error);
    EXPECT_FALSE(driver.is_connected());
  }
  EXPECT_EQ(device.connections(), 0);

  // Empty lists: nothing to do, so no connection either.
  ModbusDriver idle = make_driver(Framing::tcp, device.endpoint());
  EXPECT_EQ(show(run(ctx, idle.read({}))), "");
  EXPECT_EQ(show(run(ctx, idle.write({}))), "ok");
  EXPECT_FALSE(idle.is_connected());
  EXPECT_EQ(device.connections(), 0);

  // The first point is read, the second refused: the read fails as a whole.
  ModbusDriver driver = make_driver(Framing::tcp, device.endpoint());
  EXPECT_EQ(show(run(ctx, driver.read({{reg('4', 1), 1}, {mc_d100, 1}}))), reads[0].error);
  EXPECT_EQ(device.requests().size(), 1U);
  // A write stops at the refused point; the one before it went out.
  EXPECT_EQ(show(run(ctx, driver.write({{reg('4', 2), {0, 7}}, {coil(1), {}}, {coil(1), {1}}}))),
            writes[3].error);
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(to_hex(requests[1]), "00 02 00 00 00 06 FF 06 00 01 00 07");
}

// ---------------------------------------------------------------------------------------------
// Failures of the device or the connection (in-process peers, both framings)

// How the driver's caller runs: every call on one strand, as a device's poll task runs it (the
// driver's connection then shares that strand and reads take the steady path straight into the
// results), or each call on the bare io_context (the client hops to its own strand per request).
struct FailureCase {
  Framing framing;
  bool on_strand;
};

class ModbusDriverFailures : public ::testing::TestWithParam<FailureCase> {
protected:
  Framing framing() const { return GetParam().framing; }

  template <typename T>
  asio::awaitable<T> as_caller(asio::awaitable<T> op) {
    if (!GetParam().on_strand) return op;
    return asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  template <typename T>
  T drive(asio::awaitable<T> op) {
    return run(ctx_, as_caller(std::move(op)));
  }

  asio::io_context ctx_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ctx_);
};

// An exception names the register asked. One about the registers themselves (no such function,
// address or quantity in the device's map) is that point's refusal; others fail the read as the
// device's answer. Either way the connection stays.
TEST_P(ModbusDriverFailures, ExceptionAnswerIsReportedWithoutReconnect) {
  struct Case {
    std::uint8_t code;
    const char* read;
    const char* write;
    Fault fault;  // of the failed write, and of the read where it fails
  };
  const Case cases[] = {
      {0x01, "refused: modbus exception IllegalFunction reading register 40001 (1 register)",
       "ProtocolError: modbus exception IllegalFunction writing register 40001", Fault::point},
      {0x02, "refused: modbus exception IllegalDataAddress reading register 40001 (1 register)",
       "ProtocolError: modbus exception IllegalDataAddress writing register 40001", Fault::point},
      {0x06, "ProtocolError: modbus exception ServerDeviceBusy reading register 40001 (1 register)",
       "ProtocolError: modbus exception ServerDeviceBusy writing register 40001", Fault::device},
      // A gateway's answers for the unit it was to pass the request on to name that unit.
      {0x0A, "ProtocolError: modbus exception GatewayPathUnavailable (unit id 255) reading register 40001 (1 register)",
       "ProtocolError: modbus exception GatewayPathUnavailable (unit id 255) writing register 40001", Fault::device},
      {0x0B, "ProtocolError: modbus exception GatewayTargetDevice (unit id 255) reading register 40001 (1 register)",
       "ProtocolError: modbus exception GatewayTargetDevice (unit id 255) writing register 40001", Fault::device},
      {0x0C, "ProtocolError: modbus exception Custom(12) reading register 40001 (1 register)",
       "ProtocolError: modbus exception Custom(12) writing register 40001", Fault::device},
  };
  for (const Case& c : cases) {
    Device device(framing(), {Answer::exception}, c.code);
    ModbusDriver driver = make_driver(framing(), device.endpoint());
    EXPECT_EQ(show(drive(driver.connect())), "ok");  // the read goes out on a warm connection
    EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), c.read);
    EXPECT_EQ(driver.take_fault(), c.fault == Fault::point ? Fault::transport : c.fault);
    EXPECT_EQ(show(drive(driver.write({{reg('4', 1), {0, 1}}}))), c.write);
    EXPECT_EQ(driver.take_fault(), c.fault);
    EXPECT_EQ(device.connections(), 1);
    EXPECT_EQ(device.requests().size(), 2U);
    EXPECT_EQ(driver.backoff(), fast_backoff());
    EXPECT_TRUE(driver.is_connected());
  }
}

TEST_P(ModbusDriverFailures, MalformedAnswerIsAProtocolErrorWithoutRetry) {
  Device device(framing(), {Answer::wrong});
  ModbusDriver driver = make_driver(framing(), device.endpoint());
  EXPECT_EQ(show(drive(driver.connect())), "ok");
  const std::string error = show(drive(driver.read({{reg('4', 1), 1}})));
  EXPECT_TRUE(error.starts_with("ProtocolError: modbus protocol error: ")) << error;
  EXPECT_GT(error.size(), std::string_view("ProtocolError: modbus protocol error: ").size());
  EXPECT_EQ(device.requests().size(), 1U);
  EXPECT_EQ(driver.backoff(), fast_backoff());
}

// The device stays silent: one pause, one reconnect, the same request again, then the failure.
TEST_P(ModbusDriverFailures, SilentDeviceTimesOutAfterOneReconnect) {
  Device device(framing(), {Answer::silent});
  ModbusDriver driver = make_driver(framing(), device.endpoint());
  EXPECT_EQ(show(drive(driver.connect())), "ok");
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))),
            "ProtocolError: modbus request timeout after reconnect (unit id 255)");
  EXPECT_EQ(device.connections(), 2);
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 2U);
  // The retry is the same request (the MBAP transaction id restarts with the new client).
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_EQ(driver.backoff().current, 200ms);  // grown before the pause and after the retry
  EXPECT_EQ(driver.backoff().initial, 50ms);
}

// How the retry after a reconnect ends, by what the second connection does.
TEST_P(ModbusDriverFailures, RetryAfterReconnect) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string outcome;
    std::chrono::milliseconds backoff;
  };
  const Case cases[] = {
      {"dropped, then answered", {Answer::close, Answer::normal}, "12 34", 100ms},
      {"silent, then answered", {Answer::silent, Answer::normal}, "12 34", 100ms},
      {"dropped twice",
       {Answer::close},
       "NetworkError: modbus transport error: connection closed by peer",
       200ms},
      {"silent, then exception",
       {Answer::silent, Answer::exception},
       "ProtocolError: modbus exception ServerDeviceFailure reading register 40001 (1 register)",
       200ms},
      {"dropped, then malformed", {Answer::close, Answer::wrong}, "", 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device(framing(), c.answers, 0x04);
    ModbusDriver driver = make_driver(framing(), device.endpoint());
    EXPECT_EQ(show(drive(driver.connect())), "ok");
    const std::string outcome = show(drive(driver.read({{reg('4', 1), 1}})));
    if (c.outcome.empty()) {
      EXPECT_TRUE(outcome.starts_with("ProtocolError: modbus protocol error: ")) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(device.connections(), 2);
    EXPECT_EQ(device.requests().size(), 2U);
    EXPECT_EQ(driver.backoff().current, c.backoff);
  }
}

// A write is sent once. Whatever became of it after it went out (no answer in time, the connection
// lost, an answer that does not match it, a gateway whose target never answered), the device may
// have carried it out: the failure says so, and it is never sent again, though the next connection
// would answer. The device's other exceptions are answers; an Acknowledge says it took the write.
TEST_P(ModbusDriverFailures, AWriteIsNeverSentTwice) {
  struct Case {
    const char* name;
    Answer answer;
    std::uint8_t code;
    std::string error;  // its start; empty: the write is done
    bool unanswered;
  };
  const Case cases[] = {
      {"silent", Answer::silent, 0, "NetworkError: modbus writing register 40002: request timed out after 300ms", true},
      {"dropped", Answer::close, 0, "NetworkError: modbus writing register 40002: connection closed by peer", true},
      {"malformed", Answer::wrong, 0, "ProtocolError: modbus writing register 40002: ", true},
      {"device failure while carrying it out", Answer::exception, 0x04,
       "ProtocolError: modbus exception ServerDeviceFailure writing register 40002", true},
      {"busy: not processed", Answer::exception, 0x06,
       "ProtocolError: modbus exception ServerDeviceBusy writing register 40002", false},
      {"gateway target silent", Answer::exception, 0x0B,
       "ProtocolError: modbus exception GatewayTargetDevice (unit id 255) writing register 40002", true},
      {"acknowledge", Answer::exception, 0x05, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device(framing(), {c.answer, Answer::normal}, c.code);
    // The peer's thread may be left waiting long on a loaded machine: the write goes out once the
    // peer holds the connection, and only the silent device's case waits out a short time-out;
    // the others get their answer however late the peer sends it.
    const std::chrono::milliseconds timeout = c.answer == Answer::silent ? kTimeout : kPatientTimeout;
    ModbusDriver driver(device.endpoint(), framing(), 255, timeout, fast_backoff());
    ASSERT_EQ(show(drive(driver.connect())), "ok");
    ASSERT_TRUE(test::eventually([&] { return device.connections() == 1; }));
    const Result<void> written = drive(driver.write({{reg('4', 2), {0, 7}}}));
    // A silent device's peer may read the request after the write gave up on it.
    ASSERT_TRUE(test::eventually([&] { return !device.requests().empty(); }));
    EXPECT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(device.connections(), 1);
    if (c.error.empty()) {
      EXPECT_TRUE(written) << written.error().to_string();
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().to_string().starts_with(c.error)) << written.error().to_string();
    EXPECT_EQ(written.error().is_unanswered(), c.unanswered);
  }
}

// After a retry that worked, only a successful connect() brings the back-off down again.
TEST_P(ModbusDriverFailures, OnlyConnectResetsTheBackoff) {
  Device device(framing(), {Answer::close, Answer::normal});
  ModbusDriver driver = make_driver(framing(), device.endpoint());
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), "12 34");
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), "12 34");
  EXPECT_EQ(driver.backoff().current, 100ms);
  EXPECT_EQ(show(drive(driver.connect())), "ok");
  EXPECT_EQ(driver.backoff().current, 50ms);
  EXPECT_EQ(show(drive(driver.read({{reg('3', 1), 1}}))), "12 34");
  EXPECT_EQ(device.connections(), 3);
}

// The driver's first use connects; a refused connect is a NetworkError naming framing and address.
TEST_P(ModbusDriverFailures, RefusedConnect) {
  const std::uint16_t port = closed_port(ctx_);
  const std::string expected =
      fmt::format("NetworkError: modbus {} connect 127.0.0.1:{}: Connection refused",
                  framing() == Framing::tcp ? "tcp" : "rtu", port);
  ModbusDriver driver = make_driver(framing(), loopback(port));
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), expected);
  EXPECT_EQ(driver.backoff().current, 100ms);
  EXPECT_FALSE(driver.is_connected());
  const Result<void> written = drive(driver.write({{coil(1), {1}}}));
  EXPECT_EQ(show(written), expected);
  EXPECT_FALSE(written.error().is_unanswered()) << "a write that never left is no unanswered one";
  EXPECT_EQ(show(drive(driver.connect())), expected);
  EXPECT_EQ(driver.backoff().current, 400ms);
}

// A listener whose accept queue is full never completes the handshake.
TEST_P(ModbusDriverFailures, ConnectTimeout) {
  tcp::acceptor acceptor(ctx_);
  acceptor.open(tcp::v4());
  acceptor.bind(loopback(0));
  acceptor.listen(0);
  const std::uint16_t port = acceptor.local_endpoint().port();
  tcp::socket filler(ctx_);
  filler.connect(loopback(port));
  ModbusDriver driver = make_driver(framing(), loopback(port));
  EXPECT_EQ(show(drive(driver.connect())),
            fmt::format("NetworkError: modbus {} connect 127.0.0.1:{} timed out after 300ms",
                        framing() == Framing::tcp ? "tcp" : "rtu", port));
  EXPECT_EQ(driver.backoff().current, 100ms);
}

// Accepts one connection, takes one request, then closes it and stops listening.
asio::awaitable<void> serve_once_then_vanish(tcp::acceptor& acceptor) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::array<std::uint8_t, 64> buf{};
  co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
  socket.close();
  acceptor.close();
}

// The device disappears while connected: the reconnect is refused. The next request does not send
// on the closed client (that would only reach another, longer pause): it connects first, without a
// pause, as on first use.
TEST_P(ModbusDriverFailures, AfterAFailedReconnectTheNextRequestConnectsFirst) {
  tcp::acceptor acceptor(ctx_, loopback(0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(ctx_, serve_once_then_vanish(acceptor), asio::detached);
  ModbusDriver driver = make_driver(framing(), loopback(port));
  const std::string refused =
      fmt::format("NetworkError: modbus {} connect 127.0.0.1:{}: Connection refused",
                  framing() == Framing::tcp ? "tcp" : "rtu", port);
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), refused);
  EXPECT_EQ(driver.backoff().current, 200ms);
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), refused);
  EXPECT_EQ(driver.backoff().current, 400ms);  // one failed connect, no pause-and-reconnect
  EXPECT_FALSE(driver.is_connected());
}

// A read abandoned by its caller mid-exchange (a poll cut off at its time limit) leaves a closed
// client behind; the next read connects again at once and the back-off is not stepped.
TEST_P(ModbusDriverFailures, AbandonedReadLeavesNoPauseForTheNextOne) {
  Device device(framing(), {Answer::silent, Answer::normal});
  ModbusDriver driver = make_driver(framing(), device.endpoint());
  const auto cut =
      run(ctx_, async::with_timeout(as_caller(driver.read({{reg('4', 1), 1}})), kTimeout / 3));
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), "12 34");
  EXPECT_EQ(device.connections(), 2);
  EXPECT_EQ(driver.backoff(), fast_backoff());
}

TEST_P(ModbusDriverFailures, DisconnectThenReconnectOnNextUse) {
  Device device(framing(), {Answer::normal});
  ModbusDriver driver = make_driver(framing(), device.endpoint());
  EXPECT_EQ(show(drive(driver.disconnect())), "ok");  // never connected
  EXPECT_EQ(show(drive(driver.connect())), "ok");
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), "12 34");
  EXPECT_EQ(show(drive(driver.disconnect())), "ok");
  EXPECT_FALSE(driver.is_connected());
  EXPECT_EQ(show(drive(driver.read({{reg('4', 1), 1}}))), "12 34");
  EXPECT_TRUE(driver.is_connected());
  EXPECT_EQ(device.connections(), 2);
  EXPECT_EQ(driver.backoff(), fast_backoff());
}

// A device that restarted ended the connection held for it: the driver tells so without a request,
// so that a write is never sent down it; a connection the device keeps is not ended, before or after
// a request it answered.
TEST(ModbusDriverConnection, TellsAConnectionTheDeviceEnded) {
  ScriptedPeer peer([](int connection, std::span<const std::uint8_t> request) {
    if (request.empty()) return PeerAction{.close = connection == 0};
    return PeerAction{.reply = frame_answer(Framing::tcp, request, {request.begin() + 7, request.end()})};
  });
  asio::io_context ctx;
  ModbusDriver driver = make_driver(Framing::tcp, peer.endpoint());
  EXPECT_FALSE(driver.connection_ended());  // none held
  ASSERT_EQ(show(run(ctx, driver.connect())), "ok");
  EXPECT_TRUE(test::eventually([&] { return driver.connection_ended(); }));
  ASSERT_EQ(show(run(ctx, driver.connect())), "ok");
  EXPECT_FALSE(driver.connection_ended());
  EXPECT_EQ(show(run(ctx, driver.write({{reg('4', 2), {0, 7}}}))), "ok");
  EXPECT_FALSE(driver.connection_ended());
  EXPECT_EQ(peer.connections(), 2);
}

// A device that serves one connection at a time (its polls hold it) takes any other in its network
// stack and ends it at once. A write that made such a connection waits for that end and is never
// sent: a NetworkError, no unanswered one. (The wait is long here, as a loaded machine may need.)
TEST(ModbusDriverConnection, AWriteOnAConnectionTheDeviceEndsAtOnceIsNeverSent) {
  EnvGuard env;
  env.set("BRENVO_NEW_CONNECTION_WAIT_MS", "20000");
  ScriptedPeer peer([](int, std::span<const std::uint8_t>) { return PeerAction{.close = true}; });
  asio::io_context ctx;
  ModbusDriver driver = make_driver(Framing::tcp, peer.endpoint());
  ASSERT_EQ(show(run(ctx, driver.connect())), "ok");
  const Result<void> written = run(ctx, driver.write({{reg('4', 2), {0, 7}}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(),
            fmt::format("NetworkError: modbus writing register 40002: {}", driver::kEndedBeforeRequest));
  EXPECT_FALSE(written.error().is_unanswered());
  EXPECT_EQ(peer.bytes_received(), 0U);
}

std::string failure_case_name(const ::testing::TestParamInfo<FailureCase>& info) {
  return std::string(info.param.framing == Framing::tcp ? "Tcp" : "Rtu") +
         (info.param.on_strand ? "OnStrand" : "OffStrand");
}

INSTANTIATE_TEST_SUITE_P(Framings, ModbusDriverFailures,
                         ::testing::Values(FailureCase{Framing::tcp, false},
                                           FailureCase{Framing::rtu, false},
                                           FailureCase{Framing::tcp, true},
                                           FailureCase{Framing::rtu, true}),
                         failure_case_name);

// A device's poll in steady state: on a warm connection, on the strand the driver connected from
// (as a device's poll task calls it), a poll of many points reads into the buffers its caller
// keeps and allocates nothing, while what it read is still each point's own answer.
TEST(ModbusDriverSteadyPoll, AllocatesNothingOnAWarmConnection) {
  for (const Framing framing : {Framing::tcp, Framing::rtu}) {
    SCOPED_TRACE(framing == Framing::tcp ? "tcp" : "rtu");
    asio::io_context ctx;
    const auto strand = asio::make_strand(ctx);
    Device device(framing, {Answer::normal});
    ModbusDriver driver = make_driver(framing, device.endpoint());
    std::vector<ReadPoint> points;
    for (std::uint32_t i = 1; i <= 30; ++i) points.push_back({reg(i % 2 == 0 ? '3' : '4', i), 1});
    points.push_back({reg('4', 40), 3});
    std::vector<ReadResult> results;
    EXPECT_EQ(run(ctx, asio::co_spawn(strand, test::poll_allocations(driver, points, results, 3), asio::use_awaitable)),
              0U);
    ASSERT_EQ(results.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(results[i].address, points[i].address);
    EXPECT_EQ(to_hex(results[0].data), "12 34");
    EXPECT_EQ(to_hex(results.back().data), "12 34 12 35 12 36");
    EXPECT_EQ(device.requests().size(), 4 * points.size());
    EXPECT_EQ(device.connections(), 1);
  }
}

// A connection made by a poll on another strand than the device's task (a poll made outside it,
// on a strand over an any_io_executor): the task's later polls move to the connection's strand
// once, instead of each request hopping there and back, and that strand is one whose copies
// allocate nothing.
TEST(ModbusDriverSteadyPoll, APollFromAnotherStrandMovesThereOnceNotPerRequest) {
  asio::io_context ctx;
  const auto elsewhere = asio::make_strand(asio::any_io_executor(ctx.get_executor()));
  const auto task = asio::make_strand(ctx);
  Device device(Framing::tcp, {Answer::normal});
  ModbusDriver driver = make_driver(Framing::tcp, device.endpoint());
  std::vector<ReadPoint> points;
  for (std::uint32_t i = 1; i <= 30; ++i) points.push_back({reg('4', i), 1});
  std::vector<ReadResult> results;
  run(ctx, asio::co_spawn(elsewhere, test::poll_allocations(driver, points, results, 0), asio::use_awaitable));
  EXPECT_LT(run(ctx, asio::co_spawn(task, test::poll_allocations(driver, points, results, 1), asio::use_awaitable)),
            points.size() / 2);
  ASSERT_EQ(results.size(), points.size());
  EXPECT_EQ(to_hex(results[0].data), "12 34");
  EXPECT_EQ(device.requests().size(), 3 * points.size());
  EXPECT_EQ(device.connections(), 1);
}

// ---------------------------------------------------------------------------------------------
// Several reads sent and unanswered at once (max_outstanding): an MBAP device that takes every
// request a chunk of bytes brings and answers them in reverse order, holding register n reading n.

struct PipelineScript {
  std::optional<std::uint16_t> exception_at = {};  // exception 0x02 for this address
  std::optional<std::uint16_t> drop_at = {};       // closes the connection instead of answering
  std::optional<std::uint16_t> silent_at = {};     // never answered
  std::optional<std::uint16_t> stray_at = {};      // answered with another transaction id
  bool on_every_connection = false;           // drop/silent/stray on later connections too
  bool trickle = false;  // answers in pieces of 5 bytes, 1 ms apart, split anywhere
};

class PipelinedDevice {
public:
  explicit PipelinedDevice(PipelineScript script)
      : script_(script),
        peer_([this](int connection, std::span<const std::uint8_t> bytes) {
          return act(connection, bytes);
        }) {}

  tcp::endpoint endpoint() const { return peer_.endpoint(); }
  int connections() const { return peer_.connections(); }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The most requests that were on the wire unanswered at once.
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

private:
  PeerAction act(int connection, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (bytes.empty()) {
      pending_.clear();
      return {};
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    const bool scripted = connection == 0 || script_.on_every_connection;
    std::vector<std::vector<std::uint8_t>> answers;
    bool drop = false;
    std::size_t at = 0;
    for (; at + 12 <= pending_.size() && !drop; at += 12) {
      const std::span<const std::uint8_t> request(pending_.data() + at, 12);
      ++requests_;
      const auto address = static_cast<std::uint16_t>(request[8] << 8 | request[9]);
      if (scripted && address == script_.drop_at) {
        drop = true;
      } else if (scripted && address == script_.silent_at) {
      } else if (address == script_.exception_at) {
        answers.push_back(frame_answer(Framing::tcp, request, {0x83, 0x02}));
      } else {
        std::vector<std::uint8_t> answer = frame_answer(
            Framing::tcp, request,
            {0x03, 2, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
        if (scripted && address == script_.stray_at) answer[1] ^= 0x40;
        answers.push_back(std::move(answer));
      }
    }
    most_at_once_ = std::max(most_at_once_, at / 12);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    PeerAction action{.close = drop};
    if (script_.trickle) {
      action.chunk = 5;
      action.delay = 1ms;
    }
    for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
      action.reply.insert(action.reply.end(), it->begin(), it->end());
    }
    return action;
  }

  PipelineScript script_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> pending_;
  std::size_t requests_ = 0;
  std::size_t most_at_once_ = 0;
  ScriptedPeer peer_;  // last: its thread calls act() until it is destroyed
};

std::vector<ReadPoint> holding_points(std::uint32_t count) {
  std::vector<ReadPoint> points;
  for (std::uint32_t n = 1; n <= count; ++n) points.push_back({reg('4', n), 1});
  return points;
}

// Register n - 1 (0-based) reads n - 1: "00 00 | 00 01 | ..."; the one at `refused` (when given)
// is the device's IllegalDataAddress for its register.
std::string holding_values(std::uint32_t count, std::optional<std::uint32_t> refused = std::nullopt) {
  std::string out;
  for (std::uint32_t n = 0; n < count; ++n) {
    out += (out.empty() ? "" : " | ") +
           (n == refused ? fmt::format("refused: modbus exception IllegalDataAddress reading register 4{:04} (1 register)",
                                       n + 1)
                         : fmt::format("00 {:02X}", n));
  }
  return out;
}

// Each case reads 30 points one at a time and with 8 outstanding: every point ends as it does one
// at a time, whatever order the answers come in and wherever the device fails.
TEST(ModbusDriverPipelined, EachPointEndsAsOneAtATime) {
  struct Case {
    const char* name;
    PipelineScript script;
    std::string outcome;  // a prefix when it ends with "..."
    int connections;
  };
  const Case cases[] = {
      {"answered out of order", {}, holding_values(30), 1},
      {"answered out of order in pieces", {.trickle = true}, holding_values(30), 1},
      {"one exception", {.exception_at = 6}, holding_values(30, 6), 1},
      {"dropped mid-poll, then answered", {.drop_at = 10}, holding_values(30), 2},
      {"one read unanswered, then answered", {.silent_at = 12}, holding_values(30), 2},
      {"dropped on every connection",
       {.drop_at = 10, .on_every_connection = true},
       "NetworkError: modbus transport error: connection closed by peer",
       2},
      {"unknown transaction id",
       {.stray_at = 3},
       "ProtocolError: modbus protocol error: transaction id mismatch: sent ...",
       1},
  };
  for (const Case& c : cases) {
    for (const std::size_t window : {1, 8}) {
      SCOPED_TRACE(fmt::format("{}, max_outstanding {}", c.name, window));
      asio::io_context ctx;
      const auto strand = asio::make_strand(ctx);
      PipelinedDevice device(c.script);
      ModbusDriver driver(device.endpoint(), Framing::tcp, 255, kTimeout, fast_backoff(), window);
      const auto poll = [&]() -> asio::awaitable<std::string> {
        Result<void> connected = co_await driver.connect();
        if (!connected) co_return connected.error().to_string();
        Result<std::vector<ReadResult>> read = co_await driver.read(holding_points(30));
        co_return show(read);
      };
      const std::string outcome = run(ctx, asio::co_spawn(strand, poll(), asio::use_awaitable));
      if (c.outcome.ends_with("...")) {
        EXPECT_TRUE(outcome.starts_with(c.outcome.substr(0, c.outcome.size() - 3))) << outcome;
      } else {
        EXPECT_EQ(outcome, c.outcome);
      }
      EXPECT_EQ(device.connections(), c.connections);
      // The wire: one request at a time unless the device allows more.
      if (window == 1) {
        EXPECT_EQ(device.most_at_once(), 1U);
      } else {
        EXPECT_GT(device.most_at_once(), 1U);
        EXPECT_LE(device.most_at_once(), window);
      }
    }
  }
}

// An exception answer leaves the connection in step: the reads still awaited when it came are
// taken, so the next poll on the same connection gets its own answers.
TEST(ModbusDriverPipelined, AfterAnExceptionTheConnectionServesTheNextPoll) {
  asio::io_context ctx;
  const auto strand = asio::make_strand(ctx);
  PipelinedDevice device({.exception_at = 20, .trickle = true});
  ModbusDriver driver(device.endpoint(), Framing::tcp, 255, kTimeout, fast_backoff(), 16);
  std::vector<ReadPoint> after = holding_points(30);
  after.erase(after.begin() + 20);
  std::string expected = holding_values(30);
  expected.erase(expected.find(" | 00 14"), 8);
  const auto polls = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> shown;
    shown.push_back(show(co_await driver.connect()));
    shown.push_back(show(co_await driver.read(holding_points(30))));
    shown.push_back(show(co_await driver.read(after)));
    co_return shown;
  };
  EXPECT_EQ(run(ctx, asio::co_spawn(strand, polls(), asio::use_awaitable)),
            (std::vector<std::string>{"ok", holding_values(30, 20), expected}));
  EXPECT_EQ(device.connections(), 1);
  EXPECT_EQ(device.requests(), 30U + 29U);
}

// Pipelined, a warm poll still allocates nothing.
TEST(ModbusDriverPipelined, AllocatesNothingOnAWarmConnection) {
  asio::io_context ctx;
  const auto strand = asio::make_strand(ctx);
  PipelinedDevice device({});
  ModbusDriver driver(device.endpoint(), Framing::tcp, 255, kTimeout, fast_backoff(), 8);
  const std::vector<ReadPoint> points = holding_points(30);
  std::vector<ReadResult> results;
  EXPECT_EQ(run(ctx, asio::co_spawn(strand, test::poll_allocations(driver, points, results, 3), asio::use_awaitable)), 0U);
  ASSERT_EQ(results.size(), points.size());
  EXPECT_EQ(to_hex(results[29].data), "00 1D");
  EXPECT_GT(device.most_at_once(), 1U);
  EXPECT_EQ(device.connections(), 1);
}

// ---------------------------------------------------------------------------------------------
// pymodbus peers (datastore described in tests/peers/modbus_server.py)

class ModbusDriverPymodbus : public ::testing::TestWithParam<Framing> {
protected:
  static void SetUpTestSuite() {
    try {
      for (const char* framing : {"tcp", "rtu"}) {
        auto peer = std::make_unique<test::PeerProcess>(std::vector<std::string>{
            BRENVO_PYTHON, BRENVO_PEERS_DIR "/modbus_server.py", "--framing", framing, "--port",
            "0"});
        (std::string(framing) == "tcp" ? tcp_peer_ : rtu_peer_) = std::move(peer);
      }
    } catch (const std::exception& e) {
      startup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    tcp_peer_.reset();
    rtu_peer_.reset();
  }
  void SetUp() override {
    if (!startup_error_.empty()) GTEST_FAIL() << startup_error_;
  }

  tcp::endpoint peer() const {
    return loopback((GetParam() == Framing::tcp ? tcp_peer_ : rtu_peer_)->port());
  }
  std::string protocol() const { return GetParam() == Framing::tcp ? "modbus-tcp" : "modbus-rtu"; }

  // Built the way the connection table builds it.
  DriverBox driver_for(const southbound::CustomMap& custom) {
    const auto unit = southbound::modbus_unit_id("dev1", protocol(),
                                                 southbound::modbus_settings_from_custom(custom));
    if (!unit) throw std::runtime_error(unit.error().to_string());
    southbound::DriverRequest request;
    request.device_id = "dev1";
    request.protocol = protocol();
    request.address = peer();
    request.modbus_unit = *unit;
    auto driver = create_driver(request);
    if (!driver) throw std::runtime_error(driver.error().to_string());
    return std::move(*driver);
  }

  asio::io_context ctx_;
  static inline std::unique_ptr<test::PeerProcess> tcp_peer_;
  static inline std::unique_ptr<test::PeerProcess> rtu_peer_;
  static inline std::string startup_error_;
};

TEST_P(ModbusDriverPymodbus, ReadsHoldingAndInputRegisters) {
  DriverBox driver = driver_for({});
  ReadPoint tagged{reg('3', 10), 2};
  tagged.address.tag = "flow";
  const std::vector<ReadPoint> points = {{reg('4', 1), 1}, {reg('4', 1), 2}, tagged,
                                         {reg('4', 3), 125}};
  const auto result = run(ctx_, driver->read(points));
  ASSERT_TRUE(result) << show(result);
  ASSERT_EQ(result->size(), points.size());
  EXPECT_EQ(to_hex((*result)[0].data), "12 34");
  EXPECT_EQ(to_hex((*result)[1].data), "12 34 56 78");
  EXPECT_EQ(to_hex((*result)[2].data), "10 09 10 0A");
  ASSERT_EQ((*result)[3].data.size(), 250U);
  EXPECT_EQ(to_hex(std::span((*result)[3].data).first(4)), "00 02 00 03");
  EXPECT_EQ(to_hex(std::span((*result)[3].data).last(2)), "00 7E");
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ((*result)[i].address, points[i].address);
}

TEST_P(ModbusDriverPymodbus, WritesReachTheDevice) {
  DriverBox driver = driver_for({});
  // Register 40121 starts at 120 and coil 00122 (index 121) starts OFF.
  EXPECT_EQ(show(run(ctx_, driver->write({{reg('4', 121), {0xBE, 0xEF}}, {coil(122), {0x01}}}))),
            "ok");
  EXPECT_EQ(show(run(ctx_, driver->read({{reg('4', 121), 1}}))), "BE EF");
  auto checker = run(ctx_, Client::connect(ctx_.get_executor(), peer(), {.framing = GetParam()}));
  ASSERT_TRUE(checker);
  auto coils = run(ctx_, checker->read_coils(121, 1));
  ASSERT_TRUE(coils);
  EXPECT_EQ(*coils, std::vector<std::uint8_t>{1});
  EXPECT_EQ(show(run(ctx_, driver->write({{coil(122), {0x00}}}))), "ok");
  coils = run(ctx_, checker->read_coils(121, 1));
  ASSERT_TRUE(coils);
  EXPECT_EQ(*coils, std::vector<std::uint8_t>{0});
  // A one-byte point's write changes only its part of the register (a byte or a bit, low or high
  // by the point's byte order), which the device's masked write keeps apart from the rest.
  const struct {
    WritePoint write;
    const char* held;
  } parts[] = {
      {register_part(121, 0x12, {0x00FF, 0}), "BE 12"}, {register_part(121, 0x34, {0xFF00, 8}), "34 12"},
      {register_part(121, 0x01, {0x0001, 0}), "34 13"}, {register_part(121, 0x00, {0x0002, 1}), "34 11"},
      {register_part(121, 0x01, {0x0100, 8}), "35 11"}, {register_part(121, 0x00, {0x1000, 12}), "25 11"},
  };
  for (const auto& part : parts) {
    EXPECT_EQ(show(run(ctx_, driver->write({part.write}))), "ok");
    EXPECT_EQ(show(run(ctx_, driver->read({{reg('4', 121), 1}}))), part.held);
  }
}

// A register beyond the device's map is that point's refusal, named; the points around it are read.
TEST_P(ModbusDriverPymodbus, DeviceExceptionKeepsTheConnection) {
  DriverBox driver = driver_for({});
  auto* modbus = static_cast<ModbusDriver*>(driver.get());
  EXPECT_EQ(show(run(ctx_, driver->read({{reg('4', 1), 1}, {reg('4', 201), 1}, {reg('4', 2), 1}}))),
            "12 34 | refused: modbus exception IllegalDataAddress reading register 40201 (1 register) | 56 78");
  EXPECT_EQ(show(run(ctx_, driver->write({{reg('4', 201), {0, 1}}}))),
            "ProtocolError: modbus exception IllegalDataAddress writing register 40201");
  EXPECT_EQ(modbus->backoff(), southbound::ReconnectBackoff{});
  EXPECT_EQ(show(run(ctx_, driver->read({{reg('4', 2), 1}}))), "56 78");
}

// The unit identifier comes from the device's unit_id setting; pymodbus serves units 1 and 255
// and answers any other unit with exception 0x0B.
TEST_P(ModbusDriverPymodbus, UnitIdFromTheDeviceSettings) {
  struct Case {
    southbound::CustomMap custom;
    std::string outcome;
  };
  const Case cases[] = {
      {{}, "12 34"},
      {{{"unit_id", " 1 "}}, "12 34"},
      {{{"unit_id", "7"}},
       "ProtocolError: modbus exception GatewayTargetDevice (unit id 7) reading register 40001 (1 register)"},
  };
  for (const Case& c : cases) {
    DriverBox driver = driver_for(c.custom);
    EXPECT_EQ(show(run(ctx_, driver->read({{reg('4', 1), 1}}))), c.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, ModbusDriverPymodbus,
                         ::testing::Values(Framing::tcp, Framing::rtu), driver_framing_name);

}  // namespace
}  // namespace brenvo::driver::modbus
