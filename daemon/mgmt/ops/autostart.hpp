// Autostart at the user's logon: the `brenvo` value of the per-user Run key, read and written
// through the registry tool `reg` run as a child process. Where that tool is not on PATH, start-up
// belongs to the service manager, and both routes say so (501).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/ops/child_process.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::ops {

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "brenvo";

struct AutostartTarget {
  std::filesystem::path path;
  std::string_view kind;  // "shell" or "daemon"
};

// BRENVO_SHELL_EXE when it names a regular file (not a link), else the daemon's own executable.
AutostartTarget autostart_target();
AutostartTarget autostart_target_from(const char* shell_exe, const std::filesystem::path& own_executable);

// "windows-service" when BRENVO_SERVICE_MODE is exactly "1", else "windows-desktop".
std::string_view autostart_run_form();
std::string_view run_form_from(const char* service_mode);

// The registry tool's arguments: add (nine, the target in double quotes) or delete (five).
std::vector<std::string> reg_args(const std::filesystem::path& target, bool enable);

// The registered command text: what follows the first "REG_SZ" of the first line holding one,
// trimmed; empty without one. Invalid UTF-8 is replaced, not refused.
std::string registered_command(std::string_view query_output);

using ChildRun = std::expected<ChildOutcome, std::string>;

// The status object from the query's outcome, the target and the run form.
nlohmann::json autostart_status(const ChildRun& query, const AutostartTarget& target, std::string_view form);

// The state word of a write ("registered", "unregistered"), or the failure message.
std::expected<std::string, std::string> write_verdict(const ChildRun& run, bool enable);

// Whether an executable regular file named `program` lies in a directory of `path_list` (a
// PATH value; empty entries name no directory).
bool tool_on_path(std::string_view program, std::string_view path_list);
// 501 {"error":"not_implemented","message":…}: start-up is the service manager's here.
mgmt::Response autostart_unsupported_reply();

// Runs the query and builds the status object. Blocks on the child: call it on the blocking pool.
nlohmann::json query_autostart();

boost::asio::awaitable<mgmt::Response> get_autostart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> put_autostart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::ops
