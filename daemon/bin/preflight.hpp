// Checks run with --preflight before anything of the service starts: the configuration database
// loads, the run form, and a usable persistent volume. Results go to the console.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/bin/cli.hpp"

namespace brenvo::bin {

enum class PreflightOutcome { failed, passed_stop, passed_continue };

// Writes ".preflight-write-probe-<pid>" with "preflight" into the directory and removes it again
// (a failed removal is ignored). The error is the system's text of the failed write.
std::expected<void, std::string> write_probe(const std::filesystem::path& dir);

// BRENVO_DATA_DIR verbatim when present and not empty, else /var/lib/brenvo.
std::filesystem::path volume_root(const EnvLookup& env);

// Every check runs; the step lines and the summary go to standard output, the verdict of a passed
// preflight to standard error. `running_holder` names the running daemon that holds the data
// directory (as "pid N"): the configuration is then only read, never migrated or saved under it.
PreflightOutcome run_preflight(bool foreground, const EnvLookup& env,
                               const std::optional<std::string>& running_holder = std::nullopt);

}  // namespace brenvo::bin
