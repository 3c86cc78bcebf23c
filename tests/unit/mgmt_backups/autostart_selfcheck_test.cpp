// Autostart: the target, the registry tool's arguments, how its replies read, and the child
// process layer under it (time-out, output cap, no descriptor or zombie left); the self-check's
// report from a real management state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/model.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/ops/autostart.hpp"
#include "daemon/mgmt/ops/child_process.hpp"
#include "daemon/mgmt/ops/selfcheck.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The resolver gets the environment value and the daemon's own path as arguments, so no case has
// to touch the real environment. Each row pairs a value with whether it may become the target. The
// link row matters most: it points at a regular file that exists and is still refused, so the
// entry itself is judged, not what it leads to.
TEST(AutostartTarget, ShellOnlyForAnExistingRegularFileElseTheDaemon) {
  test::TempDir dir;
  const fs::path shell = dir / "shell.exe";
  std::ofstream(shell) << "x";
  fs::create_directory(dir / "folder");
  fs::create_symlink(shell, dir / "link.exe");
  const fs::path own = "/opt/brenvo/brenvo-daemon";
  // The table below keeps only the c_str() pointers, so these strings need names that outlive it;
  // temporaries would leave the pointers dangling.
  const std::string link = (dir / "link.exe").string();
  const std::string folder = (dir / "folder").string();
  const std::string missing = (dir / "missing.exe").string();
  // The byte 0xff never occurs in valid UTF-8. No file of that name is made, so the row asks only
  // that such a value falls back to the daemon instead of throwing.
  const std::string invalid = dir.path().string() + "/\xff.exe";
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {missing.c_str(), false}, {folder.c_str(), false},
      {link.c_str(), false}, {invalid.c_str(), false}, {shell.c_str(), true},
  };
  for (const auto& [env, is_shell] : cases) {
    const auto target = mgmt::ops::autostart_target_from(env, own);
    EXPECT_EQ(target.kind, is_shell ? "shell" : "daemon") << (env ? env : "(unset)");
    EXPECT_EQ(target.path, is_shell ? shell : own) << (env ? env : "(unset)");
  }
  // An executable path that cannot be found stays empty, still the daemon's.
  const auto unknown = mgmt::ops::autostart_target_from(nullptr, {});
  EXPECT_EQ(unknown.kind, "daemon");
  EXPECT_TRUE(unknown.path.empty());
}

TEST(AutostartTool, FoundOnlyAsAnExecutableFileInAPathDirectory) {
  test::TempDir dir;
  fs::create_directory(dir / "bin");
  fs::create_directory(dir / "plain");
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "bin" / "reg") << "#!/bin/sh\n";
  // A file made by ofstream has no execute bit, so without this step the one good candidate would
  // be refused as well.
  fs::permissions(dir / "bin" / "reg", fs::perms::owner_all);
  std::ofstream(dir / "plain" / "reg") << "not executable";
  fs::permissions(dir / "plain" / "reg", fs::perms::owner_read | fs::perms::owner_write);
  // A directory normally carries execute bits, so a lookup testing those alone would accept this
  // one; being a regular file has to be part of the test.
  fs::create_directory(dir / "folder" / "reg");
  const std::string bin = (dir / "bin").string();
  const std::string plain = (dir / "plain").string();
  const std::string folder = (dir / "folder").string();
  // The second row passes a directory called reg and a file without the execute bit before
  // reaching the real one: a bad match must not end the search. The third shows that empty
  // entries, from leading, doubled or trailing colons, do not stop it either.
  const std::pair<std::string, bool> cases[] = {
      {bin, true},
      {folder + ":" + plain + ":" + bin, true},
      {"::" + bin + ":", true},
      {plain, false},  // root may run anything, but not a file no one may execute
      {folder, false},
      {(dir / "absent").string(), false},
      {"", false},
  };
  for (const auto& [path, found] : cases) EXPECT_EQ(mgmt::ops::tool_on_path("reg", path), found) << path;

  const auto reply = mgmt::ops::autostart_unsupported_reply();
  EXPECT_EQ(reply.status, 501u);
  EXPECT_EQ(json::parse(reply.body)["error"], "not_implemented");
  EXPECT_NE(reply.body.find("service manager"), std::string::npos);
}

