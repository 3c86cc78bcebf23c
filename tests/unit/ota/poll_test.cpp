// The update poll task's decisions: the gate line, the period, and what each cycle does (idle,
// unwired, unusable key, binding the key once, staging, already staged, failure) against an
// in-process update server and a real update manager.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include <boost/asio/io_context.hpp>

#include "daemon/common/text/encoding.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/ota/manager.hpp"
#include "daemon/scheduler/ota_poll.hpp"
#include "tests/support/run_io.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/common_http/support.hpp"
#include "tests/unit/ota/signer.hpp"

namespace brenvo::scheduler {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the update poll one cycle at a time and judges it by the messages it logs, the requests
// that reach the test server and the files left under a temporary directory. The fixture joins a
// real manager, a local server and editable settings through a port whose callbacks read the
// fixture on each call, so a test changes a setting and runs the next cycle to see the effect.
// Poll state lives across cycles, which makes key binding and rebinding visible. The last test
// runs the spawned task itself on its timer.
constexpr std::string_view kTarget = "daemon::scheduler::ota_poll";
constexpr std::string_view kBound = "ota: poller bound to manifest endpoint";
constexpr std::string_view kStaged = "ota: new version staged to pending slot (restart required to apply)";
constexpr std::string_view kAlready = "ota: a pending version is already staged; skipping";
constexpr std::string_view kBadKey = "ota: signing_key_b64 is not a usable Ed25519 public key; upgrade check skipped";

// Serves whatever manifest the test published last at /ota/manifest; 404 before that.
struct ManifestServer {
  // The handler captures copies of both pointers, so it shares the text and its lock without
  // referring to this struct. Both members must stay declared before peer, whose initializer reads
  // them.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> body = std::make_shared<std::string>();
  // The request is ignored: whatever the path, the peer answers with the current body, and an
  // empty body means 404.
  test::HttpPeer peer{[mutex = mutex, body = body](const std::string&, int) -> std::optional<std::string> {
    std::lock_guard lock(*mutex);
    const int status = body->empty() ? 404 : 200;
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body->size(), *body);
  }};

  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/ota/manifest", peer.port()); }
  // The signer is a parameter so that a test can publish a package signed by a key the manager
  // does not hold.
  void offer(const test::OtaSigner& signer, std::uint64_t version, const std::string& package) {
    const std::string digest = text::hex_encode(crypto::sha256(package));
    const nlohmann::json m = {{"available", true}, {"version", std::to_string(version)}, {"ts_ns", "1"},
                              {"size", std::to_string(package.size())}, {"payload_sha256", digest},
                              {"sig_b64", signer.sign_manifest(version, digest)},
                              {"payload_b64", text::base64_encode(package)}};
    // The lock is taken once the manifest is built and covers just the swap of the text the
    // handler reads.
    std::lock_guard lock(*mutex);
    *body = m.dump();
  }
  std::size_t requests() const { return peer.requests().size(); }
};

// The port is taken by value, so the coroutine frame owns its callbacks; state is a reference and
// must outlive the run. Returning true gives the runner a value to show that the cycle finished.
boost::asio::awaitable<bool> run_cycle(const OtaPollPort port, OtaPollState& state) {
  co_await ota_poll_cycle(port, state);
  co_return true;
}

struct Fixture {
  test::OtaSigner signer;
  test::TempDir tmp;
  boost::asio::io_context ctx;
  ManifestServer server;
  config::GatewayConfig cfg;
  std::shared_ptr<ota::OtaManager> manager;
  // When false, the port hands out a null manager while the real one stays alive for a later
  // cycle.
  bool wired = true;
  OtaPollState state;
  logging::ScopedCapture capture{"daemon::scheduler=trace"};

