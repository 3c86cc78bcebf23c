// The in-memory operations journal: the newest 1024 operator actions of one management state,
// kept for the operations routes; nothing is persisted.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt {

// The action of a management record, recorded by name.
enum class OpsAction : std::uint8_t {
  restart, collectors_pause, collectors_resume, logs_read,
  device_create, device_update, device_delete,
  point_create, point_update, point_delete, point_import,
  settings_rollback, device_test,
  forwarder_create, forwarder_update, forwarder_delete, forwarder_test,
  alarm_rules_write, alarm_rule_update, alarm_rule_delete, alarm_ack,
  rule_create, rule_update, rule_delete,
  settings_write, stop, auth_bootstrap,
  account_create, account_update, account_delete,
  role_create, role_update, role_delete,
  backup_policy_write, autostart_write, update_apply,
  system_backup, system_restore,
};
// "restart", …, "auth.bootstrap", …
std::string_view ops_action_name(OpsAction action);

struct OpsActionRecord {
  std::string actor;
  std::string action;
  std::string outcome;
  std::string detail;
  std::uint64_t seq = 0;
  std::uint64_t ts_ns = 0;
  bool authorized = false;
};

struct OpsEventRecord {
  MgmtEvent event;
  std::uint64_t ts_ms = 0;
  std::uint64_t seq = 0;
};

class OpsJournal {
public:
  static constexpr std::size_t kCapacity = 1024;

  void append(std::string_view actor, OpsAction action, bool authorized, std::string_view outcome,
              std::string_view detail);
  std::vector<OpsActionRecord> actions_snapshot() const;
  std::vector<OpsEventRecord> events_snapshot() const;

private:
  std::atomic<std::uint64_t> next_seq_{0};
  mutable std::mutex actions_mutex_;
  std::deque<OpsActionRecord> actions_;
  mutable std::mutex events_mutex_;
  std::vector<OpsEventRecord> events_;
};

// The journal of that state, made on first use; entries of states that are gone are dropped.
std::shared_ptr<mgmt::OpsJournal> journal_for(const std::shared_ptr<mgmt::MgmtState>& state);

}  // namespace brenvo::mgmt
