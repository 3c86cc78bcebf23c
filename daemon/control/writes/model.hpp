// The control command model: a batch of writes as received (RawIssueRequest), its validation into
// device writes (IssueRequest), the value encoder, the per-protocol address check, and the
// mapping of device-write failures to control errors. Pure functions; no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/json/node.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/control/writes/outcome.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/write_port.hpp"

namespace brenvo::ctrl {

// ---- Control errors -------------------------------------------------------------------------

// Wire names "bad_request", "not_found", "unsupported", "delivery_failed", "unconfirmed",
// "internal"; answered by the control API with 400, 404, 409, 502, 504 and 500. delivery_failed: the
// device refused the write or it never left; unconfirmed: it was sent and never answered, so the
// device may have carried it out.
enum class ControlErrorKind : std::uint8_t { bad_request, not_found, unsupported, delivery_failed, unconfirmed, internal };

std::string_view wire_name(ControlErrorKind kind);
std::optional<ControlErrorKind> parse_error_kind(std::string_view wire);
int http_status(ControlErrorKind kind);

struct ControlError {
  ControlErrorKind kind = ControlErrorKind::internal;
  std::string message;
  // Answered again from what its idempotency key stored: nothing was sent this time.
  bool stored = false;
  // A batch that reached its devices: every command's outcome, in order (written before the
  // failure, the one that failed, not sent after it). Empty for a batch refused before any write.
  std::vector<CommandOutcome> commands = {};

  static ControlError bad_request(std::string m) { return {ControlErrorKind::bad_request, std::move(m)}; }
  static ControlError not_found(std::string m) { return {ControlErrorKind::not_found, std::move(m)}; }
  static ControlError unsupported(std::string m) { return {ControlErrorKind::unsupported, std::move(m)}; }
  static ControlError delivery_failed(std::string m) { return {ControlErrorKind::delivery_failed, std::move(m)}; }
  static ControlError unconfirmed(std::string m) { return {ControlErrorKind::unconfirmed, std::move(m)}; }
  static ControlError internal(std::string m) { return {ControlErrorKind::internal, std::move(m)}; }

  // "{wire name}: {message}".
  std::string to_string() const;
  bool operator==(const ControlError&) const = default;
};

template <typename T = void>
using ControlResult = std::expected<T, ControlError>;

// ---- Operations ------------------------------------------------------------------------------

enum class ControlOp : std::uint8_t { write_register, write_coil, write_value, publish_mqtt };

// "write_register", "write_coil", "write_value", "publish_mqtt".
std::string_view op_name(ControlOp op);
// Exact, case-sensitive match of a wire name.
std::optional<ControlOp> parse_op(std::string_view text);
// The operation as the protocols' write table names it.
southbound::WriteOp write_op(ControlOp op);

// ---- The request as received ----------------------------------------------------------------

// One command as received. Read from an object (undeclared members ignored, repeated ones
// refused) or from the positional array of exactly its five members in this order.
struct RawCommand {
  std::string device_id;
  std::optional<std::string> point_id;  // absent or null: none
  std::string address;
  std::string op;
  nlohmann::json value;  // any JSON value, kept whole

  // A JSON array of commands (the `commands` member of an inbound message).
  static std::expected<std::vector<RawCommand>, json::Error> deserialize(const json::Node& commands);
};

struct RawIssueRequest {
  std::vector<RawCommand> commands;
  std::optional<std::string> idempotency_key;  // absent or null: none
  std::optional<std::string> reason;           // absent or null: none
};

const record::Table<RawCommand>& record_table(std::type_identity<RawCommand>);
const record::Table<RawIssueRequest>& record_table(std::type_identity<RawIssueRequest>);

// Reads a whole request body (one JSON object) with the texts of the record decoder.
std::expected<RawIssueRequest, json::Error> decode_issue_request(std::string_view json_text);

// ---- The validated request ------------------------------------------------------------------

struct ControlCommand {
  std::string device_id;
  // As received; for write_value and publish_mqtt the service replaces it with the point's
  // persisted address.
  std::string address;
  std::optional<std::string> point_id;
  ControlOp op = ControlOp::write_register;
  nlohmann::json value;
  // Set by the parser for write_register and write_coil; by the service for the other two.
  std::optional<driver::WritePoint> write_point;

  bool operator==(const ControlCommand&) const = default;
};

struct IssueRequest {
  std::vector<ControlCommand> commands;
  std::optional<std::string> idempotency_key;  // exactly as received
  std::optional<std::string> reason;           // as received, none when blank
  // A key the gateway made from its own ids (data triggers, schedule runs): short, and the audit's
  // link to the ledger row, so the audit quotes it whole; a caller's key is cut.
  bool own_key = false;

  bool operator==(const IssueRequest&) const = default;
};

// Validates in order (empty batch, blank key, then each command); the first failure's message.
std::expected<IssueRequest, std::string> parse_issue_request(const RawIssueRequest& raw);

// ---- Helpers of the service -----------------------------------------------------------------

// The value bytes of a point by its data_type (aliases folded) and byte_order (checked first); a
// blank byte_order is `natural`, the point's protocol's own order (ABCD where none is given). A
// `bits` value is `bits_width` bits wide, the width its address holds (in whole bytes; one bit in
// one byte).
std::expected<std::vector<std::uint8_t>, std::string> encode_write_value(
    std::string_view data_type, std::string_view byte_order, const nlohmann::json& value,
    codec::ByteOrder natural = codec::ByteOrder::ABCD, std::size_t bits_width = 16);
// The value of a write_value command, encoded by the point's persisted metadata: by its data_type,
// or without one by the type its address naturally holds, in its byte_order or its protocol's own
// (the read plan's own choice, so a point is written as it is read); where the device keeps the
// value in a type of its own (EtherNet/IP, ADS, OPC UA), checked against the point's data_type when
// it has one and sent as the JSON value's own type (bool, int64, uint64 or float64, big-endian), for
// the driver to write in the type the device reports, by value, in the point's order.
struct EncodedValue {
  std::vector<std::uint8_t> bytes;
  std::optional<codec::DataType> device_typed;  // as driver::WritePoint::device_typed
  std::optional<codec::DataType> declared = std::nullopt;  // as driver::WritePoint::declared
  codec::ByteOrder order = codec::ByteOrder::ABCD;          // as driver::WritePoint::order
  std::optional<codec::WordPart> part = std::nullopt;       // as driver::WritePoint::part
  bool operator==(const EncodedValue&) const = default;
};
std::expected<EncodedValue, std::string> encode_point_value(const southbound::PointWriteMeta& meta,
                                                            const nlohmann::json& value);
// f32 and f64 (`canonical` is "f32" or "f64"), big-endian before the word order is applied.
std::expected<std::vector<std::uint8_t>, std::string> encode_float_value(std::string_view canonical,
                                                                          const nlohmann::json& value);

// The address a write_value or publish_mqtt command writes, from the point's persisted metadata
// (its address is the metadata's point id).
std::expected<driver::PointAddress, std::string> validate_write_address(std::string_view device_id,
                                                                        const southbound::PointWriteMeta& meta);

// "invalid point address {} for device {} (protocol {}): {}".
std::string invalid_address_error(std::string_view address, std::string_view device_id,
                                  std::string_view protocol, const DaemonError& error);

// The control error of a failed device write: unconfirmed for a write sent and never answered,
// whatever the error's kind; otherwise by the kind.
ControlError dispatch_error_text(const DaemonError& error);

// A JSON value as messages show it: compact, members in ascending order, exact numbers.
std::string json_text(const nlohmann::json& value);

}  // namespace brenvo::ctrl
