// The update pipeline against an in-process manifest and package server, and the boot decision.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "daemon/common/text/encoding.hpp"
#include "daemon/ota/manager.hpp"
#include "tests/support/run_io.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/common_http/support.hpp"
#include "tests/unit/ota/signer.hpp"

namespace brenvo::ota {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the update manager from check to installation: a loopback server offers a manifest and
// packages, the manager verifies and stages one, and boot_decide later promotes it or rolls it
// back. The steps share one temporary directory, which holds pending.bin with its signed
// pending.json, current.bin, and meta.json naming the current and pending versions. Tests read
// these files directly, beside the returned outcome and the manager's state and history. A restart
// is played by building another manager over the same directory, so whatever it knows comes from
// the disk or its configuration.
std::string mgr_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length is taken from the body, so the client's check for truncated bodies passes for
// whatever a test serves.
std::string reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
}

// Serves the manifest at /ota/manifest and packages by path; anything else is a 404.
struct UpdateServer {
  // Routes are matched on the whole request target, query included. A manifest listed under
  // ?platform=linux is therefore found only if the client really appended that parameter. The
  // handler owns the map, so the caller's copy may go away.
  explicit UpdateServer(std::map<std::string, std::string> routes)
      : peer([routes = std::move(routes)](const std::string& request, int) -> std::optional<std::string> {
          // The target is the second word of the request line: in "GET /a HTTP/1.1" it starts at
          // index 4 and runs to the next space.
          const auto start = request.find(' ') + 1;
          std::string target = request.substr(start, request.find(' ', start) - start);
          const auto it = routes.find(target);
          return it == routes.end() ? reply(404, "") : reply(200, it->second);
        }) {}
  std::string base() const { return fmt::format("http://127.0.0.1:{}", peer.port()); }
  test::HttpPeer peer;
};

// One signer, one directory and one manager that accepts this signer's key. Members are destroyed
// in reverse order, so the manager is gone before the directory it writes to is removed.
struct Fixture {
  test::OtaSigner signer;
  test::TempDir tmp;
  boost::asio::io_context ctx;
  std::shared_ptr<OtaManager> manager;

  // The running version decides what counts as new: with the default of 5, a manifest for 6 is an
  // update and one for 5 is not.
  explicit Fixture(std::uint64_t running = 5) {
    config::OtaSection ota;
    // Tests hand the endpoint to each check themselves, so this address only fills the
    // configuration.
    ota.manifest_url = "http://127.0.0.1:1/ota/manifest";
    ota.signing_key_b64 = signer.public_b64();
    ota.current_version = running;
    manager = boot_signing_key(ota, tmp / "ota").value();
  }
  fs::path dir() const { return tmp / "ota"; }

  // Builds a correctly signed manifest without a package source; the caller adds payload_b64 or
  // download_url. Version, time and size are strings because a version sent as a JSON number is
  // refused. The signature is made over the version and the digest, so fields added afterwards,
  // such as download_url and package_type, do not invalidate it.
  nlohmann::json manifest(std::uint64_t version, const std::string& payload) const {
    const std::string digest = text::hex_encode(crypto::sha256(payload));
    return {{"available", true}, {"version", std::to_string(version)}, {"ts_ns", "1"},
            {"size", std::to_string(payload.size())}, {"payload_sha256", digest},
            {"sig_b64", signer.sign_manifest(version, digest)}};
  }
  // Runs a complete check to its end: fetching the manifest, judging it, obtaining the package and
  // writing it to the pending slot.
  DownloadOutcome stage(const std::string& endpoint) {
    return test::run(ctx, OtaManager::download_and_stage(manager, endpoint));
  }
  // Returns the kinds as plain integers, so a whole sequence can be compared in one line and gtest
  // can print it.
  std::vector<int> events() {
    std::vector<int> out;
    for (const auto& e : manager->state().history) out.push_back(static_cast<int>(e.kind));
    return out;
  }
};

