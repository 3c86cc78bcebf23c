// ADS device driver: reads and writes of symbols (by handle) and index-group memory ranges over
// the asynchronous AMS/TCP client, with the daemon's error texts and operator hints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/ads/client.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::ads {

inline constexpr std::chrono::milliseconds kTimeout{3000};

// The fixed text of a reply from another AMS address than the configured target.
extern const std::string_view kUnexpectedSourceText;

// I/O: NetworkError "ads io: …"; device codes: ProtocolError "ads <context>: <description>
// (0x<code>)<hint>"; reply errors: the fixed text for an unexpected source, else
// "ads reply <context>: <text> (0x<number>)<hint>"; overflow: "ads overflow: …".
DaemonError map_client_error(const ClientError& error);

// The type of a symbol's value by the name of its type: the IEC elementary types, BOOL to LREAL, of
// the symbol's size; none for any other name (a structure, an enumeration, a type of another
// width), which only a point's own data_type can read.
std::optional<codec::DataType> value_type(std::string_view type_name, std::uint32_t size);

// The type name in a symbol entry (0xF009: entry length, group, offset, size, data type id, flags,
// the lengths of name, type and comment, then the three texts with their terminators); empty when
// the entry is too short to hold it.
std::string entry_type_name(std::span<const std::uint8_t> entry);
// The data type id in a symbol entry (the ADST code: 65 a structure or other compound type, 30 and
// 31 strings, the elementary codes otherwise); none when the entry is too short to hold it.
std::optional<std::uint32_t> entry_type_id(std::span<const std::uint8_t> entry);

// Why a symbol is no single value, by its type name and, where known, its entry's data type id:
// "an array (ARRAY [0..1] OF INT)", "a string (STRING(80))", "a structure (ST_Motor)"; none for
// an elementary type and for a name that tells neither (an enumeration, an alias, a time), which
// a point's own data_type reads.
std::optional<std::string> compound_type(std::string_view type_name, std::optional<std::uint32_t> type_id);

// What the controller tells of a symbol's type: its elementary type, or why it is no single value;
// neither where it tells nothing that says.
struct SymbolType {
  std::optional<codec::DataType> type;
  std::optional<std::string> compound;
  bool operator==(const SymbolType&) const = default;
};

// Memory ranges read and write exactly their size; symbols are sized by the controller's symbol
// information and read or written by handle, every handle released on every path (a failed
// request, and the cancellation of an abandoned poll, included). A symbol's read reports the type
// the controller gives it (value_type), from the handle's reply or, where that names none or no
// elementary type, from its symbol entry, asked once per connection; a memory range reports the
// unsigned integer of its size as its address's type. A symbol that is no single value (an array,
// a string, a structure: compound_type) is that point's refusal, whatever its data_type, and a
// symbol the controller tells nothing of is reported as one whole value (ReadResult::whole_value).
// A device-typed write is written in the symbol's type by value, else in the point's own type,
// else (a memory range) in the unsigned integer of its size. An ADS error
// the controller answers for one point (error_fault: an unknown symbol, an offset beyond its area)
// and a value shorter than asked are that point's refusal; one it answers for itself (not ready,
// busy, out of memory) fails the read on the connection, which stays. A write whose value its target cannot
// hold, whose length differs from the size of its range or symbol, or whose symbol is no single
// value, is refused (ConfigError) before any point of the batch is written.
// Read and write never connect: without a connection they fail with the call-connect-first texts.
class AdsDriver final : public DeviceDriver {
public:
  // No I/O.
  AdsDriver(boost::asio::ip::tcp::endpoint endpoint, AmsAddress target,
            std::chrono::milliseconds timeout = kTimeout);

