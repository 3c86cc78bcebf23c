// Configuration-write pipelines: the store's save and the audit append are blocking SQLite work
// and run on the blocking pool, under the asynchronous write lock that keeps commits in order; an
// accepted change and its audit record commit in one transaction.
#include "daemon/mgmt/core/pipeline.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/device_changes.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/config_store/write_lock.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/device_records.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::mgmt {

namespace {

// The audit record of an accepted change, written in the save's own transaction: a change whose
// record cannot be written is not made. Its journal entry follows once the save has committed.
struct AcceptedRecord {
  std::shared_ptr<brenvo::audit::AuditLog> log;  // none: no audit log bound
  std::string actor;
  OpsAction action;
  std::string summary;
  std::uint64_t version = 0;  // the version the change will have
  // The devices the change removes: their schedules and data triggers go in the same transaction.
  std::vector<std::string> removed_devices;
  RecordStores stores;
  // Records it puts back, and devices whose records go although it keeps them (a rollback's).
  RecordChanges changes;

  // "{summary}[; removed with device(s) …]; config_version={version}".
  std::string detail(const DeviceRecords& removed) const {
    const std::string note = removal_note(removed_devices, removed);
    return note.empty() ? fmt::format("{}; config_version={}", summary, version)
                        : fmt::format("{}; {}; config_version={}", summary, note, version);
  }
};

// What a save committed: the records it removed with their devices and the record's detail.
struct Saved {
  DeviceRecords removed;
  std::string detail;
};

// The outcome of a refusal of permission.
constexpr std::string_view kDenied = "denied";

// Built outside the coroutines: g++ 12 mishandles lambdas with init-captures made inside one.
std::function<Result<Saved>()> save_job(std::shared_ptr<config_store::ConfigStore> store,
                                        std::shared_ptr<const config::GatewayConfig> config, AcceptedRecord record) {
  return [store = std::move(store), config = std::move(config), record = std::move(record)]() -> Result<Saved> {
    Saved saved;
    auto within = [&record, &saved](sqlite::Connection& conn) -> Result<void> {
      auto removed = remove_records_within(conn, record.removed_devices);
      if (!removed) return std::unexpected(removed.error());
      if (auto put = restore_records_within(conn, record.changes); !put) return std::unexpected(put.error());
      saved.removed = std::move(*removed);
      saved.detail = record.detail(saved.removed);
      if (!record.log) return {};
      auto appended = record.log->append_within(conn, record.actor, brenvo::audit::AuditEventType::config_change,
                                                "accepted",
                                                fmt::format("{}: {}", ops_action_name(record.action), saved.detail));
      if (!appended) {
        return std::unexpected(DaemonError::storage(
            fmt::format("the audit record of the change cannot be written: {}", appended.error().to_string())));
      }
      return {};
    };
    if (auto r = store->save(config, within); !r) return std::unexpected(r.error());
    // Stores the commit could not reach (kept in memory, another file) remove them now; the
    // trigger store forgets their firing state either way.
    const DeviceRecords followed = record.changes.empty()
                                       ? settle_removed_records(record.stores, record.removed_devices)
                                       : settle_restored_records(record.stores, record.removed_devices, record.changes);
    if (!followed.empty()) {
      DeviceRecords all = saved.removed;
      all.merge(followed);
      if (!(all == saved.removed)) {
        saved.removed = std::move(all);
        saved.detail = record.detail(saved.removed);
      }
    }
    return saved;
  };
}

std::function<DeviceRecords()> settle_job(RecordStores stores, std::vector<std::string> devices, RecordChanges changes) {
  return [stores = std::move(stores), devices = std::move(devices), changes = std::move(changes)] {
    return changes.empty() ? settle_removed_records(stores, devices) : settle_restored_records(stores, devices, changes);
  };
}

// The save's outcome: what it committed, or the store's error text.
boost::asio::awaitable<std::expected<Saved, std::string>> save_off_thread(
    std::shared_ptr<config_store::ConfigStore> store, std::shared_ptr<const config::GatewayConfig> config,
    AcceptedRecord record) {
  auto saved = co_await async::spawn_blocking(save_job(std::move(store), std::move(config), std::move(record)),
                                              async::JoinFailure::task(ErrorKind::StorageError, "config save"));
  if (!saved) co_return std::unexpected(saved.error().to_string());
  if (!*saved) co_return std::unexpected(saved->error().to_string());
  co_return std::move(**saved);
}

// The devices a change touches, and the configuration before and after it cut down to them. Where
// a device is reached, where its secrets go and whether it is gone depend on its own record and
// points alone, so those checks look at these, and a change costs the devices it changes rather
// than the whole plant.
struct TouchedDevices {
  config::DeviceIds ids;
  config::GatewayConfig before;
  config::GatewayConfig after;
};

TouchedDevices touched_by(const config::GatewayConfig& before, const config::GatewayConfig& after) {
  TouchedDevices touched{config::touched_devices(before, after), {}, {}};
  touched.before = config::devices_only(before, touched.ids);
  touched.after = config::devices_only(after, touched.ids);
  return touched;
}

// The record of an accepted change: the version it will have, under the write lock the caller
// holds (versions are handed out in commit order), and the devices it removes.
AcceptedRecord accepted_record(const std::shared_ptr<MgmtState>& state, const std::string& actor, OpsAction action,
                               std::string summary, const TouchedDevices& touched, RecordChanges changes = {}) {
  const std::uint64_t version = state->shared()->config_handle()->config_version() + 1;
  std::vector<std::string> devices = removed_devices(touched.before, touched.after);
  for (std::string& replaced : changes.replaced_devices) {
    if (std::find(devices.begin(), devices.end(), replaced) == devices.end()) devices.push_back(std::move(replaced));
  }
  changes.replaced_devices.clear();
  return {state->shared()->audit_log(), actor, action, std::move(summary), version, std::move(devices),
          record_stores(*state), std::move(changes)};
}

// Stored secrets keep the target they were given for through every change: the change's record
// names each device whose target it changes and what became of its secrets. Settled on the touched
// devices, whose bindings then go to the change itself (in order: the cut keeps it).
void settle_secrets(TouchedDevices& touched, config::GatewayConfig& next, std::string& summary) {
  if (touched.ids.empty()) return;
  for (const std::string& note : southbound::settle_secret_bindings(touched.before, touched.after)) {
    summary += "; ";
    summary += note;
  }
  auto settled = touched.after.devices.begin();
  for (auto& device : next.devices) {
    if (settled == touched.after.devices.end()) break;
    if (touched.ids.contains(device.device_id)) device.secret_binding = (settled++)->secret_binding;
  }
}

// An account of the configuration is counted under its own name, however many callers without
// one are refused meanwhile.
RefusalBursts::Standing standing_of(const MgmtState& state, std::string_view actor) {
  const auto config = state.shared()->config_snapshot();
  if (config && config->mgmt_auth) {
    for (const auto& user : config->mgmt_auth->users) {
      if (user.name == actor) return RefusalBursts::Standing::account;
    }
  }
  return RefusalBursts::Standing::other;
}

// An id or a name the change makes longer than its bound: refused with the member of the record
// that holds it (the member a request body names it by), recorded as a bad request.
boost::asio::awaitable<std::optional<Response>> refuse_overlong(const std::shared_ptr<MgmtState>& state,
                                                                const config::GatewayConfig& next,
                                                                const std::string& actor, OpsAction action) {
  auto overlong = config::overlong_text(*state->shared()->config_snapshot(), next);
  if (!overlong) co_return std::nullopt;
  co_await write_audit_record(state, actor, action, true, "bad_request", overlong->reason);
  co_return validation_failed_response(overlong->member, overlong->reason, config::length_allowed(overlong->max_chars));
}

// What a section's own validator refuses in the change, whatever route made it.
boost::asio::awaitable<std::optional<Response>> refuse_by_section(const std::shared_ptr<MgmtState>& state,
                                                                  const config::GatewayConfig& next,
                                                                  const std::string& actor, OpsAction action) {
  const SectionCheck check = state->section_check();
  if (check == nullptr) co_return std::nullopt;
  auto problem = co_await check(state->shared()->config_snapshot(), next);
  if (!problem) co_return std::nullopt;
  co_await write_audit_record(state, actor, action, true, "bad_request", problem->detail);
  co_return named_section_reply(*problem);
}

}  // namespace

