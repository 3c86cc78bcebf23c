// The JSON error replies that every management handler shares.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {

// A refused value as a reply may show it: a scalar as compact JSON cut to its first 32
// characters ("…" marks the cut), an array or an object by its kind alone. A reply never echoes a
// whole input, whatever its size.
std::string json_excerpt(const nlohmann::json& value);
// A text (a member name) cut the same way.
std::string text_excerpt(std::string_view text);

// Formats as the quoted form of the text's excerpt: every value a refusal or its record names goes
// through it, fmt::format("device {} not found", mgmt::Excerpt{id}).
struct Excerpt {
  std::string_view text;
};

// A message of another module (a parser, a compiler) that may show `value` whole: each place it
// shows it, as written or in its quoted form, cut to the excerpt.
std::string cut_echoes(std::string message, std::string_view value);
// The same for every text a JSON request body holds (values and member names): for a message of
// another module about the body as a whole.
std::string cut_body_echoes(std::string message, std::string_view body);
// A message of another module whose values stand between double quotes (the quoted form) or
// backticks: each such value cut to the excerpt, but for those `kept` holds.
std::string cut_quotes(std::string_view message, std::span<const std::string_view> kept = {});

// 500 {"error":"internal","message":…}
Response internal_error_response(std::string_view message);
// 404 {"error":"not_found","message":…}
Response not_found_response(std::string_view message);
// 400 {"allowed":…,"error":"validation_failed","field":…,"reason":…}
Response validation_failed_response(std::string_view field, std::string_view reason,
                                    std::string_view allowed);

}  // namespace brenvo::mgmt

template <>
struct fmt::formatter<brenvo::mgmt::Excerpt> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const brenvo::mgmt::Excerpt& e, fmt::format_context& ctx) const;
};

namespace brenvo::mgmt::rbac {

// Why a request gets no principal (unauthorized) or is refused (forbidden).
struct AuthRejection {
  enum class Kind { Unauthorized, Forbidden };
  Kind kind = Kind::Unauthorized;
  std::string message;
  // "Unauthorized: {}" / "Forbidden: {}", for audit details.
  std::string to_string() const;
  bool operator==(const AuthRejection&) const = default;
};

// 401 {"error":"unauthorized",…} or 403 {"error":"forbidden",…}, carrying the message alone.
mgmt::Response auth_error_response(const AuthRejection& rejection);

}  // namespace brenvo::mgmt::rbac
