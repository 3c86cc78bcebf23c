// Modbus device driver: address checks, one transaction per point on the asynchronous client, and
// the reconnect-and-retry with back-off that a read on a lost or silent connection gets once.
#include "daemon/driver/modbus/driver.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/southbound/address.hpp"

namespace brenvo::driver::modbus {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint32_t kMaxNumber = southbound::PointAddressParser::kMaxModbusNumber;

std::string_view framing_word(Framing framing) { return framing == Framing::rtu ? "rtu" : "tcp"; }

bool is_area(const PointAddress& a, char c) { return a.area && *a.area == static_cast<char32_t>(c); }

std::unexpected<DaemonError> protocol_error(std::string message) {
  return std::unexpected(DaemonError::protocol(std::move(message)));
}

// Register words as the device sent them, high byte first.
void put_words(const std::vector<std::uint16_t>& words, std::vector<std::uint8_t>& data) {
  data.clear();
  for (const std::uint16_t w : words) {
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
}

// "40300": the register as its point names it.
std::string register_text(const PointAddress& a) {
  return fmt::format("{}{:04}", a.area ? static_cast<char>(*a.area) : '?', a.start);
}

// The exception, naming the register and what was asked of it (and the unit, for a gateway's).
std::string exception_text(std::uint8_t code, std::uint8_t unit, std::string_view verb, const PointAddress& a,
                           std::uint16_t count) {
  const std::string said = exception_words(code, unit);
  if (count == 0) return fmt::format("{} {} register {}", said, verb, register_text(a));
  return fmt::format("{} {} register {} ({} register{})", said, verb, register_text(a), count, count == 1 ? "" : "s");
}

// Runs one transaction on the client; writes give an empty word list.
asio::awaitable<ClientResult<std::vector<std::uint16_t>>> send(Client& client,
                                                               FunctionCode function,
                                                               std::uint16_t address,
                                                               std::uint16_t operand,
                                                               std::uint16_t or_mask = 0) {
  ClientResult<std::vector<std::uint16_t>> words;
  ClientResult<> done;
  switch (function) {
    case FunctionCode::read_holding_registers:
      words = co_await client.read_holding_registers(address, operand);
      co_return std::move(words);
    case FunctionCode::read_input_registers:
      words = co_await client.read_input_registers(address, operand);
      co_return std::move(words);
    case FunctionCode::write_single_coil:
      done = co_await client.write_single_coil(address, operand != 0);
      break;
    case FunctionCode::write_single_register:
      done = co_await client.write_single_register(address, operand);
      break;
    case FunctionCode::mask_write_register:
      done = co_await client.mask_write_register(address, operand, or_mask);
      break;
    default:
      throw std::logic_error("modbus driver: unsupported function");
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::vector<std::uint16_t>{};
}

}  // namespace

void backoff_step(ReconnectBackoff& backoff) {
  using Rep = std::chrono::milliseconds::rep;
  const Rep current = backoff.current.count();
  const Rep factor = static_cast<Rep>(backoff.factor);
  if (factor != 0 && current > std::numeric_limits<Rep>::max() / factor) {
    backoff.current = backoff.maximum;
    return;
  }
  backoff.current = std::min(std::chrono::milliseconds(current * factor), backoff.maximum);
}

Answer exception_answer(std::uint8_t code) {
  switch (code) {
    case 0x01:  // IllegalFunction
    case 0x02:  // IllegalDataAddress
    case 0x03:  // IllegalDataValue
      return {Fault::point};
    case 0x04:  // ServerDeviceFailure: it failed while performing the action, which may be done in part
      return {Fault::device, WriteOutcome::unknown};
    case 0x05:  // Acknowledge: the device took the request and carries it out; a read gets no value
      return {Fault::device, WriteOutcome::taken};
    case 0x0B:  // GatewayTargetDevice: the gateway passed the request on and its target never answered
      return {Fault::device, WriteOutcome::unknown};
    default:  // 6 busy, 0x0A gateway path (nothing passed on), codes of the device's own
      return {Fault::device};
  }
}

Fault exception_fault(std::uint8_t code) { return exception_answer(code).fault; }

std::string exception_words(std::uint8_t code, std::uint8_t unit) {
  // A gateway answers these for the unit id it was asked to pass the request on to: a unit it has
  // no path to, or one that never answered (a device asked as a unit id it is not).
  if (code == 0x0A || code == 0x0B) return fmt::format("modbus exception {} (unit id {})", exception_name(code), unit);
  return fmt::format("modbus exception {}", exception_name(code));
}

DaemonError map_client_error(const ClientError& error, std::uint8_t unit) {
  switch (error.kind) {
    case FailureKind::exception:
      return DaemonError::protocol(exception_words(error.exception_code, unit));
    case FailureKind::transport:
      return DaemonError::network(fmt::format("modbus transport error: {}", error.text));
    case FailureKind::timeout:
      return DaemonError::protocol("modbus request timeout after reconnect");
    case FailureKind::malformed:
    case FailureKind::invalid_request:
      break;
  }
  return DaemonError::protocol(fmt::format("modbus protocol error: {}", error.text));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

ModbusDriver::ModbusDriver(tcp::endpoint addr, Framing framing, std::uint8_t unit,
                           std::chrono::milliseconds timeout, ReconnectBackoff backoff,
                           std::size_t max_outstanding)
    : timeout_(timeout),
      addr_(addr),
      framing_(framing),
      unit_(unit),
      backoff_(backoff),
      max_outstanding_(framing == Framing::tcp
                           ? std::clamp<std::size_t>(max_outstanding, 1, max_outstanding_limit)
                           : 1) {}

asio::awaitable<Result<Client>> ModbusDriver::connect_transport() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientResult<Client> client = co_await Client::connect(
      executor, addr_, ClientOptions{.framing = framing_, .unit = unit_, .timeout = timeout_});
  if (client) co_return std::move(*client);
  if (client.error().kind == FailureKind::timeout) {
    co_return std::unexpected(DaemonError::network(
        fmt::format("modbus {} connect {} timed out after {}ms", framing_word(framing_),
                    endpoint_text(addr_), timeout_.count())));
  }
  co_return std::unexpected(DaemonError::network(fmt::format(
      "modbus {} connect {}: {}", framing_word(framing_), endpoint_text(addr_), client.error().text)));
}

void ModbusDriver::replace_client(Client fresh) {
  if (client_) (void)client_->close();
  client_.emplace(std::move(fresh));
}

asio::awaitable<Result<void>> ModbusDriver::connect() {
  Result<Client> fresh = co_await connect_transport();
  if (!fresh) {
    backoff_step(backoff_);
    co_return std::unexpected(std::move(fresh.error()));
  }
  replace_client(std::move(*fresh));
  backoff_.current = backoff_.initial;
  co_return Result<void>{};
}

namespace {

ModbusDriver::Failed failed(const ClientError& error, std::uint8_t unit) {
  return {map_client_error(error, unit),
          error.kind == FailureKind::exception ? error.exception_code : std::uint8_t{0}};
}

}  // namespace

asio::awaitable<Result<void>> ModbusDriver::ensure_client() {
  // A client whose connection was closed (a failed exchange, a reconnect that failed, or a request
  // abandoned by its caller mid-exchange) cannot carry a request. Sending on it would only reach
  // the reconnect pause, which a caller with a time limit shorter than the pause never gets past:
  // it is forgotten, and this request connects afresh.
  if (client_ && !client_->is_open()) client_.reset();
  if (client_) co_return Result<void>{};
  Result<void> connected = co_await connect();
  co_return connected;
}

asio::awaitable<ModbusDriver::Words> ModbusDriver::request(Operation op) {
  Result<void> ready = co_await ensure_client();
  if (!ready) co_return std::unexpected(Failed{std::move(ready.error())});
  ClientResult<std::vector<std::uint16_t>> outcome =
      co_await send(*client_, op.function, op.address, op.operand);
  if (outcome) co_return std::move(*outcome);
  const FailureKind kind = outcome.error().kind;
  if (kind != FailureKind::transport && kind != FailureKind::timeout) {
    co_return std::unexpected(failed(outcome.error(), unit_));
  }
  Words retried = co_await reconnect_and_retry(op);
  co_return retried;
}

asio::awaitable<ModbusDriver::Words> ModbusDriver::reconnect_and_retry(Operation op) {
  const std::chrono::milliseconds pause = backoff_.current;
  backoff_step(backoff_);
  co_await async::sleep_for(pause);
  // Not connect(): a reconnect that works must not reset the back-off of a flapping device.
  Result<Client> fresh = co_await connect_transport();
  if (!fresh) {
    backoff_step(backoff_);
    co_return std::unexpected(Failed{std::move(fresh.error())});
  }
  replace_client(std::move(*fresh));
  ClientResult<std::vector<std::uint16_t>> outcome =
      co_await send(*client_, op.function, op.address, op.operand);
  if (outcome) co_return std::move(*outcome);
  backoff_step(backoff_);
  // A device that never answers a unit id it is not (a gateway's wrong slave) looks like one that
  // is down: the time-out names the unit id asked.
  if (outcome.error().kind == FailureKind::timeout) {
    co_return std::unexpected(Failed{
        DaemonError::protocol(fmt::format("modbus request timeout after reconnect (unit id {})", unit_))});
  }
  co_return std::unexpected(failed(outcome.error(), unit_));
}

Result<ModbusDriver::Operation> ModbusDriver::read_operation(const ReadPoint& point) {
  const PointAddress& a = point.address;
  const bool holding = is_area(a, '4');
  if (!holding && !is_area(a, '3')) {
    return protocol_error(fmt::format(
        "modbus read requires 4xxxx/3xxxx register address, got {}", debug_text(a)));
  }
  if (a.bit) return protocol_error("modbus register read does not support bit access");
  if (a.start == 0) return protocol_error("modbus register number must be >= 1");
  if (a.start > kMaxNumber) {
    return protocol_error(fmt::format("modbus register {} out of range", a.start));
  }
  if (point.count < 1 || point.count > max_read_registers) {
    return protocol_error(fmt::format("modbus read count {} out of range 1..=125", point.count));
  }
  return Operation{holding ? FunctionCode::read_holding_registers
                           : FunctionCode::read_input_registers,
                   static_cast<std::uint16_t>(a.start - 1), static_cast<std::uint16_t>(point.count)};
}

asio::awaitable<Result<std::vector<ReadResult>>> ModbusDriver::read(std::vector<ReadPoint> points) {
  std::vector<ReadResult> results;
  Result<void> done = co_await read_into(points, results);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return results;
}

void ModbusDriver::prepare_batch(std::span<const ReadPoint> points, std::size_t from,
                                 std::size_t to, std::vector<ReadResult>& out) {
  batch_.resize(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const Result<Operation> op = read_operation(points[i]);
    PipelinedRead& read = batch_[i - from];
    read.function = op->function;
    read.address = op->address;
    read.quantity = op->operand;
    read.out = &out[i].data;
    out[i].address = points[i].address;
  }
}

namespace {

// A result element of an earlier poll made new for this one.
void reset_result(ReadResult& result, const PointAddress& address) {
  result.address = address;
  result.type.reset();
  result.address_type.reset();
  result.refusal.reset();
  result.refusal_code = 0;
  result.uncertain = false;
}

}  // namespace

asio::awaitable<Result<void>> ModbusDriver::read_into(std::span<const ReadPoint> points,
                                                      std::vector<ReadResult>& out) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  if (client_ && client_->is_open() && client_->executor() != caller) {
    // The connection was made on another strand (by a poll made outside the device's own task):
    // the whole poll moves there once, rather than each request hopping there and back.
    co_return co_await asio::co_spawn(client_->executor(), read_points(points, out), asio::use_awaitable);
  }
  co_return co_await read_points(points, out);
}

asio::awaitable<Result<void>> ModbusDriver::read_points(std::span<const ReadPoint> points,
                                                        std::vector<ReadResult>& out) {
  out.resize(points.size());
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  // The device's exception for one point is that point's refusal; one for the device fails the read
  // on a connection that stays, and any other failure fails it.
  const auto settle = [&](std::size_t at, const Failed& failure) -> std::optional<DaemonError> {
    const PointAddress& a = points[at].address;
    const auto count = static_cast<std::uint16_t>(points[at].count);
    if (failure.exception == 0) return failure.error;
    std::string text = exception_text(failure.exception, unit_, "reading", a, count);
    if (exception_fault(failure.exception) == Fault::device) {
      return answered(Fault::device, DaemonError::protocol(std::move(text)));
    }
    out[at].data.clear();
    out[at].refusal = std::move(text);
    out[at].refusal_code = failure.exception;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    Result<Operation> op = read_operation(points[i]);
    if (!op) co_return std::unexpected(std::move(op.error()));
    ReadResult& result = out[i];
    reset_result(result, points[i].address);
    if (max_outstanding_ > 1 && client_ && client_->is_open() && client_->executor() == caller) {
      // Up to the first point refused before traffic, which then fails the read as it would
      // have after the points before it were read.
      std::size_t end = i + 1;
      while (end < points.size() && read_operation(points[end])) {
        reset_result(out[end], points[end].address);
        ++end;
      }
      prepare_batch(points, i, end, out);
      const std::size_t settled = co_await client_->read_registers_pipelined_here(
          std::span<PipelinedRead>(batch_), max_outstanding_);
      // In point order, as one read at a time would have met them: the first failure of the
      // exchange decides. A read that lost the connection gets the reconnect-and-retry a single
      // read gets, and the points after it go on from there.
      std::size_t done = settled;
      for (std::size_t k = 0; k < settled; ++k) {
        if (batch_[k].outcome) continue;
        const ClientError& error = batch_[k].outcome.error();
        if (error.kind != FailureKind::transport && error.kind != FailureKind::timeout) {
          if (auto fatal = settle(i + k, failed(error, unit_))) co_return std::unexpected(std::move(*fatal));
          continue;
        }
        const Operation lost{batch_[k].function, batch_[k].address, batch_[k].quantity};
        Words retried = co_await reconnect_and_retry(lost);
        if (retried) {
          put_words(*retried, out[i + k].data);
        } else if (auto fatal = settle(i + k, retried.error())) {
          co_return std::unexpected(std::move(*fatal));
        }
        done = k + 1;
        break;
      }
      i += done - 1;
      continue;
    }
    // The steady path: a warm connection on this coroutine's own executor is read straight into
    // the result. Anything else (first use, a closed connection, another executor) goes the way
    // of every request, with its connect and its reconnect-and-retry.
    Words words;
    if (client_ && client_->is_open() && client_->executor() == caller) {
      ClientResult<> got =
          co_await client_->read_registers_here(op->function, op->address, op->operand, result.data);
      if (got) continue;
      const FailureKind kind = got.error().kind;
      if (kind != FailureKind::transport && kind != FailureKind::timeout) {
        if (auto fatal = settle(i, failed(got.error(), unit_))) co_return std::unexpected(std::move(*fatal));
        continue;
      }
      words = co_await reconnect_and_retry(*op);
    } else {
      words = co_await request(*op);
    }
    if (words) {
      put_words(*words, result.data);
    } else if (auto fatal = settle(i, words.error())) {
      co_return std::unexpected(std::move(*fatal));
    }
  }
  co_return Result<void>{};
}

Result<ModbusDriver::Operation> ModbusDriver::write_operation(const WritePoint& point) {
  const PointAddress& a = point.address;
  if (is_area(a, '0')) {
    if (a.start == 0) return protocol_error("modbus coil number must be >= 1");
    if (a.start > kMaxNumber) return protocol_error(fmt::format("modbus coil {} out of range", a.start));
    if (point.value.size() != 1) {
      return protocol_error(fmt::format("modbus coil write requires exactly 1 byte (0x00/0xFF), got {} bytes",
                                        point.value.size()));
    }
    return Operation{FunctionCode::write_single_coil, static_cast<std::uint16_t>(a.start - 1),
                     static_cast<std::uint16_t>(point.value[0] != 0 ? 1 : 0)};
  }
  if (is_area(a, '4')) {
    if (a.start == 0) return protocol_error("modbus register number must be >= 1");
    if (a.start > kMaxNumber) return protocol_error(fmt::format("modbus register {} out of range", a.start));
    const auto number = static_cast<std::uint16_t>(a.start - 1);
    if (a.bit) return protocol_error("modbus register write does not support bit access");
    // The part of the register its point reads, written alone so that the rest of the register
    // keeps what the device holds.
    if (point.part) {
      if (point.value.size() != 1) {
        return protocol_error(fmt::format("modbus write of part of a register requires exactly 1 byte, got {} bytes",
                                          point.value.size()));
      }
      const codec::WordPart& part = *point.part;
      return Operation{FunctionCode::mask_write_register, number, static_cast<std::uint16_t>(~part.mask),
                       static_cast<std::uint16_t>((point.value[0] << part.shift) & part.mask)};
    }
    if (point.value.size() != 2) {
      return protocol_error(fmt::format("modbus write requires exactly 2 bytes (one register), got {} bytes",
                                        point.value.size()));
    }
    return Operation{FunctionCode::write_single_register, number,
                     static_cast<std::uint16_t>(point.value[0] << 8 | point.value[1])};
  }
  return protocol_error(fmt::format("modbus writes only holding registers (4xxxx) and coils (0xxxx), got {}",
                                    register_text(a)));
}

Result<void> ModbusDriver::check_write(const WritePoint& point) {
  if (Result<Operation> op = write_operation(point); !op) return std::unexpected(std::move(op.error()));
  return {};
}

Result<void> ModbusDriver::check_read(const ReadPoint& point) {
  if (Result<Operation> op = read_operation(point); !op) return std::unexpected(std::move(op.error()));
  return {};
}

asio::awaitable<ModbusDriver::Held> ModbusDriver::look_for_end() {
  using Clock = std::chrono::steady_clock;
  const bool fresh = client_->untried();
  const bool kept = !fresh && kept_ == client_->connected_at();
  Clock::time_point until{};
  if (fresh) {
    until = client_->connected_at() + client_->connect_time() + new_connection_wait();
  } else if (!kept) {
    until = client_->answered_at() + new_connection_wait();
  }
  bool ended = false;
  const Clock::time_point now = Clock::now();
  if (until > now) {
    ended = co_await client_->ended_within(until - now);
  } else if (client_->peer_ended()) {
    (void)client_->close();
    ended = true;
  }
  if (ended) co_return fresh ? Held::ended_new : Held::ended_used;
  if (!fresh) kept_ = client_->connected_at();
  co_return Held::kept;
}

asio::awaitable<Result<void>> ModbusDriver::ready_to_send(const PointAddress& at) {
  Result<void> ready = co_await ensure_client();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  Held held = co_await look_for_end();
  // The device ended a connection after it served (it ends each after its answer, or it
  // restarted): the request goes on a new one.
  if (held == Held::ended_used) {
    ready = co_await ensure_client();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    held = co_await look_for_end();
  }
  if (held != Held::kept) {
    co_return std::unexpected(
        DaemonError::network(fmt::format("modbus writing register {}: {}", register_text(at), kEndedBeforeRequest)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ModbusDriver::precheck_write(const WritePoint& point) {
  if (Result<Operation> op = write_operation(point); !op) co_return std::unexpected(std::move(op.error()));
  co_return co_await ready_to_send(point.address);
}

// Writes get no reconnect-and-retry: a write whose answer never came may have been carried out,
// and sending it again could do it twice.
asio::awaitable<Result<void>> ModbusDriver::write(std::vector<WritePoint> points) {
  for (const WritePoint& point : points) {
    Result<Operation> op = write_operation(point);
    if (!op) co_return std::unexpected(std::move(op.error()));
    Result<void> ready = co_await ready_to_send(point.address);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    ClientResult<std::vector<std::uint16_t>> done =
        co_await send(*client_, op->function, op->address, op->operand, op->or_mask);
    if (done) continue;
    const ClientError& e = done.error();
    if (e.kind == FailureKind::exception) {
      const Answer answer = exception_answer(e.exception_code);
      if (answer.write == WriteOutcome::taken) continue;
      co_return std::unexpected(write_answered(
          answer, DaemonError::protocol(exception_text(e.exception_code, unit_, "writing", point.address, 0))));
    }
    std::string text = fmt::format("modbus writing register {}: {}", register_text(point.address), e.text);
    DaemonError error = e.kind == FailureKind::malformed ? DaemonError::protocol(std::move(text))
                                                         : DaemonError::network(std::move(text));
    co_return std::unexpected(e.sent ? DaemonError::unanswered(std::move(error)) : std::move(error));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ModbusDriver::disconnect() {
  if (!client_) co_return Result<void>{};
  Client client = std::move(*client_);
  client_.reset();
  ClientResult<> closed = client.close();
  if (!closed) {
    co_return std::unexpected(
        DaemonError::network(fmt::format("modbus disconnect: {}", closed.error().text)));
  }
  co_return Result<void>{};
}

Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  Framing framing = Framing::tcp;
  if (request.protocol == "modbus-rtu") {
    framing = Framing::rtu;
  } else if (request.protocol != "modbus-tcp") {
    return fail(ErrorKind::ConfigError,
                fmt::format("modbus: device {} protocol {} is neither modbus-tcp nor modbus-rtu",
                            request.device_id, request.protocol));
  }
  if (!request.address) {
    return fail(ErrorKind::ConfigError,
                fmt::format("modbus: device {} has no socket address", request.device_id));
  }
  return std::make_unique<ModbusDriver>(*request.address, framing, request.modbus_unit,
                                        request.timeout, request.backoff,
                                        request.modbus_max_outstanding);
}

southbound::DriverBinding driver_binding() {
  return {.create = create_driver,
          .read_address = {},
          .write_address = {},
          .check_read = [](const ReadPoint& p, const codec::DecodeSpec&) { return ModbusDriver::check_read(p); },
          .check_write = &ModbusDriver::check_write};
}

}  // namespace brenvo::driver::modbus