  Fixture() {
    cfg.gateway.ota.manifest_url = server.endpoint();
    cfg.gateway.ota.signing_key_b64 = signer.public_b64();
    cfg.gateway.ota.current_version = 5;
    // The manager starts with the key set just above. Later edits to cfg do not touch it directly;
    // a new key gets there through a poll cycle that binds it.
    manager = ota::boot_signing_key(cfg.gateway.ota, tmp / "ota").value();
  }
  OtaPollPort port() {
    OtaPollPort p;
    // Each call copies cfg into a new immutable snapshot, so a setting edited between two cycles
    // is seen by the next one. The callbacks hold this, so the fixture must outlive the port.
    p.config = [this] { return std::make_shared<const config::GatewayConfig>(cfg); };
    p.manager = [this] { return wired ? manager : nullptr; };
    return p;
  }
  // Runs one cycle and answers the messages it logged.
  std::vector<std::string> cycle() {
    // Without the clear, messages of earlier cycles would show up in this cycle's list.
    capture.clear();
    const OtaPollPort p = port();
    EXPECT_TRUE(test::run(ctx, run_cycle(p, state)));
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.target == kTarget) out.push_back(r.message);
    }
    return out;
  }
  // Needs at least one captured record, so it must not follow a silent cycle. Unlike cycle(), it
  // does not filter by target.
  logging::CapturedRecord last() const { return capture.records().back(); }
};

TEST(OtaPollTest, GateLineNamesWhyChecksRunOrNot) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> url;
    std::optional<std::string> key;
    logging::Level level;
    std::string_view begins;
  };
  // The gate looks at whether the settings are present and not blank, not at whether they work:
  // "not even base64" still counts as ready. The bad key is reported later, by the cycle that
  // tries to bind it.
  const std::vector<Case> cases = {
      {"off", false, "http://u/m", "k", logging::Level::Info, "ota: disabled ([gateway.ota].enabled = false); no upgrade checks"},
      {"no url", true, std::nullopt, "k", logging::Level::Warn, "ota: OTA 未就绪，跳过升级检查；"},
      {"blank url", true, "  ", "k", logging::Level::Warn, "ota: OTA 未就绪，跳过升级检查；"},
      {"blank key", true, "http://u/m", " \t ", logging::Level::Warn, "ota: OTA 未就绪，跳过升级检查；"},
      {"no key", true, "http://u/m", std::nullopt, logging::Level::Warn, "ota: OTA 未就绪，跳过升级检查；"},
      {"ready", true, "http://u/m", "not even base64", logging::Level::Info, "ota: upgrade checks enabled"},
  };
  for (const Case& c : cases) {
    logging::ScopedCapture capture{"daemon::scheduler=trace"};
    config::OtaSection ota;
    ota.enabled = c.enabled;
    ota.manifest_url = c.url;
    ota.signing_key_b64 = c.key;
    // Zero seconds is raised to one, which the ready case sees as an interval_secs of 1.
    ota.poll_interval_secs = 0;
    ota.current_version = 9;
    ota_poll_gate(ota);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, c.level) << c.name;
    EXPECT_TRUE(records[0].message.starts_with(c.begins)) << c.name << ": " << records[0].message;
    // The warning has to tell an operator how to turn updates on, so it must name the settings,
    // their environment variables and the default period of 3600 seconds.
    if (c.level == logging::Level::Warn) {
      for (const char* named : {"enabled = true", "signing_key_b64", "manifest_url", "BRENVO_OTA_ENABLED",
                                "BRENVO_OTA_SIGNING_KEY_B64", "BRENVO_OTA_MANIFEST_URL", "poll_interval_secs", "3600"}) {
        EXPECT_NE(records[0].message.find(named), std::string::npos) << named;
      }
    }
    // Wrapping the name compares its characters; a plain == on two char pointers would compare
    // addresses.
    if (std::string_view(c.name) == "ready") {
      EXPECT_EQ(records[0].text("url"), "http://u/m");
      EXPECT_EQ(*records[0].field("interval_secs"), logging::FieldValue(std::uint64_t{1}));
      EXPECT_EQ(*records[0].field("current_version"), logging::FieldValue(std::uint64_t{9}));
    }
  }
}

