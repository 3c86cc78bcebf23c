// The update check and apply routes through the router, against an in-process update server and
// the real update manager: the size text, every check and apply case, the refusals and the audit trail.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/mgmt/ops/updates_api.hpp"
#include "daemon/mgmt/ops/remote_ops.hpp"
#include "daemon/mgmt/routes.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/ota/manager.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/common_http/support.hpp"
#include "tests/unit/mgmt/support.hpp"
#include "tests/unit/ota/signer.hpp"

namespace brenvo::mgmt::ops {
namespace {

namespace fs = std::filesystem;
using auth_jwt::Permission;
using Json = nlohmann::json;
using mgmt::Method;

constexpr std::string_view kRefused = "http://127.0.0.1:1/m";  // nothing ever listens there
// Expected when updates are switched off or no manifest address is set. Apply also gives it when
// only the manager is absent, while check then names the source in a different text.
constexpr std::string_view kNotReadyText = "系统更新尚未就绪：在线更新未启用，请重启网关或在配置中开启 OTA 后重试。";
constexpr std::string_view kNothing = "当前没有待安装的新版本。";

// Apply answers with this same text whether the version was already pending or has just been
// staged; only the journal detail tells the two apart.
std::string accepted_text(std::string_view v) {
  return fmt::format("新版本 {} 已下载并通过验签，重启网关后由宿主安装器完成替换；本进程不做二进制替换，因此 applied 恒为 false。", v);
}

TEST(UpdatesFormatSize, WritesBytesKilobytesAndMegabytes) {
  // Below 1024 the count stays in bytes, below 1048576 it becomes whole kilobytes, and above that
  // megabytes with one decimal: 1572864 / 1048576 gives 1.5. Kilobytes are rounded, not cut, so
  // 1048575 reads 1024 KB. Surrounding whitespace and one leading plus are accepted. The largest
  // unsigned 64-bit value still formats, and one more falls back to the unknown-size text, as do
  // blank, signed negative and mixed input.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0", "0 B"},
      {"1000", "1000 B"},
      {"1023", "1023 B"},
      {"1024", "1 KB"},
      {"2048", "2 KB"},
      {"1048575", "1024 KB"},
      {"1048576", "1.0 MB"},
      {"1572864", "1.5 MB"},
      {"5242880", "5.0 MB"},
      {" +2048\n", "2 KB"},
      {"18446744073709551615", "17592186044416.0 MB"},
      {"", "大小未知"},
      {"   ", "大小未知"},
      {"+", "大小未知"},
      {"-5", "大小未知"},
      {"12a", "大小未知"},
      {"1 2", "大小未知"},
      {"18446744073709551616", "大小未知"},
      {"99999999999999999999", "大小未知"},
  };
  // The quotes around the text make blank and padded inputs visible in a failure message.
  for (const auto& [text, want] : cases) EXPECT_EQ(format_size(text), want) << '"' << text << '"';
}

// The length is the body's size in bytes, which is what Content-Length counts even when the body
// holds multi-byte text.
std::string http_reply(const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// Answers every request with one manifest reply; records what was asked.
struct ManifestServer {
  explicit ManifestServer(const std::string& body) : peer(http_reply(body)) {}
  // The port comes from the running peer, so the server has to be constructed before the fixture
  // that is configured with this address.
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/ota/manifest", peer.port()); }
  test::HttpPeer peer;
};

// Fails every call, as a directory that cannot be read would.
struct UnreadableStore final : ota::OtaStore {
  // Shared by the overrides that return no value. The reads have another result type and repeat
  // the same error themselves; the check test expects it as "StorageError: disk gone".
  static boost::asio::awaitable<Result<void>> broken() { co_return fail(ErrorKind::StorageError, "disk gone"); }
  boost::asio::awaitable<Result<void>> write_slot(std::string, ota::Bytes) override { return broken(); }
  // Returns an error rather than an empty optional, because an empty one would be a successful
  // read that found nothing.
  boost::asio::awaitable<Result<std::optional<ota::Bytes>>> read_slot(std::string) override {
    co_return fail(ErrorKind::StorageError, "disk gone");
  }
  boost::asio::awaitable<Result<void>> delete_slot(std::string) override { return broken(); }
  boost::asio::awaitable<Result<void>> write_meta(ota::OtaMeta) override { return broken(); }
  boost::asio::awaitable<Result<std::optional<ota::OtaMeta>>> read_meta() override {
    co_return fail(ErrorKind::StorageError, "disk gone");
  }
  boost::asio::awaitable<Result<void>> write_pending_check(ota::PendingCheck) override { return broken(); }
  boost::asio::awaitable<Result<std::optional<ota::PendingCheck>>> read_pending_check() override {
    co_return fail(ErrorKind::StorageError, "disk gone");
  }
  boost::asio::awaitable<Result<void>> delete_pending_check() override { return broken(); }
};

// Selects what the fixture puts in the shared state: no manager, one working on files in the
// temporary directory, or one whose store fails on every call.
enum class Wiring { None, Files, Unreadable };

// One key pair for the whole group: offers are signed before the fixture that trusts the key exists.
const test::OtaSigner& update_signer() {
  // A function-local static is built on first use and then kept, so the offers in the case tables
  // and the public key in the fixture's config come from the same pair.
  static const test::OtaSigner signer;
  return signer;
}

// A signed offer of `version`: inline when `payload` is given, else a download of `size` bytes; a
// forged one is signed by a key nobody trusts.
std::string offer(std::uint64_t version, std::uint64_t size, std::optional<std::string> payload = {},
                  bool forged = false) {
  // Without a payload the digest covers a placeholder text. That is enough for the check cases,
  // which never fetch the package, but such an offer could not pass a comparison with real package
  // bytes.
  const std::string digest = text::hex_encode(crypto::sha256(payload.value_or("not downloaded")));
  // The forged branch signs the same version and digest with a separate signer, so the manifest
  // differs from a good one only in who signed it.
  const std::string sig = forged ? test::OtaSigner().sign_manifest(version, digest)
                                 : update_signer().sign_manifest(version, digest);
  // Version and size travel as decimal strings. With an inline payload its real length replaces
  // the size argument: offer(43, 0, "PKG") states a size of "3", not "0".
  Json m = {{"available", true}, {"version", std::to_string(version)}, {"ts_ns", "1"},
            {"size", std::to_string(payload ? payload->size() : size)}, {"payload_sha256", digest}, {"sig_b64", sig}};
  if (payload) {
    // An offer carries either the inline payload or a download address, never both. The apply
    // cases use the inline form, so a single request to the server is enough to stage a package.
    m["payload_b64"] = text::base64_encode(*payload);
  } else {
    m["download_url"] = "pkg.exe";
  }
  return m.dump();
}

// A management state over `[gateway.ota]` with the given endpoint, the update manager (running
// version 5) wired or not, and the router the daemon serves.
struct UpdatesFixture {
  // Declared first and therefore destroyed last, after the router, the state and the shared object
  // have dropped their references.
  test::TempDir dir{"brenvo-updates-api"};
  std::shared_ptr<bootstrap::DaemonShared> shared = bootstrap::DaemonShared::create();
  std::shared_ptr<mgmt::MgmtState> state;
  mgmt::Router router;

  // The config handle and the manager go into the shared object before the management state and
  // router are built on it. An absent endpoint leaves the manifest address unset, which differs
  // from an address that fails.
  explicit UpdatesFixture(std::optional<std::string> endpoint, Wiring wiring = Wiring::Files, bool enabled = true) {
    config::GatewayConfig config;
    config.gateway.ota.enabled = enabled;
    config.gateway.ota.manifest_url = std::move(endpoint);
    // Must be the public half of the key that signs the offers, or the genuine ones would be
    // refused like the forged one.
    config.gateway.ota.signing_key_b64 = update_signer().public_b64();
    // The baseline for the version cases: an offer of 42 or 43 is newer, while an offer of 5 is
    // not.
    config.gateway.ota.current_version = 5;
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config));
    if (wiring == Wiring::Files) {
      // Builds the manager from the same settings and the fixture's own directory, so files
      // written by seed_pending are the ones it reads.
      shared->set_ota_manager(ota::boot_signing_key(config.gateway.ota, ota_dir()).value());
    } else if (wiring == Wiring::Unreadable) {
      // Assembled by hand with the same key and version as the configured manager, so that the
      // store is the only thing that differs.
      shared->set_ota_manager(std::make_shared<ota::OtaManager>(std::make_shared<UnreadableStore>(),
                                                                update_signer().public_key(), 5));
    }
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = *mgmt::MgmtState::create(shared, config, std::move(options));
    router = mgmt::build_router(state);
  }
  // Constructing the fixture does not create this directory. The refusals test relies on that when
  // it checks that the directory is still absent at the end.
  fs::path ota_dir() const { return dir / "ota"; }

