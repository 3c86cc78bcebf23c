// The outlets' batch numbers in their own file: what a reopen finds after stores, after a write
// torn by a power cut, after the numbers outgrew the file's slots, and in a file that is damaged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/logging/capture.hpp"
#include "daemon/north/number_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::north {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a start after the process ended finds.
std::optional<std::uint64_t> reopened(const fs::path& path, std::string_view outlet) {
  NumberFile again(path);
  EXPECT_TRUE(again.load());
  return again.stored(outlet);
}

TEST(NumberFile, AWriteTornByAPowerCutFallsBackToTheLastSyncedNumbersNeverBelow) {
  test::TempDir dir;
  const fs::path path = dir / NumberFile::kFileName;
  {
    NumberFile file(path);
    ASSERT_TRUE(file.load());
    EXPECT_EQ(file.stored("a"), std::nullopt) << "no file yet";
    ASSERT_TRUE(file.store("a", 1024));
    ASSERT_TRUE(file.store("b", 7));
    ASSERT_TRUE(file.store("a", 2048));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 2 * NumberFile::kSlotBytes);
  EXPECT_EQ(reopened(path, "a"), 2048u);
  EXPECT_EQ(reopened(path, "b"), 7u);

  // The next write goes to the slot the second-newest was in; cut it off in the middle of that
  // slot's record, as a power cut during the write would.
  const std::string before = file_bytes(path);
  {
    NumberFile file(path);
    ASSERT_TRUE(file.store("a", 4096));
  }
  std::string torn = file_bytes(path);
  ASSERT_EQ(torn.size(), before.size());
  std::size_t changed = 0;
  while (changed < torn.size() && torn[changed] == before[changed]) ++changed;
  ASSERT_LT(changed, torn.size()) << "the store wrote nothing";
  torn.replace(changed + 20, 24, before.substr(changed + 20, 24));
  put_bytes(path, torn);
  // The numbers synced before that write, and the step the torn one may have taken beyond them
  // (a slot damaged later, once in use, looks the same): nothing lower.
  EXPECT_EQ(reopened(path, "a"), 2048u + NumberFile::kMaxStep);
  EXPECT_EQ(reopened(path, "b"), 7u + NumberFile::kMaxStep);

  // A store after the fallback writes whole records again, above the whole one.
  {
    NumberFile file(path);
    ASSERT_TRUE(file.load());
    ASSERT_TRUE(file.store("a", 2048u + NumberFile::kMaxStep + 1));
  }
  EXPECT_EQ(reopened(path, "a"), 2048u + NumberFile::kMaxStep + 1);
  EXPECT_EQ(reopened(path, "b"), 7u + NumberFile::kMaxStep);
}

TEST(NumberFile, NumbersThatOutgrowTheSlotsMoveToALargerFileAndAreAllKept) {
  test::TempDir dir;
  const fs::path path = dir / NumberFile::kFileName;
  const auto name = [](int i) { return fmt::format("{:0>200}", i); };
  {
    NumberFile file(path);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(file.store(name(i), 1000 + static_cast<std::uint64_t>(i)));
  }
  EXPECT_GT(fs::file_size(path), 2 * NumberFile::kSlotBytes);
  NumberFile again(path);
  ASSERT_TRUE(again.load());
  for (int i = 0; i < 60; ++i) EXPECT_EQ(again.stored(name(i)), 1000u + static_cast<std::uint64_t>(i)) << i;
  // A number lowered (a clean stop's last one) is stored as it is.
  ASSERT_TRUE(again.store(name(3), 5));
  EXPECT_EQ(reopened(path, name(3)), 5u);
}

TEST(NumberFile, AFileWithNoWholeSlotIsSetAsideAndToldAbout) {
  test::TempDir dir;
  const fs::path path = dir / NumberFile::kFileName;
  logging::ScopedCapture capture;
  put_bytes(path, std::string(2 * NumberFile::kSlotBytes, 'x'));
  NumberFile file(path);
  ASSERT_TRUE(file.load());
  // brenvo.db knows no outlet here: every one goes on far above nothing, one it never heard of too.
  EXPECT_EQ(file.stored("a"), NumberFile::kLostJump);
  EXPECT_TRUE(fs::exists(dir / "batch_numbers.damaged"));
  EXPECT_TRUE(capture.contains("north runtime: [ERROR] batch number file damaged and set aside"));
  ASSERT_TRUE(file.store("a", NumberFile::kLostJump + 9));
  EXPECT_EQ(reopened(path, "a"), NumberFile::kLostJump + 9);
  EXPECT_EQ(reopened(path, "b"), NumberFile::kLostJump) << "kept in the file made again";
}

