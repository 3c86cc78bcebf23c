// Tests of backup naming, recognition, ordering, counting and pruning on temporary directories.
#include "daemon/migrations/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "daemon/logging/capture.hpp"

namespace brenvo::migrations {
namespace {

namespace fs = std::filesystem;

// 2024-01-02 03:04:05 at UTC+08:00.
constexpr std::int64_t kStampSecs = 1'704'135'845;
// Nanoseconds in a second; the manual clock is set in nanoseconds while the stamps here are in
// seconds.
constexpr std::int64_t kSec = 1'000'000'000;

// Gives each test a directory of its own, removed afterwards, so counters and listings start from
// nothing.
class BackupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/brenvo-backup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The flag has to be cleared before the removal: Linux refuses to unlink an immutable file,
    // and `remove_all` would throw.
    for (const fs::path& p : immutable_) set_immutable(p, false);
    fs::remove_all(dir_);
  }

  void touch(std::string_view name) { std::ofstream(dir_ / name) << "x"; }

  // Sets or clears only the immutable bit and leaves the file's other flags as they were read.
  // Returns false when the file cannot be opened, the file system lacks such flags or the process
  // lacks the privilege.
  static bool set_immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Skipped when reading the flags failed, since writing then would wipe the flags that were
    // never read.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  std::vector<std::string> names_left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  // Files a test made immutable, for `TearDown` to release.
  std::vector<fs::path> immutable_;
};