TEST(OtaManagerTest, InlinePackageIsStagedWithoutDownload) {
  Fixture f;
  nlohmann::json m = f.manifest(6, "PKG");
  m["payload_b64"] = text::base64_encode(std::string("PKG"));
  UpdateServer server({{"/ota/manifest?platform=linux", m.dump()}});
  const auto out = f.stage(server.base() + "/ota/manifest");
  ASSERT_TRUE(std::holds_alternative<OutcomeStaged>(out));
  EXPECT_EQ(std::get<OutcomeStaged>(out).version, 6u);
  // Applied here means written to the pending slot. The installed version is still 5, as the
  // metadata below shows, until a start promotes the package.
  EXPECT_EQ(f.manager->state().state, OtaState::Applied);
  // An inline package skips event 1, which appears between 2 and 3 when the package has to be
  // downloaded.
  EXPECT_EQ(f.events(), (std::vector<int>{0, 2, 3, 5}));
  EXPECT_EQ(mgr_slurp(f.dir() / "pending.bin"), "PKG");
  const auto record = PendingCheck::from_json(mgr_slurp(f.dir() / "pending.json")).value();
  // The record keeps the manifest's version, digest and signature, so the next start can check the
  // package again without asking the server.
  EXPECT_EQ(record, (PendingCheck{"6", m["payload_sha256"].get<std::string>(), m["sig_b64"].get<std::string>()}));
  const auto meta = OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value();
  EXPECT_EQ(meta.current_version, "5");
  EXPECT_EQ(meta.pending_version, "6");
  // A second run finds the staged version and asks nobody.
  const auto again = f.stage(server.base() + "/ota/manifest");
  EXPECT_EQ(std::get<OutcomeAlreadyStaged>(again).pending_version, "6");
  // The count is still one from the first run, so the second answer came from the disk alone.
  EXPECT_EQ(server.peer.requests().size(), 1u);
}

TEST(OtaManagerTest, DownloadCandidatesInOrder) {
  Fixture f;
  nlohmann::json m = f.manifest(7, "BINARY");
  m["download_url"] = "/files/pkg.exe";
  // The file beside the manifest is missing (404); the one on the server's root is right.
  UpdateServer server({{"/ota/manifest?x=1&platform=linux", m.dump()}, {"/files/pkg.exe", "BINARY"}});
  const auto out = f.stage(server.base() + "/ota/manifest?x=1");
  // The streamed text is evaluated only when the assertion fails, so reading the failure
  // alternative does no harm on success.
  ASSERT_TRUE(std::holds_alternative<OutcomeStaged>(out)) << std::get<OutcomeFailed>(out).text;
  EXPECT_EQ(mgr_slurp(f.dir() / "pending.bin"), "BINARY");
  // Two addresses were tried, but the download is one event, not one for each candidate.
  EXPECT_EQ(f.events(), (std::vector<int>{0, 2, 1, 3, 5}));
}

TEST(OtaManagerTest, FailedDownloadsStageNothing) {
  Fixture f;
  nlohmann::json m = f.manifest(7, "BINARY");
  m["download_url"] = "/files/pkg.exe";
  // The first candidate answers with a package of the right length and wrong content, so it gets
  // past the size and fails on the digest. The second has no route and gives a 404. The two causes
  // differ, so the message must keep both apart and in order.
  UpdateServer server({{"/ota/manifest?platform=linux", m.dump()}, {"/ota/pkg.exe", "BINARX"}});
  const std::string endpoint = server.base() + "/ota/manifest";
  const auto out = f.stage(endpoint);
  ASSERT_TRUE(std::holds_alternative<OutcomeFailed>(out));
  const std::string digest = text::hex_encode(crypto::sha256(std::string("BINARY")));
  const std::string actual = text::hex_encode(crypto::sha256(std::string("BINARX")));
  EXPECT_EQ(std::get<OutcomeFailed>(out).text,
            fmt::format("ProtocolError: ota download failed: manifest `download_url`=\"/files/pkg.exe\" "
                        "resolved from `manifest_url`=\"{0}\" into 2 candidate url(s), all failed: "
                        "[\"{1}/ota/pkg.exe\": size/sha256 mismatch (SecurityError: ota payload sha256 "
                        "mismatch: declared {2}, actual {3}); \"{1}/files/pkg.exe\": HTTP fetch failed "
                        "(ProtocolError: ota http status 404)]",
                        endpoint, server.base(), digest, actual));
  EXPECT_EQ(f.manager->state().state, OtaState::Failed);
  // Neither the package nor metadata may be written before a candidate has passed its check; a
  // later start would otherwise find something pending.
  EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
  EXPECT_FALSE(fs::exists(f.dir() / "meta.json"));

  // The same manager checks again after a failure. This address is refused while it is being
  // resolved, so there is no candidate list in the message.
  m["download_url"] = "ftp://x/pkg.exe";
  UpdateServer ftp({{"/ota/manifest?platform=linux", m.dump()}});
  const auto bad = f.stage(ftp.base() + "/ota/manifest");
  EXPECT_EQ(std::get<OutcomeFailed>(bad).text,
            "ProtocolError: ota manifest `download_url` \"ftp://x/pkg.exe\": unsupported scheme "
            "\"ftp\" (V1 only supports http://, no TLS)");
}