  // Runs after the manager has been set up, so the cases using it also show that the recorded
  // state is read at request time. Only the metadata is written, not pending.bin, which lets the
  // apply test see whether a package was staged. The doubled braces are fmt escapes for literal
  // ones, and the temporary stream is flushed and closed at the end of the statement.
  void seed_pending(std::string_view version) const {
    fs::create_directories(ota_dir());
    std::ofstream(ota_dir() / "meta.json")
        << fmt::format(R"({{"current_version":"5","pending_version":"{}","updated_ts_ns":"1"}})", version);
  }

  // Sends the request through the real router with a token minted for this call and signed with
  // the state's own key. The permissions come from the argument and not from the role name; the
  // role matters to the tests because refusal messages quote it.
  mgmt::Response call(Method method, std::string target, auth_jwt::PermissionList perms, std::string body = {},
                      std::string role = "custom") {
    const auto now = clock::wall_secs();
    const std::string token =
        *auth_jwt::encode({test::kDevAdmin, std::move(role), "j", now + 600, now, std::nullopt, std::move(perms)}, state->jwt_key());
    mgmt::Request r;
    r.method = method;
    r.target = std::move(target);
    r.headers.emplace_back("authorization", "Bearer " + token);
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
    return test::run(router.handle(r));
  }
  // Expects status 200 in every case, since an unusable source, a failed fetch or a failed read is
  // reported in the body and not as an HTTP error.
  Json check() {
    const auto r = call(Method::Get, "/api/updates/check", {Permission::OpsLogsRead});
    EXPECT_EQ(r.status, 200u);
    return Json::parse(r.body);
  }
  // The default body is an empty object because an empty string is refused with 400. Needs a
  // different permission from check, so neither grant covers the other route.
  Json apply(std::string body = "{}") {
    const auto r = call(Method::Post, "/api/updates/apply", {Permission::OpsCollectors}, std::move(body));
    EXPECT_EQ(r.status, 200u);
    return Json::parse(r.body);
  }
  // Returns a snapshot, so a test must call it again after a further request to see the new
  // records.
  std::vector<mgmt::OpsActionRecord> journal() const { return mgmt::journal_for(state)->actions_snapshot(); }
};

