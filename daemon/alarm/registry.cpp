// The alert registry: one lock around a short list, scanned linearly (the cap bounds every scan).
#include "daemon/alarm/registry.hpp"

#include <algorithm>
#include <utility>

namespace brenvo::alarm {

void AlertRegistry::upsert(std::vector<AlertRecord> records) {
  const std::lock_guard lock(mutex_);
  for (AlertRecord& rec : records) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.record.id == rec.id; });
    if (it == entries_.end()) {
      const bool resolved = rec.state == kStateResolved;
      entries_.push_back(Entry{std::move(rec), resolved});
      continue;
    }
    Entry& stored = *it;
    // An operator's acknowledgement of an occurrence outlives the engine's refreshes of that
    // occurrence: otherwise it would be gone within one poll cycle of being accepted. Everything
    // else the engine sends replaces the record whole (an operator's "resolved" on an alarm that
    // still holds turns back into "open", so an active alarm is never shown as settled).
    const bool same_occurrence = !stored.engine_resolved && stored.record.first_seen_at == rec.first_seen_at;
    const bool refresh_of_acked =
        same_occurrence && rec.state == kStateOpen && stored.record.state == kStateAcking;
    if (refresh_of_acked) rec.state = std::move(stored.record.state);
    // Who acknowledged the occurrence and why stay with it when it clears: the record of an
    // alarm dealt with must still say by whom.
    if (refresh_of_acked || (same_occurrence && rec.state == kStateResolved)) {
      rec.acked_by = std::move(stored.record.acked_by);
      rec.note = std::move(stored.record.note);
    }
    stored.engine_resolved = rec.state == kStateResolved;
    stored.record = std::move(rec);
  }
  if (entries_.size() > kCapacity) {
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kCapacity));
  }
}

std::optional<AlertRecord> AlertRegistry::get(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.record.id == id) return e.record;
  }
  return std::nullopt;
}

std::vector<AlertRecord> AlertRegistry::snapshot() const {
  const std::lock_guard lock(mutex_);
  std::vector<AlertRecord> out;
  out.reserve(entries_.size());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) out.push_back(it->record);
  return out;
}

std::optional<AlertRecord> AlertRegistry::set_state(std::string_view id, std::string_view state,
                                                    std::string_view acked_by,
                                                    std::string_view note) {
  const std::lock_guard lock(mutex_);
  for (Entry& e : entries_) {
    if (e.record.id != id) continue;
    // An alarm the engine cleared is acknowledged as it is: acking it would make it a standing
    // alarm again, with nothing left to clear it.
    if (!(e.engine_resolved && state == kStateAcking)) e.record.state = state;
    e.record.acked_by = acked_by;
    e.record.note = note;
    return e.record;
  }
  return std::nullopt;
}

std::size_t AlertRegistry::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace brenvo::alarm
