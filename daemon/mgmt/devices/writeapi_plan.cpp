// Body records of the device and point writes and the planning of each change.
#include "daemon/mgmt/devices/writeapi_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/formula/defs.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/router.hpp"
#include "daemon/mgmt/devices/point_readers.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::mgmt::devices {

using text::Quoted;

// ---- Body records (found by argument-dependent lookup) ----

const record::Table<DeviceCreateBody>& record_table(std::type_identity<DeviceCreateBody>) {
  using B = DeviceCreateBody;
  // The table is built on the first call and lives for the rest of the program, so the returned
  // reference stays valid for each decode. Names in quotes are the JSON spelling; a member of the
  // struct that is not listed here cannot be given in a body.
  static const record::Table<B> t{"DeviceCreateBody",
                                  {record::field<&B::id>("id"), record::field<&B::name>("name"),
                                   record::field<&B::protocol>("protocol"), record::field<&B::enabled>("enabled"),
                                   record::field<&B::group_id>("group_id"), record::field<&B::endpoint>("endpoint"),
                                   record::field<&B::custom>("custom"),
                                   record::field<&B::poll_interval_ms>("poll_interval_ms")}};
  return t;
}

// An update body has no `id` member: the device is named by the `id` argument of
// plan_update_device, so this write can change a device's fields but never rename it.
const record::Table<DeviceUpdateBody>& record_table(std::type_identity<DeviceUpdateBody>) {
  using B = DeviceUpdateBody;
  static const record::Table<B> t{"DeviceUpdateBody",
                                  {record::field<&B::name>("name"), record::field<&B::protocol>("protocol"),
                                   record::field<&B::endpoint>("endpoint"), record::field<&B::enabled>("enabled"),
                                   record::field<&B::group_id>("group_id"),
                                   record::field<&B::poll_interval_ms>("poll_interval_ms"),
                                   record::field<&B::custom>("custom")}};
  // Adding a member takes three edits that must agree: the struct, this table, and the shape text
  // that refusals show to the client.
  return t;
}

const record::Table<PointCreateBody>& record_table(std::type_identity<PointCreateBody>) {
  using B = PointCreateBody;
  // `push_enabled` may also be spelled `push`, here and in the update table, so the two bodies
  // have to keep the same alias. The simulation settings are no part of this table: a point is
  // created without them and gets them through an update.
  static const record::Table<B> t{
      "PointCreateBody",
      {record::field<&B::device_id>("device_id"), record::field<&B::point_id>("point_id"),
       record::field<&B::protocol>("protocol"), record::field<&B::address>("address"),
       record::field<&B::endpoint>("endpoint"), record::field<&B::frequency_ms>("frequency_ms"),
       record::field<&B::push_enabled>("push_enabled").with_alias("push"), record::field<&B::name>("name"),
       record::field<&B::data_type>("data_type"), record::field<&B::byte_order>("byte_order"),
       record::field<&B::unit>("unit"), record::field<&B::deadband>("deadband"),
       record::field<&B::target_key>("target_key"), record::field<&B::point_type>("point_type"),
       record::field<&B::formula>("formula")}};
  return t;
}

const record::Table<PointUpdateBody>& record_table(std::type_identity<PointUpdateBody>) {
  using B = PointUpdateBody;
  // Here `point_id` is the id the point shall have, not the one it has: the point being changed is
  // named by the arguments of plan_update_point, and a differing value in the body is a rename.
  // `device_id` is not listed, so a point cannot be moved to another device by an update.
  static const record::Table<B> t{
      "PointUpdateBody",
      {record::field<&B::protocol>("protocol"), record::field<&B::endpoint>("endpoint"),
       record::field<&B::address>("address"), record::field<&B::point_id>("point_id"),
       record::field<&B::frequency_ms>("frequency_ms"),
       record::field<&B::push_enabled>("push_enabled").with_alias("push"), record::field<&B::name>("name"),
       record::field<&B::data_type>("data_type"), record::field<&B::byte_order>("byte_order"),
       record::field<&B::unit>("unit"), record::field<&B::deadband>("deadband"),
       record::field<&B::target_key>("target_key"), record::field<&B::point_type>("point_type"),
       record::field<&B::formula>("formula"), record::field<&B::sim_enabled>("sim_enabled"),
       record::field<&B::sim_mode>("sim_mode"), record::field<&B::sim_min>("sim_min"),
       record::field<&B::sim_max>("sim_max"), record::field<&B::sim_dec>("sim_dec"),
       record::field<&B::sim_period_ms>("sim_period_ms")}};
  return t;
}

