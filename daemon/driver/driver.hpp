// The byte-oriented device driver interface and its request and answer records: drivers move raw
// bytes for point addresses; typed decoding and encoding happen outside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/codec/value.hpp"
#include "daemon/common/error.hpp"
#include "daemon/driver/fault.hpp"

namespace brenvo::driver {

// One location on a device. Register and PLC forms come from the point-address grammar
// (southbound::PointAddressParser); other protocols carry their own addresses in it, marked by
// `area`: 'H' HTTP (start = index in the plan's HTTP point list), 'F' FINS, 'A' ADS,
// 'E' EtherNet/IP (tag = the tag name); an OPC UA node has db 4294967295, the namespace index in
// `area` (a plain code value, not necessarily a character) and the numeric identifier in `start`.
struct PointAddress {
  std::uint32_t db = 0;
  std::optional<char32_t> area;
  std::uint32_t start = 0;
  bool bit = false;
  // Bit number 0..=7 of the S7 bit forms; for IB/IW/ID and QB/QW/QD the access width
  // (0 byte, 1 word, 2 double word); otherwise 0.
  std::uint8_t bit_index = 0;
  std::optional<std::string> tag;

  bool operator==(const PointAddress&) const = default;
};

struct ReadPoint {
  PointAddress address;
  std::uint32_t count = 1;

  bool operator==(const ReadPoint&) const = default;
};

struct WritePoint {
  PointAddress address;
  // Already encoded for the device; drivers pass it on unchanged, except where `device_typed` is set.
  std::vector<std::uint8_t> value;
  // Set on a protocol whose device reports each value's type (EtherNet/IP, ADS, OPC UA): `value`
  // then holds the value big-endian as this type (Bool, Int64, Uint64 or Float64), and the driver
  // writes it converted by value into the type the device reports for the point
  // (device_typed_value), so a BOOL or a REAL is written in its own width and a DINT never
  // receives the bits of a REAL. Bits: `value` holds a bit pattern as a Uint64 would, written as
  // wide as the device's integer type, as a bits point reads it.
  std::optional<codec::DataType> device_typed = std::nullopt;
  // With `device_typed`: the point's own data_type, which the value fits; written in where the
  // device reports no type for the point. None: the point has no data_type.
  std::optional<codec::DataType> declared = std::nullopt;
  // With `device_typed`: the order of the device's bytes, the point's byte_order or else the
  // protocol's own, as the point is read.
  codec::ByteOrder order = codec::ByteOrder::ABCD;
  // Set where the point reads only part of the word its address names (a bool or a one-byte type
  // on a register): `value` is that part's one byte, which a driver writes into this part alone,
  // leaving the rest of the word as the device holds it.
  std::optional<codec::WordPart> part = std::nullopt;

  bool operator==(const WritePoint&) const = default;
};

struct ReadResult {
  // The raw bytes the device returned for the point, in the device's byte order.
  std::vector<std::uint8_t> data;
  // A copy of the answered ReadPoint's address, tag included.
  PointAddress address;
  // The value's type as the device reported it (EtherNet/IP, ADS symbols, OPC UA); none where only
  // the address tells it. A point without a data_type is decoded in it; a point with another one
  // takes its value by value.
  std::optional<codec::DataType> type = std::nullopt;
  // The type the address alone gives where the device reports none (an ADS memory range: the
  // unsigned integer of its size): only a point without a data_type is decoded in it.
  std::optional<codec::DataType> address_type = std::nullopt;
  // The data is one whole value of the device (an ADS symbol) whose type it did not tell, not a
  // stretch of memory from an address: a data_type of another width would read a part of it as a
  // number it never held, so only one of its width is decoded.
  bool whole_value = false;
  // The device's answer for this one point when it served it no value: an address it does not
  // have, a status it reported, a value shorter than asked. `data` is then empty, and the
  // device's other points stand.
  std::optional<std::string> refusal = std::nullopt;
  // With `refusal`: which refusal it is, never the value: the device's code (an exception, end
  // code or status) or, for a refusal the device gave no code, one of the driver's own. The poll
  // tells an operator once per point and code, however the value moves.
  std::uint32_t refusal_code = 0;
  // The device marked the value uncertain (an OPC UA Uncertain status): it is reported with that
  // quality.
  bool uncertain = false;

