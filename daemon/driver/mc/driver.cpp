// MC device driver on the MC client.
#include "daemon/driver/mc/driver.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"

namespace brenvo::driver::mc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::unexpected<DaemonError> refuse(std::string message) {
  return std::unexpected(DaemonError::protocol(std::move(message)));
}

// The value a bit point writes: one bit, on when any of its one or two bytes is non-zero (the
// control plane encodes a boolean as one byte, a register-sized 1 as two).
Result<bool> bit_value(const std::string& device, const std::vector<std::uint8_t>& value) {
  if (value.empty() || value.size() > 2) {
    return refuse(fmt::format("mc: bit write to {} takes one bit as 1 or 2 value bytes, got {} byte(s)",
                              device, value.size()));
  }
  for (const std::uint8_t b : value) {
    if (b != 0) return true;
  }
  return false;
}

Result<void> word_value(const std::string& device, const std::vector<std::uint8_t>& value) {
  if (value.empty() || value.size() % 2 != 0) {
    return refuse(fmt::format("mc: word write to {} needs whole words (2 bytes each), got {} byte(s)",
                              device, value.size()));
  }
  return {};
}

}  // namespace

Result<std::string> device_area(const PointAddress& a) {
  if (!a.area) return refuse("mc: point address has no device area (expected D/M/X/Y)");
  const char32_t area = *a.area;
  if (area != U'D' && area != U'M' && area != U'X' && area != U'Y') {
    return refuse(fmt::format("mc: unsupported device area {} (expected D/M/X/Y)", text::CharLiteral{area}));
  }
  if (a.start > mc_client::kMaxDeviceNumber) {
    return refuse(fmt::format("mc: {}{}: device number above 0xFFFFFF ({}), the last an MC frame addresses",
                              static_cast<char>(area), a.start, mc_client::kMaxDeviceNumber));
  }
  return fmt::format("{}{}", static_cast<char>(area), a.start);
}

Answer end_code_answer(std::uint16_t end_code) {
  switch (end_code) {
    case 0:  // an answer cut short: the points asked of it; it does not tell what became of a write
      return {Fault::point, WriteOutcome::unknown};
    case 0xC051:
    case 0xC052:
    case 0xC053:
    case 0xC054:  // more points than the device takes in one request from there
    case 0xC056:  // beyond the device's area
    case 0xC05B:  // a device the CPU cannot read or write
    case 0xC05C:
    case 0xC060:  // a request the device cannot take (bits of a word device)
    case 0x4030:
    case 0x4031:  // no such device, a number beyond its range
      return {Fault::point};
    default:  // a command it does not serve (0xC059), the CPU's state or mode, its own errors
      return {Fault::device};
  }
}

Fault end_code_fault(std::uint16_t end_code) { return end_code_answer(end_code).fault; }

DaemonError map_client_error(const mc_client::McError& error) {
  if (error.kind == mc_client::McError::Kind::Transport) {
    return DaemonError::network(fmt::format("mc io: {}", error.to_string()));
  }
  return DaemonError::protocol(fmt::format("mc protocol: {}", error.to_string()));
}