TEST(AutostartRunForm, ServiceOnlyForExactlyOne) {
  EXPECT_EQ(mgmt::ops::run_form_from("1"), "windows-service");
  // The list type is spelled out because nullptr and string literals together give no common
  // element type to deduce. The values are near misses: "01" and " 1" would pass if the text were
  // read as a number.
  for (const char* v : std::initializer_list<const char*>{"true", "01", "", " 1", nullptr}) EXPECT_EQ(mgmt::ops::run_form_from(v), "windows-desktop");
}

TEST(AutostartRegArgs, AddQuotesTheTargetAsOneArgumentDeleteHasFive) {
  // The path holds a space and ends in what looks like a switch. It must stay one element of the
  // vector, with the quotes inside the stored data, so that the registered command still reads as
  // one path when Windows runs it at logon.
  const std::vector<std::string> add = mgmt::ops::reg_args("/opt/my app/brenvo /f", true);
  const std::vector<std::string> expected_add = {
      "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "brenvo", "/t", "REG_SZ", "/d",
      "\"/opt/my app/brenvo /f\"", "/f"};
  EXPECT_EQ(add, expected_add);
  // The target "/x" shows up nowhere here: deletion goes by the value name alone. The closing /f
  // keeps reg from asking for confirmation.
  const std::vector<std::string> expected_delete = {
      "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "brenvo", "/f"};
  EXPECT_EQ(mgmt::ops::reg_args("/x", false), expected_delete);
}

TEST(AutostartQueryOutput, CommandFollowsTheFirstRegSz) {
  // The command is what follows the first REG_SZ up to the end of its line, with surrounding
  // blanks removed; a second REG_SZ on that line belongs to the data. No marker and a marker
  // without data both give an empty string, so this result alone cannot tell whether the value
  // exists. The stray 0xff becomes U+FFFD (EF BF BD), which matters because the JSON library
  // refuses by default to dump invalid UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
       "    brenvo    REG_SZ    \"C:\\Program Files\\brenvo.exe\"\r\n\r\n",
       "\"C:\\Program Files\\brenvo.exe\""},
      {"a REG_SZ first\nb REG_SZ second\n", "first"},
      {"brenvo REG_SZ   \n", ""},
      {"brenvo REG_SZ", ""},
      {"nothing here\n", ""},
      {"", ""},
      {"v REG_SZ \"a\xffz\"\n", "\"a\xEF\xBF\xBDz\""},
      {"v REG_SZ x REG_SZ y\r\n", "x REG_SZ y"},
  };
  for (const auto& [output, command] : cases) EXPECT_EQ(mgmt::ops::registered_command(output), command) << output;
}

// Builds the result of a child that started and ended before the time-out. A code of nullopt
// stands for an end without an exit code, as after a signal; a failure to start is the unexpected
// side of ChildRun instead.
mgmt::ops::ChildRun exited(std::optional<int> code, std::string output = {}) {
  return mgmt::ops::ChildOutcome{code, false, std::move(output)};
}