TEST(UpdatesCheck, SettingsNotUsableOrNoManager) {
  const Json null;
  const struct {
    const char* name;
    std::optional<std::string> endpoint;
    bool enabled;
    Wiring wiring;
    Json source;
    std::string reason;
  } cases[] = {
      {"switched off", std::string(kRefused), false, Wiring::None, std::string(kRefused), std::string(kNotReadyText)},
      {"no manifest_url", std::nullopt, true, Wiring::None, "unconfigured", std::string(kNotReadyText)},
      {"no manager", " http://h/ota/ ", true, Wiring::None, "http://h/ota",
       "已配置升级源 http://h/ota，但更新运行期尚未就绪（签名公钥无法解析或装配失败），请重启网关后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatesFixture f(c.endpoint, c.wiring, c.enabled);
    // Compares the whole object, so an added, missing or renamed field fails as well. The source
    // counts as configured whenever an address is set, even with updates switched off. The
    // installed update version is null without a manager although the config says 5.
    EXPECT_EQ(f.check(), Json({{"available_version", null}, {"check_supported", false}, {"current_version", "0.2.11"},
                               {"ota_current_version", null}, {"reason", c.reason}, {"source", c.source},
                               {"source_configured", c.endpoint.has_value()}, {"staging", false},
                               {"staging_size", null}, {"staging_version", null}, {"update_available", false}}));
    // Checking leaves no audit record; only apply requests are journaled.
    EXPECT_TRUE(f.journal().empty());
  }
}

TEST(UpdatesCheck, OutcomesOfTheFetchAndThePendingSlot) {
  // The prefix put before the fallback answer when the fetch fails. It is followed either by the
  // nothing-pending text or, in the code under test, by what the recorded state says.
  const std::string refused =
      "在线检查失败（NetworkError: ota http connect 127.0.0.1:1: Connection refused），以下为上次检查结果：";
  // A reply decides whether a server is started, and pending whether metadata is seeded. A blank
  // notice from the server is replaced by the standard nothing-pending text, while a real one is
  // passed on as it is. The offer of 1572864 bytes is shown as 1.5 MB through the same size text
  // tested above.
  const struct {
    const char* name;
    std::optional<std::string> reply;  // the update server's manifest reply; none: nobody listens
    Wiring wiring;
    std::optional<std::string> pending;
    bool available;
    Json version;
    std::string reason;
  } cases[] = {
      {"offer", offer(42, 1572864), Wiring::Files, std::nullopt, true, "42",
       "发现新版本 42（约 1.5 MB），点击「开始更新」后才会下载并安装。"},
      {"quiet", R"({"available":false,"reason":"up to date"})", Wiring::Files, std::nullopt, false, nullptr,
       "up to date"},
      {"quiet, blank notice", R"({"available":false,"reason":" "})", Wiring::Files, std::nullopt, false, nullptr,
       std::string(kNothing)},
      {"nothing pending after a failed fetch", std::nullopt, Wiring::Files, std::nullopt, false, nullptr,
       refused + std::string(kNothing)},
      {"pending", std::nullopt, Wiring::Files, "42", true, "42",
       "新版本 42 已下载并通过验签，重启网关后由宿主安装器完成替换。"},
      {"read failure", std::nullopt, Wiring::Unreadable, std::nullopt, false, nullptr,
       "已配置升级源 {}，但读取本机更新状态失败（StorageError: disk gone），暂时无法判定待安装版本。"},
      // Without the recorded state the installed version is unknown: no offer is asked for or taken.
      {"no offer while the state cannot be read", offer(42, 2048), Wiring::Unreadable, std::nullopt, false, nullptr,
       "已配置升级源 {}，但读取本机更新状态失败（StorageError: disk gone），暂时无法判定待安装版本。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ManifestServer> server;
    // The server has to exist before the fixture, because its port becomes part of the configured
    // address.
    if (c.reply) server.emplace(*c.reply);
    const std::string endpoint = server ? server->endpoint() : std::string(kRefused);
    UpdatesFixture f(endpoint, c.wiring);
    if (c.pending) f.seed_pending(*c.pending);
    Json out = f.check();
    // Means that a manager is present, so it stays true even when the fetch or the store read has
    // failed.
    EXPECT_EQ(out["check_supported"], true);
    // Also "5" in the cases with the unreadable store, so the value cannot depend on a successful
    // read.
    EXPECT_EQ(out["ota_current_version"], "5");
    EXPECT_EQ(out["update_available"], c.available);
    EXPECT_EQ(out["available_version"], c.version);
    // The pattern is only known at run time, hence fmt::runtime. Reasons that name the source hold
    // one placeholder, and the others ignore the extra argument; a literal brace in a case would
    // have to be doubled.
    EXPECT_EQ(out["reason"], fmt::format(fmt::runtime(c.reason), endpoint));
    EXPECT_EQ(out["source_configured"], true);
    EXPECT_EQ((std::tuple{out["staging"], out["staging_size"], out["staging_version"]}),
              (std::tuple{Json(false), Json(), Json()}));
    // The check never downloads and never stages.
    if (server) {
      // Zero requests with the unreadable store shows that the recorded state is read before the
      // server is contacted.
      EXPECT_EQ(server->peer.requests().size(), c.wiring == Wiring::Unreadable ? 0u : 1u);
    }
    EXPECT_FALSE(fs::exists(f.ota_dir() / "pending.bin"));
    EXPECT_TRUE(f.journal().empty());
  }
}

TEST(UpdatesApply, NotUsableOrNoManagerIsReportedAndAudited) {
  const Json null;
  // Unlike check, apply gives the same not-ready text in all three cases, so the table needs no
  // reason column.
  const struct {
    const char* name;
    std::optional<std::string> endpoint;
    bool enabled;
    std::string source;
    bool source_configured;
  } cases[] = {
      {"no manifest_url", std::nullopt, true, "unconfigured", false},
      {"switched off", std::string(kRefused), false, std::string(kRefused), true},
      {"no manager", std::string(kRefused), true, std::string(kRefused), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatesFixture f(c.endpoint, Wiring::None, c.enabled);
    // The request itself succeeds with status 200; accepted and supported are both false and the
    // target is null.
    EXPECT_EQ(f.apply(), Json({{"accepted", false}, {"applied", false}, {"current_version", "0.2.11"},
                               {"reason", std::string(kNotReadyText)}, {"source", c.source},
                               {"source_configured", c.source_configured}, {"supported", false},
                               {"target_version", null}}));
    const auto journal = f.journal();
    // Fatal, because the lines below index the first record.
    ASSERT_EQ(journal.size(), 1u);
    // The caller was allowed to ask, so the record is authorized although nothing could be done.
    EXPECT_EQ((std::tuple{journal[0].actor, journal[0].action, journal[0].authorized, journal[0].outcome}),
              (std::tuple{std::string(test::kDevAdmin), std::string("update_apply"), true, std::string("not_implemented")}));
    EXPECT_EQ(journal[0].detail, fmt::format("update apply requested but no staged update is available (source: {}); "
                                             "no update downloaded or applied", c.source));
  }
}

TEST(UpdatesApply, PendingStagedOrNotStaged) {
  // An offer equal to the installed version counts as not newer: 5 against 5 is refused and both
  // numbers appear in the text.
  const std::string not_newer_5 =
      "授权端最新版本（5）不高于本机已装版本（5），当前没有待安装的新版本；如需下发升级，请在授权端将更新包版本号设为大于 5 "
      "的值。";
  const std::string after_restart =
      "will be installed by the host installer after restart (no in-process binary replacement)";
  // A null target marks a case where nothing is accepted. In the first case the server offers 43
  // while 42 is already pending, and 42 must win. The forged offer differs from the staged one
  // only in its signature, so the refusal can be traced to that check.
  const struct {
    const char* name;
    std::optional<std::string> reply;
    std::optional<std::string> pending;
    Json target;
    std::string outcome;  // of the last journal entry
    std::string detail;
    std::string reason;  // of a refused apply: what the pipeline found, as the journal has it
  } cases[] = {
      {"already pending", offer(43, 0, "PKG"), "42", "42", "accepted",
       "update 42 accepted; staged in the pending slot, " + after_restart, ""},
      {"staged now", offer(43, 0, "PKG"), std::nullopt, "43", "accepted",
       "update 43 downloaded on demand and staged after user clicked 开始更新; " + after_restart, ""},
      {"forged signature", offer(43, 0, "PKG", true), std::nullopt, nullptr, "failed",
       "update download or check failed; nothing staged: SecurityError: ota manifest signature verification "
       "failed: ed25519: signature verification failed",
       "升级包下载或验签失败（SecurityError: ota manifest signature verification failed: ed25519: signature "
       "verification failed），未写入待安装版本；请稍后重试。"},
      {"nothing offered", R"({"available":false,"reason":"up to date"})", std::nullopt, nullptr, "failed",
       "no update staged: up to date", "up to date"},
      {"not newer", offer(5, 0, "PKG"), std::nullopt, nullptr, "failed",
       "no update staged: " + not_newer_5, not_newer_5},
      {"source unreachable", std::nullopt, std::nullopt, nullptr, "failed",
       "update download or check failed; nothing staged: NetworkError: ota http connect 127.0.0.1:1: "
       "Connection refused",
       "升级包下载或验签失败（NetworkError: ota http connect 127.0.0.1:1: Connection refused），未写入待安装版本；"
       "请稍后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ManifestServer> server;
    if (c.reply) server.emplace(*c.reply);
    const std::string endpoint = server ? server->endpoint() : std::string(kRefused);
    UpdatesFixture f(endpoint);
    if (c.pending) f.seed_pending(*c.pending);
    // Derived from the target so that the two cannot disagree within a case.
    const bool accepted = !c.target.is_null();
    // The numeric reason shows that the value of an allowed field need not be a string. Supported
    // stays true for failed runs, and applied is false even on success. The target is read as a
    // string only when accepted, since converting a null one would throw.
    EXPECT_EQ(f.apply(R"({"reason":5,"confirm":true})"),
              Json({{"accepted", accepted}, {"applied", false}, {"current_version", "0.2.11"},
                    {"reason", accepted ? accepted_text(c.target.get<std::string>()) : c.reason},
                    {"source", endpoint}, {"source_configured", true}, {"supported", true}, {"target_version", c.target}}));
    const auto journal = f.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ((std::tuple{journal[0].action, journal[0].authorized, journal[0].outcome, journal[0].detail}),
              (std::tuple{std::string("update_apply"), true, c.outcome, c.detail}));
    // Only a run of the pipeline asks the source; a pending version is reported without it.
    if (server) {
      EXPECT_EQ(server->peer.requests().size(), c.pending ? 0u : 1u);
    }
    // Seeding writes no package file, so its absence in the already-pending case shows that
    // nothing was staged over it. The name is compared as a string_view because comparing two char
    // pointers would compare addresses.
    EXPECT_EQ(fs::exists(f.ota_dir() / "pending.bin"), c.name == std::string_view("staged now"));
  }
}

TEST(UpdatesApi, RefusalsBeforeAnythingIsRead) {
  UpdatesFixture f{std::string(kRefused)};
  {  // no token
    // Built by hand because call() attaches a token to every request.
    mgmt::Request r;
    r.method = Method::Get;
    r.target = "/api/updates/check";
    EXPECT_EQ(test::run(f.router.handle(r)).status, 401u);
  }
  // Holds only the permission for apply, which must not open the check route.
  const auto check = f.call(Method::Get, "/api/updates/check", {Permission::OpsCollectors}, {}, "ops");
  EXPECT_EQ(check.status, 403u);
  EXPECT_EQ(Json::parse(check.body),
            Json({{"error", "forbidden"}, {"message", R"(role "ops" is not granted "ops.logs_read")"}}));
  // Neither the request without a token nor the refused check is recorded.
  EXPECT_TRUE(f.journal().empty());

  // The body is valid, so the refusal can only come from the missing permission.
  const auto denied = f.call(Method::Post, "/api/updates/apply", {Permission::OpsLogsRead}, "{}", "ops");
  EXPECT_EQ(denied.status, 403u);
  const std::string denial = R"(role "ops" is not granted "ops.collectors")";
  EXPECT_EQ(Json::parse(denied.body), Json({{"error", "forbidden"}, {"message", denial}}));
  // A refused apply is recorded, in contrast to a refused check. The journal puts "Forbidden: "
  // before the message, while the response carries it bare.
  ASSERT_EQ(f.journal().size(), 1u);
  EXPECT_EQ((std::tuple{f.journal()[0].authorized, f.journal()[0].outcome, f.journal()[0].detail}),
            (std::tuple{false, std::string("denied"), "Forbidden: " + denial}));

  // Two unknown fields are present in the fourth body, and "force" is named although "zeta" comes
  // first in the text, because nlohmann::json keeps object keys sorted. Field names are
  // case-sensitive, so "Note" is not "note".
  const std::pair<std::string, std::string> bodies[] = {
      {"", "body must be a JSON object"},
      {"[]", "body must be a JSON object"},
      {"{\"a\":1", "body must be a JSON object"},
      {R"({"zeta":1,"force":true})", R"(unknown field "force"; allowed fields: reason | note | confirm)"},
      {R"({"reason":"x","Note":1})", R"(unknown field "Note"; allowed fields: reason | note | confirm)"},
  };
  for (const auto& [body, message] : bodies) {
    const auto r = f.call(Method::Post, "/api/updates/apply", {Permission::OpsCollectors}, body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(Json::parse(r.body), Json({{"error", "validation_failed"}, {"message", message}})) << body;
    const auto last = f.journal().back();
    // The caller holds the permission, yet a body that fails validation is still journaled as not
    // authorized, with the bare message as its detail.
    EXPECT_EQ((std::tuple{last.authorized, last.outcome, last.detail}), (std::tuple{false, std::string("bad_request"), message}));
  }
  // One record for the denied apply plus one for each of the five bad bodies.
  EXPECT_EQ(f.journal().size(), 6u);
  // None of the refused requests got as far as creating the update directory.
  EXPECT_FALSE(fs::exists(f.ota_dir()));
}

}  // namespace
}  // namespace brenvo::mgmt::ops
