// Login accounts, password hashes and the authentication routes. Every Argon2 hash or
// verification runs on the blocking pool behind the state's Argon2 gate, so parallel logins can
// neither stall the io threads nor take more than the gate's share of memory.
#include "daemon/mgmt/core/auth_login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/http/script_peer.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/civil.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/export.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/server.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace brenvo::mgmt::auth_login {

// When the body does not parse, `login` goes on with both strings empty, so bad JSON and missing
// credentials take the same branch there and get the same 401.
struct LoginBody {
  std::string username;
  std::string password;
};
const record::Table<LoginBody>& record_table(std::type_identity<LoginBody>) {
  // Function-local static: built once, on the first call, with initialization that is safe between
  // threads, and then shared read-only by later calls.
  static const record::Table<LoginBody> t{
      "LoginBody", {record::field<&LoginBody::username>("username"), record::field<&LoginBody::password>("password")}};
  return t;
}

// `bootstrap` replaces an unparsable body with a default one, whose empty username then fails
// validation. The idempotency key is used for the audit detail alone: a repeated bootstrap is
// refused because an account exists, whatever key it carries.
struct BootstrapBody {
  std::string username;
  std::string password;
  std::string display_name;
  std::string idempotency_key;
};
const record::Table<BootstrapBody>& record_table(std::type_identity<BootstrapBody>) {
  static const record::Table<BootstrapBody> t{
      "BootstrapBody",
      {record::field<&BootstrapBody::username>("username"), record::field<&BootstrapBody::password>("password"),
       record::field<&BootstrapBody::display_name>("display_name").with_alias("displayName"),
       record::field<&BootstrapBody::idempotency_key>("idempotency_key")}};
  return t;
}

namespace {

// Verified in place of an unknown account, with the parameters of real hashes, so that an unknown
// name costs what a known one does. Its hash matches no password.
constexpr std::string_view kDummyPhc =
    "$argon2id$v=19$m=19456,t=2,p=1$BTG3oEGy74hV+7uQ1jG5KA$9Hl7uu/NL0X/uC8wxxNQB9UtmNaWKsspAQJv+llfors";

// Shared by `build_login_table` and `users_from_config`, so that a role that fails to resolve
// reads the same in the log at startup and at a later rebuild.
constexpr std::string_view kRoleWarning =
    "mgmt auth: role not resolvable (unknown builtin literal, undefined custom role, or custom role with unknown "
    "permission id); user skipped (fail-closed)";

// ---- Key file ----

std::optional<auth_jwt::Key> key_from_hex(std::string_view text) {
  // Trimming lets a trailing newline pass, such as the one `create_key_file` writes after the
  // digits. 64 hex digits decode to 32 bytes; the size check also keeps the copy below within the
  // fixed array.
  auto bytes = text::hex_decode(text::trim(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  auth_jwt::Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// A failure of the random source is handed up as an error. There is no fallback to the zero-filled
// array, since a predictable key would let others sign tokens.
Result<auth_jwt::Key> random_key() {
  auth_jwt::Key key{};
  if (auto filled = crypto::random_bytes(key); !filled) return std::unexpected(filled.error());
  return key;
}

// Used when the key file cannot serve. The `ThisRunOnly` source tells the caller that tokens
// signed with this key stop verifying at the next start; an error comes back only if the random
// source itself fails.
Result<SigningKey> this_run_only() {
  auto key = random_key();
  if (!key) return std::unexpected(key.error());
  return SigningKey{*key, KeySource::ThisRunOnly};
}

// Logs and nothing more. Its callers follow it with `this_run_only`, which supplies the temporary
// key the message speaks of, so a new caller must do the same for the log to be true.
void key_file_unusable(const fs::path& path, std::string_view why) {
  BRENVO_LOG_ERROR(kTarget)
      .field("path", path)
      .field("error", why)
      .msg("mgmt auth: signing key file unusable (unreadable or not 64 hex digits); left as it is, using a random "
           "key for this run only: tokens will not survive a restart");
}

// Reads an existing key file; nothing when there is none.
std::optional<Result<SigningKey>> read_key_file(const fs::path& path) {
  // `lstat` does not follow a symbolic link, so a dangling link counts as an existing file: it
  // ends below as unreadable and not as absent, which would lead to the creation of a new key.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT is the one error that means "make a new key". Others, such as a denied permission,
    // may hide a key that is still good, so they lead to a temporary key and the file stays
    // untouched.
    if (errno == ENOENT) return std::nullopt;
    key_file_unusable(path, std::strerror(errno));
    return this_run_only();
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // An empty file leaves `in` good and sets the fail state on `content` instead, so it passes the
  // read check and is refused afterwards as not being 64 hex digits.
  if (in) content << in.rdbuf();
  if (!in) {
    key_file_unusable(path, "cannot be read");
    return this_run_only();
  }
  auto key = key_from_hex(content.str());
  if (!key) {
    key_file_unusable(path, "not 64 hex digits");
    return this_run_only();
  }
  return Result<SigningKey>(SigningKey{*key, KeySource::KeyFile});
}

// Writes a new key beside the final name and links it into place, so the file appears only
// complete and never replaces one that another start made meanwhile.
Result<SigningKey> create_key_file(const fs::path& path) {
  // The key is drawn before the file system is touched, so a failing random source leaves no
  // temporary file behind.
  auto key = random_key();
  if (!key) return std::unexpected(key.error());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The process id keeps two starts that run at once from writing to the same temporary file. A
  // leftover under this very name, from an earlier process with the same id, is unlinked first,
  // because O_EXCL below would otherwise refuse it.
  const fs::path temp = path.parent_path() / fmt::format(".{}.{}.tmp", kKeyFileName, ::getpid());
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if something already has the name, a symbolic link included, and
  // mode 0600 limits the key to its owner from the moment the file exists.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    key_file_unusable(path, fmt::format("cannot create: {}", std::strerror(errno)));
    return this_run_only();
  }
  const std::string hex = text::hex_encode(*key) + "\n";
  // A short write counts as a failure: 65 bytes are due, 64 digits and the newline. The `fsync`
  // comes before the link, so the final name does not come to stand for contents that a crash
  // could still lose.
  const bool written = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    key_file_unusable(path, "cannot write");
    return this_run_only();
  }
  // `link` fails with EEXIST where `rename` would replace the target. Replacing it would
  // invalidate tokens another process has already signed with the key in that file.
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, since the `unlink` that follows may overwrite `errno` before the cause is
  // examined.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) {
      // Another start won the race, so its key is adopted and both processes sign alike. If that
      // file has vanished again, `read_key_file` returns nothing and control falls through to the
      // temporary key.
      if (auto existing = read_key_file(path)) return std::move(*existing);
    }
    key_file_unusable(path, fmt::format("cannot create: {}", std::strerror(link_errno)));
    return this_run_only();
  }
  // The new name must be on the disk before any token signed with the key is handed out.
  if (auto synced = file::sync_directory(path.parent_path()); !synced) {
    BRENVO_LOG_WARN(kTarget).field("error", synced.error()).msg("mgmt auth: key file directory not flushed");
  }
  BRENVO_LOG_INFO(kTarget).field("path", path).msg("mgmt auth: signing key generated for this installation");
  return SigningKey{*key, KeySource::KeyFile};
}