TEST_F(BackupTest, NextNameFollowsTheClockAtUtcPlus8AndTheHighestCounter) {
  // The 999 ms are cut off, not rounded: the names still carry second 05.
  clock::ManualClock clock(kStampSecs * kSec + 999'000'000);
  touch("config.toml.20240102-030405-000.bak");
  touch("config.toml.20240102-030405-001.bak");
  touch("config.toml.20240102-030405-07.bak");   // not three digits: no counter
  touch("config.toml.20240102-030405-0x5.bak");  // not digits
  touch("other.toml.20240102-030405-009.bak");
  // Only 000 and 001 count for this file and second, so the next counter is 002; the 009 belongs
  // to another file.
  EXPECT_EQ(next_backup_path(dir_, "config.toml", clock).value(),
            dir_ / "config.toml.20240102-030405-002.bak");

  // Leaves a gap at 002 to 004. The next name is one above the highest counter, 006, and the gap
  // is not filled.
  touch("config.toml.20240102-030405-005.bak");
  EXPECT_EQ(next_backup_path(dir_, "config.toml", clock).value(),
            dir_ / "config.toml.20240102-030405-006.bak");

  // Counters belong to one second, so the next second starts again at 000.
  clock.advance_ns(kSec);
  EXPECT_EQ(next_backup_path(dir_, "config.toml", clock).value(),
            dir_ / "config.toml.20240102-030406-000.bak");

  // 2024-01-01T19:30:00Z reads as the next day's 03:30 at UTC+08:00.
  clock.set_ns(1'704'137'400 * kSec);
  EXPECT_EQ(next_backup_path(dir_, "config.toml", clock).value(),
            dir_ / "config.toml.20240102-033000-000.bak");

  // Second 0 reads as 08:00 at UTC+08:00. The directory does not exist, which counts as holding no
  // backups and is not an error.
  clock::ManualClock epoch(0);
  EXPECT_EQ(next_backup_path(dir_ / "missing", "c", epoch).value(),
            dir_ / "missing" / "c.19700101-080000-000.bak");
}

// A clock set before 1970 names its backup after the epoch, so the copy is listed, counted and
// pruned like every other backup.
TEST_F(BackupTest, AClockBeforeTheEpochNamesTheEpoch) {
  const fs::path config = dir_ / "config.toml";
  std::uint32_t counter = 0;
  // Covers a nanosecond before the epoch, whole seconds, just over a day and the smallest value
  // the type can hold, where careless arithmetic would overflow.
  for (std::int64_t ns : {std::int64_t{-1}, -5 * kSec, -86'400 * kSec - 1, std::numeric_limits<std::int64_t>::min()}) {
    clock::ManualClock before(ns);
    auto path = next_backup_path(dir_, "config.toml", before);
    ASSERT_TRUE(path) << ns;
    // Each round creates its file, so the four clocks, all mapped to the same second, receive
    // counters 000 to 003.
    EXPECT_EQ(path->filename(), fmt::format("config.toml.19700101-080000-{:03}.bak", counter++));
    touch(path->filename().string());
  }
  auto listed = list_backup_files(dir_, "config.toml");
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // The key is the stamp in milliseconds plus the counter; the epoch adds 0, which leaves the bare
  // counters 0 to 3.
  EXPECT_EQ(listed, (std::vector<BackupFile>{{"config.toml.19700101-080000-000.bak", 0},
                                             {"config.toml.19700101-080000-001.bak", 1},
                                             {"config.toml.19700101-080000-002.bak", 2},
                                             {"config.toml.19700101-080000-003.bak", 3}}));
  EXPECT_EQ(count_backups(config), 4u);
  // With equal stamps the counter decides the age, so the highest one, 003, is the backup that
  // stays.
  EXPECT_EQ(prune_backups(config, 1), 3u);
  EXPECT_EQ(names_left(), std::vector<std::string>{"config.toml.19700101-080000-003.bak"});
}

TEST_F(BackupTest, NextNameSkipsTakenNamesAndFailsWhenAllAreTaken) {
  clock::ManualClock clock(kStampSecs * kSec);
  // Counter 1000 and above are written with all their digits; they are not counted when listed,
  // so only the existence check moves past them.
  touch("f.20240102-030405-999.bak");
  // Listing sees 999 as the highest counter, so the search starts at 1000. With 1000 to 2000 all
  // taken it gives up with an error and does not go on to 2001.
  for (int n = 1000; n <= 2000; ++n) touch(fmt::format("f.20240102-030405-{}.bak", n));
  auto r = next_backup_path(dir_, "f", clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::StorageError);

  // Opening a single hole shows that the search tries the names one after another and stops at the
  // first free one.
  fs::remove(dir_ / "f.20240102-030405-1500.bak");
  EXPECT_EQ(next_backup_path(dir_, "f", clock).value(), dir_ / "f.20240102-030405-1500.bak");
}

TEST_F(BackupTest, RecognisesBothFormsAndNothingElse) {
  // Two forms count: a stamp with an optional three-digit counter, and ".bak-" followed by some
  // text. 20240229 is valid in a leap year, and second 60 is accepted.
  for (std::string_view name :
       {"config.toml.20240102-030405-007.bak", "config.toml.20240102-030405.bak",
        "config.toml.bak-manual-17", "config.toml.bak-x", "config.toml.20240229-235960-000.bak",
        "config.toml.19700101-080000-000.bak"}) {
    EXPECT_TRUE(is_backup_name(name, "config.toml")) << name;
  }
  // These fail on one detail each, among them month 13, day 0, hour 24, minute 60, second 61, a
  // counter of two or four digits, a temporary-file ending or different letter case. 1970-01-01
  // 07:59:59 at UTC+08:00 lies one second before the epoch.
  for (std::string_view name :
       {"config.toml.bak-", "config.toml.20241302-030405-000.bak",
        "config.toml.20240102-030405-07.bak", "config.toml.20240102-030405-000.bak.tmp-1",
        "config.toml.bak-1.tmp", "config.toml", "other.toml.20240102-030405-000.bak",
        "config.toml.20240100-030405-000.bak", "config.toml.20240102-240405-000.bak",
        "config.toml.20240102-036005-000.bak", "config.toml.20240102-030461-000.bak",
        "config.toml.19700101-075959-000.bak", "config.toml.20240102-030405-1000.bak",
        "Config.toml.20240102-030405-000.bak", "config.toml.bak", "config.toml..bak"}) {
    EXPECT_FALSE(is_backup_name(name, "config.toml")) << name;
  }
}

TEST_F(BackupTest, SortKeysAndOrder) {
  // Names whose time cannot be told get the largest key and so sort as the newest, which makes
  // them the last to be pruned.
  constexpr std::uint64_t kMax = kUnknownBackupTime;
  const std::uint64_t stamp_ms = static_cast<std::uint64_t>(kStampSecs) * 1000;
  struct Case {
    std::string_view name;
    std::uint64_t key;
  };
  // A stamp gives milliseconds plus counter. "bak-25-3" gives 25 * 1000 + 3 = 25003, and
  // "bak-7-1000" gives 7999 because the second number is capped at 999. After "manual-" or
  // "periodic-" the number is used as it stands. 18446744073709551 * 1000 + 615 is exactly the
  // largest 64-bit value, so it equals the unknown key without overflowing.
  for (const Case& c : std::initializer_list<Case>{
           {"config.toml.20240102-030405-007.bak", stamp_ms + 7},
           {"config.toml.20240102-030405.bak", stamp_ms},
           {"config.toml.20240131-030405-000.bak", stamp_ms + 29ull * 86'400'000},
           {"config.toml.bak-25-3", 25'003},
           {"config.toml.bak-25", 25'000},
           {"config.toml.bak-25-", 25'000},
           {"config.toml.bak-manual-17", 17},
           {"config.toml.bak-periodic-17", 17},
           {"config.toml.bak-manual-", kMax},
           {"config.toml.bak-7-1000", 7'999},
           {"config.toml.bak-x", kMax},
           {"config.toml.bak-99999999999999999999", kMax},
           {"config.toml.bak-18446744073709552", kMax},  // times 1000 saturates
           {"config.toml.bak-18446744073709551-615", kMax},
           {"config.toml.bak-1.tmp", kMax},
           {"unrelated", kMax},
       }) {
    EXPECT_EQ(backup_sort_key(c.name, "config.toml"), c.key) << c.name;
  }
  const auto cmp = [](std::string_view a, std::string_view b) {
    return compare_backup_names(a, b, "config.toml");
  };
  EXPECT_EQ(cmp("config.toml.20240102-030405-003.bak", "config.toml.20240102-030405-007.bak"),
            std::weak_ordering::less);
  EXPECT_EQ(cmp("config.toml.20240102-030406-000.bak", "config.toml.20240102-030405-007.bak"),
            std::weak_ordering::greater);
  // Both keys are 17, and the comparison leaves them equivalent instead of falling back to the
  // names.
  EXPECT_EQ(cmp("config.toml.bak-manual-17", "config.toml.bak-periodic-17"),
            std::weak_ordering::equivalent);
}

TEST_F(BackupTest, ListsOnlyRegularFilesThatAreBackups) {
  touch("config.toml");
  touch("config.toml.20240102-030405-000.bak");
  touch("config.toml.bak-manual-5");
  touch("config.toml.20240102-030405-001.bak.tmp");
  fs::create_directory(dir_ / "config.toml.20240102-030405-002.bak");
  // Links are followed: this one leads to a regular file and is listed under its own name and
  // stamp, while the dangling one below is left out.
  fs::create_symlink(dir_ / "config.toml", dir_ / "config.toml.20240102-030405-003.bak");
  fs::create_symlink(dir_ / "gone", dir_ / "config.toml.20240102-030405-004.bak");
  touch("config.toml.bak-\xff");  // not UTF-8

  auto files = list_backup_files(dir_, "config.toml");
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name < b.name; });
  const std::uint64_t stamp_ms = static_cast<std::uint64_t>(kStampSecs) * 1000;
  // The directory with a valid backup name, the temporary file, the name that is not UTF-8 and the
  // config itself are all absent.
  EXPECT_EQ(files, (std::vector<BackupFile>{{"config.toml.20240102-030405-000.bak", stamp_ms},
                                            {"config.toml.20240102-030405-003.bak", stamp_ms + 3},
                                            {"config.toml.bak-manual-5", 5}}));
  EXPECT_EQ(count_backups(dir_ / "config.toml"), 3u);
  // A missing directory counts as empty.
  EXPECT_EQ(count_backups(dir_ / "nowhere" / "config.toml"), 0u);
}

TEST_F(BackupTest, PruneRemovesTheOldestDownToTheRetention) {
  std::vector<std::string> names;
  // Seconds 10 to 30 of one minute, so the first of these 21 is the oldest stamped backup.
  for (int i = 0; i < 21; ++i) names.push_back(fmt::format("config.toml.20240102-0304{:02}-000.bak", 10 + i));
  names.push_back("config.toml.bak-manual-17");    // oldest of all (key 17)
  names.push_back("config.toml.bak-periodic-17");  // same key: ordered by name after it
  names.push_back("config.toml.bak-x");            // unknown time: newest
  for (const auto& n : names) touch(n);
  touch("config.toml");
  const fs::path config = dir_ / "config.toml";

  // A retention of 0 turns pruning off; it does not mean that no backup is kept.
  EXPECT_EQ(prune_backups(config, 0), 0u);
  EXPECT_EQ(count_backups(config), 24u);
  // 24 backups less 21 makes three to remove: the two with key 17 and then the oldest stamped one,
  // 030410.
  EXPECT_EQ(prune_backups(config, 21), 3u);
  const auto left = names_left();
  // 21 backups and the config file itself, which pruning must leave in place.
  EXPECT_EQ(left.size(), 22u);
  for (std::string_view gone : {"config.toml.bak-manual-17", "config.toml.bak-periodic-17",
                                "config.toml.20240102-030410-000.bak"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  }
  EXPECT_EQ(std::count(left.begin(), left.end(), "config.toml.bak-x"), 1);
  EXPECT_EQ(prune_backups(config, 30), 0u);
  EXPECT_EQ(prune_backups(dir_ / "nowhere" / "config.toml", 1), 0u);
}

// A backup taken on request to roll back to is named apart, shares the counter of its second and
// is neither counted nor removed by the retention of the automatic ones.
TEST_F(BackupTest, ABackupTakenOnRequestIsKeptApartFromTheRetention) {
  clock::ManualClock clock(kStampSecs * kSec);
  touch("config.toml.20240102-030405-000.bak");
  const auto manual = next_backup_path(dir_, "config.toml", clock, true);
  ASSERT_TRUE(manual);
  EXPECT_EQ(*manual, dir_ / "config.toml.20240102-030405-001.manual.bak");
  touch(manual->filename().string());
  // The counter moves past the manual 001, so no two backups of one second share a number,
  // whichever kind they are.
  EXPECT_EQ(next_backup_path(dir_, "config.toml", clock).value(), dir_ / "config.toml.20240102-030405-002.bak");
  // What marks a manual backup is ".manual" after a full stamp and counter. "bak-manual-5" belongs
  // to the automatic ones despite its wording, and ".manual.bak" without a stamp is no backup at
  // all.
  for (const auto& [name, backup, by_hand] : {std::tuple{"config.toml.20240102-030405-001.manual.bak", true, true},
                                             std::tuple{"config.toml.20240102-030405-000.bak", true, false},
                                             std::tuple{"config.toml.bak-manual-5", true, false},
                                             std::tuple{"config.toml.manual.bak", false, false}}) {
    EXPECT_EQ(is_backup_name(name, "config.toml"), backup) << name;
    EXPECT_EQ(is_manual_backup_name(name, "config.toml"), by_hand) << name;
  }
  EXPECT_EQ(backup_sort_key(manual->filename().string(), "config.toml"), static_cast<std::uint64_t>(kStampSecs * 1000 + 1));

  touch("config.toml.20240102-030406-000.bak");
  // Two automatic backups exist, so a retention of 1 removes the one at second 05. The manual one
  // from that same second stays and takes up no place.
  EXPECT_EQ(prune_backups(dir_ / "config.toml", 1), 1u);
  EXPECT_EQ(names_left(), (std::vector<std::string>{"config.toml.20240102-030405-001.manual.bak",
                                                    "config.toml.20240102-030406-000.bak"}));
}

TEST_F(BackupTest, BackupThatCannotBeRemovedIsLoggedAndSkipped) {
  for (int i = 0; i < 4; ++i) touch(fmt::format("c.20240102-03040{}-000.bak", i));
  const fs::path stuck = dir_ / "c.20240102-030400-000.bak";
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "file system without the immutable flag";
  // Registered at once, so that `TearDown` clears the flag even if an assertion below ends the
  // test early.
  immutable_.push_back(stuck);

  logging::ScopedCapture capture;
  // Four backups with a retention of 2 make the two oldest due. The failed one is not made up for
  // by removing a newer one, and the result counts only real removals.
  EXPECT_EQ(prune_backups(dir_ / "c", 2), 1u);  // the oldest stays; the next one goes
  const auto records = capture.records();
  // Asserted, not merely expected, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "daemon::migrations");
  EXPECT_EQ(records[0].message, "backup retention: failed to remove oldest backup; skipped");
  EXPECT_EQ(records[0].text("file"), "c.20240102-030400-000.bak");
  EXPECT_TRUE(records[0].text("error").has_value());
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(dir_ / "c.20240102-030401-000.bak"));
  // One more than the retention remains, since the stuck file still counts as a backup.
  EXPECT_EQ(count_backups(dir_ / "c"), 3u);
}

}  // namespace
}  // namespace brenvo::migrations
