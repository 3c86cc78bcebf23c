// The configuration rollback: a named or the newest configuration backup is read and parsed whole and
// judged by every section's validator; the configuration in force is backed up whole with its
// schedules and data triggers, and only then is the backup committed, with the records it removes
// or brings back in the same transaction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/env.hpp"
#include "daemon/config/export.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/config/toml.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/accounts/accounts_api.hpp"
#include "daemon/mgmt/core/auth_login.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/mgmt/core/device_records.hpp"
#include "daemon/mgmt/core/section_check.hpp"
#include "daemon/mgmt/settings/config_files.hpp"
#include "daemon/mgmt/settings/rollback_records.hpp"
#include "daemon/mgmt/settings/sections.hpp"
#include "daemon/mgmt/settings/settings.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/migrations/backup.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::mgmt::settings {

const record::Table<RollbackBody>& record_table(std::type_identity<RollbackBody>) {
  static const record::Table<RollbackBody> t{"RollbackBody",
                                             {record::field<&RollbackBody::backup>("backup"),
                                              record::field<&RollbackBody::reason>("reason")}};
  return t;
}

namespace {

namespace fs = std::filesystem;
using text::Quoted;

constexpr std::string_view kRollbackTarget = "daemon::mgmt::pages";
constexpr std::string_view kRollbackBodyAllowed = "object {backup?, reason?} (both optional)";
constexpr std::string_view kBackupAllowed =
    "a configuration backup this gateway wrote (JSON) or a TOML configuration file, UTF-8, at most 16777216 bytes, "
    "each member given once";
// Far above any real configuration; a larger file is refused before it is read.
constexpr std::uint64_t kMaxRollbackBytes = std::uint64_t{16} << 20;

// 404 {"error":"no_backup","message":…}, its members in this order.
mgmt::Response no_backup_reply(std::string_view message) {
  return mgmt::json_text_response(404, json::dump(nlohmann::ordered_json{{"error", "no_backup"}, {"message", message}}));
}

std::string rollback_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes a descriptor on every path.
struct RollbackFd {
  int fd = -1;
  ~RollbackFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Why a backup's text was not read: the file chosen is no backup this gateway can read (too
// large, not UTF-8, not a regular file), which is the caller's choice to be refused; or reading it
// failed.
struct BackupReadError {
  std::string text;
  bool refused = false;
};

std::unexpected<BackupReadError> rollback_too_large() {
  return std::unexpected(BackupReadError{fmt::format("larger than {} bytes", kMaxRollbackBytes), true});
}

// The whole file behind a descriptor, up to kMaxRollbackBytes (a file that grows while it is read is
// refused as well).
std::expected<std::string, BackupReadError> rollback_read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(BackupReadError{rollback_errno_text(errno)});
    }
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxRollbackBytes) return rollback_too_large();
  }
}

// A backup's text: never through a symbolic link, only from a regular file of at most
// kMaxRollbackBytes, only UTF-8.
std::expected<std::string, BackupReadError> read_backup_text(const fs::path& path) {
  RollbackFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(BackupReadError{rollback_errno_text(errno), errno == ELOOP});
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(BackupReadError{rollback_errno_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(BackupReadError{"not a regular file", true});
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRollbackBytes) return rollback_too_large();
  auto content = rollback_read_all(file.fd);
  if (content && !text::is_valid_utf8(*content)) {
    return std::unexpected(BackupReadError{"stream did not contain valid UTF-8", true});
  }
  return content;
}

// Accounts and roles as a rollback compares them: an absent section holds none, and neither the
// time of an account's last login nor its generation (a rollback never takes the backup's) is a
// change of the account.
config::MgmtAuthSection rollback_accounts(const config::GatewayConfig& config) {
  config::MgmtAuthSection section = config.mgmt_auth.value_or(config::MgmtAuthSection{});
  for (auto& user : section.users) {
    user.last_login_at_ms.reset();
    user.generation.reset();
  }
  return section;
}

// The same points, whatever their order.
bool rollback_same_points(const config::SharedList<config::PointConfig>& a, const config::SharedList<config::PointConfig>& b) {
  if (a == b) return true;
  if (a.size() != b.size()) return false;
  const auto by_key = [](const config::SharedList<config::PointConfig>& points) {
    std::vector<const config::PointConfig*> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(&p);
    std::sort(out.begin(), out.end(), [](const config::PointConfig* x, const config::PointConfig* y) {
      return std::tie(x->device_id, x->point_id) < std::tie(y->device_id, y->point_id);
    });
    return out;
  };
  const auto x = by_key(a);
  const auto y = by_key(b);
  return std::equal(x.begin(), x.end(), y.begin(), [](const auto* p, const auto* q) { return *p == *q; });
}

// A section the rollback changes whose own routes ask for more than device.write: that permission,
// and the section as the record of a refusal names it.
struct RollbackSection {
  auth_jwt::Permission permission;
  std::string_view what;
};
std::vector<RollbackSection> rollback_sections(const config::GatewayConfig& now, const config::GatewayConfig& then) {
  std::vector<RollbackSection> out;
  if (!rollback_same_points(now.points, then.points)) out.push_back({auth_jwt::Permission::PointWrite, "points"});
  if (text::trim(now.ops.scheduled_restart_at) != text::trim(then.ops.scheduled_restart_at)) {
    out.push_back({auth_jwt::Permission::OpsRestart, "the scheduled restart"});
  }
  // Where updates come from and the keys that sign them: the update routes' permission.
  if (now.settings.updates != then.settings.updates || now.gateway.ota != then.gateway.ota) {
    out.push_back({auth_jwt::Permission::OpsCollectors, "the update source and keys"});
  }
  if (rollback_accounts(now) != rollback_accounts(then)) {
    out.push_back({auth_jwt::Permission::AccountUpdate, "accounts or roles"});
  }
  return out;
}

bool rollback_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}