// An existing file settles the matter even when it is unusable: `read_key_file` then returns a
// temporary key and creation is not tried, so a damaged file is kept for the operator to look at.
Result<SigningKey> installation_key(const fs::path& data_dir) {
  const fs::path path = data_dir / kKeyFileName;
  if (auto existing = read_key_file(path)) return std::move(*existing);
  return create_key_file(path);
}

// ---- Blocking jobs (made outside coroutines) ----

std::function<bool()> verify_job(std::string password, std::string phc) {
  // The closure owns its strings, so the pool thread reads nothing from the coroutine that started
  // it, whose frame may be gone before the job ends.
  return [password = std::move(password), phc = std::move(phc)] { return crypto::argon2_verify(password, phc); };
}

std::function<std::optional<std::string>()> hash_job(PasswordHasher hasher, std::string password) {
  return [hasher = std::move(hasher), password = std::move(password)] { return hasher(password); };
}

std::function<Result<void>()> upsert_job(std::shared_ptr<config_store::ConfigStore> store, config::MgmtAuthUser user) {
  // Holds a share of the store and its own copy of the user, so neither a rebind of the store nor
  // a change to the caller's configuration affects a job already queued.
  return [store = std::move(store), user = std::move(user)] { return store->upsert_user(user); };
}

asio::awaitable<bool> argon2_verify_gated(const mgmt::MgmtState& state, std::string password, std::string phc) {
  // The named permit lives until the coroutine returns, so it covers the whole hash run and not
  // just its start. Left unnamed, it would be released at the end of this statement and the gate
  // would limit nothing.
  auto permit = co_await state.argon2_gate().acquire();
  auto ok = co_await async::spawn_blocking(verify_job(std::move(password), std::move(phc)),
                                           async::JoinFailure::task(ErrorKind::SecurityError, "argon2 verify"));
  // A job that could not run counts as a wrong password: the outer result must hold a value and
  // that value must be true.
  co_return ok && *ok;
}

asio::awaitable<std::optional<std::string>> hash_gated(const mgmt::MgmtState& state, std::string password) {
  auto permit = co_await state.argon2_gate().acquire();
  auto hashed = co_await async::spawn_blocking(hash_job(state.hasher(), std::move(password)),
                                               async::JoinFailure::task(ErrorKind::SecurityError, "argon2 hash"));
  // Two layers can fail: the pool job, caught here, and the hasher itself, whose empty optional
  // passes through on the next line. Callers see the same empty result for both.
  if (!hashed) co_return std::nullopt;
  co_return std::move(*hashed);
}

// The store's error text, or nothing on success.
asio::awaitable<std::optional<std::string>> upsert_off_thread(std::shared_ptr<config_store::ConfigStore> store,
                                                              config::MgmtAuthUser user) {
  auto written = co_await async::spawn_blocking(upsert_job(std::move(store), std::move(user)),
                                                async::JoinFailure::task(ErrorKind::StorageError, "user upsert"));
  // The outer error means the job did not run to its end, the inner one that the store refused the
  // write. Both are flattened to text, as callers only log it.
  if (!written) co_return written.error().to_string();
  if (!*written) co_return written->error().to_string();
  co_return std::nullopt;
}

asio::awaitable<void> append_login_audit(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                         brenvo::audit::AuditEventType event, std::string outcome, std::string detail) {
  auto log = state->shared()->audit_log();
  // With no audit log bound there is nothing to write to, and the login goes on without a record.
  if (!log) co_return;
  auto job = mgmt::kept_audit_job(std::move(log), std::move(actor), event, std::move(outcome), std::move(detail));
  auto appended = co_await async::spawn_blocking(std::move(job),
                                                 async::JoinFailure::task(ErrorKind::StorageError, "audit append"));
  // A failed audit write is logged and not returned, so it changes neither the outcome of the
  // login nor the reply.
  if (appended && *appended) co_return;
  const std::string error = appended ? appended->error().to_string() : appended.error().to_string();
  BRENVO_LOG_WARN(kTarget).field("error", error).msg("auth_login: persistent audit record failed");
}

// The name must match exactly, without the trimming `login_account_named` does. The pointer leads
// into `config.mgmt_auth->users`, so it is good only until that vector grows or the configuration
// is moved away.
config::MgmtAuthUser* find_user(config::GatewayConfig& config, std::string_view name) {
  if (!config.mgmt_auth) return nullptr;
  for (auto& user : config.mgmt_auth->users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

// The wait goes out twice with the same number, for people in the message and for clients in the
// header: a wait of 42 s gives `retry-after: 42`.
mgmt::Response login_throttled_reply(std::chrono::seconds wait) {
  auto reply = mgmt::json_response(
      429, nlohmann::json{{"error", "too_many_requests"},
                          {"message", fmt::format("too many failed logins from this address; try again in {} s",
                                                  wait.count())}});
  reply.set_header("retry-after", std::to_string(wait.count()));
  return reply;
}

// The audit detail of a login, and the route its refusals are counted under.
constexpr std::string_view kLoginDetail = "mgmt login";

// One reply for an unknown name, a wrong password, empty fields and a token that could not be
// issued, so the caller cannot tell from its text which accounts exist.
mgmt::Response unauthorized_credentials() {
  return rbac::auth_error_response({rbac::AuthRejection::Kind::Unauthorized, "invalid credentials"});
}

// Formats UTC seconds without the C library's time zone state. For 90061, the day number is 1 and
// 3661 seconds remain, which gives 1970-01-02T01:01:01Z. Negative input is raised to zero first,
// because `/` and `%` round toward zero and would yield negative fields.
std::string server_time(std::int64_t secs) {
  if (secs < 0) secs = 0;
  const auto date = clock::civil_from_days(secs / 86400);
  const auto tod = secs % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, tod / 3600,
                     tod / 60 % 60, tod % 60);
}

}  // namespace

// ---- Key ----

Result<SigningKey> load_jwt_signing_key(const EnvLookup& env, const fs::path& data_dir) {
  // The environment takes precedence over the key file. A value that is set but malformed does not
  // stop the start: it is logged, without being quoted, and the file is used as if the variable
  // were unset.
  const auto value = env(kJwtSecretVar);
  if (value) {
    if (auto key = key_from_hex(*value)) return SigningKey{*key, KeySource::Environment};
    BRENVO_LOG_WARN(kTarget)
        .field("path", data_dir / kKeyFileName)
        .msg("mgmt auth: {} invalid (need 64 hex chars = 32 bytes); falling back to this installation's own "
             "signing key file",
             kJwtSecretVar);
  } else {
    BRENVO_LOG_WARN(kTarget)
        .field("path", data_dir / kKeyFileName)
        .msg("mgmt auth: {} not set; using this installation's own signing key file", kJwtSecretVar);
  }
  return installation_key(data_dir);
}