TEST(AutostartReplies, QueryAndWriteOutcomesMapToTheReplies) {
  const mgmt::ops::AutostartTarget target{"/opt/brenvo", "daemon"};
  // The expected fields are json so that a row can tell null from false or "": registered is false
  // when the query says the value is absent, and null when the query itself failed.
  struct Case {
    mgmt::ops::ChildRun run;
    json registered, command, query_error;
    std::string value;
  };
  // The exit code decides registered, not the output: 0 with no REG_SZ line is still true, with an
  // empty command. Exit 1 means absent and is no error, while 5, a signal, a time-out or a failed
  // start fill query_error and leave the other two null. The last column stays a string, ""
  // wherever command is null.
  const Case cases[] = {
      {exited(0, "brenvo REG_SZ \"/opt/brenvo\"\n"), true, "\"/opt/brenvo\"", nullptr, "\"/opt/brenvo\""},
      {exited(0, "no data\n"), true, "", nullptr, ""},
      {exited(1), false, nullptr, nullptr, ""},
      {exited(5), nullptr, nullptr, "reg query exited Some(5)", ""},
      {exited(std::nullopt), nullptr, nullptr, "reg query exited None", ""},
      {mgmt::ops::ChildOutcome{std::nullopt, true, ""}, nullptr, nullptr, "reg query timed out after 10000 ms", ""},
      {std::unexpected(std::string("No such file or directory")), nullptr, nullptr, "No such file or directory", ""},
  };
  for (const auto& c : cases) {
    const json status = mgmt::ops::autostart_status(c.run, target, "windows-desktop");
    EXPECT_EQ(status["registered"], c.registered) << status;
    EXPECT_EQ(status["command"], c.command) << status;
    EXPECT_EQ(status["query_error"], c.query_error) << status;
    EXPECT_EQ(status["autostart_guaranteed"]["value"], c.value) << status;
  }
  const json status = mgmt::ops::autostart_status(exited(1), target, "windows-service");
  // Comparing the whole text is stable because the library's default json object keeps its keys
  // sorted. Any added, renamed or reworded field fails here.
  EXPECT_EQ(status.dump(),
            R"({"autostart_guaranteed":{"hint":"Windows 自启由 HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run 的 brenvo 值决定（当前用户登录时拉起）。","provenance":"detected","value":""},)"
            R"("command":null,"form":"windows-service","managed_by":"registry-run","query_error":null,"registered":false,)"
            R"("source":"registry-hkcu-run","supported":true,"target":"/opt/brenvo","target_kind":"daemon"})");

  struct Write {
    mgmt::ops::ChildRun run;
    bool enable;
    std::expected<std::string, std::string> verdict;
  };
  // Exit 1 depends on the direction: for a delete it counts as unregistered, so removing a value
  // that is already absent succeeds, but for an add it is an error. Exit 2 fails a delete too, so
  // only 1 is forgiven.
  const Write writes[] = {
      {exited(0), true, "registered"},
      {exited(0), false, "unregistered"},
      {exited(1), false, "unregistered"},
      {exited(1), true, std::unexpected(std::string("reg exited Some(1) (enable=true)"))},
      {exited(2), false, std::unexpected(std::string("reg exited Some(2) (enable=false)"))},
      {exited(std::nullopt), true, std::unexpected(std::string("reg exited None (enable=true)"))},
      {mgmt::ops::ChildOutcome{std::nullopt, true, ""}, false,
       std::unexpected(std::string("reg timed out after 10000 ms (enable=false)"))},
      {std::unexpected(std::string("No such file or directory")), true,
       std::unexpected(std::string("reg spawn failed: No such file or directory"))},
  };
  for (const auto& w : writes) EXPECT_EQ(mgmt::ops::write_verdict(w.run, w.enable), w.verdict);
}