TEST(OtaManagerTest, FetchVerdicts) {
  Fixture f;
  nlohmann::json forged = f.manifest(9, "X");
  forged["payload_b64"] = text::base64_encode(std::string("X"));
  // Another signer has another key. Version and digest are correct, which leaves the signature as
  // the only thing wrong.
  forged["sig_b64"] = test::OtaSigner().sign_manifest(9, forged["payload_sha256"].get<std::string>());
  // The offered version equals the running one. Only a strictly higher version counts as an
  // update, so this is a notice and not an error.
  nlohmann::json same = f.manifest(5, "X");
  same["payload_b64"] = text::base64_encode(std::string("X"));
  nlohmann::json msi = f.manifest(6, "X");
  msi["payload_b64"] = text::base64_encode(std::string("X"));
  msi["package_type"] = "msi";
  struct Case {
    std::string body;
    std::string want;  // notice, or the failure text
  };
  // The first four cases end as no update, with or without a notice; the last three are failures.
  // The type checks are strict: the string "true" is not a boolean, and the version must not be a
  // number, since JSON readers that store numbers as doubles lose digits above 2^53.
  const std::vector<Case> cases = {
      {R"({"available":false})", ""},
      {R"({"available":false,"reason":"nothing new"})", "nothing new"},
      {same.dump(), "授权端最新版本（5）不高于本机已装版本（5），当前没有待安装的新版本；如需下发升级，请在授权端将更新包版本号设为大于 5 的值。"},
      {msi.dump(), "授权端最新版本（6）为 msi 类型升级包，不适用于当前 linux 平台，已忽略。"},
      {forged.dump(), "SecurityError: ota manifest signature verification failed: ed25519: signature verification failed"},
      {R"({"available":"true"})", "ProtocolError: ota manifest response missing boolean field \"available\""},
      {R"({"available":true,"version":6})",
       "ProtocolError: ota manifest field \"version\" must be a JSON string (big-number red line)"},
  };
  // One manager runs through all cases, so the order of the table decides the event list checked
  // at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    UpdateServer server({{"/m?platform=linux", c.body}});
    const auto out = f.stage(server.base() + "/m");
    if (const auto* none = std::get_if<OutcomeNoUpdate>(&out)) {
      EXPECT_EQ(none->notice, c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<OutcomeFailed>(out));
      EXPECT_EQ(std::get<OutcomeFailed>(out).text, c.want);
    }
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
  }
  // A failure while judging the manifest returns the manager to Idle, whereas a failed download
  // leaves it in Failed.
  EXPECT_EQ(f.manager->state().state, OtaState::Idle);
  // Every failed verdict is one error event after the check started: 0, then 4.
  EXPECT_EQ(f.events(), (std::vector<int>{0, 0, 0, 0, 0, 4, 0, 4, 0, 4}));
}

// The update directory as a run that staged version 8 ("NEW") leaves it, record signed by the
// fixture's signer.
void seed(const Fixture& f, const std::string& meta, bool with_pending_bin) {
  // Opening an output stream does not create directories, so this comes first.
  fs::create_directories(f.dir());
  // The temporary stream closes at the end of the statement, so the content is on file before
  // anything reads it.
  std::ofstream(f.dir() / "meta.json") << meta;
  std::ofstream(f.dir() / "current.bin") << "OLD";
  // Leaving this out gives metadata and a record that name a package which is not there.
  if (with_pending_bin) std::ofstream(f.dir() / "pending.bin") << "NEW";
  const std::string digest = text::hex_encode(crypto::sha256(std::string("NEW")));
  // The record is for version 8 whatever the metadata says, so a test can make the two disagree
  // through the metadata alone.
  PendingCheck check{"8", digest, f.signer.sign_manifest(8, digest)};
  std::ofstream(f.dir() / "pending.json") << PendingCheck::to_json(check).value();
}

// Metadata that agrees with the seeded record: 7 installed, 8 waiting.
constexpr const char* kMeta78 = R"({"current_version":"7","pending_version":"8","updated_ts_ns":"1"})";

