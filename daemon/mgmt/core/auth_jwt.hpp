// Bearer tokens of the management API: HS256 JSON Web Tokens of our own making, the permission
// catalogue and the builtin roles the claims refer to.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brenvo::mgmt::auth_jwt {

// The permission catalogue, in catalogue order.
enum class Permission : std::uint8_t {
  DeviceView,
  AuditView,
  AuditExport,
  AccountView,
  AccountUpdate,
  OpsRestart,
  OpsCollectors,
  OpsLogsRead,
  DeviceWrite,
  PointWrite,
};
inline constexpr std::size_t kPermissionCount = 10;
using PermissionList = std::vector<Permission>;

// "device.view", …
std::string_view permission_id(Permission p);
// Exact, case-sensitive lookup.
std::optional<Permission> permission_from_id(std::string_view id);
PermissionList all_permissions();

enum class BuiltinRole : std::uint8_t { Ops, Risk, System };
std::optional<BuiltinRole> builtin_role_from_literal(std::string_view literal);
std::string_view builtin_role_literal(BuiltinRole role);
std::string_view builtin_role_display_name(BuiltinRole role);
PermissionList builtin_role_permissions(BuiltinRole role);

using Key = std::array<std::uint8_t, 32>;

struct Claims {
  std::string sub;
  std::string role;
  std::string jti;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::optional<std::int64_t> nbf;
  std::optional<PermissionList> perms;
  // The account's generation when the token was issued; tokens of earlier builds carry none.
  std::optional<std::string> gen = std::nullopt;
  bool operator==(const Claims&) const = default;
};

// The payload as read from JSON, before any check.
struct ClaimsRaw {
  std::string sub;
  std::optional<std::vector<std::string>> perms;
  std::string role;
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> iat;
  std::optional<std::int64_t> nbf;
  std::string jti;
  std::optional<std::string> gen;
};

struct JwtError {
  enum class Kind {
    Malformed,
    BadAlg,
    SignatureMismatch,
    Expired,
    NotYetValid,
    IssuedInFuture,
    UnknownRole,
    UnknownPermission,
    MissingClaim,
    Internal,
  };
  Kind kind;
  // The kind's own part: the step message, the alg, the role, the entry or the claim name.
  std::string detail;
  std::int64_t at = 0;   // exp, nbf or iat of the time checks
  std::int64_t now = 0;  // the time they were checked against
  // "JwtExpired: exp=… now=…" and the like.
  std::string to_string() const;
  bool operator==(const JwtError&) const = default;
};

template <typename T>
using JwtResult = std::expected<T, JwtError>;

JwtResult<std::string> encode(const Claims& claims, const Key& key);
JwtResult<Claims> decode(std::string_view token, const Key& key, std::int64_t now, std::int64_t leeway);
JwtResult<Claims> claims_from_raw(ClaimsRaw raw);
// The time checks of `decode` alone (exp, then nbf, then iat, each with the leeway).
JwtResult<void> check_times(const Claims& claims, std::int64_t now, std::int64_t leeway);

// Tokens that passed `decode`, keyed by their exact bytes and the key that verified them, so that
// a client sending the same token again skips the MAC and the payload parse. The time checks run
// on every use: a cached token is refused as soon as it expires, exactly as a fresh decode would.
// Only verified tokens enter, so the cache holds nothing a client without the key could choose.
class VerifiedTokens {
public:
  explicit VerifiedTokens(std::size_t capacity = 1024) : capacity_(capacity) {}
  // `decode` with the cache in front; the same claims and the same errors.
  JwtResult<Claims> decode(std::string_view token, const Key& key, std::int64_t now, std::int64_t leeway);
  std::size_t size() const;

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    Key key;
    Claims claims;
  };
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace brenvo::mgmt::auth_jwt