// No child of this process is left unreaped.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ChildProcess, ArgumentsReachTheToolAsGivenWithOutputAndExitCode) {
  // Shell syntax in an argument is only text: nothing is run but printf.
  const std::string tricky = "a \"b\" ; touch /tmp/brenvo-never $(id) `id` | x";
  auto run = mgmt::ops::run_child("printf", {"%s|%s", tricky, "/f"});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->output, tricky + "|/f");

  auto failed = mgmt::ops::run_child("sh", {"-c", "echo out; echo err >&2; exit 7"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 7);
  EXPECT_EQ(failed->output, "out\n");  // standard error is not mixed in

  // The shell kills itself, so there is no exit code to report. That is still a run with a value,
  // not a failure to start.
  auto signalled = mgmt::ops::run_child("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(signalled.has_value());
  EXPECT_EQ(signalled->exit_code, std::nullopt);

  // A tool that cannot be started must come back as an error with a text, not as a child that ran
  // and returned some code.
  auto missing = mgmt::ops::run_child("brenvo-no-such-tool", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
  // Asked once after four runs, so it covers the normal end, the signal and the failed start
  // alike. A child still running would make waitpid return 0, and a zombie its pid.
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, TimeOutKillsTheWholeGroupAndOutputIsCapped) {
  // A grandchild keeps the pipe open: the time-out must not wait for it either.
  const auto start = std::chrono::steady_clock::now();
  auto slow = mgmt::ops::run_child("sh", {"-c", "sleep 60 & echo started; sleep 60"}, {std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->exit_code, std::nullopt);
  // The limit lies well between the 300 ms time-out and the 60 s sleeps: a slow machine passes,
  // but waiting for the background sleep to close the pipe does not.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(no_children_left());

  // The output is far larger than a pipe normally holds. If reading stopped at the 1000-byte cap,
  // head would block until the time-out, and if the pipe were closed there, SIGPIPE would end it;
  // exit code 0 needs the surplus to be read and dropped.
  auto chatty = mgmt::ops::run_child("head", {"-c", "1000000", "/dev/zero"}, {std::chrono::seconds(60), 1000});
  ASSERT_TRUE(chatty.has_value());
  EXPECT_EQ(chatty->exit_code, 0);  // read to the end, not cut off
  EXPECT_EQ(chatty->output.size(), 1000u);
}

TEST(ChildProcess, NoDescriptorOfTheDaemonReachesTheTool) {
  test::TempDir dir;
  // No O_CLOEXEC, and a number above the few descriptors the tool opens itself.
  const int opened = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(opened, 0);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec clear on the copy,
  // so it would survive exec unless the child layer closes it.
  const int inherited = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(inherited, 100);
  auto run = mgmt::ops::run_child("ls", {"/proc/self/fd"});
  ::close(inherited);
  ASSERT_TRUE(run.has_value());
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  std::vector<std::string> fds;
  std::string_view rest = run->output;
  // Splits the listing into lines: "0\n1\n" gives "0" and "1". The rest is empty after the final
  // newline, so no blank entry is added to spoil the count below.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    fds.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(inherited)), 0) << run->output;
  // The check above looks for one known number; this bound also catches any other descriptor
  // passed on.
  EXPECT_LE(fds.size(), 4u) << run->output;
}

// A real management state with an empty configuration and no scheduler started. report() calls the
// check directly, while call() goes through the route with a token, so permissions are tested
// apart from content.
struct SelfcheckGateway {
  test::TempDir dir;
  std::shared_ptr<mgmt::MgmtState> state;

  explicit SelfcheckGateway(std::optional<fs::path> config_path) {
    auto shared = bootstrap::DaemonShared::create();
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config::GatewayConfig{}));
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = *mgmt::MgmtState::create(shared, config::GatewayConfig{}, std::move(options));
    if (config_path) state = mgmt::with_config_path(std::move(state), *config_path);
  }
  // The configuration is passed in separately from the one the state was built with, so a test can
  // vary points and alarms without building a new gateway.
  json report(const config::GatewayConfig& config = {}) const { return mgmt::ops::selfcheck_report(*state, config); }
  mgmt::Response call(mgmt::auth_jwt::PermissionList perms, std::string role) const {
    const auto now = clock::wall_secs();
    // The token is encoded with the key of the same state the route receives, so the permissions
    // it carries are what the two route cases differ in, besides the role name.
    const auto token = *mgmt::auth_jwt::encode({test::kDevAdmin, role, "j1", now + 600, now, std::nullopt, perms}, state->jwt_key());
    mgmt::Request r;
    r.headers = {{"authorization", "Bearer " + token}};
    return test::run(mgmt::ops::selfcheck(state, r));
  }
};

config::PointConfig point(std::string device, std::string id) {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = std::move(id);
  return p;
}

TEST(Selfcheck, ReportsEachCheckInOrder) {
  // Without a configuration path the first check fails, and with it the report.
  SelfcheckGateway unbound(std::nullopt);
  json report = unbound.report();
  std::vector<std::string> names;
  for (const auto& c : report["checks"]) names.push_back(c["name"]);
  // The order is pinned first because everything below picks checks by index.
  EXPECT_EQ(names, (std::vector<std::string>{"config_writable", "scheduler", "alarm_engine", "audit_logger", "clock"}));
  EXPECT_EQ(report["checks"][0], json::parse(R"({"detail":{"config_path_bound":false,"probe":null},"name":"config_writable","ok":false})"));
  // Not running is no fault by itself: with no points there are no groups to collect, so the check
  // stays ok.
  EXPECT_EQ(report["checks"][1]["detail"], json::parse(R"({"configured_group_count":0,"detail":"未配置采集点位（无需采集）","groups":[],"running":false})"));
  EXPECT_TRUE(report["checks"][1]["ok"]);
  EXPECT_EQ(report["checks"][3], json::parse(R"({"detail":{"mounted":false},"name":"audit_logger","ok":false})"));
  EXPECT_TRUE(report["checks"][4]["ok"]);
  // The conversion to std::string throws if the field is a JSON number, so this line already
  // requires the time to be sent as text.
  const std::string now_ms = report["checks"][4]["detail"]["now_ms"];
  const std::string checked_at = report["checked_at"];
  EXPECT_TRUE(!now_ms.empty() && now_ms.find_first_not_of("0123456789") == std::string::npos) << now_ms;
  EXPECT_TRUE(!checked_at.empty() && checked_at.find_first_not_of("0123456789") == std::string::npos) << checked_at;
  EXPECT_FALSE(report["ok"]);

  // Three points on two devices and no scheduler: a real fault. Alarm rules are counted.
  config::GatewayConfig config;
  // Groups are counted by device, not by point: d1 has two points and d2 one, which gives 2 and
  // not 3.
  config.points = {point("d1", "1"), point("d1", "2"), point("d2", "1")};
  config.alarms = config::AlarmsSection{true, {config::AlarmRuleConfig{}, config::AlarmRuleConfig{}}};
  report = unbound.report(config);
  EXPECT_EQ(report["checks"][1]["detail"], json::parse(R"({"configured_group_count":2,"detail":"采集组已配置但调度器未运行（真实故障）","groups":[],"running":false})"));
  EXPECT_FALSE(report["checks"][1]["ok"]);
  EXPECT_EQ(report["checks"][2], json::parse(R"({"detail":{"records":0,"rules":2},"name":"alarm_engine","ok":true})"));
}

TEST(Selfcheck, ProbeBesideTheConfigurationFileLeavesNothing) {
  test::TempDir conf;
  // gw.toml is never created, so the probe tests whether the folder can be written, not the file.
  // The gateway's data folder is a different temporary one, so anything left in conf would come
  // from the probe.
  SelfcheckGateway bound(conf / "gw.toml");
  json report = bound.report();
  EXPECT_EQ(report["checks"][0]["detail"], json::parse(R"({"config_path_bound":true,"probe":true})"));
  EXPECT_TRUE(report["checks"][0]["ok"]);
  EXPECT_TRUE(fs::is_empty(conf.path()));

  SelfcheckGateway missing_dir(conf / "gone" / "gw.toml");
  report = missing_dir.report();
  // A bound path whose probe failed reads false, unlike the null of a gateway with no path, where
  // no probe was made.
  EXPECT_EQ(report["checks"][0], json::parse(R"({"detail":{"config_path_bound":true,"probe":false},"name":"config_writable","ok":false})"));
  EXPECT_FALSE(fs::exists(conf / "gone"));
}

TEST(Selfcheck, RouteNeedsOpsLogsRead) {
  SelfcheckGateway gw(std::nullopt);
  const auto denied = gw.call(mgmt::auth_jwt::PermissionList{mgmt::auth_jwt::Permission::DeviceView}, "ops");
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(json::parse(denied.body),
            json::parse(R"({"error":"forbidden","message":"role \"ops\" is not granted \"ops.logs_read\""})"));
  // No configuration path is bound, so the report itself is not ok, yet the answer is 200: the
  // status tells that the report was made, and the verdict is in the body.
  const auto granted = gw.call(mgmt::auth_jwt::PermissionList{mgmt::auth_jwt::Permission::OpsLogsRead}, "system");
  EXPECT_EQ(granted.status, 200u) << granted.body;
  EXPECT_EQ(json::parse(granted.body)["checks"].size(), 5u);
}

}  // namespace
}  // namespace brenvo