// What a backup holds: its configuration, and the schedules and data triggers of a copy a rollback
// made.
struct ParsedBackup {
  config::GatewayConfig config;
  std::optional<BackupRecords> records;
};

// The gateway writes its backups as the stored configuration in JSON (config::export_backup_json);
// older backups are copies of a TOML configuration file, which never begins with "{". A member
// given twice anywhere in a JSON backup leaves it unclear which one was meant: refused.
std::expected<ParsedBackup, std::string> parse_rollback_backup(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    auto config = config::parse_toml(text);
    if (!config) return std::unexpected(config.error().message());
    return ParsedBackup{std::move(*config), std::nullopt};
  }
  auto config = config::parse_backup_json(text);
  if (!config) return std::unexpected(config.error().message());
  auto whole = json::parse_value(text);
  if (!whole) return std::unexpected(fmt::format("backup parse: {}", whole.error().to_string()));
  auto records = read_backup_records(*whole);
  if (!records) return std::unexpected(fmt::format("backup parse: {}", records.error()));
  return ParsedBackup{std::move(*config), std::move(*records)};
}

bool redacted(const std::optional<std::string>& value) { return value == config::kExportRedacted; }

// The stored value for a marked secret: kept when there is one, else the refusal's entry.
std::optional<UnkeptSecret> keep_one(std::optional<std::string>& incoming, const std::optional<std::string>& stored,
                                     UnkeptSecret entry) {
  if (!redacted(incoming)) return std::nullopt;
  if (!stored || redacted(stored)) return entry;
  incoming = stored;
  return std::nullopt;
}

// An endpoint the download wrote masked (user information, a query) stands for the stored one
// whose masked form it is, as a view's does on a device update; one holding the mask that is no
// stored endpoint's masked form has nothing to keep.
std::optional<UnkeptSecret> keep_masked_endpoint(std::string& incoming, const std::string* stored,
                                                 std::string_view protocol, UnkeptSecret entry) {
  if (incoming.find(config::kMaskedSecret) == std::string::npos) return std::nullopt;
  if (stored != nullptr && *stored == incoming) return std::nullopt;
  if (config::shown_endpoint(protocol, incoming) != incoming) return std::nullopt;
  if (stored == nullptr || config::shown_endpoint(protocol, *stored) != incoming) return entry;
  incoming = *stored;
  return std::nullopt;
}

template <class Record, class Key>
const Record* find_stored(const std::vector<Record>& records, Key key, const std::string& name) {
  const auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.*key == name; });
  return it == records.end() ? nullptr : &*it;
}

// What reading the chosen backup gave.
struct RollbackLoad {
  // Unreadable: no backup this gateway can read (refused); ReadFailed: reading it failed.
  enum class Outcome { Loaded, NotFound, NoBackup, Unreadable, ReadFailed, NotParseable };
  Outcome outcome = Outcome::NoBackup;
  std::string name;
  std::string error;
  std::optional<config::GatewayConfig> config;
  std::optional<BackupRecords> records;
};

