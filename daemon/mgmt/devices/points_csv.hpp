// The points CSV: the flat text form of the point table that operators exchange with the gateway.
// Its grammar, the validation of a whole import against a configuration, the rows an accepted
// import writes, the export text, and the two routes that move it in and out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::devices {

// The columns an import needs (push optional), as the header's refusals name them.
inline constexpr std::string_view kCsvHeader = "device_id,point_id,protocol,endpoint,frequency_ms,push";
// The export's header: the six documented columns first and in place, then every other point
// field the import reads, so that an export imports back to the same points.
inline constexpr std::string_view kCsvExportHeader =
    "device_id,point_id,protocol,endpoint,frequency_ms,push,point_type,name,data_type,byte_order,unit,deadband,"
    "target_key,formula";
inline constexpr std::uint64_t kCsvMaxRows = 10000;

// Column name (trimmed, ASCII lower case) to its 0-based position; a repeated name keeps the last.
using CsvHeaderIndex = std::map<std::string, std::size_t, std::less<>>;

struct CsvImportError {
  std::string reason;
  std::string allowed;
  std::uint64_t line = 0;  // 1-based physical line; 1 is the header, 0 the request itself
  bool operator==(const CsvImportError&) const = default;
};

// The optional columns beyond the six, by their header name.
enum class CsvColumn : std::uint8_t { PointType, Name, DataType, ByteOrder, Unit, Deadband, TargetKey, Formula };
inline constexpr std::size_t kCsvOptionalColumns = 8;

struct CsvPointRow {
  std::string device_id;
  std::string point_id;
  std::string protocol;
  std::string endpoint;
  std::uint64_t frequency_ms = kDefaultFrequencyMs;
  bool push = true;
  // What the file carries beyond the required columns: none for a column the header lacks (a
  // replace then keeps the stored value), else the cell, empty for no value. `push_carried` tells
  // the same of the push column.
  std::array<std::optional<std::string>, kCsvOptionalColumns> extra{};
  bool push_carried = false;
  std::uint64_t line = 0;
  bool operator==(const CsvPointRow&) const = default;
};

struct PointsImportRequest {
  std::string csv;
  std::string device_id;  // untrimmed: the default device, and the target when replacing
  bool replace = false;
};

// One line's fields (never trimmed), or why it is not a record.
std::expected<std::vector<std::string>, std::string> parse_csv_record(std::string_view line);
CsvHeaderIndex csv_header_index(const std::vector<std::string>& fields);
// The trimmed cell; empty when the column is not in the header, the row is too short or the
// cell is blank.
std::string_view csv_cell(const CsvHeaderIndex& index, const std::vector<std::string>& fields,
                          std::string_view column);
std::optional<std::string_view> csv_cell_opt(const CsvHeaderIndex& index, const std::vector<std::string>& fields,
                                             std::string_view column);
std::expected<bool, std::string> parse_push_flag(std::string_view cell);

// Every error of the text against the configuration, in the order found; empty: importable.
std::vector<CsvImportError> parse_points_csv(const PointsImportRequest& request, const config::GatewayConfig& config);
// The rows of a text that validated against the same configuration, in line order.
std::vector<CsvPointRow> build_csv_rows(const PointsImportRequest& request, const config::GatewayConfig& config);

// Puts the rows into `config`. With `replace`, a row whose id the device has updates that stored
// point in its place (keeping every field the file does not carry), and the device's points the
// file does not name are removed. Other rows become new points after all others. The number of
// the device's stored points the replace overwrote or removed.
std::size_t apply_csv_rows(config::GatewayConfig& config, const PointsImportRequest& request,
                           const std::vector<CsvPointRow>& rows);

// A text cell as the export wrote it: a leading apostrophe, put before cells that a spreadsheet
// would run as a formula (=, +, -, @) and before cells that begin with one itself, is dropped.
std::string_view csv_unprefix(std::string_view cell);
// The export form of a text cell: the apostrophe put before such a cell, then quoted as needed.
std::string csv_text_field(std::string_view field);

// {"allowed":…,"line":"N","reason":…}
nlohmann::json import_error_row(const CsvImportError& error);
std::string csv_escape(std::string_view field);
// The export text: the header, then one line per point (of that device when not empty).
// The endpoint cell of a point: empty for one that follows its device's endpoint, else its own
// endpoint (or address) as the views show it.
std::string csv_endpoint_cell(const config::PointConfig& point, const std::optional<std::string>& device_endpoint);
std::string export_points_csv(const config::GatewayConfig& config, std::string_view device_id);

// The request from the query and body, or the finished 400 reply.
std::expected<PointsImportRequest, mgmt::Response> parse_import_request(
    const std::vector<std::pair<std::string, std::string>>& query, std::string_view body);

// POST /api/points/import (point.write) and GET /api/points/export (open).
boost::asio::awaitable<mgmt::Response> import_points(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> export_points(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::devices