TEST(OtaPollTest, PeriodIsTheConfiguredSecondsWithZeroAsOne) {
  config::OtaSection ota;
  EXPECT_EQ(ota_poll_period(ota, std::nullopt), 3600s);
  ota.poll_interval_secs = 0;
  EXPECT_EQ(ota_poll_period(ota, std::nullopt), 1s);
  ota.poll_interval_secs = 17;
  // A period passed by the caller wins over the configured 17 seconds.
  EXPECT_EQ(ota_poll_period(ota, 250ms), 250ms);
  // A period the clock cannot hold is cut short instead of overflowing into the past.
  ota.poll_interval_secs = UINT64_MAX;
  // A wrapped, negative period would fail this check. The exact cap is left open; it just has to
  // exceed a year.
  EXPECT_GT(ota_poll_period(ota, std::nullopt), std::chrono::hours(24 * 365));
}

TEST(OtaPollTest, UnusableSettingsGiveSilentCyclesAndRebindLater) {
  Fixture f;
  f.server.offer(f.signer, 6, "PKG6");
  // Version 6 is newer than the running 5, so the first cycle binds the key and stages the package
  // in one go.
  EXPECT_EQ(f.cycle(), (std::vector<std::string>{std::string(kBound), std::string(kStaged)}));
  EXPECT_EQ(*f.last().field("version"), logging::FieldValue(std::uint64_t{6}));
  EXPECT_EQ(f.state.bound_key, f.signer.public_b64());

  // Surrounding blanks are not a new key: no second binding, and the staged version is skipped
  // without asking the server.
  f.cfg.gateway.ota.signing_key_b64 = "  " + f.signer.public_b64() + "\n";
  // The count is taken before the next cycles, so that any further request shows up as a
  // difference.
  const std::size_t asked = f.server.requests();
  EXPECT_EQ(f.cycle(), (std::vector<std::string>{std::string(kAlready)}));
  EXPECT_EQ(f.last().text("version"), "6");
  EXPECT_EQ(f.server.requests(), asked);

  for (int off = 0; off < 3; ++off) {
    Fixture& g = f;
    // Each turn disables one setting and then restores them all, so the three turns do not build
    // on each other.
    const config::OtaSection saved = g.cfg.gateway.ota;
    if (off == 0) g.cfg.gateway.ota.enabled = false;
    if (off == 1) g.cfg.gateway.ota.manifest_url = " ";
    if (off == 2) g.cfg.gateway.ota.signing_key_b64 = "   ";
    EXPECT_TRUE(g.cycle().empty()) << off;
    // An unusable setting also drops the bound key. That is why the restored, unchanged key is
    // bound again below, while the staged version survives and is still skipped.
    EXPECT_FALSE(g.state.bound_key) << off;
    g.cfg.gateway.ota = saved;
    EXPECT_EQ(g.cycle(), (std::vector<std::string>{std::string(kBound), std::string(kAlready)})) << off;
  }
  EXPECT_EQ(f.server.requests(), asked);
}

TEST(OtaPollTest, MissingManagerOrBadKeySkipsTheCheck) {
  Fixture f;
  f.server.offer(f.signer, 6, "PKG6");
  f.wired = false;
  EXPECT_EQ(f.cycle(), (std::vector<std::string>{"ota: shared OtaManager not wired; upgrade check skipped"}));
  EXPECT_EQ(f.last().level, logging::Level::Warn);
  f.wired = true;

  // The first key fails to decode; the second is valid base64 but holds 31 bytes, one short of a
  // key.
  for (const std::string& bad : std::vector<std::string>{"not base64!", text::base64_encode(std::string(31, 'k'))}) {
    f.cfg.gateway.ota.signing_key_b64 = bad;
    EXPECT_EQ(f.cycle(), (std::vector<std::string>{std::string(kBadKey)})) << bad;
    EXPECT_TRUE(f.last().text("error").value_or("").starts_with("ConfigError: ")) << bad;
    EXPECT_FALSE(f.state.bound_key);
  }
  // A usable version 6 was on offer throughout, so zero requests shows that these cycles stop
  // before the network.
  EXPECT_EQ(f.server.requests(), 0u);
  EXPECT_FALSE(fs::exists(f.tmp / "ota" / "pending.bin"));
}

