// The points CSV routes: the import, all or nothing under the configuration write lock, and the
// export of one snapshot.
#include <fmt/format.h>

#include <set>

#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/points_csv.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/point_readers.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::devices {

namespace {

namespace asio = boost::asio;
using mgmt::OpsAction;
using mgmt::Response;

// Takes a points CSV in from a request and gives one out as text. An import passes through five
// steps that kImportPoints hands to mgmt::run_write: authorize, read the request, plan on a copy
// of the configuration, then either refuse or commit. The steps share no state of their own;
// PointsImportRequest, ImportPlan and ImportRefusal carry the data from one to the next, and a
// refusal already holds its finished reply. Export skips that frame, since it only reads a
// configuration snapshot.
constexpr std::string_view kCsvObjectAllowed = R"({"csv": "device_id,point_id,...\n..."} or raw CSV text)";

// Returns the bare std::unexpected rather than a full std::expected, so that functions with
// different value types can return its result directly.
std::unexpected<Response> import_refused(std::string_view field, std::string_view reason, std::string_view allowed) {
  return std::unexpected(mgmt::validation_failed_response(field, reason, allowed));
}

// Reads the members of the JSON form into `request`; a refusal when `csv` is no string.
std::expected<void, Response> read_import_object(const json::Node& body, PointsImportRequest& request) {
  // Points into `body`, so the text is copied once, after the whole object has been accepted.
  const std::string* csv = nullptr;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : body.object()) {
    // Unknown members are passed over before the duplicate check, so a repeated unknown name is
    // tolerated while a repeated known one is refused.
    if (key != "csv" && key != "device_id" && key != "replace") continue;
    if (!seen.insert(key).second) {
      return import_refused("body", fmt::format("malformed JSON: duplicate field `{}`", key), kCsvObjectAllowed);
    }
    if (key == "csv" && value.is_string()) csv = &value.string();
    // A `device_id` or `replace` of another JSON type is ignored, which leaves the value the query
    // gave. One of the right type overrides the query.
    if (key == "device_id" && value.is_string()) request.device_id = value.string();
    if (key == "replace" && value.kind() == json::Node::Kind::Bool) request.replace = std::get<bool>(value.value);
  }
  // Reached both when `csv` is absent and when it is not a string, since neither sets the pointer.
  if (csv == nullptr) return import_refused("body", R"(JSON import body must carry a string field "csv")", kCsvObjectAllowed);
  request.csv = *csv;
  return {};
}

