// Command line, bind address and configuration path resolution, and the preflight's write probe.
#include "daemon/bin/cli.hpp"

#include <gtest/gtest.h>

#include <map>

#include "daemon/bin/preflight.hpp"
#include "support.hpp"

namespace brenvo::bin {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment. The closure takes the map by move, so it owns the
// variables and stays valid after the caller's temporary map is gone. An absent name gives nullopt
// while a name set to "" gives an empty string, a difference the tests below rely on.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    // The key is copied into a std::string because a map with the default comparison cannot be
    // searched by string_view.
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ParseArgs, FlagsValuesAndErrors) {
  using Args = std::vector<std::string>;
  // One call covers three rules: a repeated --config, a flag name standing where --bind expects
  // its value, and --foreground given twice without error.
  const auto ok = parse_args(Args{"--config", "a.toml", "--bind", "--preflight", "--foreground",
                                  "--config", "b.toml", "--foreground"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->config_path, "b.toml");    // the last one wins
  EXPECT_EQ(ok->bind, "--preflight");      // the value after --bind, whatever it is
  EXPECT_FALSE(ok->preflight);
  EXPECT_TRUE(ok->foreground);
  EXPECT_EQ(parse_args(Args{}).value(), StartupArgs{});
  EXPECT_EQ(parse_args(Args{"--bind", " 0.0.0.0:1 "})->bind, " 0.0.0.0:1 ");  // kept as typed

  // The texts are compared whole, including the list of options, so adding an option changes these
  // rows too. In the last row parsing stops at --bogus, so the missing value of --bind goes
  // unreported, and --BIND shows that names are case-sensitive.
  const std::vector<std::pair<Args, std::string>> errors = {
      {{"--bind"}, "--bind 需要一个地址参数"},
      {{"--preflight", "--config"}, "--config 需要一个路径参数"},
      {{"-v"}, "未知参数 -v（支持 --config <path> / --bind <addr> / --preflight / --foreground）"},
      {{"--BIND", "x"}, "未知参数 --BIND（支持 --config <path> / --bind <addr> / --preflight / --foreground）"},
      {{"--bogus", "--bind"}, "未知参数 --bogus（支持 --config <path> / --bind <addr> / --preflight / --foreground）"},
  };
  for (const auto& [args, text] : errors) {
    const auto r = parse_args(args);
    // Ends the test here on a success, because r.error() below may only be read from a failed
    // result.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), text);
  }
  // An argument that is not UTF-8 never starts the service.
  EXPECT_FALSE(parse_args(Args{"--config", "\xff\xfe"}).has_value());
}

TEST(ResolveBind, PrecedenceOfCommandLineAndEnvironment) {
  struct Case {
    std::optional<std::string> cli;
    Env env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "127.0.0.1:29105"},
      {"1.2.3.4:5", {{"BRENVO_MGMT_BIND", "9.9.9.9:9"}, {"BRENVO_HTTP_BIND", "8.8.8.8"}}, "1.2.3.4:5"},
      {" raw ", {}, " raw "},
      {std::nullopt, {{"BRENVO_MGMT_BIND", " 10.0.0.1:80 "}, {"BRENVO_HTTP_BIND", "8.8.8.8"}}, "10.0.0.1:80"},
      {std::nullopt, {{"BRENVO_MGMT_BIND", "   "}, {"BRENVO_HTTP_BIND", " 0.0.0.0 "}}, "0.0.0.0:29105"},
      {std::nullopt, {{"BRENVO_HTTP_BIND", "0.0.0.0"}, {"BRENVO_HTTP_PORT", " 8088 "}}, "0.0.0.0:8088"},
      {std::nullopt, {{"BRENVO_HTTP_BIND", "0.0.0.0"}, {"BRENVO_HTTP_PORT", "  "}}, "0.0.0.0:29105"},
      {std::nullopt, {{"BRENVO_HTTP_BIND", "0.0.0.0:9000"}, {"BRENVO_HTTP_PORT", "8088"}}, "0.0.0.0:9000"},
      {std::nullopt, {{"BRENVO_HTTP_BIND", "::1"}, {"BRENVO_HTTP_PORT", "8088"}}, "::1"},
      {std::nullopt, {{"BRENVO_HTTP_PORT", "8088"}}, "127.0.0.1:29105"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_bind(c.cli, lookup(c.env)), c.expected) << c.expected;
  }
}

