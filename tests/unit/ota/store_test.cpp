// The update directory: atomic writes, slots, meta.json and the boot marker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "daemon/ota/store.hpp"
#include "tests/support/run_io.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::ota {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OtaStoreTest, BootDir) {
  EXPECT_EQ(boot_dir(std::nullopt, "config.toml"), fs::path("./ota"));
  EXPECT_EQ(boot_dir(std::string(), "/etc/b/config.toml"), fs::path("/etc/b/ota"));
  EXPECT_EQ(boot_dir(std::string("/d"), "/etc/b/config.toml"), fs::path("/d/ota"));
}

TEST(OtaStoreTest, AtomicWriteReplacesWholeOrNothing) {
  test::TempDir tmp;
  const fs::path target = tmp / "deep" / "er" / "file.bin";
  ASSERT_TRUE(atomic_write(target, std::string_view("one")).has_value());
  ASSERT_TRUE(atomic_write(target, std::string_view("two!")).has_value());
  EXPECT_EQ(slurp(target), "two!");
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"file.bin"});

  // A directory in the target's place makes the rename fail: the old entry stays, no temp file.
  const fs::path blocked = tmp / "blocked";
  fs::create_directories(blocked / "inside");
  const auto failed = atomic_write(blocked, std::string_view("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::StorageError);
  EXPECT_TRUE(failed.error().message().starts_with(fmt::format(
      "ota atomic write: rename {}.tmp-{} -> {}: ", blocked.string(), ::getpid(), blocked.string())))
      << failed.error().message();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"blocked", "deep"}));
}

TEST(OtaStoreTest, SlotsAndMeta) {
  test::TempDir tmp;
  boost::asio::io_context ctx;
  OtaFileStore store(tmp / "ota");
  const Bytes pkg{0, 1, 2, 255};
  EXPECT_EQ(test::run(ctx, store.read_slot("pending")).value(), std::optional<Bytes>{});
  ASSERT_TRUE(test::run(ctx, store.write_slot("pending", pkg)).has_value());
  EXPECT_EQ(test::run(ctx, store.read_slot("pending")).value(), std::optional<Bytes>(pkg));
  EXPECT_EQ(slurp(tmp / "ota" / "pending.bin"), std::string("\0\1\2\xff", 4));
  ASSERT_TRUE(test::run(ctx, store.delete_slot("pending")).has_value());
  ASSERT_TRUE(test::run(ctx, store.delete_slot("pending")).has_value());
  EXPECT_EQ(test::run(ctx, store.read_slot("staging")).error(),
            DaemonError::storage(
                "ota file store: unknown slot \"staging\" (expected \"current\" or \"pending\")"));
  EXPECT_FALSE(test::run(ctx, store.write_slot("../x", pkg)).has_value());

  EXPECT_EQ(test::run(ctx, store.read_meta()).value(), std::optional<OtaMeta>{});
  EXPECT_EQ(test::run(ctx, pending_version(store)).value(), std::optional<std::string>{});
  const OtaMeta meta{"3", "17", std::string("8")};
  ASSERT_TRUE(test::run(ctx, store.write_meta(meta)).has_value());
  EXPECT_EQ(slurp(tmp / "ota" / "meta.json"),
            R"({"current_version":"3","pending_version":"8","updated_ts_ns":"17"})");
  EXPECT_EQ(test::run(ctx, store.read_meta()).value(), std::optional<OtaMeta>(meta));
  EXPECT_EQ(OtaMeta::to_json({"3", "17", std::nullopt}),
            R"({"current_version":"3","pending_version":null,"updated_ts_ns":"17"})");

  for (const auto& [pending, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"   ", std::nullopt}, {" 8 ", " 8 "}}) {
    OtaMeta with_pending{"3", "17", pending};
    ASSERT_TRUE(test::run(ctx, store.write_meta(with_pending)).has_value());
    EXPECT_EQ(test::run(ctx, pending_version(store)).value(), want);
  }
}

TEST(OtaStoreTest, MetaJsonErrors) {
  const DaemonError current = DaemonError::storage("ota meta field \"current_version\" must be a JSON string");
  const std::vector<std::pair<std::string, DaemonError>> bad = {
      {R"({"current_version":3,"updated_ts_ns":"1"})", current},
      {"{}", current},
      {"[]", current},
      {R"({"current_version":"3"})",
       DaemonError::storage("ota meta field \"updated_ts_ns\" must be a JSON string")},
      {R"({"current_version":"3","updated_ts_ns":"1","pending_version":4})",
       DaemonError::storage("ota meta field \"pending_version\" must be a JSON string or null")},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(OtaMeta::from_json(text).error(), error) << text;
  EXPECT_TRUE(OtaMeta::from_json("{").error().message().starts_with("ota meta json parse: "));
  EXPECT_EQ(OtaMeta::from_json(R"({"current_version":"3","updated_ts_ns":"1"})"),
            (OtaMeta{"3", "1", std::nullopt}));
}

TEST(OtaStoreTest, BootMarker) {
  test::TempDir tmp;
  const fs::path dir = tmp / "not" / "yet";
  EXPECT_TRUE(read_boot_marker(dir));  // first start
  ASSERT_TRUE(write_boot_marker(dir, false).has_value());
  const std::string attempt = slurp(dir / "boot.json");
  EXPECT_TRUE(attempt.starts_with(R"({"attempt_ts_ns":")")) << attempt;
  EXPECT_TRUE(attempt.ends_with(R"(","confirmed_healthy":"false"})")) << attempt;
  EXPECT_FALSE(read_boot_marker(dir));
  ASSERT_TRUE(write_boot_marker(dir, true).has_value());
  EXPECT_TRUE(read_boot_marker(dir));
  for (const char* text : {R"({"confirmed_healthy":true})", "not json", "[]", "{}",
                           R"({"confirmed_healthy":"TRUE"})"}) {
    put(dir / "boot.json", text);
    EXPECT_FALSE(read_boot_marker(dir)) << text;
  }
  EXPECT_EQ(names(dir), std::vector<std::string>{"boot.json"});
}

}  // namespace
}  // namespace brenvo::ota
