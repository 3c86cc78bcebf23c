// The autostart routes: GET and PUT /api/service/autostart over the registry tool.
#include "daemon/mgmt/ops/autostart.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/ops/validation.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::ops {

namespace {

namespace fs = std::filesystem;

// Reads and changes the logon autostart entry by running `reg` as a child on the blocking pool and
// turning its outcome into JSON. Both routes settle identity and permission first, and look for
// the tool before running it. GET then returns a status built from one query. PUT judges the body,
// takes the configuration write lock, runs an add or a delete, records the verdict and queries
// again, so its reply shows what the registry holds afterwards. Nothing is cached here: the
// registry and the environment are read afresh on each request.
constexpr std::string_view kHint =
    "Windows 自启由 HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run 的 brenvo 值决定（当前用户登录时拉起）。";
constexpr const char* kRegProgram = "reg";
constexpr std::string_view kServiceManagerMessage =
    "autostart is not managed by the gateway on this platform: the service manager starts it at boot "
    "(enable the gateway's service there); the registry tool reg is not on PATH";

bool registry_tool_present() {
  const char* path = std::getenv("PATH");
  return tool_on_path(kRegProgram, path ? path : "");
}

// A missing exit code stays distinguishable from a numeric one: 2 gives "Some(2)", no code gives
// "None".
std::string exit_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// The JSON library throws when it serializes invalid UTF-8, so child output and native paths pass
// through here before entering a reply. Valid text is copied unchanged; otherwise each decoded
// scalar is encoded again.
std::string lossy_utf8(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = text::decode_utf8(bytes, pos);
    text::append_utf8(out, decoded.scalar);
    pos += decoded.length;
  }
  return out;
}

// A quote or a control character in the registered text would end the quoted path early and hand
// whatever follows to the program as arguments of its own at every logon.
bool registrable(const fs::path& target) {
  const std::string& text = target.native();
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    // The unsigned loop variable matters: as signed chars, the bytes of a non-ASCII path would be
    // negative and count as control characters.
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The closure owns its arguments, because it runs on another thread and must not refer to the
// caller's storage.
std::function<ChildRun()> reg_job(std::vector<std::string> args) {
  return [args = std::move(args)] { return run_child(kRegProgram, args); };
}
std::function<nlohmann::json()> query_job() {
  return [] { return query_autostart(); };
}

boost::asio::awaitable<ChildRun> run_reg(std::vector<std::string> args) {
  auto joined = co_await async::spawn_blocking(reg_job(std::move(args)),
                                               async::JoinFailure::task(ErrorKind::NetworkError, "reg"));
  // A job that could not be joined becomes the same string error as a failed child run, so
  // write_verdict handles both in one branch.
  if (!joined) co_return std::unexpected(joined.error().to_string());
  co_return std::move(*joined);
}

// The outer error means only that the job itself did not complete. A failing `reg` still yields a
// status object, with the reason in its "query_error".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> query_off_thread() {
  auto joined = co_await async::spawn_blocking(query_job(),
                                               async::JoinFailure::task(ErrorKind::NetworkError, "reg query"));
  if (!joined) co_return std::unexpected(joined.error().to_string());
  co_return std::move(*joined);
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return fmt::format("timed out after {} ms", timeout.count());
}

}  // namespace

// Walks the list entry by entry: "/usr/bin::/bin" tries /usr/bin, skips the empty entry, then
// tries /bin.
bool tool_on_path(std::string_view program, std::string_view path_list) {
  while (true) {
    const auto colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / program;
      std::error_code ec;
      // The error_code overload makes a missing or unreadable directory a plain "no" instead of an
      // exception. Links are followed here, so a link to an executable file counts.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, and the last entry would be
    // tried forever.
    if (colon == std::string_view::npos) return false;
    path_list.remove_prefix(colon + 1);
  }
}

mgmt::Response autostart_unsupported_reply() {
  return mgmt::json_response(501, nlohmann::json{{"error", "not_implemented"}, {"message", kServiceManagerMessage}});
}

