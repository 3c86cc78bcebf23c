// Login accounts and passwords: the token signing key, the login table built from the
// configuration, password hashes (Argon2 PHC strings and legacy SHA-256 digests), verification,
// token issue, and the login, first-administrator, whoami and authentication-state routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/watch.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::auth_login {

using auth_jwt::PermissionList;

// Name to value; nothing when unset (or not valid text).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Makes a password hash; nothing when hashing fails.
using PasswordHasher = std::function<std::optional<std::string>(std::string_view password)>;

inline constexpr std::string_view kTarget = "daemon::mgmt::auth_login";
inline constexpr std::string_view kJwtSecretVar = "BRENVO_JWT_SECRET";
inline constexpr std::string_view kDevAdminVar = "BRENVO_DEV_ADMIN_PASS";
inline constexpr std::string_view kKeyFileName = "jwt.key";
inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::int64_t kTokenLifetimeSecs = 3600;

enum class HashForm : std::uint8_t { Argon2, Legacy };

struct LoginAccount {
  HashForm form = HashForm::Argon2;
  std::string hash;  // trimmed PHC string, or lower-case hex
  std::string name;  // trimmed
  std::string role;
  PermissionList permissions;
  // The configured account's generation; none for the development administrator and for accounts
  // of files written before generations existed (they get one at their next login).
  std::optional<std::string> generation = std::nullopt;
  bool operator==(const LoginAccount&) const = default;
};

// A legacy digest verified at a login, to be replaced by its Argon2id hash only while the account
// still holds that digest: a password set meanwhile is never undone by the login.
struct PendingUpgrade {
  std::string name;
  std::string phc;
  std::string verified;  // the digest as the login table holds it (lower-case hex)
};

struct LoginTable {
  auth_jwt::Key signing_key{};
  std::int64_t clock_leeway = 60;
  std::vector<LoginAccount> accounts;
  // The development administrator, hashed once at start when it was enabled.
  std::optional<LoginAccount> dev_admin;
  std::optional<PendingUpgrade> pending_upgrade;
  // The generation a login made for an account that had none; the login stores it.
  std::optional<std::string> pending_generation;
};

// ---- Signing key ----
enum class KeySource : std::uint8_t { Environment, KeyFile, ThisRunOnly };
struct SigningKey {
  auth_jwt::Key key{};
  KeySource source = KeySource::KeyFile;
};
// BRENVO_JWT_SECRET when valid; otherwise the installation's own key in `data_dir/jwt.key`, made
// once (32 random bytes as hex, owner-only) and read at every later start. A key file that cannot
// be used is never replaced: an ERROR line and a random key for this run only. Fails only when
// the random source fails.
Result<SigningKey> load_jwt_signing_key(const EnvLookup& env, const std::filesystem::path& data_dir);

// ---- Roles and accounts ----
struct ResolvedRole {
  std::string name;
  PermissionList permissions;
};
std::optional<ResolvedRole> resolve_role(const std::vector<config::MgmtAuthRole>& roles, std::string_view name);
bool check_password_hash_format(std::vector<LoginAccount>& accounts, std::string_view name,
                                const ResolvedRole& role, std::string_view password_hash);
// Replaces the table's accounts by the usable ones of the configuration (disabled ones skipped);
// the development administrator stands in when none is left.
void users_from_config(LoginTable& table, const config::GatewayConfig& config);
Result<LoginTable> build_login_table(const config::GatewayConfig& config, const EnvLookup& env,
                                     const std::filesystem::path& data_dir, const PasswordHasher& hasher);

std::optional<std::string> hash_password_argon2id(std::string_view password);
crypto::Sha256Digest legacy_sha256_digest(std::string_view text);
// A stored legacy digest as the login table holds it: trimmed, in lower-case hex; nothing when the
// text is no hex.
std::optional<std::string> normalized_legacy_hash(std::string_view stored);
// A new account generation: 16 random bytes in hex; nothing when the random source fails (an
// account without a generation refuses every token that carries one).
std::optional<std::string> new_generation();
// Gives each account of a configuration about to be committed that has no generation one: that of
// the account of the same name in force while its power is the same (role, the role's permissions,
// password hash, enabled), else a new one. A new account gets its first so; a rollback to a file of
// an earlier build keeps the tokens of the accounts it leaves as they are and ends the others'. A
// generation a write gives (the accounts API renews it) stays.
void settle_generations(const config::GatewayConfig& current, config::GatewayConfig& next);