RollbackLoad load_backup(const fs::path& config_path, const std::optional<std::string>& named) {
  const ConfigFileLocation where = config_file_location(config_path);
  RollbackLoad load;
  if (named) {
    load.name = *named;
    if (!rollback_plain_file(where.dir / *named)) {
      load.outcome = RollbackLoad::Outcome::NotFound;
      return load;
    }
  } else {
    auto listed = ops::list_config_backups(config_path);
    if (listed.empty()) return load;
    load.name = std::move(listed.front().name);
  }
  auto content = read_backup_text(where.dir / load.name);
  if (!content) {
    load.outcome = content.error().refused ? RollbackLoad::Outcome::Unreadable : RollbackLoad::Outcome::ReadFailed;
    load.error = std::move(content.error().text);
    return load;
  }
  auto parsed = parse_rollback_backup(*content);
  if (!parsed) {
    load.outcome = RollbackLoad::Outcome::NotParseable;
    load.error = std::move(parsed.error());
    return load;
  }
  load.outcome = RollbackLoad::Outcome::Loaded;
  load.config = std::move(parsed->config);
  load.records = std::move(parsed->records);
  return load;
}

// The blocking jobs, built outside the coroutine (g++ 12 and init-captures made inside one).
std::function<RollbackLoad()> rollback_load_job(fs::path config_path, std::optional<std::string> named) {
  return [config_path = std::move(config_path), named = std::move(named)] { return load_backup(config_path, named); };
}
std::function<std::size_t()> rollback_prune_job(fs::path config_path, std::uint32_t keep) {
  return [config_path = std::move(config_path), keep] { return migrations::prune_backups(config_path, keep); };
}
// The copy of the configuration in force, with every schedule and data trigger in force.
std::expected<ops::BackupCopy, std::string> write_rollback_copy(const fs::path& config_path,
                                                                const config::GatewayConfig& config,
                                                                const BackupRecords& records) {
  auto text = config::export_backup_json(config);
  if (!text) return std::unexpected(text.error().to_string());
  return ops::write_backup_text(config_path, with_backup_records(std::move(*text), records));
}
std::function<std::expected<ops::BackupCopy, std::string>()> rollback_copy_job(
    fs::path config_path, std::shared_ptr<const config::GatewayConfig> config, std::shared_ptr<const BackupRecords> records) {
  return [config_path = std::move(config_path), config = std::move(config), records = std::move(records)] {
    return write_rollback_copy(config_path, *config, *records);
  };
}
// The schedules and data triggers in force, whole; their firing outcomes are no setting.
std::function<BackupRecords()> rollback_records_job(RecordStores stores) {
  return [stores = std::move(stores)] {
    BackupRecords out;
    if (stores.schedules) out.schedules = stores.schedules->list();
    if (stores.data_triggers) {
      out.data_triggers = stores.data_triggers->list();
      for (auto& t : out.data_triggers) {
        t.last_outcome.reset();
        t.last_detail.reset();
      }
    }
    return out;
  };
}
// Every section's validator over what the backup changes (the outlets' TLS files are read).
std::function<std::optional<SectionProblem>()> rollback_sections_job(std::shared_ptr<const config::GatewayConfig> now,
                                                                     const config::GatewayConfig* then) {
  return [now = std::move(now), then] { return check_sections(*now, *then); };
}

// The records a commit removed, with the devices the stores named them under; those put back under
// the same id are named as put back only.
std::vector<NamedRecord> removed_named(const DeviceRecords& removed, const RecordPlan& plan,
                                       const BackupRecords& stored) {
  std::vector<NamedRecord> out;
  const auto restored = [&](const std::string& id) {
    return std::any_of(plan.restored.begin(), plan.restored.end(), [&](const NamedRecord& r) { return r.id == id; });
  };
  for (const ControlRecord& r : removed.schedules) {
    if (restored(r.id)) continue;
    const auto at = std::find_if(stored.schedules.begin(), stored.schedules.end(), [&](const auto& s) { return s.id == r.id; });
    out.push_back({"schedule", r.id, r.name, at == stored.schedules.end() ? std::string() : at->device_id});
  }
  for (const ControlRecord& r : removed.data_triggers) {
    if (restored(r.id)) continue;
    const auto at = std::find_if(stored.data_triggers.begin(), stored.data_triggers.end(),
                                 [&](const auto& t) { return t.id == r.id; });
    out.push_back({"data_trigger", r.id, r.name, at == stored.data_triggers.end() ? std::string() : at->device_id});
  }
  return out;
}

}  // namespace