TEST(SplitBindAddress, PortIsADecimalUpTo65535) {
  // Brackets around an IPv6 host are stripped, port 0 is accepted, and leading zeros still read as
  // decimal, so "0080" is 80. 4294967376 is 2^32 + 80 and would pass as port 80 if it were
  // narrowed to 32 bits before the range check. Signs, spaces and an empty port are refused.
  const std::vector<std::pair<std::string, std::optional<BindAddress>>> cases = {
      {"127.0.0.1:29105", BindAddress{"127.0.0.1", 29105}},
      {"[::1]:8080", BindAddress{"::1", 8080}},
      {"localhost:0", BindAddress{"localhost", 0}},
      {"0.0.0.0:65535", BindAddress{"0.0.0.0", 65535}},
      {"h:0080", BindAddress{"h", 80}},
      // Would reach the resolver as a service: 99999 wraps to 34463, a name binds its well-known port.
      {"127.0.0.1:99999", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:4294967376", std::nullopt},
      {"127.0.0.1:http", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"--preflight", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(split_bind_address(text), expected) << text;
  }
}

TEST(ResolveConfigPath, CommandLineThenVerbatimVariableThenDefault) {
  EXPECT_EQ(resolve_config_path("x.toml", lookup({{"BRENVO_CONFIG", "y.toml"}})), "x.toml");
  // Unlike the bind variables, the path keeps its spaces, since they can be part of a file name.
  // Only an empty value counts as unset.
  EXPECT_EQ(resolve_config_path(std::nullopt, lookup({{"BRENVO_CONFIG", " y.toml "}})), " y.toml ");
  EXPECT_EQ(resolve_config_path(std::nullopt, lookup({{"BRENVO_CONFIG", ""}})), "config.toml");
  EXPECT_EQ(resolve_config_path(std::nullopt, lookup({})), "config.toml");
}

TEST(EnvMilliseconds, APositiveWholeNumberOrNone) {
  // Digits alone are accepted, so a suffix or a leading space refuses the whole value. The last
  // row exceeds 64 bits and has to give none instead of a wrapped number.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::chrono::milliseconds>>> cases = {
      {std::nullopt, std::nullopt},
      {"15000", std::chrono::milliseconds(15000)},
      {"1", std::chrono::milliseconds(1)},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"15s", std::nullopt},
      {" 15", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    Env env;
    // An unset variable is left out of the map, which keeps the nullopt row distinct from the row
    // holding an empty string.
    if (value) env["BRENVO_X_MS"] = *value;
    EXPECT_EQ(env_milliseconds(lookup(env), "BRENVO_X_MS"), expected) << value.value_or("(unset)");
  }
}

TEST(Preflight, VolumeRootAndWriteProbe) {
  EXPECT_EQ(volume_root(lookup({{"BRENVO_DATA_DIR", " /srv/x "}})), " /srv/x ");  // not trimmed
  EXPECT_EQ(volume_root(lookup({{"BRENVO_DATA_DIR", ""}})), "/var/lib/brenvo");
  EXPECT_EQ(volume_root(lookup({})), "/var/lib/brenvo");

  bootstrap::testing::TempDir dir;
  ASSERT_TRUE(write_probe(dir.path()).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the probe file is gone again
  // The probe does not create the directory it is given, so a missing one is reported as an error.
  const auto missing = write_probe(dir.path() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace brenvo::bin