// An account whose power a configuration put back whole (a rollback, a restore) changes: how.
struct AccountChange {
  std::string name;
  // "added", "removed", or those of "role", "role permissions", "password", "status" that differ.
  std::vector<std::string_view> what;
  bool operator==(const AccountChange&) const = default;
};
// The accounts `next` changes against `current`, in next's order, then those it removes.
std::vector<AccountChange> account_changes(const config::GatewayConfig& current, const config::GatewayConfig& next);
// "alice (password, status), bob (removed)".
std::string account_changes_text(const std::vector<AccountChange>& changes);
// For a configuration put back whole: the generations it carries are of its own time, and a token
// ended since (a password changed, an account disabled) would work again under them. Every account
// of `next` takes the generation of its account in `current` while its power is the same, else a
// new one (settle_generations).
void carry_generations(const config::GatewayConfig& current, config::GatewayConfig& next);

// ---- Per request ----
// The configuration counts as initialised once it holds any account at all, or while the
// development administrator stands in.
bool initialized(const config::GatewayConfig& config, const LoginTable& current);
// 127.0.0.0/8 and ::1 exactly; mapped IPv6 addresses are not loopback peers.
bool is_bootstrap_peer(const std::optional<mgmt::Peer>& peer);
// A Host header naming this machine's loopback: "localhost" or a loopback address, with or
// without a port.
bool is_loopback_host(const std::string* host);
std::string bootstrap_audit_detail(std::string_view account, std::string_view peer,
                                   std::optional<std::string_view> idempotency_key);
// The token and its exp; `generation` is the account's, carried as the token's "gen" claim.
auth_jwt::JwtResult<std::pair<std::string, std::int64_t>> issue_token(const LoginTable& table, std::string_view sub,
                                                                      std::string_view role,
                                                                      const PermissionList& perms,
                                                                      std::optional<std::string> generation);

LoginTable current_users(const mgmt::MgmtState& state);
// Token and role, or nothing for every kind of failure alike.
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> verify_and_issue(
    const mgmt::MgmtState& state, LoginTable& table, std::string name, std::string password);
// A new password's hash with the state's hasher, on the blocking pool behind the Argon2 gate;
// nothing when hashing fails (callers then refuse: no weaker digest ever stands in).
boost::asio::awaitable<std::optional<std::string>> hash_password_gated(const mgmt::MgmtState& state,
                                                                       std::string password);
boost::asio::awaitable<void> upgrade_legacy_hash(std::shared_ptr<mgmt::MgmtState> state, PendingUpgrade upgrade);
// Records the login time of the account of exactly that name and, when the login made one, the
// generation of the account the token was issued for, if it still has none.
boost::asio::awaitable<void> persist_last_login(std::shared_ptr<mgmt::MgmtState> state, std::string name,
                                                std::string account, std::optional<std::string> generation);

// Records each burst of refusals as one audit row once it is over: the throttled logins of an
// address once it may try again, and the refusals of permission and the logins without credentials
// counted after the first of their minute; then, when `stop` turns true, the bursts still open.
// Each look also writes the records the audit log kept while brenvo.db's lock was held.
boost::asio::awaitable<void> record_refusal_bursts(std::shared_ptr<mgmt::MgmtState> state,
                                                   async::WatchReceiver<bool> stop);

// ---- Routes ----
boost::asio::awaitable<mgmt::Response> login(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> bootstrap(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> whoami(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> get_auth_state(std::shared_ptr<mgmt::MgmtState> state,
                                                      mgmt::Request& request);

}  // namespace brenvo::mgmt::auth_login