// An unset, empty, non-UTF-8 or missing shell path falls back to the daemon without an error.
// symlink_status looks at the link itself, which is how a link is told from a regular file.
AutostartTarget autostart_target_from(const char* shell_exe, const fs::path& own_executable) {
  if (shell_exe && *shell_exe && text::is_valid_utf8(shell_exe)) {
    std::error_code ec;
    const auto status = fs::symlink_status(shell_exe, ec);
    if (!ec && fs::is_regular_file(status)) return {fs::path(shell_exe), "shell"};
  }
  return {own_executable, "daemon"};
}

AutostartTarget autostart_target() { return autostart_target_from(std::getenv("BRENVO_SHELL_EXE"), current_executable()); }

std::string_view run_form_from(const char* service_mode) {
  // The null test comes first because a string_view cannot be built from a null pointer.
  return service_mode && std::string_view(service_mode) == "1" ? "windows-service" : "windows-desktop";
}

std::string_view autostart_run_form() { return run_form_from(std::getenv("BRENVO_SERVICE_MODE")); }

// The quotes keep a path with spaces one word: /opt/my app/x is stored as "/opt/my app/x". Nothing
// inside the path is escaped, so an enabling caller must have passed it through registrable first.
// /f stops `reg` from asking for confirmation, which a child run unattended could not answer.
std::vector<std::string> reg_args(const fs::path& target, bool enable) {
  if (enable) {
    return {"add", std::string(kRunKey), "/v", std::string(kRunValue), "/t", "REG_SZ",
            "/d", fmt::format("\"{}\"", target.native()), "/f"};
  }
  return {"delete", std::string(kRunKey), "/v", std::string(kRunValue), "/f"};
}

std::string registered_command(std::string_view query_output) {
  // The views below point into this local copy, so the result is copied out as a string.
  const std::string output = lossy_utf8(query_output);
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto at = line.find("REG_SZ");
    if (at == std::string_view::npos) continue;
    // 6 is the length of "REG_SZ". A line `brenvo    REG_SZ    "C:\a b\x.exe"` gives `"C:\a
    // b\x.exe"`, its quotes kept.
    return std::string(text::trim(line.substr(at + 6)));
  }
  return {};
}

// "registered" has three states: true on exit 0, false on exit 1, and null when the query failed,
// with "query_error" saying why. "command" is null unless the exit was 0, while "value" is then an
// empty string.
nlohmann::json autostart_status(const ChildRun& query, const AutostartTarget& target, std::string_view form) {
  nlohmann::json registered = nullptr;
  nlohmann::json command = nullptr;
  nlohmann::json query_error = nullptr;
  std::string value;
  if (!query) {
    query_error = query.error();
  } else if (query->timed_out) {
    query_error = fmt::format("reg query {}", timeout_text(ChildLimits{}.timeout));
  } else if (query->exit_code == 0) {
    value = registered_command(query->output);
    registered = true;
    command = value;
  } else if (query->exit_code == 1) {
    registered = false;
  } else {
    query_error = fmt::format("reg query exited {}", exit_text(query->exit_code));
  }
  nlohmann::json out = nlohmann::json::object();
  out["autostart_guaranteed"] = {{"hint", kHint}, {"provenance", "detected"}, {"value", value}};
  out["command"] = std::move(command);
  out["form"] = form;
  out["managed_by"] = "registry-run";
  out["query_error"] = std::move(query_error);
  out["registered"] = std::move(registered);
  out["source"] = "registry-hkcu-run";
  out["supported"] = true;
  out["target"] = lossy_utf8(target.path.native());
  out["target_kind"] = target.kind;
  return out;
}

std::expected<std::string, std::string> write_verdict(const ChildRun& run, bool enable) {
  if (!run) return std::unexpected(fmt::format("reg spawn failed: {}", run.error()));
  if (run->timed_out) {
    return std::unexpected(fmt::format("reg {} (enable={})", timeout_text(ChildLimits{}.timeout), enable));
  }
  if (run->exit_code == 0) return std::string(enable ? "registered" : "unregistered");
  // Exit 1 on a delete is taken as the value being absent already, so disabling twice succeeds
  // both times. The same code on an add is a failure: "reg exited Some(1) (enable=true)".
  if (run->exit_code == 1 && !enable) return std::string("unregistered");
  return std::unexpected(fmt::format("reg exited {} (enable={})", exit_text(run->exit_code), enable));
}

