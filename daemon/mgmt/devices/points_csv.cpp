// The points CSV text: record grammar, cell lookup, validation with one error row per faulty line,
// the rows of an accepted import, and the export form. Pure: no locks, no I/O.
#include "daemon/mgmt/devices/points_csv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/device_section.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::mgmt::devices {

namespace {

constexpr std::array<std::string_view, 5> kCsvRequiredColumns = {"device_id", "point_id", "protocol", "endpoint",
                                                                 "frequency_ms"};

// A (device, point) pair as one set key; the length prefix keeps pairs apart whatever they hold.
std::string pair_key(std::string_view device_id, std::string_view point_id) {
  return fmt::format("{}:{}{}", device_id.size(), device_id, point_id);
}

// Calls `visit(number, line)` for every physical line: cut at LF, one CR before it dropped, a
// final part only when not empty.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  // A spreadsheet's UTF-8 export starts with a byte-order mark: it is no part of the first column.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::uint64_t number = 0;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(++number, line)) return;
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

constexpr std::array<std::string_view, kCsvOptionalColumns> kCsvOptionalNames = {
    "point_type", "name", "data_type", "byte_order", "unit", "deadband", "target_key", "formula"};

// The stored points a replace overwrites, by id (the first of a repeated id); none without replace.
using ReplacedPoints = std::unordered_map<std::string_view, const config::PointConfig*>;

ReplacedPoints replaced_points(const PointsImportRequest& request, const config::GatewayConfig& config) {
  ReplacedPoints replaced;
  if (!request.replace) return replaced;
  for (const auto& p : config.points) {
    if (p.device_id == request.device_id) replaced.try_emplace(p.point_id, &p);
  }
  return replaced;
}

const config::PointConfig* replaced_point(const ReplacedPoints& replaced, std::string_view point_id) {
  const auto it = replaced.find(point_id);
  return it == replaced.end() ? nullptr : it->second;
}

// The configuration's side of a check: known devices, existing pairs and the points a replace
// overwrites, held as lookups.
struct CsvContext {
  const PointsImportRequest& request;
  // Every known device, with its endpoint where its record has one that is not blank.
  std::unordered_map<std::string_view, std::optional<std::string_view>> devices;
  std::unordered_set<std::string> existing;
  std::unordered_set<std::string> seen;
  ReplacedPoints replaced;

