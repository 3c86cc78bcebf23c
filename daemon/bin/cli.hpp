// The command line and the start-up values resolved from it and from the environment: the
// management bind address and the configuration path.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvo::bin {

// Exit code that asks the supervisor to start the daemon again.
inline constexpr int kExitRestartRequested = 70;

struct StartupArgs {
  std::optional<std::string> config_path;  // the last --config
  std::optional<std::string> bind;         // the last --bind, exactly as typed
  bool preflight = false;
  bool foreground = false;
  bool operator==(const StartupArgs&) const = default;
};

// The arguments after the program name, left to right, matched exactly. The error is the text
// shown after "参数错误: ".
std::expected<StartupArgs, std::string> parse_args(std::span<const std::string> args);

// Looks up an environment variable: none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// A test seam's period: the variable as a positive whole number of milliseconds, else none.
std::optional<std::chrono::milliseconds> env_milliseconds(const EnvLookup& env, std::string_view name);

// --bind verbatim; else BRENVO_MGMT_BIND trimmed; else BRENVO_HTTP_BIND trimmed, with ":" and
// BRENVO_HTTP_PORT (trimmed) or 29105 appended when it has no colon; else 127.0.0.1:29105.
// Blank variables count as absent.
std::string resolve_bind(const std::optional<std::string>& cli_bind, const EnvLookup& env);

struct BindAddress {
  std::string host;  // a name or an address; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  bool operator==(const BindAddress&) const = default;
};

// "host:port" or "[v6]:port", split at the last colon. The port is decimal digits only, 0..65535:
// a service name or a larger number would otherwise reach the resolver as a service and bind
// some other port. None for anything else.
std::optional<BindAddress> split_bind_address(std::string_view text);

// --config; else BRENVO_CONFIG when not empty (verbatim); else "config.toml".
std::string resolve_config_path(const std::optional<std::string>& cli_config, const EnvLookup& env);

// The configuration path the configuration backups are named after and lie beside: the one that
// --config or BRENVO_CONFIG names, else "config.toml" in the data directory. The working directory
// is not the installation's: two gateways started from one would share their backups.
std::filesystem::path config_backup_anchor(const std::optional<std::string>& cli_config, const EnvLookup& env,
                                           const std::filesystem::path& data_dir);
// Whether --config or a non-empty BRENVO_CONFIG names the configuration path.
bool config_path_named(const std::optional<std::string>& cli_config, const EnvLookup& env);

}  // namespace brenvo::bin