// The file store, with metadata writes that fail while `fail_meta` is set.
struct FlakyStore final : OtaStore {
  explicit FlakyStore(fs::path dir) : files(std::move(dir)) {}
  boost::asio::awaitable<Result<void>> write_slot(std::string slot, Bytes bytes) override {
    // Taken before the move, and used only to compare addresses; nothing reads through it.
    written = bytes.data();
    return files.write_slot(std::move(slot), std::move(bytes));
  }
  boost::asio::awaitable<Result<std::optional<Bytes>>> read_slot(std::string slot) override {
    return files.read_slot(std::move(slot));
  }
  boost::asio::awaitable<Result<void>> delete_slot(std::string slot) override {
    return files.delete_slot(std::move(slot));
  }
  boost::asio::awaitable<Result<void>> write_meta(OtaMeta meta) override {
    // This is an ordinary function that returns an awaitable, so the flag is read at the call and
    // not when the awaitable is run.
    if (fail_meta) return refuse();
    return files.write_meta(std::move(meta));
  }
  boost::asio::awaitable<Result<std::optional<OtaMeta>>> read_meta() override { return files.read_meta(); }
  boost::asio::awaitable<Result<void>> write_pending_check(PendingCheck check) override {
    return files.write_pending_check(std::move(check));
  }
  boost::asio::awaitable<Result<std::optional<PendingCheck>>> read_pending_check() override {
    return files.read_pending_check();
  }
  boost::asio::awaitable<Result<void>> delete_pending_check() override { return files.delete_pending_check(); }
  // A separate coroutine, because a function that uses co_return cannot also pass on another
  // awaitable with a plain return. Being static, it keeps no pointer to the store.
  static boost::asio::awaitable<Result<void>> refuse() {
    co_return fail(ErrorKind::StorageError, "disk full");
  }
  OtaFileStore files;
  bool fail_meta = false;
  const std::uint8_t* written = nullptr;  // the buffer of the last slot write
};

// The staged package reaches the pending slot in the buffer it was downloaded into: a package of
// up to 256 MiB is not copied once more on its way to the disk.
TEST(OtaManagerTest, ApplyHandsThePackageOverWithoutACopy) {
  Fixture f;
  auto store = std::make_shared<FlakyStore>(f.dir());
  auto manager = std::make_shared<OtaManager>(store, f.signer.public_key(), 5);
  // The manifest is filled in by hand and put straight into the state, which skips fetching and
  // leaves apply() as the only step tested.
  OtaManifest staged;
  staged.version = 6;
  staged.payload = Bytes(1u << 20, 'p');
  staged.payload_sha256 = text::hex_encode(crypto::sha256(staged.payload));
  staged.sig_b64 = f.signer.sign_manifest(6, staged.payload_sha256);
  // Moving the manifest into the state keeps this buffer, so its address stays valid for the
  // comparison.
  const std::uint8_t* downloaded = staged.payload.data();
  OtaManagerState& s = manager->state();
  s.staged = std::move(staged);
  // Sets the state a finished download would have reached, as apply() works on a package that is
  // ready.
  s.state = OtaState::ReadyToApply;
  ASSERT_TRUE(test::run(f.ctx, s.apply()).has_value());
  // Equal addresses show that each step on the way handed the buffer over by moving it. One copy
  // in between would have put the bytes somewhere else.
  EXPECT_EQ(store->written, downloaded);
  EXPECT_EQ(mgr_slurp(f.dir() / "pending.bin"), std::string(1u << 20, 'p'));
  EXPECT_EQ(OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value().pending_version, "6");
  EXPECT_EQ(s.state, OtaState::Applied);
}