std::function<Result<void>()> kept_audit_job(std::shared_ptr<brenvo::audit::AuditLog> log, std::string actor,
                                             brenvo::audit::AuditEventType kind, std::string outcome,
                                             std::string detail) {
  return [log = std::move(log), actor = std::move(actor), kind, outcome = std::move(outcome),
          detail = std::move(detail)]() -> Result<void> {
    auto appended = log->append_or_hold(actor, kind, outcome, detail, kRequestRecordWait);
    if (!appended) return std::unexpected(appended.error());
    return {};
  };
}

boost::asio::awaitable<async::AsyncMutex::Guard> config_write_lock() { return config_store::config_write_lock(); }

std::optional<Refusal> connection_move_refusal(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                               std::string_view edit, std::optional<std::string_view> device_id) {
  const auto move = device_id ? southbound::unnamed_connection_move(before, after, *device_id)
                              : southbound::unnamed_connection_move(before, after);
  if (!move) return std::nullopt;
  const std::string from = config::shown_endpoint(move->protocol, move->from);
  const std::string to = config::shown_endpoint(move->protocol, move->to);
  return Refusal{fmt::format("{} would move device {} to another endpoint", edit, Excerpt{move->device_id}),
                 validation_failed_response(
                     "endpoint",
                     fmt::format("{} would move device {} from {} to {}, which a point of it names: a device is read "
                                 "and written at one endpoint",
                                 edit, text::Quoted{move->device_id}, text::Quoted{from}, text::Quoted{to}),
                     "give the device its endpoint first (or empty the endpoint of the point naming another)")};
}

