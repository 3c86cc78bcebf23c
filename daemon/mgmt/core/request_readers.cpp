// Plain-text refusing readers of JSON bodies and query strings.
#include "daemon/mgmt/core/request_readers.hpp"

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/router.hpp"

namespace brenvo::mgmt {

// Turns the body and query string of a request into values a handler can use, or into a finished
// error reply. A body goes through the content type, size and syntax checks to a JSON tree, and
// its member names can then be held against those a route declares. A query string is split into
// decoded pairs, from which single values are looked up by name. Readers hand a refusal back as
// the error side of their result or as an optional, so a caller tests that before it uses the
// value. No state is kept between calls.
Response plain_text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Parameters after the first semicolon are ignored, so "Application/JSON; charset=utf-8" passes. A
// missing header does not.
bool is_json_content_type(const Request& request) {
  const std::string* header = request.header("content-type");
  if (header == nullptr) return false;
  std::string_view mime = *header;
  mime = text::trim(mime.substr(0, mime.find(';')));
  const std::string lower = text::to_ascii_lower(mime);
  if (lower == "application/json") return true;
  // The prefix has 12 characters and the suffix 5, so a length above 17 demands a subtype name
  // between them: "application/a+json" passes, "application/+json" does not.
  return lower.starts_with("application/") && lower.ends_with("+json") && lower.size() > 17;
}

// The cheap checks come first: a wrong type gives 415 and an oversized body 413 before anything is
// parsed, and only then can bad syntax give 400. A body of exactly the limit is accepted.
std::expected<json::Node, Response> read_json_tree(const Request& request) {
  if (!is_json_content_type(request)) return std::unexpected(plain_text_response(415, std::string(kWrongContentType)));
  if (request.body.size() > kJsonBodyLimit) {
    return std::unexpected(plain_text_response(413, fmt::format("{}length limit exceeded", kBufferPrefix)));
  }
  auto tree = json::parse(request.body);
  if (!tree) return std::unexpected(plain_text_response(400, fmt::format("{}{}", kSyntaxPrefix, tree.error().to_string())));
  return std::move(*tree);
}

// For a body that parsed but does not fit what the caller expects, hence 422 and not the 400 of a
// syntax error.
Response shape_rejection(const json::Error& error) {
  return plain_text_response(422, fmt::format("{}{}", kShapePrefix, error.to_string()));
}

namespace {

// Members that confirm a change and make none.
bool confirms_only(std::string_view member) { return member == "reason" || member == "note" || member == "confirm"; }

// A few named by their first characters, the rest counted: a body may hold thousands of members.
void name_members(std::string& out, std::span<const std::string_view> names) {
  // Seven names give five quoted ones and " and 2 more".
  constexpr std::size_t kNamed = 5;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    text::append_quoted(out, text_excerpt(names[i]));
  }
  if (names.size() > kNamed) fmt::format_to(std::back_inserter(out), " and {} more", names.size() - kNamed);
}

}  // namespace

// Nothing means the body may go on. One effective declared member is enough, even beside
// undeclared ones. With NoChange::answered any declared member counts, null or not, and so does an
// empty object. Otherwise the member must be non-null and not merely confirming:
// {"reason":"x","name":null}, both declared, is refused as naming nothing to change. A body that
// is no object is left for the caller to judge.
std::optional<UndeclaredMembers> undeclared_members(const json::Node& body,
                                                    std::span<const std::string_view> declared,
                                                    std::span<const std::string_view> shown, NoChange no_change) {
  if (!body.is_object()) return std::nullopt;
  const auto& members = body.object();
  if (members.empty() && no_change == NoChange::answered) return std::nullopt;
  std::vector<std::string_view> undeclared;
  for (const auto& [name, value] : members) {
    if (std::find(declared.begin(), declared.end(), name) == declared.end()) {
      undeclared.push_back(name);
    } else if (no_change == NoChange::answered || (!value.is_null() && !confirms_only(name))) {
      return std::nullopt;
    }
  }
  UndeclaredMembers out;
  if (undeclared.empty()) {
    out.reason = "names nothing to change";
  } else {
    out.reason = "names no member this route takes: ";
    name_members(out.reason, undeclared);
  }
  out.allowed = "at least one of ";
  // A flag and not an index, since a skipped confirming member at the front would otherwise leave
  // a leading comma.
  bool first = true;
  for (const std::string_view member : shown) {
    if (confirms_only(member)) continue;
    fmt::format_to(std::back_inserter(out.allowed), "{}`{}`", first ? "" : ", ", member);
    first = false;
  }
  return out;
}