  bool operator==(const ReadResult&) const = default;
};

// The big-endian bytes of a device-typed write value (WritePoint::device_typed) in `target`, the
// type the device reports for the point; the refusal text when that type cannot hold the value
// exactly (out of range, a fraction for an integer, a number for a boolean other than 0 or 1,
// beyond the float range) or is no number at all.
std::expected<std::vector<std::uint8_t>, std::string> device_typed_value(const WritePoint& point,
                                                                         codec::DataType target);

// device_typed_value in the order of the device's bytes (WritePoint::order).
std::expected<std::vector<std::uint8_t>, std::string> device_value_bytes(const WritePoint& point,
                                                                         codec::DataType target);

// The refusal of a device-typed write to a point whose device reports no type for it and which
// names none itself.
std::string untyped_write_refusal();

// How long a write waits, beyond the time the connect took, on a connection made for it before its
// first request goes out, for the device to end it: a device that serves one connection at a time
// (its polls hold it) takes any other in its network stack and ends it at once, and a request sent
// meanwhile would go nowhere with an outcome nobody could tell. Protocols whose connect is
// answered by the device itself (a handshake) need no wait. 50 ms, or BRENVO_NEW_CONNECTION_WAIT_MS.
std::chrono::milliseconds new_connection_wait();

// The reason of a write whose connection the device ended before the request went out: nothing of
// it was sent (of this write: a batch may have written commands before it).
inline constexpr std::string_view kEndedBeforeRequest =
    "the device ended the connection before the request was sent, so the write was not sent (a device that serves "
    "one connection at a time ends any other while one is open)";

// A number no other connection of the process was given: what a driver names the connection (or
// session) it holds by, so that what it learned on one is never taken for another's.
std::uint64_t new_connection_id();

// What a driver asked its device for one batch's writes: the type the controller keeps each value
// in, by the symbol, tag or node asked and the connection it was asked on. The batch keeps it from
// its check to its last write, so that each is asked once a batch, and every command is written at
// its turn in the type its check judged, never in one asked anew between two writes. It lives no
// longer than its batch: a controller may be re-programmed between two batches, and a connection
// made since (the device restarted) is asked anew. Each driver keeps its own records in a class of
// its own derived from this one (kept_write_types, write_types_on).
class WriteTypes {
public:
  virtual ~WriteTypes() = default;
  // The connection the records were asked on (new_connection_id).
  std::uint64_t connection = 0;
};
using WriteTypesBox = std::unique_ptr<WriteTypes>;

// The driver's records (of its own class T) in `types` when they were asked on `connection`; null
// otherwise, and without a connection.
template <class T>
T* write_types_on(const WriteTypesBox& types, std::uint64_t connection) {
  auto* kept = dynamic_cast<T*>(types.get());
  return kept != nullptr && connection != 0 && kept->connection == connection ? kept : nullptr;
}

// The driver's records (of its own class T) in `types` for `connection`, to add to: those held
// when they were asked on it, else new empty ones in their place.
template <class T>
T& kept_write_types(WriteTypesBox& types, std::uint64_t connection) {
  if (T* kept = write_types_on<T>(types, connection)) return *kept;
  auto fresh = std::make_unique<T>();
  fresh->connection = connection;
  T& made = *fresh;
  types = std::move(fresh);
  return made;
}

// "Some('3')" or "None": how messages show an area (a code value that is no character is shown
// by its number as \u{hex}).
std::string area_text(const std::optional<char32_t>& area);

// Debugging texts naming the record and its fields in declaration order, e.g.
// "PointAddress { db: 1, area: Some('V'), start: 10, bit: false, bit_index: 0, tag: None }".
std::string debug_text(const PointAddress& a);
std::string debug_text(const ReadPoint& p);
std::string debug_text(const WritePoint& p);
std::string debug_text(const ReadResult& r);

// One connected device. The owner serialises the operations (one device mutex held for a whole
// operation), so an implementation never sees two at once; objects and pending operations may
// move between the runtime's worker threads.
//
// Contract: build, `connect`, then any number of `read`/`write` one at a time, then `disconnect`
// or destroy (destruction closes the connection too). Failures are returned, never thrown:
// NetworkError for connection and I/O failures, ProtocolError for addresses or values the driver
// cannot serve, device-reported failures, malformed answers and calls it refuses while not
// connected, ConfigError for device settings that make the driver unusable. Messages begin with
// the protocol's name.
class DeviceDriver {
public:
  virtual ~DeviceDriver() = default;