boost::asio::awaitable<std::expected<std::uint64_t, Response>> persist_config_and_reply(
    std::shared_ptr<MgmtState> state, config::GatewayConfig next, std::string actor, OpsAction action,
    std::string summary) {
  RecordChanges none;
  auto committed = co_await persist_config_with_records(std::move(state), std::move(next), std::move(actor), action,
                                                        std::move(summary), std::move(none), nullptr);
  co_return committed;
}

boost::asio::awaitable<std::expected<std::uint64_t, Response>> persist_config_with_records(
    std::shared_ptr<MgmtState> state, config::GatewayConfig next, std::string actor, OpsAction action,
    std::string summary, RecordChanges changes, DeviceRecords* removed_records) {
  if (const auto ahead = state->ahead_of_config_write()) ahead(*state);
  auto overlong = co_await refuse_overlong(state, next, actor, action);
  if (overlong) co_return std::unexpected(std::move(*overlong));
  TouchedDevices touched = touched_by(*state->shared()->config_snapshot(), next);
  // Whatever route made the change: each refuses such a move in its own words first.
  if (auto refused = connection_move_refusal(touched.before, touched.after, "this change")) {
    co_await mgmt::write_audit_record(state, actor, action, true, "bad_request", std::move(refused->detail));
    co_return std::unexpected(std::move(refused->reply));
  }
  auto section = co_await refuse_by_section(state, next, actor, action);
  if (section) co_return std::unexpected(std::move(*section));
  if (const auto before = state->before_config_write()) co_await before(state, action);
  auth_login::settle_generations(*state->shared()->config_snapshot(), next);
  settle_secrets(touched, next, summary);
  auto record = accepted_record(state, actor, action, summary, touched, std::move(changes));
  auto config = std::make_shared<const config::GatewayConfig>(std::move(next));
  auto store = state->shared()->config_store();
  const bool stored = store != nullptr;  // the record goes with the save, when there is one
  std::string detail;
  if (stored) {
    auto saved = co_await save_off_thread(std::move(store), config, record);
    if (!saved) {
      co_await mgmt::write_audit_record(state, actor, action, true, "failed",
                                            fmt::format("{}: SQLite save failed: {}", summary, saved.error()));
      co_return std::unexpected(internal_error_response(fmt::format("config save failed: {}", saved.error())));
    }
    detail = std::move(saved->detail);
    if (removed_records != nullptr) *removed_records = std::move(saved->removed);
  }
  const auto version = state->shared()->config_handle()->replace(config);
  if (stored) {
    mgmt::journal_for(state)->append(record.actor, action, true, "accepted", detail);
  } else {
    record.version = version;
    auto removed = co_await async::spawn_blocking(settle_job(record.stores, record.removed_devices, record.changes),
                                                  async::JoinFailure::task(ErrorKind::StorageError, "record removal"));
    if (removed && removed_records != nullptr) *removed_records = *removed;
    co_await mgmt::write_audit_record(state, std::move(actor), action, true, "accepted",
                                      record.detail(removed ? *removed : DeviceRecords{}));
  }
  co_return version;
}