namespace {

// Every member with its type: a refused body says what each one takes.
constexpr std::string_view kDeviceCreateShape =
    "object {id: string, name?: string, protocol: string, enabled?: boolean, group_id?: string, endpoint?: string, "
    "custom?: object of string values, poll_interval_ms?: integer}";
// Must list the same members as the DeviceUpdateBody table. All are optional, because an absent
// member leaves the stored value as it is.
constexpr std::string_view kDeviceUpdateShape =
    "object {name?: string, protocol?: string, endpoint?: string, enabled?: boolean, group_id?: string, "
    "poll_interval_ms?: integer, custom?: object of string values}";

// The two texts of a refusal go to different readers: `detail` is what gets recorded, `reply` is
// what the client receives. The other two overloads end up here, so a planner can return either a
// rule's reply or a FieldProblem in one expression.
std::unexpected<Refusal> refusal(std::string detail, mgmt::Response reply) {
  return std::unexpected(Refusal{std::move(detail), std::move(reply)});
}

// A FieldProblem becomes a validation reply that names the field, the reason and the accepted
// values. It is taken by const reference, so a caller may still format problem.field into `detail`
// within the same call.
std::unexpected<Refusal> refusal(std::string detail, const FieldProblem& problem) {
  return refusal(std::move(detail), mgmt::validation_failed_response(problem.field, problem.reason, problem.allowed));
}

// The rule's reply under the route's audit detail.
std::unexpected<Refusal> refusal(std::string detail, std::unexpected<mgmt::Response> rule) {
  return refusal(std::move(detail), std::move(rule.error()));
}

bool at_or_before(const json::Position& a, const json::Position& b) {
  return a.line < b.line || (a.line == b.line && a.column <= b.column);
}

// Whether a decoding error at `pos` is about `value`: a scalar's error stands at its end, an
// array's or object's one column before its start.
bool within(const json::Node& value, const json::Position& pos) {
  // Only the start is widened, and only for containers. An array that starts at column 15 and is
  // refused as a whole reports column 14, which would otherwise fall outside it and be put down to
  // the body. The `> 0` test keeps the column from being taken below zero.
  json::Position from = value.start;
  if ((value.is_array() || value.is_object()) && from.column > 0) --from.column;
  return at_or_before(from, pos) && at_or_before(pos, value.end);
}

// The member path (`custom.unit_id`) whose value a decoding error at `pos` is about; empty when
// the error is about the body as a whole (syntax, a repeated member, the top-level type).
std::vector<std::string_view> member_path_at(const json::Node& node, const json::Position& pos) {
  // Walks down one object level per turn, each time into the first member whose span holds the
  // position, and stops at a scalar, at an array or where no member matches. Elements of an array
  // are not entered, so an error inside one is reported under the member that holds the array. The
  // views refer to the node's member names, so the path must be used while the tree is alive.
  std::vector<std::string_view> path;
  const json::Node* at = &node;
  while (at->is_object()) {
    const json::Node* next = nullptr;
    for (const auto& [name, value] : at->object()) {
      if (!within(value, pos)) continue;
      path.push_back(name);
      next = &value;
      break;
    }
    // No member of this object holds the position, so the error belongs to the object itself; the
    // path gathered so far already names it, or is empty at the top level.
    if (next == nullptr) break;
    at = next;
  }
  return path;
}

// A body of the wrong shape: refused under the member it is about, named in the reason with the
// type the record expects there ("member `custom.unit_id`: invalid type: …, expected a string").
template <class B>
std::expected<B, Refusal> read_body(std::string_view body, std::string_view allowed) {
  // The normal case costs a single decode. Only a failure parses the text a second time, to find
  // out which member the error position belongs to.
  auto decoded = record::decode_json<B>(body);
  if (decoded) return std::move(*decoded);
  const std::string error = decoded.error().to_string();
  std::string field = "body";
  std::string reason = fmt::format("malformed JSON: {}", error);
  // When the text is not valid JSON this parse fails as well, and the refusal keeps the field
  // "body" with the plain error. A tree exists only where the syntax is sound and the shape is
  // wrong.
  if (auto tree = json::parse(body)) {
    const auto path = member_path_at(*tree, decoded.error().pos);
    if (!path.empty()) {
      // The reply's field is the top-level member, while the reason spells the whole path. For a
      // number given as `custom.unit_id` the field is "custom" and the reason names
      // `custom.unit_id`, so a client can mark the input it sent and still see the exact place.
      field = std::string(path.front());
      reason = fmt::format("malformed JSON: member `{}`: {}", text::excerpt(fmt::format("{}", fmt::join(path, "."))),
                           error);
    }
  }
  // The recorded detail keeps the bare decoder error without the member path, in the same wording
  // malformed_body uses, so that records of bad bodies read alike on all routes.
  return refusal(fmt::format("malformed json body: {}", error), mgmt::validation_failed_response(field, reason, allowed));
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) { return non_empty_opt(value); }

// A descriptive text of a point update: unchanged when absent, trimmed, none when blank.
void apply_text(const std::optional<std::string>& given, std::optional<std::string>& slot) {
  if (given) slot = non_empty_opt(given);
}

// Answered as a 404 rather than as a refused field, since the device is named by the request's
// target or by a reference to something that must already exist. The id is client input and is
// therefore shown through Excerpt.
Refusal unknown_device(const std::string& id) {
  return {fmt::format("unknown device {}", Excerpt{id}), mgmt::not_found_response(fmt::format("device {} not found", Excerpt{id}))};
}

// A point its device's driver could never serve: another protocol than the device's, or an
// address of no use to the driver.
std::optional<FieldProblem> served_point_problem(const config::GatewayConfig& config, const std::string& device_id,
                                                 std::string_view protocol, std::string_view point_id, bool derived,
                                                 const config::PointConfig* except = nullptr) {
  // The protocol is compared first because the address check reads the id by that protocol's
  // rules; an id judged under a protocol the device does not speak would give a misleading reason.
  // `except` keeps a point under edit from being held against its own new protocol.
  if (auto problem = point_protocol_problem(config, device_id, protocol, except)) return problem;
  return point_address_problem(protocol, point_id, derived);
}

// An endpoint as records and refusals show it: never its user information or query.
std::string shown(std::string_view protocol, std::string_view endpoint) {
  return config::shown_endpoint(protocol, endpoint);
}

// The endpoint checks of a write that gives one: the shared rule, then the protocol's own form.
std::optional<Refusal> endpoint_refusal(std::string_view protocol, std::string_view endpoint) {
  // The form rule runs only once the general rule has passed, and `ok` then holds whichever
  // failed, so a single error is reported. The recorded text goes through refused_endpoint_text
  // because a refused endpoint may still contain user information.
  auto ok = validate_endpoint(protocol, endpoint);
  if (ok) ok = endpoint_form_rule(protocol, endpoint);
  if (ok) return std::nullopt;
  return Refusal{fmt::format("invalid endpoint {}", config::refused_endpoint_text(protocol, endpoint)),
                 std::move(ok.error())};
}

// A commit that would carry a device's stored secrets to another target, refused.
std::optional<Refusal> stranded_refusal(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                        std::string_view device_id, const std::optional<CustomMap>& given,
                                        std::string_view field) {
  // stranded_secrets_problem alone decides whether the change is refused; everything after it only
  // words the record. Both configurations must be complete at this point, so the planners call
  // this after their last edit of the connection.
  auto problem = stranded_secrets_problem(before, after, device_id, given, field);
  if (!problem) return std::nullopt;
  const auto from = southbound::device_connection_endpoint(before, device_id);
  const auto to = southbound::device_connection_endpoint(after, device_id);
  // The connection counts as moved only when both configurations give an endpoint and same_target
  // tells them apart. Otherwise the record lists the script changes instead, for instance "a
  // script target (changed http_pre_script)".
  const bool moved = from && to && !config::same_target(*from, *to);
  const std::string target =
      moved ? std::string("another target")
            : fmt::format("a script target ({})", fmt::join(script_target_changes(before, after, device_id), ", "));
  return Refusal{fmt::format("credentials of device {} kept from {}", Excerpt{device_id}, target),
                 mgmt::validation_failed_response(problem->field, problem->reason, problem->allowed)};
}

// An edit that names no endpoint leaves its device where it is reached: deleting the point that
// carried the device's endpoint, or clearing the device's own, would otherwise carry the device's
// one connection to the endpoint a stored point names (one never read or written until then).
std::optional<Refusal> device_moved_refusal(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                            const std::string& device_id, std::string_view edit) {
  // The planners call this on the edited copy, once the point is gone or the endpoint is cleared,
  // because it compares where the device is reached before and after. Note the argument order of
  // the callee: the edit's description comes before the device id.
  return mgmt::connection_move_refusal(before, after, edit, device_id);
}

// Whether a device update gives again every secret the device keeps after it: each secret
// `custom` value typed in `given` (not a view's mask), and the user information or query of the
// endpoint it is reached at typed with the update (`typed`). Only then do they follow the change.
bool gives_every_secret(const config::GatewayConfig& next, const std::string& id, const std::optional<CustomMap>& given,
                        const std::optional<std::string>& typed) {
  // The search is in the configuration after the update, so a secret the update removes need not
  // be given again, while one that is kept must be.
  const auto record = std::find_if(next.devices.begin(), next.devices.end(),
                                   [&](const config::DeviceConfig& d) { return d.device_id == id; });
  // Without a device record there is no `custom` to judge, and the answer is the cautious one:
  // nothing is bound anew.
  if (record == next.devices.end()) return false;
  for (const auto& [key, value] : record->custom.value_or(CustomMap{})) {
    // Plain settings and blank values carry no secret, so leaving them out of the body does not
    // count against the update.
    if (!config::is_secret_key(key) || text::is_blank(value)) continue;
    // The empty iterator is only a filler for the case without a given map; the next line tests
    // `!given` first, so it is never compared or read.
    const auto again = given ? given->find(key) : CustomMap::const_iterator{};
    // One secret that is missing from the body or still shows the mask is enough to fail. With two
    // stored secrets, one typed again and the other sent as the mask, the result is false and
    // neither is bound to the new target.
    if (!given || again == given->end() || again->second == config::kMaskedSecret) return false;
  }
  // This is the endpoint the device is connected at, which may come from one of its points and not
  // from the record, so the record's own field would not be enough.
  const std::string reached = southbound::device_connection_endpoint(next, id).value_or("");
  const std::string_view trimmed = text::trim(reached);
  // When the form shown to clients equals the endpoint itself, nothing in it was hidden and it
  // holds no secret to type again. Otherwise the full text must have come with this request, which
  // the last line checks.
  if (config::shown_endpoint(device_protocol(next, id).value_or(""), trimmed) == trimmed) return true;
  return typed && text::trim(*typed) == trimmed;
}

Refusal unknown_point(const std::string& device_id, const std::string& point_id) {
  return {fmt::format("unknown point {}/{}", Excerpt{device_id}, Excerpt{point_id}),
          mgmt::not_found_response(fmt::format("point {} not found on device {}", Excerpt{point_id}, Excerpt{device_id}))};
}

}  // namespace