// The second argument of boot_decide chooses the outcome for a pending package: true promotes it,
// false rolls it back. The blocks use separate fixtures, so each starts from its own directory.
TEST(OtaManagerTest, BootDecisionTable) {
  {
    Fixture f(7);
    // In an empty directory nothing is pending, and a permitted promotion is then not an error.
    EXPECT_TRUE(std::holds_alternative<BootNoPending>(test::run(f.ctx, boot_decide(f.manager, true)).value()));
  }
  {  // promote
    Fixture f(7);
    seed(f, R"({"current_version":"7","pending_version":"8","updated_ts_ns":"1"})", true);
    const auto out = test::run(f.ctx, boot_decide(f.manager, true));
    EXPECT_EQ(std::get<BootPromoted>(out.value()).version, 8u);
    EXPECT_EQ(mgr_slurp(f.dir() / "current.bin"), "NEW");
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
    const auto meta = OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value();
    EXPECT_EQ(meta.current_version, "8");
    EXPECT_EQ(meta.pending_version, std::nullopt);
    // The manager was configured with 7 and takes over the promoted version in memory too, so
    // later checks in this process compare against 8.
    EXPECT_EQ(f.manager->state().running_version, 8u);
    EXPECT_EQ(f.manager->state().state, OtaState::Applied);
  }
  {  // roll back, current reconciled to the running version
    Fixture f(7);
    // The metadata records 6 while the configuration says 7. The rollback writes the higher,
    // running version back.
    seed(f, R"({"current_version":"6","pending_version":"8","updated_ts_ns":"1"})", true);
    const auto out = test::run(f.ctx, boot_decide(f.manager, false));
    // The reported version is the one that stays in use, 7, not the dropped 8.
    EXPECT_EQ(std::get<BootRolledBack>(out.value()).version, 7u);
    EXPECT_EQ(mgr_slurp(f.dir() / "current.bin"), "OLD");
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
    const auto meta = OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value();
    EXPECT_EQ(meta.current_version, "7");
    EXPECT_EQ(meta.pending_version, std::nullopt);
    EXPECT_EQ(f.manager->state().state, OtaState::RolledBack);
  }
  // Errors that stop the decision before it changes anything. In the first the package is absent.
  // In the second the version has a leading space, which is not trimmed away, so it is no valid
  // number.
  const std::vector<std::tuple<std::string, bool, std::string>> failures = {
      {R"({"current_version":"7","pending_version":"8","updated_ts_ns":"1"})", false,
       "StorageError: ota commit: pending slot \"pending\" missing for version 8"},
      {R"({"current_version":"7","pending_version":" 8","updated_ts_ns":"1"})", true,
       "StorageError: ota meta pending_version \" 8\" is not a valid u64"},
  };
  for (const auto& [meta, pending_bin, error] : failures) {
    Fixture f(7);
    seed(f, meta, pending_bin);
    EXPECT_EQ(test::run(f.ctx, boot_decide(f.manager, true)).error().to_string(), error);
    // Compared byte for byte: a refused decision must not rewrite the metadata, not even in an
    // equivalent form.
    EXPECT_EQ(mgr_slurp(f.dir() / "meta.json"), meta);
    EXPECT_EQ(mgr_slurp(f.dir() / "current.bin"), "OLD");
  }
  // A pending version below the installed one (the higher of the recorded and the configured
  // version) would be a downgrade: it is dropped from the disk, so no later check reports it as
  // staged or waits on it.
  for (const auto& [configured, meta] : std::vector<std::pair<std::uint64_t, std::string>>{
           {7, R"({"current_version":"9","pending_version":"8","updated_ts_ns":"1"})"},
           {9, R"({"current_version":"7","pending_version":"8","updated_ts_ns":"1"})"}}) {
    SCOPED_TRACE(meta);
    Fixture f(configured);
    seed(f, meta, true);
    EXPECT_TRUE(std::holds_alternative<BootNoPending>(test::run(f.ctx, boot_decide(f.manager, true)).value()));
    const auto kept = OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value();
    // The metadata ends at 9 in both cases, so where only the configuration knew the higher
    // version it is now recorded on disk as well.
    EXPECT_EQ(kept.current_version, "9");
    EXPECT_EQ(kept.pending_version, std::nullopt);
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
    EXPECT_EQ(mgr_slurp(f.dir() / "current.bin"), "OLD");
    EXPECT_EQ(f.manager->state().running_version, 9u);
  }
}

// A promotion cut short by a failed metadata write must leave something the next start can finish:
// the package, its record and the pending version, not a pending version without its package.
TEST(OtaManagerTest, InterruptedPromotionIsFinishedAtTheNextStart) {
  Fixture f(7);
  seed(f, kMeta78, true);
  auto store = std::make_shared<FlakyStore>(f.dir());
  store->fail_meta = true;
  auto first = std::make_shared<OtaManager>(store, f.signer.public_key(), 7);
  // The decision reports the store's error instead of a promotion whose metadata was not saved.
  EXPECT_EQ(test::run(f.ctx, boot_decide(first, true)).error().to_string(), "StorageError: disk full");
  // This fixes the order of steps: the pending package may be removed only after the metadata has
  // been written. The other way round, the metadata would still name 8 with no package to install,
  // which is an error at each start.
  EXPECT_EQ(mgr_slurp(f.dir() / "pending.bin"), "NEW");

  store->fail_meta = false;
  // A fresh manager stands for the restarted process. It has nothing from the first attempt but
  // the files.
  auto second = std::make_shared<OtaManager>(store, f.signer.public_key(), 7);
  const auto out = test::run(f.ctx, boot_decide(second, true));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(std::get<BootPromoted>(*out).version, 8u);
  // The outcome must be right whether or not the first attempt had already replaced the current
  // package.
  EXPECT_EQ(mgr_slurp(f.dir() / "current.bin"), "NEW");
  EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
  EXPECT_FALSE(fs::exists(f.dir() / "pending.json"));
  EXPECT_EQ(OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value().pending_version, std::nullopt);
}