// What a start finds when the file was lost or damaged after numbers were given from it: the
// newest number synced is 3072 (the slot written last, slot 0), the one before it 2048 (slot 1),
// while brenvo.db's copy says 1500, behind as it is while brenvo.db refuses writes. No start may go
// on at or below 3072 unless nothing was given beyond what brenvo.db bounds.
TEST(NumberFile, ALostOrDamagedFileNeverLetsANumberBeGivenAgain) {
  constexpr std::uint64_t kGiven = 3072;
  constexpr std::uint64_t kCopy = 1500;
  constexpr std::uint64_t kSlot = NumberFile::kSlotBytes;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    bool kept_in_file;              // brenvo.db went with the file
    std::optional<std::uint64_t> expected;
    std::string told;               // the ERROR line's start; empty: none
    std::string set_aside;          // the name the damaged file is found under; empty: none
  };
  const auto truncate_to = [](std::uint64_t size) {
    return [size](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0); };
  };
  const auto spoil = [](std::uint64_t at) {
    return [at](const fs::path& p) {
      std::string bytes = file_bytes(p);
      bytes[at + 40] = static_cast<char>(bytes[at + 40] ^ 0x5a);
      put_bytes(p, bytes);
    };
  };
  const std::string missing = "north runtime: [ERROR] batch number file missing";
  const std::string aside = "north runtime: [ERROR] batch number file damaged and set aside";
  const std::string in_part = "north runtime: [ERROR] batch number file damaged in part";
  const std::uint64_t lost = kCopy + NumberFile::kLostJump;
  const std::vector<Case> cases{
      {"deleted", [](const fs::path& p) { fs::remove(p); }, true, lost, missing, ""},
      {"never made (numbers kept in brenvo.db alone)", [](const fs::path& p) { fs::remove(p); }, false,
       std::nullopt, "", ""},
      {"truncated to nothing", truncate_to(0), true, lost, aside, "batch_numbers.damaged"},
      {"the older slot cut off", truncate_to(kSlot + 30), true, kGiven + NumberFile::kMaxStep, in_part, ""},
      {"the newest slot damaged", spoil(0), true, 2048 + NumberFile::kMaxStep, in_part, ""},
      {"the older slot damaged", spoil(kSlot), true, kGiven + NumberFile::kMaxStep, in_part, ""},
      {"both slots damaged", [&](const fs::path& p) { spoil(0)(p); spoil(kSlot)(p); }, false, lost, aside,
       "batch_numbers.damaged"},
      {"a directory in its place", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, true, lost,
       aside, "batch_numbers.damaged"},
      {"a FIFO in its place", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       true, lost, aside, "batch_numbers.damaged"},
      {"a dangling link in its place",
       [](const fs::path& p) { fs::remove(p); fs::create_symlink(p.parent_path() / "gone", p); }, true, lost, aside,
       "batch_numbers.damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir / NumberFile::kFileName;
    {
      NumberFile file(path);
      for (const std::uint64_t n : {1024u, 2048u, 3072u}) ASSERT_TRUE(file.store("a", n));
    }
    c.damage(path);
    // An earlier file set aside is evidence too: never replaced.
    put_bytes(dir / "batch_numbers.damaged", "earlier");
    logging::ScopedCapture capture;
    int reads = 0;
    NumberFile file(path, [&]() -> Result<CopiedNumbers> {
      ++reads;
      return CopiedNumbers{c.kept_in_file, {{"a", kCopy}}};
    });
    ASSERT_TRUE(file.load());
    EXPECT_EQ(file.stored("a"), c.expected);
    if (c.told.empty()) {
      EXPECT_FALSE(capture.contains("north runtime: [ERROR]"));
    } else {
      EXPECT_TRUE(capture.contains(c.told));
    }
    EXPECT_EQ(file_bytes(dir / "batch_numbers.damaged"), "earlier");
    if (!c.set_aside.empty()) {
      EXPECT_NE(fs::symlink_status(dir / (c.set_aside + "-2")).type(), fs::file_type::not_found)
          << "set aside beside the earlier one";
    }
    if (c.expected && *c.expected >= NumberFile::kLostJump) {
      EXPECT_EQ(reads, 1) << "brenvo.db's copy read once";
    }

    // The next store makes a whole file again, holding what the start went on from.
    const std::uint64_t next = c.expected.value_or(kCopy) + 1024;
    ASSERT_TRUE(file.store("a", next));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(reopened(path, "a"), next);
  }
}

// Any one slot bounds the numbers: a store that raises a number further than one step above the
// slot synced before writes both, so that damage to the slot written last cannot take it back.
TEST(NumberFile, ARaiseBeyondOneStepSurvivesDamageToEitherSlot) {
  for (const std::uint64_t damaged_at : {std::uint64_t{0}, NumberFile::kSlotBytes}) {
    SCOPED_TRACE(damaged_at);
    test::TempDir dir;
    const fs::path path = dir / NumberFile::kFileName;
    const std::uint64_t raised = 1024 + NumberFile::kLostJump;
    {
      NumberFile file(path);
      ASSERT_TRUE(file.store("a", 1024));
      ASSERT_TRUE(file.store("a", raised));
    }
    std::string bytes = file_bytes(path);
    bytes[damaged_at + 40] = static_cast<char>(bytes[damaged_at + 40] ^ 0x5a);
    put_bytes(path, bytes);
    const auto found = reopened(path, "a");
    ASSERT_TRUE(found.has_value());
    EXPECT_GE(*found, raised);
  }
}

}  // namespace
}  // namespace brenvo::north
