// The JSON error replies that every management handler shares.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {

// A refused value as a reply may show it: a scalar as compact JSON cut to its first 32
// characters ("…" marks the cut), an array or an object by its kind alone. A reply never echoes a
// whole input, whatever its size.
std::string json_excerpt(const nlohmann::json& value);
// A text (a member name) cut the same way.
std::string text_excerpt(std::string_view text);

// 500 {"error":"internal","message":…}
Response internal_error_response(std::string_view message);
// 404 {"error":"not_found","message":…}
Response not_found_response(std::string_view message);
// 400 {"allowed":…,"error":"validation_failed","field":…,"reason":…}
Response validation_failed_response(std::string_view field, std::string_view reason,
                                    std::string_view allowed);

}  // namespace brenvo::mgmt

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
