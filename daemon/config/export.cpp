// The configuration export, built from the records' JSON forms with every secret redacted.
#include "daemon/config/export.hpp"

#include <nlohmann/json.hpp>

#include "daemon/common/json/writer.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/codec.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/env.hpp"
#include "daemon/config/secret.hpp"

namespace brenvo::config {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
void put(Json& parent, const char* key, const T& value) {
  parent[key] = to_ordered_json(value);
}

const Json kMasked = std::string(kExportRedacted);

// A secret member that is set is written as the marker; absent (null) stays as it is.
void redact(Json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && !it->is_null()) *it = kMasked;
}

}  // namespace

void export_outlets_json(Json& parent, const std::vector<OutletConfig>& outlets) {
  Json list = to_ordered_json(outlets);
  for (auto& outlet : list) {
    redact(outlet, "password");
    if (auto it = outlet.find("broker"); it != outlet.end() && it->is_string()) {
      *it = shown_broker_url(it->get<std::string>());
    }
  }
  parent["outlets"] = std::move(list);
}

void export_points_json(Json& parent, const SharedList<PointConfig>& points) {
  Json list = to_ordered_json(points);
  std::size_t i = 0;
  for (const PointConfig& p : points) {
    list[i]["address"] = shown_endpoint(p.protocol, p.address);
    if (p.endpoint) list[i]["endpoint"] = shown_endpoint(p.protocol, *p.endpoint);
    ++i;
  }
  parent["points"] = std::move(list);
}

void export_devices_json(Json& parent, const std::vector<DeviceConfig>& devices) {
  Json list = to_ordered_json(devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto& device = list[i];
    // Which target the stored secrets were given for is the gateway's own record: a copy edited
    // to another target and read back never carries it there.
    device.erase("secret_binding");
    if (devices[i].endpoint) {
      device["endpoint"] = shown_endpoint(devices[i].protocol.value_or(""), *devices[i].endpoint);
    }
    if (!device.contains("custom")) continue;
    for (auto& [key, value] : device["custom"].items()) {
      if (is_secret_key(key)) value = kMasked;
    }
  }
  parent["devices"] = std::move(list);
}

void export_device_groups_json(Json& parent, const std::vector<DeviceGroupConfig>& groups) {
  put(parent, "device_groups", groups);
}

void export_rules_json(Json& parent, const std::vector<RuleConfig>& rules) {
  put(parent, "rules", rules);
}

void export_alarms_json(Json& parent, const AlarmsSection& alarms) { put(parent, "alarms", alarms); }

void export_mgmt_auth_json(Json& parent, const MgmtAuthSection& auth) {
  Json section = to_ordered_json(auth);
  for (auto& user : section["users"]) {
    if (!user["password_hash"].get_ref<const std::string&>().empty()) user["password_hash"] = kMasked;
    // Not a secret, but it goes with the hash: a copy of the document never pairs a real one
    // with a masked hash.
    redact(user, "generation");
  }
  parent["mgmt_auth"] = std::move(section);
}

void export_settings_json(Json& parent, const SettingsSection& settings) {
  Json section = to_ordered_json(settings);
  if (auto updates = section.find("updates"); updates != section.end()) redact(*updates, "signing_key");
  parent["settings"] = std::move(section);
}

void export_ops_json(Json& parent, const OpsSection& ops) { put(parent, "ops", ops); }

void export_security_json(Json& parent, const SecuritySection& security) {
  put(parent, "security", security);
}

void export_ota_json(Json& parent, const OtaSection& ota) {
  Json section = to_ordered_json(ota);
  redact(section, "signing_key_b64");
  parent["ota"] = std::move(section);
}