nlohmann::json query_autostart() {
  const ChildRun query = run_child(kRegProgram, {"query", std::string(kRunKey), "/v", std::string(kRunValue)});
  // The target is what enabling would register now, from the current environment; it can differ
  // from the command the registry holds.
  return autostart_status(query, autostart_target(), autostart_run_form());
}

boost::asio::awaitable<mgmt::Response> get_autostart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::OpsLogsRead)) {
    co_return rbac::auth_error_response(*denied);
  }
  if (!registry_tool_present()) co_return autostart_unsupported_reply();
  auto status = co_await query_off_thread();
  if (!status) co_return mgmt::internal_error_response(status.error());
  (*status)["write_reason"] = nullptr;
  (*status)["write_supported"] = true;
  co_return mgmt::json_response(200, *status);
}

boost::asio::awaitable<mgmt::Response> put_autostart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::autostart_write;
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  const std::string actor = principal->sub;
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::OpsCollectors)) {
    // A refused write leaves an audit record, unlike a refused read.
    co_await mgmt::write_audit_record(state, actor, action, false, "denied", denied->to_string());
    co_return rbac::auth_error_response(*denied);
  }
  // The body is judged before the platform is: a malformed one is the caller's fault anywhere. The
  // project's own reader keeps a hostile body's nesting from exhausting the stack.
  const auto tree = json::parse(request.body);
  const auto parsed = tree ? std::optional(json::to_value(*tree)) : std::nullopt;
  std::string invalid;
  // The order matters: each test relies on the one before, since indexing a const object by an
  // absent key is undefined.
  if (!parsed || !parsed->is_object()) {
    invalid = "body must be a JSON object";
  } else if (!parsed->contains("enable")) {
    invalid = "missing required field \"enable\"";
  } else if (!(*parsed)["enable"].is_boolean()) {
    invalid = "\"enable\" must be a boolean";
  }
  if (!invalid.empty()) {
    auto reply = co_await validation_error(state, actor, action, std::move(invalid));
    co_return reply;
  }
  if (!registry_tool_present()) co_return autostart_unsupported_reply();
  const nlohmann::json& body = *parsed;
  const bool enable = body["enable"].get<bool>();
  const auto reason_it = body.find("reason");
  // A reason that is not a string is treated as absent, not refused: 5 is recorded as
  // "<unspecified>".
  const std::string reason = reason_it != body.end() && reason_it->is_string() ? reason_it->get<std::string>()
                                                                                : std::string("<unspecified>");

  // Held until the coroutine ends, so no other holder of this lock can act between the write and
  // the query that reports it. Rejected requests return earlier and never wait for it.
  auto guard = co_await mgmt::config_write_lock();
  const AutostartTarget target = autostart_target();
  std::expected<std::string, std::string> verdict;
  // Only enabling needs a registrable path. A delete does not use the target, so an unusual path
  // cannot prevent disabling.
  if (enable && !registrable(target.path)) {
    verdict = std::unexpected(fmt::format("autostart target cannot be registered: {}",
                                          text::Quoted{lossy_utf8(target.path.native())}));
  } else {
    const ChildRun run = co_await run_reg(reg_args(target.path, enable));
    verdict = write_verdict(run, enable);
  }
  if (!verdict) {
    co_await mgmt::write_audit_record(state, actor, action, false, "failed", verdict.error());
    co_return mgmt::json_response(500, nlohmann::json{{"error", "autostart_write_failed"}, {"message", verdict.error()}});
  }
  // Recorded before the second query: the write has happened, even if reading it back then fails
  // and the reply is an error.
  co_await mgmt::write_audit_record(state, actor, action, true, "accepted",
                                        fmt::format("autostart {} (reason: {})", *verdict, reason));
  // The target fields are overwritten below with the path this write used, as the query works out
  // its own.
  auto status = co_await query_off_thread();
  if (!status) co_return mgmt::internal_error_response(status.error());
  (*status)["accepted"] = true;
  (*status)["write_supported"] = true;
  (*status)["target"] = lossy_utf8(target.path.native());
  (*status)["target_kind"] = target.kind;
  co_return mgmt::json_response(200, *status);
}

}  // namespace brenvo::mgmt::ops