// ---- Roles and accounts ----

std::optional<ResolvedRole> resolve_role(const std::vector<config::MgmtAuthRole>& roles, std::string_view name) {
  // Builtin names are tried first, so a custom role in the configuration cannot redefine one of
  // them.
  if (const auto builtin = auth_jwt::builtin_role_from_literal(name)) {
    return ResolvedRole{std::string(name), auth_jwt::builtin_role_permissions(*builtin)};
  }
  for (const auto& role : roles) {
    if (role.id != name) continue;
    PermissionList perms;
    for (const auto& id : role.permissions) {
      const auto p = auth_jwt::permission_from_id(id);
      // One unknown permission id voids the entire role. Dropping just that entry would leave
      // accounts running with a set of rights nobody configured.
      if (!p) return std::nullopt;
      // Repeats are dropped and the first occurrence keeps its place: the ids a, b, a yield a, b.
      // The order matters, because `AccountPower` compares these lists element by element.
      if (std::find(perms.begin(), perms.end(), *p) == perms.end()) perms.push_back(*p);
    }
    return ResolvedRole{role.id, std::move(perms)};
  }
  return std::nullopt;
}

// Does more than its name says: an entry that passes is appended to `accounts`, and true means
// that `accounts.back()` is the new one, which `users_from_config` relies on. On false the vector
// is unchanged.
bool check_password_hash_format(std::vector<LoginAccount>& accounts, std::string_view name, const ResolvedRole& role,
                                std::string_view password_hash) {
  const auto skip = [&] {
    BRENVO_LOG_WARN(kTarget)
        .field("user", name)
        .msg("mgmt auth: invalid password_hash (must be an Argon2id PHC string or the legacy SHA-256 hex) or empty "
             "name; user skipped (fail-closed)");
    return false;
  };
  const auto hash = text::trim(password_hash);
  if (hash.empty()) return skip();
  LoginAccount account;
  if (crypto::is_phc_string(hash)) {
    account.form = HashForm::Argon2;
    account.hash = std::string(hash);
  } else if (auto bytes = text::hex_decode(hash)) {
    account.form = HashForm::Legacy;
    // Decoding and encoding again gives the digest one spelling, the same one
    // `normalized_legacy_hash` produces, so `upgrade_legacy_hash` can compare the two as strings.
    // Hex of another length passes here and is turned down in `verify_and_issue`, where its size
    // is compared with the digest's.
    account.hash = text::hex_encode(*bytes);
  } else {
    return skip();
  }
  const auto trimmed_name = text::trim(name);
  if (trimmed_name.empty()) return skip();
  // Stored trimmed, while the configuration may hold the name with spaces around it. Code that
  // leads from a login account back to its configuration entry has to trim that side too.
  account.name = std::string(trimmed_name);
  account.role = role.name;
  account.permissions = role.permissions;
  accounts.push_back(std::move(account));
  return true;
}

// Rebuilds the accounts in place and leaves `signing_key` and `dev_admin` alone, so a table copied
// from the state keeps its key while its accounts follow the given configuration.
void users_from_config(LoginTable& table, const config::GatewayConfig& config) {
  table.accounts.clear();
  if (config.mgmt_auth) {
    for (const auto& user : config.mgmt_auth->users) {
      if (user.status && *user.status == "disabled") {
        BRENVO_LOG_WARN(kTarget).field("user", user.name).msg("mgmt auth: account disabled; user skipped (fail-closed)");
        continue;
      }
      const auto role = resolve_role(config.mgmt_auth->roles, user.role);
      if (!role) {
        BRENVO_LOG_WARN(kTarget).field("user", user.name).field("role", user.role).msg("{}", kRoleWarning);
        continue;
      }
      if (check_password_hash_format(table.accounts, user.name, *role, user.password_hash)) {
        // `back()` is the account just appended, which holds only because the check returned true.
        // The generation ends up in the token's claims through `issue_token`.
        table.accounts.back().generation = user.generation;
      }
    }
  }
  // The development administrator is present only while no configured account is usable. The first
  // one that becomes usable displaces it at the next rebuild, and it returns if they all go.
  if (table.accounts.empty() && table.dev_admin) table.accounts.push_back(*table.dev_admin);
}

Result<LoginTable> build_login_table(const config::GatewayConfig& config, const EnvLookup& env,
                                     const fs::path& data_dir, const PasswordHasher& hasher) {
  LoginTable table;
  // The key comes first, and its error is the only one that ends the build: a table without a
  // signing key could not issue a token, whereas unusable accounts are merely skipped.
  auto key = load_jwt_signing_key(env, data_dir);
  if (!key) return std::unexpected(key.error());
  table.signing_key = key->key;
  if (config.mgmt_auth) {
    for (const auto& user : config.mgmt_auth->users) {
      const auto role = resolve_role(config.mgmt_auth->roles, user.role);
      if (!role) {
        BRENVO_LOG_WARN(kTarget).field("user", user.name).field("role", user.role).msg("{}", kRoleWarning);
        continue;
      }
      check_password_hash_format(table.accounts, user.name, *role, user.password_hash);
    }
  }
  if (table.accounts.empty()) {
    // The variable is read only when the configuration gave no usable account, so setting it
    // beside working accounts has no effect. As `dev_admin` is filled in here and not in
    // `users_from_config`, deleting the accounts later does not bring it into being.
    const auto password = env(kDevAdminVar);
    if (password && !password->empty()) {
      BRENVO_LOG_WARN(kTarget, "[WARN] dev admin enabled: mgmt_auth 未配置且 {} 已设置 —— 仅限本地开发调试，生产环境禁用",
                      kDevAdminVar);
      // Hashed once here, not at every rebuild of the accounts.
      LoginAccount admin{HashForm::Argon2, {}, "root", "system", auth_jwt::all_permissions()};
      if (auto phc = hasher(*password)) {
        admin.hash = std::move(*phc);
      } else {
        admin.form = HashForm::Legacy;
        // If Argon2 fails, the administrator falls back to the legacy digest. This account is
        // built from the environment and held in the table, not added to the configuration.
        admin.hash = text::hex_encode(legacy_sha256_digest(*password));
      }
      // Copied before the move on the next line, which would leave `admin` empty.
      table.dev_admin = admin;
      table.accounts.push_back(std::move(admin));
    } else if (config.mgmt_auth && !config.mgmt_auth->users.empty()) {
      // Accounts are configured, none usable: the first-run bootstrap is closed, so no way in is named.
      BRENVO_LOG_WARN(kTarget,
                      "mgmt auth: no login credentials configured (mgmt_auth absent, {} unset); /api/auth/login is "
                      "fail-closed (all logins rejected)",
                      kDevAdminVar);
    } else {
      BRENVO_LOG_WARN(kTarget,
                      "mgmt auth: no login credentials configured (mgmt_auth absent, {} unset); /api/auth/login is "
                      "fail-closed (all logins rejected) until the first account is made with POST "
                      "/api/auth/bootstrap from the gateway itself (127.0.0.1 or ::1)",
                      kDevAdminVar);
    }
  }
  // Counts what is in the table, so entries skipped above are not part of the number.
  const auto legacy = static_cast<std::uint64_t>(
      std::count_if(table.accounts.begin(), table.accounts.end(), [](const auto& a) { return a.form == HashForm::Legacy; }));
  if (legacy > 0) {
    BRENVO_LOG_WARN(kTarget)
        .field("count", legacy)
        .msg("mgmt auth: {} account(s) still store the legacy unsalted SHA-256 hash; they keep working and are "
             "upgraded to Argon2id automatically on first successful login",
             legacy);
  }
  return table;
}