// ---- Reading ----

std::expected<DeviceCreateBody, Refusal> read_device_create(std::string_view text) {
  // Runs on the raw text before decoding, so that a member the create body does not know is
  // refused by name instead of being dropped without a word.
  if (auto refused = mgmt::unknown_create_members<DeviceCreateBody>(text)) {
    return std::unexpected(mgmt::unknown_create_members_refusal(*refused));
  }
  auto body = read_body<DeviceCreateBody>(text, kDeviceCreateShape);
  if (!body) return body;
  // The trimmed id is written back because the planner compares and stores the body's id as it
  // stands; without this, an id with a trailing space could be created beside the same id without
  // one.
  body->id = std::string(text::trim(body->id));
  if (body->id.empty()) {
    return refusal("device id is required",
                   mgmt::validation_failed_response("id", "device id is required", "non-empty unique device identifier"));
  }
  if (auto problem = id_problem("id", body->id, "device id")) {
    return refusal("invalid device id", *problem);
  }
  // The protocol is optional in the struct, so that its absence, or a blank text, gets this
  // specific refusal and not a decoding error.
  const auto protocol = non_empty_opt(body->protocol);
  if (!protocol) {
    return refusal("protocol is required for device registration",
                   mgmt::validation_failed_response("protocol", "protocol is required for device registration",
                                                    kProtocolsAllowed));
  }
  // From here on the protocol is present and in its cleaned form. plan_create_device dereferences
  // it without a test, so a body must have passed through this function before it is planned.
  body->protocol = protocol;
  if (auto ok = validate_protocol(*protocol); !ok) {
    return refusal(fmt::format("invalid protocol {}", Excerpt{*protocol}), std::unexpected(std::move(ok.error())));
  }
  if (auto ok = validate_poll_interval_ms(body->poll_interval_ms); !ok) {
    // The dereference holds because validate_poll_interval_ms passes an absent value; a refusal
    // therefore implies that one was given.
    return refusal(fmt::format("invalid poll_interval_ms {}", *body->poll_interval_ms),
                   std::unexpected(std::move(ok.error())));
  }
  return body;
}

// Checks only the members and their types. Whether the values are acceptable depends on what the
// device has stored, so plan_update_device judges them against the configuration.
std::expected<DeviceUpdateBody, Refusal> read_device_update(std::string_view text) {
  if (auto refused = mgmt::undeclared_members<DeviceUpdateBody>(text)) {
    return std::unexpected(mgmt::undeclared_members_refusal(*refused));
  }
  return read_body<DeviceUpdateBody>(text, kDeviceUpdateShape);
}

std::expected<PointCreateBody, Refusal> read_point_create(std::string_view text) {
  if (auto refused = mgmt::unknown_create_members<PointCreateBody>(text)) {
    return std::unexpected(mgmt::unknown_create_members_refusal(*refused));
  }
  auto body = read_body<PointCreateBody>(text, "object {device_id, point_id, protocol, endpoint?, address?, frequency_ms?}");
  if (!body) return body;
  // Both ids are trimmed in place before the emptiness tests, so an id made only of spaces is
  // refused as missing, and the planner looks up and stores the same text that was checked here.
  body->device_id = std::string(text::trim(body->device_id));
  body->point_id = std::string(text::trim(body->point_id));
  if (body->device_id.empty()) {
    return refusal("device_id is required", mgmt::validation_failed_response("device_id", "device_id is required",
                                                                             "identifier of an existing device"));
  }
  if (body->point_id.empty()) {
    return refusal("point_id is required",
                   mgmt::validation_failed_response("point_id", "point_id is required",
                                                    "non-empty unique point identifier within the device"));
  }
  // Judges the id as an id only. Whether it is an address the protocol can read is settled in
  // plan_create_point, where the point type is known.
  if (auto problem = id_problem("point_id", body->point_id, "point_id")) {
    return refusal("invalid point_id", *problem);
  }
  return body;
}

// A new `point_id` is neither trimmed nor judged here; plan_update_point does both, since a blank
// one there means that the id is kept.
std::expected<PointUpdateBody, Refusal> read_point_update(std::string_view text) {
  if (auto refused = mgmt::undeclared_members<PointUpdateBody>(text)) {
    return std::unexpected(mgmt::undeclared_members_refusal(*refused));
  }
  return read_body<PointUpdateBody>(text, "object {protocol?, endpoint?, address?, frequency_ms?}");
}

