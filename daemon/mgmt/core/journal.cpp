// The operations journal and its process-wide registry keyed by management state.
#include "daemon/mgmt/core/journal.hpp"

#include <array>

#include "daemon/common/time/clock.hpp"

namespace brenvo::mgmt {

namespace {
// Keeps the operator actions of each management state in memory: journal_for finds or makes the
// journal of a state, append names, numbers and stamps an action, and the snapshots hand out
// copies. The registry and each journal lock separately, so an append never waits for a lookup.
constexpr std::array<std::string_view, 38> kActionNames = {
    "restart", "collectors_pause", "collectors_resume", "logs_read",
    "device_create", "device_update", "device_delete",
    "point_create", "point_update", "point_delete", "point_import",
    "settings_rollback", "device_test",
    "forwarder_create", "forwarder_update", "forwarder_delete", "forwarder_test",
    "alarm_rules_write", "alarm_rule_update", "alarm_rule_delete", "alarm_ack",
    "rule_create", "rule_update", "rule_delete",
    "settings_write", "stop", "auth.bootstrap",
    "account_create", "account_update", "account_delete",
    "role_create", "role_update", "role_delete",
    "backup_policy_write", "autostart_write", "update_apply",
    "system_backup", "system_restore"};
}  // namespace

// The enumerator's value is the index, so the table must keep the enum's order: logs_read is 3 and
// finds the fourth name.
std::string_view ops_action_name(OpsAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

void OpsJournal::append(std::string_view actor, OpsAction action, bool authorized, std::string_view outcome,
                        std::string_view detail) {
  // Built before the lock, so the strings are copied outside it; two appends at once may be stored
  // in another order than their seq. The first seq is 1, as fetch_add returns the old value.
  OpsActionRecord record{std::string(actor),
                         std::string(ops_action_name(action)),
                         std::string(outcome),
                         std::string(detail),
                         next_seq_.fetch_add(1) + 1,
                         static_cast<std::uint64_t>(clock::wall_ns()),
                         authorized};
  std::lock_guard lock(actions_mutex_);
  if (actions_.size() >= kCapacity) actions_.pop_front();
  actions_.push_back(std::move(record));
}

std::vector<OpsActionRecord> OpsJournal::actions_snapshot() const {
  std::lock_guard lock(actions_mutex_);
  return {actions_.begin(), actions_.end()};
}

std::vector<OpsEventRecord> OpsJournal::events_snapshot() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

namespace {
struct Entry {
  std::weak_ptr<mgmt::MgmtState> state;
  const mgmt::MgmtState* identity;
  std::shared_ptr<mgmt::OpsJournal> journal;
};
std::mutex g_registry_mutex;
std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}
}  // namespace

std::shared_ptr<mgmt::OpsJournal> journal_for(const std::shared_ptr<mgmt::MgmtState>& state) {
  std::lock_guard lock(g_registry_mutex);
  auto& entries = registry();
  // Must run before the search: a new state can get the address of a destroyed one and would
  // otherwise inherit its journal. A null state counts as expired too, so it gets a fresh journal
  // on each call.
  std::erase_if(entries, [](const Entry& e) { return e.state.expired(); });
  for (const auto& e : entries) {
    if (e.identity == state.get()) return e.journal;
  }
  auto journal = std::make_shared<mgmt::OpsJournal>();
  entries.push_back({state, state.get(), journal});
  return journal;
}

}  // namespace brenvo::mgmt
