// The JSON error replies that every management handler shares.
#include "daemon/mgmt/core/errors.hpp"

#include <nlohmann/json.hpp>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::mgmt {

std::string text_excerpt(std::string_view text) {
  constexpr std::size_t kExcerptChars = 32;
  const std::string_view kept = text::prefix_scalars(text, kExcerptChars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…";
}

std::string json_excerpt(const nlohmann::json& value) {
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return text_excerpt(json::dump(value));
}

Response internal_error_response(std::string_view message) {
  return json_response(500, nlohmann::json{{"error", "internal"}, {"message", message}});
}

Response not_found_response(std::string_view message) {
  return json_response(404, nlohmann::json{{"error", "not_found"}, {"message", message}});
}

Response validation_failed_response(std::string_view field, std::string_view reason,
                                    std::string_view allowed) {
  return json_response(400, nlohmann::json{{"allowed", allowed},
                                           {"error", "validation_failed"},
                                           {"field", field},
                                           {"reason", reason}});
}

}  // namespace brenvo::mgmt

namespace brenvo::mgmt::rbac {

std::string AuthRejection::to_string() const {
  return fmt::format("{}: {}", kind == Kind::Unauthorized ? "Unauthorized" : "Forbidden", message);
}

mgmt::Response auth_error_response(const AuthRejection& rejection) {
  const bool unauthorized = rejection.kind == AuthRejection::Kind::Unauthorized;
  return mgmt::json_response(
      unauthorized ? 401 : 403,
      nlohmann::json{{"error", unauthorized ? "unauthorized" : "forbidden"}, {"message", rejection.message}});
}

}  // namespace brenvo::mgmt::rbac
