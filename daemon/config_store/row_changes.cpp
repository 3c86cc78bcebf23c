// The row changes between two lists of keyed records.
#include "daemon/config_store/row_changes.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace brenvo::config_store {
namespace {

struct PointKey {
  std::string_view device_id;
  std::string_view point_id;
  bool operator==(const PointKey&) const = default;
};

struct PointKeyHash {
  std::size_t operator()(const PointKey& k) const {
    const std::size_t a = std::hash<std::string_view>{}(k.device_id);
    return a ^ (std::hash<std::string_view>{}(k.point_id) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

std::string_view key_of(const config::DeviceConfig& d) { return d.device_id; }
PointKey key_of(const config::PointConfig& p) { return {p.device_id, p.point_id}; }

template <class Record, class Key, class Hash>
RowChanges row_changes(std::span<const Record> before, std::span<const Record> after) {
  RowChanges out;
  // Most changes keep every key in its place (a record edited): no lookup needed.
  if (before.size() == after.size()) {
    bool aligned = true;
    for (std::size_t i = 0; i < after.size() && aligned; ++i) aligned = key_of(before[i]) == key_of(after[i]);
    if (aligned) {
      // A key given twice is still written whole: the table holds one row of it.
      std::unordered_set<Key, Hash> keys;
      keys.reserve(after.size());
      for (std::size_t i = 0; i < after.size(); ++i) {
        if (!keys.insert(key_of(after[i])).second) return RowChanges::whole_table();
        if (!(before[i] == after[i])) out.changed.push_back(i);
      }
      return out;
    }
  }
  std::unordered_map<Key, std::size_t, Hash> at;
  at.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!at.try_emplace(key_of(before[i]), i).second) return RowChanges::whole_table();
  }
  std::vector<bool> kept(before.size(), false);
  std::unordered_set<Key, Hash> added;
  std::size_t last_kept = 0;
  bool any_kept = false;
  for (std::size_t j = 0; j < after.size(); ++j) {
    const Key key = key_of(after[j]);
    const auto found = at.find(key);
    if (found == at.end()) {
      if (!added.insert(key).second) return RowChanges::whole_table();
      out.added.push_back(j);
      continue;
    }
    const std::size_t i = found->second;
    // Given twice, kept out of order, or after a new row: the storage order cannot follow.
    if (kept[i] || !out.added.empty() || (any_kept && i < last_kept)) return RowChanges::whole_table();
    kept[i] = true;
    last_kept = i;
    any_kept = true;
    if (!(before[i] == after[j])) out.changed.push_back(j);
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!kept[i]) out.removed.push_back(i);
  }
  return out;
}

}  // namespace

RowChanges device_row_changes(std::span<const config::DeviceConfig> before,
                              std::span<const config::DeviceConfig> after) {
  return row_changes<config::DeviceConfig, std::string_view, std::hash<std::string_view>>(before, after);
}

RowChanges point_row_changes(std::span<const config::PointConfig> before,
                             std::span<const config::PointConfig> after) {
  return row_changes<config::PointConfig, PointKey, PointKeyHash>(before, after);
}

}  // namespace brenvo::config_store
