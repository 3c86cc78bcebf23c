// Who calls a protected route: the bearer token of the Authorization header turned into a
// principal, and the permission test handlers apply to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::rbac {

struct Principal {
  std::string sub;
  std::string role;
  std::optional<auth_jwt::BuiltinRole> builtin;  // none: a custom role
  auth_jwt::PermissionList permissions;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::optional<std::int64_t> nbf;
  std::string jti;
  std::optional<std::string> generation;  // the account's, as the token carries it

  bool has(auth_jwt::Permission p) const;
};

inline constexpr std::string_view kMissingBearer = "missing Authorization: Bearer token";
inline constexpr std::string_view kAccountGone = "account no longer exists or is disabled";
inline constexpr std::string_view kAccountChanged = "account changed since the token was issued; log in again";

// The token of the first Authorization header with the scheme bearer (any letter case).
std::optional<std::string> bearer_token(const mgmt::Request& request);
AuthRejection token_rejection_message(const auth_jwt::JwtError& error);
// A valid token is refused as well when the account it names is no longer configured or is
// disabled (the development administrator counts while it stands in for a missing account list),
// or, for a token that carries the account's generation, when that is no longer the account's.
std::expected<Principal, AuthRejection> extract_principal(const mgmt::Request& request, const mgmt::MgmtState& state);
// The account test of `extract_principal` alone, against the configuration of now: an open stream
// asks it again whenever the configuration changes. Nothing while the principal still holds.
std::optional<AuthRejection> account_rejection(const Principal& principal, const mgmt::MgmtState& state);
// The same against a key, leeway and time of the caller's choosing (tests, benchmarks).
std::expected<Principal, AuthRejection> extract_principal_with(const mgmt::Request& request, const auth_jwt::Key& key,
                                                               std::int64_t now, std::int64_t leeway);
// The forbidden rejection "role {} is not granted {}" when the permission is missing.
std::optional<AuthRejection> require(const Principal& principal, auth_jwt::Permission permission);

// ---- Permission catalogue ----
// One permission with the display data the console files it under; the id is `permission_id`.
struct PermissionInfo {
  auth_jwt::Permission permission;
  std::string_view label;
  std::string_view group;
};
inline constexpr std::string_view kPermissionScope = "gateway";
// Every permission once, in catalogue order (the order of every listing).
std::span<const PermissionInfo> permission_catalogue();
// The builtin roles in listing order: ops, risk, system.
std::span<const auth_jwt::BuiltinRole> builtin_roles();

}  // namespace brenvo::mgmt::rbac