std::optional<std::string> hash_password_argon2id(std::string_view password) {
  auto phc = crypto::argon2id_hash(password);
  if (!phc) return std::nullopt;
  return std::move(*phc);
}

crypto::Sha256Digest legacy_sha256_digest(std::string_view text) { return crypto::sha256(text); }

// An Argon2 string is not hex and gives nothing. In `upgrade_legacy_hash` an empty optional is
// unequal to any digest, so an account that already has an Argon2 hash is not overwritten.
std::optional<std::string> normalized_legacy_hash(std::string_view stored) {
  auto bytes = text::hex_decode(text::trim(stored));
  if (!bytes) return std::nullopt;
  return text::hex_encode(*bytes);
}

// 16 random bytes become 32 hex digits. If the random source fails the result is empty, and the
// account concerned is then left without a generation.
std::optional<std::string> new_generation() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::random_bytes(bytes)) return std::nullopt;
  return text::hex_encode(bytes);
}

namespace {

// What an account can do and how it proves itself; a difference in any of these fields calls for a
// new generation. The views point into the configuration it was made from, so it must not outlive
// that. An empty `permissions` means the role did not resolve, which differs from a role that
// grants nothing.
struct AccountPower {
  std::string_view role;
  std::optional<PermissionList> permissions;
  std::string_view password_hash;
  bool enabled = false;
  bool operator==(const AccountPower&) const = default;
};

// Each side needs the role list of its own configuration. An account whose entry is untouched
// still differs if its custom role gained a permission, and because lists are compared in order,
// also if the role's permissions were merely rearranged.
AccountPower power_of(const config::MgmtAuthUser& user, const std::vector<config::MgmtAuthRole>& roles) {
  auto resolved = resolve_role(roles, user.role);
  return AccountPower{user.role,
                      resolved ? std::optional(std::move(resolved->permissions)) : std::nullopt,
                      user.password_hash, !(user.status && *user.status == "disabled")};
}

}  // namespace

// Decides for each account in `next` whether its earlier tokens go on matching. A generation
// already present is kept; otherwise an account with the same powers takes over the one from
// `current`, and a new or altered one gets a fresh value. Example: if op1 has generation G and
// only the display name changes, op1 keeps G; with a new password hash it gets another value.
void settle_generations(const config::GatewayConfig& current, config::GatewayConfig& next) {
  if (!next.mgmt_auth) return;
  static const config::MgmtAuthSection kNone;
  const config::MgmtAuthSection& before = current.mgmt_auth ? *current.mgmt_auth : kNone;
  for (auto& user : next.mgmt_auth->users) {
    // A configuration download put back carries the redaction mark, which stands for no generation.
    if (user.generation && *user.generation != config::kExportRedacted) continue;
    const auto name = text::trim(user.name);
    // Accounts are paired by trimmed name, not by position, so reordering the list or adding
    // spaces round a name does not cost anyone their tokens. A renamed account finds no partner
    // and counts as new.
    const auto same = std::find_if(before.users.begin(), before.users.end(),
                                   [&](const config::MgmtAuthUser& u) { return text::trim(u.name) == name; });
    const bool unchanged =
        same != before.users.end() && power_of(*same, before.roles) == power_of(user, next.mgmt_auth->roles);
    // An unchanged account that had no generation stays without one here; `verify_and_issue` gives
    // it one at its next successful login.
    user.generation = unchanged ? same->generation : new_generation();
  }
}

namespace {

// Returns a reference into `config` or to a static empty section, which spares callers the case of
// an absent section. Do not pass a temporary, or the reference dangles.
const config::MgmtAuthSection& login_accounts_of(const config::GatewayConfig& config) {
  static const config::MgmtAuthSection kNone;
  return config.mgmt_auth ? *config.mgmt_auth : kNone;
}

const config::MgmtAuthUser* login_account_named(const config::MgmtAuthSection& section, std::string_view name) {
  const auto it = std::find_if(section.users.begin(), section.users.end(),
                               [&](const config::MgmtAuthUser& u) { return text::trim(u.name) == name; });
  return it == section.users.end() ? nullptr : &*it;
}

}  // namespace

// Lists the accounts of `next` in their order, then those that disappeared. A rename therefore
// shows as one added and one removed. Changes outside `AccountPower`, such as a display name or
// the last login, are not reported.
std::vector<AccountChange> account_changes(const config::GatewayConfig& current, const config::GatewayConfig& next) {
  const config::MgmtAuthSection& before = login_accounts_of(current);
  const config::MgmtAuthSection& after = login_accounts_of(next);
  std::vector<AccountChange> changes;
  for (const config::MgmtAuthUser& user : after.users) {
    const std::string_view name = text::trim(user.name);
    const config::MgmtAuthUser* was = login_account_named(before, name);
    if (was == nullptr) {
      changes.push_back({std::string(name), {"added"}});
      continue;
    }
    const AccountPower then = power_of(*was, before.roles);
    const AccountPower now = power_of(user, after.roles);
    AccountChange change{std::string(name), {}};
    if (then.role != now.role) change.what.push_back("role");
    // Reported only when the role name is the same. After a switch of role, a different set of
    // permissions is implied and a second entry would say nothing new.
    if (then.role == now.role && then.permissions != now.permissions) change.what.push_back("role permissions");
    if (then.password_hash != now.password_hash) change.what.push_back("password");
    if (then.enabled != now.enabled) change.what.push_back("status");
    if (!change.what.empty()) changes.push_back(std::move(change));
  }
  for (const config::MgmtAuthUser& user : before.users) {
    const std::string_view name = text::trim(user.name);
    if (login_account_named(after, name) == nullptr) changes.push_back({std::string(name), {"removed"}});
  }
  return changes;
}