  // Opens the connection or session; a connection already held is closed or replaced.
  virtual boost::asio::awaitable<Result<void>> connect() = 0;

  // Exactly one result per point, in order. A point the device answered without its value (an
  // address it does not have, a status of its own, a value shorter than asked) is a result with
  // its `refusal`; a failure of the connection or of the exchange as a whole, and a point refused
  // before any traffic, fail the read (never a partial list). The meaning of `count` is each
  // driver's own.
  virtual boost::asio::awaitable<Result<std::vector<ReadResult>>> read(
      std::vector<ReadPoint> points) = 0;

  // read() into `out`, which the caller keeps from poll to poll: a driver that reads into the
  // elements' own storage then polls without allocating (it resets every field of each element).
  // On success `out` holds exactly one result per point, in order; on failure its contents are
  // unspecified. By default read() and a move.
  virtual boost::asio::awaitable<Result<void>> read_into(std::span<const ReadPoint> points,
                                                         std::vector<ReadResult>& out);

  // Writes in list order and stops at the first failure; earlier points stay written.
  virtual boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) = 0;

  // What write() would refuse or find out before it sends `point`, asked now and writing nothing:
  // the type a controller keeps the value in, where only the controller tells it, and whether the
  // value fits it (ConfigError when not); whether the device keeps a connection made for it. A
  // batch asks it of every command before its first write (precheck_in_batch), so that no refusal
  // of the gateway's comes after a part of the batch was written; write() makes the same checks by
  // the same code. By default nothing: a driver whose refusals need no device has them in its
  // binding's check.
  virtual boost::asio::awaitable<Result<void>> precheck_write(const WritePoint& point);

  // precheck_write of a batch's command: what it asks the device is kept in `types` (which the
  // driver fills, or replaces when it holds records of another connection), so that the batch's
  // later checks and its writes (write_in_batch) do not ask it again. By default precheck_write.
  virtual boost::asio::awaitable<Result<void>> precheck_in_batch(const WritePoint& point, WriteTypesBox& types);

  // write() of a batch's command at its turn, in what its check kept in `types` on this connection;
  // what they do not hold (a connection made since the check) is asked as write() asks it. By
  // default write().
  virtual boost::asio::awaitable<Result<void>> write_in_batch(std::vector<WritePoint> points, WriteTypesBox& types);

  // Closes the connection; the driver may be connected again afterwards.
  virtual boost::asio::awaitable<Result<void>> disconnect() = 0;

  // Whether the device ended the connection this driver holds (a device that restarted closed it),
  // told without blocking and between operations only. A write is never sent on such a connection:
  // the kernel would take it without a word and its outcome would be unknown, though it reached
  // nothing. False where no connection is held between operations.
  virtual bool connection_ended() { return false; }

  // What the last failed read or write spoke for: Fault::transport unless the driver knows the
  // device answered it and the connection serves on (Fault::device; Fault::point for a write the
  // device refused for that point alone). The owner takes it once after each failure; taking it
  // resets it.
  Fault take_fault() { return std::exchange(fault_, Fault::transport); }

protected:
  // The failure of a read or write the device answered, noted with what it speaks for.
  DaemonError answered(Fault fault, DaemonError error) {
    fault_ = fault;
    return error;
  }

  // The failure of a write the device answered and refused, or answered without telling what
  // became of it (WriteOutcome::unknown: possibly carried out), as its protocol's table reads the
  // answer. An answer that says the write was taken is no failure: the caller goes on.
  DaemonError write_answered(Answer answer, DaemonError error) {
    if (answer.write == WriteOutcome::unknown) error = DaemonError::unanswered(std::move(error));
    return answered(answer.fault, std::move(error));
  }

private:
  Fault fault_ = Fault::transport;
};

using DriverBox = std::unique_ptr<DeviceDriver>;

}  // namespace brenvo::driver