  // Replaces a client held before on success; keeps it on failure.
  boost::asio::awaitable<Result<void>> connect() override;
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(std::vector<ReadPoint> points) override;
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  // The size and type of the point's symbol or range, asked of the controller, and the value
  // converted into that type, as write() makes them: nothing is written.
  boost::asio::awaitable<Result<void>> precheck_write(const WritePoint& point) override;
  // The same, keeping each symbol's size and type in `types`: a batch asks them once, on the
  // connection its writes go on, and write_in_batch writes in them without asking again.
  boost::asio::awaitable<Result<void>> precheck_in_batch(const WritePoint& point, WriteTypesBox& types) override;
  boost::asio::awaitable<Result<void>> write_in_batch(std::vector<WritePoint> points, WriteTypesBox& types) override;
  boost::asio::awaitable<Result<void>> disconnect() override;
  // The client's reader saw the connection end.
  bool connection_ended() override { return client_ && !client_->is_open(); }

  bool is_connected() const { return client_.has_value(); }
  // The client's own AMS address, once connected.
  std::optional<AmsAddress> source() const;

private:
  // read() on the caller's executor.
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read_points(std::vector<ReadPoint> points);
  boost::asio::awaitable<ClientResult<std::uint32_t>> symbol_size(const std::string& name);
  struct TypedValue {
    std::vector<std::uint8_t> data;
    SymbolType type;
  };
  boost::asio::awaitable<ClientResult<TypedValue>> read_symbol(const std::string& name);
  // The type of a symbol of `size` bytes: as its handle's reply names it (a handle taken and
  // released again), else learned.
  boost::asio::awaitable<ClientResult<SymbolType>> symbol_type(const std::string& name, std::uint32_t size);
  // The type the handle's reply named (`handle_type`) where that is elementary or plainly an array
  // or a string, else what the symbol's entry tells, asked once per connection; neither where the
  // controller tells nothing that says.
  boost::asio::awaitable<ClientResult<SymbolType>> learned_type(const std::string& name, std::uint32_t size,
                                                               const std::string& handle_type);
  // What a batch's checks learned of the symbols they asked on one connection.
  struct KeptTypes;
  // The point's value as it is written at `address`: converted into the type the controller keeps
  // it in, its length checked against the symbol's or range's size; ConfigError when refused. With
  // a batch's `types`, the symbol's size and type are taken from them where they hold them for this
  // connection, else asked and kept there; without, asked.
  boost::asio::awaitable<Result<void>> prepare_write(WritePoint& point, const Address& address, WriteTypesBox* types);
  boost::asio::awaitable<Result<void>> precheck_point(const WritePoint& point, WriteTypesBox* types);
  boost::asio::awaitable<Result<void>> write_points(std::vector<WritePoint> points, WriteTypesBox* types);
  boost::asio::awaitable<ClientResult<>> write_symbol(const std::string& name,
                                                      std::span<const std::uint8_t> value);
  // The error of a failed request, noted with what it speaks for.
  DaemonError failure(const ClientError& error);

  boost::asio::ip::tcp::endpoint endpoint_;
  AmsAddress target_;
  std::chrono::milliseconds timeout_;
  std::optional<Client> client_;
  // The held connection's new_connection_id; 0 without one.
  std::uint64_t connection_ = 0;
  // Symbol types learned from symbol entries on this connection.
  std::unordered_map<std::string, SymbolType> entry_types_;
};

// What an ADS error code speaks for: the request's own index group, offset, size, symbol or value,
// or the device (its router or AMS port, its state: not ready, busy, out of memory, timed out, out
// of handles); and what it says of a write: a time-out the target or a router ran into while it
// was carried out tells nothing of it (unknown), every other code refuses it.
Answer error_answer(std::uint32_t code);
Fault error_fault(std::uint32_t code);

// Factory of the connection table for "ads": the resolved endpoint, the target AMS address from
// `ams_net_id` and `ams_port` (a missing or malformed NetId is refused with the fail-closed text).
Result<DriverBox> create_driver(const southbound::DriverRequest& request);

// create, the ADS grammar for reads, and is_valid_address for control-write checks.
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::ads
