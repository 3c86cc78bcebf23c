// The Modbus step of the device probe: one TCP connection, one register read, closed on every
// outcome. It talks to the client directly: the acquisition driver reconnects and retries after a
// silent link, which would open a second connection.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/driver/modbus/client.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/device_probe.hpp"
#include "daemon/southbound/address.hpp"

namespace brenvo::mgmt::devices {

namespace {

namespace mb = driver::modbus;

// Says which of the two register tables to read and where. The defaults are overwritten by
// probe_modbus, which fills both fields from the parsed register.
struct ModbusRead {
  bool holding = true;
  std::uint16_t address = 0;  // 0-based
};

// Carries the client's error out of the coroutine together with how far the probe got, because the
// same kind of error is worded differently before and after the connect.
struct ModbusFailure {
  bool connected = false;  // the connect worked and the read failed
  mb::ClientError error;
};

// Connect and read one register; the client closes with this frame on every outcome, including
// the guard cancelling it.
boost::asio::awaitable<std::expected<std::size_t, ModbusFailure>> modbus_connect_and_read(boost::asio::ip::tcp::endpoint endpoint,
                                                                              mb::ClientOptions options,
                                                                              ModbusRead what) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = co_await mb::Client::connect(executor, endpoint, options);
  if (!client) co_return std::unexpected(ModbusFailure{false, std::move(client.error())});
  mb::ClientResult<std::vector<std::uint16_t>> words;
  if (what.holding) {
    words = co_await client->read_holding_registers(what.address, 1);
  } else {
    words = co_await client->read_input_registers(what.address, 1);
  }
  (void)client->close();
  // Looked at only after the close above, so a failed read closes the connection just as a good
  // one does.
  if (!words) co_return std::unexpected(ModbusFailure{true, std::move(words.error())});
  // A Modbus register is 16 bits wide, so the single register read here gives 1 * 2 = 2 bytes.
  co_return words->size() * 2;
}

}  // namespace

// Checks the register text first, so a bad address is refused before a connection is opened. The
// connect and read then run under the guard's remaining time. The caller must have resolved the
// host, since ctx.resolved_host is dereferenced unchecked.
boost::asio::awaitable<ProbeOutcome> probe_modbus(const ProbeContext& ctx) {
  auto parsed = southbound::PointAddressParser::parse(ctx.register_);
  if (!parsed) {
    co_return ProbeOutcome{
        nlohmann::json{{"error_kind", "invalid_endpoint"},
                       {"ok", false},
                       {"reason", fmt::format("probe register {} is not a parseable point address (expected 4xxxx/3xxxx)",
                                              Excerpt{ctx.register_})}},
        false};
  }
  const auto& a = *parsed;
  const bool holding = a.area == U'4';
  // Only whole registers pass: a bit address or another area is refused. The start is 1-based and
  // must lie in 1 to 65536, so that start - 1 fits the 16-bit wire address: 1 becomes 0 and 65536
  // becomes 65535, while 0 would wrap to 65535.
  if ((!holding && a.area != U'3') || a.bit || a.start == 0 || a.start > 65536) {
    const DaemonError refused = DaemonError::protocol(
        fmt::format("modbus read requires 4xxxx/3xxxx register address, got {}", driver::debug_text(a)));
    co_return ProbeOutcome{
        probe_failure_object(probe_error_kind(refused), refused.to_string(), probe_elapsed_ms(ctx.start)), false};
  }
  const boost::asio::ip::tcp::endpoint endpoint(*ctx.resolved_host, ctx.resolved_port);
  // Both framings run over the same TCP connection; any protocol name other than "modbus-tcp"
  // selects RTU frames.
  const mb::ClientOptions options{.framing = ctx.protocol == "modbus-tcp" ? mb::Framing::tcp : mb::Framing::rtu,
                                  .unit = ctx.slave,
                                  .timeout = std::chrono::milliseconds(ctx.timeout_ms)};
  // The guard counts from ctx.start, so time spent before this step is already used up: with a
  // guard of 5000 ms and 1200 ms gone, 3800 ms remain.
  const auto remaining = ctx.guard() - (std::chrono::steady_clock::now() - ctx.start);
  auto outcome = co_await async::with_timeout(
      modbus_connect_and_read(endpoint, options, ModbusRead{holding, static_cast<std::uint16_t>(a.start - 1)}),
      remaining);
  // Taken once, so that the reason text and the elapsed_ms field show the same figure.
  const std::string elapsed = probe_elapsed_ms(ctx.start);
  const auto budget_passed = [&] {
    return ProbeOutcome{
        probe_failure_object("timeout",
                             fmt::format("probe to {} exceeded budget after {} ms", Excerpt{ctx.shown()}, elapsed),
                             elapsed),
        false};
  };
  // The outer layer is empty when the guard ran out; the inner one holds the read's own result or
  // failure.
  if (!outcome) co_return budget_passed();
  if (!*outcome) {
    const mb::ClientError& failure = outcome->error().error;
    // The client's own time-out is the probe's budget base: a peer that accepts and stays silent.
    if (failure.kind == mb::FailureKind::timeout) co_return budget_passed();
    // Only a transport failure before the connect completed names the endpoint and becomes a
    // network error. Everything else, including a link lost during the read, is mapped by the
    // driver's own function with the unit id.
    const DaemonError error = failure.kind == mb::FailureKind::transport && !outcome->error().connected
                                  ? DaemonError::network(fmt::format("modbus {} connect {}: {}",
                                                                     ctx.protocol == "modbus-tcp" ? "tcp" : "rtu",
                                                                     mb::endpoint_text(endpoint), failure.text))
                                  : mb::map_client_error(failure, options.unit);
    co_return ProbeOutcome{probe_failure_object(probe_error_kind(error), error.to_string(), elapsed), false};
  }
  // The double dereference goes through the guard's layer and then the read's layer to the byte
  // count, which is reported as text, "2" for one register.
  co_return ProbeOutcome{nlohmann::json{{"detail", holding ? "TCP connect + read 1 holding register succeeded"
                                                           : "TCP connect + read 1 input register succeeded"},
                                        {"elapsed_ms", elapsed},
                                        {"endpoint", ctx.shown()},
                                        {"ok", true},
                                        {"protocol", ctx.protocol},
                                        {"register", ctx.register_},
                                        {"sample_bytes", std::to_string(**outcome)}},
                         true};
}

}  // namespace brenvo::mgmt::devices
