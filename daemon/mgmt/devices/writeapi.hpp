// The device and point write API: the field rules shared by its routes, the danger-confirmation
// body, and the create, update and delete handlers of devices and points.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/record/record.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/write_frame.hpp"

namespace brenvo::mgmt::devices {

using CustomMap = std::map<std::string, std::string>;
// A rule's accepted value, or its finished 400 reply.
template <class T>
using Rule = std::expected<T, mgmt::Response>;

// What a rule that can clear a stored value gives: absent keeps it, cleared removes it.
template <class T>
struct Change {
  enum class Kind : std::uint8_t { Absent, Cleared, Set };
  Kind kind = Kind::Absent;
  T value{};

  static Change absent() { return {}; }
  static Change cleared() { return {Kind::Cleared, T{}}; }
  static Change set(T v) { return {Kind::Set, std::move(v)}; }
  void apply(std::optional<T>& slot) const {
    if (kind == Kind::Set) slot = value;
    if (kind == Kind::Cleared) slot.reset();
  }
  bool operator==(const Change&) const = default;
};

inline constexpr std::string_view kProtocolsAllowed =
    "modbus-tcp | modbus-rtu | opcua | s7 | mc | fins | ethernet-ip | ads | http | mqtt";
inline constexpr std::uint64_t kMinFrequencyMs = 100;
// A point's frequency when none is given.
inline constexpr std::uint64_t kDefaultFrequencyMs = 1000;
// Below this a device's poll interval stops its polling in practice; refused where it is given.
inline constexpr std::uint64_t kMinPollIntervalMs = 100;
// Above this a device is in practice never polled again while its view still says online: one day
// bounds a poll interval and a point's frequency.
inline constexpr std::uint64_t kMaxPeriodMs = 86'400'000;

// ---- Field rules ----
// A poll interval or frequency of at most kMaxPeriodMs, refused under `field`.
Rule<void> at_most_a_day(std::string_view field, std::uint64_t ms);
Rule<void> validate_protocol(std::string_view protocol);
Rule<void> validate_endpoint(std::string_view protocol, std::string_view endpoint);
// The form the protocol's driver reads, user information refused (never quoted).
Rule<void> endpoint_form_rule(std::string_view protocol, std::string_view endpoint);
// None for absent, blank or "default"; the trimmed id of a stored group.
Rule<std::optional<std::string>> validate_group_id(const config::GatewayConfig& config,
                                                   const std::optional<std::string>& group_id);
Rule<void> validate_point_id(std::string_view protocol, std::string_view point_id, bool derived);
// The protocols whose point ids are register addresses of the shared grammar.
bool is_register_protocol(std::string_view protocol);
// A physical point id of a register protocol that the register grammar does not read.
bool unreadable_register_id(std::string_view protocol, std::string_view point_id, bool derived);
// An endpoint of a register protocol that the register grammar reads: a register in the wrong place.
bool register_address_endpoint(std::string_view protocol, std::string_view endpoint);
Rule<std::uint64_t> validate_frequency_ms(const std::optional<nlohmann::json>& value);
Rule<std::string> validate_point_type(const std::optional<std::string>& value);
Rule<std::optional<double>> validate_deadband(const std::optional<nlohmann::json>& value);
Rule<Change<double>> validate_finite_number(const std::optional<nlohmann::json>& value, std::string_view field);
Rule<Change<std::uint32_t>> validate_sim_dec(const std::optional<nlohmann::json>& value);
Rule<Change<std::uint64_t>> validate_sim_period_ms(const std::optional<nlohmann::json>& value);
Rule<void> validate_opcua_auth(std::string_view protocol, const std::optional<CustomMap>& custom);
// An MQTT device's client id, user name and password: what its sessions could not carry is refused
// at the save, rather than at every connection the device makes.
Rule<void> validate_mqtt_strings(std::string_view protocol, const std::optional<CustomMap>& custom);
// The refusal, as member `field`, of a text an MQTT client cannot send (mqtt::string_fault: `what`
// names it, `binary` for a password); none when it can. The MQTT devices' and the outlets' rule.
std::optional<mgmt::Response> mqtt_text_refusal(std::string_view field, std::string_view what, std::string_view text,
                                                bool binary);
// An HTTP device's authentication; then its secrets, as http_secret_with_line_break judges them.
Rule<void> validate_http_auth(std::string_view protocol, const std::optional<CustomMap>& custom);
// The key (`token` or `header`) of an HTTP device's `custom` whose value holds CR, LF or NUL
// anywhere, at its edges or a header's too (which the driver would trim away): no request can
// carry it, so it would be taken and never sent as given.
std::optional<std::string_view> http_secret_with_line_break(std::string_view protocol,
                                                             const std::optional<CustomMap>& custom);
// Its refusal, under "custom", "`{key}` holds CR, LF or NUL, …" (`subject` and a colon before it,
// when given); the value is never quoted.
mgmt::Response http_secret_refusal(std::string_view key, std::string_view subject = {});
// A given device poll interval of 100 ms to one day; absent passes.
Rule<void> validate_poll_interval_ms(std::optional<std::uint64_t> value);
// sim_min <= sim_max, each the given value, else the stored one, else 0 and 100.
Rule<void> validate_sim_range(const Change<double>& min, const Change<double>& max,
                              std::optional<double> stored_min, std::optional<double> stored_max);

// ---- Point content the acquisition must be able to run ----
// A refused field: the point routes answer it as a 400, the CSV import as an error row.
struct FieldProblem {
  std::string field;
  std::string reason;
  std::string allowed;
  bool operator==(const FieldProblem&) const = default;
};

// A poll interval or frequency above kMaxPeriodMs, refused under `field`.
std::optional<FieldProblem> period_problem(std::string_view field, std::uint64_t ms);
// A point frequency below kMinFrequencyMs or above kMaxPeriodMs ("frequency_ms").
std::optional<FieldProblem> frequency_problem(std::uint64_t ms);

// ---- What the device's driver can serve ----
// A device is polled with one protocol for all its points: its record's, else its first point's
// (`except` left out: the point being changed). None for a device with neither.
std::optional<std::string> device_protocol(const config::GatewayConfig& config, std::string_view device_id,
                                           const config::PointConfig* except = nullptr);
// A point protocol other than its device's ("protocol").
std::optional<FieldProblem> point_protocol_problem(const config::GatewayConfig& config, std::string_view device_id,
                                                   std::string_view protocol,
                                                   const config::PointConfig* except = nullptr);
// A device protocol other than its points' ("protocol").
std::optional<FieldProblem> device_protocol_problem(const config::GatewayConfig& config, std::string_view device_id,
                                                    std::string_view protocol);
// A physical point id its driver can never serve ("point_id"): an MQTT topic with a wildcard, an
// HTTP path the extractor cannot read, an MC device number no frame can carry.
std::optional<FieldProblem> point_address_problem(std::string_view protocol, std::string_view point_id, bool derived);
// A data_type wider than the address holds ("data_type"): an S7 int64 or float64 on a double word,
// a float32 on a word, an ADS float64 on a 4-byte M, I or Q address, an int16 on an MC, FINS or S7
// bit.
std::optional<FieldProblem> address_width_problem(std::string_view protocol, std::string_view point_id,
                                                  const std::optional<std::string>& data_type);
Rule<void> as_rule(std::optional<FieldProblem> problem);
// The shared id rule (daemon/config/ids.hpp) for the id in `field`, named `what` in the reason.
std::optional<FieldProblem> id_problem(std::string_view field, std::string_view id, std::string_view what);
// A new point's device that is neither a device record nor a device the points in force name: a
// point would make a device no device route ever checked.
FieldProblem unknown_device_problem(std::string_view device_id);
// A data type or byte order the decoder does not know; blank means the default and passes.
std::optional<FieldProblem> data_type_problem(const std::optional<std::string>& data_type);
std::optional<FieldProblem> byte_order_problem(const std::optional<std::string>& byte_order);
// A data_type that can never show the point's value ("data_type"): text on any point (a value is a
// number), bits on a point whose value is a number no device memory held (an HTTP answer, an MQTT
// payload, a derived point's result). Blank and unknown types pass (data_type_problem's).
std::optional<FieldProblem> shown_type_problem(std::string_view protocol, bool derived,
                                               const std::optional<std::string>& data_type);
// The formula of `point`, which `config` holds as it will be stored, through the formula
// engine's own compiler: its syntax, every reference naming a configured point, and the whole
// engine's build (cycles, chain depth, duplicates). A blank formula passes.
std::optional<FieldProblem> formula_problem(const config::GatewayConfig& config, const config::PointConfig& point);
// data_type, byte_order and formula of a point about to be stored in `config`.
std::optional<FieldProblem> point_content_problem(const config::GatewayConfig& config,
                                                  const config::PointConfig& point);

// ---- Danger-confirmation body ----
struct DangerTrio {
  std::string reason;
  std::string note;
  std::string confirm;
  bool operator==(const DangerTrio&) const = default;
};
// Its record table, for readers that decode the body as part of their own.
const record::Table<DangerTrio>& record_table(std::type_identity<DangerTrio>);
// The reader's error text ("… at line L column C") on refusal.
std::expected<DangerTrio, std::string> decode_danger_body(std::string_view body);
// Records its own refusal (outcome "bad_request") before answering it.
boost::asio::awaitable<std::expected<DangerTrio, mgmt::Response>> parse_danger_body(
    std::shared_ptr<mgmt::MgmtState> state, std::string actor, mgmt::OpsAction action, std::string body);

// ---- Shared helpers ----
std::optional<std::size_t> find_point(const config::GatewayConfig& config, std::string_view device_id,
                                      std::string_view point_id);
bool device_exists(const config::GatewayConfig& config, std::string_view device_id);
std::optional<std::string> non_empty_opt(const std::optional<std::string>& text);
// The "******" a masked view shows for a secret key stands for the stored value: it is put back
// (or the key dropped when nothing is stored), so that saving a view never overwrites a secret.
CustomMap restore_masked_secrets(CustomMap given, const std::optional<CustomMap>& stored);

// ---- Endpoints and the credentials that go with them ----
// A view's masked endpoint given back unchanged stands for the stored one (as a masked secret does).
std::optional<std::string> restore_masked_endpoint(const std::optional<std::string>& given,
                                                   const std::optional<std::string>& stored, std::string_view protocol);
// A point endpoint `given` that is not the one its device is reached at (judged without `except`,
// the point being edited): a device is read and written at one endpoint, so the point would read
// another controller's values. Both endpoints are named as the views show them.
std::optional<FieldProblem> astray_endpoint_problem(const config::GatewayConfig& config, const std::string& device_id,
                                                    std::string_view protocol, std::string_view given,
                                                    const config::PointConfig* except);

// What a change gives an HTTP device's scripts that its stored secrets were not given with: a pre
// script sees the request with its token and headers, a post script reads what the pre script kept
// in the device's variables, and a host `script_http_allow` lists is where a script may send them:
// "new http_pre_script" or "changed http_pre_script", the same of http_post_script, "new
// script_http_allow entry".
std::vector<std::string> script_target_changes(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                               std::string_view device_id);
// A change that moves a device's connection to another scheme, host or port, or that adds or
// changes its pre or post script or a script host (script_target_changes), while its `custom` keeps
// secrets given before: each must be given again in the same request (`given`), or the change is
// refused under `field`.
std::optional<FieldProblem> stranded_secrets_problem(const config::GatewayConfig& before,
                                                     const config::GatewayConfig& after, std::string_view device_id,
                                                     const std::optional<CustomMap>& given, std::string_view field);

// Principal and permission; a denial is recorded. The principal, or the finished 401/403 reply.
boost::asio::awaitable<std::expected<rbac::Principal, mgmt::Response>> authorize(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request, auth_jwt::Permission permission,
    mgmt::OpsAction action);
// Records a refusal with outcome "bad_request" and hands the reply back.
boost::asio::awaitable<mgmt::Response> refuse(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                              mgmt::OpsAction action, std::string detail, mgmt::Response reply);

// Records "malformed json body: {error}" as a refusal and answers 400 field "body", "malformed
// JSON: {error}", with the route's body shape.
boost::asio::awaitable<mgmt::Response> refuse_malformed_body(std::shared_ptr<mgmt::MgmtState> state,
                                                             std::string actor, mgmt::OpsAction action,
                                                             std::string error, std::string_view shape);

// A write naming an id the configuration does not hold: recorded as "unknown {kind} {id}" and
// answered 404 "{noun} {id} not found"; `kind` only where the configuration's name differs from
// the API's (a forwarder is an "outlet").
// "malformed json body: {error}", answered 400 field "body" with the route's body shape: the
// refusal `refuse_malformed_body` records, for a route whose read step hands refusals back.
Refusal malformed_body(std::string_view error, std::string_view shape);
// The danger-confirmation body, or its refusal unrecorded.
std::expected<DangerTrio, Refusal> read_danger_body(std::string_view body);
Refusal unknown_id(std::string_view noun, std::string_view id, std::string_view kind = {});
boost::asio::awaitable<mgmt::Response> refuse(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                              mgmt::OpsAction action, Refusal refusal);

// Commits `next` (saved, swapped and recorded) and publishes config_reloaded: the new version, or
// the finished error reply.
boost::asio::awaitable<std::expected<std::uint64_t, mgmt::Response>> commit_and_announce(
    std::shared_ptr<mgmt::MgmtState> state, config::GatewayConfig next, std::string actor, mgmt::OpsAction action,
    std::string summary);
// `body` with the committed "config_version", answered with `status`.
mgmt::Response versioned_reply(unsigned status, nlohmann::json body, std::uint64_t version);

// ---- Routes ----
boost::asio::awaitable<mgmt::Response> create_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> update_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> delete_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> create_point(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> update_point(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> delete_point(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::devices
