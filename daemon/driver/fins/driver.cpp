// FINS device driver: carrier checks, one Memory Area command per point on the UDP client.
#include "daemon/driver/fins/driver.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/driver/fins/address.hpp"

namespace brenvo::driver::fins {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// One planned command: the area code, the items and, for a write, its data.
struct Item {
  Area area = Area::dm;
  std::uint8_t area_code = 0;
  std::uint16_t word = 0;
  std::uint8_t bit = 0;
  std::uint16_t count = 1;
  bool bits = false;
  std::vector<std::uint8_t> data;
};

Result<Item> plan_item(const PointAddress& carrier) {
  auto address = from_point_address(carrier);
  if (!address) return std::unexpected(std::move(address.error()));
  Item item;
  item.area = address->area;
  item.word = address->word;
  if (!address->bit) {
    item.area_code = word_area_code(address->area);
    return item;
  }
  const auto code = bit_area_code(address->area);
  if (!code) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("fins driver: {} area does not support bit access for {}",
                            area_name(address->area), debug_text(carrier)));
  }
  item.area_code = *code;
  item.bit = *address->bit;
  item.bits = true;
  return item;
}

// Words beyond the end of the area would wrap to its start in the command.
Result<void> check_span(const Item& item) {
  if (!item.bits && std::uint32_t{item.word} + item.count > 0x10000) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("fins: {} words from {}{} pass word 65535, the last a command addresses", item.count,
                            area_name(item.area), item.word));
  }
  return {};
}

// The command of a read point, or its refusal before any traffic.
Result<Item> read_item(const ReadPoint& point) {
  auto item = plan_item(point.address);
  if (!item) return item;
  // A word point reads the words its value needs (a count of 0 reads one); a bit point one bit.
  if (!item->bits) {
    if (point.count > max_words) {
      return fail(ErrorKind::ProtocolError, fmt::format("fins read count {} out of range 1..={} for {}", point.count,
                                                        max_words, debug_text(point.address)));
    }
    item->count = static_cast<std::uint16_t>(std::max<std::uint32_t>(point.count, 1));
  }
  if (auto ok = check_span(*item); !ok) return std::unexpected(ok.error());
  return item;
}

// The command of a write point, or its refusal before any traffic.
Result<Item> write_item(const WritePoint& point) {
  auto item = plan_item(point.address);
  if (!item) return item;
  const std::size_t size = point.value.size();
  // The address as an operator writes it: DM100, CIO0.5.
  const std::string at = item->bits ? fmt::format("{}{}.{}", area_name(item->area), item->word, item->bit)
                                    : fmt::format("{}{}", area_name(item->area), item->word);
  if (item->bits) {
    if (size < 1 || size > 2) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("fins bit write requires 1 or 2 bytes (0x00/0x01), got {} for {}", size, at));
    }
    const bool on = point.value[0] != 0 || (size == 2 && point.value[1] != 0);
    item->data = {static_cast<std::uint8_t>(on ? 1 : 0)};
  } else {
    // A 32- or 64-bit value arrives as its words, high word first as encoded.
    if (size == 0 || size % 2 != 0 || size / 2 > max_words) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("fins word write requires whole words (2 bytes each, at most {}), got {} for {}",
                              max_words, size, at));
    }
    item->count = static_cast<std::uint16_t>(size / 2);
    item->data = point.value;
  }
  if (auto ok = check_span(*item); !ok) return std::unexpected(ok.error());
  return item;
}

}  // namespace

Answer end_code_answer(std::uint16_t end_code) {
  const std::uint16_t code = masked_end_code(end_code);
  switch (code >> 8) {
    case 0x10:  // command format (its length, its elements)
    case 0x11:  // parameters: an address beyond the area, no such area
    case 0x20:  // the area cannot be read (protected, no table)
    case 0x21:  // the area cannot be written (read-only, protected)
      return {Fault::point};
    default:  // routing, the unit or CPU, the controller's mode, access rights, an aborted service
      break;
  }
  // The node that relayed the command never heard back from the remote node that was to carry it out.
  if (code == 0x0205) return {Fault::device, WriteOutcome::unknown};
  return {Fault::device};
}

Fault end_code_fault(std::uint16_t end_code) { return end_code_answer(end_code).fault; }

DaemonError map_client_error(const ClientError& error) {
  if (error.kind == FailureKind::timeout || error.kind == FailureKind::io) {
    return DaemonError::network(error.text);
  }
  return DaemonError::protocol(error.text);
}

FinsDriver::FinsDriver(udp::endpoint target, std::uint8_t source_node, std::uint8_t dest_node,
                       std::chrono::milliseconds timeout)
    : target_(target),
      options_{.dest = Node{0, dest_node, 0}, .source = Node{0, source_node, 0}, .timeout = timeout} {}