std::optional<UnkeptSecret> keep_redacted_secrets(config::GatewayConfig& incoming, const config::GatewayConfig& stored) {
  if (incoming.mgmt_auth) {
    const std::vector<config::MgmtAuthUser> none;
    const auto& stored_users = stored.mgmt_auth ? stored.mgmt_auth->users : none;
    for (auto& user : incoming.mgmt_auth->users) {
      if (user.password_hash != config::kExportRedacted) continue;
      const auto* kept = find_stored(stored_users, &config::MgmtAuthUser::name, user.name);
      if (kept == nullptr || kept->password_hash.empty() || kept->password_hash == config::kExportRedacted) {
        return UnkeptSecret{"account", user.name, "mgmt_auth.users.password_hash"};
      }
      user.password_hash = kept->password_hash;
    }
  }
  for (auto& outlet : incoming.outlets) {
    const auto* kept = find_stored(stored.outlets, &config::OutletConfig::name, outlet.name);
    // The stored password was given for the broker in force: it never goes to another one.
    const bool same_broker = kept != nullptr && config::same_target(kept->broker, outlet.broker);
    if (auto unkept = keep_one(outlet.password, same_broker ? kept->password : std::nullopt,
                               {"outlet", outlet.name, "outlets.password"})) {
      return unkept;
    }
  }
  // Devices whose secrets are put back from the configuration in force.
  std::set<std::string> restored;
  for (auto& device : incoming.devices) {
    const auto* kept = find_stored(stored.devices, &config::DeviceConfig::device_id, device.device_id);
    if (device.endpoint) {
      const std::string* stored_endpoint = kept != nullptr && kept->endpoint ? &*kept->endpoint : nullptr;
      const std::string given = *device.endpoint;
      if (auto unkept = keep_masked_endpoint(*device.endpoint, stored_endpoint, device.protocol.value_or(""),
                                             {"device endpoint", device.device_id, "devices.endpoint"})) {
        return unkept;
      }
      if (*device.endpoint != given) restored.insert(device.device_id);
    }
    if (!device.custom) continue;
    for (auto& [key, value] : *device.custom) {
      if (!config::is_secret_key(key) || value != config::kExportRedacted) continue;
      std::optional<std::string> stored_value;
      if (kept != nullptr && kept->custom) {
        if (const auto it = kept->custom->find(key); it != kept->custom->end()) stored_value = it->second;
      }
      std::optional<std::string> incoming_value = value;
      if (auto unkept = keep_one(incoming_value, stored_value,
                                 {"device setting", fmt::format("{}.{}", device.device_id, key), "devices.custom"})) {
        return unkept;
      }
      value = std::move(*incoming_value);
      restored.insert(device.device_id);
    }
  }
  // By device and point id, the first of each pair as a lookup would find it: a configuration
  // may hold tens of thousands of points.
  using PointKey = std::pair<std::string_view, std::string_view>;
  std::map<PointKey, const config::PointConfig*> stored_points;
  for (const auto& p : stored.points) stored_points.try_emplace(PointKey{p.device_id, p.point_id}, &p);
  for (auto& point : incoming.points) {
    const auto found = stored_points.find(PointKey{point.device_id, point.point_id});
    const config::PointConfig* kept = found == stored_points.end() ? nullptr : found->second;
    const std::string name = fmt::format("{}/{}", point.device_id, point.point_id);
    const auto given = std::pair{point.endpoint, point.address};
    if (point.endpoint) {
      const std::string* stored_endpoint = kept != nullptr && kept->endpoint ? &*kept->endpoint : nullptr;
      if (auto unkept = keep_masked_endpoint(*point.endpoint, stored_endpoint, point.protocol,
                                             {"point endpoint", name, "points.endpoint"})) {
        return unkept;
      }
    }
    if (auto unkept = keep_masked_endpoint(point.address, kept != nullptr ? &kept->address : nullptr, point.protocol,
                                           {"point endpoint", name, "points.address"})) {
      return unkept;
    }
    if (given != std::pair{point.endpoint, point.address}) restored.insert(point.device_id);
  }
  // A secret goes only where it was given for: one put back from the configuration in force keeps
  // the binding in force, and one a backup of an earlier build binds to nothing is held back unless
  // the device in force has its secrets bound to that very target.
  southbound::bind_rolled_back_secrets(incoming, stored, restored);
  if (auto unkept = keep_one(incoming.settings.updates.signing_key, stored.settings.updates.signing_key,
                             {"signing key", "settings.updates.signing_key", "settings.updates.signing_key"})) {
    return unkept;
  }
  if (!redacted(incoming.gateway.ota.signing_key_b64)) return std::nullopt;
  if (auto unkept = keep_one(incoming.gateway.ota.signing_key_b64, stored.gateway.ota.signing_key_b64,
                             {"signing key", "gateway.ota.signing_key_b64", "gateway.ota.signing_key_b64"})) {
    return unkept;
  }
  // The update settings follow the key (a factory key follows the built-in update source): read
  // again with the key in place.
  incoming = config::apply_env_overrides(std::move(incoming));
  return std::nullopt;
}