// Two changes read as "op1 (role, password), op2 (removed)"; an empty list gives an empty string.
std::string account_changes_text(const std::vector<AccountChange>& changes) {
  std::string out;
  for (const AccountChange& change : changes) {
    if (!out.empty()) out += ", ";
    out += change.name + " (";
    for (std::size_t i = 0; i < change.what.size(); ++i) out += (i == 0 ? "" : ", ") + std::string(change.what[i]);
    out += ")";
  }
  return out;
}

void carry_generations(const config::GatewayConfig& current, config::GatewayConfig& next) {
  if (!next.mgmt_auth) return;
  // Must come before `settle_generations`, which leaves any generation it finds in place. Cleared
  // first, values that came in with `next` count for nothing and the result depends on `current`
  // alone.
  for (auto& user : next.mgmt_auth->users) user.generation.reset();
  settle_generations(current, next);
}

// ---- Per request ----

bool initialized(const config::GatewayConfig& config, const LoginTable& current) {
  // Configured accounts count even if none can log in, for instance when all are disabled;
  // otherwise disabling the last one would open the bootstrap again. The second test adds the
  // development administrator, who is in the table without being in the configuration.
  const bool configured = config.mgmt_auth && !config.mgmt_auth->users.empty();
  return configured || !current.accounts.empty();
}

bool is_bootstrap_peer(const std::optional<mgmt::Peer>& peer) {
  if (!peer) return false;
  // A device script may be allowed to call this API; its connection comes from a loopback address
  // but is never the local operator.
  if (http::is_script_peer(asio::ip::tcp::endpoint(peer->address, peer->port))) return false;
  if (peer->address.is_v4()) return peer->address.to_v4().to_bytes()[0] == 127;
  return peer->address.to_v6() == asio::ip::address_v6::loopback();
}

// Judges the text of the header and resolves nothing: apart from "localhost", a name fails to
// parse as an address and is refused, even one that would resolve to loopback. A missing header is
// refused too.
bool is_loopback_host(const std::string* host) {
  if (host == nullptr) return false;
  std::string_view name = text::trim(*host);
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    // Brackets set an IPv6 address apart from its port: "[::1]:8080" becomes "::1".
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (text::eq_ignore_ascii_case(name, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(name), ec);
  return !ec && address.is_loopback();
}

std::string bootstrap_audit_detail(std::string_view account, std::string_view peer,
                                   std::optional<std::string_view> idempotency_key) {
  // Trimmed before it is shortened, so leading spaces do not use up the 32 characters. The cut
  // counts whole characters, not bytes, and an absent or blank key is written as "none".
  std::string_view key = idempotency_key ? text::trim(*idempotency_key) : std::string_view{};
  key = text::prefix_scalars(key, 32);
  return fmt::format("first-run bootstrap: account={} peer={} idempotency_key={}", text::excerpt(account), peer,
                     key.empty() ? std::string_view("none") : key);
}

auth_jwt::JwtResult<std::pair<std::string, std::int64_t>> issue_token(const LoginTable& table, std::string_view sub,
                                                                      std::string_view role,
                                                                      const PermissionList& perms,
                                                                      std::optional<std::string> generation) {
  // One reading of the clock serves both `iat` and `exp`, so the lifetime is exactly
  // `kTokenLifetimeSecs`.
  const auto iat = clock::wall_secs();
  auto jti = crypto::Uuid::random_v4();
  if (!jti) {
    return std::unexpected(auth_jwt::JwtError{auth_jwt::JwtError::Kind::Internal,
                                              fmt::format("token id: {}", jti.error().to_string())});
  }
  // Filled by position: sub, role, jti, exp, iat, nbf, perms, gen. `exp` and `iat` have the same
  // type, so swapping them here or in `Claims` would compile and produce tokens that have already
  // expired.
  auth_jwt::Claims claims{std::string(sub), std::string(role), jti->to_string(), iat + kTokenLifetimeSecs, iat,
                          std::nullopt,      perms,          std::move(generation)};
  auto token = auth_jwt::encode(claims, table.signing_key);
  if (!token) return std::unexpected(token.error());
  return std::pair{std::move(*token), claims.exp};
}

// Called for each request, so an account added, disabled or given another role counts at the next
// login without a restart. The result is the caller's own copy, and changes to it do not reach the
// state.
LoginTable current_users(const mgmt::MgmtState& state) {
  LoginTable copy = state.login_table();
  users_from_config(copy, *state.shared()->config_snapshot());
  return copy;
}

// Returns the token and the role, or nothing for any failure. What has to be saved is left in
// `table.pending_upgrade` and `table.pending_generation` for the caller, as this function writes
// no configuration. `table` is a reference used across suspensions, so the caller must keep it
// alive until the result is in.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> verify_and_issue(const mgmt::MgmtState& state,
                                                                                     LoginTable& table,
                                                                                     std::string name,
                                                                                     std::string password) {
  LoginAccount* account = nullptr;
  for (auto& a : table.accounts) {
    if (a.name == name) {
      // Points into `table.accounts` and is used again after the awaits below, so nothing may add
      // to or remove from that vector meanwhile.
      account = &a;
      break;
    }
  }
  if (account == nullptr) {
    // The result is dropped: with no account found there is nobody to log in, whatever it says.
    // The wait for the gate and the hash run are the purpose.
    co_await argon2_verify_gated(state, std::move(password), std::string(kDummyPhc));
    co_return std::nullopt;
  }
  if (account->form == HashForm::Legacy) {
    const auto stored = text::hex_decode(account->hash);
    const auto digest = legacy_sha256_digest(password);
    // The size test comes before the comparison, so a stored value that is not 32 bytes long fails
    // as a wrong password.
    if (!stored || stored->size() != digest.size() || !crypto::constant_time_equal(*stored, digest)) {
      co_return std::nullopt;
    }
    // The plain password is at hand only now, so this is the moment to compute the stronger hash.
    // If hashing fails the login still succeeds, and the legacy digest stays for another try next
    // time.
    auto upgraded = co_await hash_gated(state, password);
    if (upgraded) {
      // Takes `account->hash` while it is still the digest that was checked; the assignment below
      // replaces it. `upgrade_legacy_hash` needs the old digest to make sure the stored password
      // is still the same.
      table.pending_upgrade = PendingUpgrade{account->name, *upgraded, account->hash};
      account->form = HashForm::Argon2;
      account->hash = std::move(*upgraded);
    }
  } else {
    const bool ok = co_await argon2_verify_gated(state, password, account->hash);
    if (!ok) co_return std::nullopt;
  }
  // An account from a file of an earlier build gets its generation now, so that its tokens follow
  // it from the first one; the development administrator lives for the run and has none.
  const bool dev_admin = table.dev_admin && *account == *table.dev_admin;
  if (!account->generation && !dev_admin) {
    // Set before `issue_token`, so the token already carries it. The copy in `pending_generation`
    // lets `login` save the same value; with a different one saved, the new token would not match
    // its account.
    account->generation = new_generation();
    table.pending_generation = account->generation;
  }
  auto issued = issue_token(table, account->name, account->role, account->permissions, account->generation);
  if (!issued) co_return std::nullopt;
  co_return std::pair{std::move(issued->first), account->role};
}

