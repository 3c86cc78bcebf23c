// Forwarding-rule writes: bodies, field checks, the whole rule set compiled before anything is
// saved, and the list, create, update and delete routes on the common write road.
#include "daemon/mgmt/rules/rules_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/unicode.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/rules/engine.hpp"

namespace brenvo::mgmt::rules {

namespace {

namespace asio = boost::asio;
using mgmt::OpsAction;
using mgmt::Response;
using text::Quoted;
using U = RuleUpsertBody;

// Carries a rule write from the request body to the saved configuration. Each write route hands
// run_write its steps: authorise, read the body, plan against a configuration snapshot, then
// refuse or commit. Planning edits a copy, so a refused write leaves the snapshot as it was.
// Create and update compile the planned set before saving; delete looks for dependent rules
// instead. A refusal travels as a RuleRefusal, the reply with an optional detail that decides
// whether devices::refuse is called. Listing goes round these steps and reads the snapshot
// directly.
constexpr std::size_t kMaxRuleChars = 128;
// The shapes are sent to the client as the allowed value of a refusal, so a member added to the
// record tables belongs here too. The update shape has no id, as the path names the rule.
constexpr std::string_view kCreateBodyShape =
    "object {id, name, forwarder_id?, enabled?, priority?, when?, actions?, select?, depends_on?}";
constexpr std::string_view kUpdateBodyShape =
    "object {name?, forwarder_id?, enabled?, priority?, when?, actions?, select?, depends_on?}";
constexpr std::string_view kRuleDangerShape = "object {..., reason?, note?, confirm?}";
constexpr std::string_view kRuleDeleteShape = "object {reason?, note?, confirm?} (all optional)";
constexpr std::string_view kRuleNoChangeNote = "no updatable field received; rule unchanged";
constexpr std::string_view kRuleSetAllowed =
    "structured `when` / `actions` (conditions {\"kind\":\"cmp\",\"field\",\"op\",\"value\"} | "
    "{\"kind\":\"and\"|\"or\",\"conditions\":[...]} | {\"kind\":\"not\",\"condition\":{...}}; actions "
    "{\"kind\":\"publish\",\"topic\"} | {\"kind\":\"remap\",\"fields\":{...}}; `depends_on` naming stored rule ids "
    "without cycles)";

// Lets a field check return its finished reply as the error of a Rule<void>; the callers add the
// detail where they want one.
std::unexpected<Response> rule_refused(std::string_view field, std::string_view reason, std::string_view allowed) {
  return std::unexpected(mgmt::validation_failed_response(field, reason, allowed));
}

// `detail` is the text that refuse_rule passes to devices::refuse. With nullopt the reply goes out
// without that call.
std::unexpected<RuleRefusal> rule_refusal(std::optional<std::string> detail, Response reply) {
  return std::unexpected(RuleRefusal{std::move(detail), std::move(reply)});
}

// A null is refused as a wrong type, not read as a missing member. An empty string is kept as
// sent, and that is how an update tells "clear the outlet" (sent empty) from "leave it alone" (not
// sent).
record::Status read_forwarder_id(U& body, const record::Node& n, const record::Context& c) {
  if (!n.is_string()) return std::unexpected(record::invalid_type(n, c, "a string"));
  body.forwarder_id = n.string();
  return {};
}

// A null `when` ends up the same as one not sent. On create the rule then has no condition; on
// update the stored condition stays.
record::Status read_when(U& body, const record::Node& n, const record::Context&) {
  if (n.is_null()) {
    body.when.reset();
    return {};
  }
  auto condition = brenvo::rules::RuleCondition::from_node(n);
  if (!condition) return std::unexpected(std::move(condition.error()));
  body.when = std::move(*condition);
  return {};
}

// One bad item fails the whole body. The list is cleared first, so the result is what was just
// read and not an addition to what the member held.
record::Status read_actions(U& body, const record::Node& n, const record::Context& c) {
  if (!n.is_array()) return std::unexpected(record::invalid_type(n, c, "a sequence"));
  body.actions.clear();
  for (const auto& item : n.array()) {
    auto action = brenvo::rules::RuleAction::from_node(item);
    if (!action) return std::unexpected(std::move(action.error()));
    body.actions.push_back(std::move(*action));
  }
  return {};
}

// A body member read by its own reader; bodies are never written back.
record::Field<U> read_only_field(std::string_view key, record::Status (*read)(U&, const record::Node&,
                                                                              const record::Context&)) {
  record::Field<U> f;
  f.key = key;
  f.read = read;
  f.write = [](const U&) { return record::Json(); };
  return f;
}

// Judges one Unicode scalar. The ranges cover the control characters up to 0x1F and those from
// 0x7F to 0x9F; the plain space, 0x20, lies outside both and is left to is_white_space.
bool forbidden_in_id(char32_t c) {
  return text::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Trims as plan_create does before storing, so a path id with stray blanks still finds its rule. A
// missing parameter gives an empty id, which validate_rule_id admits for no rule, so the plans
// look it up and answer 404.
std::string rule_path_id(const mgmt::Request& request) {
  const std::string* value = request.param("id");
  return value == nullptr ? std::string() : std::string(text::trim(*value));
}

std::string_view rule_bool_text(bool b) { return b ? "true" : "false"; }

// The iterator points into `config` itself, so a caller can overwrite or erase the rule in place;
// adding or removing rules makes it stale. `end()` means that no rule has the id, and the first
// match wins if ids repeat.
std::vector<config::RuleConfig>::iterator find_rule(config::GatewayConfig& config, std::string_view id) {
  return std::find_if(config.rules.begin(), config.rules.end(), [&](const config::RuleConfig& r) { return r.id == id; });
}

// The version goes out twice, as text in the body and as a number on the reply. Text keeps a
// 64-bit value whole for JSON readers that hold numbers as doubles, which are exact only up to
// 2^53.
Response rule_reply(unsigned status, nlohmann::json body, std::uint64_t version) {
  body["config_version"] = std::to_string(version);
  auto reply = mgmt::json_response(status, body);
  reply.config_version = version;
  return reply;
}

// Without a detail the reply is sent as it stands. With one, devices::refuse gets the actor, the
// action and the detail, and its answer is what the client receives.
asio::awaitable<Response> refuse_rule(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                      RuleRefusal refusal) {
  if (!refusal.detail) co_return std::move(refusal.reply);
  auto reply = co_await devices::refuse(std::move(state), std::move(actor), action, std::move(*refusal.detail),
                                         std::move(refusal.reply));
  co_return reply;
}

// The 409 of a deletion that would leave rules depending on a missing one; none when no rule does.
std::optional<RuleRefusal> dependents_conflict(const config::GatewayConfig& config, std::string_view id) {
  const auto dependents = rules_depending_on(config, id);
  if (dependents.empty()) return std::nullopt;
  std::string names;
  for (const auto& d : dependents) {
    if (!names.empty()) names += ", ";
    text::append_quoted(names, d);
  }
  nlohmann::json body = nlohmann::json::object();
  // The ids go out as an array too, so a client need not parse them out of the message.
  body["dependents"] = dependents;
  body["error"] = "conflict";
  body["message"] = fmt::format("rule {} is named in depends_on of rule(s) {}; change or delete those first",
                                Excerpt{id}, names);
  return RuleRefusal{fmt::format("rule {} has dependents [{}]", Excerpt{id}, names), mgmt::json_response(409, body)};
}

// Both passes over a create or update body.
std::expected<RuleUpsertBody, RuleRefusal> read_rule_bodies(std::string_view text, std::string_view shape) {
  auto body = decode_rule_body(text);
  if (!body) {
    return rule_refusal(fmt::format("malformed json body: {}", body.error()),
                        mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", body.error()), shape));
  }
  // The same text is decoded a second time, for the danger members. Only the type check counts
  // here and the values are not kept, but without this pass a `note` of the wrong type would not
  // be reported against its own shape.
  auto danger = decode_danger_body(text);
  if (!danger) {
    return rule_refusal(
        fmt::format("malformed danger body: {}", danger.error()),
        mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", danger.error()), kRuleDangerShape));
  }
  return std::move(*body);
}

}  // namespace

// ---- Bodies ----

const record::Table<RuleUpsertBody>& record_table(std::type_identity<RuleUpsertBody>) {
  // Built once, on first use; the language makes that initialisation thread-safe. `forwarder_id`
  // is a stock field with its reader exchanged, while `when` and `actions` have readers of their
  // own because RuleCondition and RuleAction parse their structure.
  static const record::Table<U> t{"RuleUpsertBody",
                                  {record::field<&U::id>("id"), record::field<&U::name>("name"),
                                   [] {
                                     auto f = record::field<&U::forwarder_id>("forwarder_id");
                                     f.read = &read_forwarder_id;
                                     return f;
                                   }(),
                                   record::field<&U::enabled>("enabled"), record::field<&U::priority>("priority"),
                                   read_only_field("when", &read_when),
                                   read_only_field("actions", &read_actions),
                                   record::field<&U::select>("select"), record::field<&U::depends_on>("depends_on")}};
  return t;
}

// The danger members have a table of their own, so a deletion can decode them alone while create
// and update check them beside the rule's members.
const record::Table<DangerBody>& record_table(std::type_identity<DangerBody>) {
  static const record::Table<DangerBody> t{"DangerBody",
                                           {record::field<&DangerBody::reason>("reason"),
                                            record::field<&DangerBody::note>("note"),
                                            record::field<&DangerBody::confirm>("confirm")}};
  return t;
}

// Flattens the decode error to text, which read_rule_bodies puts both into the refusal's detail
// and into the reply.
std::expected<RuleUpsertBody, std::string> decode_rule_body(std::string_view body) {
  auto decoded = record::decode_json<RuleUpsertBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

std::expected<DangerBody, std::string> decode_danger_body(std::string_view body) {
  auto decoded = record::decode_json<DangerBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

// ---- Field checks ----

Rule<void> validate_rule_id(std::string_view id) {
  // Judges the id exactly as given. An id with a blank in front is refused here, so
  // precheck_create trims first, while the section check passes the id as the configuration holds
  // it.
  if (id.empty()) return rule_refused("id", "rule id is required", "non-empty unique rule identifier");
  // Counts Unicode scalars, not bytes: 128 characters of three bytes each, 384 bytes in all, still
  // pass, and one more is refused.
  if (text::count_scalars(id) > kMaxRuleChars) {
    return rule_refused("id", fmt::format("rule id exceeds {} characters", kMaxRuleChars),
                        fmt::format("≤{} characters", kMaxRuleChars));
  }
  // Walks scalar by scalar, so white space outside ASCII, such as U+3000, is found as well.
  // Stepping by the decoded length keeps the walk on character boundaries.
  for (std::size_t pos = 0; pos < id.size();) {
    const auto d = text::decode_utf8(id, pos);
    if (forbidden_in_id(d.scalar)) {
      return rule_refused("id", "rule id must not contain whitespace or control characters", "printable characters only");
    }
    pos += d.length;
  }
  return {};
}

Rule<void> validate_rule_name(std::string_view name) {
  // Length and emptiness are judged on the trimmed text because the routes store the trimmed name.
  // Blanks inside the name are allowed, unlike in an id.
  const auto trimmed = text::trim(name);
  if (trimmed.empty()) return rule_refused("name", "rule name is required", "non-empty rule name");
  if (text::count_scalars(trimmed) > kMaxRuleChars) {
    return rule_refused("name", fmt::format("rule name exceeds {} characters", kMaxRuleChars),
                        fmt::format("≤{} characters", kMaxRuleChars));
  }
  return {};
}

Rule<void> validate_forwarder_id(const config::GatewayConfig& config, std::string_view value) {
  const auto trimmed = text::trim(value);
  // A blank value means that no outlet is chosen, which is valid; trimmed_or_none turns it into
  // nullopt for storing.
  if (trimmed.empty()) return {};
  std::string names;
  for (const auto& outlet : config.outlets) {
    if (outlet.name == trimmed) return {};
    // Names are gathered on the way for the refusal's list of choices, so the list is complete
    // exactly when no outlet has matched.
    if (!names.empty()) names += ", ";
    text::append_quoted(names, outlet.name);
  }
  return rule_refused("forwarder_id", fmt::format("unknown forwarder {}", Excerpt{trimmed}),
                      fmt::format("one of [[outlets]].name (configured: [{}])", names));
}

// Gives the stored form of a forwarder id: "" and "  " both become none, and " out1 " becomes
// "out1", so the configuration has one way to say that no outlet is set.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Rule<void> check_rule_set(const config::GatewayConfig& config) {
  // A dependency on a disabled rule is named as such: the engine only sees an unknown id.
  for (const auto& rule : config.rules) {
    // A disabled rule is not compiled, so its own dependencies are not judged until it is enabled.
    if (!rule.enabled) continue;
    for (const auto& dep : rule.depends_on) {
      const auto named = std::find_if(config.rules.begin(), config.rules.end(),
                                      [&](const config::RuleConfig& r) { return r.id == dep; });
      // An id that no rule has is left for the engine to report.
      if (named == config.rules.end() || named->enabled) continue;
      // The search above stops at the first rule with that id. Should ids repeat, say a disabled x
      // followed by an enabled x, the engine does see an x, so calling it disabled would be wrong.
      const bool enabled_twin = std::any_of(config.rules.begin(), config.rules.end(),
                                            [&](const config::RuleConfig& r) { return r.id == dep && r.enabled; });
      if (enabled_twin) continue;
      return rule_refused(
          "rule",
          fmt::format("rule engine rejected the rule set: rule {} depends on rule {}, which is disabled",
                      Excerpt{rule.id}, Excerpt{dep}),
          kRuleSetAllowed);
    }
  }
  // Compiled for the verdict alone: the compiled rules are dropped, and just the error's message
  // is used.
  auto compiled = brenvo::rules::compile_enabled_rules(config.rules);
  if (compiled) return {};
  return rule_refused("rule",
                      fmt::format("rule engine rejected the rule set: {}", cut_quotes(compiled.error().message())),
                      kRuleSetAllowed);
}

std::vector<std::string> rules_depending_on(const config::GatewayConfig& config, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& rule : config.rules) {
    // A rule that names itself does not count, since its dependency would go with it. Disabled
    // rules do count: their `depends_on` would otherwise name a missing rule once they are enabled
    // again.
    if (rule.id != id && std::find(rule.depends_on.begin(), rule.depends_on.end(), id) != rule.depends_on.end()) {
      out.push_back(rule.id);
    }
  }
  return out;
}

// ---- Plans ----

std::optional<RuleRefusal> precheck_create(const RuleUpsertBody& body) {
  if (auto valid = validate_rule_id(text::trim(body.id)); !valid) {
    return RuleRefusal{"invalid rule id", std::move(valid.error())};
  }
  if (auto valid = validate_rule_name(body.name); !valid) {
    return RuleRefusal{"invalid rule name", std::move(valid.error())};
  }
  if (body.actions.empty()) {
    return RuleRefusal{"rule without actions",
                       mgmt::validation_failed_response(
                           "actions", "at least one action is required (a rule without actions emits nothing)",
                           R"([{"kind":"publish","topic":"..."}] | [{"kind":"remap","fields":{...}}])")};
  }
  return std::nullopt;
}

// Expects a body that has passed precheck_create: the id, the name and the presence of actions are
// not judged again here.
std::expected<RulePlan, RuleRefusal> plan_create(const config::GatewayConfig& current, const RuleUpsertBody& body) {
  const std::string given_forwarder = body.forwarder_id.value_or("");
  if (auto valid = validate_forwarder_id(current, given_forwarder); !valid) {
    return rule_refusal(fmt::format("invalid forwarder_id {}", Excerpt{given_forwarder}), std::move(valid.error()));
  }
  // Compared and stored in trimmed form, so " r1 " collides with a stored "r1" instead of becoming
  // a second rule.
  const std::string id(text::trim(body.id));
  const bool taken = std::any_of(current.rules.begin(), current.rules.end(),
                                 [&](const config::RuleConfig& r) { return r.id == id; });
  if (taken) {
    return rule_refusal(fmt::format("duplicate rule id {}", Excerpt{id}),
                        mgmt::validation_failed_response("id", fmt::format("rule {} already exists", Excerpt{id}),
                                                         "unique rule id"));
  }
  config::RuleConfig rule;
  rule.id = id;
  rule.name = std::string(text::trim(body.name));
  // Members left out of the body get their defaults here: a new rule is enabled and has priority
  // 0.
  rule.enabled = body.enabled.value_or(true);
  rule.priority = body.priority.value_or(0);
  rule.when = body.when;
  rule.actions = body.actions;
  rule.select = body.select;
  rule.depends_on = body.depends_on;
  rule.forwarder_id = trimmed_or_none(given_forwarder);
  // The plan takes its own copy of the rule before the original is moved into the new set. The
  // commit step needs that copy for the summary and the reply after it has given `next` away.
  RulePlan plan{current, rule, true};
  plan.next.rules.push_back(std::move(rule));
  // Checked with the new rule already in place, so that its dependencies are judged against the
  // set that would be saved.
  if (auto valid = check_rule_set(plan.next); !valid) return rule_refusal(std::nullopt, std::move(valid.error()));
  return plan;
}

// Lays the members that were sent over a copy of the stored rule. A blank name or an empty
// `actions`, `select` or `depends_on` counts as not sent and keeps the stored value; the other
// members are optionals, where unset means the same. The body's id is not used, as the path
// decides which rule is meant.
std::expected<RulePlan, RuleRefusal> plan_update(const config::GatewayConfig& current, const std::string& id,
                                                 const RuleUpsertBody& body) {
  RulePlan plan{current, {}, false};
  // Points into the plan's copy of the configuration, so the assignment further down edits the
  // planned set and leaves `current` alone.
  auto stored = find_rule(plan.next, id);
  if (stored == plan.next.rules.end()) {
    return rule_refusal(fmt::format("unknown rule {}", Excerpt{id}),
                        mgmt::not_found_response(fmt::format("rule {} not found", Excerpt{id})));
  }
  // Edited apart from the stored rule, which is still needed unchanged for the comparison that
  // sets `changed`.
  config::RuleConfig rule = *stored;
  if (!text::is_blank(body.name)) {
    if (auto valid = validate_rule_name(body.name); !valid) return rule_refusal(std::nullopt, std::move(valid.error()));
    rule.name = std::string(text::trim(body.name));
  }
  // A sent but blank value passes the check and clears the outlet, since trimmed_or_none returns
  // none for it.
  if (body.forwarder_id) {
    if (auto valid = validate_forwarder_id(current, *body.forwarder_id); !valid) {
      return rule_refusal(std::nullopt, std::move(valid.error()));
    }
    rule.forwarder_id = trimmed_or_none(*body.forwarder_id);
  }
  if (body.enabled) rule.enabled = *body.enabled;
  if (body.priority) rule.priority = *body.priority;
  if (body.when) rule.when = body.when;
  if (!body.actions.empty()) rule.actions = body.actions;
  if (!body.select.empty()) rule.select = body.select;
  if (!body.depends_on.empty()) rule.depends_on = body.depends_on;
  // An empty list in the body does not lead here by itself, as it keeps the stored actions. This
  // catches a stored rule that has none and was given none.
  if (rule.actions.empty()) {
    return rule_refusal(std::nullopt,
                        mgmt::validation_failed_response(
                            "actions", "at least one action is required (a rule without actions emits nothing)",
                            R"([{"kind":"publish","topic":"..."}] | [{"kind":"remap","fields":{...}}])"));
  }
  // Has to come before the assignment, after which both sides would be equal. Values are compared,
  // not which members were sent: sending the stored name again counts as no change.
  plan.changed = !(rule == *stored);
  *stored = rule;
  // Runs for an unchanged rule too, so even an empty update is refused while the engine rejects
  // the set.
  if (auto valid = check_rule_set(plan.next); !valid) return rule_refusal(std::nullopt, std::move(valid.error()));
  plan.rule = std::move(rule);
  return plan;
}

// ---- Routes ----

asio::awaitable<Response> list_rules(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  // The action table has no read action for rules: a refused list is recorded as an update.
  auto principal =
      co_await devices::authorize(state, request, auth_jwt::Permission::DeviceView, OpsAction::rule_update);
  if (!principal) co_return std::move(principal.error());
  // Items and total are taken from this one snapshot, so the count agrees with the list.
  const auto snapshot = state->shared()->config_snapshot();
  auto items = nlohmann::json::array();
  for (const auto& rule : snapshot->rules) items.push_back(rule_json(rule));
  co_return mgmt::json_response(
      200, nlohmann::json{{"items", std::move(items)}, {"source", "ok"}, {"total", std::to_string(snapshot->rules.size())}});
}

namespace {

// What a delete route's read step keeps: the path's id and the confirmation body.
struct RuleRemoval {
  std::string id;
  DangerBody danger;
};
// A deletion planned: the configuration without the rule, and its record.
struct RuleDeletion {
  config::GatewayConfig next;
  // Kept for the reply, since `next` no longer holds the rule.
  std::string id;
  // Written while planning, because the reason and note come from the request body, which the
  // commit step does not receive.
  std::string summary;
};

// Shared by the three write routes. It asks for DeviceWrite where listing asks for DeviceView, and
// `action` is the one set in the route's own table.
asio::awaitable<std::expected<rbac::Principal, Response>> authorize_rule_write(std::shared_ptr<mgmt::MgmtState> state,
                                                                              const mgmt::Request& request,
                                                                              OpsAction action) {
  auto principal = co_await devices::authorize(std::move(state), request, auth_jwt::Permission::DeviceWrite, action);
  co_return principal;
}

// Unknown members are looked for before decoding, so a misspelt member is named in the refusal.
// The two body types together define what may be sent. The checks on field values come last, as
// they need a decoded body.
asio::awaitable<std::expected<RuleUpsertBody, RuleRefusal>> read_rule_creation(std::shared_ptr<mgmt::MgmtState>,
                                                                               const mgmt::Request& request) {
  if (auto refused = mgmt::unknown_create_members<RuleUpsertBody, DangerBody>(request.body)) {
    co_return std::unexpected(
        RuleRefusal{"create body " + refused->reason, mgmt::undeclared_members_response(*refused)});
  }
  auto body = read_rule_bodies(request.body, kCreateBodyShape);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto early = precheck_create(*body)) co_return std::unexpected(std::move(*early));
  co_return std::move(*body);
}
// What an update's read step keeps. `id` comes from the path, and plan_update uses it rather than
// the one inside `body`.
struct RuleChange {
  std::string id;
  RuleUpsertBody body;
};
asio::awaitable<std::expected<RuleChange, RuleRefusal>> read_rule_change(std::shared_ptr<mgmt::MgmtState>,
                                                                         const mgmt::Request& request) {
  if (auto refused = mgmt::undeclared_members<RuleUpsertBody, DangerBody>(request.body, mgmt::NoChange::answered)) {
    co_return std::unexpected(
        RuleRefusal{"update body " + refused->reason, mgmt::undeclared_members_response(*refused)});
  }
  auto body = read_rule_bodies(request.body, kUpdateBodyShape);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return RuleChange{rule_path_id(request), std::move(*body)};
}
// Reads only the danger members and the path id. Whether the rule exists is left to the planning
// step, which has the configuration to look in.
asio::awaitable<std::expected<RuleRemoval, RuleRefusal>> read_rule_removal(std::shared_ptr<mgmt::MgmtState>,
                                                                           const mgmt::Request& request) {
  auto danger = decode_danger_body(request.body);
  if (!danger) {
    co_return std::unexpected(RuleRefusal{
        fmt::format("malformed json body: {}", danger.error()),
        mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", danger.error()), kRuleDeleteShape)});
  }
  co_return RuleRemoval{rule_path_id(request), std::move(*danger)};
}

// Fits plan_create to the plan step of a WriteRoute, which receives the read step's result by
// reference.
std::expected<RulePlan, RuleRefusal> plan_rule_creation(const config::GatewayConfig& snapshot, RuleUpsertBody& body) {
  return plan_create(snapshot, body);
}
std::expected<RulePlan, RuleRefusal> plan_rule_change(const config::GatewayConfig& snapshot, RuleChange& change) {
  return plan_update(snapshot, change.id, change.body);
}
// Works on a full copy of the snapshot, so a refusal at either check simply drops the copy.
std::expected<RuleDeletion, RuleRefusal> plan_rule_removal(const config::GatewayConfig& snapshot,
                                                           RuleRemoval& removal) {
  const std::string& id = removal.id;
  config::GatewayConfig next = snapshot;
  auto found = find_rule(next, id);
  if (found == next.rules.end()) {
    return std::unexpected(RuleRefusal{fmt::format("unknown rule {}", Excerpt{id}),
                                       mgmt::not_found_response(fmt::format("rule {} not found", Excerpt{id}))});
  }
  // A rule that names this one in depends_on would leave a set the engine refuses, and every
  // later rule write with it: the dependent rule is changed first.
  if (auto conflict = dependents_conflict(next, id)) return std::unexpected(std::move(*conflict));
  // `found` is still valid here because the dependents check only reads `next`. The erase makes it
  // stale, and it is not used again.
  next.rules.erase(found);
  // reason_or_default supplies the reason's text, while the note goes in as it was sent.
  std::string summary = fmt::format("delete rule {} (reason={} note={})", Quoted{id},
                                    Quoted{mgmt::reason_or_default(removal.danger.reason)}, Quoted{removal.danger.note});
  return RuleDeletion{std::move(next), id, std::move(summary)};
}

asio::awaitable<Response> commit_rule_creation(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                               OpsAction action, RulePlan plan) {
  std::string summary = fmt::format("create rule {} (enabled={}, actions={})", Quoted{plan.rule.name},
                                    rule_bool_text(plan.rule.enabled), plan.rule.actions.size());
  // Built from plan.rule, a copy separate from plan.next, so moving the configuration away below
  // does not touch it.
  const auto view = rule_json(plan.rule);
  auto committed =
      co_await mgmt::persist_config_and_reply(state, std::move(plan.next), actor, action, std::move(summary));
  if (!committed) co_return std::move(committed.error());
  // Announced only after the save has succeeded, with the version it returned. A failed save has
  // already left with its own reply, so listeners hear nothing of it.
  state->publish_event(mgmt::ConfigReloaded{*committed});
  co_return rule_reply(201, nlohmann::json{{"ok", true}, {"rule", view}}, *committed);
}
asio::awaitable<Response> commit_rule_change(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                             OpsAction action, RulePlan plan) {
  const auto view = rule_json(plan.rule);
  const std::string& id = plan.rule.id;
  // Nothing is saved and no ConfigReloaded goes out when the rule is unchanged. The request is
  // still written to the audit record as accepted, and the body says `updated` false and carries
  // no config_version.
  if (!plan.changed) {
    co_await mgmt::write_audit_record(state, actor, action, true, "accepted",
                                          fmt::format("empty partial update for rule {}; nothing changed", Quoted{id}));
    co_return mgmt::json_response(
        200, nlohmann::json{{"note", kRuleNoChangeNote}, {"ok", true}, {"rule", view}, {"updated", false}});
  }
  std::string summary = fmt::format("update rule {} (enabled={}, actions={})", Quoted{id},
                                    rule_bool_text(plan.rule.enabled), plan.rule.actions.size());
  // The actor and action are passed on as they came; an error from here is already a complete
  // reply and is returned unaltered.
  auto committed =
      co_await mgmt::persist_config_and_reply(state, std::move(plan.next), actor, action, std::move(summary));
  if (!committed) co_return std::move(committed.error());
  state->publish_event(mgmt::ConfigReloaded{*committed});
  co_return rule_reply(200, nlohmann::json{{"ok", true}, {"rule", view}, {"updated", true}}, *committed);
}
// Only `next` and `summary` are moved out of the plan, so `plan.id` can still be used for the
// reply.
asio::awaitable<Response> commit_rule_deletion(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                               OpsAction action, RuleDeletion plan) {
  auto committed =
      co_await mgmt::persist_config_and_reply(state, std::move(plan.next), actor, action, std::move(plan.summary));
  if (!committed) co_return std::move(committed.error());
  state->publish_event(mgmt::ConfigReloaded{*committed});
  co_return rule_reply(200, nlohmann::json{{"deleted", true}, {"id", plan.id}, {"ok", true}}, *committed);
}

// The steps stand in the order action, authorise, read, plan, refuse, commit. The template
// arguments tie them together: what the read step returns goes into the plan step, and what that
// returns goes into the commit step.
constexpr mgmt::WriteRoute<RuleUpsertBody, RulePlan, RuleRefusal> kCreateRule{
    OpsAction::rule_create, authorize_rule_write, read_rule_creation, plan_rule_creation, refuse_rule,
    commit_rule_creation};
// Shares RulePlan with creation, as both end with one whole rule in a new set. `changed` is looked
// at by this route's commit alone; creation sets it to true.
constexpr mgmt::WriteRoute<RuleChange, RulePlan, RuleRefusal> kUpdateRule{
    OpsAction::rule_update, authorize_rule_write, read_rule_change, plan_rule_change, refuse_rule,
    commit_rule_change};
// Has a plan type of its own, since a deletion ends without a rule to show and needs just the id
// and the summary.
constexpr mgmt::WriteRoute<RuleRemoval, RuleDeletion, RuleRefusal> kDeleteRule{
    OpsAction::rule_delete, authorize_rule_write, read_rule_removal, plan_rule_removal, refuse_rule,
    commit_rule_deletion};

}  // namespace

// Not a coroutine itself: it passes on the awaitable that run_write returns. The route table is a
// namespace constant, so it outlives any write in progress.
asio::awaitable<Response> create_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kCreateRule);
}

asio::awaitable<Response> update_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kUpdateRule);
}

asio::awaitable<Response> delete_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeleteRule);
}

}  // namespace brenvo::mgmt::rules
