// Principal extraction and the permission test.
#include "daemon/mgmt/core/rbac.hpp"

#include <algorithm>
#include <array>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::rbac {

bool Principal::has(auth_jwt::Permission p) const {
  return std::find(permissions.begin(), permissions.end(), p) != permissions.end();
}

std::optional<std::string> bearer_token(const mgmt::Request& request) {
  const std::string* value = request.header("authorization");
  if (value == nullptr) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const auto space = value->find(' ');
  if (space != 6) return std::nullopt;
  if (!text::eq_ignore_ascii_case(std::string_view(*value).substr(0, 6), "bearer")) return std::nullopt;
  std::string_view rest = std::string_view(*value).substr(7);
  const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_ws(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

AuthRejection token_rejection_message(const auth_jwt::JwtError& error) {
  using K = auth_jwt::JwtError::Kind;
  if (error.kind == K::UnknownRole) {
    return {AuthRejection::Kind::Forbidden, fmt::format("unknown role {} in token", Excerpt{error.detail})};
  }
  if (error.kind == K::UnknownPermission) {
    return {AuthRejection::Kind::Forbidden,
            fmt::format("unknown permission id {} in token", Excerpt{error.detail})};
  }
  return {AuthRejection::Kind::Unauthorized, error.to_string()};
}

namespace {

template <typename Decode>
std::expected<Principal, AuthRejection> principal_from(const mgmt::Request& request, Decode&& decode) {
  auto token = bearer_token(request);
  if (!token) return std::unexpected(AuthRejection{AuthRejection::Kind::Unauthorized, std::string(kMissingBearer)});
  auto claims = decode(*token);
  if (!claims) return std::unexpected(token_rejection_message(claims.error()));
  Principal p;
  p.builtin = auth_jwt::builtin_role_from_literal(claims->role);
  if (claims->perms) {
    p.permissions = std::move(*claims->perms);
  } else if (p.builtin) {
    p.permissions = auth_jwt::builtin_role_permissions(*p.builtin);
  }
  p.sub = std::move(claims->sub);
  p.role = std::move(claims->role);
  p.exp = claims->exp;
  p.iat = claims->iat;
  p.nbf = claims->nbf;
  p.jti = std::move(claims->jti);
  p.generation = std::move(claims->gen);
  return p;
}

}  // namespace

std::expected<Principal, AuthRejection> extract_principal_with(const mgmt::Request& request, const auth_jwt::Key& key,
                                                               std::int64_t now, std::int64_t leeway) {
  return principal_from(request, [&](std::string_view token) { return auth_jwt::decode(token, key, now, leeway); });
}

namespace {

// Token times are whole seconds, so only a token from an earlier second is known to predate the
// account. A creation stamp ahead of the clock (the clock was stepped back since) proves nothing
// and must not lock the account out.
bool issued_before(const config::MgmtAuthUser& user, std::int64_t iat, std::int64_t now) {
  if (!user.created_at_ms) return false;
  const auto created = static_cast<std::int64_t>(*user.created_at_ms / 1000);
  return created <= now && iat < created;
}

// A token outlives nothing it was issued to. One that carries its account's generation holds while
// an enabled account has exactly that generation: whatever takes power from the account (disabling
// it, a new role or password, new permissions of its role) renews the generation, and with it every
// earlier token is refused, while an account made again under a deleted one's name has a generation
// of its own. Tokens of earlier builds carry none: they hold while an enabled account of that name
// existed before they were issued, until they expire.
std::optional<std::string_view> account_problem(const config::GatewayConfig& config,
                                                const auth_login::LoginTable& table, const Principal& p,
                                                std::int64_t now) {
  bool any_enabled = false;
  bool changed = false;
  if (config.mgmt_auth) {
    for (const auto& user : config.mgmt_auth->users) {
      if (user.status && *user.status == "disabled") continue;
      any_enabled = true;
      if (text::trim(user.name) != p.sub) continue;
      if (!p.generation) return issued_before(user, p.iat, now) ? std::optional(kAccountGone) : std::nullopt;
      if (user.generation == p.generation) return std::nullopt;
      changed = true;
    }
  }
  if (changed) return kAccountChanged;
  // The development administrator stands in only while no enabled account is configured.
  if (!any_enabled && !p.generation && table.dev_admin && table.dev_admin->name == p.sub) return std::nullopt;
  return kAccountGone;
}

}  // namespace

std::optional<AuthRejection> account_rejection(const Principal& principal, const mgmt::MgmtState& state) {
  const auto problem =
      account_problem(*state.shared()->config_snapshot(), state.login_table(), principal, state.clock().now_secs());
  if (!problem) return std::nullopt;
  return AuthRejection{AuthRejection::Kind::Unauthorized, std::string(*problem)};
}

std::expected<Principal, AuthRejection> extract_principal(const mgmt::Request& request, const mgmt::MgmtState& state) {
  const std::int64_t now = state.clock().now_secs();
  const auto leeway = static_cast<std::int64_t>(state.clock_leeway_secs());
  auto principal = principal_from(request, [&](std::string_view token) {
    return state.verified_tokens().decode(token, state.jwt_key(), now, leeway);
  });
  if (!principal) return principal;
  if (auto problem = account_problem(*state.shared()->config_snapshot(), state.login_table(), *principal, now)) {
    return std::unexpected(AuthRejection{AuthRejection::Kind::Unauthorized, std::string(*problem)});
  }
  return principal;
}

std::optional<AuthRejection> require(const Principal& principal, auth_jwt::Permission permission) {
  if (principal.has(permission)) return std::nullopt;
  return AuthRejection{AuthRejection::Kind::Forbidden,
                       fmt::format("role {} is not granted {}", text::Quoted{principal.role},
                                   text::Quoted{auth_jwt::permission_id(permission)})};
}

namespace {

constexpr std::array<PermissionInfo, auth_jwt::kPermissionCount> kPermissionCatalogue = {{
    {auth_jwt::Permission::DeviceView, "设备查看", "设备"},
    {auth_jwt::Permission::DeviceWrite, "设备配置写", "设备"},
    {auth_jwt::Permission::PointWrite, "点位配置写", "设备"},
    {auth_jwt::Permission::AuditView, "审计日志查看", "审计"},
    {auth_jwt::Permission::AuditExport, "审计日志导出", "审计"},
    {auth_jwt::Permission::AccountView, "账号查看", "账号"},
    {auth_jwt::Permission::AccountUpdate, "账号更新", "账号"},
    {auth_jwt::Permission::OpsRestart, "远程重启", "运维"},
    {auth_jwt::Permission::OpsCollectors, "采集器启停", "运维"},
    {auth_jwt::Permission::OpsLogsRead, "运维日志查询", "运维"},
}};
constexpr std::array<auth_jwt::BuiltinRole, 3> kBuiltinRoleOrder = {
    auth_jwt::BuiltinRole::Ops, auth_jwt::BuiltinRole::Risk, auth_jwt::BuiltinRole::System};

// Every permission exactly once: a permission added to the enumeration must be given its row.
constexpr bool permission_catalogue_complete() {
  std::array<int, auth_jwt::kPermissionCount> seen{};
  for (const auto& row : kPermissionCatalogue) ++seen[static_cast<std::size_t>(row.permission)];
  for (int n : seen) {
    if (n != 1) return false;
  }
  return true;
}
static_assert(permission_catalogue_complete());

}  // namespace

std::span<const PermissionInfo> permission_catalogue() { return kPermissionCatalogue; }
std::span<const auth_jwt::BuiltinRole> builtin_roles() { return kBuiltinRoleOrder; }

}  // namespace brenvo::mgmt::rbac