asio::awaitable<std::optional<std::string>> hash_password_gated(const mgmt::MgmtState& state, std::string password) {
  return hash_gated(state, std::move(password));
}

asio::awaitable<void> upgrade_legacy_hash(std::shared_ptr<mgmt::MgmtState> state, PendingUpgrade upgrade) {
  // The lock comes before the snapshot is copied. In the reverse order, a write finished in
  // between would be undone when this copy is put in place.
  auto guard = co_await mgmt::config_write_lock();
  config::GatewayConfig next = *state->shared()->config_snapshot();
  auto* user = find_user(next, upgrade.name);
  // Nothing to do if the account was deleted since the login began, or already holds this very
  // hash.
  if (user == nullptr || user->password_hash == upgrade.phc) co_return;
  // The password may have been set anew while this login verified the old one: only the digest
  // that was verified is replaced.
  if (normalized_legacy_hash(user->password_hash) != upgrade.verified) {
    BRENVO_LOG_INFO(kTarget)
        .field("user", upgrade.name)
        .msg("auth: password changed while a login verified the legacy digest; hash upgrade skipped");
    co_return;
  }
  user->password_hash = upgrade.phc;
  if (auto store = state->shared()->config_store()) {
    auto failed = co_await upsert_off_thread(std::move(store), *user);
    if (failed) {
      BRENVO_LOG_WARN(kTarget)
          .field("user", upgrade.name)
          .field("error", *failed)
          .msg("auth: Argon2id migration failed to persist; legacy digest stays usable");
    }
  } else {
    BRENVO_LOG_WARN(kTarget)
        .field("user", upgrade.name)
        .msg("auth: Argon2id migration kept in memory only (no config store bound); it will be retried on the next "
             "successful login");
  }
  // Done whether or not the store took the write, so a storage failure does not undo the upgrade
  // for the running process.
  state->shared()->config_handle()->replace_bookkeeping(std::move(next));
  BRENVO_LOG_INFO(kTarget)
      .field("user", upgrade.name)
      .msg("auth: legacy password hash upgraded to Argon2id (migrated on successful login)");
}

// `name` is the trimmed login name, looked up exactly for the time stamp; `account` is matched
// against trimmed, enabled entries for the generation. With a stored name that has spaces around
// it, only the second lookup finds the entry.
asio::awaitable<void> persist_last_login(std::shared_ptr<mgmt::MgmtState> state, std::string name, std::string account,
                                         std::optional<std::string> generation) {
  auto guard = co_await mgmt::config_write_lock();
  const auto now = clock::wall_ms();
  config::GatewayConfig next = *state->shared()->config_snapshot();
  // Holds pointers into `next`, so no user may be added or removed before the loop below is done,
  // and `next` is moved only after that.
  std::vector<const config::MgmtAuthUser*> changed;
  if (auto* user = find_user(next, name)) {
    user->last_login_at_ms = static_cast<std::uint64_t>(now);
    changed.push_back(user);
  }
  // The account the token was issued for, as the login table found it (trimmed name, enabled). One
  // that got a generation meanwhile keeps it, and the token issued with this one is refused.
  if (generation && next.mgmt_auth) {
    for (auto& user : next.mgmt_auth->users) {
      if (text::trim(user.name) != account || (user.status && *user.status == "disabled")) continue;
      if (!user.generation) {
        user.generation = std::move(generation);
        // Both lookups usually reach the same entry; the search keeps it from being written to the
        // store twice.
        if (std::find(changed.begin(), changed.end(), &user) == changed.end()) changed.push_back(&user);
      }
      // Stops at the first enabled entry of that name even if it already has a generation.
      // `generation` may have been moved from by now, so the loop must not go on to another.
      break;
    }
  }
  // Taken when neither lookup found anything to change, as for a development administrator with no
  // entry in the configuration. The snapshot is then left as it is.
  if (changed.empty()) co_return;
  if (auto store = state->shared()->config_store()) {
    for (const auto* user : changed) {
      // Each user is written separately, and a failure does not stop the others. Memory gets the
      // new values in either case.
      auto failed = co_await upsert_off_thread(store, *user);
      if (failed) {
        BRENVO_LOG_WARN(kTarget)
            .field("user", user->name)
            .field("error", *failed)
            .msg("auth: last_login_at persist failed");
      }
    }
  } else {
    BRENVO_LOG_WARN(kTarget).field("user", name).msg("auth: last_login_at kept in memory only (no config store bound)");
  }
  state->shared()->config_handle()->replace_bookkeeping(std::move(next));
}

namespace {

asio::awaitable<void> append_bursts_audit(std::shared_ptr<mgmt::MgmtState> state,
                                          std::vector<mgmt::LoginThrottle::Burst> bursts) {
  for (const auto& burst : bursts) {
    // Rounded up, so a burst of 1.2 s reads "within 2 s" and a very short one does not read
    // "within 0 s".
    const auto secs = std::chrono::ceil<std::chrono::seconds>(burst.lasted).count();
    std::string detail = fmt::format("mgmt login throttled: {} attempts refused within {} s", burst.refused, secs);
    co_await append_login_audit(state, burst.peer.to_string(), brenvo::audit::AuditEventType::login_failed, "throttled",
                                std::move(detail));
  }
}

// Each as one row of `event`: "{route}: {n} more refused within {s} s", and ": {detail}" of the
// refusals counted, each the same as the one recorded first.
asio::awaitable<void> append_refusal_rows(std::shared_ptr<mgmt::MgmtState> state,
                                          std::vector<mgmt::RefusalBursts::Burst> bursts,
                                          brenvo::audit::AuditEventType event) {
  for (auto& burst : bursts) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(burst.lasted).count();
    // Built before `burst.actor` is moved out below. Five refusals over 59.3 s on the login route
    // read "mgmt login: 5 more refused within 60 s".
    std::string detail = fmt::format("{}: {} more refused within {} s", burst.route, burst.refused, secs);
    if (!burst.detail.empty()) detail += fmt::format(": {}", burst.detail);
    co_await append_login_audit(state, std::move(burst.actor), event, "denied", std::move(detail));
  }
}

