// A management state of its own for the account, role and audit route tests: a fresh
// configuration (with or without a store), an optional audit log, and tokens of any role.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/audit/audit.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo::test {

struct AccountsFixture {
  // Declared before state, so it is destroyed after it: the fixture lets go of its state while the
  // directory with the database file still exists.
  TempDir dir;
  std::shared_ptr<mgmt::MgmtState> state;

  enum class Store : bool { none, bound };
  enum class Audit : bool { none, mounted };

  explicit AccountsFixture(config::GatewayConfig config = {}, Store store = Store::bound, Audit audit = Audit::none,
                           mgmt::auth_login::PasswordHasher hasher = {}) {
    auto shared = bootstrap::DaemonShared::create();
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config));
    if (store == Store::bound) shared->set_config_store(*config_store::ConfigStore::open(dir.path() / "brenvo.db"));
    // The audit log opens the same brenvo.db file as the configuration store, and does so even
    // when Store::none leaves the store out.
    if (audit == Audit::mounted) shared->set_audit_log(*audit::AuditLog::open(dir.path() / "brenvo.db", std::nullopt));
    mgmt::MgmtOptions options;
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    options.env = dev_admin_env();
    options.hasher = std::move(hasher);
    state = *mgmt::MgmtState::create(shared, config, std::move(options));
  }

  // The token is signed with the key of this fixture's state and given a time 600 seconds ahead,
  // so it can be made only once the constructor has set state. Role and permissions are separate
  // arguments: a test can pair any role name with any list.
  std::string token(std::string role, std::vector<mgmt::auth_jwt::Permission> perms, std::string sub = kDevAdmin) const {
    const auto now = clock::wall_secs();
    return *mgmt::auth_jwt::encode({std::move(sub), std::move(role), "j", now + 600, now, std::nullopt, std::move(perms)},
                             state->jwt_key());
  }
  std::string admin() const { return token("system", mgmt::auth_jwt::all_permissions()); }

  using Route = boost::asio::awaitable<mgmt::Response> (*)(std::shared_ptr<mgmt::MgmtState>, mgmt::Request&);
  // An empty token leaves the authorization header out altogether. Through call(), as = ""
  // therefore sends an anonymous request, while std::nullopt sends the admin token.
  static mgmt::Request request(const std::string& token, std::string body, std::vector<std::pair<std::string, std::string>> params,
                               std::string target) {
    mgmt::Request r;
    r.target = std::move(target);
    if (!token.empty()) r.headers = {{"authorization", "Bearer " + token}};
    r.body = std::move(body);
    r.params = std::move(params);
    return r;
  }
  mgmt::Response call(Route route, std::string body, std::vector<std::pair<std::string, std::string>> params = {},
                      std::string target = "/", std::optional<std::string> as = std::nullopt) {
    // The request is a named local because a route takes it by reference, and it has to outlive
    // the coroutine that run drives.
    auto r = request(as.value_or(admin()), std::move(body), std::move(params), std::move(target));
    return run(route(state, r));
  }
  std::uint64_t version() const { return state->shared()->config_handle()->config_version(); }
  std::shared_ptr<const config::GatewayConfig> config() const { return state->shared()->config_snapshot(); }
  // Returns a copy out of a snapshot, so later journal entries do not change it; std::nullopt
  // stands for an empty journal.
  std::optional<mgmt::OpsActionRecord> last_record() const {
    auto records = mgmt::journal_for(state)->actions_snapshot();
    if (records.empty()) return std::nullopt;
    return records.back();
  }
};

}  // namespace brenvo::test
