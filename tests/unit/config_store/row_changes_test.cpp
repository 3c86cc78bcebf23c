// The rows a save writes when the points it replaces are known to hold each key once: found between
// the ends the two versions share, the same rows as when every key is looked up.
#include "daemon/config_store/row_changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brenvo::config_store {
namespace {

// `id` has been moved from by the time the address is set, so the address is copied from
// `p.point_id`.
config::PointConfig point(std::string device, std::string id) {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = std::move(id);
  p.protocol = "modbus-tcp";
  p.address = p.point_id;
  return p;
}

TEST(RowChanges, PointsBetweenSharedEndsGiveTheRowsOfEveryKeyLookedUp) {
  using Points = config::SharedList<config::PointConfig>;
  constexpr std::size_t kRun = Points::kRun;
  const auto at = [](const Points& l, std::size_t i) { return l.begin() + static_cast<std::ptrdiff_t>(i); };
  // Each entry is a name for the trace and an edit of the list. The key `d9`, `1` is new, because
  // id 1 belongs to `d0`. The entry with `l.size() - 1` repeats the last point's key only while
  // that index is from 360 to 399, where the device is `d9`.
  const std::vector<std::pair<std::string, std::function<void(Points&)>>> changes = {
      {"added last", [](Points& l) { l.push_back(point("d9", "1")); }},
      {"added last, its key one of the head", [](Points& l) { l.push_back(point("d0", "0")); }},
      {"added last, its key one of the run before", [&](Points& l) { l.push_back(point("d9", std::to_string(l.size() - 1))); }},
      {"added in the middle", [&](Points& l) { l.insert(at(l, kRun + 5), point("d9", "1")); }},
      {"removed in the middle", [&](Points& l) { l.erase(at(l, kRun + 5)); }},
      {"removed first", [&](Points& l) { l.erase(at(l, 0)); }},
      {"removed last", [](Points& l) { l.pop_back(); }},
      {"a device's points removed",
       [](Points& l) { erase_if(l, [](const config::PointConfig& p) { return p.device_id == "d3"; }); }},
      {"removed and one changed beside it",
       [&](Points& l) {
         l.erase(at(l, kRun + 5));
         // After the erase this index holds the point that followed the removed one, so the two
         // changes touch.
         l[kRun + 5].unit = "bar";
       }},
      {"removed, and added last", [&](Points& l) {
         l.erase(at(l, 10));
         l.push_back(point("d9", "1"));
       }},
      {"removed, and its key added last", [&](Points& l) {
         // A copy, since the element is gone after the erase.
         const config::PointConfig gone = l[10];
         l.erase(at(l, 10));
         l.push_back(gone);
       }},
      {"added last twice", [](Points& l) {
         l.push_back(point("d9", "1"));
         l.push_back(point("d9", "1"));
       }},
  };
  std::vector<config::PointConfig> records;
  // The id is the index, so each key occurs once, as the `true` call below requires. Forty points
  // in a row share a device: index 125 gives `d3`.
  for (std::size_t i = 0; i < 3 * kRun + 7; ++i) records.push_back(point("d" + std::to_string(i / 40), std::to_string(i)));
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const Points before{records};
    // Starts as a copy of `before`, so everything the edit leaves alone is equal in both.
    Points after = before;
    change(after);
    // With `false` every key is looked up, which gives the expected rows; with `true` the search
    // is limited to what lies between the shared ends.
    const RowChanges looked_up = point_row_changes(before, after, false);
    const RowChanges between = point_row_changes(before, after, true);
    EXPECT_EQ(between.whole, looked_up.whole);
    // When both results have `whole` set, the row lists are not compared.
    if (looked_up.whole) continue;
    EXPECT_EQ(between.removed, looked_up.removed);
    EXPECT_EQ(between.changed, looked_up.changed);
    EXPECT_EQ(between.added, looked_up.added);
    EXPECT_TRUE(between.unique);
  }
}

}  // namespace
}  // namespace brenvo::config_store