// The bursts that ended by `now`, or every one still open (at a stop).
asio::awaitable<void> append_ended_bursts(std::shared_ptr<mgmt::MgmtState> state, bool all) {
  // One time serves all three counters, although writing the rows of the first may take a while
  // before the last is asked.
  const auto now = mgmt::LoginThrottle::Clock::now();
  auto throttled = all ? state->login_throttle().take_all() : state->login_throttle().take_ended(now);
  co_await append_bursts_audit(state, std::move(throttled));
  auto writes = all ? state->refused_writes().take_all() : state->refused_writes().take_ended(now);
  co_await append_refusal_rows(state, std::move(writes), brenvo::audit::AuditEventType::authz_failed);
  auto logins = all ? state->unchecked_logins().take_all() : state->unchecked_logins().take_ended(now);
  co_await append_refusal_rows(state, std::move(logins), brenvo::audit::AuditEventType::login_failed);
}

// A burst ends a window after its first refusal at the earliest: a look each second records it in
// good time.
constexpr std::chrono::seconds kBurstLook{1};

}  // namespace

namespace {

std::function<std::size_t()> write_held_job(std::shared_ptr<brenvo::audit::AuditLog> log) {
  // The closure shares ownership of the log, which keeps it alive until the pool thread is done.
  return [log = std::move(log)] { return log->write_held(); };
}

// The records the audit log kept while brenvo.db's lock was held past their wait.
asio::awaitable<void> write_held_records(std::shared_ptr<mgmt::MgmtState> state) {
  auto log = state->shared()->audit_log();
  // This runs once a second, so the count is checked first and the blocking pool is left alone
  // when nothing is held.
  if (!log || log->held() == 0) co_return;
  co_await async::spawn_blocking(write_held_job(std::move(log)),
                                 async::JoinFailure::task(ErrorKind::StorageError, "audit kept records"));
}

}  // namespace

asio::awaitable<void> record_refusal_bursts(std::shared_ptr<mgmt::MgmtState> state, async::WatchReceiver<bool> stop) {
  for (;;) {
    // The result is the position of the argument that finished first: 0 for the pause, 1 for the
    // stop. Swapping the two would end the loop after the first second.
    const std::size_t first = co_await async::first_of(async::sleep_for(kBurstLook), mgmt::wait_stop(stop));
    if (first == 1) break;
    // Held records are written ahead of the new rows, so the older ones get their turn first.
    co_await write_held_records(state);
    co_await append_ended_bursts(state, false);
  }
  // The records still kept for brenvo.db's lock are the stop's last step (written within its
  // deadline, else kept for the next start), once nothing records any more.
  co_await append_ended_bursts(state, true);
}

// ---- Routes ----

asio::awaitable<mgmt::Response> login(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  // Refused before anything is read or checked: a throttled address costs neither a hash nor an
  // audit row per attempt. The attempt counts from here, before it waits for the Argon2 gate, so
  // a flood from one address puts no more than the limit in that queue, whatever its concurrency.
  const auto peer = request.peer ? mgmt::counted_address(request.peer->address) : asio::ip::address{};
  // Requests that come without a peer fall back to the default address and so share one count.
  const auto attempt = state->login_throttle().admit(peer, mgmt::LoginThrottle::Clock::now());
  if (!attempt) co_return login_throttled_reply(attempt.error());
  // A parse error is not reported as such: name and password stay empty and the request ends below
  // as invalid credentials.
  auto body = record::decode_json<LoginBody>(request.body);
  std::string name = body ? body->username : std::string();
  std::string password = body ? body->password : std::string();
  // For the records only; the account is looked up with the name as sent. A name of nothing but
  // spaces is recorded as "<missing>", yet goes through verification, because it is not empty.
  const std::string record_name = [&] {
    const auto trimmed = text::trim(name);
    return trimmed.empty() ? std::string("<missing>") : std::string(trimmed);
  }();
  LoginTable table = current_users(*state);
  if (name.empty() || password.empty()) {
    // Nothing to check: no use of the address's attempts, and one row a minute per address.
    state->login_throttle().give_back(*attempt);
    // Decides whether this refusal gets its own row now. The ones that do not are counted, and
    // `append_ended_bursts` sums them up later.
    const bool record =
        state->unchecked_logins().record_now(peer.to_string(), kLoginDetail, mgmt::RefusalBursts::Clock::now());
    if (record) {
      co_await append_login_audit(state, text::excerpt(record_name), brenvo::audit::AuditEventType::login_failed,
                                  "denied", std::string(kLoginDetail));
    }
    co_return unauthorized_credentials();
  }
  auto issued = co_await verify_and_issue(*state, table, name, std::move(password));
  if (issued) {
    // Success hands the attempt back, so frequent valid logins do not throttle their address.
    // After a failure it stays counted, which is what the limit works on.
    state->login_throttle().give_back(*attempt);
    if (table.pending_upgrade) {
      PendingUpgrade upgrade = std::move(*table.pending_upgrade);
      // Awaited before the next write. Both take the write lock themselves, so it must not be held
      // here, and `persist_last_login` then copies a snapshot that already has the new hash.
      co_await upgrade_legacy_hash(state, std::move(upgrade));
    }
    // Finished before the reply is sent: by the time the client can use its token, the generation
    // inside it has been put into the configuration.
    co_await persist_last_login(state, record_name, name, std::move(table.pending_generation));
  }
  const auto event = issued ? brenvo::audit::AuditEventType::login : brenvo::audit::AuditEventType::login_failed;
  std::string outcome = issued ? "accepted" : "denied";
  // A name that matched no account is the caller's text, of any length: its first characters only.
  std::string actor = issued ? record_name : text::excerpt(record_name);
  co_await append_login_audit(state, std::move(actor), event, std::move(outcome), std::string(kLoginDetail));
  if (!issued) co_return unauthorized_credentials();
  co_return mgmt::json_response(200, nlohmann::json{{"role", issued->second}, {"token", issued->first}});
}

namespace {

// The 409 of a bootstrap once an account exists, recorded under the caller's address: the name it
// gives is no actor (the detail keeps it), and refusals are recorded by actor and minute.
asio::awaitable<mgmt::Response> bootstrap_closed(std::shared_ptr<mgmt::MgmtState> state, std::string address,
                                                 std::string_view detail) {
  co_await mgmt::write_audit_record(state, std::move(address), mgmt::OpsAction::auth_bootstrap, false, "denied",
                                    fmt::format("{}; bootstrap refused: already initialized", detail));
  co_return mgmt::json_response(409, nlohmann::json{{"error", "already_initialized"},
                                                    {"message", "账号体系已初始化，创建首个管理员的入口已永久关闭"}});
}

}  // namespace