bool cascade_confirmed(std::optional<std::string_view> query) {
  // Fails closed: no query, another value, a value without "=" or one that cannot be decoded all
  // mean no confirmation.
  if (!query) return false;
  bool cascade = false;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    // Without a further "&" the position is npos and substr takes all that is left, so the last
    // pair needs no case of its own; the same holds for a name without "=" two lines on.
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    const auto name = mgmt::percent_decode(pair.substr(0, eq), true);
    if (name && *name == "cascade") {
      // A bare `cascade` counts as an empty value and so as false. When the name is repeated the
      // last one wins: "cascade=true&cascade=false" gives false. The comparison is exact, so
      // "TRUE" does not confirm.
      const auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                      : mgmt::percent_decode(pair.substr(eq + 1), true);
      cascade = value && *value == "true";
    }
    // The loop must leave before the prefix is removed: npos + 1 wraps to 0, nothing would be
    // removed and the same pair would be read forever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return cascade;
}

// ---- Devices ----

Planned plan_create_device(const config::GatewayConfig& current, const DeviceCreateBody& body) {
  // All planners work on a copy and leave `current` untouched. A refusal at whatever step simply
  // drops the copy, which is why later steps may edit it before the last checks have passed.
  config::GatewayConfig next = current;
  // Relies on read_device_create having set the protocol; dereferencing an empty optional here
  // would be undefined behaviour.
  const std::string& protocol = *body.protocol;
  auto group = validate_group_id(next, body.group_id);
  if (!group) {
    return refusal(fmt::format("invalid group_id {}", Excerpt{body.group_id.value_or("")}),
                   std::unexpected(std::move(group.error())));
  }
  // The id is compared as the reader trimmed it. This test must come before the push_back below,
  // after which the device would find itself.
  if (device_exists(next, body.id)) {
    return refusal(fmt::format("duplicate device id {}", Excerpt{body.id}),
                   mgmt::validation_failed_response("id", fmt::format("device {} already exists", Excerpt{body.id}),
                                                    "unique device id"));
  }
  config::DeviceConfig device;
  device.device_id = body.id;
  // A device always gets a name on creation: a missing or blank one falls back to its id.
  device.name = non_empty_opt(body.name).value_or(body.id);
  device.enabled = body.enabled.value_or(true);
  device.protocol = protocol;
  device.group_id = std::move(*group);
  // A blank endpoint is the same as none and is not an error: the device may be created first and
  // get its endpoint later.
  device.endpoint = non_empty_opt(body.endpoint);
  if (device.endpoint) {
    if (auto refused = endpoint_refusal(protocol, *device.endpoint)) return std::unexpected(std::move(*refused));
  }
  if (auto ok = validate_opcua_auth(protocol, body.custom); !ok) {
    return refusal("unsupported opcua auth in custom", std::unexpected(std::move(ok.error())));
  }
  if (auto ok = validate_http_auth(protocol, body.custom); !ok) {
    return refusal("unsupported http auth in custom", std::unexpected(std::move(ok.error())));
  }
  device.poll_interval_ms = body.poll_interval_ms;
  device.custom = body.custom;
  next.devices.push_back(std::move(device));
  // Has to follow the push_back, as it looks the device up by id in `next`. Binding needs no
  // condition here, unlike in an update, because the device's secrets and endpoint all come from
  // this one request.
  southbound::bind_secrets(next, body.id);
  // `next` is moved first and the summary is formatted after it, so the summary may read only
  // `body` and `protocol`, which refers into the body. The last member names a point and stays
  // empty for a device write.
  return Commit{std::move(next), fmt::format("create device {} (protocol={})", Quoted{body.id}, protocol), body.id,
                std::nullopt};
}