std::size_t adopt_backups(const fs::path& old_config_path, const fs::path& config_path, const fs::path& data_dir) {
  const ConfigFileLocation from = config_file_location(old_config_path);
  const ConfigFileLocation to = config_file_location(config_path);
  std::error_code ec;
  const fs::path from_dir = fs::weakly_canonical(fs::absolute(from.dir, ec), ec);
  const fs::path to_dir = fs::weakly_canonical(fs::absolute(to.dir, ec), ec);
  const fs::path ours = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (from.file_name != to.file_name || from_dir == to_dir) return 0;
  fs::directory_iterator it(from.dir, ec);
  if (ec) return 0;
  std::size_t moved = 0;
  while (auto name = next_backup_entry(it, from.file_name)) {
    // Only what the gateway wrote, the stored configuration in JSON, names its data directory.
    auto content = read_backup_text(from.dir / *name);
    if (!content || text::trim_start(*content).substr(0, 1) != "{") continue;
    const auto doc = nlohmann::json::parse(*content, nullptr, false);
    const auto gateway = doc.is_object() ? doc.find("gateway") : doc.end();
    if (gateway == doc.end() || !gateway->is_object()) continue;
    const auto named = gateway->find("data_dir");
    if (named == gateway->end() || !named->is_string()) continue;
    std::error_code path_ec;
    const fs::path theirs = fs::weakly_canonical(fs::absolute(named->get<std::string>(), path_ec), path_ec);
    if (path_ec || theirs != ours) continue;
    const fs::path target = to.dir / *name;
    if (fs::exists(fs::symlink_status(target, path_ec))) continue;
    // A rename where both lie on one file system; else a durable copy, and the original goes.
    auto done = file::rename_durably(from.dir / *name, target);
    if (!done) {
      done = file::copy_atomically(from.dir / *name, target);
      if (done) fs::remove(from.dir / *name, path_ec);
    }
    if (!done) {
      BRENVO_LOG_WARN(kRollbackTarget)
          .field("backup", *name)
          .field("error", done.error())
          .msg("config backups: backup of this installation not moved from the working directory");
      continue;
    }
    ++moved;
  }
  if (moved != 0) {
    BRENVO_LOG_INFO(kRollbackTarget)
        .field("moved", moved)
        .field("from", from.dir.string())
        .field("to", to.dir.string())
        .msg("config backups: this installation's backups moved from the working directory beside its configuration");
  }
  return moved;
}

std::expected<RollbackBody, std::string> decode_rollback_body(std::string_view body) {
  if (body.empty()) return RollbackBody{};
  auto decoded = record::decode_json<RollbackBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

ConfigFileLocation config_file_location(const fs::path& config_path) {
  ConfigFileLocation where;
  where.dir = config_path.parent_path();
  if (where.dir.empty()) where.dir = ".";
  const std::string name = config_path.filename().native();
  where.file_name = !name.empty() && text::is_valid_utf8(name) ? name : "config.toml";
  return where;
}

bool is_rollback_name(std::string_view name, std::string_view file_name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  return migrations::is_backup_name(name, file_name);
}

mgmt::Response no_backup_error(std::string_view file_name) {
  return no_backup_reply(fmt::format("no {}.YYYYMMDD-HHmmss-NNN.bak (or legacy {}.bak-*) backup found; write a "
                                     "config change first (each write creates a pre-write backup)",
                                     file_name, file_name));
}

std::optional<std::string> next_backup_entry(fs::directory_iterator& it, std::string_view file_name) {
  std::error_code ec;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec || type != fs::file_type::regular) continue;
    std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name) || !migrations::is_backup_name(name, file_name)) continue;
    it.increment(ec);
    if (ec) it = end;
    return name;
  }
  return std::nullopt;
}

