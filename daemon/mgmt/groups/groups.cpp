// Device groups: views, rules and the list and write routes. Group writes commit through the
// generic pipeline and publish no event: nothing on the acquisition side depends on groups.
#include "daemon/mgmt/groups/groups.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/mgmt/devices/writeapi_plan.hpp"

namespace brenvo::mgmt::groups {

namespace asio = boost::asio;
using mgmt::OpsAction;
using mgmt::Response;
using text::Quoted;
using mgmt::Refusal;

// Lists, creates, renames and deletes device groups. A group is stored as an id and a name;
// membership lives on the devices, whose group_id decides where group_views counts them, with the
// default group taking the rest. For each write, a WriteRoute table hands mgmt::run_write the
// steps to authorize, read, plan, refuse and commit. Planning edits a copy of the configuration
// and yields a GroupCommit, which commit_group persists before answering with the planned view.
struct GroupCreateBody {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> reason;
};
// Carries no id: the group to rename is named by the request path.
struct GroupUpdateBody {
  std::string name;
  std::optional<std::string> reason;
};
// `confirm` is optional so that a body without it still decodes and is then refused with a message
// about confirmation, not about malformed JSON.
struct GroupDeleteBody {
  std::optional<bool> confirm;
  std::optional<std::string> reason;
};

// The type_identity argument carries no data; it lets overloads be picked by type without a body
// at hand. The table is a function-local static, built once on first use, so the returned
// reference stays valid for later callers.
const record::Table<GroupCreateBody>& record_table(std::type_identity<GroupCreateBody>) {
  using B = GroupCreateBody;
  static const record::Table<B> t{
      "GroupCreateBody",
      {record::field<&B::id>("id"), record::field<&B::name>("name"), record::field<&B::reason>("reason")}};
  return t;
}
const record::Table<GroupUpdateBody>& record_table(std::type_identity<GroupUpdateBody>) {
  using B = GroupUpdateBody;
  static const record::Table<B> t{"GroupUpdateBody",
                                  {record::field<&B::name>("name"), record::field<&B::reason>("reason")}};
  return t;
}
const record::Table<GroupDeleteBody>& record_table(std::type_identity<GroupDeleteBody>) {
  using B = GroupDeleteBody;
  static const record::Table<B> t{"GroupDeleteBody",
                                  {record::field<&B::confirm>("confirm"), record::field<&B::reason>("reason")}};
  return t;
}

namespace {

// The reason is not stored with the group: it ends up only in the summary of the write. With none
// kept the result is an empty string, so the summaries can append it without a test.
std::string reason_suffix(const std::optional<std::string>& reason) {
  const auto kept = devices::non_empty_opt(reason);
  return kept ? fmt::format("; reason={}", Quoted{*kept}) : std::string();
}

std::unexpected<Refusal> refusal(std::string detail, Response reply) {
  return std::unexpected(Refusal{std::move(detail), std::move(reply)});
}

// The prefix goes into the audit detail alone. For a create, the detail starts "create group:
// malformed json body: " while the client reads "malformed JSON: ", both followed by the same
// decoder error.
template <class B>
std::expected<B, Refusal> read_body(std::string_view body, std::string_view detail_prefix, std::string_view allowed) {
  auto decoded = record::decode_json<B>(body);
  if (decoded) return std::move(*decoded);
  const std::string error = decoded.error().to_string();
  return refusal(fmt::format("{}malformed json body: {}", detail_prefix, error),
                 mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", error), allowed));
}

// Shared by the create and rename read steps, so a bad name is refused before any configuration is
// copied.
std::optional<Refusal> name_refusal(std::string_view name, std::string_view detail_prefix) {
  auto broken = validate_group_name(name);
  if (!broken) return std::nullopt;
  return Refusal{fmt::format("{}invalid name: {}", detail_prefix, broken->second),
                 mgmt::validation_failed_response("name", broken->second, "non-empty group name")};
}

// A group write ready for the pipeline: the new configuration, its audit detail, and the view the
// reply describes (its count taken from the new configuration).
struct GroupCommit {
  config::GatewayConfig config;
  std::string summary;
  GroupView view;
};
using GroupPlanned = std::expected<GroupCommit, Refusal>;

// A missing path parameter becomes an empty id, which no valid group bears, so planning ends in a
// not-found reply. Trimming comes before the comparisons with the default id, so padding does not
// get round them.
std::string path_id(const mgmt::Request& request) {
  const std::string* value = request.param("id");
  return value == nullptr ? std::string() : std::string(text::trim(*value));
}

GroupPlanned plan_create(const config::GatewayConfig& current, const GroupCreateBody& body) {
  // All edits go to this copy; a refusal simply drops it and leaves the current configuration
  // untouched.
  config::GatewayConfig next = current;
  std::string id;
  if (auto given = devices::non_empty_opt(body.id)) {
    id = std::move(*given);
    if (auto broken = validate_group_id(id)) {
      return refusal(fmt::format("create group: invalid id: {}", broken->second),
                     mgmt::validation_failed_response("id", broken->second,
                                                      R"(unique id matching [A-Za-z0-9_-]{1,64}, not "default")"));
    }
  } else {
    // A generated id skips validate_group_id: it consists of "g-", digits and dashes, which the
    // allowed characters cover.
    id = generate_group_id(next);
  }
  // Covers generated ids too. The last resort of generate_group_id is returned without being
  // tested there, so a clash would be caught here.
  const bool taken = std::any_of(next.device_groups.begin(), next.device_groups.end(),
                                 [&](const config::DeviceGroupConfig& g) { return g.id == id; });
  if (taken) {
    return refusal(fmt::format("create group: duplicate id {}", Excerpt{id}),
                   mgmt::validation_failed_response("id", fmt::format("group {} already exists", Excerpt{id}),
                                                    "unique group id"));
  }
  // The trimmed name is what gets stored, summarized and answered, so the reply matches the
  // configuration.
  const std::string name(text::trim(body.name));
  next.device_groups.push_back(config::DeviceGroupConfig{id, name});
  std::string summary = fmt::format("create device group {} (name={}){}", Quoted{id}, Quoted{name}, reason_suffix(body.reason));
  return GroupCommit{std::move(next), std::move(summary), GroupView{id, name, 0, false}};
}

GroupPlanned plan_rename(const config::GatewayConfig& current, const std::string& id, const GroupUpdateBody& body) {
  config::GatewayConfig next = current;
  auto group = std::find_if(next.device_groups.begin(), next.device_groups.end(),
                            [&](const config::DeviceGroupConfig& g) { return g.id == id; });
  if (group == next.device_groups.end()) {
    return refusal(fmt::format("update group: unknown group {}", Excerpt{id}),
                   mgmt::not_found_response(fmt::format("group {} not found", Excerpt{id})));
  }
  const std::string name(text::trim(body.name));
  group->name = name;
  std::string summary = fmt::format("update device group {} (name={}){}", Quoted{id}, Quoted{name}, reason_suffix(body.reason));
  // Count before `next` is moved into the result on the following line. Renaming leaves membership
  // alone, since devices refer to the id.
  const auto count = group_device_count(next, id);
  return GroupCommit{std::move(next), std::move(summary), GroupView{id, name, count, false}};
}

GroupPlanned plan_delete(const config::GatewayConfig& current, const std::string& id, const GroupDeleteBody& body) {
  config::GatewayConfig next = current;
  auto group = std::find_if(next.device_groups.begin(), next.device_groups.end(),
                            [&](const config::DeviceGroupConfig& g) { return g.id == id; });
  if (group == next.device_groups.end()) {
    return refusal(fmt::format("delete group: unknown group {}", Excerpt{id}),
                   mgmt::not_found_response(fmt::format("group {} not found", Excerpt{id})));
  }
  // Copied out first: erasing the element invalidates `group`, and the summary still needs the
  // name.
  const std::string name = group->name;
  next.device_groups.erase(group);
  std::size_t fell_back = 0;
  for (auto& device : next.devices) {
    // Clearing the note keeps these devices from joining a later group that reuses the id. The
    // comparison trims as group_views does, so a note of " g-7 " is cleared along with g-7.
    if (device.group_id && text::trim(*device.group_id) == id) {
      device.group_id.reset();
      ++fell_back;
    }
  }
  std::string summary = fmt::format("delete device group {} (name={}; {} device registration(s) fell back to default){}",
                                    Quoted{id}, Quoted{name}, fell_back, reason_suffix(body.reason));
  // The deleted group has no view left, so the reply describes the default group with its count
  // after the fallback. This relies on group_views placing the default first, and must run before
  // `next` is moved.
  GroupView fallback = group_views(next).front();
  return GroupCommit{std::move(next), std::move(summary), std::move(fallback)};
}

nlohmann::json view_json(const GroupView& view) {
  // The count is sent as decimal text, 12 as "12", just as group_write_reply sends the
  // configuration version.
  return nlohmann::json{{"device_count", std::to_string(view.device_count)},
                        {"id", view.id},
                        {"is_default", view.is_default},
                        {"name", view.name}};
}

}  // namespace

// Counts each device id once, however many points or registrations mention it. Say points name a
// and b, registrations put b in g1 and c in a group that is not stored, and only g1 is stored: the
// devices are a, b and c, so g1 gets 1 and the default gets 2. The sets and maps hold views into
// `config`, while the returned views own their strings.
std::vector<GroupView> group_views(const config::GatewayConfig& config) {
  std::set<std::string_view> stored;
  for (const auto& g : config.device_groups) stored.insert(g.id);
  std::map<std::string_view, std::string_view> noted;
  for (const auto& d : config.devices) {
    if (!d.group_id) continue;
    const auto trimmed = text::trim(*d.group_id);
    // When a device is registered more than once, the last note that is not blank wins; a blank
    // one does not erase an earlier note.
    if (!trimmed.empty()) noted.insert_or_assign(d.device_id, trimmed);
  }
  std::set<std::string_view> devices;
  // Devices known only through their points are included; having no note, they count towards the
  // default group.
  for (const auto& p : config.points) devices.insert(p.device_id);
  for (const auto& d : config.devices) devices.insert(d.device_id);
  std::map<std::string_view, std::uint64_t> counts;
  for (const auto device : devices) {
    const auto note = noted.find(device);
    // Three cases fall to the default group: no note, a note naming the default itself, and a note
    // naming a group that is not stored.
    const bool in_stored = note != noted.end() && note->second != kDefaultId && stored.contains(note->second);
    ++counts[in_stored ? note->second : kDefaultId];
  }
  std::vector<GroupView> views;
  // The default view is built here, not read from the stored groups, and comes first even when
  // nothing is stored; plan_delete depends on that position. Indexing `counts` yields 0 for a
  // group without devices.
  views.push_back(GroupView{std::string(kDefaultId), std::string(kDefaultName), counts[kDefaultId], true});
  for (const auto& g : config.device_groups) {
    // A stored entry bearing the default id is left out, so that id appears once in the list.
    if (g.id == kDefaultId) continue;
    views.push_back(GroupView{g.id, g.name, counts[g.id], false});
  }
  return views;
}

// Rebuilds all the views to read one count, so prefer group_views when several are needed. An
// unknown id gives 0, the same as an empty group.
std::uint64_t group_device_count(const config::GatewayConfig& config, std::string_view id) {
  for (const auto& view : group_views(config)) {
    if (view.id == id) return view.device_count;
  }
  return 0;
}

// Taking the time as an argument makes the result repeatable. For now_ms 5000 the first choice is
// g-5000; if that is taken, g-5000-2 is tried, then g-5000-3 and so on up to g-5000-999, and after
// that the process id serves as the suffix.
std::string generate_group_id(const config::GatewayConfig& config, std::uint64_t now_ms) {
  const auto taken = [&](std::string_view id) {
    return id == kDefaultId || std::any_of(config.device_groups.begin(), config.device_groups.end(),
                                           [&](const config::DeviceGroupConfig& g) { return g.id == id; });
  };
  const std::string base = fmt::format("g-{}", now_ms);
  if (!taken(base)) return base;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!taken(candidate)) return candidate;
  }
  return fmt::format("{}-{}", base, ::getpid());
}

