// The history writer's cache room for a group's new pages: taken at once for a backlog, given back
// only after a whole epoch of smaller groups.
#include <cstddef>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/telemetry_store/group_room.hpp"

namespace brenvo::telemetry_store {
namespace {

// 1 KiB a row, at most 100 KiB, epochs of 4 groups.
GroupRoom room() { return GroupRoom(1024, 100, 4); }

TEST(GroupRoom, ABacklogTakesItsRoomAtOnceAndGivesItBackOnlyAfterAWholeEpochOfSmallGroups) {
  auto r = room();
  EXPECT_EQ(r.note(10), 10);
  EXPECT_EQ(r.note(60), 60) << "a larger group grows the room before it is written";
  // The rest of this epoch and all of the next keep the backlog's room...
  for (int i = 0; i < 2 + 3; ++i) EXPECT_EQ(r.note(5), 60) << "group " << i;
  // ...the next epoch's last small group ends it.
  EXPECT_EQ(r.note(5), 5);
  EXPECT_EQ(r.note(5), 5);
}

TEST(GroupRoom, AWriterAlternatingBacklogAndSmallGroupsKeepsItsRoom) {
  auto r = room();
  for (int epoch = 0; epoch < 5; ++epoch) {
    EXPECT_EQ(r.note(80), 80) << "epoch " << epoch;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.note(2), 80) << "epoch " << epoch << ", group " << i;
  }
}

TEST(GroupRoom, TheRoomStopsAtItsBoundWhateverAGroupHolds) {
  for (std::size_t rows : {std::size_t{100}, std::size_t{101}, std::size_t{1} << 40,
                           std::numeric_limits<std::size_t>::max()}) {
    auto r = room();
    EXPECT_EQ(r.note(rows), 100) << rows << " rows";
  }
}

}  // namespace
}  // namespace brenvo::telemetry_store