// The order of the steps carries the rules: peer and host, then the throttle, then whether an
// account exists, and only then the body. The password is hashed outside the write lock, so the
// existence check is repeated under it; two callers that both pass the first check cannot both
// create an account.
asio::awaitable<mgmt::Response> bootstrap(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  // A loopback peer may still be a browser on the gateway running another site's page, reached
  // through a name that resolves to loopback (DNS rebinding): the Host it was sent to tells.
  if (!is_bootstrap_peer(request.peer) || !is_loopback_host(request.header("host"))) {
    co_return mgmt::json_response(
        403, nlohmann::json{{"error", "forbidden"}, {"message", "该操作仅允许从本机回环地址调用（127.0.0.1 / ::1）"}});
  }
  // Counted like a login: a closed bootstrap is a failed attempt of its address.
  const auto peer = mgmt::counted_address(request.peer->address);
  // The peer was dereferenced just above without a test because `is_bootstrap_peer` has already
  // refused requests that have none.
  const auto attempt = state->login_throttle().admit(peer, mgmt::LoginThrottle::Clock::now());
  if (!attempt) co_return login_throttled_reply(attempt.error());
  auto parsed = record::decode_json<BootstrapBody>(request.body);
  // An unparsable body becomes an empty one and is not refused yet, so a closed bootstrap answers
  // 409 whatever was sent, and an open one reports the missing username.
  const BootstrapBody body = parsed ? std::move(*parsed) : BootstrapBody{};
  const std::string username(text::trim(body.username));
  // Made early so that a refusal, a failure and the commit itself are all recorded with the same
  // account, peer and key.
  const std::string detail = bootstrap_audit_detail(username, request.peer->to_string(), body.idempotency_key);
  // Once an account exists, refused before the body is judged, a password hashed or the write lock
  // taken: a flood of bootstraps costs neither Argon2 runs nor other writers' turns.
  std::string address = peer.to_string();
  if (initialized(*state->shared()->config_snapshot(), current_users(*state))) {
    auto closed = co_await bootstrap_closed(state, std::move(address), detail);
    co_return closed;
  }
  // Reached only while no account exists. From here on mistakes in the body cost no attempt, so an
  // operator correcting a short password is not locked out.
  state->login_throttle().give_back(*attempt);
  if (username.empty()) co_return mgmt::validation_failed_response("username", "账号不能为空", "非空账号");
  if (auto too_long = config::length_problem(username, "username", config::kMaxIdChars)) {
    co_return mgmt::validation_failed_response("username", *too_long, config::length_allowed(config::kMaxIdChars));
  }
  // Counts characters, not bytes: four characters of two bytes each take eight bytes but count as
  // four.
  if (text::count_scalars(body.password) < kMinPasswordChars) {
    co_return mgmt::validation_failed_response("password", fmt::format("口令至少需要 {} 个字符", kMinPasswordChars),
                                               "非空账号，且口令长度 ≥ 8");
  }
  // Hashed before the write lock, which every other configuration write takes too.
  auto phc = co_await hash_gated(*state, body.password);
  // Held until the function returns, which makes the second check, the commit and the reading back
  // of the new account one step for other configuration writers.
  auto guard = co_await mgmt::config_write_lock();
  const auto snapshot = state->shared()->config_snapshot();
  // Another bootstrap may have made the first account while this one hashed.
  if (initialized(*snapshot, current_users(*state))) {
    auto closed = co_await bootstrap_closed(state, std::move(address), detail);
    co_return closed;
  }
  // Judged only after the second check, so a caller who lost the race is told that an account
  // exists even if its own hashing failed as well.
  if (!phc) {
    // No unsalted digest is ever stored for a new account.
    co_await mgmt::write_audit_record(state, username, mgmt::OpsAction::auth_bootstrap, true, "failed",
                                          fmt::format("{}; password hashing failed", detail));
    co_return mgmt::internal_error_response("password hashing failed; account not created");
  }
  config::GatewayConfig next = *snapshot;
  // On a first run the section may be absent, and the user list below needs it.
  if (!next.mgmt_auth) next.mgmt_auth.emplace();
  config::MgmtAuthUser user;
  user.name = username;
  user.role = "system";
  user.password_hash = std::move(*phc);
  if (const auto display = text::trim(body.display_name); !display.empty()) user.display_name = std::string(display);
  user.status = "active";
  user.created_at_ms = static_cast<std::uint64_t>(clock::wall_ms());
  next.mgmt_auth->users.push_back(std::move(user));
  auto committed = co_await mgmt::persist_config_and_reply(state, std::move(next), username,
                                                           mgmt::OpsAction::auth_bootstrap, detail);
  // On failure the error already is the finished response, so it is passed on as it stands.
  if (!committed) co_return std::move(committed.error());
  // The commit gave the new account its generation; the write lock keeps this snapshot the one made.
  std::optional<std::string> generation;
  for (const auto& made : state->shared()->config_snapshot()->mgmt_auth->users) {
    if (made.name == username) generation = made.generation;
  }
  // Only the signing key is taken from this table; `issue_token` does not read its accounts, so it
  // does not matter that the new one may not be in there.
  auto issued =
      issue_token(state->login_table(), username, "system", auth_jwt::all_permissions(), std::move(generation));
  // The account is already committed at this point and is not rolled back. Another bootstrap would
  // get a 409; the way in is an ordinary login with the new password.
  if (!issued) {
    BRENVO_LOG_WARN(kTarget).field("error", issued.error().to_string()).msg("auth bootstrap: issue token failed after config write");
    co_await mgmt::write_audit_record(state, username, mgmt::OpsAction::auth_bootstrap, false, "failed",
                                          fmt::format("{}; token issuance failed: {}", detail, issued.error().to_string()));
    co_return mgmt::internal_error_response("bootstrap succeeded but token issuance failed");
  }
  // The version is sent as a string, which keeps a large number exact in clients that read JSON
  // numbers as doubles.
  co_return mgmt::json_response(200, nlohmann::json{{"config_version", std::to_string(*committed)},
                                                    {"role", "system"},
                                                    {"token", issued->first}});
}

asio::awaitable<mgmt::Response> whoami(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  // Written by hand: the most frequent authenticated call builds no document tree.
  std::string body = fmt::format(R"({{"exp":"{}","role":)", principal->exp);
  // Role and subject are quoted by the JSON writer, since a name may contain quotes or
  // backslashes; the number needs no such care. A finished body reads
  // {"exp":"1700000000","role":"system","sub":"op1"}.
  json::append_quoted(body, principal->role);
  body += R"(,"sub":)";
  json::append_quoted(body, principal->sub);
  body += '}';
  co_return mgmt::json_text_response(200, std::move(body));
}

asio::awaitable<mgmt::Response> get_auth_state(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  const auto snapshot = state->shared()->config_snapshot();
  const std::size_t roles = snapshot->mgmt_auth ? snapshot->mgmt_auth->roles.size() : 0;
  const LoginTable current = current_users(*state);
  // `accounts` counts the usable ones, while `initialized` also considers those merely configured.
  // With one configured account that is disabled and no development administrator, the reply has
  // accounts 0 and initialized true.
  co_return mgmt::json_response(200, nlohmann::json{{"accounts", current.accounts.size()},
                                                    {"initialized", initialized(*snapshot, current)},
                                                    {"roles", roles},
                                                    {"server_time", server_time(clock::wall_secs())}});
}

}  // namespace brenvo::mgmt::auth_login