// Whatever changed the pending package or its signed record after staging, it is not promoted:
// it is dropped as a rollback drops it, and the current package stays.
TEST(OtaManagerTest, PromotionChecksThePackageAgain) {
  // Held by a shared pointer because std::function copies the lambda it stores; all copies then
  // use the same key.
  const auto foreign = std::make_shared<test::OtaSigner>();
  const std::string other = text::hex_encode(crypto::sha256(std::string("EVIL")));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    std::string why;
  };
  // Each change leaves a different check to catch it: package against recorded digest, presence of
  // the record, recorded version against metadata, and signature against the configured key.
  const std::vector<Case> cases = {
      {"package replaced", [](const fs::path& d) { std::ofstream(d / "pending.bin") << "EVIL"; },
       "SecurityError: ota commit: pending package sha256 " + other + " != signed"},
      {"record missing", [](const fs::path& d) { fs::remove(d / "pending.json"); },
       "SecurityError: ota commit: no signed record of the pending package (pending.json)"},
      {"record for another version",
       [](const fs::path& d) {
         // The signature still belongs to version 8, so it no longer fits the record either. The
         // expected text shows that the version comparison is reported, not the signature.
         PendingCheck c = PendingCheck::from_json(mgr_slurp(d / "pending.json")).value();
         c.version = "9";
         std::ofstream(d / "pending.json") << PendingCheck::to_json(c).value();
       },
       "SecurityError: ota commit: signed record names version \"9\", meta names \"8\""},
      {"package and record both replaced, signed by another key",
       [foreign, other](const fs::path& d) {
         std::ofstream(d / "pending.bin") << "EVIL";
         // Package, digest and record agree with each other here, so only the configured key can
         // tell that this is not a genuine update.
         PendingCheck c{"8", other, foreign->sign_manifest(8, other)};
         std::ofstream(d / "pending.json") << PendingCheck::to_json(c).value();
       },
       "SecurityError: ota manifest signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(7);
    seed(f, kMeta78, true);
    // The change is made after seeding and before the decision, as if the files had been altered
    // while the gateway was down.
    c.tamper(f.dir());
    const auto out = test::run(f.ctx, boot_decide(f.manager, true));
    ASSERT_FALSE(out.has_value());
    const std::string text = out.error().to_string();
    // Only the start is compared, so details after the cause may vary.
    EXPECT_TRUE(text.starts_with("SecurityError: ota commit: pending version 8 not promoted (" + c.why)) << text;
    EXPECT_EQ(mgr_slurp(f.dir() / "current.bin"), "OLD");
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
    EXPECT_FALSE(fs::exists(f.dir() / "pending.json"));
    const auto meta = OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value();
    EXPECT_EQ(meta.current_version, "7");
    EXPECT_EQ(meta.pending_version, std::nullopt);
    EXPECT_EQ(f.manager->state().running_version, 7u);
    // The call returns an error and still finishes the rollback: both pending files are gone, the
    // pending version is cleared and the state says so. The next start then finds nothing to
    // promote.
    EXPECT_EQ(f.manager->state().state, OtaState::RolledBack);
  }
}

TEST(OtaManagerTest, RolledBackVersionIsNotStagedAgainInTheSameRun) {
  Fixture f(7);
  seed(f, kMeta78, true);
  // The returned 7 is the version kept; version 8 is the one dropped.
  EXPECT_EQ(std::get<BootRolledBack>(test::run(f.ctx, boot_decide(f.manager, false)).value()).version, 7u);
  nlohmann::json m8 = f.manifest(8, "NEW");
  // Version 8 is higher than the running 7 and correctly signed, so by those rules it would be
  // staged. Only the manager's memory of the rollback holds it back; otherwise each check would
  // stage the same package again.
  m8["payload_b64"] = text::base64_encode(std::string("NEW"));
  UpdateServer again({{"/m?platform=linux", m8.dump()}});
  const auto out = f.stage(again.base() + "/m");
  ASSERT_TRUE(std::holds_alternative<OutcomeNoUpdate>(out));
  EXPECT_TRUE(std::get<OutcomeNoUpdate>(out).notice.starts_with("the latest version on offer (8) was rolled back at this start")) << std::get<OutcomeNoUpdate>(out).notice;
  EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
  // A newer release is staged as usual.
  nlohmann::json m9 = f.manifest(9, "NEWER");
  m9["payload_b64"] = text::base64_encode(std::string("NEWER"));
  UpdateServer newer({{"/m?platform=linux", m9.dump()}});
  // The refusal covers the rolled-back version alone and does not block updates as such.
  EXPECT_EQ(std::get<OutcomeStaged>(f.stage(newer.base() + "/m")).version, 9u);
}

// The manager of a restarted gateway whose configuration still names `configured`.
std::shared_ptr<OtaManager> restarted(const Fixture& f, std::uint64_t configured) {
  // The directory and the key are those of the fixture, so a restarted manager differs from the
  // first only in what it has to read back from disk.
  config::OtaSection ota;
  ota.manifest_url = "http://127.0.0.1:1/ota/manifest";
  ota.signing_key_b64 = f.signer.public_b64();
  ota.current_version = configured;
  return boot_signing_key(ota, f.dir()).value();
}