Planned plan_update_device(const config::GatewayConfig& current, const std::string& id, const DeviceUpdateBody& body) {
  config::GatewayConfig next = current;
  if (!device_exists(next, id)) return std::unexpected(unknown_device(id));
  auto record = std::find_if(next.devices.begin(), next.devices.end(),
                             [&](const config::DeviceConfig& d) { return d.device_id == id; });
  // Null is a regular case: a device can exist merely because points name it. The pointer refers
  // into next.devices and would dangle if that vector grew; the only push_back below is in the
  // branch where it is null.
  config::DeviceConfig* device = record == next.devices.end() ? nullptr : &*record;

  const auto protocol = non_empty_opt(body.protocol);
  if (protocol) {
    if (auto ok = validate_protocol(*protocol); !ok) {
      return refusal(fmt::format("invalid protocol {}", Excerpt{*protocol}), std::unexpected(std::move(ok.error())));
    }
  }
  if (auto ok = validate_poll_interval_ms(body.poll_interval_ms); !ok) {
    return refusal(fmt::format("invalid poll_interval_ms {}", *body.poll_interval_ms),
                   std::unexpected(std::move(ok.error())));
  }
  // `group` is empty both when the body has no group_id and when it gives a blank or "default"
  // one. The two are told apart later by testing body.group_id again: absent keeps the stored
  // group, blank clears it.
  std::optional<std::string> group;
  if (body.group_id) {
    auto checked = validate_group_id(next, body.group_id);
    if (!checked) {
      return refusal(fmt::format("invalid group_id {}", Excerpt{*body.group_id}), std::unexpected(std::move(checked.error())));
    }
    group = std::move(*checked);
  }

  // The protocol the endpoint and settings are checked against: given, recorded, or the first point's.
  std::string in_force;
  // Example: a body without a protocol for a device known only through its points takes the
  // protocol of the first such point in stored order. If none of the three sources has one, the
  // text stays empty and is handed to the rules like that.
  if (protocol) {
    in_force = *protocol;
  } else if (device != nullptr && device->protocol) {
    in_force = *device->protocol;
  } else {
    for (const auto& p : current.points) {
      if (p.device_id == id) {
        in_force = p.protocol;
        break;
      }
    }
  }
  // Taken as a copy because device->endpoint is overwritten further down, while the old value is
  // still needed to tell whether the points must move.
  const std::optional<std::string> before = device != nullptr ? device->endpoint : std::nullopt;
  // A blank endpoint and an absent one both give none here; body.endpoint keeps the difference. A
  // masked endpoint sent back unchanged turns into the stored one, so it compares equal to
  // `before` and causes no change.
  const auto endpoint = restore_masked_endpoint(non_empty_opt(body.endpoint), before, in_force);
  // A kept endpoint is judged again when the protocol changes: it may not be of the new one's form
  // (a URL kept for a protocol that takes a host and port).
  const bool new_protocol = protocol && device != nullptr && device->protocol != protocol;
  // With an endpoint in the body the new value is judged, without one the stored value. It is
  // checked only when it differs or the protocol is new, so an unrelated edit is not refused over
  // an endpoint stored earlier. A cleared endpoint leaves `after` empty and has nothing to check.
  if (const auto after = body.endpoint ? endpoint : before; after && (after != before || new_protocol)) {
    if (auto refused = endpoint_refusal(in_force, *after)) return std::unexpected(std::move(*refused));
  }
  std::optional<CustomMap> custom;
  if (body.custom) {
    // Masks are replaced before the authentication rules run, since these must see the real values
    // and not "******". The result then takes the place of the stored map, so a key left out of
    // the body is gone afterwards.
    custom = restore_masked_secrets(*body.custom, device != nullptr ? device->custom : std::nullopt);
  } else if (device != nullptr) {
    // The stored settings are judged as well, because a change of protocol alone can make them
    // unacceptable.
    custom = device->custom;
  }
  if (auto ok = validate_opcua_auth(in_force, custom); !ok) {
    return refusal("unsupported opcua auth in custom", std::unexpected(std::move(ok.error())));
  }
  if (auto ok = validate_http_auth(in_force, custom); !ok) {
    return refusal("unsupported http auth in custom", std::unexpected(std::move(ok.error())));
  }
  // A stored device whose points already differ is not refused for a body that repeats its protocol.
  if (protocol && (device == nullptr || device->protocol != protocol)) {
    if (auto problem = device_protocol_problem(next, id, *protocol)) {
      return refusal(fmt::format("invalid {}", problem->field), *problem);
    }
  }

  // The record is edited only from here on, after the field rules have passed. What follows
  // compares whole configurations and therefore needs the edits in place.
  if (device != nullptr) {
    // A blank name keeps the old one, while a blank group or endpoint clears the stored value.
    if (auto name = non_empty_opt(body.name)) device->name = std::move(name);
    if (body.enabled) device->enabled = *body.enabled;
    if (protocol) device->protocol = protocol;
    if (body.group_id) device->group_id = group;
    if (body.endpoint) device->endpoint = endpoint;
    if (body.poll_interval_ms) device->poll_interval_ms = body.poll_interval_ms;
    if (body.custom) device->custom = custom;
  } else {
    // Gives a device known only through its points its first record. The protocol stays empty
    // unless the body names one, in which case device_protocol goes on taking it from the points.
    config::DeviceConfig added;
    added.device_id = id;
    added.name = non_empty_opt(body.name);
    added.protocol = protocol;
    added.endpoint = endpoint;
    added.enabled = body.enabled.value_or(true);
    added.group_id = group;
    added.poll_interval_ms = body.poll_interval_ms;
    if (body.custom) added.custom = custom;
    next.devices.push_back(std::move(added));
  }
  // A device is reached at one endpoint: a new one moves every point of the device with it.
  if (endpoint && endpoint != before) {
    // Points keep an endpoint of their own and an address, and both could still name the old
    // target. Dropping the first and rewriting the second lets the whole device follow; otherwise
    // some points would disagree with their device about where it is reached.
    next.points.edit_if([&](const config::PointConfig& p) { return p.device_id == id; },
                        [&](config::PointConfig& p) {
                          p.endpoint.reset();
                          p.address = *endpoint;
                        });
  }
  // True only when the body sent a blank endpoint. The device would then fall back to what its
  // points name, so the clearing is refused if that is another target than the present one.
  if (body.endpoint && !endpoint) {
    if (auto refused = device_moved_refusal(current, next, id, "clearing the device's endpoint")) {
      return std::unexpected(std::move(*refused));
    }
  }
  // Compares the stored configuration with the finished one, so it must stay below the edits of
  // record and points. body.custom is passed as it was sent: a mask in it shows that the secret
  // was not typed again.
  if (auto refused = stranded_refusal(current, next, id, body.custom, "custom")) {
    return std::unexpected(std::move(*refused));
  }
  // The endpoint as typed counts only if restoring left it unchanged. If a masked view was sent
  // back, the restored text differs from the typed one and none is passed on, so credentials
  // inside the stored endpoint are not mistaken for newly given ones.
  const auto typed = non_empty_opt(body.endpoint);
  if (gives_every_secret(next, id, body.custom, endpoint == typed ? typed : std::nullopt)) {
    southbound::bind_secrets(next, id);
  }
  // Where a script may now send the device's credentials is named in the record.
  const auto scripted = script_target_changes(current, next, id);
  // Built before `next` is moved into the Commit, as is `scripted`, which still has to read it.
  // With one script change the text ends in, for example, " (changed http_post_script)".
  std::string summary = fmt::format("update device {}", Quoted{id});
  if (!scripted.empty()) summary += fmt::format(" ({})", fmt::join(scripted, ", "));
  return Commit{std::move(next), std::move(summary), id, std::nullopt};
}

Planned plan_delete_device(const config::GatewayConfig& current, const std::string& id, bool cascade,
                           std::string_view reason, std::size_t& removed_points) {
  config::GatewayConfig next = current;
  if (!device_exists(next, id)) return std::unexpected(unknown_device(id));
  // Counted in `current`, before anything is erased; the number serves the confirmation test, the
  // summary and the caller's `removed_points`.
  const auto n = static_cast<std::size_t>(
      std::count_if(current.points.begin(), current.points.end(), [&](const auto& p) { return p.device_id == id; }));
  // A device without points needs no confirmation. With points, the deletion stops here unless the
  // query said cascade=true.
  if (n > 0 && !cascade) {
    // Written out by hand because this reply carries its own error code and a hint in addition to
    // the field, message and allowed values.
    auto reply = mgmt::json_response(
        400, nlohmann::json{{"allowed", "true | false (default false)"},
                            {"error", "device_has_points"},
                            {"field", "cascade"},
                            {"hint", "pass ?cascade=true to delete the device together with all its points"},
                            {"message", fmt::format("device {} still has {} point(s); deletion refused (fail-closed)",
                                                    Excerpt{id}, n)}});
    return refusal(fmt::format("device {} still has {} point(s); cascade not confirmed", Excerpt{id}, n),
                   std::move(reply));
  }
  next.points.erase_if([&](const config::PointConfig& p) { return p.device_id == id; });
  std::erase_if(next.devices, [&](const config::DeviceConfig& d) { return d.device_id == id; });
  // Cleans up what refers to the device in `next` and returns the number of alarm rules dropped.
  // It runs before the conflict check, so that the check sees the configuration as it would be
  // saved.
  const std::size_t rules = drop_device_references(next, id);
  if (auto conflict = readers_conflict(current, next, fmt::format("deleting device {}", Excerpt{id}))) {
    return std::unexpected(std::move(*conflict));
  }
  // Set only once nothing can refuse the deletion any more; on a refusal the caller's variable
  // keeps its earlier value.
  removed_points = n;
  // With three points and two rules the summary ends in "removed 3 point(s) and 2 alarm rule(s))";
  // the part about rules is left out when there were none.
  return Commit{std::move(next),
                fmt::format("delete device {} (cascade={}, reason={}, removed {} point(s){})", Quoted{id}, cascade,
                            Quoted{mgmt::reason_or_default(reason)}, n,
                            rules > 0 ? fmt::format(" and {} alarm rule(s)", rules) : std::string()),
                id, std::nullopt};
}

