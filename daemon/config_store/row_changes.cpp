// The row changes between two lists of keyed records.
#include "daemon/config_store/row_changes.hpp"

#include <functional>
#include <string_view>
#include <type_traits>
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

// The very same record (lists of points share most of theirs between versions) is alike without
// being compared field by field.
bool alike(const config::DeviceConfig& a, const config::DeviceConfig& b) { return a == b; }
bool alike(const config::PointConfig& a, const config::PointConfig& b) {
  return config::SharedList<config::PointConfig>::same_record(a, b);
}

// A point list whose keys are known to be each given once, against another version of it: the records
// at both ends it shares with that version are kept in place and alike, so only those between are
// looked up. Keys added there are looked for at the ends by comparing them, not hashing every key.
RowChanges point_changes_between(const config::SharedList<config::PointConfig>& before,
                                 const config::SharedList<config::PointConfig>& after) {
  RowChanges out;
  const auto between = config::SharedList<config::PointConfig>::between(before, after);
  const std::size_t head = between.first_a.index();
  const bool tail = between.last_a != before.end();
  std::unordered_map<PointKey, std::size_t, PointKeyHash> at;
  for (auto x = between.first_a; x != between.last_a; ++x) at.try_emplace(key_of(*x), x.index());
  std::vector<bool> kept(between.last_a.index() - head, false);
  std::unordered_set<PointKey, PointKeyHash> added;
  std::size_t last_kept = 0;
  bool any_kept = false;
  for (auto y = between.first_b; y != between.last_b; ++y) {
    const PointKey key = key_of(*y);
    const auto found = at.find(key);
    if (found == at.end()) {
      if (!added.insert(key).second) return RowChanges::whole_table();
      out.added.push_back(y.index());
      continue;
    }
    const std::size_t i = found->second;
    if (kept[i - head] || !out.added.empty() || (any_kept && i < last_kept)) return RowChanges::whole_table();
    kept[i - head] = true;
    last_kept = i;
    any_kept = true;
    if (!alike(before[i], *y)) out.changed.push_back(y.index());
  }
  // A new row before the kept rows of the tail: the storage order cannot follow.
  if (!added.empty() && tail) return RowChanges::whole_table();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) out.removed.push_back(head + i);
  }
  if (!added.empty()) {
    // A key added that a kept row at either end has: given twice.
    const auto given_twice = [&](const config::PointConfig& p) { return added.contains(key_of(p)); };
    std::unordered_set<std::string_view> devices;
    for (const PointKey& k : added) devices.insert(k.device_id);
    const auto check = [&](auto first, auto last) {
      for (; first != last; ++first) {
        if (devices.contains(first->device_id) && given_twice(*first)) return true;
      }
      return false;
    };
    if (check(after.begin(), between.first_b) || check(between.last_b, after.end())) return RowChanges::whole_table();
  }
  out.unique = true;
  return out;
}

template <class Key, class Hash, class List>
RowChanges row_changes(const List& before, const List& after, bool before_unique) {
  RowChanges out;
  if constexpr (std::is_same_v<List, config::SharedList<config::PointConfig>>) {
    if (before_unique && before.size() != after.size()) return point_changes_between(before, after);
  }
  // Most changes keep every key in its place (a record edited): no lookup needed.
  if (before.size() == after.size()) {
    bool aligned = true;
    for (auto x = before.begin(), y = after.begin(); y != after.end() && aligned; ++x, ++y) {
      aligned = &*x == &*y || key_of(*x) == key_of(*y);
    }
    if (aligned) {
      // A key given twice is still written whole: the table holds one row of it. The same keys in
      // the same places are each given once when those of `before` were.
      std::unordered_set<Key, Hash> keys;
      if (!before_unique) keys.reserve(after.size());
      std::size_t i = 0;
      for (auto x = before.begin(), y = after.begin(); y != after.end(); ++x, ++y, ++i) {
        if (!before_unique && !keys.insert(key_of(*y)).second) return RowChanges::whole_table();
        if (!alike(*x, *y)) out.changed.push_back(i);
      }
      out.unique = true;
      return out;
    }
  }
  std::unordered_map<Key, std::size_t, Hash> at;
  at.reserve(before.size());
  std::vector<const typename List::value_type*> was;
  was.reserve(before.size());
  for (const auto& record : before) {
    if (!at.try_emplace(key_of(record), was.size()).second) return RowChanges::whole_table();
    was.push_back(&record);
  }
  std::vector<bool> kept(before.size(), false);
  std::unordered_set<Key, Hash> added;
  std::size_t last_kept = 0;
  bool any_kept = false;
  std::size_t j = 0;
  for (auto y = after.begin(); y != after.end(); ++y, ++j) {
    const Key key = key_of(*y);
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
    if (!alike(*was[i], *y)) out.changed.push_back(j);
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!kept[i]) out.removed.push_back(i);
  }
  out.unique = true;
  return out;
}

}  // namespace

RowChanges device_row_changes(const std::vector<config::DeviceConfig>& before,
                              const std::vector<config::DeviceConfig>& after, bool before_unique) {
  return row_changes<std::string_view, std::hash<std::string_view>>(before, after, before_unique);
}

RowChanges point_row_changes(const config::SharedList<config::PointConfig>& before,
                             const config::SharedList<config::PointConfig>& after, bool before_unique) {
  return row_changes<PointKey, PointKeyHash>(before, after, before_unique);
}

}  // namespace brenvo::config_store