std::string reason_or_default(std::string_view reason) {
  const auto trimmed = text::trim(reason);
  if (trimmed.empty()) return "控制台操作";
  return std::string(trimmed);
}

boost::asio::awaitable<void> write_audit_record(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                mgmt::OpsAction action, bool authorized, std::string outcome,
                                                std::string detail) {
  if (!authorized && outcome == kDenied &&
      !state->refused_writes().record_now(actor, mgmt::ops_action_name(action), RefusalBursts::Clock::now(),
                                          standing_of(*state, actor), detail)) {
    co_return;
  }
  mgmt::journal_for(state)->append(actor, action, authorized, outcome, detail);
  auto log = state->shared()->audit_log();
  if (!log) co_return;
  const auto kind = authorized ? brenvo::audit::AuditEventType::config_change : brenvo::audit::AuditEventType::authz_failed;
  auto job = mgmt::kept_audit_job(std::move(log), std::move(actor), kind, std::move(outcome),
                                  fmt::format("{}: {}", mgmt::ops_action_name(action), detail));
  auto appended = co_await async::spawn_blocking(std::move(job),
                                                 async::JoinFailure::task(ErrorKind::StorageError, "audit append"));
  if (appended && *appended) co_return;
  const std::string error = appended ? appended->error().to_string() : appended.error().to_string();
  BRENVO_LOG_WARN("daemon::mgmt::writeapi").field("error", error).msg("writeapi: persistent audit record failed");
}

boost::asio::awaitable<mgmt::Response> persist_and_reply(std::shared_ptr<mgmt::MgmtState> state,
                                                         config::GatewayConfig next, std::string actor,
                                                         mgmt::OpsAction action, std::string summary,
                                                         std::string device_id,
                                                         std::optional<std::string> point_id) {
  auto store = state->shared()->config_store();
  if (!store) {
    co_await write_audit_record(state, actor, action, true, "failed",
                                "config store not configured (with_config_store wiring missing); write refused");
    co_return mgmt::internal_error_response("config store not configured; write refused (fail-closed)");
  }
  if (const auto ahead = state->ahead_of_config_write()) ahead(*state);
  auto overlong = co_await refuse_overlong(state, next, actor, action);
  if (overlong) co_return std::move(*overlong);
  TouchedDevices touched = touched_by(*state->shared()->config_snapshot(), next);
  if (auto refused = connection_move_refusal(touched.before, touched.after, "this change")) {
    co_await write_audit_record(state, actor, action, true, "bad_request", std::move(refused->detail));
    co_return std::move(refused->reply);
  }
  auto section = co_await refuse_by_section(state, next, actor, action);
  if (section) co_return std::move(*section);
  if (const auto before = state->before_config_write()) co_await before(state, action);
  settle_secrets(touched, next, summary);
  auto record = accepted_record(state, actor, action, summary, touched);
  auto config = std::make_shared<const config::GatewayConfig>(std::move(next));
  auto saved = co_await mgmt::save_off_thread(std::move(store), config, record);
  if (!saved) {
    co_await write_audit_record(state, actor, action, true, "failed",
                                fmt::format("{}: save failed: {}", summary, saved.error()));
    co_return mgmt::internal_error_response(fmt::format("config save failed: {}", saved.error()));
  }
  const auto version = state->shared()->config_handle()->replace(config);
  state->publish_event(mgmt::DeviceChanged{device_id});
  mgmt::journal_for(state)->append(record.actor, action, true, "accepted", saved->detail);
  nlohmann::ordered_json reply{{"accepted", true}, {"config_version", std::to_string(version)}, {"device_id", device_id}};
  if (point_id) reply["point_id"] = *point_id;
  mgmt::Response response;
  response.status = 200;
  response.headers.emplace_back("content-type", "application/json");
  response.body = json::dump(reply);
  response.config_version = version;
  co_return response;
}

}  // namespace brenvo::mgmt