// ---- Points ----

Planned plan_create_point(const config::GatewayConfig& current, const PointCreateBody& body) {
  // The device must exist before a point is planned for it. The checks then run on `next` without
  // the new point, and only its content, readers and secrets are judged with it in place.
  config::GatewayConfig next = current;
  const std::string& device_id = body.device_id;
  const std::string& point_id = body.point_id;
  if (!device_exists(next, device_id)) return std::unexpected(unknown_device(device_id));
  if (auto ok = validate_protocol(body.protocol); !ok) {
    return refusal(fmt::format("invalid protocol {}", Excerpt{body.protocol}), std::unexpected(std::move(ok.error())));
  }
  std::string address;
  // The device's endpoint as a view shows it, masked, stands for the device's.
  const auto given =
      restore_masked_endpoint(non_empty_opt(body.endpoint) ? non_empty_opt(body.endpoint) : non_empty_opt(body.address),
                              southbound::device_connection_endpoint(next, device_id), body.protocol);
  // `endpoint` wins over `address` when both are given, and a blank one counts as absent. The form
  // is judged before the comparison with the device, so a malformed text is reported as malformed
  // and not as another target.
  if (given) {
    address = *given;
    if (auto refused = endpoint_refusal(body.protocol, address)) return std::unexpected(std::move(*refused));
    if (auto problem = astray_endpoint_problem(next, device_id, body.protocol, address, nullptr)) {
      return refusal(fmt::format("invalid {}", problem->field), *problem);
    }
  } else {
    // With no endpoint in the body the point takes over the one in its device's record. If the
    // device has no record or a blank endpoint, `address` stays empty and validate_endpoint
    // decides whether the protocol accepts that.
    for (const auto& d : next.devices) {
      if (d.device_id != device_id) continue;
      if (auto e2 = non_empty_opt(d.endpoint)) address = *e2;
      break;
    }
    if (auto ok = validate_endpoint(body.protocol, address); !ok) {
      return refusal(fmt::format("invalid endpoint {}", config::refused_endpoint_text(body.protocol, address)),
                     std::unexpected(std::move(ok.error())));
    }
  }
  // An absent value is replaced by the default of 1000 ms, so *frequency is a usable number from
  // here on.
  auto frequency = validate_frequency_ms(body.frequency_ms);
  if (!frequency) return refusal("invalid frequency_ms", std::unexpected(std::move(frequency.error())));
  // Must precede the id checks: a derived point's id is not a device address, and both checks need
  // to know which kind they judge.
  auto point_type = validate_point_type(body.point_type);
  if (!point_type) return refusal("invalid point_type", std::unexpected(std::move(point_type.error())));
  if (auto ok = validate_point_id(body.protocol, point_id, *point_type == "derived"); !ok) {
    return refusal(fmt::format("invalid point_id {}", Excerpt{point_id}), std::unexpected(std::move(ok.error())));
  }
  // No point is excepted, because the new one is not yet in `next` and cannot be compared with
  // itself.
  if (auto problem = served_point_problem(next, device_id, body.protocol, point_id, *point_type == "derived")) {
    return refusal(fmt::format("invalid {}", problem->field), *problem);
  }
  auto deadband = validate_deadband(body.deadband);
  if (!deadband) return refusal("invalid deadband", std::unexpected(std::move(deadband.error())));
  // The same point id on another device is no duplicate; only the pair of device and point has to
  // be unique.
  if (find_point(next, device_id, point_id)) {
    return refusal(fmt::format("duplicate point {}/{}", Excerpt{device_id}, Excerpt{point_id}),
                   mgmt::validation_failed_response(
                       "point_id",
                       fmt::format("point {} already exists on device {}", Excerpt{point_id}, Excerpt{device_id}),
                       "unique point id within the device"));
  }
  config::PointConfig point;
  point.device_id = device_id;
  point.point_id = point_id;
  point.protocol = body.protocol;
  point.address = address;
  // Only a text sent as `endpoint` becomes the point's own endpoint. One sent as `address`, or
  // taken over from the device, is kept in `address` alone, so the point goes on following its
  // device.
  point.endpoint = non_empty_opt(body.endpoint) ? given : std::nullopt;
  point.frequency_ms = *frequency;
  point.push_enabled = body.push_enabled.value_or(true);
  point.name = trimmed_or_none(body.name);
  point.data_type = trimmed_or_none(body.data_type);
  point.byte_order = trimmed_or_none(body.byte_order);
  point.unit = trimmed_or_none(body.unit);
  point.deadband = *deadband;
  point.target_key = trimmed_or_none(body.target_key);
  point.point_type = *point_type;
  point.formula = trimmed_or_none(body.formula);
  // Formatted before the point is moved into the configuration two statements on. The endpoint
  // goes through `shown`, which keeps its user information and query out of the record.
  const std::string summary = fmt::format(
      "create point {}/{} (protocol={}, endpoint={}, frequency_ms={}, push_enabled={}, point_type={})",
      Quoted{device_id}, Quoted{point_id}, body.protocol, Quoted{shown(body.protocol, address)}, point.frequency_ms,
      point.push_enabled, point.point_type);
  next.points.push_back(std::move(point));
  // The formula is judged with the point in place, so that it may read its own raw value.
  if (auto problem = point_content_problem(next, next.points.back())) {
    return refusal(fmt::format("invalid {}", problem->field), *problem);
  }
  if (auto conflict = readers_conflict(current, next,
                                       fmt::format("creating point {}/{}", Excerpt{device_id}, Excerpt{point_id}))) {
    return std::unexpected(std::move(*conflict));
  }
  // A point can supply the endpoint its device is connected at, so even an added point may send
  // stored secrets elsewhere. A point body has no `custom`, hence no secrets can be given with it
  // and std::nullopt is passed.
  if (auto refused = stranded_refusal(current, next, device_id, std::nullopt, "endpoint")) {
    return std::unexpected(std::move(*refused));
  }
  return Commit{std::move(next), summary, device_id, point_id};
}