asio::awaitable<Result<void>> FinsDriver::ensure_client() {
  if (client_) co_return Result<void>{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientResult<Client> opened = Client::open(executor, target_, options_);
  if (!opened) co_return std::unexpected(map_client_error(opened.error()));
  client_.emplace(std::move(*opened));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> FinsDriver::connect() {
  client_.reset();
  co_return co_await ensure_client();
}

asio::awaitable<Result<std::vector<ReadResult>>> FinsDriver::read(std::vector<ReadPoint> points) {
  if (client_ && !points.empty()) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    if (const asio::any_io_executor home = client_->executor(); home != caller) {
      // The client was made on another strand (by a connect outside the device's own task): the
      // whole poll moves there once, rather than each command hopping there and back.
      co_return co_await asio::co_spawn(home, read_points(std::move(points)), asio::use_awaitable);
    }
  }
  co_return co_await read_points(std::move(points));
}

asio::awaitable<Result<std::vector<ReadResult>>> FinsDriver::read_points(std::vector<ReadPoint> points) {
  std::vector<ReadResult> results;
  if (points.empty()) co_return results;
  std::vector<Item> items;
  items.reserve(points.size());
  for (const ReadPoint& point : points) {
    auto item = read_item(point);
    if (!item) co_return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  Result<void> ready = co_await ensure_client();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  results.reserve(points.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    ClientResult<std::vector<std::uint8_t>> data =
        co_await client_->read(item.area_code, item.word, item.bit, item.count, item.bits);
    const bool answered_code = !data && data.error().kind == FailureKind::end_code;
    if (answered_code && end_code_fault(data.error().end_code) == Fault::device) {
      co_return std::unexpected(answered(Fault::device, map_client_error(data.error())));
    }
    if (!data && !answered_code) co_return std::unexpected(map_client_error(data.error()));
    ReadResult& result = results.emplace_back();
    if (answered_code) {
      result.refusal = data.error().text;
      result.refusal_code = masked_end_code(data.error().end_code);
    } else if (item.bits) {
      // One byte, as every driver hands a bit over: two would be a word, whose bit 0 a byte_order moves.
      result.data = {static_cast<std::uint8_t>((*data)[0] != 0 ? 1 : 0)};
    } else {
      result.data = std::move(*data);
    }
    result.address = points[i].address;
  }
  co_return results;
}

asio::awaitable<Result<void>> FinsDriver::write(std::vector<WritePoint> points) {
  if (points.empty()) co_return Result<void>{};
  std::vector<Item> items;
  items.reserve(points.size());
  for (const WritePoint& point : points) {
    auto item = write_item(point);
    if (!item) co_return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  Result<void> ready = co_await ensure_client();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  for (const Item& item : items) {
    ClientResult<> done = co_await client_->write(item.area_code, item.word, item.bit, item.count, item.data);
    if (!done && done.error().kind == FailureKind::end_code) {
      co_return std::unexpected(write_answered(end_code_answer(done.error().end_code), map_client_error(done.error())));
    }
    if (!done) {
      // A command sent and never answered, or answered unreadably, may have been carried out (a
      // socket error means the datagram was refused before it reached the controller).
      const FailureKind kind = done.error().kind;
      DaemonError error = map_client_error(done.error());
      if (kind == FailureKind::timeout || kind == FailureKind::invalid_response) {
        error = DaemonError::unanswered(std::move(error));
      }
      co_return std::unexpected(std::move(error));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> FinsDriver::disconnect() {
  client_.reset();
  co_return Result<void>{};
}

Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  if (!request.address) {
    return fail(ErrorKind::ConfigError,
                fmt::format("fins: device {} has no socket address", request.device_id));
  }
  const auto& address = *request.address;
  if (!address.address().is_v4()) {
    return fail(ErrorKind::ConfigError,
                fmt::format("southbound poll: device {} (fins) endpoint resolved to the IPv6 address "
                            "{}; FINS needs an IPv4 address (configure an IPv4 endpoint)",
                            request.device_id, address.address().to_string()));
  }
  const southbound::FinsSettings settings =
      request.plan != nullptr && request.plan->fins ? *request.plan->fins : southbound::FinsSettings{};
  return std::make_unique<FinsDriver>(udp::endpoint(address.address(), address.port()),
                                      settings.source_node, settings.dest_node);
}

southbound::DriverBinding driver_binding() {
  return {.create = create_driver,
          .read_address = read_address,
          .write_address = is_valid_address,
          .check_read = [](const ReadPoint& p, const codec::DecodeSpec&) -> Result<void> {
            if (Result<Item> item = read_item(p); !item) return std::unexpected(std::move(item.error()));
            return {};
          },
          .check_write = [](const WritePoint& p) -> Result<void> {
            if (Result<Item> item = write_item(p); !item) return std::unexpected(std::move(item.error()));
            return {};
          }};
}

}  // namespace brenvo::driver::fins