  CsvContext(const PointsImportRequest& r, const config::GatewayConfig& config)
      : request(r), replaced(replaced_points(r, config)) {
    for (const auto& d : config.devices) {
      const bool has = d.endpoint && !text::is_blank(*d.endpoint);
      devices.try_emplace(d.device_id, has ? std::optional<std::string_view>(text::trim(*d.endpoint)) : std::nullopt);
    }
    for (const auto& p : config.points) {
      devices.try_emplace(p.device_id, std::nullopt);
      if (request.replace && p.device_id == request.device_id) continue;
      existing.insert(pair_key(p.device_id, p.point_id));
    }
  }
};

// A text cell: trimmed, without the export's protective apostrophe.
std::string csv_text(const CsvHeaderIndex& index, const std::vector<std::string>& fields, std::string_view column) {
  return std::string(csv_unprefix(csv_cell(index, fields, column)));
}

std::optional<std::string> csv_text_opt(const CsvHeaderIndex& index, const std::vector<std::string>& fields,
                                        std::string_view column) {
  const auto cell = csv_cell_opt(index, fields, column);
  if (!cell) return std::nullopt;
  return std::string(csv_unprefix(*cell));
}

const std::optional<std::string>& extra_cell(const CsvPointRow& row, CsvColumn column) {
  return row.extra[static_cast<std::size_t>(column)];
}

// A carried cell that is not empty.
std::optional<std::string> extra_value(const CsvPointRow& row, CsvColumn column) {
  const auto& cell = extra_cell(row, column);
  if (!cell || cell->empty()) return std::nullopt;
  return *cell;
}

// The export form of an optional text field.
std::string csv_opt_field(const std::optional<std::string>& value) {
  return value ? csv_text_field(*value) : std::string();
}

struct LineError {
  std::string reason;
  std::string allowed;
};

// The type a row leaves its point with: the row's, else the stored point's on a replace.
std::string_view csv_point_type(const CsvPointRow& row, const config::PointConfig* stored) {
  constexpr std::string_view kPhysical = "physical";
  if (const auto& cell = extra_cell(row, CsvColumn::PointType)) return cell->empty() ? kPhysical : *cell;
  return stored != nullptr ? stored->point_type : kPhysical;
}

// Whether a row gives the driver something new to serve: a new point, or a stored one whose
// protocol or type it changes. A row that carries both unchanged is not judged again: a point
// stored by an earlier build keeps working as it did, as every other commit keeps it.
bool serves_anew(const CsvPointRow& row, std::string_view point_type, const config::PointConfig* stored) {
  return stored == nullptr || stored->protocol != row.protocol || stored->point_type != point_type;
}

// A point route's refusal as an error row: its reason and allowed texts, as the route answers them.
LineError refusal_row(const mgmt::Response& reply, std::string_view fallback) {
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  const auto text = [&](const char* key) {
    if (!body.is_object()) return std::string();
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto reason = text("reason");
  if (reason.empty()) return {std::string(fallback), {}};
  return {std::move(reason), text("allowed")};
}

// One data line checked in order; the first failing check is its error. What the line gives is
// read here, with the checks the point routes make first (type, protocol, endpoint, address,
// frequency), each by the routes' own rule and only where the row gives a new value; the rest of
// what a point may hold is judged with the whole file (parse_points_csv).
std::expected<CsvPointRow, LineError> check_line(CsvContext& ctx, const CsvHeaderIndex& index, std::string_view line) {
  auto fields = parse_csv_record(line);
  if (!fields) {
    return std::unexpected(LineError{fmt::format("malformed CSV: {}", fields.error()),
                                     "comma-separated fields; quote fields containing commas with double quotes"});
  }
  CsvPointRow row;
  if (ctx.request.replace) {
    row.device_id = ctx.request.device_id;
  } else {
    const auto cell = csv_cell_opt(index, *fields, "device_id");
    row.device_id = cell ? std::string(csv_unprefix(*cell)) : ctx.request.device_id;
  }
  if (row.device_id.empty()) {
    return std::unexpected(LineError{"device_id is empty (no column value and no ?device_id= default)",
                                     "device_id column or ?device_id= query default"});
  }
  if (!ctx.devices.contains(row.device_id)) {
    auto unknown = devices::unknown_device_problem(row.device_id);
    return std::unexpected(LineError{std::move(unknown.reason), std::move(unknown.allowed)});
  }
  row.point_id = csv_text(index, *fields, "point_id");
  if (row.point_id.empty()) return std::unexpected(LineError{"point_id is empty", "non-empty point identifier"});
  // The ids of a new point come first, as the point routes read them before anything else; a type,
  // a protocol, an address or a frequency is judged where the row gives a new one.
  const auto* stored = replaced_point(ctx.replaced, row.point_id);
  if (stored == nullptr) {
    for (auto problem : {devices::id_problem("device_id", row.device_id, "device_id"),
                         devices::id_problem("point_id", row.point_id, "point_id")}) {
      if (problem) return std::unexpected(LineError{std::move(problem->reason), std::move(problem->allowed)});
    }
  }
  for (std::size_t i = 0; i < kCsvOptionalColumns; ++i) {
    if (!index.contains(kCsvOptionalNames[i])) continue;
    row.extra[i] = csv_text_opt(index, *fields, kCsvOptionalNames[i]).value_or(std::string());
  }
  // A derived point names no register: its type is the row's, else the stored point's on a replace.
  const auto point_type = csv_point_type(row, stored);
  if (stored == nullptr || stored->point_type != point_type) {
    if (auto ok = devices::validate_point_type(std::string(point_type)); !ok) {
      return std::unexpected(refusal_row(ok.error(), "invalid point_type"));
    }
  }
  const bool derived = point_type == "derived";
  row.protocol = csv_text(index, *fields, "protocol");
  if (row.protocol.empty()) return std::unexpected(LineError{"protocol is empty", std::string(kProtocolsAllowed)});
  const bool new_protocol = stored == nullptr || stored->protocol != row.protocol;
  if (new_protocol) {
    if (auto ok = devices::validate_protocol(row.protocol); !ok) {
      return std::unexpected(refusal_row(ok.error(), "invalid protocol"));
    }
  }
  row.endpoint = csv_text(index, *fields, "endpoint");
  // An empty cell follows the device; a point of a device without an endpoint needs one of its own.
  if (row.endpoint.empty() && !ctx.devices.at(row.device_id) && stored == nullptr) {
    return std::unexpected(LineError{
        fmt::format("endpoint is empty and device {} has no endpoint to follow", Excerpt{row.device_id}),
        "the point's own device access endpoint (host:port, e.g. 127.0.0.1:502), or an endpoint on the device"});
  }
  // A cell that carries a stored point's endpoint unchanged is not judged again: an export holding
  // points an earlier build stored imports back.
  const auto& device_endpoint = ctx.devices.at(row.device_id);
  const bool unchanged =
      stored != nullptr &&
      row.endpoint == csv_endpoint_cell(*stored, device_endpoint ? std::optional<std::string>(*device_endpoint)
                                                                 : std::nullopt);
  // The export masks what may be a secret (user information, an HTTP query): a masked cell stands
  // only for the stored endpoint it was exported from, or for the device's own.
  if (!unchanged && row.endpoint.find(config::kMaskedSecret) != std::string::npos) {
    if (device_endpoint && row.endpoint == config::shown_endpoint(row.protocol, *device_endpoint)) {
      row.endpoint.clear();
    } else {
      return std::unexpected(LineError{
          fmt::format("endpoint {} holds the mask {} and no stored endpoint stands behind it",
                      config::refused_endpoint_text(row.protocol, row.endpoint), config::kMaskedSecret),
          "the endpoint in full, or empty to follow the device"});
    }
  }
  // The endpoint's form before the address, as the point routes judge them.
  if (!row.endpoint.empty() && !unchanged) {
    if (auto problem = config::endpoint_form_problem(row.protocol, row.endpoint)) {
      return std::unexpected(LineError{std::move(problem->reason), std::move(problem->expected)});
    }
  }
  // A new protocol is judged against the endpoint the point keeps or follows, which may not be of
  // its form (a URL kept for a protocol of host and port).
  if (row.endpoint.empty() && stored != nullptr && new_protocol) {
    const std::string_view kept = device_endpoint ? *device_endpoint
                                  : stored->endpoint && !text::is_blank(*stored->endpoint)
                                      ? std::string_view(*stored->endpoint)
                                      : std::string_view(stored->address);
    if (auto problem = config::endpoint_form_problem(row.protocol, kept)) {
      return std::unexpected(LineError{std::move(problem->reason), std::move(problem->expected)});
    }
  }
  if (serves_anew(row, point_type, stored) && devices::unreadable_register_id(row.protocol, row.point_id, derived)) {
    return std::unexpected(LineError{
        fmt::format("invalid point_id {}: not a register address accepted by driver::PointAddressParser",
                    Excerpt{row.point_id}),
        fmt::format(R"({} point_id: register number (e.g. modbus "40001", s7 "DB1.DBX0.0", mc "D100"))",
                    row.protocol)});
  }
  if (!row.endpoint.empty() && (!unchanged || new_protocol) &&
      devices::register_address_endpoint(row.protocol, row.endpoint)) {
    return std::unexpected(LineError{
        fmt::format("endpoint {} looks like a register address (e.g. 40001); put the register in `point_id` "
                    "and the device access endpoint (host:port) in `endpoint`",
                    Excerpt{row.endpoint}),
        "device access endpoint (host:port) for `endpoint`; register number for `point_id`"});
  }
  row.frequency_ms = devices::kDefaultFrequencyMs;
  if (const auto cell = csv_cell_opt(index, *fields, "frequency_ms")) {
    const auto value = text::parse_int<std::uint64_t>(*cell);
    if (!value) {
      return std::unexpected(LineError{fmt::format("frequency_ms {} is not a valid u64", Excerpt{*cell}),
                                       fmt::format("integer >= {} (ms); empty = {}", devices::kMinFrequencyMs,
                                                   devices::kDefaultFrequencyMs)});
    }
    row.frequency_ms = *value;
  }
  if (stored == nullptr || stored->frequency_ms != row.frequency_ms) {
    if (auto problem = devices::frequency_problem(row.frequency_ms)) {
      if (row.frequency_ms < devices::kMinFrequencyMs) {
        return std::unexpected(
            LineError{fmt::format("frequency_ms {} is below the minimum collection frequency", row.frequency_ms),
                      fmt::format(">= {} (ms); empty = {}", devices::kMinFrequencyMs, devices::kDefaultFrequencyMs)});
      }
      return std::unexpected(
          LineError{fmt::format("{} {}", problem->field, problem->reason), std::move(problem->allowed)});
    }
  }
  const auto push = parse_push_flag(csv_cell(index, *fields, "push"));
  if (!push) return std::unexpected(LineError{push.error(), "1 | 0 | true | false (empty = push)"});
  row.push = *push;
  row.push_carried = index.contains("push");
  // The cell becomes a number here; whether the point may hold it is judged with the rest.
  if (const auto deadband = extra_value(row, CsvColumn::Deadband); deadband && !text::parse_f64(*deadband)) {
    auto ok = devices::validate_deadband(nlohmann::json(*deadband));
    return std::unexpected(ok ? LineError{"invalid deadband", {}} : refusal_row(ok.error(), "invalid deadband"));
  }
  auto key = pair_key(row.device_id, row.point_id);
  if (ctx.seen.contains(key)) {
    return std::unexpected(
        LineError{fmt::format("duplicate point {}/{} within the import file", Excerpt{row.device_id}, Excerpt{row.point_id}),
                  "unique (device_id, point_id) pair within the file"});
  }
  const bool exists = ctx.existing.contains(key);
  ctx.seen.insert(std::move(key));
  if (exists) {
    return std::unexpected(
        LineError{fmt::format("point {}/{} already exists", Excerpt{row.device_id}, Excerpt{row.point_id}),
                  "unique point id within the device (use replace=true to overwrite the device's point table)"});
  }
  return row;
}

// One walk for validation and row building alike: errors go to `errors`, accepted rows to `rows`.
void scan_points_csv(const PointsImportRequest& request, const config::GatewayConfig& config,
                     std::vector<CsvImportError>* errors, std::vector<CsvPointRow>* rows) {
  std::vector<CsvImportError> found;
  if (request.replace && text::trim(request.device_id).empty()) {
    found.push_back({"replace=true requires an explicit device_id",
                     "device_id (query ?device_id= or JSON field) when replace=true", 0});
  }
  // Header problems stop the scan before the data lines; the request's own error does not, so
  // that every line that then lacks its device is reported too.
  const std::size_t request_errors = found.size();
  CsvHeaderIndex index;
  bool have_header = false;
  for_each_line(request.csv, [&](std::uint64_t, std::string_view line) {
    have_header = true;
    auto fields = parse_csv_record(line);
    if (!fields) {
      found.push_back({fmt::format("malformed header: {}", fields.error()), std::string(kCsvHeader), 1});
    } else {
      index = csv_header_index(*fields);
    }
    return false;
  });
  if (!have_header) found.push_back({"missing header line", std::string(kCsvHeader), 1});
  for (auto column : kCsvRequiredColumns) {
    if (!index.contains(column)) {
      found.push_back({fmt::format("missing column {} in header", Excerpt{column}), std::string(kCsvHeader), 1});
    }
  }
  if (found.size() > request_errors) {
    if (errors != nullptr) *errors = std::move(found);
    return;
  }

  CsvContext ctx(request, config);
  std::uint64_t count = 0;
  for_each_line(request.csv, [&](std::uint64_t number, std::string_view line) {
    if (number == 1 || text::is_blank(line)) return true;
    if (++count > kCsvMaxRows) {
      found.push_back({fmt::format("too many rows (limit {})", kCsvMaxRows),
                       fmt::format("≤ {} data rows per import", kCsvMaxRows), number});
      return false;
    }
    auto row = check_line(ctx, index, line);
    if (!row) {
      found.push_back({std::move(row.error().reason), std::move(row.error().allowed), number});
    } else if (rows != nullptr) {
      row->line = number;
      rows->push_back(std::move(*row));
    }
    return true;
  });
  if (errors != nullptr) *errors = std::move(found);
}

// A point as a row leaves it: the stored point (on a replace) with the carried fields changed, or
// a new point of the row's fields alone.
config::PointConfig csv_point(const CsvPointRow& row, const config::PointConfig* stored,
                              const std::optional<std::string>& device_endpoint) {
  config::PointConfig p;
  if (stored != nullptr) {
    p = *stored;
  } else {
    p.point_type = "physical";
    p.sim_enabled = false;
  }
  p.device_id = row.device_id;
  p.point_id = row.point_id;
  p.protocol = row.protocol;
  // An empty cell, or the device's own endpoint, follows the device. Any other text beside a device
  // endpoint is the point's own; a device without one is reached at its points' addresses. What the
  // export wrote for the stored point keeps it as stored.
  const bool follows = row.endpoint.empty() || (device_endpoint && row.endpoint == text::trim(*device_endpoint));
  if (follows && device_endpoint) {
    p.endpoint.reset();
    p.address = *device_endpoint;
  } else if (!follows && (stored == nullptr || row.endpoint != csv_endpoint_cell(*stored, device_endpoint))) {
    p.address = row.endpoint;
    if (device_endpoint) p.endpoint = row.endpoint;
    else p.endpoint.reset();
  }
  p.frequency_ms = row.frequency_ms;
  if (stored == nullptr || row.push_carried) p.push_enabled = row.push;
  const auto set = [&](CsvColumn column, std::optional<std::string>& slot) {
    if (extra_cell(row, column)) slot = extra_value(row, column);
  };
  if (extra_cell(row, CsvColumn::PointType)) p.point_type = extra_value(row, CsvColumn::PointType).value_or("physical");
  set(CsvColumn::Name, p.name);
  set(CsvColumn::DataType, p.data_type);
  set(CsvColumn::ByteOrder, p.byte_order);
  set(CsvColumn::Unit, p.unit);
  set(CsvColumn::TargetKey, p.target_key);
  set(CsvColumn::Formula, p.formula);
  if (extra_cell(row, CsvColumn::Deadband)) {
    const auto cell = extra_value(row, CsvColumn::Deadband);
    p.deadband = cell ? std::optional<double>(*text::parse_f64(*cell)) : std::nullopt;
  }
  return p;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_csv_record(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        current += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      if (!current.empty()) return std::unexpected("unexpected quote inside unquoted field");
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (quoted) return std::unexpected("unterminated quoted field (missing closing quote)");
  fields.push_back(std::move(current));
  return fields;
}

CsvHeaderIndex csv_header_index(const std::vector<std::string>& fields) {
  CsvHeaderIndex index;
  for (std::size_t i = 0; i < fields.size(); ++i) index.insert_or_assign(text::to_ascii_lower(text::trim(fields[i])), i);
  return index;
}

std::optional<std::string_view> csv_cell_opt(const CsvHeaderIndex& index, const std::vector<std::string>& fields,
                                             std::string_view column) {
  const auto it = index.find(column);
  if (it == index.end() || it->second >= fields.size()) return std::nullopt;
  const auto cell = text::trim(fields[it->second]);
  if (cell.empty()) return std::nullopt;
  return cell;
}

std::string_view csv_cell(const CsvHeaderIndex& index, const std::vector<std::string>& fields,
                          std::string_view column) {
  return csv_cell_opt(index, fields, column).value_or(std::string_view());
}

std::expected<bool, std::string> parse_push_flag(std::string_view cell) {
  const auto flag = text::to_ascii_lower(text::trim(cell));
  if (flag.empty() || flag == "1" || flag == "true") return true;
  if (flag == "0" || flag == "false") return false;
  return std::unexpected(fmt::format("push {} is not a boolean (accepted: 1/0, true/false, empty = push)", Excerpt{flag}));
}

std::vector<CsvImportError> parse_points_csv(const PointsImportRequest& request, const config::GatewayConfig& config) {
  std::vector<CsvImportError> errors;
  std::vector<CsvPointRow> rows;
  scan_points_csv(request, config, &errors, &rows);
  if (!errors.empty()) return errors;
  // Each row's point is judged as the import leaves it, by the point rules every commit runs: a
  // formula may read a point of the same file, and a replace may move a device without a protocol
  // of its own to another as a whole. What a row carries unchanged from the stored point is not
  // judged again, as no other commit judges it again.
  config::GatewayConfig next = config;
  apply_csv_rows(next, request, rows);
  const auto replaced = replaced_points(request, config);
  std::unordered_map<std::string, const config::PointConfig*> next_points;
  for (const auto& p : next.points) next_points.try_emplace(pair_key(p.device_id, p.point_id), &p);
  const PointJudge judge(next);
  // One point at a time against what is stored, for the bounds of its names and ids.
  config::GatewayConfig alone;
  for (const auto& row : rows) {
    const auto placed = next_points.find(pair_key(row.device_id, row.point_id));
    if (placed == next_points.end()) continue;
    const config::PointConfig& p = *placed->second;
    if (auto problem = judge(p, replaced_point(replaced, row.point_id))) {
      auto refused = refusal_row(problem->reply, problem->detail);
      errors.push_back({std::move(refused.reason), std::move(refused.allowed), row.line});
      continue;
    }
    alone.points = std::vector<config::PointConfig>{p};
    if (auto overlong = config::overlong_text(config, alone)) {
      errors.push_back({std::move(overlong->reason), config::length_allowed(overlong->max_chars), row.line});
    }
  }
  std::unordered_set<std::string_view> judged;
  for (const auto& row : rows) {
    if (!judged.insert(row.device_id).second) continue;
    if (auto problem = devices::stranded_secrets_problem(config, next, row.device_id, std::nullopt, "endpoint")) {
      errors.push_back({std::move(problem->reason), std::move(problem->allowed), row.line});
    }
  }
  return errors;
}

std::size_t apply_csv_rows(config::GatewayConfig& config, const PointsImportRequest& request,
                           const std::vector<CsvPointRow>& rows) {
  std::unordered_map<std::string, std::optional<std::string>> endpoints;
  for (const auto& d : config.devices) {
    endpoints.try_emplace(d.device_id, d.endpoint && !text::is_blank(*d.endpoint) ? d.endpoint : std::nullopt);
  }
  const auto device_endpoint = [&](const std::string& id) -> const std::optional<std::string>& {
    static const std::optional<std::string> kNone;
    const auto it = endpoints.find(id);
    return it == endpoints.end() ? kNone : it->second;
  };
  std::vector<bool> placed(rows.size(), false);
  std::size_t replaced = 0;
  if (request.replace) {
    // A point the file names again keeps its place in the configuration, so that an unedited
    // export imports back to the very same configuration; the device's other points go.
    std::unordered_map<std::string_view, std::size_t> by_id;
    for (std::size_t i = 0; i < rows.size(); ++i) by_id.try_emplace(rows[i].point_id, i);
    std::vector<config::PointConfig> kept;
    kept.reserve(config.points.size() + rows.size());
    for (auto& p : config.points) {
      if (p.device_id != request.device_id) {
        kept.push_back(std::move(p));
        continue;
      }
      ++replaced;
      const auto row = by_id.find(p.point_id);
      if (row == by_id.end() || placed[row->second]) continue;
      placed[row->second] = true;
      kept.push_back(csv_point(rows[row->second], &p, device_endpoint(p.device_id)));
    }
    config.points = std::move(kept);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!placed[i]) config.points.push_back(csv_point(rows[i], nullptr, device_endpoint(rows[i].device_id)));
  }
  return replaced;
}

std::vector<CsvPointRow> build_csv_rows(const PointsImportRequest& request, const config::GatewayConfig& config) {
  std::vector<CsvPointRow> rows;
  scan_points_csv(request, config, nullptr, &rows);
  return rows;
}

nlohmann::json import_error_row(const CsvImportError& error) {
  return nlohmann::json{{"allowed", error.allowed}, {"line", std::to_string(error.line)}, {"reason", error.reason}};
}

std::string csv_escape(std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view csv_unprefix(std::string_view cell) {
  if (cell.starts_with('\'')) cell.remove_prefix(1);
  return cell;
}

std::string csv_text_field(std::string_view field) {
  if (!field.empty() && std::string_view("=+-@'").find(field.front()) != std::string_view::npos) {
    return csv_escape(fmt::format("'{}", field));
  }
  return csv_escape(field);
}

std::string csv_endpoint_cell(const config::PointConfig& point, const std::optional<std::string>& device_endpoint) {
  if (southbound::follows_device_endpoint(point, device_endpoint)) return {};
  const bool own = point.endpoint && !text::is_blank(*point.endpoint);
  return config::shown_endpoint(point.protocol, own ? *point.endpoint : point.address);
}

std::string export_points_csv(const config::GatewayConfig& config, std::string_view device_id) {
  std::string out(kCsvExportHeader);
  out += '\n';
  std::unordered_map<std::string_view, const std::optional<std::string>*> endpoints;
  for (const auto& d : config.devices) endpoints.try_emplace(d.device_id, &d.endpoint);
  static const std::optional<std::string> kNone;
  for (const auto& p : config.points) {
    if (!device_id.empty() && p.device_id != device_id) continue;
    out += csv_text_field(p.device_id);
    out += ',';
    out += csv_text_field(p.point_id);
    out += ',';
    out += csv_text_field(p.protocol);
    out += ',';
    const auto device = endpoints.find(p.device_id);
    out += csv_text_field(csv_endpoint_cell(p, device == endpoints.end() ? kNone : *device->second));
    out += ',';
    out += std::to_string(p.frequency_ms);
    out += p.push_enabled ? ",1," : ",0,";
    out += csv_text_field(p.point_type);
    for (const auto* field : {&p.name, &p.data_type, &p.byte_order, &p.unit}) {
      out += ',';
      out += csv_opt_field(*field);
    }
    out += ',';
    if (p.deadband) out += text::format_f64_plain(*p.deadband);
    out += ',';
    out += csv_opt_field(p.target_key);
    out += ',';
    out += csv_opt_field(p.formula);
    out += '\n';
  }
  return out;
}

}  // namespace brenvo::mgmt::devices
