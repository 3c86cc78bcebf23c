// ADS device driver: carrier checks, the symbol and memory exchanges, and the error mapping.
#include "daemon/driver/ads/driver.hpp"

#include <functional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"

namespace brenvo::driver::ads {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string_view kUnexpectedSourceText =
    "ADS 应答源地址与配置的目标 AMS NetID 不一致（设备身份不匹配）；请核对设备 custom 的 ams_net_id "
    "是否等于倍福 PLC 实际 AMS NetID （通常 = PLC 的 IP 地址 + .1.1，可在 TwinCAT 系统配置中查看）";

namespace {

std::span<const std::uint8_t> name_bytes(const std::string& name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

std::unexpected<ClientError> size_mismatch(std::string_view context, std::size_t got) {
  return std::unexpected(ClientError{FailureKind::reply, static_cast<std::uint32_t>(got),
                                     std::string(context), std::string(kLessData)});
}

// Releases a handle whose owner leaves without doing so itself: an exception (the abandoned
// poll's cancellation) unwinding the coroutine hands it to the client, which sends the release.
class HandleGuard {
public:
  HandleGuard(Client& client, std::uint32_t handle) : client_(&client), handle_(handle) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() {
    if (client_ != nullptr) client_->release_later(handle_);
  }
  // Released here; the guard has nothing left to do.
  void dismiss() { client_ = nullptr; }

private:
  Client* client_;
  std::uint32_t handle_;
};

Result<std::vector<Address>> convert(const auto& points) {
  std::vector<Address> out;
  out.reserve(points.size());
  for (const auto& point : points) {
    auto address = from_point_address(point.address);
    if (!address) return std::unexpected(std::move(address.error()));
    out.push_back(std::move(*address));
  }
  return out;
}

// Room for a symbol entry: its fixed part and name, type and comment texts of ordinary length.
constexpr std::uint32_t kSymbolEntryLength = 0xFFFF;

// The refusal code of a symbol that is no single value: apart from the controller's own codes.
constexpr std::uint32_t kCompoundRefusal = 0x80000000;

// A device's code speaks by its table, and a value shorter than asked for its point; a reply from
// elsewhere, an overflow or an I/O failure leaves the connection in doubt.
Fault request_fault(const ClientError& e) {
  if (e.kind == FailureKind::device) return error_fault(e.code);
  if (e.kind == FailureKind::reply && e.text == kLessData) return Fault::point;
  return Fault::transport;
}

// The write's own answer: a device code that tells nothing of what became of it reads as no
// answer at all (sent, possibly carried out).
ClientResult<> write_answer(ClientResult<> written) {
  if (!written && written.error().kind == FailureKind::device &&
      error_answer(written.error().code).write == WriteOutcome::unknown) {
    written.error().sent = true;
  }
  return written;
}

std::unexpected<DaemonError> write_refused(const Address& address, std::string_view why) {
  return std::unexpected(
      DaemonError::config(fmt::format("ads: write to {} refused: {}; the write was not sent", address_text(address), why)));
}

// The unsigned integer a value of `size` bytes is, where there is one.
std::optional<codec::DataType> unsigned_of_size(std::uint32_t size) {
  using codec::DataType;
  switch (size) {
    case 1: return DataType::Uint8;
    case 2: return DataType::Uint16;
    case 4: return DataType::Uint32;
    case 8: return DataType::Uint64;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<codec::DataType> value_type(std::string_view type_name, std::uint32_t size) {
  using codec::DataType;
  struct Entry {
    std::string_view name;
    DataType type;
  };
  static constexpr Entry kTypes[] = {
      {"BOOL", DataType::Bool},     {"BIT", DataType::Bool},      {"SINT", DataType::Int8},
      {"USINT", DataType::Uint8},   {"BYTE", DataType::Uint8},    {"INT", DataType::Int16},
      {"UINT", DataType::Uint16},   {"WORD", DataType::Uint16},   {"DINT", DataType::Int32},
      {"UDINT", DataType::Uint32},  {"DWORD", DataType::Uint32},  {"LINT", DataType::Int64},
      {"ULINT", DataType::Uint64},  {"LWORD", DataType::Uint64},  {"REAL", DataType::Float32},
      {"LREAL", DataType::Float64},
  };
  const std::string_view name = text::trim(type_name);
  for (const Entry& e : kTypes) {
    if (!text::eq_ignore_ascii_case(name, e.name)) continue;
    // A name whose width the value does not have is not that type.
    const std::size_t width = e.type == DataType::Bool ? 1 : codec::data_type_size(e.type);
    if (width == size) return e.type;
    break;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> entry_type_id(std::span<const std::uint8_t> entry) {
  constexpr std::size_t kTypeId = 16;
  if (entry.size() < kTypeId + 4) return std::nullopt;
  return le32(entry.subspan(kTypeId));
}

std::optional<std::string> compound_type(std::string_view type_name, std::optional<std::uint32_t> type_id) {
  constexpr std::uint32_t kAdstString = 30;
  constexpr std::uint32_t kAdstWideString = 31;
  constexpr std::uint32_t kAdstBigType = 65;
  const std::string_view name = text::trim(type_name);
  const std::string upper = text::to_ascii_upper(name);
  const auto word = [&](std::string_view w) {
    return upper.starts_with(w) && (upper.size() == w.size() || upper[w.size()] == ' ' || upper[w.size()] == '(' ||
                                    upper[w.size()] == '[');
  };
  // A controller reports an array's element type as its data type id: only the name tells.
  if (word("ARRAY")) return fmt::format("an array ({})", name);
  if (word("STRING") || word("WSTRING") || type_id == kAdstString || type_id == kAdstWideString) {
    return fmt::format("a string ({})", name);
  }
  if (type_id == kAdstBigType) return fmt::format("a structure ({})", name);
  return std::nullopt;
}

std::string entry_type_name(std::span<const std::uint8_t> entry) {
  constexpr std::size_t kFixed = 30;
  if (entry.size() < kFixed) return {};
  const auto le16 = [&](std::size_t at) { return static_cast<std::size_t>(entry[at]) | std::size_t{entry[at + 1]} << 8; };
  const std::size_t at = kFixed + le16(24) + 1;
  const std::size_t length = le16(26);
  if (at + length > entry.size()) return {};
  return std::string(reinterpret_cast<const char*>(entry.data() + at), length);
}

Answer error_answer(std::uint32_t code) {
  switch (code) {
    case 0x702:  // invalid index group
    case 0x703:  // invalid index offset
    case 0x704:  // reading or writing not permitted
    case 0x705:  // parameter size not correct
    case 0x706:  // invalid data values
    case 0x70B:  // invalid parameter values
    case 0x70C:  // not found
    case 0x70D:  // syntax error
    case 0x70E:  // objects do not match
    case 0x70F:  // object already exists
    case 0x710:  // symbol not found
    case 0x721:  // invalid array index
    case 0x722:  // symbol not active
    case 0x723:  // access denied
      return {Fault::point};
    case 0x719:  // device timeout: the device did not finish it in time
    case 0x745:  // timeout elapsed: passed on by a router, never answered by its target
      return {Fault::device, WriteOutcome::unknown};
    default:  // router and AMS errors, 0x700 general, 0x701 service, 0x707 not ready, 0x708 busy,
              // 0x70A memory, 0x711 symbol version, 0x716 handles, 0x724 licence, ...
      return {Fault::device};
  }
}

Fault error_fault(std::uint32_t code) { return error_answer(code).fault; }

DaemonError map_client_error(const ClientError& error) {
  switch (error.kind) {
    case FailureKind::io:
      return DaemonError::network(fmt::format("ads io: {}", error.text));
    case FailureKind::device:
      return DaemonError::protocol(fmt::format("ads {}: {} (0x{:x}){}", error.context,
                                               error_description(error.code), error.code,
                                               error_hint(error.code)));
    case FailureKind::reply:
      if (error.text == kUnexpectedSource) return DaemonError::protocol(std::string(kUnexpectedSourceText));
      return DaemonError::protocol(fmt::format("ads reply {}: {} (0x{:x}){}", error.context, error.text,
                                               error.code, error_hint(error.code)));
    case FailureKind::overflow:
      break;
  }
  return DaemonError::protocol(fmt::format("ads overflow: {}", error.text));
}

DaemonError AdsDriver::failure(const ClientError& error) { return answered(request_fault(error), map_client_error(error)); }

AdsDriver::AdsDriver(tcp::endpoint endpoint, AmsAddress target, std::chrono::milliseconds timeout)
    : endpoint_(endpoint), target_(target), timeout_(timeout) {}

std::optional<AmsAddress> AdsDriver::source() const {
  if (!client_) return std::nullopt;
  return client_->source();
}

asio::awaitable<Result<void>> AdsDriver::connect() {
  // The held connection is closed first (after its queued handle releases went out): a device that
  // takes one connection at a time refuses the new one while the old is open.
  if (client_) {
    co_await client_->close();
    client_.reset();
  }
  connection_ = 0;
  entry_types_.clear();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const ClientOptions options{.target = target_, .timeout = timeout_};
  ClientResult<Client> fresh = co_await Client::connect(executor, endpoint_, options);
  if (!fresh) co_return std::unexpected(map_client_error(fresh.error()));
  client_.emplace(std::move(*fresh));
  connection_ = new_connection_id();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AdsDriver::disconnect() {
  client_.reset();
  connection_ = 0;
  entry_types_.clear();
  co_return Result<void>{};
}

asio::awaitable<ClientResult<std::uint32_t>> AdsDriver::symbol_size(const std::string& name) {
  auto info = co_await client_->read_write(group_symbol_info_by_name, 0, 12, name_bytes(name),
                                           "read symbol info");
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (info->size() != 12) co_return size_mismatch("read symbol info", info->size());
  co_return le32(std::span<const std::uint8_t>(*info).subspan(8));
}

asio::awaitable<ClientResult<AdsDriver::TypedValue>> AdsDriver::read_symbol(const std::string& name) {
  auto size = co_await symbol_size(name);
  if (!size) co_return std::unexpected(std::move(size.error()));
  auto handle = co_await client_->handle_by_name(name);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  HandleGuard guard(*client_, handle->handle);
  auto data = co_await client_->read(group_value_by_handle, handle->handle, *size, "read by handle");
  // A release that fails leaves nothing to undo: the value read stands. One that returns was sent
  // (or the connection is gone); one cut off before sending is left to the guard.
  (void)co_await client_->release_handle(handle->handle);
  guard.dismiss();
  if (!data) co_return std::unexpected(std::move(data.error()));
  if (data->size() != *size) co_return size_mismatch("read by handle", data->size());
  auto type = co_await learned_type(name, *size, handle->type_name);
  if (!type) co_return std::unexpected(std::move(type.error()));
  co_return TypedValue{std::move(*data), std::move(*type)};
}

asio::awaitable<ClientResult<SymbolType>> AdsDriver::symbol_type(const std::string& name, std::uint32_t size) {
  auto handle = co_await client_->handle_by_name(name);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  HandleGuard guard(*client_, handle->handle);
  (void)co_await client_->release_handle(handle->handle);
  guard.dismiss();
  auto type = co_await learned_type(name, size, handle->type_name);
  co_return type;
}

asio::awaitable<ClientResult<SymbolType>> AdsDriver::learned_type(const std::string& name, std::uint32_t size,
                                                                 const std::string& handle_type) {
  if (!handle_type.empty()) {
    if (std::optional<codec::DataType> type = value_type(handle_type, size)) co_return SymbolType{type, std::nullopt};
    if (std::optional<std::string> compound = compound_type(handle_type, std::nullopt)) {
      co_return SymbolType{std::nullopt, std::move(compound)};
    }
    // Another name (a structure, an enumeration, an alias): only the entry's data type tells which.
  }
  if (const auto known = entry_types_.find(name); known != entry_types_.end()) co_return known->second;
  auto entry = co_await client_->read_write(group_symbol_entry_by_name, 0, kSymbolEntryLength, name_bytes(name),
                                            "read symbol entry");
  // A controller that refuses the request tells no type for the symbol; it is not asked again on
  // this connection. Nothing is guessed from the size.
  if (!entry && entry.error().kind != FailureKind::device) co_return std::unexpected(std::move(entry.error()));
  SymbolType learned;
  if (entry) {
    const std::string type_name = entry_type_name(*entry);
    learned.type = value_type(type_name, size);
    if (!learned.type) learned.compound = compound_type(type_name, entry_type_id(*entry));
  }
  entry_types_.insert_or_assign(name, learned);
  co_return learned;
}

asio::awaitable<ClientResult<>> AdsDriver::write_symbol(const std::string& name,
                                                        std::span<const std::uint8_t> value) {
  auto handle = co_await client_->handle_by_name(name);
  if (!handle) {
    handle.error().sent = false;  // what went out was the handle's request, not the write
    co_return std::unexpected(std::move(handle.error()));
  }
  HandleGuard guard(*client_, handle->handle);
  auto answered = co_await client_->write(group_value_by_handle, handle->handle, value, "write by handle");
  ClientResult<> written = write_answer(std::move(answered));
  (void)co_await client_->release_handle(handle->handle);
  guard.dismiss();
  co_return written;
}

asio::awaitable<Result<std::vector<ReadResult>>> AdsDriver::read(std::vector<ReadPoint> points) {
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

asio::awaitable<Result<std::vector<ReadResult>>> AdsDriver::read_points(std::vector<ReadPoint> points) {
  std::vector<ReadResult> results;
  if (points.empty()) co_return results;
  auto addresses = convert(points);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (!client_) co_return fail(ErrorKind::ProtocolError, "ads: read on disconnected driver (call connect first)");
  results.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    ClientResult<TypedValue> value;
    std::optional<codec::DataType> address_type;
    if (const auto* range = std::get_if<MemoryRange>(&(*addresses)[i])) {
      auto data = co_await client_->read(range->group, range->offset, range->size, "read data");
      if (data && data->size() != range->size) data = size_mismatch("read data", data->size());
      if (data) {
        value = TypedValue{std::move(*data), SymbolType{}};
      } else {
        value = std::unexpected(std::move(data.error()));
      }
      address_type = unsigned_of_size(range->size);
    } else {
      value = co_await read_symbol(std::get<Symbol>((*addresses)[i]).name);
    }
    if (!value && request_fault(value.error()) != Fault::point) co_return std::unexpected(failure(value.error()));
    ReadResult& result = results.emplace_back();
    result.address = points[i].address;
    if (!value) {
      result.refusal = map_client_error(value.error()).message();
      result.refusal_code = value.error().kind == FailureKind::device ? value.error().code : 0;
      continue;
    }
    // Its first bytes read as the point's type would be a number the controller never held.
    if (value->type.compound) {
      const std::string& name = std::get<Symbol>((*addresses)[i]).name;
      const bool array = value->type.compound->starts_with("an array");
      result.refusal = fmt::format("ads: symbol {} is not read: it is {}; {}", name, *value->type.compound,
                                   value->type.compound->starts_with("a string")
                                       ? "a point's value is a number"
                                       : fmt::format("read its {} ({}{})", array ? "elements" : "members", name,
                                                     array ? "[<index>]" : ".<member>"));
      result.refusal_code = kCompoundRefusal;
      continue;
    }
    result.data = std::move(value->data);
    result.type = value->type.type;
    result.address_type = address_type;
    // A symbol whose type the controller did not tell is still one value, not memory to read a part of.
    result.whole_value = address_type == std::nullopt && !result.type;
  }
  co_return results;
}

// A symbol's size, its type once a value was written by it, and the handle its check took, as a
// batch's check asked them. The batch writes by that handle: a program downloaded since voids it,
// and the controller refuses the write rather than taking bytes encoded for the type checked into
// a symbol of another type.
struct AdsDriver::KeptTypes final : WriteTypes {
  struct Known {
    std::uint32_t size = 0;
    std::optional<SymbolType> type;
    std::optional<std::uint32_t> handle;  // none outside a batch
  };
  std::unordered_map<std::string, Known> symbols;
  std::vector<std::function<void()>> releases;

  KeptTypes() = default;
  KeptTypes(const KeptTypes&) = delete;
  KeptTypes& operator=(const KeptTypes&) = delete;
  ~KeptTypes() override {
    for (const std::function<void()>& release : releases) release();
  }
};

asio::awaitable<Result<void>> AdsDriver::prepare_write(WritePoint& point, const Address& address,
                                                      WriteTypesBox* types) {
  std::uint32_t size = 0;
  std::string_view holder = "memory range";
  const auto* range = std::get_if<MemoryRange>(&address);
  // A symbol's size (and type) as the batch asked it on this connection, else as asked now.
  std::optional<KeptTypes::Known> known;
  if (range != nullptr) {
    size = range->size;
  } else {
    const std::string& name = std::get<Symbol>(address).name;
    if (const KeptTypes* kept = types != nullptr ? write_types_on<KeptTypes>(*types, connection_) : nullptr) {
      if (const auto found = kept->symbols.find(name); found != kept->symbols.end()) known = found->second;
    }
    if (!known) {
      auto learned = co_await symbol_size(name);
      if (!learned) co_return std::unexpected(failure(learned.error()));
      known = KeptTypes::Known{*learned, std::nullopt, std::nullopt};
      if (types != nullptr) {
        auto handle = co_await client_->handle_by_name(name);
        if (!handle) co_return std::unexpected(failure(handle.error()));
        kept_write_types<KeptTypes>(*types, connection_).releases.push_back(client_->keep_handle(handle->handle));
        known->handle = handle->handle;
        if (point.device_typed) {
          auto type = co_await learned_type(name, known->size, handle->type_name);
          if (!type) co_return std::unexpected(failure(type.error()));
          known->type = std::move(*type);
        }
      }
    }
    if (point.device_typed && !known->type) {
      auto reported = co_await symbol_type(name, known->size);
      if (!reported) co_return std::unexpected(failure(reported.error()));
      known->type = std::move(*reported);
    }
    if (types != nullptr) kept_write_types<KeptTypes>(*types, connection_).symbols.insert_or_assign(name, *known);
    size = known->size;
    holder = "symbol";
  }
  if (point.device_typed) {
    // The symbol's own type decides, by value; else the point's; a memory range without either
    // is the unsigned integer of its size. In the order the point is read in.
    std::optional<codec::DataType> type;
    if (range == nullptr) {
      if (known->type->compound) {
        co_return write_refused(address, fmt::format("it is {}; write its parts", *known->type->compound));
      }
      type = known->type->type;
    }
    if (!type) type = point.declared;
    if (!type && range != nullptr) type = unsigned_of_size(size);
    std::string untyped = range != nullptr ? fmt::format("its {} bytes are no number this write can hold", size)
                                           : untyped_write_refusal();
    if (range == nullptr && point.device_typed == codec::DataType::Bits) {
      // The point names a data_type, but a bit field is as wide as the symbol's type, and its size
      // alone is no type: an 8-byte symbol may be a LREAL.
      untyped = fmt::format(
          "the symbol's type is unknown (the device does not tell it), so the width of data_type Bits, which is "
          "that type's, cannot be taken from it; give the point a number type of the symbol's {} bytes to write it",
          size);
    }
    std::expected<std::vector<std::uint8_t>, std::string> typed = std::unexpected(std::move(untyped));
    if (type) typed = device_value_bytes(point, *type);
    if (!typed) co_return write_refused(address, typed.error());
    point.value = std::move(*typed);
    point.device_typed.reset();
  }
  if (point.value.size() != size) {
    co_return write_refused(address,
                            fmt::format("{} value bytes for a {} that holds {} bytes", point.value.size(), holder, size));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AdsDriver::precheck_write(const WritePoint& point) {
  co_return co_await precheck_point(point, nullptr);
}

asio::awaitable<Result<void>> AdsDriver::precheck_in_batch(const WritePoint& point, WriteTypesBox& types) {
  co_return co_await precheck_point(point, &types);
}

asio::awaitable<Result<void>> AdsDriver::precheck_point(const WritePoint& point, WriteTypesBox* types) {
  auto address = from_point_address(point.address);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (!client_) co_return fail(ErrorKind::ProtocolError, "ads: write on disconnected driver (call connect first)");
  WritePoint prepared = point;
  co_return co_await prepare_write(prepared, *address, types);
}

asio::awaitable<Result<void>> AdsDriver::write(std::vector<WritePoint> points) {
  co_return co_await write_points(std::move(points), nullptr);
}

asio::awaitable<Result<void>> AdsDriver::write_in_batch(std::vector<WritePoint> points, WriteTypesBox& types) {
  co_return co_await write_points(std::move(points), &types);
}

asio::awaitable<Result<void>> AdsDriver::write_points(std::vector<WritePoint> points, WriteTypesBox* types) {
  if (points.empty()) co_return Result<void>{};
  auto addresses = convert(points);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (!client_) co_return fail(ErrorKind::ProtocolError, "ads: write on disconnected driver (call connect first)");
  // Every value is encoded and every length checked before the first byte is written: a value
  // longer than its range would overwrite the controller memory behind it.
  for (std::size_t i = 0; i < points.size(); ++i) {
    auto prepared = co_await prepare_write(points[i], (*addresses)[i], types);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  }
  const KeptTypes* kept = types != nullptr ? write_types_on<KeptTypes>(*types, connection_) : nullptr;
  for (std::size_t i = 0; i < points.size(); ++i) {
    ClientResult<> done;
    if (const auto* range = std::get_if<MemoryRange>(&(*addresses)[i])) {
      auto answered = co_await client_->write(range->group, range->offset, points[i].value, "write data");
      done = write_answer(std::move(answered));
    } else {
      const std::string& name = std::get<Symbol>((*addresses)[i]).name;
      std::optional<std::uint32_t> handle;
      if (kept != nullptr) {
        if (const auto found = kept->symbols.find(name); found != kept->symbols.end()) handle = found->second.handle;
      }
      if (handle) {
        auto answered = co_await client_->write(group_value_by_handle, *handle, points[i].value, "write by handle");
        done = write_answer(std::move(answered));
      } else {
        done = co_await write_symbol(name, points[i].value);
      }
    }
    if (!done) {
      DaemonError error = failure(done.error());
      co_return std::unexpected(done.error().sent ? DaemonError::unanswered(std::move(error)) : std::move(error));
    }
  }
  co_return Result<void>{};
}

Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  if (!request.address) {
    return fail(ErrorKind::ConfigError, fmt::format("ads: device {} has no socket address", request.device_id));
  }
  const southbound::AdsSettings settings =
      request.plan != nullptr && request.plan->ads ? *request.plan->ads : southbound::AdsSettings{};
  auto target = parse_ams_net_id(settings.ams_net_id, settings.ams_port);
  if (!target) return std::unexpected(std::move(target.error()));
  return std::make_unique<AdsDriver>(*request.address, *target);
}

southbound::DriverBinding driver_binding() {
  return {.create = create_driver, .read_address = read_address, .write_address = is_valid_address};
}

}  // namespace brenvo::driver::ads
