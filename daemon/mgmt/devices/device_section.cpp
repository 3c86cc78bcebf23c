// The devices' and points' section validator, built of the field rules the device and point routes
// and the points CSV use.
#include "daemon/mgmt/devices/device_section.hpp"

#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/device_changes.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/point_readers.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::mgmt::devices {

namespace {

using text::Quoted;

// Returns an optional so that a check can hand the refusal straight back to its caller, where an
// empty optional means the record passed. The detail and the reply are moved in, so a caller gives
// up its error response here.
std::optional<SectionProblem> device_problem(const config::DeviceConfig& device, std::string detail, Response reply) {
  return SectionProblem{fmt::format("device {}", Quoted{device.device_id}), std::move(detail), std::move(reply)};
}
// Derives both texts from one field problem: a problem on field "id" gives the detail "invalid id"
// and a validation reply carrying the field, the reason and the allowed values.
std::optional<SectionProblem> device_problem(const config::DeviceConfig& device, const FieldProblem& problem) {
  return device_problem(device, fmt::format("invalid {}", problem.field),
                        validation_failed_response(problem.field, problem.reason, problem.allowed));
}
// The label joins both ids and quotes them as one string, because a point id is unique only within
// its device.
std::optional<SectionProblem> point_problem(const config::PointConfig& point, std::string detail, Response reply) {
  return SectionProblem{fmt::format("point {}", Quoted{fmt::format("{}/{}", point.device_id, point.point_id)}),
                        std::move(detail), std::move(reply)};
}
std::optional<SectionProblem> point_problem(const config::PointConfig& point, const FieldProblem& problem) {
  return point_problem(point, fmt::format("invalid {}", problem.field),
                       validation_failed_response(problem.field, problem.reason, problem.allowed));
}

// Text of nothing but whitespace counts as not given, so the optional fields guarded by this skip
// their checks when blank instead of being refused.
bool given_text(const std::optional<std::string>& value) { return value && !text::is_blank(*value); }

// An endpoint as the routes judge one that is given: the shared rule, then the protocol's form.
Rule<void> given_endpoint_rule(std::string_view protocol, std::string_view endpoint) {
  auto ok = validate_endpoint(protocol, endpoint);
  // The form rule runs only after a pass, so a refusal by the shared rule is the one reported.
  if (ok) ok = endpoint_form_rule(protocol, endpoint);
  return ok;
}

// `was` is the stored record of the same id, or null for a new device, and `times` counts the
// records of `next` with this id. Each block compares its own fields with `was` and the first
// refusal returns. A commit that changes only poll_interval_ms, for example, runs the interval
// check and no other.
std::optional<SectionProblem> device_record_problem(const config::GatewayConfig& next, const config::DeviceConfig& d,
                                                    const config::DeviceConfig* was, std::size_t times) {
  // Comes before every comparison with `was`, since a repeated record may equal the stored one and
  // would then pass all of them.
  if (times > 1) {
    return device_problem(d, fmt::format("duplicate device id {}", Excerpt{d.device_id}),
                          validation_failed_response("id", fmt::format("device {} already exists", Excerpt{d.device_id}),
                                                     "unique device id"));
  }
  // Stored records are looked up by id, so the id of a known device cannot differ and needs no
  // second check.
  if (was == nullptr) {
    if (auto problem = id_problem("id", d.device_id, "device id")) return device_problem(d, *problem);
  }
  // Also used further down: the endpoint and custom rules depend on the protocol, so a new
  // protocol has them judged again even when their own text is unchanged.
  const bool new_protocol = was == nullptr || was->protocol != d.protocol;
  // A device may leave its protocol out. A blank one is not refused here, and the rules below then
  // work with the protocol found for the device in `next`.
  if (new_protocol && given_text(d.protocol)) {
    if (auto ok = validate_protocol(*d.protocol); !ok) {
      return device_problem(d, fmt::format("invalid protocol {}", Excerpt{*d.protocol}), std::move(ok.error()));
    }
    if (auto problem = device_protocol_problem(next, d.device_id, *d.protocol)) return device_problem(d, *problem);
  }
  if (was == nullptr || was->poll_interval_ms != d.poll_interval_ms) {
    if (auto ok = validate_poll_interval_ms(d.poll_interval_ms); !ok) {
      return device_problem(d, "invalid poll_interval_ms", std::move(ok.error()));
    }
  }
  // Clearing the group is a change too and is validated like a new value. The rule gets `next`,
  // not the configuration in force, so it sees what the same commit does to the rest of the
  // configuration.
  if (was == nullptr || was->group_id != d.group_id) {
    if (auto ok = validate_group_id(next, d.group_id); !ok) {
      return device_problem(d, fmt::format("invalid group_id {}", Excerpt{d.group_id.value_or("")}),
                            std::move(ok.error()));
    }
  }
  // The device's own protocol wins, then the one device_protocol finds in `next`, and failing both
  // an empty string, which the endpoint and custom rules then receive.
  const std::string protocol = given_text(d.protocol) ? *d.protocol : device_protocol(next, d.device_id).value_or("");
  // A blank endpoint is left alone. A given one is judged when it changed or when the protocol it
  // must fit changed.
  if (given_text(d.endpoint) && (was == nullptr || was->endpoint != d.endpoint || new_protocol)) {
    if (auto ok = given_endpoint_rule(protocol, *d.endpoint); !ok) {
      return device_problem(d, fmt::format("invalid endpoint {}", config::refused_endpoint_text(protocol, *d.endpoint)),
                            std::move(ok.error()));
    }
  }
  // The three rules run in turn over the same custom settings, and the first to refuse decides the
  // reply.
  if (was == nullptr || was->custom != d.custom || new_protocol) {
    if (auto ok = validate_opcua_auth(protocol, d.custom); !ok) {
      return device_problem(d, "unsupported opcua auth in custom", std::move(ok.error()));
    }
    if (auto ok = validate_http_auth(protocol, d.custom); !ok) {
      return device_problem(d, "unsupported http auth in custom", std::move(ok.error()));
    }
    if (auto ok = validate_mqtt_strings(protocol, d.custom); !ok) {
      return device_problem(d, "mqtt settings no session carries in custom", std::move(ok.error()));
    }
  }
  return std::nullopt;
}

// What differs between a point and the one stored under its key.
struct PointChanges {
  // point_changes fills these flags by position, so a flag added or moved here must be added or
  // moved at the same place in both of its return lists. Otherwise a change to one field would
  // trigger the check of another.
  bool fresh, protocol, type, place, frequency, deadband, sim_mode, sim_range, data_type, byte_order, formula;
};
// A new point counts as changed in every respect, so all its checks are due. Endpoint and address
// share one flag because either may name the place, and the two simulation bounds share one
// because they are judged as a pair: raising sim_max alone sets only sim_range.
PointChanges point_changes(const config::PointConfig& p, const config::PointConfig* was) {
  if (was == nullptr) return {true, true, true, true, true, true, true, true, true, true, true};
  return {false,
          was->protocol != p.protocol,
          was->point_type != p.point_type,
          was->endpoint != p.endpoint || was->address != p.address,
          was->frequency_ms != p.frequency_ms,
          was->deadband != p.deadband,
          was->sim_mode != p.sim_mode,
          was->sim_min != p.sim_min || was->sim_max != p.sim_max,
          was->data_type != p.data_type,
          was->byte_order != p.byte_order,
          was->formula != p.formula};
}

// The key is the pair of ids, so the same point id on two devices is no duplicate.
std::optional<SectionProblem> duplicate_point_problem(const config::PointConfig& p) {
  return point_problem(p, fmt::format("duplicate point {}/{}", Excerpt{p.device_id}, Excerpt{p.point_id}),
                       validation_failed_response("point_id",
                                                  fmt::format("point {} already exists on device {}",
                                                              Excerpt{p.point_id}, Excerpt{p.device_id}),
                                                  "unique point id within the device"));
}

// Runs the checks from identity to formula and returns the first refusal. `was` must be the point
// stored under the same key, or null for a new point. The endpoint table comes as a function so
// that points which keep their place and protocol never cause it to be built.
std::optional<SectionProblem> point_record_problem(const config::GatewayConfig& next, const config::PointConfig& p,
                                                   const config::PointConfig* was,
                                                   const std::function<const ReachedAt&()>& reached_at,
                                                   const std::map<std::string_view, const config::DeviceConfig*>& records) {
  const PointChanges changed = point_changes(p, was);
  // The match is exact, including case. The flag goes to the id, address and shown-type rules and
  // exempts the point from the address width check.
  const bool derived = p.point_type == "derived";
  if (changed.fresh) {
    // Both ids are checked before the loop starts, and a problem with the device id is reported
    // ahead of one with the point id.
    for (auto problem : {id_problem("device_id", p.device_id, "device_id"), id_problem("point_id", p.point_id, "point_id")}) {
      if (problem) return point_problem(p, *problem);
    }
  }
  // Unlike a device's, a point's protocol goes to the validator even when it is blank.
  if (changed.protocol) {
    if (auto ok = validate_protocol(p.protocol); !ok) {
      return point_problem(p, fmt::format("invalid protocol {}", Excerpt{p.protocol}), std::move(ok.error()));
    }
  }
  if (changed.type) {
    if (auto ok = validate_point_type(p.point_type); !ok) return point_problem(p, "invalid point_type", std::move(ok.error()));
  }
  // What a valid point id looks like depends on the protocol and on whether the point is derived.
  // A stored id that itself cannot change may therefore stop fitting when either of those does.
  if (changed.protocol || changed.type) {
    if (auto ok = validate_point_id(p.protocol, p.point_id, derived); !ok) {
      return point_problem(p, fmt::format("invalid point_id {}", Excerpt{p.point_id}), std::move(ok.error()));
    }
    if (auto problem = point_protocol_problem(next, p.device_id, p.protocol, &p)) return point_problem(p, *problem);
    if (auto problem = point_address_problem(p.protocol, p.point_id, derived)) return point_problem(p, *problem);
  }
  if (changed.place || changed.protocol) {
    // A blank endpoint falls back to the address, so a point that fills in only its address is
    // judged by that text.
    const std::string named = given_text(p.endpoint) ? *p.endpoint : p.address;
    // Blank text goes to the shared rule alone, which decides whether the protocol may do without
    // an endpoint. The form rule is kept for text that is really there.
    auto ok = text::is_blank(named) ? validate_endpoint(p.protocol, named) : given_endpoint_rule(p.protocol, named);
    if (!ok) {
      return point_problem(p, fmt::format("invalid endpoint {}", config::refused_endpoint_text(p.protocol, named)),
                           std::move(ok.error()));
    }
    // A device is read and written at one endpoint: a point naming another would read another
    // controller's values.
    const ReachedAt& reached = reached_at();
    const auto at = reached.find(p.device_id);
    // A device without an entry, or with a blank one, gives nothing to compare with, so the
    // point's endpoint stands.
    if (at != reached.end() && !text::is_blank(at->second)) {
      const auto record = records.find(p.device_id);
      // The record is null for a device that exists only through its points.
      const auto astray =
          southbound::astray_endpoint(p, record == records.end() ? nullptr : record->second, at->second);
      // Two steps: the first finds an endpoint that strays from the device's, the second decides
      // whether that is a refusal. When the second returns nothing, the remaining checks go on.
      if (astray) {
        if (auto problem = astray_endpoint_problem(next, p.device_id, p.protocol, *astray, &p)) {
          return point_problem(p, *problem);
        }
      }
    }
  }
  // The validator takes a JSON value, so the typed number is wrapped for it.
  if (changed.frequency) {
    if (auto ok = validate_frequency_ms(nlohmann::json(p.frequency_ms)); !ok) {
      return point_problem(p, "invalid frequency_ms", std::move(ok.error()));
    }
  }
  // Removing the deadband is a change with nothing left to validate.
  if (changed.deadband && p.deadband) {
    if (auto ok = validate_deadband(nlohmann::json(*p.deadband)); !ok) {
      return point_problem(p, "invalid deadband", std::move(ok.error()));
    }
  }
  if (changed.sim_mode && given_text(p.sim_mode)) {
    // Case and outer spaces are ignored, so " Ramp " passes as "ramp". A refusal quotes the text
    // as it was given.
    const auto word = text::to_ascii_lower(text::trim(*p.sim_mode));
    if (word != "random" && word != "fixed" && word != "ramp") {
      return point_problem(p, "invalid sim_mode",
                           validation_failed_response("sim_mode", fmt::format("unknown sim mode {}", Excerpt{*p.sim_mode}),
                                                      "random | fixed | ramp"));
    }
  }
  if (changed.sim_range) {
    // Both changes are passed as absent and the point's own bounds follow, so the pair is judged
    // as the commit would leave it.
    if (auto ok = validate_sim_range(Change<double>::absent(), Change<double>::absent(), p.sim_min, p.sim_max); !ok) {
      return point_problem(p, "invalid sim range", std::move(ok.error()));
    }
  }
  // From here on the first problem found is kept: every later check is skipped once it is set, and
  // the single return below reports it.
  std::optional<FieldProblem> problem;
  if (changed.data_type) problem = data_type_problem(p.data_type);
  // A new protocol can make an unchanged data type too wide or too narrow for the address, so
  // either change calls for this check.
  if (!problem && (changed.data_type || changed.protocol) && !derived) {
    problem = address_width_problem(p.protocol, p.point_id, p.data_type);
  }
  if (!problem && (changed.data_type || changed.type || changed.protocol)) {
    problem = shown_type_problem(p.protocol, derived, p.data_type);
  }
  if (!problem && changed.byte_order) problem = byte_order_problem(p.byte_order);
  // A point that becomes derived, or stops being so, has its formula judged again even if the text
  // is the same.
  if (!problem && (changed.formula || changed.type)) problem = formula_problem(next, p);
  if (problem) return point_problem(p, *problem);
  return std::nullopt;
}

}  // namespace

