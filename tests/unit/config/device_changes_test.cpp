// Points shared between configurations until one changes them, and the devices a change touches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/config/device_changes.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config {
namespace {

// Leaves unit unset, so that the edits below which write a unit really make a record differ.
PointConfig point(std::string device, std::string id) {
  PointConfig p;
  p.device_id = std::move(device);
  p.point_id = std::move(id);
  p.protocol = "modbus-tcp";
  // Read from p.point_id because id has already been moved from.
  p.address = p.point_id;
  return p;
}

DeviceConfig device(std::string id) {
  DeviceConfig d;
  d.device_id = std::move(id);
  return d;
}

// Gives "device/point" texts in list order, so a comparison catches a wrong order as well as a
// wrong member. Taking the list by const reference keeps the loop to read-only access.
std::vector<std::string> ids_of(const SharedList<PointConfig>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(p.device_id + "/" + p.point_id);
  return out;
}

// A copy reads the same records without copying them; whatever changes a copy (every kind of
// change the routes make) leaves the original and its other copies as they were.
TEST(SharedList, ACopyChangedLeavesTheOriginalAsItWas) {
  using Change = std::function<void(SharedList<PointConfig>&)>;
  // Each change gets a fresh copy that still shares its records, and must alter the contents,
  // since the copy is then expected to differ from the original. In the case "found while shared"
  // the iterator is taken from the shared records, so erase has to find the same position again in
  // the copy's own ones.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"push_back", [](auto& l) { l.push_back(point("d2", "p9")); }},
      {"element", [](auto& l) { l[1].unit = "bar"; }},
      {"iterator", [](auto& l) {
         // The loop hands out writable references, so the list needs records of its own before the
         // first write.
         for (auto& p : l) p.unit = "bar";
       }},
      {"erase at", [](auto& l) { l.erase(l.begin() + 1); }},
      {"erase at, found while shared", [](auto& l) { l.erase(std::as_const(l).begin() + 1); }},
      {"erase range", [](auto& l) { l.erase(std::as_const(l).begin(), std::as_const(l).begin() + 2); }},
      {"insert", [](auto& l) { l.insert(std::as_const(l).begin(), point("d0", "p0")); }},
      {"erase_if", [](auto& l) { erase_if(l, [](const PointConfig& p) { return p.device_id == "d1"; }); }},
      {"clear", [](auto& l) { l.clear(); }},
      {"assigned", [](auto& l) { l = std::vector<PointConfig>{point("d9", "p9")}; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const SharedList<PointConfig> original{point("d1", "p1"), point("d1", "p2"), point("d2", "p1")};
    // A second sharer, to show that changing copy does not part the lists that still share.
    const SharedList<PointConfig> other = original;
    SharedList<PointConfig> copy = original;
    EXPECT_TRUE(copy.shares(original));
    // The same address proves that nothing was copied. std::as_const matters: the plain operator[]
    // returns a writable reference and would have to separate the shared records first.
    EXPECT_EQ(&std::as_const(copy)[1], &original[1]);
    change(copy);
    EXPECT_FALSE(copy.shares(original));
    EXPECT_NE(copy, original);
    EXPECT_EQ(ids_of(original), (std::vector<std::string>{"d1/p1", "d1/p2", "d2/p1"}));
    EXPECT_TRUE(original[1].unit == std::nullopt);
    EXPECT_TRUE(other.shares(original));
  }

  // A list nobody shares is changed in place; erase_if that removes nothing copies nothing.
  SharedList<PointConfig> alone{point("d1", "p1")};
  // The address is kept to show that the write below happens in place when nobody else holds the
  // records.
  const PointConfig* const at = &std::as_const(alone)[0];
  alone[0].unit = "bar";
  EXPECT_EQ(&std::as_const(alone)[0], at);
  // Makes the list shared again, so that a needless copy by the erase_if below would show up in
  // shares().
  const SharedList<PointConfig> kept = alone;
  EXPECT_EQ(erase_if(alone, [](const PointConfig& p) { return p.device_id == "none"; }), 0u);
  EXPECT_TRUE(alone.shares(kept));
  // Alike without being shared.
  const SharedList<PointConfig> same{alone.to_vector()};
  EXPECT_FALSE(same.shares(alone));
  EXPECT_EQ(same, alone);
}

// Lists of many runs: every kind of change, at run boundaries and across them, gives the records a
// vector would hold, leaves a copy taken before it as it was, and copies only what it touches.
TEST(SharedList, ChangesAcrossRunsReadAsAVectorAndLeaveCopiesAlone) {
  // Positions are given in multiples of kRun, so the cases keep hitting run boundaries if its
  // value changes. The cases with fixed devices need enough records: d4 is complete only from 100
  // records on, which takes a kRun of at least 31.
  constexpr std::size_t kRun = SharedList<PointConfig>::kRun;
  using Change = std::function<void(SharedList<PointConfig>&, std::vector<PointConfig>&)>;
  // Finds a position through const access, so that looking it up does not itself separate a shared
  // list; vat does the same for the plain vector.
  const auto at = [](auto& list, std::size_t i) { return std::as_const(list).begin() + static_cast<std::ptrdiff_t>(i); };
  const auto vat = [](auto& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
  const std::vector<std::pair<std::string, Change>> changes = {
      {"element at a run's start",
       [](auto& l, auto& v) { l[kRun].unit = v[kRun].unit = "bar"; }},
      {"element at a run's end", [](auto& l, auto& v) { l[kRun - 1].unit = v[kRun - 1].unit = "bar"; }},
      {"push_back", [](auto& l, auto& v) { l.push_back(point("z", "1")), v.push_back(point("z", "1")); }},
      {"insert at the front", [&](auto& l, auto& v) { l.insert(at(l, 0), point("z", "1")), v.insert(vat(v, 0), point("z", "1")); }},
      {"insert at a run boundary",
       [&](auto& l, auto& v) { l.insert(at(l, kRun), point("z", "1")), v.insert(vat(v, kRun), point("z", "1")); }},
      {"insert until a run splits",
       [&](auto& l, auto& v) {
         // All inserts go to index 5, which piles more than two runs' worth of records onto one
         // spot. The iterator is made anew each time, as an insert may invalidate the old one.
         for (std::size_t n = 0; n < 2 * kRun + 3; ++n) {
           l.insert(at(l, 5), point("z", std::to_string(n)));
           v.insert(vat(v, 5), point("z", std::to_string(n)));
         }
       }},
      {"erase one", [&](auto& l, auto& v) { l.erase(at(l, kRun + 1)), v.erase(vat(v, kRun + 1)); }},
      {"erase a range across three runs",
       [&](auto& l, auto& v) {
         // Removes exactly 2 * kRun records: the second half of the first run, the whole second
         // run and the first half of the third.
         l.erase(at(l, kRun / 2), at(l, 2 * kRun + kRun / 2));
         v.erase(vat(v, kRun / 2), vat(v, 2 * kRun + kRun / 2));
       }},
      {"erase a whole run", [&](auto& l, auto& v) { l.erase(at(l, kRun), at(l, 2 * kRun)), v.erase(vat(v, kRun), vat(v, 2 * kRun)); }},
      {"erase everything", [&](auto& l, auto& v) { l.erase(at(l, 0), at(l, l.size())), v.clear(); }},
      {"pop_back", [](auto& l, auto& v) { l.pop_back(), v.pop_back(); }},
      {"erase_if in some runs",
       [](auto& l, auto& v) {
         // With 20 records to a device these are separate stretches, d3 at 60 to 79 and d7 from
         // 140, with untouched records between them.
         const auto odd_device = [](const PointConfig& p) { return p.device_id == "d3" || p.device_id == "d7"; };
         EXPECT_EQ(erase_if(l, odd_device), std::erase_if(v, odd_device));
       }},
      {"edit_if in some runs",
       [](auto& l, auto& v) {
         const auto of_d4 = [](const PointConfig& p) { return p.device_id == "d4"; };
         // Records 80 to 99 have i / 20 equal to 4, hence 20 edits; edit_if returns how many
         // records it changed.
         EXPECT_EQ(l.edit_if(of_d4, [](PointConfig& p) { p.unit = "bar"; }), 20u);
         for (auto& p : v) {
           if (of_d4(p)) p.unit = "bar";
         }
       }},
      {"iterated and changed whole", [](auto& l, auto& v) {
         for (auto& p : l) p.unit = "bar";
         for (auto& p : v) p.unit = "bar";
       }},
  };
  std::vector<PointConfig> records;
  // The length is no multiple of kRun, so the end is tried with a partly filled run. The index
  // serves as point id, which makes each record unique and any misplaced one visible.
  for (std::size_t i = 0; i < 3 * kRun + 7; ++i) records.push_back(point("d" + std::to_string(i / 20), std::to_string(i)));
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const SharedList<PointConfig> original{records};
    SharedList<PointConfig> copy = original;
    std::vector<PointConfig> expected = records;
    change(copy, expected);
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(std::as_const(copy).to_vector(), expected);
    EXPECT_EQ(original, records);
    // After "erase everything" there is no last record, and calling back() on an empty vector is
    // undefined.
    if (!expected.empty()) {
      EXPECT_EQ(copy.back(), expected.back());
      EXPECT_EQ(*copy.rbegin(), expected.back());
      // Runs may differ in length after inserts and erases, yet the distance between iterators
      // must still count records.
      EXPECT_EQ(std::as_const(copy).end() - std::as_const(copy).begin(), static_cast<std::ptrdiff_t>(expected.size()));
    }
    // Alike at both ends, between them what the change touched.
    const auto between = SharedList<PointConfig>::between(original, copy);
    // between gives each list its own middle stretch, as an insert or erase makes them differ in
    // length. The form of std::equal with four iterators also fails if the two heads are not
    // equally long.
    EXPECT_TRUE(std::equal(original.begin(), between.first_a, std::as_const(copy).begin(), between.first_b));
    EXPECT_TRUE(std::equal(between.last_a, original.end(), between.last_b, std::as_const(copy).end()));
  }

  // One record changed: only its run is copied, every other record is the very same one.
  const SharedList<PointConfig> original{records};
  SharedList<PointConfig> copy = original;
  copy[kRun + 3].unit = "bar";
  std::size_t same = 0;
  // Adds 1 for each index where both lists hold the very same object, compared by address and not
  // by value.
  for (std::size_t i = 0; i < original.size(); ++i) same += &original[i] == &std::as_const(copy)[i];
  EXPECT_EQ(same, original.size() - kRun);
  const auto between = SharedList<PointConfig>::between(original, copy);
  // The whole run was copied, but the stretch is narrowed by value to the one changed record, the
  // half-open range from kRun + 3 to kRun + 4.
  EXPECT_EQ(between.first_a.index(), kRun + 3);
  EXPECT_EQ(between.last_b.index(), kRun + 4);
  // size() is the first index out of range, and at() reports it by throwing.
  EXPECT_THROW((void)original.at(original.size()), std::out_of_range);
}

TEST(TouchedDevices, EachDeviceWhoseRecordOrPointsDifferAndNoOther) {
  GatewayConfig base;
  base.devices = {device("d1"), device("d2"), device("d3")};
  // The points of d1 and d2 are interleaved, and d4 has a point but no device record; the cases
  // below rely on both.
  base.points = {point("d1", "p1"), point("d2", "p1"), point("d1", "p2"), point("d4", "p1")};
  using Edit = std::function<void(GatewayConfig&)>;
  const std::vector<std::tuple<std::string, Edit, DeviceIds>> cases = {
      {"nothing", [](GatewayConfig&) {}, {}},
      {"a setting and an outlet",
       [](GatewayConfig& c) {
         // Settings and outlets belong to no device, so the expected set is empty.
         c.ops.scheduled_restart_at = "03:00";
         c.outlets.emplace_back();
       },
       {}},
      {"a device's poll interval", [](GatewayConfig& c) { c.devices[1].poll_interval_ms = 500; }, {"d2"}},
      {"a point changed in place", [](GatewayConfig& c) { c.points[2].unit = "bar"; }, {"d1"}},
      {"a point added", [](GatewayConfig& c) { c.points.push_back(point("d3", "p1")); }, {"d3"}},
      {"a point removed", [](GatewayConfig& c) { c.points.erase(c.points.begin() + 1); }, {"d2"}},
      {"a device's points in another order",
       [](GatewayConfig& c) {
         // Puts d1/p2 before d1/p1. The order within one device counts as a change to it, while
         // d2's single point stays where it was.
         std::swap(c.points[0], c.points[2]);
       },
       {"d1"}},
      {"points of two devices swapped in place, each device's order kept",
       [](GatewayConfig& c) {
         // The list becomes d1/p1, d1/p2, d2/p1, d4/p1: each device still sees its own points in
         // the same order, so none is touched.
         std::swap(c.points[1], c.points[2]);
       },
       {}},
      {"a device removed with its points",
       [](GatewayConfig& c) {
         // d1 is then missing from the new configuration altogether, so it can be found only by
         // looking at the old one too.
         c.devices.erase(c.devices.begin());
         erase_if(c.points, [](const PointConfig& p) { return p.device_id == "d1"; });
       },
       {"d1"}},
      {"a record made for a device of points alone", [](GatewayConfig& c) { c.devices.push_back(device("d4")); },
       {"d4"}},
      {"records in another order", [](GatewayConfig& c) { std::swap(c.devices[0], c.devices[2]); }, {}},
  };
  for (const auto& [name, edit, touched] : cases) {
    SCOPED_TRACE(name);
    GatewayConfig next = base;
    edit(next);
    EXPECT_EQ(touched_devices(base, next), touched);
    // The result must not depend on direction: a device added one way is a device removed the
    // other way.
    EXPECT_EQ(touched_devices(next, base), touched);
  }
}

TEST(TouchedDevices, DevicesOnlyKeepsTheirRecordsAndPointsInOrder) {
  GatewayConfig c;
  c.devices = {device("d1"), device("d2"), device("d3")};
  c.points = {point("d1", "p1"), point("d2", "p1"), point("d3", "p1"), point("d1", "p2")};
  c.ops.scheduled_restart_at = "03:00";
  const GatewayConfig cut = devices_only(c, {"d1", "d3"});
  // An ASSERT, because the next lines index into the list and must not run if it is shorter.
  ASSERT_EQ(cut.devices.size(), 2u);
  EXPECT_EQ(cut.devices[0].device_id, "d1");
  EXPECT_EQ(cut.devices[1].device_id, "d3");
  // The points are filtered, not grouped by device: d1/p2 still comes after d3/p1, as in c.
  EXPECT_EQ(ids_of(cut.points), (std::vector<std::string>{"d1/p1", "d3/p1", "d1/p2"}));
  // Only devices and points are carried over here; the restart time set above is back at its empty
  // default.
  EXPECT_EQ(cut.ops.scheduled_restart_at, "");
}

}  // namespace
}  // namespace brenvo::config
