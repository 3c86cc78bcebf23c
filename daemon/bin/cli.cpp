// Command-line parsing and the resolution of the bind address, the configuration path and the
// test seams taken from the environment.
#include "daemon/bin/cli.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::bin {

namespace {

// Turns the argument list and environment variables into start-up values. parse_args only records
// what was typed; the resolve functions then take its optional fields and an EnvLookup, and return
// the first source that supplies a value, so the command line wins over the environment and the
// environment over the constants here. Passing the lookup in keeps these functions free of global
// state; process_env is the one that reads the real environment. resolve_bind returns unchecked
// text, and split_bind_address decides whether such text is a usable host and port.
constexpr std::string_view kDefaultBind = "127.0.0.1:29105";
// Must stay equal to the port in kDefaultBind, or the default port would depend on whether
// BRENVO_HTTP_BIND is set.
constexpr std::string_view kDefaultPort = "29105";
// Must stay relative: config_backup_anchor joins it to the data directory, and an absolute path
// would replace that directory.
constexpr std::string_view kDefaultConfig = "config.toml";

// The trimmed value when the variable is present and not blank.
std::optional<std::string> trimmed(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  // Copied because t only views v, which dies on return.
  return std::string(t);
}

}  // namespace

std::expected<StartupArgs, std::string> parse_args(std::span<const std::string> args) {
  StartupArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!text::is_valid_utf8(a)) {
      return std::unexpected(fmt::format("argument is not valid UTF-8 text: {}", text::Quoted{a}));
    }
    if (a == "--bind") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--bind 需要一个地址参数"));
      // The next argument is taken whatever it looks like: "--bind --config" sets bind to
      // "--config".
      out.bind = args[++i];
    } else if (a == "--config") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--config 需要一个路径参数"));
      out.config_path = args[++i];
    } else if (a == "--preflight") {
      out.preflight = true;
    } else if (a == "--foreground") {
      out.foreground = true;
    } else {
      return std::unexpected(fmt::format(
          "未知参数 {}（支持 --config <path> / --bind <addr> / --preflight / --foreground）", a));
    }
    // The value just taken by --bind or --config.
    if (!text::is_valid_utf8(args[i])) {
      return std::unexpected(fmt::format("argument is not valid UTF-8 text: {}", text::Quoted{args[i]}));
    }
  }
  return out;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::chrono::milliseconds> env_milliseconds(const EnvLookup& env, std::string_view name) {
  const auto text = env(name);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // The whole text must be consumed: "250" gives 250 ms, while "250ms", " 250", "+250", "0" and an
  // overflowing number give none.
  if (ec != std::errc() || end != text->data() + text->size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string resolve_bind(const std::optional<std::string>& cli_bind, const EnvLookup& env) {
  if (cli_bind) return *cli_bind;
  if (auto mgmt = trimmed(env, "BRENVO_MGMT_BIND")) return *mgmt;
  if (auto http = trimmed(env, "BRENVO_HTTP_BIND")) {
    if (http->find(':') != std::string::npos) return *http;
    const auto port = trimmed(env, "BRENVO_HTTP_PORT");
    return fmt::format("{}:{}", *http, port ? std::string_view(*port) : kDefaultPort);
  }
  return std::string(kDefaultBind);
}

std::optional<BindAddress> split_bind_address(std::string_view text) {
  // The last colon, because an IPv6 host has its own: "[::1]:29105" splits into "[::1]" and
  // "29105", and the brackets are then dropped.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot wrap, however long the
    // port text is.
    if (value > 65535) return std::nullopt;
  }
  return BindAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string resolve_config_path(const std::optional<std::string>& cli_config, const EnvLookup& env) {
  if (cli_config) return *cli_config;
  if (auto v = env("BRENVO_CONFIG"); v && !v->empty()) return *v;
  return std::string(kDefaultConfig);
}

std::filesystem::path config_backup_anchor(const std::optional<std::string>& cli_config, const EnvLookup& env,
                                           const std::filesystem::path& data_dir) {
  if (config_path_named(cli_config, env)) return resolve_config_path(cli_config, env);
  return data_dir / kDefaultConfig;
}

bool config_path_named(const std::optional<std::string>& cli_config, const EnvLookup& env) {
  const auto variable = env("BRENVO_CONFIG");
  // Tests the same sources as resolve_config_path and must change with it; an empty --config still
  // counts as named.
  return cli_config || (variable && !variable->empty());
}

}  // namespace brenvo::bin