Result<std::string> export_json(const GatewayConfig& config) {
  auto data_dir = path_text(config.gateway.data_dir);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));

  Json gateway = Json::object();
  gateway["gateway_id"] = config.gateway.gateway_id;
  gateway["data_dir"] = std::move(*data_dir);
  put(gateway, "cache", config.gateway.cache);
  export_security_json(gateway, config.gateway.security);
  export_ota_json(gateway, config.gateway.ota);

  Json doc = Json::object();
  doc["gateway"] = std::move(gateway);
  export_outlets_json(doc, config.outlets);
  export_points_json(doc, config.points);
  if (!config.devices.empty()) export_devices_json(doc, config.devices);
  if (!config.device_groups.empty()) export_device_groups_json(doc, config.device_groups);
  if (!config.rules.empty()) export_rules_json(doc, config.rules);
  if (config.alarms) export_alarms_json(doc, *config.alarms);
  if (config.mgmt_auth) export_mgmt_auth_json(doc, *config.mgmt_auth);
  export_settings_json(doc, config.settings);
  export_ops_json(doc, config.ops);
  return json::dump(doc, json::Format::Pretty);
}

Result<std::string> export_backup_json(const GatewayConfig& config) {
  if (auto data_dir = path_text(config.gateway.data_dir); !data_dir) return std::unexpected(std::move(data_dir.error()));
  std::string text = to_json_text(config);
  text += '\n';
  return text;
}

namespace {

// The points' text of the runs from texts[from] to texts[to], each at most kPointsPerRun points,
// of even sizes: "a,b,c".
void write_point_runs(const std::vector<std::string>& texts, std::size_t from, std::size_t to,
                      std::vector<BackupPointsText::Run>& runs) {
  const std::size_t count = to - from;
  if (count == 0) return;
  const std::size_t parts = (count + kPointsPerRun - 1) / kPointsPerRun;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t a = from + count * part / parts;
    const std::size_t b = from + count * (part + 1) / parts;
    std::size_t size = b - a - 1;
    for (std::size_t i = a; i < b; ++i) size += texts[i].size();
    auto text = std::make_shared<std::string>();
    text->reserve(size);
    for (std::size_t i = a; i < b; ++i) {
      if (i > a) text->push_back(',');
      text->append(texts[i]);
    }
    runs.push_back(BackupPointsText::Run{b - a, std::move(text)});
  }
}

// The kept texts of the points alike at both ends, the others written again, and the runs that
// hold a point written again: a change of some points (one edited, added or removed, a device's
// points moved) leaves the rest where they were, and copies a run or two of them.
void keep_points_text(const SharedList<PointConfig>& now, BackupPointsText& kept) {
  // Taken out first: a failure half way (memory) leaves nothing kept to be reused as it stands.
  const SharedList<PointConfig> was = std::exchange(kept.points, {});
  std::vector<std::string> texts = std::exchange(kept.texts, {});
  std::vector<BackupPointsText::Run> runs = std::exchange(kept.runs, {});
  std::size_t in_runs = 0;
  for (const auto& run : runs) in_runs += run.count;
  // The points that differ: [first, was_last) of those kept, [first, now_last) of `now`.
  std::size_t first = 0;
  std::size_t was_last = 0;
  std::size_t now_last = now.size();
  auto fresh = now.begin();
  // Runs grown small by many changes are written again whole, as a first backup's are.
  const bool kept_whole = texts.size() == was.size() && in_runs == was.size() && !runs.empty() &&
                          runs.size() <= 2 * (was.size() / kPointsPerRun + 1);
  if (kept_whole) {
    const auto between = SharedList<PointConfig>::between(was, now);
    first = between.first_a.index();
    was_last = between.last_a.index();
    now_last = between.last_b.index();
    fresh = between.first_b;
  } else {
    texts.clear();
    runs.clear();
  }
  std::vector<std::string> written;
  written.reserve(now_last - first);
  for (std::size_t i = first; i < now_last; ++i, ++fresh) written.push_back(to_json_text(*fresh));
  const auto at = [&](std::size_t i) { return texts.begin() + static_cast<std::ptrdiff_t>(i); };
  texts.erase(at(first), at(was_last));
  texts.insert(at(first), std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
  // The runs wholly before or after the points that differ stay; those holding one are written
  // again with the points written again.
  std::vector<BackupPointsText::Run> next;
  next.reserve(runs.size() + (now_last - first) / kPointsPerRun + 2);
  std::size_t run = 0;
  std::size_t start = 0;  // of runs[run], among the points kept
  // Before: the runs that end before the first point that differs; one that ends just where points
  // were only added takes them.
  for (; run < runs.size(); ++run) {
    const std::size_t end = start + runs[run].count;
    if (end > first || (end == first && first == was_last)) break;
    next.push_back(std::move(runs[run]));
    start = end;
  }
  const std::size_t from = start;
  // Written again: the runs that begin before the last point that differs.
  for (; run < runs.size() && start < was_last; ++run) start += runs[run].count;
  const std::size_t to = std::max(start, was_last) - was_last + now_last;
  write_point_runs(texts, from, to, next);
  for (; run < runs.size(); ++run) next.push_back(std::move(runs[run]));
  kept.texts = std::move(texts);
  kept.runs = std::move(next);
  kept.points = now;
}

// Whether `config`, its points aside, holds what `rest` holds: compared, which costs far less than
// writing it. Alike as every other comparison of configurations here (a zero that only changed
// its sign is alike).
bool same_rest(const GatewayConfig& config, GatewayConfig& rest) {
  rest.points = config.points;  // shared: alike without looking at them
  const bool same = rest == config;
  rest.points = {};
  return same;
}

}  // namespace

