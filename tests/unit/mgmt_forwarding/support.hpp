// What the forwarder and rule tests share: a management state over a real configuration store,
// a token with every permission, and a route called as the server would call it.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo::test {

// Builds a management state around a configuration store opened in a temporary directory, and runs
// a route coroutine to its end on the calling thread. The constructor puts the config handle and
// the store on the shared daemon object, creates the state from it, and mints the token last,
// because signing needs the state's key. call() sends that token unless given another, and the
// accessors then read the version, snapshot, journal and events back through the same state. dir
// is declared first, so it is destroyed after state.
struct ApiFixture {
  TempDir dir;
  std::shared_ptr<mgmt::MgmtState> state;
  std::string token;

  explicit ApiFixture(config::GatewayConfig initial = {}) {
    auto shared = bootstrap::DaemonShared::create();
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(initial));
    auto store = config_store::ConfigStore::open(dir.path() / "brenvo.db");
    if (store) shared->set_config_store(*store);
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = *mgmt::MgmtState::create(shared, initial, std::move(options));
    token = mint(mgmt::auth_jwt::all_permissions());
  }

  std::string mint(mgmt::auth_jwt::PermissionList perms) const {
    const auto now = clock::wall_secs();
    return *mgmt::auth_jwt::encode({test::kDevAdmin, "ops", "j", now + 600, now, std::nullopt, std::move(perms)}, state->jwt_key());
  }

  using Route = boost::asio::awaitable<mgmt::Response> (*)(std::shared_ptr<mgmt::MgmtState>, mgmt::Request&);
  mgmt::Response call(Route route, std::string body, std::string id = {}, std::string target = "/",
                      const std::string* with_token = nullptr) {
    mgmt::Request r;
    r.target = std::move(target);
    r.headers = {{"authorization", "Bearer " + (with_token ? *with_token : token)}};
    r.body = std::move(body);
    if (!id.empty()) r.params = {{"id", std::move(id)}};
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, route(state, r), boost::asio::use_future);
    // run() returns once the route has no work left, so the future is ready for get(), which
    // rethrows an exception from the route. The route holds r by reference, which is valid because
    // r lives until this function returns.
    io.run();
    return fut.get();
  }
  nlohmann::json json_of(const mgmt::Response& r) const { return nlohmann::json::parse(r.body); }
  std::uint64_t version() const { return state->shared()->config_handle()->config_version(); }
  std::shared_ptr<const config::GatewayConfig> config() const { return state->shared()->config_snapshot(); }
  std::vector<mgmt::OpsActionRecord> journal() const { return mgmt::journal_for(state)->actions_snapshot(); }
  std::size_t events() const { return state->events_since(0).size(); }
};

// The (field, reason, allowed) of a 400 validation reply, or "ok".
inline std::string refusal_text(const mgmt::Response& r) {
  // Another status is reported without parsing the body: a 200 gives "status 200".
  if (r.status != 400) return "status " + std::to_string(r.status);
  const auto j = nlohmann::json::parse(r.body);
  return j.at("field").get<std::string>() + " | " + j.at("reason").get<std::string>() + " | " +
         j.at("allowed").get<std::string>();
}

}  // namespace brenvo::test
