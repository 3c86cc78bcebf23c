// The operations routes and their guard. Every refusal and every action is journalled; nothing
// here writes to the audit log.
#include "daemon/mgmt/ops/remote_ops.hpp"

#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::ops {

namespace {

// Answers the operations routes for restart, stop, the collectors switch and the journal log
// query, with a guard in front of them. The guard maps method and path to an action, checks the
// permission that action needs, and only then lets the request through. The three POST routes
// share one path: extract the principal, read the body, settle the actor, check the permission
// again, then act or answer 501. The log query checks its own permission and filters a snapshot of
// the journal's events. Refusals for a missing permission or a bad request go to the journal
// before the reply is returned.
constexpr std::string_view kRemoteOpsTarget = "daemon::mgmt::remote_ops";
constexpr std::string_view kRestartShape = "body must be a JSON object {actor, reason?, note?, confirm?}";
constexpr std::string_view kCollectorsShape = R"(body must be a JSON object {actor, action: "pause"|"resume"})";
constexpr std::string_view kActorRequired = "actor is required";
constexpr std::string_view kLogActorRequired = "actor query parameter is required";
// Read by operators: what happens to the daemon, never how the code brings it about.
constexpr std::string_view kRestartNote =
    "restart requested: the daemon stops gracefully and exits with code 70, so that its supervisor or service "
    "manager (Windows service, systemd) starts it again at once";
constexpr std::string_view kStopNote =
    "stop requested: the daemon stops gracefully once the work in progress is done; whether it is started again "
    "is up to its supervisor or service manager";

// Coarser than OpsAction: pause and resume arrive on one route, and the body's `action` member
// tells them apart.
enum class OpsRoute { restart, stop, collectors };

// Reads the declared string members of one JSON object into the slots named beside them.
std::expected<void, std::string> read_string_members(
    std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> slots) {
  // Members named in no slot are skipped, even when repeated, and a declared member that is absent
  // leaves its slot as it was. Slots are filled while reading, so after an error some may already
  // be set; callers must not use them then.
  auto tree = json::parse(body);
  if (!tree) return std::unexpected(tree.error().to_string());
  if (!tree->is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : tree->object()) {
    for (const auto& [declared, slot] : slots) {
      if (name != declared) continue;
      // The duplicate test comes before the type test: {"actor": "a", "actor": 1} is refused as a
      // duplicate, not as a wrong type.
      if (std::ranges::find(seen, declared) != seen.end()) {
        return std::unexpected(fmt::format("duplicate field `{}`", declared));
      }
      seen.push_back(declared);
      // A JSON null is not a string either, so {"note": null} is refused while a body without
      // `note` is accepted.
      if (!value.is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", declared));
      *slot = value.string();
    }
  }
  return {};
}

// The body's actor trimmed, else the token's subject; empty when neither names anyone.
std::string actor_of(std::string_view body_actor, const rbac::Principal& principal) {
  // The result is a label for the journal and the log; permission checks use the principal alone.
  // " alice " gives "alice", and a blank actor falls back to the subject, which is returned
  // untrimmed.
  const auto trimmed = text::trim(body_actor);
  if (!trimmed.empty()) return std::string(trimmed);
  if (text::is_blank(principal.sub)) return {};
  return principal.sub;
}

std::string_view route_shape(OpsRoute route) { return route == OpsRoute::collectors ? kCollectorsShape : kRestartShape; }

std::string_view route_denial(OpsRoute route) {
  switch (route) {
    case OpsRoute::restart: return "restart denied by authorizer";
    case OpsRoute::stop: return "stop denied by authorizer";
    case OpsRoute::collectors: return "collectors action denied by authorizer";
  }
  return {};
}

// For collectors this is only a starting value: run_ops_route replaces it once the body's verb is
// known, and journals failures before that point as a pause.
OpsAction route_action(OpsRoute route) {
  switch (route) {
    case OpsRoute::restart: return OpsAction::restart;
    case OpsRoute::stop: return OpsAction::stop;
    case OpsRoute::collectors: return OpsAction::collectors_pause;
  }
  return OpsAction::restart;
}

// Keeps the journal's `reason=` from being empty: a blank reason is replaced by a fixed text, any
// other is trimmed.
std::string reason_text(std::string_view reason) {
  const auto trimmed = text::trim(reason);
  return trimmed.empty() ? std::string("控制台操作") : std::string(trimmed);
}

// Everything after the principal: body, actor, permission, action. Synchronous: nothing awaits.
mgmt::Response run_ops_route(const std::shared_ptr<mgmt::MgmtState>& state, const rbac::Principal& principal,
                             std::string_view body, OpsRoute route) {
  const auto journal = journal_for(state);
  // Names the action in journal entries written before the collectors verb has been read.
  OpsAction action = route_action(route);
  std::string actor_field;
  std::string reason;
  std::string note;
  std::string confirm;
  std::string verb;
  // Each route declares its own members, so `reason` sent to the collectors route is skipped as
  // unknown, and so is `action` sent to restart or stop.
  auto read = route == OpsRoute::collectors
                  ? read_string_members(body, {{"actor", &actor_field}, {"action", &verb}})
                  : read_string_members(body, {{"actor", &actor_field}, {"reason", &reason}, {"note", &note},
                                               {"confirm", &confirm}});
  if (!read) {
    // The parser's message goes to the journal only; the caller gets the fixed description of the
    // expected body. No actor can be taken from a body that failed to read, hence the placeholder.
    journal->append("<unknown>", action, false, "bad_request", fmt::format("malformed json body: {}", read.error()));
    return bad_request("bad_request", route_shape(route));
  }
  const std::string actor = actor_of(actor_field, principal);
  // Reached only when both the body's actor and the token's subject are blank.
  if (actor.empty()) {
    journal->append("<missing>", action, false, "bad_request", kActorRequired);
    return bad_request("bad_request", kActorRequired);
  }
  // The verb must be settled before the permission check, which needs the exact action. An unknown
  // verb therefore gets 400 even from a principal who lacks the permission. The comparison is
  // exact: "Pause" is refused.
  if (route == OpsRoute::collectors) {
    if (verb == "pause") {
      action = OpsAction::collectors_pause;
    } else if (verb == "resume") {
      action = OpsAction::collectors_resume;
    } else {
      journal->append(actor, OpsAction::collectors_pause, false, "bad_request",
                      fmt::format("invalid action {} (pause|resume)", Excerpt{verb}));
      return bad_request("bad_request", R"(action must be "pause" or "resume")");
    }
  }
  // Checks again what the guard checks in front of the routes, so this function refuses by itself
  // however it is reached. The journal names the role and the missing permission, while the caller
  // sees only the route's short denial.
  if (auto refused = authorize_action(principal, action)) {
    journal->append(actor, action, false, "denied", fmt::format("Forbidden: {}", *refused));
    return forbidden(route_denial(route));
  }
  // From here on the permission is held, so the journal entries below carry true.
  switch (route) {
    case OpsRoute::restart:
      // Separate from the request_shutdown call used by stop: both end the daemon gracefully, but
      // restart is the one whose note promises exit code 70 for the supervisor to act on.
      state->shared()->request_restart();
      journal->append(actor, action, true, "accepted",
                      fmt::format("graceful shutdown requested; reason={} note={}", reason_text(reason), note));
      BRENVO_LOG_INFO(kRemoteOpsTarget)
          .field("actor", actor)
          .msg("remote_ops: graceful shutdown requested via /api/ops/restart");
      return mgmt::json_response(200, {{"accepted", true}, {"mode", "graceful"}, {"note", kRestartNote}});
    case OpsRoute::stop:
      state->shared()->request_shutdown();
      journal->append(actor, action, true, "accepted",
                      fmt::format("graceful stop requested; reason={} note={}", reason_text(reason), note));
      BRENVO_LOG_INFO(kRemoteOpsTarget).field("actor", actor).msg("remote_ops: graceful stop requested via /api/ops/stop");
      return mgmt::json_response(200, {{"accepted", true}, {"mode", "graceful_stop"}, {"note", kStopNote}});
    case OpsRoute::collectors:
      break;
  }
  // The flag is true because the permission check passed, not because anything was switched; the
  // outcome text and the 501 say that nothing was.
  journal->append(actor, action, true, "not_implemented", "runtime collector switch requires scheduler topology (task 37)");
  return mgmt::json_response(501, {{"error", "not_implemented"},
                                   {"planned", "runtime collector pause/resume via scheduler switch (task 37)"},
                                   {"reason", "运行期启停需调度器开关（task 37 拓扑）；鉴权与审计管线已就绪"}});
}

boost::asio::awaitable<mgmt::Response> ops_post(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request,
                                                OpsRoute route) {
  // A request without a valid principal is answered here, before its body is read, and leaves no
  // journal entry in this function.
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  // Passing the body as a view is sound because run_ops_route is synchronous and finishes while
  // the request is still alive.
  co_return run_ops_route(state, *principal, request.body, route);
}

boost::asio::awaitable<mgmt::Response> guard_request(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request,
                                                     const mgmt::Handler& next) {
  // Two steps can come back empty: the path is not a guarded one, or the action's name has no
  // permission. In both cases the request is passed on without a check here.
  const auto action = guarded_action(request.method, request.path());
  const auto permission = action ? action_permission(mgmt::ops_action_name(*action)) : std::nullopt;
  if (!permission) {
    auto passed = co_await next(request);
    co_return passed;
  }
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (!principal->has(*permission)) {
    const auto message = fmt::format("role {} is not granted {}", text::Quoted{principal->role},
                                     text::Quoted{auth_jwt::permission_id(*permission)});
    // The body has not been read at this point, so the token's subject stands as the actor, unlike
    // in run_ops_route, where the body's actor comes first.
    journal_for(state)->append(principal->sub, *action, false, "denied", fmt::format("Forbidden: {}", message));
    co_return rbac::auth_error_response({rbac::AuthRejection::Kind::Forbidden, message});
  }
  auto passed = co_await next(request);
  co_return passed;
}

}  // namespace

// Stop needs the same permission as restart, and resume the same as pause. An action returned by
// guarded_action must have its name here, because the guard passes on a request whose permission
// comes back empty.
std::optional<auth_jwt::Permission> action_permission(std::string_view name) {
  if (name == "restart" || name == "stop") return auth_jwt::Permission::OpsRestart;
  if (name == "collectors_pause" || name == "collectors_resume") return auth_jwt::Permission::OpsCollectors;
  if (name == "logs_read") return auth_jwt::Permission::OpsLogsRead;
  return std::nullopt;
}

std::optional<std::string> authorize_action(const rbac::Principal& principal, OpsAction action) {
  const auto name = mgmt::ops_action_name(action);
  const auto permission = action_permission(name);
  // An action without a permission is refused here, the opposite of the guard, which lets it
  // through to the handler.
  if (!permission) return fmt::format("unknown ops action {}", Excerpt{name});
  if (principal.has(*permission)) return std::nullopt;
  return fmt::format("role {} is not granted {}", text::Quoted{principal.role},
                     text::Quoted{auth_jwt::permission_id(*permission)});
}

mgmt::Response bad_request(std::string_view error, std::string_view message) {
  return mgmt::json_response(400, {{"error", error}, {"message", message}});
}

mgmt::Response forbidden(std::string_view message) {
  return mgmt::json_response(403, {{"error", "forbidden"}, {"message", message}});
}

// Method and path must match exactly. The collectors route is tested as a pause because the guard
// does not read the body; pause and resume need the same permission, so the result is the same for
// both. GET /api/logs is not listed: query_logs checks the permission itself.
std::optional<OpsAction> guarded_action(mgmt::Method method, std::string_view path) {
  using mgmt::Method;
  if (path.empty()) path = "/";
  if (method == Method::Get && path == "/api/ops/logs") return OpsAction::logs_read;
  if (method == Method::Put && path == "/api/ops/scheduled-restart") return OpsAction::restart;
  if (method == Method::Post && path == "/api/ops/restart") return OpsAction::restart;
  if (method == Method::Post && path == "/api/ops/stop") return OpsAction::stop;
  if (method == Method::Post && path == "/api/ops/collectors") return OpsAction::collectors_pause;
  return std::nullopt;
}

mgmt::Middleware ops_route_guard(std::shared_ptr<mgmt::MgmtState> state) {
  // The lambda is not a coroutine: it copies `state` into the frame of guard_request, which keeps
  // the state alive while that runs. `request` and `next` are passed by reference and must outlive
  // the returned awaitable.
  return [state = std::move(state)](mgmt::Request& request, const mgmt::Handler& next) {
    return guard_request(state, request, next);
  };
}

// Members missing from the body stay empty strings. On an error the partly filled struct is
// dropped, so the caller gets either a complete body or the message.
std::expected<RestartBody, std::string> read_restart_body(std::string_view body) {
  RestartBody out;
  auto read = read_string_members(
      body, {{"actor", &out.actor}, {"reason", &out.reason}, {"note", &out.note}, {"confirm", &out.confirm}});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Checks only the shape: `action` may hold any text here, and its value is compared in
// run_ops_route.
std::expected<CollectorsBody, std::string> read_collectors_body(std::string_view body) {
  CollectorsBody out;
  auto read = read_string_members(body, {{"actor", &out.actor}, {"action", &out.action}});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::optional<std::uint64_t>, std::string> parse_ms_param(const std::optional<std::string>& value,
                                                                      std::string_view name) {
  // This is a success that holds no bound, not an error. Callers test the outer result for a
  // refusal and the inner optional for a bound.
  if (!value || value->empty()) return std::nullopt;
  const auto refuse = [&] {
    return std::unexpected(
        fmt::format("{} must be a u64 millisecond timestamp string, got {}", name, Excerpt{*value}));
  };
  std::string_view digits = *value;
  // One leading plus is accepted: "+5" gives 5, while "+", "++5" and "-5" are refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  std::uint64_t out = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse();
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With out = 1844674407370955161, the digit 5 passes
    // and gives 18446744073709551615, the largest value; the digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (out > (UINT64_MAX - d) / 10) return refuse();
    out = out * 10 + d;
  }
  return out;
}

// Matching is case-sensitive. The returned views point at string literals, so they stay valid
// after `text` is gone.
std::optional<std::string_view> parse_level(std::string_view text) {
  if (text == "lifecycle" || text == "lifecycle_changed") return "lifecycle_changed";
  if (text == "config" || text == "config_reloaded") return "config_reloaded";
  if (text == "device" || text == "device_changed") return "device_changed";
  return std::nullopt;
}

namespace {
// Parses without exceptions: text that is not a JSON object becomes {"type": "unknown"}, so the
// entry is still listed with its number and time. Both are written as decimal strings, which keeps
// large values exact for readers that hold numbers as doubles.
nlohmann::json event_object(const mgmt::OpsEventRecord& record) {
  auto object = nlohmann::json::parse(mgmt::event_json(record.event), nullptr, false);
  if (object.is_discarded() || !object.is_object()) object = nlohmann::json{{"type", "unknown"}};
  object["seq"] = std::to_string(record.seq);
  object["ts_ms"] = std::to_string(record.ts_ms);
  return object;
}
}  // namespace

std::string event_json(const mgmt::OpsEventRecord& record) { return event_object(record).dump(); }

mgmt::Response query_logs(mgmt::OpsJournal& journal, const rbac::Principal& principal,
                          const std::map<std::string, std::string, std::less<>>& query) {
  const auto get = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // The query has to name its actor: unlike the POST routes, there is no fallback to the token's
  // subject. A blank value counts as missing.
  const auto actor = get("actor");
  if (!actor || text::is_blank(*actor)) {
    journal.append("<missing>", OpsAction::logs_read, false, "bad_request", kLogActorRequired);
    return bad_request("bad_request", kLogActorRequired);
  }
  if (auto refused = authorize_action(principal, OpsAction::logs_read)) {
    journal.append(*actor, OpsAction::logs_read, false, "denied", fmt::format("Forbidden: {}", *refused));
    return forbidden("logs_read denied by authorizer");
  }
  // Used only after the permission check, so these entries carry true although the request is
  // refused; the two refusals above carry false.
  const auto refuse = [&](const std::string& message) {
    journal.append(*actor, OpsAction::logs_read, true, "bad_request", message);
    return bad_request("bad_request", message);
  };
  const auto since = parse_ms_param(get("since"), "since");
  if (!since) return refuse(since.error());
  const auto until = parse_ms_param(get("until"), "until");
  if (!until) return refuse(until.error());
  // Compared only when both bounds are given. since=2000 with until=1000 is refused; equal bounds
  // are allowed and select that single millisecond.
  if (*since && *until && **until < **since) {
    return refuse(fmt::format("until ({}) must not be earlier than since ({})", **until, **since));
  }
  std::optional<std::string_view> kind;
  // An absent or empty level leaves `kind` unset, which lists every kind.
  if (const auto level = get("level"); level && !level->empty()) {
    kind = parse_level(*level);
    if (!kind) {
      return refuse(fmt::format("unknown level {}; expected lifecycle|config|device (or full type name)",
                                Excerpt{*level}));
    }
  }
  auto listed = nlohmann::json::array();
  // Both bounds are inclusive: with since=1000 and until=2000, records stamped 1000 and 2000 are
  // listed and 999 and 2001 are not.
  for (const auto& record : journal.events_snapshot()) {
    if (kind && mgmt::event_kind(record.event) != *kind) continue;
    if (*since && record.ts_ms < **since) continue;
    if (*until && record.ts_ms > **until) continue;
    listed.push_back(event_object(record));
  }
  journal.append(*actor, OpsAction::logs_read, true, "accepted", fmt::format("returned {} entries", listed.size()));
  return mgmt::json_response(200, listed);
}

// Not a coroutine itself: it hands the state to ops_post, whose frame then owns it. The request is
// held by reference and must outlive the awaitable.
boost::asio::awaitable<mgmt::Response> restart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return ops_post(std::move(state), request, OpsRoute::restart);
}

boost::asio::awaitable<mgmt::Response> stop(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return ops_post(std::move(state), request, OpsRoute::stop);
}

boost::asio::awaitable<mgmt::Response> collectors(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return ops_post(std::move(state), request, OpsRoute::collectors);
}

boost::asio::awaitable<mgmt::Response> logs(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  auto pairs = mgmt::read_query(request);
  // The error is already a finished response, so it is returned unchanged.
  if (!pairs) co_return std::move(pairs.error());
  std::map<std::string, std::string, std::less<>> query;
  // When a parameter is repeated, the last value replaces the earlier ones.
  for (auto& [key, value] : *pairs) query[std::move(key)] = std::move(value);
  const auto journal = journal_for(state);
  co_return query_logs(*journal, *principal, query);
}

}  // namespace brenvo::mgmt::ops