boost::asio::awaitable<mgmt::Response> rollback_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::settings_rollback;
  auto principal = co_await devices::authorize(state, request, auth_jwt::Permission::DeviceWrite, action);
  if (!principal) co_return std::move(principal.error());
  const std::string actor = principal->sub;
  auto body = decode_rollback_body(request.body);
  if (!body) {
    auto reply = co_await devices::refuse(
        state, actor, action, fmt::format("malformed json body: {}", body.error()),
        mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", body.error()), kRollbackBodyAllowed));
    co_return reply;
  }

  auto guard = co_await mgmt::config_write_lock();
  const auto config_path = state->config_path();
  if (!config_path) {
    co_await mgmt::write_audit_record(state, actor, action, true, "failed",
                                          "config file path not configured (with_config_path wiring missing); rollback refused");
    co_return mgmt::internal_error_response("config file path not configured; rollback refused (fail-closed)");
  }
  const ConfigFileLocation where = config_file_location(*config_path);
  std::optional<std::string> named;
  if (body->backup && !text::is_blank(*body->backup)) named = std::string(text::trim(*body->backup));
  if (named && !is_rollback_name(*named, where.file_name)) {
    auto reply = co_await devices::refuse(
        state, actor, action, fmt::format("invalid backup name {}", Excerpt{*named}),
        mgmt::validation_failed_response(
            "backup", fmt::format("invalid backup name {}", Excerpt{*named}),
            fmt::format("backup file name ({}.YYYYMMDD-HHmmss-NNN.bak or legacy {}.bak-*) within the config directory",
                        where.file_name, where.file_name)));
    co_return reply;
  }

  auto joined = co_await async::spawn_blocking(rollback_load_job(*config_path, named),
                                               async::JoinFailure::task(ErrorKind::StorageError, "rollback read"));
  RollbackLoad load;
  if (joined) {
    load = std::move(*joined);
  } else {
    load.outcome = RollbackLoad::Outcome::Unreadable;
    load.name = named.value_or("");
    load.error = joined.error().to_string();
  }
  using Outcome = RollbackLoad::Outcome;
  if (load.outcome == Outcome::NotFound) {
    auto reply = co_await devices::refuse(
        state, actor, action, fmt::format("backup {} not found", Excerpt{load.name}),
        no_backup_reply(fmt::format("backup {} not found in the config directory", Excerpt{load.name})));
    co_return reply;
  }
  if (load.outcome == Outcome::NoBackup) {
    auto reply = co_await devices::refuse(state, actor, action, "no backup file found", no_backup_error(where.file_name));
    co_return reply;
  }
  // A file that is no backup this gateway can read is the caller's choice, refused as such; a read
  // that fails is the gateway's.
  if (load.outcome == Outcome::ReadFailed) {
    co_await mgmt::write_audit_record(state, actor, action, true, "failed",
                                      fmt::format("backup {} unreadable: {}", Quoted{load.name}, load.error));
    co_return mgmt::internal_error_response(fmt::format("backup {} unreadable", Quoted{load.name}));
  }
  if (load.outcome == Outcome::Unreadable || load.outcome == Outcome::NotParseable) {
    const bool unreadable = load.outcome == Outcome::Unreadable;
    auto reply = co_await devices::refuse(
        state, actor, action,
        fmt::format("backup {} {}: {}", Quoted{load.name}, unreadable ? "unreadable" : "not parseable", load.error),
        mgmt::validation_failed_response(
            "backup",
            fmt::format("backup {} {}: {}", Quoted{load.name},
                        unreadable ? "cannot be read" : "is not a configuration this gateway reads", load.error),
            kBackupAllowed));
    co_return reply;
  }

  auto current = state->shared()->config_snapshot();
  // The date of the last scheduled restart is the gateway's record of what it did, not a setting: a
  // backup's older date would let today's restart fire again.
  load.config->ops.last_restart_date = current->ops.last_restart_date;
  // A configuration download put back as a backup carries the redaction mark where secrets were:
  // those keep the stored values, and one with nothing stored to keep refuses the rollback.
  if (auto unkept = keep_redacted_secrets(*load.config, *current)) {
    auto reply = co_await devices::refuse(
        state, actor, action,
        fmt::format("backup {}: {} {} is redacted and has no stored value to keep", Quoted{load.name}, unkept->what,
                    Quoted{unkept->name}),
        mgmt::validation_failed_response(
            unkept->field,
            fmt::format("{} {} carries no secret in backup {} (redacted) and has none stored to keep", unkept->what,
                        Quoted{unkept->name}, Quoted{load.name}),
            "a backup the gateway wrote, or a download whose redacted entries all exist in the configuration in force with "
            "the same broker or endpoint"));
    co_return reply;
  }
  // Whatever a section's own route refuses, a rollback refuses, naming the record and the member:
  // every section's validator judges what the backup changes (a value the configuration in force
  // holds already is in force and not judged again).
  const std::string source = fmt::format("backup {}", Quoted{load.name});
  auto judged = co_await async::spawn_blocking(rollback_sections_job(current, &*load.config),
                                               async::JoinFailure::task(ErrorKind::StorageError, "rollback check"));
  if (!judged) {
    co_await mgmt::write_audit_record(state, actor, action, true, "failed",
                                      fmt::format("{}: check failed: {}", source, judged.error().to_string()));
    co_return mgmt::internal_error_response("the backup could not be checked; nothing was written (fail-closed)");
  }
  if (*judged) {
    auto reply = co_await devices::refuse(state, actor, action,
                                          fmt::format("{}: {}", source, section_problem_text(**judged)),
                                          named_section_reply(**judged, source));
    co_return reply;
  }
  // Nor does a backup that leaves out the point carrying a device's endpoint take the device to
  // the endpoint a point it keeps names.
  if (auto moved = mgmt::connection_move_refusal(*current, *load.config,
                                                 fmt::format("rolling back to backup {}", Quoted{load.name}))) {
    auto reply = co_await devices::refuse(state, actor, action, std::move(*moved));
    co_return reply;
  }
  // Ids and names past their bound, as every other write refuses them.
  if (auto overlong = config::overlong_text(*current, *load.config)) {
    auto reply = co_await devices::refuse(
        state, actor, action, fmt::format("backup {}: {}", Quoted{load.name}, overlong->reason),
        mgmt::validation_failed_response(fmt::format("{}.{}", overlong->section, overlong->member),
                                         fmt::format("{} in backup {}", overlong->reason, Quoted{load.name}),
                                         config::length_allowed(overlong->max_chars)));
    co_return reply;
  }
  // Each section is changed only by whoever may change it through its own routes: the permissions
  // missing for those the backup changes are named together, and nothing is applied.
  std::string denied_sections;
  std::string denied_ids;
  for (const RollbackSection& section : rollback_sections(*current, *load.config)) {
    if (principal->has(section.permission)) continue;
    if (!denied_ids.empty()) {
      denied_sections += ", ";
      denied_ids += ", ";
    }
    denied_sections += section.what;
    text::append_quoted(denied_ids, auth_jwt::permission_id(section.permission));
  }
  if (!denied_ids.empty()) {
    const rbac::AuthRejection denied{rbac::AuthRejection::Kind::Forbidden,
                                     fmt::format("role {} is not granted {}", Quoted{principal->role}, denied_ids)};
    co_await mgmt::write_audit_record(state, actor, action, false, "denied",
                                      fmt::format("{} (backup {} changes {})", denied.to_string(), Quoted{load.name},
                                                  denied_sections));
    co_return rbac::auth_error_response(denied);
  }
  // Never so that nobody can log in or manage accounts any more (the guard of the account routes).
  const config::MgmtAuthSection accounts_now = rollback_accounts(*current);
  const config::MgmtAuthSection accounts_then = rollback_accounts(*load.config);
  if (accounts_now != accounts_then) {
    const bool had_way_in = accounts::count_usable_accounts(accounts_now.users) > 0;
    if (auto refusal = had_way_in ? accounts::lockout_refusal(accounts_now.users, accounts_then.users, false)
                                  : std::nullopt) {
      refusal->detail = fmt::format("rollback to backup {}: {}", Quoted{load.name}, refusal->detail);
      auto reply = co_await devices::refuse(state, actor, action, std::move(*refusal));
      co_return reply;
    }
  }

  // The schedules and data triggers in force: the copy below holds them all, and the plan says which
  // the rollback removes, brings back or leaves as they are.
  const RecordStores stores = record_stores(*state);
  auto listed = co_await async::spawn_blocking(rollback_records_job(stores),
                                               async::JoinFailure::task(ErrorKind::StorageError, "rollback records"));
  if (!listed) {
    co_await mgmt::write_audit_record(state, actor, action, true, "failed",
                                      fmt::format("schedules and data triggers not read: {}", listed.error().to_string()));
    co_return mgmt::internal_error_response(
        "the schedules and data triggers in force could not be read before the rollback; nothing was written (fail-closed)");
  }
  auto records = std::make_shared<const BackupRecords>(std::move(*listed));
  const std::uint64_t next_pass = stores.schedules ? stores.schedules->next_pass() : 0;
  RecordPlan plan = plan_rollback_records(*current, *load.config, *records, load.records,
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(clock::wall_ns(), 0)),
                                          next_pass);

  // The reply promises that the rollback can be undone: the configuration in force is backed up
  // whole first, with its schedules and data triggers, whatever the backup policy, and without that
  // copy nothing is committed.
  auto copied = co_await async::spawn_blocking(rollback_copy_job(*config_path, current, records),
                                               async::JoinFailure::task(ErrorKind::StorageError, "rollback backup"));
  std::expected<ops::BackupCopy, std::string> copy = std::unexpected(std::string());
  if (copied) {
    copy = std::move(*copied);
  } else {
    copy = std::unexpected(copied.error().to_string());
  }
  if (!copy) {
    co_await mgmt::write_audit_record(state, actor, action, true, "failed",
                                          fmt::format("pre-rollback backup failed: {}", copy.error()));
    co_return mgmt::internal_error_response(
        "the configuration in force could not be backed up before the rollback; nothing was written (fail-closed)");
  }
  BRENVO_LOG_INFO(kRollbackTarget)
      .field("backup", copy->path.filename().string())
      .msg("rollback: configuration backed up before the rollback");

  // No token ended since the backup (a password changed, an account disabled) works again: an
  // account the rollback changes gets a new generation, and the reply and the record name them.
  const auto changed_accounts = auth_login::account_changes(*current, *load.config);
  auth_login::carry_generations(*current, *load.config);
  const std::string reason = body->reason ? std::string(text::trim(*body->reason)) : std::string();
  std::string summary = fmt::format("rollback config to backup {}; reason={}", Quoted{load.name}, Quoted{reason});
  nlohmann::json changed_names = nlohmann::json::array();
  for (const auto& change : changed_accounts) changed_names.push_back(change.name);
  if (!changed_accounts.empty()) {
    summary += fmt::format("; accounts changed, their earlier tokens end: {}",
                           auth_login::account_changes_text(changed_accounts));
  }
  if (!plan.changes.replaced_devices.empty()) {
    std::string ids;
    for (const auto& id : plan.changes.replaced_devices) {
      if (!ids.empty()) ids += ", ";
      text::append_quoted(ids, id);
    }
    summary += fmt::format("; devices brought back at another endpoint or protocol, the records made for the ones "
                           "in force go: {}",
                           ids);
  }
  if (!plan.restored.empty()) summary += fmt::format("; records put back: {}", named_records_text(plan.restored));
  if (!plan.left_changed.empty()) {
    summary += fmt::format("; records left as they are, unlike the backup: {}", named_records_text(plan.left_changed));
  }
  // Said as a settings write says it: what is stored now and acts only from the next start.
  const std::vector<std::string> restart = restart_required(*current, *load.config);
  const std::uint32_t keep = load.config->settings.backup_policy.retention_count;
  const bool outlets_changed = load.config->outlets != current->outlets;
  DeviceRecords removed;
  auto committed = co_await mgmt::persist_config_with_records(state, std::move(*load.config), actor, action,
                                                              std::move(summary), std::move(plan.changes), &removed);
  if (!committed) co_return std::move(committed.error());
  state->publish_event(mgmt::ConfigReloaded{*committed});
  // The running outlets follow every commit on their own; the reply waits until they hold this
  // one, as an outlet route's does, so that what it answers is in force.
  if (outlets_changed) co_await state->shared()->follow_outlets();
  // A retention the rollback changes holds at once, as on the policy route; the copy just made is
  // the newest and stays.
  if (keep != 0 && keep != current->settings.backup_policy.retention_count) {
    auto pruned = co_await async::spawn_blocking(rollback_prune_job(*config_path, keep),
                                                 async::JoinFailure::task(ErrorKind::StorageError, "backup prune"));
    if (pruned && *pruned != 0) {
      BRENVO_LOG_INFO(kRollbackTarget)
          .field("pruned", *pruned)
          .field("retention_count", keep)
          .msg("rollback: backups pruned to the retention it put in force");
    }
  }

  nlohmann::json body_out{{"accepted", true},
                          {"config_version", std::to_string(*committed)},
                          {"note", restart.empty() ? kRollbackNote : kRollbackRestartNote},
                          {"restart_required", restart},
                          {"restored_from", load.name}};
  // Only where there are any: a rollback that leaves the accounts alone answers as it always did.
  if (!changed_names.empty()) body_out["accounts_changed"] = std::move(changed_names);
  // The records the commit removed, named as the stores held them (their devices included).
  const std::vector<NamedRecord> gone = removed_named(removed, plan, *records);
  if (!gone.empty()) body_out["records_removed"] = named_records_json(gone);
  if (!plan.restored.empty()) body_out["records_restored"] = named_records_json(plan.restored);
  if (!plan.left_changed.empty()) body_out["records_left_changed"] = named_records_json(plan.left_changed);
  auto reply = mgmt::json_response(200, body_out);
  reply.config_version = *committed;
  co_return reply;
}

}  // namespace brenvo::mgmt::settings
