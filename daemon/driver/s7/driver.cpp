// S7 device driver on the asynchronous session: address and value checks, then one exchange per
// request of the split read or write.
#include "daemon/driver/s7/driver.hpp"

#include <utility>

#include <fmt/format.h>

namespace brenvo::driver::s7 {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Turns points into S7 items, runs one read or write on a session and maps the outcome back to the
// points. Every point of a call is checked before a session is taken, so one bad point refuses the
// whole call without traffic. The session lives in session_ between operations; take_session moves
// it out, and read and write put it back only if it is still open. Items, values and results are
// matched to points by index, so their order must not change on the way. The binding's check
// callbacks use the same read_item and write_item as the operations, which keeps both verdicts
// alike.
char width_letter(TransportSize t) {
  switch (t) {
    case TransportSize::bit: return 'X';
    case TransportSize::byte: return 'B';
    case TransportSize::word: return 'W';
    case TransportSize::dword: return 'D';
  }
  return 'B';
}

// The item's address as the operator wrote it: DB1.DBX0.3, DB1.DBW2, I0.1, QW4, M10.0.
std::string item_text(const S7Item& item) {
  const bool bit = item.transport == TransportSize::bit;
  if (item.area == Area::data_block) {
    if (bit) return fmt::format("DB{}.DBX{}.{}", item.db, item.start, item.bit);
    return fmt::format("DB{}.DB{}{}", item.db, width_letter(item.transport), item.start);
  }
  const char area = item.area == Area::process_input ? 'I' : item.area == Area::process_output ? 'Q' : 'M';
  if (bit) return fmt::format("{}{}.{}", area, item.start, item.bit);
  return fmt::format("{}{}{}", area, width_letter(item.transport), item.start);
}

// The value must fill exactly one element of the item's width, for example 4 bytes for a dword.
// Bits are handled apart because their element size is also 1, and the size test alone would let a
// byte such as 0x02 through.
Result<void> check_value(const S7Item& item, const WritePoint& point) {
  const std::vector<std::uint8_t>& v = point.value;
  if (item.transport == TransportSize::bit) {
    if (v.size() != 1 || v[0] > 1) {
      return refuse(fmt::format("s7 bit write requires exactly 1 byte 0x00/0x01, got {} byte(s) [{}] for {}",
                                v.size(), fmt::join(v, ", "), item_text(item)));
    }
    return {};
  }
  const std::size_t need = element_size(item.transport);
  if (v.size() != need) {
    return refuse(fmt::format("s7 {} write requires exactly {} byte(s), got {} for {}",
                              transport_name(item.transport), need, v.size(), item_text(item)));
  }
  return {};
}

// The item of a read point, or the refusal made before any traffic.
Result<S7Item> read_item(const ReadPoint& p) {
  Result<S7Item> item = check_address(p.address);
  if (!item) return item;
  // check_address builds items with a count of 1, so a larger count would otherwise be dropped
  // without a word.
  if (p.count != 1) {
    return refuse(fmt::format(
        "s7 read requires count == 1 (one element per address: bit/byte/word/dword), got count {} for {}",
        p.count, debug_text(p)));
  }
  return item;
}

// The address comes first because the value can only be judged against the width found in it.
Result<S7Item> write_item(const WritePoint& p) {
  Result<S7Item> item = check_address(p.address);
  if (!item) return item;
  if (Result<void> ok = check_value(*item, p); !ok) return std::unexpected(std::move(ok.error()));
  return item;
}

}  // namespace

S7Driver::S7Driver(tcp::endpoint endpoint, std::chrono::milliseconds timeout, std::uint8_t rack_slot)
    : endpoint_(endpoint), timeout_(timeout), rack_slot_(rack_slot) {}

asio::awaitable<Result<void>> S7Driver::connect() {
  session_.reset();
  // The new session is opened into a local and stored only on success, so session_ stays empty
  // while the open is pending.
  Result<Session> fresh = co_await Session::open(endpoint_, rack_slot_, timeout_);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  session_.emplace(std::move(*fresh));
  co_return Result<void>{};
}

