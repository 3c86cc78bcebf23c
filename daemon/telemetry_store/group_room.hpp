// The history writer's page-cache room for the new pages of a group of rows, following the
// largest group of the recent past rather than of the whole run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace brenvo::telemetry_store {

// One backlog (a start-up, a stall of the disk) takes the full room; once the writer keeps up
// again its groups are a cycle's rows, and a room kept for the backlog would hold up to 8 MiB of
// pages for the rest of the run. So the room is that of the largest group of the epoch under way
// and of the one before it: it grows at once, and shrinks only after a whole epoch of smaller
// groups, so a writer alternating between backlogs and lulls keeps it.
class GroupRoom {
public:
  GroupRoom(std::int64_t bytes_per_row, std::int64_t max_kib, std::size_t epoch_groups)
      : bytes_per_row_(bytes_per_row), max_kib_(max_kib), epoch_groups_(std::max<std::size_t>(epoch_groups, 1)) {}

  // Notes a group of `rows` rows; the room in KiB for the groups from now on.
  std::int64_t note(std::size_t rows) {
    const auto capped = static_cast<std::int64_t>(std::min<std::size_t>(rows, kRowsCap));
    current_ = std::max(current_, std::min(max_kib_, capped * bytes_per_row_ / 1024));
    if (++groups_ == epoch_groups_) {
      previous_ = current_;
      current_ = 0;
      groups_ = 0;
    }
    return kib();
  }

  std::int64_t kib() const { return std::max(previous_, current_); }

private:
  // Keeps the product below the range of the counter whatever a group holds.
  static constexpr std::size_t kRowsCap = std::size_t{1} << 32;

  std::int64_t bytes_per_row_;
  std::int64_t max_kib_;
  std::size_t epoch_groups_;
  std::size_t groups_ = 0;
  std::int64_t previous_ = 0;  // the largest room of the last whole epoch
  std::int64_t current_ = 0;   // the largest room of the epoch under way
};

}  // namespace brenvo::telemetry_store
