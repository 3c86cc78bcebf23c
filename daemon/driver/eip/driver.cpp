// EtherNet/IP driver: tag carriers and paths, one Read Tag or Write Tag per point, and writes typed
// by the tag's own type as the device reports it.
#include "daemon/driver/eip/driver.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/text/trim.hpp"

namespace brenvo::driver::eip {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::unexpected<DaemonError> protocol_error(std::string message) {
  return std::unexpected(DaemonError::protocol(std::move(message)));
}

// A write refused before anything was written: the request's fault, not the connection's.
std::unexpected<DaemonError> write_refused(const std::string& tag, std::string_view why) {
  return std::unexpected(DaemonError::config(fmt::format("eip: write to tag {} refused: {}", tag, why)));
}

// A time-out is named by the driver operation that ran out; everything else by the client.
DaemonError operation_error(const ClientError& error, std::string_view operation) {
  if (error.kind == FailureKind::timeout) {
    return DaemonError::network(fmt::format("eip: {} timed out", operation));
  }
  return map_client_error(error);
}

// A status of the tag's own service speaks by its table; one of the route (a failed Unconnected
// Send) for the controller behind it, and of a write as the table says; any other failure leaves
// the connection in doubt.
Answer answer_of(const ClientError& error) {
  if (error.of_tag) return status_answer(error.general, error.extended);
  if (error.general != 0) return {Fault::device, status_answer(error.general, error.extended).write};
  return {Fault::transport};
}

Fault answer_fault(const ClientError& error) { return answer_of(error).fault; }

// Marks the driver's own refusals of a tag apart from the device's statuses (general << 16 | extended).
constexpr std::uint32_t kOwnRefusal = 0x80000000;

// Why a tag of this type (and structure handle) is no one value of an atomic type (a structure such
// as a timer, a string or a user type, a type this driver does not know); none for an atomic type.
std::optional<std::string> not_atomic(std::uint16_t type, std::uint16_t structure_handle) {
  if (type == cip_type::kStructure) {
    return fmt::format("it is a structure (handle 0x{:04X})", structure_handle);
  }
  if (cip_type_size(type) == 0) return fmt::format("its CIP type {} is not an atomic type", cip_type_name(type));
  return std::nullopt;
}

std::optional<std::string> not_atomic(const TagReading& tag) { return not_atomic(tag.type, tag.structure_handle); }

}  // namespace

std::optional<codec::DataType> value_type(std::uint16_t type) {
  using codec::DataType;
  switch (type) {
    case cip_type::kBool: return DataType::Bool;
    case cip_type::kSint: return DataType::Int8;
    case cip_type::kInt: return DataType::Int16;
    case cip_type::kDint: return DataType::Int32;
    case cip_type::kLint: return DataType::Int64;
    case cip_type::kUsint:
    case cip_type::kByte: return DataType::Uint8;
    case cip_type::kUint:
    case cip_type::kWord: return DataType::Uint16;
    case cip_type::kUdint:
    case cip_type::kDword: return DataType::Uint32;
    case cip_type::kUlint:
    case cip_type::kLword: return DataType::Uint64;
    case cip_type::kReal: return DataType::Float32;
    case cip_type::kLreal: return DataType::Float64;
    default: return std::nullopt;
  }
}

Result<PointAddress> check_tag(std::string_view text) {
  const std::string_view tag = text::trim(text);
  if (tag.empty()) return protocol_error("eip: empty tag name is not a valid point address");
  PointAddress address;
  address.area = U'E';
  address.tag = std::string(tag);
  return address;
}

Result<std::vector<std::uint8_t>> tag_from_address(const PointAddress& address) {
  if (!address.tag) return protocol_error("eip: point address has no tag name (expected an EIP tag)");
  auto path = parse_tag_path(*address.tag);
  if (!path) return protocol_error(fmt::format("eip: invalid tag {}: {}", *address.tag, path.error()));
  return std::move(*path);
}

DaemonError map_client_error(const ClientError& error) {
  if (error.kind == FailureKind::protocol) {
    return DaemonError::protocol(fmt::format("eip protocol ({}): {}", error.category, error.text));
  }
  return DaemonError::network(fmt::format("eip io ({}): {}", error.category, error.text));
}