std::vector<std::string_view> BackupPieces::views() const {
  std::vector<std::string_view> out;
  out.reserve(2 * points.size() + 3);
  out.push_back(head());
  for (std::size_t i = 0; i < points.size(); ++i) {
    out.push_back(i == 0 ? std::string_view("[") : std::string_view(","));
    out.push_back(*points[i]);
  }
  if (!points.empty()) out.push_back("]");
  out.push_back(tail());
  return out;
}

std::size_t BackupPieces::size() const {
  std::size_t size = 0;
  for (const std::string_view piece : views()) size += piece.size();
  return size;
}

std::string BackupPieces::joined() const {
  std::string text;
  text.reserve(size());
  for (const std::string_view piece : views()) text.append(piece);
  return text;
}

Result<BackupPieces> export_backup_pieces(const GatewayConfig& config, BackupPointsText& kept) {
  const auto whole = [&]() -> Result<BackupPieces> {
    auto text = export_backup_json(config);
    if (!text) return std::unexpected(std::move(text.error()));
    BackupPieces pieces;
    pieces.around = std::move(*text);
    pieces.points_at = pieces.points_end = pieces.around.size();
    return pieces;
  };
  if (config.points.empty()) return whole();
  if (auto data_dir = path_text(config.gateway.data_dir); !data_dir) return std::unexpected(std::move(data_dir.error()));
  if (kept.runs.empty() || !kept.points.shares(config.points)) keep_points_text(config.points, kept);
  if (kept.around.empty() || !same_rest(config, kept.rest)) {
    // The rest of the configuration written around one point of its own, whose text then gives
    // way to the points' own: the same bytes as the whole written at once.
    PointConfig stand_in;
    stand_in.device_id = "\x01 points of the backup";
    GatewayConfig rest = config;
    rest.points = {stand_in};
    std::string around = to_json_text(rest);
    constexpr std::string_view kKey = "\"points\":";
    const std::string stand_in_text = to_json_text(rest.points);
    const std::size_t at = around.find(std::string(kKey) + stand_in_text);
    if (at == std::string::npos) return whole();
    around.push_back('\n');
    rest.points = {};
    kept.rest = std::move(rest);
    kept.around = std::move(around);
    kept.around_points_at = at + kKey.size();
    kept.around_points_end = kept.around_points_at + stand_in_text.size();
  }
  BackupPieces pieces;
  pieces.around = kept.around;
  pieces.points_at = kept.around_points_at;
  pieces.points_end = kept.around_points_end;
  pieces.points.reserve(kept.runs.size());
  for (const auto& run : kept.runs) pieces.points.push_back(run.text);
  return pieces;
}

Result<GatewayConfig> parse_backup_json(std::string_view text) {
  auto config = from_json_text<GatewayConfig>(text);
  if (!config) return fail(ErrorKind::ConfigError, "backup parse: " + config.error().to_string());
  return apply_env_overrides(std::move(*config));
}

}  // namespace brenvo::config