McDriver::McDriver(tcp::endpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(endpoint), timeout_(timeout) {}

asio::awaitable<Result<void>> McDriver::connect() {
  // The held connection goes first: a controller that takes one connection at a time refuses the
  // new one while the old is open.
  if (client_) {
    client_->disconnect();
    client_.reset();
  }
  mc_client::McResult<mc_client::Client> fresh = co_await mc_client::Client::connect(
      endpoint_, timeout_, mc_client::ClientOptions{.kv_mode = false, .reply_timeout = timeout_});
  if (!fresh) co_return std::unexpected(map_client_error(fresh.error()));
  client_.emplace(std::move(*fresh));
  co_return Result<void>{};
}

// The client is moved out of the driver for the whole operation and put back only after success:
// a failed or abandoned operation leaves the driver not connected, and the client closes with the
// operation's frame.
asio::awaitable<Result<std::vector<ReadResult>>> McDriver::read(std::vector<ReadPoint> points) {
  if (points.empty()) co_return std::vector<ReadResult>{};
  if (!client_) co_return refuse("mc: read on disconnected driver (call connect first)");
  mc_client::Client client = std::move(*client_);
  client_.reset();
  std::vector<ReadResult> results;
  results.reserve(points.size());
  for (ReadPoint& p : points) {
    Result<std::string> device = device_area(p.address);
    if (!device) co_return std::unexpected(std::move(device.error()));
    ReadResult& out = results.emplace_back();
    // The controller's answer marked abnormal, or cut short: its frame was read whole, so the
    // connection stays, and the end code's table tells whether it speaks for this point alone.
    std::optional<mc_client::McError> abnormal;
    if (p.address.bit) {
      mc_client::McResult<std::vector<bool>> bits = co_await client.read_bits(*device, p.count);
      if (!bits) {
        abnormal = std::move(bits.error());
      } else if (bits->size() < p.count) {
        out.refusal = fmt::format("mc protocol: {} bit(s) of {} answered for {} requested", bits->size(), *device,
                                  p.count);
      } else {
        out.data.reserve(p.count);
        for (std::uint32_t i = 0; i < p.count; ++i) out.data.push_back((*bits)[i] ? 1 : 0);
      }
    } else {
      mc_client::McResult<std::vector<std::uint8_t>> words = co_await client.read_u8s(*device, p.count);
      if (words) {
        out.data = std::move(*words);
      } else {
        abnormal = std::move(words.error());
      }
    }
    if (abnormal) {
      if (abnormal->kind != mc_client::McError::Kind::Device) co_return std::unexpected(map_client_error(*abnormal));
      if (end_code_fault(abnormal->end_code) == Fault::device) {
        client_.emplace(std::move(client));
        co_return std::unexpected(answered(Fault::device, map_client_error(*abnormal)));
      }
      out.refusal = map_client_error(*abnormal).message();
      out.refusal_code = abnormal->end_code;
    }
    out.address = std::move(p.address);
  }
  client_.emplace(std::move(client));
  co_return results;
}

asio::awaitable<Result<void>> McDriver::write(std::vector<WritePoint> points) {
  if (points.empty()) co_return Result<void>{};
  if (!client_) co_return refuse("mc: write on disconnected driver (call connect first)");
  mc_client::Client client = std::move(*client_);
  client_.reset();
  std::vector<std::string> devices;
  std::vector<bool> bits;
  devices.reserve(points.size());
  bits.reserve(points.size());
  for (const WritePoint& p : points) {
    Result<std::string> device = device_area(p.address);
    if (!device) co_return std::unexpected(std::move(device.error()));
    if (p.address.bit) {
      Result<bool> on = bit_value(*device, p.value);
      if (!on) co_return std::unexpected(std::move(on.error()));
      bits.push_back(*on);
    } else {
      if (Result<void> ok = word_value(*device, p.value); !ok) co_return std::unexpected(std::move(ok.error()));
      bits.push_back(false);
    }
    devices.push_back(std::move(*device));
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    Result<void> ready = co_await ready_to_send(client, devices[i]);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    mc_client::McResult<void> done;
    if (points[i].address.bit) {
      std::vector<bool> one{bits[i]};
      done = co_await client.write_bits(devices[i], std::move(one));
    } else {
      done = co_await client.write_u8s(devices[i], std::move(points[i].value));
    }
    if (!done && done.error().kind == mc_client::McError::Kind::Device) {
      // The controller refused it with a whole frame: the connection serves on.
      client_.emplace(std::move(client));
      co_return std::unexpected(write_answered(end_code_answer(done.error().end_code), map_client_error(done.error())));
    }
    if (!done) {
      DaemonError error = map_client_error(done.error());
      co_return std::unexpected(done.error().sent ? DaemonError::unanswered(std::move(error)) : std::move(error));
    }
  }
  client_.emplace(std::move(client));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> McDriver::ready_to_send(mc_client::Client& client, std::string_view device) {
  using Clock = std::chrono::steady_clock;
  for (int attempt = 0;; ++attempt) {
    const bool fresh = client.untried();
    Clock::time_point until{};
    if (fresh) {
      until = client.connected_at() + client.connect_time() + new_connection_wait();
    } else if (kept_ != client.connected_at()) {
      until = client.answered_at() + new_connection_wait();
    }
    bool ended = false;
    const Clock::time_point now = Clock::now();
    if (until > now) {
      ended = co_await client.ended_within(until - now);
    } else {
      ended = client.peer_ended();
    }
    if (!ended) {
      if (!fresh) kept_ = client.connected_at();
      co_return Result<void>{};
    }
    if (fresh || attempt > 0) {
      co_return std::unexpected(DaemonError::network(fmt::format("mc io: {}: {}", device, kEndedBeforeRequest)));
    }
    // The controller ended a connection after it served (it ends each after its answer, or it
    // restarted): the request goes on a new one.
    client.disconnect();
    mc_client::McResult<mc_client::Client> fresh_client = co_await mc_client::Client::connect(
        endpoint_, timeout_, mc_client::ClientOptions{.kv_mode = false, .reply_timeout = timeout_});
    if (!fresh_client) co_return std::unexpected(map_client_error(fresh_client.error()));
    client = std::move(*fresh_client);
  }
}

asio::awaitable<Result<void>> McDriver::precheck_write(const WritePoint& point) {
  Result<std::string> device = device_area(point.address);
  if (!device) co_return std::unexpected(std::move(device.error()));
  if (point.address.bit) {
    if (Result<bool> on = bit_value(*device, point.value); !on) co_return std::unexpected(std::move(on.error()));
  } else if (Result<void> ok = word_value(*device, point.value); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (!client_) co_return refuse("mc: write on disconnected driver (call connect first)");
  mc_client::Client client = std::move(*client_);
  client_.reset();
  Result<void> ready = co_await ready_to_send(client, *device);
  if (ready) client_.emplace(std::move(client));
  co_return ready;
}

asio::awaitable<Result<void>> McDriver::disconnect() {
  if (client_) client_->disconnect();
  client_.reset();
  co_return Result<void>{};
}

Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  if (!request.address) {
    return fail(ErrorKind::ConfigError, fmt::format("mc: device {} has no socket address", request.device_id));
  }
  return std::make_unique<McDriver>(*request.address, request.timeout);
}

southbound::DriverBinding driver_binding() {
  return {.create = create_driver,
          .read_address = {},
          .write_address = {},
          .check_read = [](const ReadPoint& p, const codec::DecodeSpec&) -> Result<void> {
            Result<std::string> device = device_area(p.address);
            if (!device) return std::unexpected(std::move(device.error()));
            if (std::uint64_t{p.address.start} + std::max<std::uint32_t>(p.count, 1) - 1 > mc_client::kMaxDeviceNumber) {
              return refuse(fmt::format("mc: {} point(s) from {}: device number above 0xFFFFFF ({}), the last an MC "
                                        "frame addresses",
                                        p.count, *device, mc_client::kMaxDeviceNumber));
            }
            return {};
          },
          .check_write = [](const WritePoint& p) -> Result<void> {
            Result<std::string> device = device_area(p.address);
            if (!device) return std::unexpected(std::move(device.error()));
            if (p.address.bit) {
              if (Result<bool> on = bit_value(*device, p.value); !on) return std::unexpected(std::move(on.error()));
              return {};
            }
            return word_value(*device, p.value);
          }};
}

}  // namespace brenvo::driver::mc
