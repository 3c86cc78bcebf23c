// The HTTP server's strict readers of request bodies and query strings for the routes that answer
// their refusals in plain text: a JSON body as a declared record, a query as declared names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