Planned plan_update_point(const config::GatewayConfig& current, const std::string& device_id,
                          const std::string& point_id, const PointUpdateBody& body) {
  config::GatewayConfig next = current;
  const auto index = find_point(next, device_id, point_id);
  if (!index) return std::unexpected(unknown_point(device_id, point_id));
  // A reference into the copy: assignments to it are edits of `next`. Nothing below may add or
  // remove points in next.points, or it would dangle. Where `&point` is passed as the exception,
  // it goes together with `next`, the configuration it belongs to.
  config::PointConfig& point = next.points[*index];

  const std::string protocol = non_empty_opt(body.protocol).value_or(point.protocol);
  if (auto ok = validate_protocol(protocol); !ok) {
    return refusal(fmt::format("invalid protocol {}", Excerpt{protocol}), std::unexpected(std::move(ok.error())));
  }
  // The address a view shows (the endpoint when the point has its own) given back stands for it.
  const auto stored = point.endpoint && !text::is_blank(*point.endpoint) ? point.endpoint : point.address;
  // `endpoint` is tried first and `address` only if that gave nothing, so `given` may stem from
  // either. The assignment to point.endpoint further down has to ask again which one it was.
  auto given = restore_masked_endpoint(non_empty_opt(body.endpoint), stored, protocol);
  if (!given) given = restore_masked_endpoint(non_empty_opt(body.address), stored, protocol);
  std::string address = point.address;
  // A new endpoint gets the full check. One equal to the stored one is taken without it, so saving
  // a view unchanged is not refused over the form of what it showed.
  if (given && given != stored) {
    address = *given;
    if (auto refused = endpoint_refusal(protocol, address)) return std::unexpected(std::move(*refused));
  } else if (given) {
    address = *given;
  } else if (stored && protocol != point.protocol) {
    // Judged again for a new protocol: it may not be of its form (a URL kept for host and port).
    if (auto refused = endpoint_refusal(protocol, *stored)) return std::unexpected(std::move(*refused));
  } else if (auto ok = validate_endpoint(protocol, address); !ok) {
    return refusal(fmt::format("invalid endpoint {}", config::refused_endpoint_text(protocol, address)),
                   std::unexpected(std::move(ok.error())));
  }
  // Judged once its form is sound, so that a malformed endpoint is told as such.
  if (given) {
    if (auto problem = astray_endpoint_problem(next, device_id, protocol, *given, &point)) {
      return refusal(fmt::format("invalid {}", problem->field), *problem);
    }
  }
  // The stored frequency is kept unjudged when the body has none, so a value saved earlier does
  // not block an unrelated edit.
  std::uint64_t frequency = point.frequency_ms;
  if (body.frequency_ms) {
    auto checked = validate_frequency_ms(body.frequency_ms);
    if (!checked) return refusal("invalid frequency_ms", std::unexpected(std::move(checked.error())));
    frequency = *checked;
  }

  // The id and type the point will have: a physical point of a register protocol must keep an id
  // the address grammar reads, or every poll of it fails.
  const auto renamed = non_empty_opt(body.point_id);
  // A missing or blank point_id keeps the present id, so `new_id` is never empty because of the
  // body.
  const std::string new_id = renamed.value_or(point.point_id);
  if (renamed) {
    if (auto problem = id_problem("point_id", new_id, "point_id")) {
      return refusal(fmt::format("invalid point_id {}", Excerpt{new_id}), *problem);
    }
  }
  std::string type_after = point.point_type;
  if (body.point_type) {
    // A bad type is passed over here and refused further down, where the same rule runs again;
    // until then the stored type stands in for it.
    if (auto t = validate_point_type(body.point_type)) type_after = *t;
  }
  // Runs on each update, whatever was sent, because a changed protocol or type can make an
  // unchanged id unreadable.
  if (auto ok = validate_point_id(protocol, new_id, type_after == "derived"); !ok) {
    return refusal(fmt::format("invalid point_id {}", Excerpt{new_id}), std::unexpected(std::move(ok.error())));
  }
  // Only a change of what the driver is to serve is judged: a stored point keeps working as it did.
  if (body.protocol || renamed || body.point_type) {
    if (auto problem = served_point_problem(next, device_id, protocol, new_id, type_after == "derived", &point)) {
      return refusal(fmt::format("invalid {}", problem->field), *problem);
    }
  }
  // Sending the present id again is no rename, and without the comparison the point would be found
  // as its own duplicate.
  if (renamed && new_id != point.point_id && find_point(next, device_id, new_id)) {
    return refusal(fmt::format("duplicate point_id {} on device {}", Excerpt{new_id}, Excerpt{device_id}),
                   mgmt::validation_failed_response(
                       "point_id", fmt::format("point_id {} already exists on device {}", Excerpt{new_id}, Excerpt{device_id}),
                       "unique register address within the device"));
  }
  std::optional<std::string> point_type;
  if (body.point_type) {
    auto checked = validate_point_type(body.point_type);
    if (!checked) return refusal("invalid point_type", std::unexpected(std::move(checked.error())));
    point_type = std::move(*checked);
  }
  // Two levels for three outcomes: the outer one is empty when the body does not mention the
  // deadband, the inner one is empty when the body clears it. A plain optional would merge these
  // and wipe the stored value on each update.
  std::optional<std::optional<double>> deadband;
  if (body.deadband) {
    auto checked = validate_deadband(body.deadband);
    if (!checked) return refusal("invalid deadband", std::unexpected(std::move(checked.error())));
    deadband = *checked;
  }
  const auto sim_mode = non_empty_opt(body.sim_mode);
  if (sim_mode) {
    // Only the comparison ignores case: "Ramp" passes and is stored as typed, so whoever reads
    // sim_mode must ignore case too.
    const auto word = text::to_ascii_lower(*sim_mode);
    if (word != "random" && word != "fixed" && word != "ramp") {
      return refusal("invalid sim_mode",
                     mgmt::validation_failed_response("sim_mode", fmt::format("unknown sim mode {}", Excerpt{*sim_mode}),
                                                      "random | fixed | ramp"));
    }
  }
  // The four simulation values are checked into Change objects first and applied near the end, so
  // the range test below can still compare them with what the point has stored.
  auto sim_min = validate_finite_number(body.sim_min, "sim_min");
  if (!sim_min) return refusal("invalid sim_min", std::unexpected(std::move(sim_min.error())));
  auto sim_max = validate_finite_number(body.sim_max, "sim_max");
  if (!sim_max) return refusal("invalid sim_max", std::unexpected(std::move(sim_max.error())));
  auto sim_dec = validate_sim_dec(body.sim_dec);
  if (!sim_dec) return refusal("invalid sim_dec", std::unexpected(std::move(sim_dec.error())));
  auto sim_period = validate_sim_period_ms(body.sim_period_ms);
  if (!sim_period) return refusal("invalid sim_period_ms", std::unexpected(std::move(sim_period.error())));
  // Bounds the plan builder refuses would stop the device's poll: any body that touches the
  // simulation compares the bounds the point will have.
  if (body.sim_min || body.sim_max || body.sim_enabled) {
    // Example: with 20 stored as sim_min, a body that gives only sim_max 10 is refused, as 20 >
    // 10. With nothing stored, a sim_min of 150 is refused against the default upper bound of 100.
    if (auto ok = validate_sim_range(*sim_min, *sim_max, point.sim_min, point.sim_max); !ok) {
      return refusal("invalid sim range", std::unexpected(std::move(ok.error())));
    }
  }

  if (body.endpoint) {
    // The body is asked again because `given` may come from `address`: a blank endpoint sent with
    // an address must still clear the point's own endpoint.
    point.endpoint = non_empty_opt(body.endpoint) ? given : std::nullopt;
    // Emptied, the point follows its device where the device is reached now (never at what another
    // point names, were this the point that carried the device's endpoint), and its address says so.
    const auto reached = southbound::device_connection_endpoint(current, device_id);
    // `reached` is read from `current`, since in `next` this point's endpoint has just been
    // replaced. When the device has a known endpoint, it also replaces an address sent along with
    // the blank endpoint.
    if (!point.endpoint && reached && !text::is_blank(*reached)) address = *reached;
  } else if (address != point.address) {
    // A changed address sent without an `endpoint` member becomes the point's own endpoint as
    // well. Otherwise an endpoint stored earlier would still be in force beside the new address.
    point.endpoint = address;
  }
  // From here the point in `next` takes its new content, because the checks that follow, the
  // formula's above all, judge it as it will be stored.
  point.protocol = protocol;
  point.point_id = new_id;
  point.address = address;
  point.frequency_ms = frequency;
  if (body.push_enabled) point.push_enabled = *body.push_enabled;
  if (body.sim_enabled) point.sim_enabled = *body.sim_enabled;
  apply_text(body.name, point.name);
  apply_text(body.data_type, point.data_type);
  apply_text(body.byte_order, point.byte_order);
  apply_text(body.unit, point.unit);
  apply_text(body.target_key, point.target_key);
  apply_text(body.formula, point.formula);
  // Tested instead of assigned outright, since `type_after` has a value even when the body gives
  // no type.
  if (point_type) point.point_type = *point_type;
  if (deadband) point.deadband = *deadband;
  // Only what the body touches is judged: a stored point is not refused for an unrelated change.
  std::optional<FieldProblem> problem;
  // The first problem found is kept and each later step is skipped, so the order of these checks
  // decides which field a body with several faults is refused for.
  if (body.data_type) problem = data_type_problem(point.data_type);
  // A new id counts like a new type: renaming to a narrower address can make the stored type too
  // wide for it. Derived points are left out because their value is computed and has no address
  // with a width.
  if (!problem && (body.data_type || renamed) && type_after != "derived") {
    problem = address_width_problem(protocol, new_id, point.data_type);
  }
  if (!problem && (body.data_type || body.point_type)) {
    problem = shown_type_problem(protocol, type_after == "derived", point.data_type);
  }
  if (!problem && body.byte_order) problem = byte_order_problem(point.byte_order);
  // The id and the type matter to a formula as well as its text, so each of the three has it
  // compiled again, with the point already carrying its new id in `next`.
  if (!problem && (body.formula || body.point_type || renamed)) problem = formula_problem(next, point);
  if (problem) return refusal(fmt::format("invalid {}", problem->field), *problem);
  // A point keeps its readers across a change of its id.
  std::optional<PointMove> moved;
  // Both keys have the form the formula engine uses. Without the move, a renamed point would look
  // to readers_conflict like one deleted and another created.
  if (new_id != point_id) {
    moved = PointMove{formula::point_key(device_id, point_id), formula::point_key(device_id, new_id)};
  }
  if (auto conflict = readers_conflict(current, next,
                                       fmt::format("changing point {}/{}", Excerpt{device_id}, Excerpt{point_id}),
                                       moved)) {
    return std::unexpected(std::move(*conflict));
  }
  // A blank mode reaches this line as none and clears the stored one; an absent one leaves it.
  if (body.sim_mode) point.sim_mode = sim_mode;
  // Each Change leaves the stored value, clears it or replaces it. This has to follow the range
  // test, which needs the old bounds.
  sim_min->apply(point.sim_min);
  sim_max->apply(point.sim_max);
  sim_dec->apply(point.sim_dec);
  sim_period->apply(point.sim_period_ms);
  if (auto refused = stranded_refusal(current, next, device_id, std::nullopt, "endpoint")) {
    return std::unexpected(std::move(*refused));
  }
  // Must be built before `next` is moved, because `point` refers into it. It names the point by
  // its old id, while the Commit below carries the new one, under which the point is found from
  // then on.
  const std::string summary =
      fmt::format("update point {}/{} (protocol={}, endpoint={}, frequency_ms={}, push_enabled={})", Quoted{device_id},
                  Quoted{point_id}, protocol, Quoted{shown(protocol, address)}, point.frequency_ms, point.push_enabled);
  return Commit{std::move(next), summary, device_id, new_id};
}

