// The process's one list of raised alerts: fed by the alarm engine each cycle, read and
// acknowledged by operators. Memory only; at most 500 records, oldest first out.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/alarm/alert.hpp"

namespace brenvo::alarm {

class AlertRegistry {
public:
  static constexpr std::size_t kCapacity = 500;

  // Records from the alarm engine, in emission order. A record whose id is stored takes its
  // place; a new id is appended; then the oldest records go while more than kCapacity remain.
  // An engine refresh ("open") of an occurrence an operator acknowledged (same id and
  // first_seen_at, state "acking") keeps the state "acking", acked_by and note; the engine's
  // "resolved" of an occurrence keeps its acked_by and note.
  void upsert(std::vector<AlertRecord> records);

  std::optional<AlertRecord> get(std::string_view id) const;

  // Copies of every record, newest first.
  std::vector<AlertRecord> snapshot() const;

  // An operator's change: state, acked_by and note replaced, every other field kept; an "acking"
  // of an alarm the engine resolved keeps it "resolved" (who acknowledged it and why are kept).
  // None when the id is not stored.
  std::optional<AlertRecord> set_state(std::string_view id, std::string_view state,
                                       std::string_view acked_by, std::string_view note);

  std::size_t size() const;

private:
  struct Entry {
    AlertRecord record;
    // The engine itself resolved this occurrence: its next "open" for the id is a new one, even
    // within the same millisecond.
    bool engine_resolved = false;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // order of first insertion
};

}  // namespace brenvo::alarm
