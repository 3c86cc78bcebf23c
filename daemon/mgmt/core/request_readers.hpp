// The HTTP server's strict readers of request bodies and query strings for the routes that answer
// their refusals in plain text: a JSON body as a declared record, a query as declared names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/common/json/node.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {

// Bodies above this are refused by the JSON reader (the server's own limit is larger).
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

inline constexpr std::string_view kWrongContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

// A reply with content type "text/plain; charset=utf-8".
Response plain_text_response(unsigned status, std::string body);

// "application/json", "application/json; charset=utf-8" or "application/<x>+json", any letter case.
bool is_json_content_type(const Request& request);

// The body as a JSON tree: 415 without a JSON content type, 413 above the limit, 400 when it is
// not one well-formed JSON document.
std::expected<json::Node, Response> read_json_tree(const Request& request);

// 422 with the record decoder's message (where it failed included).
Response shape_rejection(const json::Error& error);

// The body as the record T: members T does not declare are skipped, a repeated, missing or
// mistyped declared member is a shape error.
template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
  auto tree = read_json_tree(request);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto decoded = record::decode<T>(*tree);
  if (!decoded) return std::unexpected(shape_rejection(decoded.error()));
  return std::move(*decoded);
}

// ---- Update bodies ----

// An update body that names nothing to change: why it is refused, naming the members it gives that
// its route does not declare (each cut to an excerpt, a few at most), and the members the route
// takes.
struct UndeclaredMembers {
  std::string reason;   // `names no member this route takes: "Status"`, or "names nothing to change"
  std::string allowed;  // "at least one of `role`, `status`, `password`"
};

// What a route makes of an object body that gives no change: one that would commit it (a new
// version, an audit row, a backup, with nothing changed) refuses it; one that answers "nothing
// changed" without a commit takes it.
enum class NoChange : bool { refused, answered };

// The refusal of an object body that names no change: with `NoChange::refused`, one whose members
// are all undeclared, null (which changes nothing) or members that confirm a change (`reason`,
// `note`, `confirm`), `{}` included; with `NoChange::answered`, only one that names members and
// not one that `declared` holds (keys and aliases). Nothing for a body that names a change, or for
// one that is no object (the route's own reader judges that). Beside a change, members a route does
// not declare are skipped, as for every body.
std::optional<UndeclaredMembers> undeclared_members(const json::Node& body,
                                                    std::span<const std::string_view> declared,
                                                    std::span<const std::string_view> shown,
                                                    NoChange no_change = NoChange::refused);

namespace detail {
template <class R>
void add_declared(std::vector<std::string_view>& declared, std::vector<std::string_view>& shown) {
  for (const auto& field : record_table(std::type_identity<R>{}).fields()) {
    declared.push_back(field.key);
    shown.push_back(field.key);
    if (!field.alias.empty()) declared.push_back(field.alias);
  }
}
}  // namespace detail

// The same for the members the records declare together (a route's body and its confirmation
// members, say).
template <class... Records>
std::optional<UndeclaredMembers> undeclared_members(const json::Node& body, NoChange no_change = NoChange::refused) {
  std::vector<std::string_view> declared;
  std::vector<std::string_view> shown;
  (detail::add_declared<Records>(declared, shown), ...);
  return undeclared_members(body, declared, shown, no_change);
}
// From the body's text; nothing when it is not JSON (the route's own reader refuses it then).
template <class... Records>
std::optional<UndeclaredMembers> undeclared_members(std::string_view body, NoChange no_change = NoChange::refused) {
  auto tree = json::parse(body);
  if (!tree) return std::nullopt;
  return undeclared_members<Records...>(*tree, no_change);
}

// 400 {"allowed":…,"error":"validation_failed","field":"body","reason":…}.
Response undeclared_members_response(const UndeclaredMembers& refused);

// ---- Create bodies ----

// The members of an object body that its create route does not declare: skipped, they would make
// something other than what was asked (a trigger asked disabled made enabled), so a create refuses
// them, named as an update naming nothing else is refused. The members that confirm a change
// (`reason`, `note`, `confirm`) are taken by every route. Nothing when every member is declared,
// or for a body that is no object (the route's own reader judges that).
std::optional<UndeclaredMembers> unknown_create_members(const json::Node& body,
                                                        std::span<const std::string_view> declared,
                                                        std::span<const std::string_view> shown);
template <class... Records>
std::optional<UndeclaredMembers> unknown_create_members(const json::Node& body) {
  std::vector<std::string_view> declared;
  std::vector<std::string_view> shown;
  (detail::add_declared<Records>(declared, shown), ...);
  return unknown_create_members(body, declared, shown);
}
// From the body's text; nothing when it is not JSON.
template <class... Records>
std::optional<UndeclaredMembers> unknown_create_members(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return std::nullopt;
  return unknown_create_members<Records...>(*tree);
}

// read_json_body for a route that updates: a body undeclared_members refuses is refused 400 in
// plain text, naming the members it gives.
template <class T>
std::expected<T, Response> read_json_update(const Request& request, NoChange no_change) {
  auto tree = read_json_tree(request);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (auto refused = undeclared_members<T>(*tree, no_change)) {
    return std::unexpected(plain_text_response(400, refused->reason + "; expected " + refused->allowed));
  }
  auto decoded = record::decode<T>(*tree);
  if (!decoded) return std::unexpected(shape_rejection(decoded.error()));
  return std::move(*decoded);
}

// ---- Query strings ----

// Name and value pairs in order: split at "&" and at the first "=", both percent-decoded ("+" is a
// blank); 400 when an escape does not decode to text.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::expected<QueryPairs, Response> read_query(const Request& request);

// The value of a declared name: none when absent, 400 when given twice.
std::expected<std::optional<std::string>, Response> query_value(const QueryPairs& pairs, std::string_view name);

// A declared signed 64-bit decimal (an optional leading sign); 400 when it does not parse.
std::expected<std::optional<std::int64_t>, Response> query_i64(const QueryPairs& pairs, std::string_view name);

// Form-encoded query pairs, percent-decoded ("+" as a blank), in order; nothing when a pair does
// not decode to UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::optional<std::string_view> query);
// 400 text/plain with the query parser's reason.
Response bad_query_response(std::string_view reason);

}  // namespace brenvo::mgmt