Planned plan_delete_point(const config::GatewayConfig& current, const std::string& device_id,
                          const std::string& point_id, std::string_view reason) {
  config::GatewayConfig next = current;
  const auto index = find_point(next, device_id, point_id);
  if (!index) return std::unexpected(unknown_point(device_id, point_id));
  // as_const selects the read-only begin(), so the position is formed without asking for write
  // access to the container. The index comes from find_point on this same copy, and nothing has
  // changed the list since.
  next.points.erase(std::as_const(next.points).begin() + static_cast<std::ptrdiff_t>(*index));
  if (auto conflict = readers_conflict(current, next,
                                       fmt::format("deleting point {}/{}", Excerpt{device_id}, Excerpt{point_id}))) {
    return std::unexpected(std::move(*conflict));
  }
  // The deleted point may be the one that gave the device its connection endpoint. This check and
  // the next compare `current` with the copy after the erase, so they must stay below it.
  if (auto refused = device_moved_refusal(current, next, device_id,
                                          fmt::format("deleting point {}", Quoted{point_id}))) {
    return std::unexpected(std::move(*refused));
  }
  if (auto refused = stranded_refusal(current, next, device_id, std::nullopt, "endpoint")) {
    return std::unexpected(std::move(*refused));
  }
  // The reason is client text and is quoted in the record; when none was given, reason_or_default
  // supplies the wording. The Commit still names the point, though `next` no longer holds it.
  return Commit{std::move(next),
                fmt::format("delete point {}/{} (reason={})", Quoted{device_id}, Quoted{point_id},
                            Quoted{mgmt::reason_or_default(reason)}),
                device_id, point_id};
}

}  // namespace brenvo::mgmt::devices