// The table holds views and pointers into `next`, which must outlive the judge and keep its
// devices unchanged. If an id occurs twice, the first record is the one kept.
PointJudge::PointJudge(const config::GatewayConfig& next)
    : next_(next) {
  for (const auto& d : next.devices) records_.try_emplace(d.device_id, &d);
}

std::optional<SectionProblem> PointJudge::operator()(const config::PointConfig& point,
                                                     const config::PointConfig* was) const {
  if (was != nullptr && *was == point) return std::nullopt;
  // Where each device is reached is worked out for the whole plant, and only a point that names
  // a place or a protocol anew needs it: the first such point works it out.
  const auto reached_at = [this]() -> const ReachedAt& {
    // The table stays for the judge's lifetime, so one judge serves exactly one state of `next`.
    if (!reached_) reached_ = southbound::device_connection_endpoints(next_);
    return *reached_;
  };
  return point_record_problem(next_, point, was, reached_at, records_);
}

// Devices are judged first, then points, then formulas and alarm rules, and the first refusal ends
// the check.
std::optional<SectionProblem> check_device_section(const config::GatewayConfig& in_force,
                                                   const config::GatewayConfig& next) {
  const bool same_devices = in_force.devices == next.devices;
  const bool same_points = in_force.points == next.points;
  if (same_devices && same_points) return std::nullopt;

  if (!same_devices) {
    // The keys here and in the point maps below are views into the two configurations, so nothing
    // is copied and neither may change during the check.
    std::map<std::string_view, const config::DeviceConfig*> was;
    for (const auto& d : in_force.devices) was.try_emplace(d.device_id, &d);
    std::map<std::string_view, std::size_t> times;
    // Counted in full before any record is judged, so the first of two equal ids is already seen
    // as a duplicate.
    for (const auto& d : next.devices) ++times[d.device_id];
    for (const auto& d : next.devices) {
      const auto found = was.find(d.device_id);
      const config::DeviceConfig* stored = found == was.end() ? nullptr : found->second;
      // A record given twice is refused even as it is stored: the table keeps one row of an id, so
      // the second would be in force only until the next start.
      if (stored != nullptr && *stored == d && times[d.device_id] == 1) continue;
      if (auto problem = device_record_problem(next, d, stored, times[d.device_id])) return problem;
    }
  }
  // A device's points are judged against their device where they change (a device route that
  // moves a device's endpoint moves its points with it).
  if (same_points) return std::nullopt;

  // Only the points of the devices whose points changed can differ (a duplicate included): the
  // plant's other points are not looked at again.
  const config::DeviceIds touched = config::touched_devices(in_force, next);
  using PointKey = std::pair<std::string_view, std::string_view>;
  std::map<PointKey, const config::PointConfig*> was;
  // The devices a new point may name: the records, and those the points in force name.
  std::set<std::string_view> known;
  // A new point is accepted on a device that has a record in `next` or that already owns a point
  // in force. Any other device id is refused as unknown.
  for (const auto& d : next.devices) known.insert(d.device_id);
  for (const auto& p : in_force.points) {
    if (!touched.contains(p.device_id)) continue;
    was.try_emplace(PointKey{p.device_id, p.point_id}, &p);
    // Collecting only the touched devices is enough, because points of other devices are never
    // looked up in this set.
    known.insert(p.device_id);
  }
  std::map<PointKey, std::size_t> times;
  for (const auto& p : next.points) {
    if (touched.contains(p.device_id)) ++times[PointKey{p.device_id, p.point_id}];
  }
  // One judge for the whole loop, so the endpoints are worked out at most once per commit.
  const PointJudge judge(next);
  for (const auto& p : next.points) {
    if (!touched.contains(p.device_id)) continue;
    const PointKey key{p.device_id, p.point_id};
    const auto found = was.find(key);
    const config::PointConfig* stored = found == was.end() ? nullptr : found->second;
    // Given twice, even as stored, it is refused first: the table keeps one row of a key.
    if (times[key] > 1) return duplicate_point_problem(p);
    if (stored != nullptr && *stored == p) continue;
    // Asked of new points only: the device of a stored one was put into `known` together with it.
    if (stored == nullptr && !known.contains(p.device_id)) return point_problem(p, unknown_device_problem(p.device_id));
    if (auto problem = judge(p, stored)) return problem;
  }
  // A formula or an alarm rule left reading nothing (or another device's point).
  if (auto conflict = readers_conflict(in_force, next, "this change")) {
    // Removing a point leaves no record in `next` for the loop above to refuse, so this conflict
    // is found by comparing the two configurations. The label stays empty, as the detail alone
    // tells what is in conflict.
    return SectionProblem{{}, std::move(conflict->detail), std::move(conflict->reply)};
  }
  return std::nullopt;
}

}  // namespace brenvo::mgmt::devices