// A promoted update is the current version for good: after restarts whose configuration still
// names the old one, neither the same nor an older genuinely signed manifest is staged again
// (manifests may come over plain HTTP: anyone on the path can replay an old one).
TEST(OtaManagerTest, APromotedVersionStaysCurrentAcrossRestarts) {
  Fixture f(5);
  // Each version gets a package text of its own, PKG7 for 7, so current.bin tells later which one
  // was installed.
  const auto inline_manifest = [&](std::uint64_t version) {
    nlohmann::json m = f.manifest(version, fmt::format("PKG{}", version));
    m["payload_b64"] = text::base64_encode(fmt::format("PKG{}", version));
    return m.dump();
  };
  UpdateServer v7({{"/m?platform=linux", inline_manifest(7)}});
  ASSERT_EQ(std::get<OutcomeStaged>(f.stage(v7.base() + "/m")).version, 7u);
  auto first = restarted(f, 5);
  // The metadata now records 7, while every later manager is still configured with 5.
  ASSERT_EQ(std::get<BootPromoted>(test::run(f.ctx, boot_decide(first, true)).value()).version, 7u);

  // A check may come before or after the boot decision. In the second pass nothing has raised the
  // configured 5 yet, so the check itself must take the installed version from the metadata.
  for (const bool decided_first : {true, false}) {
    SCOPED_TRACE(decided_first ? "after the boot decision" : "before it");
    auto again = restarted(f, 5);
    if (decided_first) {
      EXPECT_TRUE(std::holds_alternative<BootNoPending>(test::run(f.ctx, boot_decide(again, true)).value()));
    }
    // Both offers are above the configured 5 and would pass against it. Against the installed 7,
    // one is equal and the other lower, and neither may be staged.
    for (const std::uint64_t offered : {7u, 6u}) {
      UpdateServer old({{"/m?platform=linux", inline_manifest(offered)}});
      const auto out = test::run(f.ctx, OtaManager::download_and_stage(again, old.base() + "/m"));
      ASSERT_TRUE(std::holds_alternative<OutcomeNoUpdate>(out)) << offered;
      EXPECT_EQ(std::get<OutcomeNoUpdate>(out).notice,
                fmt::format("授权端最新版本（{}）不高于本机已装版本（7），当前没有待安装的新版本；如需下发升级，请在授权端将更新包版本号设为大于 7 的值。",
                            offered));
    }
    // Both passes end at 7 in memory, whichever step read it from disk.
    EXPECT_EQ(again->state().running_version, 7u);
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
    EXPECT_EQ(OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value().current_version, "7");
  }
  // A newer one is staged as usual, on top of the promoted version, and installed at the next
  // start although the configuration still names 5.
  auto last = restarted(f, 5);
  UpdateServer v8({{"/m?platform=linux", inline_manifest(8)}});
  ASSERT_EQ(std::get<OutcomeStaged>(test::run(f.ctx, OtaManager::download_and_stage(last, v8.base() + "/m"))).version, 8u);
  const auto meta = OtaMeta::from_json(mgr_slurp(f.dir() / "meta.json")).value();
  EXPECT_EQ(meta.current_version, "7");
  EXPECT_EQ(meta.pending_version, "8");
  auto next = restarted(f, 5);
  const auto decided = test::run(f.ctx, boot_decide(next, true));
  ASSERT_TRUE(decided.has_value()) << decided.error().to_string();
  ASSERT_TRUE(std::holds_alternative<BootPromoted>(*decided));
  EXPECT_EQ(std::get<BootPromoted>(*decided).version, 8u);
  // The package on disk confirms that the promotion installed version 8 and did not merely record
  // it.
  EXPECT_EQ(mgr_slurp(f.dir() / "current.bin"), "PKG8");
  EXPECT_EQ(next->state().running_version, 8u);
}