EipDriver::EipDriver(tcp::endpoint endpoint, std::chrono::milliseconds timeout,
                     std::shared_ptr<SessionClosings> closings)
    : timeout_(timeout), endpoint_(endpoint), closings_(std::move(closings)) {}

asio::awaitable<Result<void>> EipDriver::connect() {
  if (endpoint_.address().is_v6()) {
    co_return std::unexpected(DaemonError::config(
        "eip: EtherNet/IP (CIP) requires an IPv4 endpoint (the CIP client addresses controllers "
        "by IPv4 socket addresses only)"));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A client held before ends its session first (within its time-out): a controller keeps a
  // session it was never told about in its table, and a table that fills refuses everyone.
  if (client_) {
    Client held = std::move(*client_);
    client_.reset();
    ClientResult<> closed = co_await held.close();
    (void)closed;  // the connection is closed either way; the new client does not depend on it
  }
  client_.emplace(executor, endpoint_, ClientOptions{.timeout = timeout_, .closings = closings_});
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<ReadResult>>> EipDriver::read(std::vector<ReadPoint> points) {
  if (client_ && !points.empty()) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    if (const asio::any_io_executor home = client_->executor(); home != caller) {
      // The client was made on another strand (by a connect outside the device's own task): the
      // whole poll moves there once, rather than each request hopping there and back.
      co_return co_await asio::co_spawn(home, read_points(std::move(points)), asio::use_awaitable);
    }
  }
  co_return co_await read_points(std::move(points));
}

asio::awaitable<Result<std::vector<ReadResult>>> EipDriver::read_points(std::vector<ReadPoint> points) {
  std::vector<ReadResult> results;
  if (points.empty()) co_return results;
  if (!client_) co_return protocol_error("eip: read on disconnected driver (call connect first)");
  results.reserve(points.size());
  for (const ReadPoint& point : points) {
    Result<std::vector<std::uint8_t>> path = tag_from_address(point.address);
    if (!path) co_return std::unexpected(std::move(path.error()));
    ClientResult<TagReading> reading = co_await client_->read_tag(*path, *point.address.tag);
    if (!reading) {
      const Fault fault = answer_fault(reading.error());
      if (fault != Fault::point) co_return std::unexpected(answered(fault, operation_error(reading.error(), "read")));
    }
    ReadResult& result = results.emplace_back();
    result.address = point.address;
    if (!reading) {
      result.refusal = map_client_error(reading.error()).message();
      result.refusal_code = std::uint32_t{reading.error().general} << 16 | reading.error().extended;
      continue;
    }
    // Its first bytes read as the point's type would be a number the controller never held.
    if (std::optional<std::string> why = not_atomic(*reading)) {
      result.refusal = fmt::format("eip: tag {} is not read: {}; read its members ({}.<member>)", *point.address.tag,
                                   *why, *point.address.tag);
      result.refusal_code = kOwnRefusal | reading->type;
      continue;
    }
    result.data = std::move(reading->data);
    result.type = value_type(reading->type);
  }
  co_return results;
}

// A tag's type (and structure handle) as a batch's check read it.
struct EipDriver::KeptTypes final : WriteTypes {
  struct Known {
    std::uint16_t type = 0;
    std::uint16_t structure_handle = 0;
  };
  std::unordered_map<std::string, Known> tags;
};

asio::awaitable<Result<EipDriver::PreparedWrite>> EipDriver::prepare_write(const WritePoint& point,
                                                                            WriteTypesBox* types) {
  Result<std::vector<std::uint8_t>> path = tag_from_address(point.address);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::string& tag = *point.address.tag;
  // The type decides how the device stores the bytes: a value sent as another type is refused
  // by the device or, worse, stored as a bit pattern of the wrong type.
  std::optional<KeptTypes::Known> known;
  if (const KeptTypes* kept = types != nullptr ? write_types_on<KeptTypes>(*types, client_->session_id()) : nullptr) {
    if (const auto found = kept->tags.find(tag); found != kept->tags.end()) known = found->second;
  }
  if (!known) {
    ClientResult<TagReading> current = co_await client_->read_tag(*path, tag);
    if (!current) {
      co_return std::unexpected(answered(answer_fault(current.error()), operation_error(current.error(), "write")));
    }
    known = KeptTypes::Known{current->type, current->structure_handle};
    // Kept for the session that answered: the read opens one where none was open.
    if (types != nullptr) kept_write_types<KeptTypes>(*types, client_->session_id()).tags.insert_or_assign(tag, *known);
  }
  if (std::optional<std::string> why = not_atomic(known->type, known->structure_handle)) {
    co_return write_refused(tag, fmt::format("{}; write its members", *why));
  }
  const std::size_t size = cip_type_size(known->type);
  std::vector<std::uint8_t> value = point.value;
  if (point.device_typed) {
    // The tag's own type decides, by value, in the order the point is read in.
    std::expected<std::vector<std::uint8_t>, std::string> typed =
        std::unexpected(fmt::format("its CIP type {} is no number", cip_type_name(known->type)));
    if (const std::optional<codec::DataType> type = value_type(known->type)) {
      typed = device_value_bytes(point, *type);
    }
    if (!typed) co_return write_refused(tag, typed.error());
    value = std::move(*typed);
  }
  if (value.size() != size) {
    co_return write_refused(tag, fmt::format("{} value bytes for type {}, which takes {}", value.size(),
                                             cip_type_name(known->type), size));
  }
  co_return PreparedWrite{std::move(*path), known->type, std::move(value)};
}

asio::awaitable<Result<void>> EipDriver::precheck_write(const WritePoint& point) {
  co_return co_await precheck_point(point, nullptr);
}

asio::awaitable<Result<void>> EipDriver::precheck_in_batch(const WritePoint& point, WriteTypesBox& types) {
  co_return co_await precheck_point(point, &types);
}

asio::awaitable<Result<void>> EipDriver::precheck_point(const WritePoint& point, WriteTypesBox* types) {
  if (!client_) co_return protocol_error("eip: write on disconnected driver (call connect first)");
  auto prepared = co_await prepare_write(point, types);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> EipDriver::write(std::vector<WritePoint> points) {
  co_return co_await write_points(std::move(points), nullptr);
}

asio::awaitable<Result<void>> EipDriver::write_in_batch(std::vector<WritePoint> points, WriteTypesBox& types) {
  co_return co_await write_points(std::move(points), &types);
}

asio::awaitable<Result<void>> EipDriver::write_points(std::vector<WritePoint> points, WriteTypesBox* types) {
  if (points.empty()) co_return Result<void>{};
  if (!client_) co_return protocol_error("eip: write on disconnected driver (call connect first)");
  for (const WritePoint& point : points) {
    auto prepared = co_await prepare_write(point, types);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    ClientResult<> written = co_await client_->write_tag(prepared->path, *point.address.tag, prepared->type,
                                                         prepared->value);
    if (!written) {
      DaemonError error = write_answered(answer_of(written.error()), operation_error(written.error(), "write"));
      co_return std::unexpected(written.error().sent ? DaemonError::unanswered(std::move(error)) : std::move(error));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> EipDriver::disconnect() {
  if (!client_) co_return Result<void>{};
  Client client = std::move(*client_);
  client_.reset();
  ClientResult<> closed = co_await client.close();
  if (closed) co_return Result<void>{};
  if (closed.error().kind == FailureKind::timeout) {
    co_return std::unexpected(DaemonError::network("eip: disconnect timed out"));
  }
  co_return std::unexpected(DaemonError::network(fmt::format("eip disconnect: {}", closed.error().text)));
}

Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  if (!request.address) {
    return fail(ErrorKind::ConfigError,
                fmt::format("eip: device {} has no socket address", request.device_id));
  }
  return std::make_unique<EipDriver>(*request.address, request.timeout, request.closings);
}

southbound::DriverBinding driver_binding() {
  const auto tag_path = [](const PointAddress& a) -> Result<void> {
    if (Result<std::vector<std::uint8_t>> path = tag_from_address(a); !path) {
      return std::unexpected(std::move(path.error()));
    }
    return {};
  };
  return {.create = create_driver,
          .read_address = {},
          .write_address = [](std::string_view address) { return check_tag(address).has_value(); },
          .check_read = [tag_path](const ReadPoint& p, const codec::DecodeSpec&) { return tag_path(p.address); },
          .check_write = [tag_path](const WritePoint& p) { return tag_path(p.address); }};
}

}  // namespace brenvo::driver::eip
