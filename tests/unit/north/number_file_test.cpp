// The outlets' batch numbers in their own file: what a reopen finds after stores, after a write
// torn by a power cut, after the numbers outgrew the file's slots, and in a file that is damaged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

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
  // The numbers synced before that write, which are all any run could have given: nothing lower.
  EXPECT_EQ(reopened(path, "a"), 2048u);
  EXPECT_EQ(reopened(path, "b"), 7u);

  // A store after the fallback writes a whole record again, above the whole one.
  {
    NumberFile file(path);
    ASSERT_TRUE(file.store("a", 3072));
  }
  EXPECT_EQ(reopened(path, "a"), 3072u);
  EXPECT_EQ(reopened(path, "b"), 7u);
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
  EXPECT_EQ(file.stored("a"), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "batch_numbers.damaged"));
  EXPECT_TRUE(capture.contains("north runtime: [ERROR] batch number file damaged and set aside"));
  ASSERT_TRUE(file.store("a", 9));
  EXPECT_EQ(reopened(path, "a"), 9u);
}

}  // namespace
}  // namespace brenvo::north