// Without a readable meta.json the installed version is unknown: nothing is checked or staged,
// so an older signed manifest cannot pass as new, and the file is left for the operator.
TEST(OtaManagerTest, AnUnreadableMetaRefusesUpdatesUntilItReadsAgain) {
  Fixture f(5);
  nlohmann::json m6 = f.manifest(6, "PKG6");
  m6["payload_b64"] = text::base64_encode(std::string("PKG6"));
  UpdateServer server({{"/m?platform=linux", m6.dump()}});
  // The first text breaks off in the middle and is no JSON. The second is well formed, but its
  // version is not a number. Both must lead to the same refusal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"current_version":"7","pendi)", "ota meta json parse: "},
      {R"({"current_version":"seven","pending_version":null,"updated_ts_ns":"1"})",
       R"(current_version "seven" is not a valid u64)"},
  };
  fs::create_directories(f.dir());
  for (const auto& [meta, cause] : cases) {
    SCOPED_TRACE(meta);
    std::ofstream(f.dir() / "meta.json") << meta;
    const auto out = f.stage(server.base() + "/m");
    ASSERT_TRUE(std::holds_alternative<OutcomeFailed>(out));
    const std::string& text = std::get<OutcomeFailed>(out).text;
    // Start, cause and end are checked separately, so the wording between them stays free.
    EXPECT_TRUE(text.starts_with("StorageError: ota meta.json is unreadable (")) << text;
    EXPECT_NE(text.find(cause), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("no update is checked or staged until the file is repaired or removed")) << text;
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
    // The refused check must leave the damaged file exactly as it was, since it may be all that
    // still tells which version was installed.
    EXPECT_EQ(mgr_slurp(f.dir() / "meta.json"), meta);
  }
  // The same manager accepts the repaired file without a restart. It records 7, so the offered 6
  // is no update, although it is above the configured 5.
  std::ofstream(f.dir() / "meta.json") << R"({"current_version":"7","pending_version":null,"updated_ts_ns":"1"})";
  EXPECT_TRUE(std::holds_alternative<OutcomeNoUpdate>(f.stage(server.base() + "/m")));
}

// A `download_url` is not signed: one that would write its own request line, headers or a second
// request is refused before any connection is made.
TEST(OtaManagerTest, ADownloadUrlThatWouldBreakTheRequestLineIsRefused) {
  // The first three addresses hold a space or a line break. The last has an @ in its host part,
  // which makes the real host differ from the one that appears first.
  for (const std::string url : {"/pkg.exe HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /second", "/pkg.exe\nX-Evil: 1",
                                "/p kg.exe", "http://127.0.0.1:1@evil/pkg.exe"}) {
    SCOPED_TRACE(url);
    Fixture f;
    nlohmann::json m = f.manifest(7, "BINARY");
    m["download_url"] = url;
    // Packages are ready at the addresses a lenient client would reach by cutting the text off at
    // the space or line break, so such a download would succeed and be noticed.
    UpdateServer server({{"/ota/manifest?platform=linux", m.dump()}, {"/ota/pkg.exe", "BINARY"}, {"/pkg.exe", "BINARY"}});
    const auto out = f.stage(server.base() + "/ota/manifest");
    ASSERT_TRUE(std::holds_alternative<OutcomeFailed>(out));
    const std::string& text = std::get<OutcomeFailed>(out).text;
    // Either layer may refuse: the step that resolves the address, or the URL parser behind it.
    EXPECT_TRUE(text.find("not a URL (holds a space or control character)") != std::string::npos ||
                text.find("invalid ota http url") != std::string::npos)
        << text;
    // The manifest request is the only one, so the refusal came before any contact for the
    // package.
    EXPECT_EQ(server.peer.requests().size(), 1u) << "only the manifest was asked for";
    EXPECT_FALSE(fs::exists(f.dir() / "pending.bin"));
  }
}

// One event per check, for as long as the process runs: only the newest are kept.
TEST(OtaManagerTest, TheEventHistoryKeepsTheNewest) {
  Fixture f;
  OtaManagerState& s = f.manager->state();
  for (int i = 0; i < 1000; ++i) s.record_event(OtaEventKind::CheckStarted, {std::to_string(i)});
  ASSERT_EQ(s.history.size(), kMaxOtaHistory);
  // After events 0 to 999 the oldest one kept is 1000 minus the limit, and the newest is still the
  // last recorded.
  EXPECT_EQ(s.history.front().texts, std::vector<std::string>{std::to_string(1000 - kMaxOtaHistory)});
  EXPECT_EQ(s.history.back().texts, std::vector<std::string>{"999"});
}

TEST(OtaManagerTest, ReadinessNeedsEndpointAndKey) {
  config::OtaSection ota;
  ota.manifest_url = "http://h/m";
  // Setting the address alone is enough, because the section is enabled and has a key by default.
  EXPECT_TRUE(is_ready(ota));
  config::OtaSection off = ota;
  off.enabled = false;
  config::OtaSection no_url = ota;
  no_url.manifest_url.reset();
  config::OtaSection blank_key = ota;
  // Spaces alone do not count as a key.
  blank_key.signing_key_b64 = "   ";
  config::OtaSection no_key = ota;
  no_key.signing_key_b64.reset();
  // Each variant takes away one condition from a section that was ready, so each condition is
  // shown to be needed by itself.
  for (const auto& s : {off, no_url, blank_key, no_key}) EXPECT_FALSE(is_ready(s));
}

}  // namespace
}  // namespace brenvo::ota