TEST(OtaPollTest, ChangedKeyIsInstalledBeforeTheNextCheck) {
  Fixture f;
  test::OtaSigner rotated;
  f.server.offer(rotated, 6, "PKG6");
  // Signed by a key the manager does not hold yet: refused, with the endpoint named.
  EXPECT_EQ(f.cycle(), (std::vector<std::string>{std::string(kBound),
                                                 "ota: upgrade check failed (running version unaffected)"}));
  EXPECT_EQ(f.last().text("url"), f.server.endpoint());
  EXPECT_TRUE(f.last().text("reason").value_or("").starts_with("SecurityError: ")) << *f.last().text("reason");
  // The server's offer stays the same and just the configured key changes. Staging now, instead of
  // skipping, also shows that the refused package was not left in the pending slot.
  f.cfg.gateway.ota.signing_key_b64 = rotated.public_b64();
  EXPECT_EQ(f.cycle(), (std::vector<std::string>{std::string(kBound), std::string(kStaged)}));
  EXPECT_EQ(f.state.bound_key, rotated.public_b64());
}

TEST(OtaPollTest, NoOfferAndUnreachableServerAreReported) {
  Fixture f;
  {
    std::lock_guard lock(*f.server.mutex);
    *f.server.body = R"({"available":false,"reason":"nothing new"})";
  }
  EXPECT_EQ(f.cycle(), (std::vector<std::string>{std::string(kBound),
                                                 "ota: no update available (authoritative empty state)"}));
  EXPECT_EQ(f.last().text("reason"), "nothing new");
  // Nothing is expected to listen on port 1, so the connection fails. The key is unchanged, so the
  // new address brings no second binding message.
  f.cfg.gateway.ota.manifest_url = "http://127.0.0.1:1/ota/manifest";
  EXPECT_EQ(f.cycle(), (std::vector<std::string>{"ota: upgrade check failed (running version unaffected)"}));
  EXPECT_EQ(f.last().text("url"), "http://127.0.0.1:1/ota/manifest");
  EXPECT_TRUE(f.last().text("reason").value_or("").starts_with("NetworkError: ")) << *f.last().text("reason");
}

// The task itself: the gate at once, the first cycle only one period later, and an abort ends it.
TEST(OtaPollTest, TaskWaitsOnePeriodThenStagesAndStopsWhenAborted) {
  Fixture f;
  f.server.offer(f.signer, 7, "PKG7");
  // Taken before the spawn, so the measured time cannot come out shorter than the task's own wait.
  const auto started = std::chrono::steady_clock::now();
  auto handle = spawn_ota_poll(f.ctx.get_executor(), f.port(), 300ms);
  const auto deadline = started + 60s;
  while (!fs::exists(f.tmp / "ota" / "meta.json") && std::chrono::steady_clock::now() < deadline) {
    // Runs at most one handler and returns after 20 ms at the latest, so the loop keeps looking at
    // the file and the deadline. The 60 seconds only bound a failing run.
    f.ctx.run_one_for(20ms);
  }
  ASSERT_TRUE(fs::exists(f.tmp / "ota" / "meta.json"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(f.capture.contains("ota: upgrade checks enabled"));
  handle.abort();
  // The context has to keep running after the abort, because the task ends on it and join()
  // completes there.
  const auto exit = test::run(f.ctx, handle.join());
  EXPECT_EQ(exit.end, async::TaskEnd::aborted);
}

}  // namespace
}  // namespace brenvo::scheduler
