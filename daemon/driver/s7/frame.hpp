// S7 over ISO-on-TCP, the byte level: TPKT framing, COTP connection and data TPDUs, the S7 header,
// setup communication, the read-variable and write-variable requests and answers, and the mapping
// of point addresses to S7 variable specifications. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"

namespace brenvo::driver::s7 {

// A malformed, refused or impossible exchange.
inline std::unexpected<DaemonError> refuse(std::string message) {
  return std::unexpected(DaemonError::protocol(std::move(message)));
}

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
// A codec failure: the text that follows "s7 <context>: " in the driver's messages.
template <typename T>
using Decoded = std::expected<T, std::string>;

inline constexpr std::uint16_t kProposedPduSize = 480;
// node-snap7 (and real controllers) answer at most 20 items of one request.
inline constexpr std::size_t kMaxItemsPerRequest = 20;
inline constexpr std::uint32_t kMaxByteOffset = 2097151;
inline constexpr std::size_t kTpktHeaderSize = 4;
inline constexpr std::size_t kTpktMaxSize = 65535;

enum class TransportSize : std::uint8_t { bit = 0x01, byte = 0x02, word = 0x04, dword = 0x06 };
enum class Area : std::uint8_t {
  process_input = 0x81,
  process_output = 0x82,
  marker = 0x83,
  data_block = 0x84,
};
enum class PduType : std::uint8_t { job = 0x01, ack = 0x02, ack_data = 0x03, user_data = 0x07 };

std::string_view transport_name(TransportSize t);  // Bit, Byte, Word, DWord
std::string_view area_name(Area a);                 // ProcessInput, ..., DataBlock
std::string_view pdu_type_name(PduType t);          // Job, Ack, AckData, UserData
// Bytes of one element on the wire; a bit travels as one byte.
std::size_t element_size(TransportSize t);

// The variable specification of one point.
struct S7Item {
  std::uint32_t start = 0;  // byte offset
  std::uint16_t db = 0;
  std::uint16_t count = 1;
  std::uint8_t bit = 0;
  TransportSize transport = TransportSize::byte;
  Area area = Area::data_block;
  bool operator==(const S7Item&) const = default;
};

// The areas the driver serves: DB bit, byte, word and dword; I and Q bits, bytes, words and
// dwords; M bits. Everything else is a ProtocolError naming the address.
Result<S7Item> check_address(const PointAddress& address);
bool is_valid_address(const PointAddress& address);

// --- TPKT and COTP -------------------------------------------------------------------------

// The COTP connection request: calling TSAP 01 00, called TSAP 01 <rack_slot>, TPDU size 1024.
Bytes connection_request(std::uint8_t rack_slot);
// A COTP data TPDU (last data unit, number 0) around one S7 PDU.
Bytes data_tpdu(ByteSpan pdu);
// The TPKT frame around one TPDU; refuses a frame above 65535 bytes.
Decoded<Bytes> tpkt_frame(ByteSpan tpdu);
// The total frame length from a TPKT header, or the invalid-data text of the header.
Decoded<std::size_t> tpkt_length(ByteSpan header);

enum class TpduCode : std::uint8_t {
  connect_request = 0xE0,
  connect_confirm = 0xD0,
  disconnect_request = 0x80,
  disconnect_confirm = 0xC0,
  data = 0xF0,
  error = 0x70,
};

struct Tpdu {
  TpduCode code;
  ByteSpan user_data;  // the bytes after the TPDU header (the S7 PDU of a data TPDU)
  std::string debug;   // how handshake and read messages show it
};
Decoded<Tpdu> decode_tpdu(ByteSpan tpdu);

// --- S7 PDUs -------------------------------------------------------------------------------

struct Header {
  PduType type = PduType::job;
  std::uint16_t reference = 0;
  std::uint16_t param_length = 0;
  std::uint16_t data_length = 0;
  std::optional<std::uint8_t> error_class;  // Ack and AckData only
  std::optional<std::uint8_t> error_code;
  ByteSpan rest;  // everything after the header
};
Decoded<Header> decode_header(ByteSpan pdu);

// Setup communication: one parallel job each way, PDU length 480 proposed.
Bytes setup_request();
// The PDU length granted by a setup acknowledgement's parameter.
Decoded<std::uint16_t> decode_setup_parameter(ByteSpan parameter);

// One request's share of a read or write: items [first, first + count).
struct Batch {
  std::size_t first = 0;
  std::size_t count = 0;
  bool operator==(const Batch&) const = default;
};

// Cuts the items into requests whose request and answer both fit `pdu_size`, at most 20 items
// each, in order. Fails when one item alone does not fit.
Result<std::vector<Batch>> plan_reads(std::span<const S7Item> items, std::uint16_t pdu_size);
Result<std::vector<Batch>> plan_writes(std::span<const S7Item> items, std::span<const Bytes> values,
                                       std::uint16_t pdu_size);

// Read variable: header (parameter length 2 + 12 n, data length 0), function 04, n items.
Bytes read_request(std::uint16_t reference, std::span<const S7Item> items);
// Write variable: header (data length = the value block), function 05, n items, then one value
// item each: 00, transport 03 (bit, length in bits 1) or 04 (length in bits), the value, and a
// fill byte after an odd value that another item follows.
Bytes write_request(std::uint16_t reference, std::span<const S7Item> items,
                    std::span<const Bytes> values);

// The device's refusal of one item of a read: its return code, and the text naming it ("s7 read:
// item 1 return code 0x0A (object does not exist)").
struct ItemRefusal {
  std::uint8_t code = 0;
  std::string text;
};

// One item of a read answer: its bytes, or the device's refusal of it.
using ItemRead = std::expected<Bytes, ItemRefusal>;

// What an S7 answer speaks for: an error class in its header refuses the whole job, for the
// controller (no resources, a service or state it refuses); without one, each item's return code
// answers for that item alone.
Fault answer_fault(std::uint8_t error_class);

// Unpacks the data block of a read answer for `n` items; messages name items from `first_index`.
// An item the device refused is that item's text; a malformed block fails the whole answer.
Result<std::vector<ItemRead>> parse_read_items(ByteSpan block, std::size_t n, std::size_t first_index = 0);

// "0x0A"
std::string hex_byte(std::uint8_t b);

}  // namespace brenvo::driver::s7