std::string generate_group_id(const config::GatewayConfig& config) {
  const auto now = clock::wall_ms();
  // A clock before the epoch is read as 0; casting -1 directly would give 18446744073709551615.
  return generate_group_id(config, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

// An empty result means the id is acceptable; otherwise the pair holds the field name and the
// message. The first failing check decides the message, so a long id with bad characters is
// reported for its length. Uniqueness is not judged here but by the callers, who have the
// configuration.
std::optional<std::pair<std::string, std::string>> validate_group_id(std::string_view id) {
  const auto broken = [](std::string message) { return std::optional(std::pair(std::string("id"), std::move(message))); };
  if (id.empty()) return broken("group id must not be empty");
  if (id.size() > kMaxIdBytes) return broken(fmt::format("group id must be at most {} characters", kMaxIdBytes));
  if (id == kDefaultId) return broken(fmt::format("group id {} is reserved for the default group", Quoted{kDefaultId}));
  for (const char c : id) {
    // Spelled-out ranges do not depend on the locale and are well defined for negative char
    // values, which the bytes of non-ASCII text can be.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return broken("group id may only contain ASCII letters, digits, '_' and '-'");
  }
  return std::nullopt;
}

// Unlike an id, a name may hold any characters; it only has to be more than white space and within
// the length limit. The limit counts Unicode scalars, so an accented letter stored as two bytes
// can count as one.
std::optional<std::pair<std::string, std::string>> validate_group_name(std::string_view name) {
  if (text::is_blank(name)) return std::pair(std::string("name"), std::string("group name must not be empty"));
  if (text::count_scalars(name) > kMaxNameChars) {
    return std::pair(std::string("name"), fmt::format("group name must be at most {} characters", kMaxNameChars));
  }
  return std::nullopt;
}

Response group_write_reply(const GroupView& view, std::uint64_t config_version) {
  auto body = view_json(view);
  body["accepted"] = true;
  body["config_version"] = std::to_string(config_version);
  auto reply = mgmt::json_response(200, body);
  // The version is set twice: as text in the body for the client, and as a number on the reply
  // object.
  reply.config_version = config_version;
  return reply;
}

// ---- Routes ----

asio::awaitable<Response> list_groups(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  // One snapshot serves the whole list, so names and counts belong to the same configuration.
  const auto snapshot = state->shared()->config_snapshot();
  auto list = nlohmann::json::array();
  for (const auto& view : group_views(*snapshot)) list.push_back(view_json(view));
  co_return mgmt::json_response(200, list);
}

namespace {

// What the rename and delete routes' read steps keep for their plans.
struct GroupRename {
  std::string id;
  GroupUpdateBody body;
};
struct GroupDeletion {
  std::string id;
  GroupDeleteBody body;
};

asio::awaitable<std::expected<rbac::Principal, Response>> authorize_group_write(std::shared_ptr<mgmt::MgmtState> state,
                                                                               const mgmt::Request& request,
                                                                               OpsAction action) {
  // All three group writes need the device write permission; only the action differs between them.
  auto principal = co_await devices::authorize(std::move(state), request, auth_jwt::Permission::DeviceWrite, action);
  co_return principal;
}

asio::awaitable<std::expected<GroupCreateBody, Refusal>> read_group_creation(std::shared_ptr<mgmt::MgmtState>,
                                                                             const mgmt::Request& request) {
  // Must precede decoding so that members a create does not know are refused by name. The rename
  // and delete steps make no such check.
  if (auto refused = mgmt::unknown_create_members<GroupCreateBody>(request.body)) {
    co_return std::unexpected(mgmt::unknown_create_members_refusal(*refused));
  }
  auto body = read_body<GroupCreateBody>(request.body, "create group: ", "object {id?, name, reason?}");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Only the name is judged at this stage; the id needs the configuration to be tested for
  // duplicates, so its rules wait for plan_create.
  if (auto early = name_refusal(body->name, "create group: ")) co_return std::unexpected(std::move(*early));
  co_return std::move(*body);
}

asio::awaitable<std::expected<GroupRename, Refusal>> read_group_rename(std::shared_ptr<mgmt::MgmtState>,
                                                                       const mgmt::Request& request) {
  std::string id = path_id(request);
  const std::string prefix = fmt::format("update group {}: ", Excerpt{id});
  auto body = read_body<GroupUpdateBody>(request.body, prefix, "object {name, reason?}");
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto early = name_refusal(body->name, prefix)) co_return std::unexpected(std::move(*early));
  // The default group is not an ordinary stored entry, so without this test planning would
  // normally answer that it does not exist. The name is judged earlier, so a blank name for the
  // default group is reported as a bad name.
  if (id == kDefaultId) {
    co_return std::unexpected(Refusal{"update group: default group cannot be renamed",
                                      mgmt::validation_failed_response(
                                          "id", fmt::format("the default group {} cannot be renamed", Quoted{kDefaultId}),
                                          "default group is fixed; rename one of the user-defined groups instead")});
  }
  co_return GroupRename{std::move(id), std::move(*body)};
}

asio::awaitable<std::expected<GroupDeletion, Refusal>> read_group_deletion(std::shared_ptr<mgmt::MgmtState>,
                                                                           const mgmt::Request& request) {
  std::string id = path_id(request);
  // Only a body of zero bytes counts as empty; white space alone is a malformed body.
  std::expected<GroupDeleteBody, Refusal> body = GroupDeleteBody{};
  // With no body at all, `confirm` stays unset and the request goes on to the confirmation refusal
  // below instead of failing as malformed JSON.
  if (!request.body.empty()) {
    body = read_body<GroupDeleteBody>(request.body, fmt::format("delete group {}: ", Excerpt{id}),
                                      "object {confirm, reason?}");
  }
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (id == kDefaultId) {
    co_return std::unexpected(Refusal{"delete group: default group cannot be deleted",
                                      mgmt::validation_failed_response(
                                          "id", fmt::format("the default group {} cannot be deleted", Quoted{kDefaultId}),
                                          "default group always exists; delete one of the user-defined groups instead")});
  }
  // An empty optional compares unequal to true, so a missing confirmation and an explicit false
  // are refused alike.
  if (body->confirm != true) {
    co_return std::unexpected(Refusal{fmt::format("delete group {}: confirmation missing", Excerpt{id}),
                                      mgmt::validation_failed_response(
                                          "confirm", "deleting a group requires explicit confirmation",
                                          "true (boolean); passing confirm=false is refused")});
  }
  co_return GroupDeletion{std::move(id), std::move(*body)};
}

// These three wrappers give the plan functions the shape WriteRoute expects: the snapshot plus
// whatever the read step returned, as one argument.
GroupPlanned plan_group_creation(const config::GatewayConfig& snapshot, GroupCreateBody& body) {
  return plan_create(snapshot, body);
}
GroupPlanned plan_group_rename(const config::GatewayConfig& snapshot, GroupRename& rename) {
  return plan_rename(snapshot, rename.id, rename.body);
}
GroupPlanned plan_group_deletion(const config::GatewayConfig& snapshot, GroupDeletion& deletion) {
  return plan_delete(snapshot, deletion.id, deletion.body);
}

// Commits and answers the group's write reply.
asio::awaitable<Response> commit_group(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                       GroupCommit planned) {
  // Configuration and summary are moved away here, but the view stays in `planned` for the reply
  // below. If persisting fails, the pipeline's own reply is returned and the view goes unused.
  auto committed = co_await mgmt::persist_config_and_reply(state, std::move(planned.config), std::move(actor), action,
                                                           std::move(planned.summary));
  if (!committed) co_return std::move(committed.error());
  co_return group_write_reply(planned.view, *committed);
}

// The tables are constants shared by all requests; anything specific to a request travels through
// the arguments of the steps. Group writes run under the device actions, here device_create.
constexpr mgmt::WriteRoute<GroupCreateBody, GroupCommit> kCreateGroup{
    OpsAction::device_create, authorize_group_write, read_group_creation, plan_group_creation, devices::refuse,
    commit_group};
constexpr mgmt::WriteRoute<GroupRename, GroupCommit> kRenameGroup{
    OpsAction::device_update, authorize_group_write, read_group_rename, plan_group_rename, devices::refuse,
    commit_group};
constexpr mgmt::WriteRoute<GroupDeletion, GroupCommit> kDeleteGroup{
    OpsAction::device_delete, authorize_group_write, read_group_deletion, plan_group_deletion, devices::refuse,
    commit_group};

}  // namespace

// Not a coroutine itself: it returns the awaitable of run_write directly. `request` is held by
// reference, so it must outlive that awaitable, while the route table has static storage and stays
// valid across suspensions.
asio::awaitable<Response> create_group(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kCreateGroup);
}

asio::awaitable<Response> rename_group(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kRenameGroup);
}

asio::awaitable<Response> delete_group(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeleteGroup);
}

}  // namespace brenvo::mgmt::groups
