// The update directory: atomic writes, slots, meta.json and the boot marker; and the io thread left
// free while the disk, a digest, a manifest parse or a reply's framing works.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/ota/http.hpp"
#include "daemon/ota/manifest.hpp"
#include "daemon/ota/store.hpp"
#include "tests/support/run_io.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/ota/signer.hpp"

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

// ---- The io thread stays free while the disk or a digest works ----

// A call that did its work inline on the io thread finishes before any other task there gets a
// turn; one that waits on the blocking pool lets the other task run meanwhile.
struct Turns {
  bool started = false;
  bool done = false;
  bool left = false;
  std::atomic<int> while_running{0};
};

boost::asio::awaitable<void> count_turns(Turns& turns) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (!turns.done) {
    if (turns.started) ++turns.while_running;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  turns.left = true;
}

template <typename T>
boost::asio::awaitable<T> marked(boost::asio::awaitable<T> op, Turns& turns) {
  turns.started = true;
  T out = co_await std::move(op);
  turns.done = true;
  co_return out;
}

// A FIFO in a file's place holds a store call at its open until the test's other end opens it:
// that happens only once the other task of the io_context has had a turn (or after a bound, when
// the call has blocked the io thread itself).
class Gate {
public:
  Gate(fs::path fifo, Turns& turns, std::string feed) : fifo_(std::move(fifo)) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    other_end_ = std::thread([this, &turns, feed = std::move(feed)] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (turns.while_running == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The call reads the file when it is fed, and writes its temporary file otherwise.
      if (!feed.empty()) {
        std::ofstream(fifo_, std::ios::binary) << feed;
      } else {
        std::ifstream in(fifo_, std::ios::binary);
        std::string drained((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    });
  }
  ~Gate() {
    other_end_.join();
    fs::remove(fifo_);
  }

private:
  fs::path fifo_;
  std::thread other_end_;
};

// The call's result, and how often the other task of the same one-thread io_context ran during it.
template <typename T>
std::pair<T, int> run_beside_a_task(boost::asio::io_context& ctx, boost::asio::awaitable<T> op,
                                    const std::optional<fs::path>& gate = std::nullopt, std::string feed = {}) {
  Turns turns;
  std::optional<Gate> held;
  if (gate) held.emplace(*gate, turns, std::move(feed));
  boost::asio::co_spawn(ctx, count_turns(turns), boost::asio::detached);
  T out = test::run(ctx, marked(std::move(op), turns));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!turns.left && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(turns.left);
  return {std::move(out), turns.while_running.load()};
}

TEST(OtaIoThread, StoreCallsWaitOnTheBlockingPool) {
  test::TempDir tmp;
  boost::asio::io_context ctx;
  const fs::path dir = tmp / "ota";
  fs::create_directories(dir);
  OtaFileStore store(dir);
  const OtaMeta meta{"3", "17", std::string("8")};
  const PendingCheck check{"8", std::string(64, 'a'), "c2ln"};
  const std::string pid = std::to_string(::getpid());

  // Reads meet the FIFO at the file itself; writes at their temporary file, whose fsync then
  // fails (a FIFO cannot be synced): only the wait matters here.
  const auto slot = run_beside_a_task(ctx, store.read_slot("pending"), dir / "pending.bin", "pkg");
  EXPECT_EQ(slot.first.value(), std::optional<Bytes>(Bytes{'p', 'k', 'g'}));
  EXPECT_GE(slot.second, 1) << "read_slot";
  const auto read_meta = run_beside_a_task(ctx, store.read_meta(), dir / "meta.json", OtaMeta::to_json(meta).value());
  EXPECT_EQ(read_meta.first.value(), std::optional<OtaMeta>(meta));
  EXPECT_GE(read_meta.second, 1) << "read_meta";
  const auto read_check = run_beside_a_task(ctx, store.read_pending_check(), dir / "pending.json",
                                            PendingCheck::to_json(check).value());
  EXPECT_EQ(read_check.first.value(), std::optional<PendingCheck>(check));
  EXPECT_GE(read_check.second, 1) << "read_pending_check";

  const auto write_slot = run_beside_a_task(ctx, store.write_slot("pending", Bytes(1u << 20, 7)),
                                            dir / ("pending.bin.tmp-" + pid));
  EXPECT_GE(write_slot.second, 1) << "write_slot";
  const auto write_meta = run_beside_a_task(ctx, store.write_meta(meta), dir / ("meta.json.tmp-" + pid));
  EXPECT_GE(write_meta.second, 1) << "write_meta";
  const auto write_check = run_beside_a_task(ctx, store.write_pending_check(check), dir / ("pending.json.tmp-" + pid));
  EXPECT_GE(write_check.second, 1) << "write_pending_check";
}

// The digest cannot be held at a gate: a call made inline never lets the other task run, while one
// on the pool lets it run unless the io thread lost its core for the whole digest, which three
// attempts in a row do not.
TEST(OtaIoThread, PackageDigestRunsOnTheBlockingPool) {
  boost::asio::io_context ctx;
  std::string body(32u << 20, 'p');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const std::string digest = text::hex_encode(crypto::sha256(bytes));
  const Bytes expected(bytes.begin(), bytes.end());

  int turns = 0;
  for (int attempt = 0; attempt < 3 && turns == 0; ++attempt) {
    const auto good = run_beside_a_task(ctx, checked_package(body, body.size(), digest));
    EXPECT_EQ(good.first.value(), expected);
    turns = good.second;
  }
  EXPECT_GE(turns, 1);
  const auto bad = run_beside_a_task(ctx, checked_package(body, body.size(), std::string(64, '0')));
  ASSERT_FALSE(bad.first.has_value());
  EXPECT_EQ(bad.first.error(), DaemonError(ErrorKind::SecurityError,
                                           fmt::format("ota payload sha256 mismatch: declared {}, actual {}",
                                                       std::string(64, '0'), digest)));
}

// A manifest reply of megabytes (an inline package in it) is parsed, decoded, hashed and its
// signature checked while the io thread keeps turning; read inline, the other task never runs.
TEST(OtaIoThread, ManifestReplyIsReadOnTheBlockingPool) {
  boost::asio::io_context ctx;
  const test::OtaSigner signer;
  const std::string payload(12u << 20, 'm');
  const std::string digest = text::hex_encode(crypto::sha256(payload));
  const std::string body = nlohmann::json{{"available", true}, {"version", "6"}, {"ts_ns", "1"},
                                          {"size", std::to_string(payload.size())}, {"payload_sha256", digest},
                                          {"sig_b64", signer.sign_manifest(6, digest)},
                                          {"payload_b64", text::base64_encode(payload)}}
                               .dump();
  int turns = 0;
  for (int attempt = 0; attempt < 3 && turns == 0; ++attempt) {
    auto read = run_beside_a_task(ctx, checked_manifest_reply(5, signer.public_key(), body));
    ASSERT_TRUE(read.first.has_value()) << read.first.error().to_string();
    const auto* update = std::get_if<ManifestUpdate>(&*read.first);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(update->manifest.payload == Bytes(payload.begin(), payload.end()));
    turns = read.second;
  }
  EXPECT_GE(turns, 1);
}

// A reply of megabytes in small chunks is framed while the io thread keeps turning.
TEST(OtaIoThread, ResponseFramingRunsOnTheBlockingPool) {
  boost::asio::io_context ctx;
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string expected;
  for (int i = 0; i < (1 << 17); ++i) {
    const std::string chunk(256, static_cast<char>('a' + i % 26));
    reply += "100\r\n" + chunk + "\r\n";
    expected += chunk;
  }
  reply += "0\r\n\r\n";
  int turns = 0;
  for (int attempt = 0; attempt < 3 && turns == 0; ++attempt) {
    auto framed = run_beside_a_task(ctx, framed_http_response(reply));
    ASSERT_TRUE(framed.first.has_value()) << framed.first.error().to_string();
    EXPECT_TRUE(*framed.first == expected);
    turns = framed.second;
  }
  EXPECT_GE(turns, 1);
}

}  // namespace
}  // namespace brenvo::ota
