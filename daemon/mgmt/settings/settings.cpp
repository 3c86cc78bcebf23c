// Settings and branding: the grouped view (which lists accounts and brokers, so it needs a
// token), the open branding view, the write of the basic, storage, security and oem groups, and
// the open list of configuration backups (names and sizes only).
#include "daemon/mgmt/settings/settings.hpp"

#include <array>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::settings {

namespace asio = boost::asio;
using Json = nlohmann::json;
using mgmt::OpsAction;
using mgmt::Response;
using text::Quoted;

namespace {

// Builds the JSON views of settings and branding, and takes a settings write from request body to
// committed configuration. run_write is handed the write's steps in kPutSettings:
// read_settings_body checks the shape and the group names, and plan_settings has apply_settings
// check the values and build a changed copy of the snapshot, which is then committed. A failed
// check travels as a SettingsRefusal, a detail text with the reply ready to send. The groups()
// table of writable fields serves both apply_settings and settings_body, whose output the section
// checks feed back into apply_settings.
constexpr std::string_view kGroupsAllowed = "allowed groups: basic | storage | security | oem";
constexpr std::string_view kValidationFailed = "settings body validation failed";
constexpr std::string_view kNote = "配置已落库 SQLite；DB 级备份见 /api/system/backups";

// Settings read only when the stores and outlets are opened at start-up: a change is stored at
// once but acts from the next start.
struct StartupField {
  // The name as the reply reports it, in the form `group.field` that refusals use as well.
  std::string_view name;
  // Compares the configurations before and after the write. The lambdas capture nothing, so they
  // convert to plain function pointers and the table can be constexpr.
  bool (*changed)(const config::GatewayConfig&, const config::GatewayConfig&);
};
constexpr std::array<StartupField, 3> kStartupFields = {{
    {"basic.gateway_id", [](const config::GatewayConfig& a, const config::GatewayConfig& b) {
       return a.gateway.gateway_id != b.gateway.gateway_id;
     }},
    {"storage.max_size_mb", [](const config::GatewayConfig& a, const config::GatewayConfig& b) {
       return a.gateway.cache.max_size_mb != b.gateway.cache.max_size_mb;
     }},
    {"storage.retention_days", [](const config::GatewayConfig& a, const config::GatewayConfig& b) {
       return a.gateway.cache.retention_days != b.gateway.cache.retention_days;
     }},
}};

// A settings group and the fields a write may name in it. Fields the view shows but a write cannot
// change, such as basic.data_dir, are not listed.
struct Group {
  std::string_view name;
  std::vector<std::string_view> fields;
};
// Each field listed here must also be in settings_view under the same group, because settings_body
// fetches it with at(), which throws when it is absent.
const std::array<Group, 4>& groups() {
  static const std::array<Group, 4> g = {
      Group{"basic", {"gateway_id"}},
      Group{"storage", {"sqlite_path", "max_size_mb", "retention_days"}},
      Group{"security", {"web_auth_enabled", "tls_cert_path", "tls_key_path"}},
      Group{"oem", {"brand_name", "brand_subtitle", "brand_tagline", "brand_footer", "brand_logo", "brand_color"}}};
  return g;
}

// Returns std::unexpected rather than a finished result, so functions with different success
// types, such as Applied and the parsed body, can return it directly.
std::unexpected<SettingsRefusal> refused(std::string_view detail, std::string field, std::string reason,
                                         std::string allowed) {
  return std::unexpected(SettingsRefusal{std::string(detail), mgmt::validation_failed_response(field, reason, allowed)});
}

std::string compact(const Json& value) { return mgmt::json_excerpt(value); }

std::optional<std::string> text_or_null(const std::optional<std::string>& value) { return value; }

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Unsigned integer rule: a non-negative JSON integer, or a trimmed text of an optional "+" and digits.
std::optional<std::uint64_t> unsigned_value(const Json& v) {
  // A negative or fractional JSON number is neither unsigned nor a string and ends as none. Text
  // is accepted because settings_view shows its numbers as text, and a client may send back what
  // it read.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (!v.is_string()) return std::nullopt;
  auto parsed = text::parse_int<std::uint64_t>(text::trim(v.get_ref<const std::string&>()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

using Applied = std::expected<void, SettingsRefusal>;

// `out` is written only on success, so a caller's value survives a refusal.
Applied string_field(const Json& v, std::string_view label, std::string& out) {
  if (!v.is_string()) {
    return refused(kValidationFailed, std::string(label), fmt::format("must be a string, got {}", compact(v)), "string");
  }
  out = v.get<std::string>();
  return {};
}

Applied apply_basic(const Json& group, config::GatewayConfig& next) {
  // Absent means unchanged. The test also has to come before group["gateway_id"], as operator[] on
  // a const JSON object needs a key that exists; the other groups follow the same pattern.
  if (!group.contains("gateway_id")) return {};
  std::string id;
  if (auto ok = string_field(group["gateway_id"], "basic.gateway_id", id); !ok) return ok;
  // The length is checked and the id stored after trimming, so ` gw-1 ` becomes `gw-1`. The view
  // points into the local `id`, hence the copy when it is stored.
  const auto trimmed = text::trim(id);
  if (trimmed.empty()) {
    return refused(kValidationFailed, "basic.gateway_id", "gateway_id must not be empty", "non-empty gateway identifier");
  }
  // Every batch an outlet sends carries it.
  if (auto too_long = config::length_problem(trimmed, "gateway_id", config::kMaxIdChars)) {
    return refused(kValidationFailed, "basic.gateway_id", std::move(*too_long),
                   fmt::format("non-empty gateway identifier, {}", config::length_allowed(config::kMaxIdChars)));
  }
  next.gateway.gateway_id = std::string(trimmed);
  return {};
}

Applied apply_storage(const Json& group, config::GatewayConfig& next) {
  if (group.contains("sqlite_path")) {
    std::string path;
    if (auto ok = string_field(group["sqlite_path"], "storage.sqlite_path", path); !ok) return ok;
    const auto trimmed = text::trim(path);
    if (trimmed.empty()) {
      return refused(kValidationFailed, "storage.sqlite_path", "sqlite_path must not be empty",
                     "cache database file name (relative to data_dir)");
    }
    // The path is joined to the data directory by whoever opens the cache: a directory part or
    // an absolute path would let a settings write place a database anywhere the daemon can write.
    if (!is_plain_file_name(trimmed)) {
      return refused(kValidationFailed, "storage.sqlite_path", "sqlite_path must be a file name inside data_dir",
                     "cache database file name (relative to data_dir)");
    }
    next.gateway.cache.sqlite_path = std::string(trimmed);
  }
  if (group.contains("max_size_mb")) {
    const Json& v = group["max_size_mb"];
    auto value = unsigned_value(v);
    // None stands for any value that is not an unsigned integer. It is refused apart from the
    // range below so that the reply can tell a wrong type from a wrong size.
    if (!value) {
      return refused(kValidationFailed, "storage.max_size_mb", fmt::format("not a valid u64: {}", compact(v)),
                     "integer >= 0; number or string");
    }
    // A cap of nothing would keep no history, and one beyond the range would overflow once counted
    // in bytes: neither is a size anyone means. The store's own bounds are the same.
    if (*value < kMinCacheSizeMb || *value > kMaxCacheSizeMb) {
      return refused(kValidationFailed, "storage.max_size_mb",
                     fmt::format("must be {} to {} MiB, got {}", kMinCacheSizeMb, kMaxCacheSizeMb, *value),
                     fmt::format("integer {}..{} (MiB); number or string", kMinCacheSizeMb, kMaxCacheSizeMb));
    }
    next.gateway.cache.max_size_mb = *value;
  }
  if (group.contains("retention_days")) {
    auto value = unsigned_value(group["retention_days"]);
    // The limit is tested on the 64-bit value, before the cast that stores it: 4294967296 would
    // otherwise wrap to 0, the very value refused below.
    if (!value || *value > 4294967295ULL) {
      return refused(kValidationFailed, "storage.retention_days", "not a valid u32", "integer days (u32)");
    }
    // Zero days would make every row older than a nanosecond due: the whole history would go at
    // the next start and at every pruning pass after it.
    if (*value == 0) {
      return refused(kValidationFailed, "storage.retention_days",
                     "must be at least 1 day", "integer days 1..4294967295");
    }
    next.gateway.cache.retention_days = static_cast<std::uint32_t>(*value);
  }
  return {};
}

// Tells three cases apart: an absent key leaves the path as it is, null clears it, and a string
// passes through non_empty_opt. Only the type is checked here, not whether the file exists or can
// be read.
Applied tls_path(const Json& group, std::string_view key, std::optional<std::string>& out) {
  if (!group.contains(std::string(key))) return {};
  const Json& v = group[std::string(key)];
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) {
    return refused(kValidationFailed, fmt::format("security.{}", key),
                   fmt::format("must be a string or null, got {}", compact(v)), "string (PEM file path) | null (clear)");
  }
  out = devices::non_empty_opt(v.get<std::string>());
  return {};
}

Applied apply_security(const Json& group, config::GatewayConfig& next) {
  auto& security = next.gateway.security;
  if (group.contains("web_auth_enabled")) {
    const Json& v = group["web_auth_enabled"];
    // Only a JSON boolean will do: the text "true" is refused, unlike the storage numbers, which
    // may come as text.
    if (!v.is_boolean()) return refused(kValidationFailed, "security.web_auth_enabled", "must be a boolean", "true | false");
    security.web_auth_enabled = v.get<bool>();
  }
  if (auto ok = tls_path(group, "tls_cert_path", security.tls_cert_path); !ok) return ok;
  return tls_path(group, "tls_key_path", security.tls_key_path);
}

Applied brand_text(const Json& group, std::string_view key, std::size_t limit, std::string& out) {
  if (!group.contains(std::string(key))) return {};
  const std::string label = fmt::format("oem.{}", key);
  std::string value;
  if (auto ok = string_field(group[std::string(key)], label, value); !ok) return ok;
  // The limit counts characters, not bytes: a brand_name of 64 Chinese characters passes although
  // it takes 192 bytes in UTF-8.
  const auto chars = text::count_scalars(value);
  if (chars > limit) {
    return refused(kValidationFailed, label, fmt::format("must be at most {} characters, got {}", limit, chars),
                   fmt::format("string (<= {} chars), empty allowed", limit));
  }
  out = std::move(value);
  return {};
}

// Stops at the first refused field. An empty text passes each of these checks, which is how a
// client clears a branding value.
Applied apply_oem(const Json& group, config::GatewayConfig& next) {
  auto& oem = next.settings.oem;
  if (auto ok = brand_text(group, "brand_name", 64, oem.brand_name); !ok) return ok;
  if (auto ok = brand_text(group, "brand_subtitle", 128, oem.brand_subtitle); !ok) return ok;
  if (auto ok = brand_text(group, "brand_tagline", 256, oem.brand_tagline); !ok) return ok;
  if (auto ok = brand_text(group, "brand_footer", 256, oem.brand_footer); !ok) return ok;
  if (group.contains("brand_logo")) {
    std::string logo;
    if (auto ok = string_field(group["brand_logo"], "oem.brand_logo", logo); !ok) return ok;
    if (!is_brand_logo(logo)) {
      return refused(kValidationFailed, "oem.brand_logo",
                     fmt::format("must be empty, http(s) URL, or a base64 image data URI (<= {} chars)", kMaxLogoChars),
                     R"("" | "https://…/logo.png" | "data:image/png;base64,…")");
    }
    oem.brand_logo = std::move(logo);
  }
  if (group.contains("brand_color")) {
    std::string color;
    if (auto ok = string_field(group["brand_color"], "oem.brand_color", color); !ok) return ok;
    if (!is_brand_color(color)) {
      return refused(kValidationFailed, "oem.brand_color", "must be empty or a #RRGGBB hex color", R"("" | "#17C3B2")");
    }
    oem.brand_color = std::move(color);
  }
  return {};
}

// Built outside the coroutine (g++ 12 and init-captures made inside one).
std::function<std::vector<ops::ListedBackup>()> listing_job(std::filesystem::path config_path) {
  // The path is moved into the job, which then depends on nothing of the coroutine that started
  // it.
  return [config_path = std::move(config_path)] { return ops::list_config_backups(config_path); };
}

std::string join(std::span<const std::string_view> names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace

// Shows more than a write accepts: data_dir, config_version, the outlets and the accounts are for
// reading only. Counts and sizes are given as text, and unsigned_value takes them back in that
// form.
nlohmann::json settings_view(const config::GatewayConfig& config, std::uint64_t config_version) {
  Json outlets = Json::array();
  for (const auto& o : config.outlets) {
    // A password appears only as a fixed marker or as null, which tells whether one is set but not
    // what it is. The outlet's name serves as its id too.
    outlets.push_back(Json{{"broker", config::shown_broker_url(o.broker)},
                           {"encoding", config::payload_encoding_name(o.encoding)},
                           {"id", o.name},
                           {"name", o.name},
                           {"password", o.password ? Json("<redacted>") : Json(nullptr)},
                           {"qos", std::to_string(o.qos)},
                           {"tls", o.tls},
                           {"topic_prefix", o.topic_prefix},
                           {"username", nullable(o.username)}});
  }
  Json users = Json::array();
  // Without account settings the list stays an empty array, so clients need not handle null.
  if (config.mgmt_auth) {
    // Only the name and the role are copied, which keeps the rest of the account's data out of the
    // view.
    for (const auto& u : config.mgmt_auth->users) users.push_back(Json{{"name", u.name}, {"role", u.role}});
  }
  const auto& g = config.gateway;
  const auto& oem = config.settings.oem;
  return Json{{"basic", {{"data_dir", g.data_dir.string()}, {"gateway_id", g.gateway_id}}},
              {"config_version", std::to_string(config_version)},
              {"network", {{"outlets", outlets}}},
              {"oem",
               {{"brand_color", oem.brand_color},
                {"brand_footer", oem.brand_footer},
                {"brand_logo", oem.brand_logo},
                {"brand_name", oem.brand_name},
                {"brand_subtitle", oem.brand_subtitle},
                {"brand_tagline", oem.brand_tagline}}},
              {"security",
               {{"mgmt_users", users},
                {"tls_cert_path", nullable(text_or_null(g.security.tls_cert_path))},
                {"tls_key_path", nullable(text_or_null(g.security.tls_key_path))},
                {"web_auth_enabled", g.security.web_auth_enabled}}},
              {"storage",
               {{"max_size_mb", std::to_string(g.cache.max_size_mb)},
                {"retention_days", std::to_string(g.cache.retention_days)},
                {"sqlite_path", g.cache.sqlite_path}}}};
}

nlohmann::json settings_body(const config::GatewayConfig& config) {
  // The view shows each field as the write takes it; the write's own table says which they are.
  const Json view = settings_view(config, 0);
  Json body = Json::object();
  for (const auto& group : groups()) {
    const std::string name(group.name);
    // at() throws if the view lacks a field of the table, so the two cannot drift apart unnoticed.
    for (const std::string_view field : group.fields) body[name][std::string(field)] = view.at(name).at(std::string(field));
  }
  return body;
}

// Takes the OEM part alone, as get_brand answers without asking who is calling: whatever is added
// here becomes readable by anyone who can reach the route.
nlohmann::json brand_view(const config::OemConfig& oem) {
  return Json{{"color", oem.brand_color}, {"footer", oem.brand_footer}, {"logo", oem.brand_logo},
              {"name", oem.brand_name},   {"subtitle", oem.brand_subtitle}, {"tagline", oem.brand_tagline}};
}

bool is_brand_color(std::string_view text) {
  if (text.empty()) return true;
  // The length comes first, so text[0] is there to be read. `#17C3B2` has the 7 characters needed,
  // while the short form `#FFF` is refused.
  if (text.size() != 7 || text[0] != '#') return false;
  for (const char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_brand_logo(std::string_view text) {
  if (text.empty()) return true;
  // The cap comes before the two forms are told apart, so it holds for URLs as well as for data
  // URIs.
  if (text::count_scalars(text) > kMaxLogoChars) return false;
  if (text.starts_with("http://") || text.starts_with("https://")) return true;
  constexpr std::string_view prefix = "data:image/";
  constexpr std::string_view marker = ";base64,";
  if (!text.starts_with(prefix)) return false;
  const auto rest = text.substr(prefix.size());
  // In `data:image/png;base64,AAAA` the rest is `png;base64,AAAA`, the marker is found at 3 and
  // the type is `png`. The type must match a known one exactly, so a further parameter before the
  // marker is refused.
  const auto at = rest.find(marker);
  if (at == std::string_view::npos) return false;
  const auto type = rest.substr(0, at);
  const bool known = type == "png" || type == "jpg" || type == "jpeg" || type == "gif" || type == "webp" ||
                     type == "svg+xml";
  // Something must follow the marker: in the example the rest has 15 characters, more than 3 + 8.
  // The data itself is not decoded.
  return known && rest.size() > at + marker.size();
}

bool is_plain_file_name(std::string_view text) {
  // The two dot names hold no separator, so the next test would let them through, yet they name
  // directories.
  if (text.empty() || text == "." || text == "..") return false;
  // The length 3 is given because the set contains a NUL: built from the literal alone, the view
  // would end after the backslash and a name with a NUL in it would pass. The backslash is refused
  // on every platform, even where it is no separator.
  if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return !std::filesystem::path(text).is_absolute();
}

std::expected<nlohmann::json, SettingsRefusal> read_settings_body(std::string_view text) {
  // The generic reader: a repeated member counts with its last occurrence.
  auto node = json::parse(text);
  // Text that does not parse and JSON that is not an object get the same refusal.
  if (!node || !node->is_object()) {
    return refused("malformed json body", "body", "body must be a JSON object of setting groups",
                   "object {basic?, storage?, security?}");
  }
  Json body = json::to_value(*node);
  if (body.empty()) {
    return refused("no setting groups provided", "body", "no setting groups provided",
                   "at least one of: basic | storage | security | oem");
  }
  // Unknown groups are refused here, before any value is looked at; apply_settings goes through
  // its own table and would pass over them in silence.
  for (const auto& [name, value] : body.items()) {
    (void)value;
    const bool known = std::any_of(groups().begin(), groups().end(), [&](const Group& g) { return g.name == name; });
    if (known) continue;
    // settings_view does show a network group, so a client may well send it back; the reason says
    // where outlets are changed instead.
    const std::string reason = name == "network"
                                   ? std::string("network outlets are managed via /api/outlets and dedicated forwarder endpoints")
                                   : fmt::format("unknown settings group {}", Excerpt{name});
    return refused(fmt::format("rejected settings group {}: {}", Excerpt{name}, reason), "body." + text_excerpt(name),
                   reason, std::string(kGroupsAllowed));
  }
  // Groups without a setting in them would be committed as a change that changes nothing.
  const bool names_a_setting =
      std::any_of(body.begin(), body.end(), [](const Json& group) { return !group.is_object() || !group.empty(); });
  // `{"basic":{}}` is refused here, also when several groups are all empty. A group that is not an
  // object, as in `{"basic":5}`, counts as naming something and goes on to apply_settings, which
  // gives the more exact refusal.
  if (!names_a_setting) {
    return refused("update body names nothing to change", "body", "names nothing to change",
                   "at least one setting in: basic | storage | security | oem");
  }
  return body;
}

std::expected<config::GatewayConfig, SettingsRefusal> apply_settings(const config::GatewayConfig& current,
                                                                     const nlohmann::json& body) {
  // The changes go into a copy, so a refusal at a later field leaves nothing half applied: the
  // copy is dropped and `current` stays as it was.
  config::GatewayConfig next = current;
  // Follows the order of the table, not of the body, so a body with several mistakes gets the same
  // first refusal however its groups are arranged.
  for (const auto& group : groups()) {
    const std::string name(group.name);
    if (!body.contains(name)) continue;
    const Json& value = body[name];
    if (!value.is_object()) {
      return refused(kValidationFailed, "body." + name, fmt::format("settings group {} must be an object", Quoted{name}),
                     "object of: basic | storage | security | oem");
    }
    // The whole group is searched for unknown fields before any of its values is applied, so a
    // misspelt name is reported ahead of a bad value in the same group.
    for (const auto& [field, unused] : value.items()) {
      (void)unused;
      if (std::find(group.fields.begin(), group.fields.end(), field) != group.fields.end()) continue;
      return refused("settings body carries unknown fields", fmt::format("{}.{}", name, text_excerpt(field)),
                     fmt::format("unknown settings field {}.{}", Quoted{name}, Excerpt{field}),
                     fmt::format("allowed fields in {}: {}", Quoted{name}, join(group.fields)));
    }
    // Starts out as success. A group added to groups() also needs a line here; without one its
    // fields would be accepted and have no effect.
    Applied applied;
    if (name == "basic") applied = apply_basic(value, next);
    if (name == "storage") applied = apply_storage(value, next);
    if (name == "security") applied = apply_security(value, next);
    if (name == "oem") applied = apply_oem(value, next);
    if (!applied) return std::unexpected(std::move(applied.error()));
  }
  return next;
}

// Compares configurations, not the request's fields: sending back the gateway_id already in force
// asks for no restart. The names come in the order of the table.
std::vector<std::string> restart_required(const config::GatewayConfig& before, const config::GatewayConfig& after) {
  std::vector<std::string> out;
  for (const auto& field : kStartupFields) {
    if (field.changed(before, after)) out.emplace_back(field.name);
  }
  return out;
}

// ---- Routes ----

asio::awaitable<Response> get_settings(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  // The view lists accounts, brokers and file paths: only for callers who may view devices.
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::DeviceView)) {
    co_return rbac::auth_error_response(*rejection);
  }
  const auto snapshot = state->shared()->config_snapshot();
  const auto version = state->shared()->config_handle()->config_version();
  co_return mgmt::json_response(200, settings_view(*snapshot, version));
}

namespace {

// Writing asks for DeviceWrite, whereas get_settings is content with DeviceView.
asio::awaitable<std::expected<rbac::Principal, Response>> authorize_settings_write(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request, OpsAction action) {
  auto principal = co_await devices::authorize(std::move(state), request, auth_jwt::Permission::DeviceWrite, action);
  co_return principal;
}
// Looks at the body alone. Whatever depends on the configuration in force is left to
// plan_settings, which is given the snapshot.
asio::awaitable<std::expected<Json, SettingsRefusal>> read_settings(std::shared_ptr<mgmt::MgmtState>,
                                                                    const mgmt::Request& request) {
  co_return read_settings_body(request.body);
}
// Carries the restart list beside the configuration because commit_settings no longer has the
// snapshot to compare with.
struct SettingsPlan {
  config::GatewayConfig next;
  std::vector<std::string> restart_required;
};
std::expected<SettingsPlan, SettingsRefusal> plan_settings(const config::GatewayConfig& snapshot, Json& body) {
  auto next = apply_settings(snapshot, body);
  if (!next) return std::unexpected(std::move(next.error()));
  // Has to come before the configuration is moved into the plan on the next line.
  auto restart = restart_required(snapshot, *next);
  return SettingsPlan{std::move(*next), std::move(restart)};
}
asio::awaitable<Response> refuse_settings(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                          SettingsRefusal refusal) {
  auto reply = co_await devices::refuse(std::move(state), std::move(actor), action, std::move(refusal.detail),
                                         std::move(refusal.reply));
  co_return reply;
}
asio::awaitable<Response> commit_settings(std::shared_ptr<mgmt::MgmtState> state, std::string actor, OpsAction action,
                                          SettingsPlan plan) {
  // Yields either the new configuration version or a response ready to send, which is passed on as
  // it is.
  auto committed = co_await mgmt::persist_config_and_reply(state, std::move(plan.next), std::move(actor), action,
                                                           "persist settings via PUT /api/settings");
  if (!committed) co_return std::move(committed.error());
  // Published only once the commit has succeeded, and with its version, so listeners hear of no
  // change that was refused.
  state->publish_event(mgmt::ConfigReloaded{*committed});
  auto reply = mgmt::json_response(200, Json{{"accepted", true},
                                             {"backup", nullptr},
                                             {"config_version", std::to_string(*committed)},
                                             {"note", kNote},
                                             {"restart_required", std::move(plan.restart_required)}});
  // The version is set on the response object as well as in the JSON body, where it is text.
  reply.config_version = *committed;
  co_return reply;
}

// The functions stand in the order the route type expects. plan_settings is the only one that is
// no coroutine, so it cannot suspend between comparing with the snapshot and returning the plan.
constexpr mgmt::WriteRoute<Json, SettingsPlan, SettingsRefusal> kPutSettings{
    OpsAction::settings_write, authorize_settings_write, read_settings, plan_settings, refuse_settings,
    commit_settings};

}  // namespace

// Not a coroutine itself: it hands on the one run_write returns. The request is passed by
// reference and must live until that one has finished.
asio::awaitable<Response> put_settings(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kPutSettings);
}

asio::awaitable<Response> get_brand(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  const auto snapshot = state->shared()->config_snapshot();
  co_return mgmt::json_response(200, brand_view(snapshot->settings.oem));
}

asio::awaitable<Response> list_backups(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  Json list = Json::array();
  const auto config_path = state->config_path();
  // Without a configuration file path there is nowhere to look, and the answer is an empty array,
  // not an error.
  if (!config_path) co_return mgmt::json_response(200, list);
  // Listing reads the file system, so it runs on the blocking pool and does not hold up an io
  // thread.
  auto listed = co_await async::spawn_blocking(listing_job(*config_path),
                                               async::JoinFailure::task(ErrorKind::StorageError, "backup listing"));
  // A listing that failed also answers 200 with an empty array. Sizes are sent as text, like the
  // other numbers in these replies.
  if (listed) {
    for (const auto& backup : *listed) list.push_back(Json{{"backup", backup.name}, {"bytes", std::to_string(backup.bytes)}});
  }
  co_return mgmt::json_response(200, list);
}

}  // namespace brenvo::mgmt::settings