Response csv_text_response(std::string body) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/csv; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// "[\"a\", \"b\"]" in quoted form, "[]" for none.
std::string quoted_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    text::append_quoted(out, ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// Fills the request from the query first and the body second, so members of a JSON body win over
// query parameters. The body's form is found by parsing it, not from a content type: a JSON object
// is read by member, other valid JSON is refused, and text that does not parse as JSON is taken as
// raw CSV.
std::expected<PointsImportRequest, Response> parse_import_request(
    const std::vector<std::pair<std::string, std::string>>& query, std::string_view body) {
  PointsImportRequest request;
  for (const auto& [key, value] : query) {
    if (key == "device_id") request.device_id = value;
    // Only the exact text `true` turns replacing on; `1` or `TRUE` leaves it off. When a parameter
    // is repeated the last one counts, so `replace=true&replace=no` does not replace.
    if (key == "replace") request.replace = value == "true";
  }
  if (!body.empty()) {
    auto document = json::parse(body);
    if (document && document->is_object()) {
      if (auto read = read_import_object(*document, request); !read) return std::unexpected(std::move(read.error()));
    } else if (document) {
      // Text that happens to be valid JSON, such as a lone `42`, ends here and is not tried as
      // CSV.
      return import_refused("body", "JSON body must be an object", R"({"csv": "..."} or raw CSV text)");
    } else if (!text::is_valid_utf8(body)) {
      return import_refused("body", "CSV body is not valid UTF-8", "UTF-8 encoded CSV text");
    } else {
      request.csv = std::string(body);
    }
  }
  // One check covers an absent body, a blank raw body and a blank `csv` member.
  if (text::is_blank(request.csv)) {
    return import_refused("csv", "csv body is empty", R"(raw CSV text or JSON {"csv": "..."})");
  }
  return request;
}

namespace {

// A refused import: its record (none for a query the server cannot decode, as ever) and its reply.
struct ImportRefusal {
  // Decides in refuse_import whether the refusal is recorded: with none, the reply goes out as it
  // is.
  std::optional<std::string> detail;
  Response reply;
};
// The import planned on a copy: the configuration, what it records, and what the reply counts.
struct ImportPlan {
  config::GatewayConfig next;
  std::string detail;
  // Distinct ids in sorted order, taken from the rows; commit_import publishes one event for each.
  std::vector<std::string> devices;
  std::size_t imported = 0;
  // Can exceed `imported`: replacing a device of 5 points with a file that names 2 of them gives
  // imported 2 and replaced 5.
  std::size_t replaced = 0;
};

asio::awaitable<std::expected<rbac::Principal, Response>> authorize_import(std::shared_ptr<mgmt::MgmtState> state,
                                                                          const mgmt::Request& request,
                                                                          OpsAction action) {
  auto principal = co_await devices::authorize(std::move(state), request, auth_jwt::Permission::PointWrite, action);
  co_return principal;
}

asio::awaitable<std::expected<PointsImportRequest, ImportRefusal>> read_import(std::shared_ptr<mgmt::MgmtState>,
                                                                               const mgmt::Request& request) {
  const auto query = mgmt::parse_query(request.query());
  if (!query) co_return std::unexpected(ImportRefusal{std::nullopt, mgmt::bad_query_response("invalid percent-encoding")});
  auto parsed = parse_import_request(*query, request.body);
  if (!parsed) co_return std::unexpected(ImportRefusal{"malformed import request", std::move(parsed.error())});
  co_return std::move(*parsed);
}

// Works on `next` alone and leaves `snapshot` as it was, so a refusal at any stage has nothing to
// undo. The order matters: the rows are built while `next` still equals the configuration the text
// was validated against, and the two conflict checks need the state both before and after the rows
// are applied.
std::expected<ImportPlan, ImportRefusal> plan_import(const config::GatewayConfig& snapshot,
                                                     PointsImportRequest& import) {
  config::GatewayConfig next = snapshot;
  const auto errors = parse_points_csv(import, next);
  if (!errors.empty()) {
    nlohmann::json rows = nlohmann::json::array();
    // The reply lists every error found, so an operator can correct the whole file in one pass.
    for (const auto& e : errors) rows.push_back(import_error_row(e));
    const nlohmann::json body{{"error", "validation_failed"},
                              {"errors", std::move(rows)},
                              {"message", fmt::format("{} invalid row(s); nothing was written (fail-closed)", errors.size())}};
    return std::unexpected(ImportRefusal{
        fmt::format("import rejected: {} invalid row(s); nothing written (fail-closed)", errors.size()),
        mgmt::json_response(400, body)});
  }
  const auto rows = build_csv_rows(import, next);
  const std::size_t replaced = apply_csv_rows(next, import, rows);
  // A replacement removes the device's points the file does not name: none a formula or an alarm
  // rule still reads.
  if (auto conflict = devices::readers_conflict(snapshot, next, "importing points")) {
    return std::unexpected(ImportRefusal{std::move(conflict->detail), std::move(conflict->reply)});
  }
  // A replacement that leaves out the point carrying a device's endpoint would carry the device to
  // what a point kept names.
  if (auto moved = mgmt::connection_move_refusal(snapshot, next, "importing points")) {
    return std::unexpected(ImportRefusal{std::move(moved->detail), std::move(moved->reply)});
  }
  // The set drops repeats and sorts: rows for b, a, b give a, b.
  std::set<std::string> device_set;
  for (const auto& row : rows) device_set.insert(row.device_id);
  std::vector<std::string> devices(device_set.begin(), device_set.end());
  const std::size_t imported = rows.size();
  // Formatted before `devices` is moved into the plan. Three rows over two devices might read:
  // imported=3, replaced=1, devices=["a", "b"], replace=true.
  auto detail = fmt::format("import points: imported={}, replaced={}, devices={}, replace={}", imported, replaced,
                            quoted_id_list(devices), import.replace);
  return ImportPlan{std::move(next), std::move(detail), std::move(devices), imported, replaced};
}

asio::awaitable<Response> refuse_import(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                        ImportRefusal refusal) {
  if (!refusal.detail) co_return std::move(refusal.reply);
  auto reply = co_await devices::refuse(std::move(state), std::move(actor), action, std::move(*refusal.detail),
                                         std::move(refusal.reply));
  co_return reply;
}

asio::awaitable<Response> commit_import(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                        ImportPlan plan) {
  // `state` is passed by copy because the events below still need it. The plan gives up its
  // configuration and detail here but keeps its devices and counts for the reply.
  auto committed = co_await mgmt::persist_config_and_reply(state, std::move(plan.next), std::move(actor), action,
                                                           std::move(plan.detail));
  if (!committed) co_return std::move(committed.error());
  // Published only after the commit has succeeded, so a failed write announces no change.
  for (const auto& id : plan.devices) state->publish_event(mgmt::DeviceChanged{id});

  // The version and the counts are sent as JSON strings, not numbers.
  const nlohmann::json body{{"accepted", true},
                            {"config_version", std::to_string(*committed)},
                            {"devices", plan.devices},
                            {"imported", std::to_string(plan.imported)},
                            {"replaced", std::to_string(plan.replaced)}};
  auto reply = mgmt::json_response(200, body);
  reply.config_version = *committed;
  co_return reply;
}

// The entries are positional: the action, then the authorize, read, plan, refuse and commit steps.
constexpr mgmt::WriteRoute<PointsImportRequest, ImportPlan, ImportRefusal> kImportPoints{
    OpsAction::point_import, authorize_import, read_import, plan_import, refuse_import, commit_import};

}  // namespace

// Not a coroutine itself: it hands back the awaitable of run_write, and `request` is passed on by
// reference, so it must outlive the await.
asio::awaitable<Response> import_points(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kImportPoints);
}

asio::awaitable<Response> export_points(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  const auto query = mgmt::parse_query(request.query());
  if (!query) co_return mgmt::bad_query_response("invalid percent-encoding");
  // Stays empty without the parameter, which exports the points of all devices; a repeated
  // parameter keeps its last value.
  std::string device_id;
  for (const auto& [key, value] : *query) {
    if (key == "device_id") device_id = value;
  }
  const auto snapshot = state->shared()->config_snapshot();
  co_return csv_text_response(export_points_csv(*snapshot, device_id));
}

}  // namespace brenvo::mgmt::devices