// Stricter than undeclared_members: a single unknown member refuses the body whatever else it
// holds. Confirming members pass even when undeclared, and an empty object passes too.
std::optional<UndeclaredMembers> unknown_create_members(const json::Node& body,
                                                        std::span<const std::string_view> declared,
                                                        std::span<const std::string_view> shown) {
  if (!body.is_object()) return std::nullopt;
  std::vector<std::string_view> unknown;
  for (const auto& [name, value] : body.object()) {
    if (confirms_only(name)) continue;
    if (std::find(declared.begin(), declared.end(), name) == declared.end()) unknown.push_back(name);
  }
  if (unknown.empty()) return std::nullopt;
  UndeclaredMembers out;
  out.reason = "names members this route does not take: ";
  name_members(out.reason, unknown);
  out.allowed = "members among ";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    fmt::format_to(std::back_inserter(out.allowed), "{}`{}`", i == 0 ? "" : ", ", shown[i]);
  }
  return out;
}

Response undeclared_members_response(const UndeclaredMembers& refused) {
  return validation_failed_response("body", refused.reason, refused.allowed);
}

// Pairs keep their order and duplicates, which query_value judges later. Without a query the list
// is empty.
std::expected<QueryPairs, Response> read_query(const Request& request) {
  QueryPairs out;
  const auto query = request.query();
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Skips the gaps of "a=1&&b=2" and of a trailing ampersand.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Splitting precedes decoding, so an encoded %26 or %3D stays inside its name or value. Only
    // the first equals sign divides: "a=b=c" gives "b=c".
    auto name = percent_decode(piece.substr(0, eq), true);
    // A piece without an equals sign has an empty value. The test is needed because npos + 1 wraps
    // to 0 and would take the whole piece as value.
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : percent_decode(piece.substr(eq + 1), true);
    if (!name || !value) {
      return std::unexpected(
          plain_text_response(400, fmt::format("{}invalid percent-encoding in {}", kQueryPrefix, Excerpt{piece})));
    }
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// An absent name is a success holding nothing, distinct from a present but empty value. The scan
// runs on after a match to catch a second one, and only repeats of the name asked for are refused.
std::expected<std::optional<std::string>, Response> query_value(const QueryPairs& pairs, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (found) {
      return std::unexpected(plain_text_response(400, fmt::format("{}duplicate field `{}`", kQueryPrefix, name)));
    }
    found = value;
  }
  return found;
}

std::expected<std::optional<std::int64_t>, Response> query_i64(const QueryPairs& pairs, std::string_view name) {
  auto value = query_value(pairs, name);
  if (!value) return std::unexpected(std::move(value.error()));
  // Only an absent name skips the parser; an empty value, as in "limit=", still goes to it.
  if (!*value) return std::optional<std::int64_t>{};
  const auto parsed = text::parse_int<std::int64_t>(**value);
  if (!parsed) {
    return std::unexpected(plain_text_response(
        400, fmt::format("{}{}: {}", kQueryPrefix, name, text::int_error_text(parsed.error()))));
  }
  return std::optional<std::int64_t>(*parsed);
}

// Splits as read_query does, but reports bad percent-encoding as nullopt and leaves the reply to
// the caller. An empty list means there were no pairs.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::optional<std::string_view> query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query || query->empty()) return out;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      auto name = percent_decode(piece.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                : percent_decode(piece.substr(eq + 1), true);
      if (!name || !value) return std::nullopt;
      out.emplace_back(std::move(*name), std::move(*value));
    }
    // Must come before the advance: npos + 1 is 0, so the last piece would be read forever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The reason goes in whole, so its length is up to the caller.
Response bad_query_response(std::string_view reason) {
  Response r;
  r.status = 400;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = fmt::format("Failed to deserialize query string: {}", reason);
  return r;
}

}  // namespace brenvo::mgmt