// The held session, or a new one. It is moved out of the driver for the operation: an operation
// abandoned midway takes it along (and closes it), so the next one starts a fresh session.
asio::awaitable<Result<Session>> S7Driver::take_session() {
  if (session_ && session_->is_open()) {
    Session s = std::move(*session_);
    // Moving out of an optional leaves it engaged; without the reset is_connected() would go on
    // reporting a session that is in use elsewhere.
    session_.reset();
    co_return s;
  }
  // A session that has closed is dropped before the new one opens, so a failed open leaves the
  // driver without one.
  session_.reset();
  co_return co_await Session::open(endpoint_, rack_slot_, timeout_);
}

asio::awaitable<Result<std::vector<ReadResult>>> S7Driver::read(std::vector<ReadPoint> points) {
  std::vector<S7Item> items;
  items.reserve(points.size());
  for (const ReadPoint& p : points) {
    Result<S7Item> item = read_item(p);
    if (!item) co_return std::unexpected(std::move(item.error()));
    items.push_back(*item);
  }
  // An empty list succeeds without opening a session.
  if (items.empty()) co_return std::vector<ReadResult>{};
  Result<Session> session = co_await take_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  Result<std::vector<ItemRead>> values = co_await session->read(items);
  // The session closes on anything that leaves the stream in doubt: a failure it survived was the
  // controller's answer, and the connection serves on.
  const bool in_step = session->is_open();
  // Put back before the outcome is looked at, so a request the controller refused does not cost
  // the connection.
  if (in_step) session_.emplace(std::move(*session));
  // Only a failure on a session still in step is marked as the device's answer; otherwise the
  // error goes up unmarked.
  if (!values && in_step) co_return std::unexpected(answered(Fault::device, std::move(values.error())));
  if (!values) co_return std::unexpected(std::move(values.error()));
  // The loop below indexes values by point, so the two sizes must agree first.
  if (values->size() != points.size()) {
    co_return refuse(fmt::format("s7 read returned {} samples for {} points", values->size(), points.size()));
  }
  std::vector<ReadResult> results;
  results.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    ReadResult& result = results.emplace_back();
    // The points are this coroutine's own copy, so their addresses can be moved into the results.
    result.address = std::move(points[i].address);
    // A data block or an offset the controller does not have is that point's answer.
    if ((*values)[i]) {
      result.data = std::move(*(*values)[i]);
    } else {
      result.refusal = std::move((*values)[i].error().text);
      result.refusal_code = (*values)[i].error().code;
    }
  }
  co_return results;
}

// Follows the same course as read, but the outcome is one for the whole call, not one for each
// point.
asio::awaitable<Result<void>> S7Driver::write(std::vector<WritePoint> points) {
  std::vector<S7Item> items;
  std::vector<Bytes> values;
  items.reserve(points.size());
  values.reserve(points.size());
  for (WritePoint& p : points) {
    Result<S7Item> item = write_item(p);
    if (!item) co_return std::unexpected(std::move(item.error()));
    items.push_back(*item);
    // Moved only after write_item has checked the value; values[i] has to stay the partner of
    // items[i].
    values.push_back(std::move(p.value));
  }
  if (items.empty()) co_return Result<void>{};
  Result<Session> session = co_await take_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  Result<void> written = co_await session->write(items, values);
  const bool in_step = session->is_open();
  if (in_step) session_.emplace(std::move(*session));
  if (!written && in_step) co_return std::unexpected(answered(Fault::device, std::move(written.error())));
  co_return written;
}

// Also succeeds when no session is held.
asio::awaitable<Result<void>> S7Driver::disconnect() {
  session_.reset();
  co_return Result<void>{};
}

// Fails only for want of an address. The driver it returns has not connected yet; the first read
// or write, or connect(), opens the session.
Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  if (!request.address) {
    return fail(ErrorKind::ConfigError, fmt::format("s7: device {} has no socket address", request.device_id));
  }
  return std::make_unique<S7Driver>(*request.address, request.timeout, request.s7_rack_slot);
}

// The checks need no driver object and no connection. They drop the item they build and pass on
// just the refusal, so a point can be judged long before it is used.
southbound::DriverBinding driver_binding() {
  return {.create = create_driver,
          .read_address = {},
          .write_address = {},
          .check_read = [](const ReadPoint& p, const codec::DecodeSpec&) -> Result<void> {
            if (Result<S7Item> item = read_item(p); !item) return std::unexpected(std::move(item.error()));
            return {};
          },
          .check_write = [](const WritePoint& p) -> Result<void> {
            if (Result<S7Item> item = write_item(p); !item) return std::unexpected(std::move(item.error()));
            return {};
          }};
}

}  // namespace brenvo::driver::s7
