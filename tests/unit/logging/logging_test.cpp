// The logging front end: environment settings, the level-checked macros with fields, the capture
// sink, the library bridge and the one-time installation with its errors and log file.
#include "daemon/logging/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "daemon/common/error.hpp"
#include "daemon/logging/capture.hpp"
#include "tests/unit/logging/test_support.hpp"

namespace brenvo::logging {
namespace {

using namespace std::chrono;
using testing::ManualClock;
using testing::read_file;
using testing::TempDir;

// Midnight UTC on 1 March 2026 plus 8 h 5 min 9 s. The expected line prefix
// "2026-03-01T08:05:09.000000Z" and the date at the end of the log file's name both follow from
// this value, so they have to change together with it.
const system_clock::time_point kLogPinned = sys_days{2026y / March / 1} + 8h + 5min + 9s;

// Both arguments are taken by value and moved into place; json keeps whatever default
// LoggingSettings gives it.
LoggingSettings settings(std::string level, std::optional<std::filesystem::path> dir = std::nullopt) {
  LoggingSettings s;
  s.level = std::move(level);
  s.log_dir = std::move(dir);
  return s;
}

TEST(LoggingSettings, LevelTextFromTheEnvironmentValue) {
  struct Case {
    // nullopt stands for an unset variable, which is kept apart from one that is set but empty.
    std::optional<std::string_view> var;
    const char* level;
  };
  // Trimming covers Unicode spaces too: U+3000 and U+00A0 go the way of ASCII blanks, and a value
  // that is blank after trimming falls back to "info". The \xff literal is split in two because a
  // hex escape swallows every hex digit that follows it, and d, e and b are hex digits.
  const Case cases[] = {
      {std::nullopt, "info"},
      {"", "info"},
      {" \t \n", "info"},
      {"  debug  ", "debug"},
      {"\u3000debug\u00A0", "debug"},
      {"daemon::dataplane=debug,info", "daemon::dataplane=debug,info"},
      {"daemon=verbose", "daemon=verbose"},  // refused later by init, not here
      {"\xff" "debug", "info"},             // not valid UTF-8: as if unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_from_values(c.var, std::nullopt).level, c.level)
        << (c.var ? *c.var : "<unset>");
  }
}

TEST(LoggingSettings, JsonSwitchFromTheEnvironmentValue) {
  struct Case {
    std::optional<std::string_view> var;
    bool json;
  };
  // After trimming, the rows with 1, true, yes and on switch JSON on whatever their case. Near
  // misses such as "y", "2" and "enabled" count as off rather than as errors. "\xfftrue" needs no
  // split literal, since t is not a hex digit.
  const Case cases[] = {
      {"TRUE", true}, {" yes ", true}, {"1", true},     {"On", true},     {"true\t", true},
      {"y", false},   {"2", false},    {"enabled", false}, {"", false},   {"0", false},
      {std::nullopt, false},           {"\xfftrue", false},
  };
  for (const auto& c : cases) {
    const auto settings = settings_from_values(std::nullopt, c.var);
    EXPECT_EQ(settings.json, c.json) << (c.var ? *c.var : "<unset>");
    EXPECT_FALSE(settings.log_dir);
  }
}

TEST(LoggingSettings, ReadsTheProcessEnvironment) {
  const char* old_level = std::getenv("BRENVO_LOG_LEVEL");
  const char* old_json = std::getenv("BRENVO_LOG_JSON");
  // The values are copied into strings before the first setenv, because that call may invalidate
  // the pointers getenv returned.
  const std::optional<std::string> saved_level = old_level ? std::optional<std::string>(old_level) : std::nullopt;
  const std::optional<std::string> saved_json = old_json ? std::optional<std::string>(old_json) : std::nullopt;
  ::setenv("BRENVO_LOG_LEVEL", " daemon::x=debug,warn ", 1);
  ::setenv("BRENVO_LOG_JSON", "Yes", 1);
  const auto settings = settings_from_env();
  // The old environment goes back before any expectation runs, so a failing check cannot leak
  // these values into later tests. A variable that was unset is removed again rather than set to
  // an empty string.
  saved_level ? ::setenv("BRENVO_LOG_LEVEL", saved_level->c_str(), 1) : ::unsetenv("BRENVO_LOG_LEVEL");
  saved_json ? ::setenv("BRENVO_LOG_JSON", saved_json->c_str(), 1) : ::unsetenv("BRENVO_LOG_JSON");
  EXPECT_EQ(settings.level, "daemon::x=debug,warn");
  EXPECT_TRUE(settings.json);
  EXPECT_FALSE(settings.log_dir);
}

TEST(LoggingSettings, ColoursOnlyOnATerminalWithoutNoColor) {
  // The first argument is the variable's value: nullptr means unset, an empty string counts the
  // same, and "1" turns colour off even on a terminal.
  EXPECT_TRUE(colour_allowed(nullptr, true));
  EXPECT_TRUE(colour_allowed("", true));
  EXPECT_FALSE(colour_allowed("1", true));
  EXPECT_FALSE(colour_allowed(nullptr, false));
}

TEST(LoggingMacros, LevelCheckComesBeforeAnyArgumentIsEvaluated) {
  // The default is info; only daemon::chatty and the targets below it go down to trace.
  ScopedCapture capture("info,daemon::chatty=trace");
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("v");
  };
  // Both macro forms are tried, the chained one with a costly call in the field and another in the
  // message. If the level check came after either argument, the counter would move.
  BRENVO_LOG_DEBUG("daemon::x").field("v", costly()).msg("x: {}", costly());
  BRENVO_LOG_DEBUG("daemon::x", "x: {}", costly());
  // daemon::chattyx begins with the same letters as the directive but is a different path segment,
  // so it gets the info default and its trace record is dropped.
  BRENVO_LOG_TRACE("daemon::chattyx", "x: {}", costly());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.records().empty());

  BRENVO_LOG_TRACE("daemon::chatty::sub", "chatty: {}", costly());
  BRENVO_LOG_INFO("daemon::x").field("v", costly()).msg("x: {}", costly());
  // One call from the chatty::sub record, which inherits its parent's trace level, and two from
  // the info record: 1 + 2 = 3.
  EXPECT_EQ(evaluated, 3);
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST(LoggingMacros, RecordsCarryTargetMessageAndTypedFields) {
  ManualClock clock(kLogPinned);
  CaptureOptions options;
  // The closure shares its time with the ManualClock, so the capture stamps records with the
  // pinned instant.
  options.clock = clock.clock();
  ScopedCapture capture(std::move(options));
  const std::string owned = "owned";
  const unsigned short port = 29105;
  // The fields cover the conversions: an error becomes its text, a path its string, unsigned short
  // widens to uint64, int to int64 and float to double. 0.5 is exact in binary, so the comparison
  // needs no tolerance. The second "name" overwrites the value of the first and keeps its
  // position.
  BRENVO_LOG_WARN("daemon::bootstrap")
      .field("error", DaemonError::storage("sqlite: disk full"))
      .field("path", std::filesystem::path("/data/brenvo.db"))
      .field("name", owned)
      .field("literal", "lit")
      .field("port", port)
      .field("delta", -5)
      .field("ratio", 0.5f)
      .field("ok", true)
      .field("name", std::string("replaced"))
      .msg("bootstrap: [WARN] control ledger unavailable; control endpoints will return {}", 503);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.level, Level::Warn);
  EXPECT_EQ(r.target, "daemon::bootstrap");
  EXPECT_EQ(r.message, "bootstrap: [WARN] control ledger unavailable; control endpoints will return 503");
  // Text is wrapped in std::string so that each value holds the variant's string alternative,
  // which equality compares along with the content.
  const std::vector<Field> expected{
      {"error", std::string("StorageError: sqlite: disk full")},
      {"path", std::string("/data/brenvo.db")},
      {"name", std::string("replaced")},
      {"literal", std::string("lit")},
      {"port", std::uint64_t{29105}},
      {"delta", std::int64_t{-5}},
      {"ratio", 0.5},
      {"ok", true},
  };
  EXPECT_EQ(r.fields, expected);
  EXPECT_EQ(r.text("path"), "/data/brenvo.db");
  // text() answers for string fields only; a number gives nullopt, not its digits.
  EXPECT_EQ(r.text("port"), std::nullopt);
  // In the text form strings are quoted while numbers and booleans are bare, and the level is
  // padded to five characters, hence two spaces before WARN.
  EXPECT_EQ(capture.lines()[0],
            "2026-03-01T08:05:09.000000Z  WARN daemon::bootstrap: bootstrap: [WARN] control ledger "
            "unavailable; control endpoints will return 503 error=\"StorageError: sqlite: disk full\" "
            "path=\"/data/brenvo.db\" name=\"replaced\" literal=\"lit\" port=29105 delta=-5 "
            "ratio=0.5 ok=true");
}

TEST(LoggingMacros, BehaveAsOneStatement) {
  ScopedCapture capture;
  const bool no = false;
  // The missing braces are the point: a macro that expanded to several statements, or to an if
  // without its own else, would fail to compile here or take the else branch for itself.
  if (no)
    BRENVO_LOG_INFO("t", "t: then");
  else
    BRENVO_LOG_INFO("t", "t: else");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "t: else");
}

TEST(LoggingCapture, InnerCaptureStandsInUntilItEnds) {
  ScopedCapture outer;
  {
    CaptureOptions options;
    // The inner filter admits errors only, so of the two records below just one is kept.
    options.filter = "error";
    options.json = true;
    ScopedCapture inner(std::move(options));
    BRENVO_LOG_WARN("t", "t: filtered by the inner capture");
    BRENVO_LOG_ERROR("t", "t: \"inner\"");
    ASSERT_EQ(inner.lines().size(), 1u);
    // The needle is a raw string, so its backslashes are literal: the quotes within the message
    // must arrive escaped as JSON.
    EXPECT_NE(inner.lines()[0].find(R"("message":"t: \"inner\"")"), std::string::npos);
    EXPECT_TRUE(inner.contains("inner"));
  }
  BRENVO_LOG_DEBUG("t", "t: outer");
  // A count of one shows two things: the inner error was not passed on to the outer capture, and
  // the outer one took over again when the inner one ended.
  ASSERT_EQ(outer.records().size(), 1u);
  EXPECT_EQ(outer.records()[0].message, "t: outer");
  outer.clear();
  EXPECT_TRUE(outer.records().empty());
}

TEST(LoggingCapture, CollectsWholeLinesFromManyThreads) {
  ScopedCapture capture("info");
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while earlier threads are still
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        BRENVO_LOG_INFO("daemon::worker").field("thread", t).msg("worker: line {}", i);
      }
    });
  }
  // All writers are joined before the records are read, so the count must be exactly 8 * 400 =
  // 3200 and the tally below needs no lock.
  for (auto& th : threads) th.join();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& r : records) {
    // This must hold before fields[0] is touched. The int passed as "thread" is stored as int64,
    // and std::get would throw on any other alternative.
    ASSERT_EQ(r.fields.size(), 1u);
    ++per_thread[std::get<std::int64_t>(r.fields[0].value)];
  }
  for (int count : per_thread) EXPECT_EQ(count, kLines);
}

TEST(LoggingBridge, LibraryRecordsPassTheSameFilter) {
  ScopedCapture capture("warn,daemon::mqtt=debug");
  // The maximum is the most verbose level of any directive, here the debug of daemon::mqtt, not
  // the warn default.
  EXPECT_EQ(max_level(), LevelFilter::Debug);
  log(Level::Debug, "daemon::mqtt", "mqtt: client connecting");
  log(Level::Debug, "daemon::north", "north: dropped by the filter");
  // Text handed to log() is final: braces in it are kept as they are and never parsed as a format
  // string.
  log(Level::Error, "daemon::north", "north: {not a format string}");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "mqtt: client connecting");
  EXPECT_EQ(records[1].message, "north: {not a format string}");
  EXPECT_TRUE(records[1].fields.empty());
}

// The only test that installs the process-wide logger: installation cannot be undone.
TEST(LoggingInit, ReportsErrorsInstallsOnceAndWritesTheFile) {
  TempDir dir;

  // The settings helper accepts this level text unchecked; init is where the filter is parsed and
  // refused.
  auto bad_filter = init(settings("daemon=verbose"));
  ASSERT_FALSE(bad_filter);
  EXPECT_EQ(bad_filter.error().kind(), LoggingInitError::Kind::InvalidFilter);
  EXPECT_EQ(bad_filter.error().to_string(), "invalid log level filter `daemon=verbose`");
  EXPECT_EQ(fmt::format("{}", bad_filter.error()), "invalid log level filter `daemon=verbose`");

  const auto not_a_dir = dir.path() / "plain-file";
  // The temporary stream closes at the end of the statement, so a regular file exists where init
  // will want a directory.
  std::ofstream(not_a_dir) << "x";
  auto bad_dir = init(settings("info", not_a_dir));
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().kind(), LoggingInitError::Kind::Io);
  // The expected wording is taken from the standard error category, since the message for this
  // condition differs between platforms.
  EXPECT_EQ(bad_dir.error().to_string(),
            "logging io failure: " + std::make_error_code(std::errc::not_a_directory).message());

  // Neither failure installed anything.
  EXPECT_FALSE(enabled(Level::Error, "brenvo_daemon"));

  struct Console {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // The writer lambda stays with the installed logger, which outlives this test, so it shares
  // ownership of the console instead of referring to a local.
  auto console = std::make_shared<Console>();
  ManualClock clock(kLogPinned);
  InitOptions options;
  options.clock = clock.clock();
  options.stdout_colour = true;
  options.stdout_writer = [console](std::string_view line) {
    std::lock_guard lock(console->mutex);
    console->lines.emplace_back(line);
  };
  // Nothing in the test creates this directory; the logger does.
  const auto logs = dir.path() / "logs";
  auto guard = init(settings("info,daemon::noisy=error", logs),
                    std::move(options));
  ASSERT_TRUE(guard) << guard.error().to_string();
  EXPECT_TRUE(guard->has_file_writer());

  // Only this record passes: the warning falls under the error directive inherited from
  // daemon::noisy, and the debug record is below the info default.
  BRENVO_LOG_INFO("brenvo_daemon").field("path", "/data/brenvo.db").msg("bootstrap: control ledger opened");
  BRENVO_LOG_WARN("daemon::noisy::deep", "noisy: below its directive");
  BRENVO_LOG_DEBUG("brenvo_daemon", "bootstrap: below the default");

  auto again = init(LoggingSettings{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LoggingInitError::Kind::Install);
  EXPECT_EQ(again.error().to_string(),
            "subscriber install failed: a process-wide logger has already been installed");
  // The stdout fallback is refused as well once a logger is in place.
  EXPECT_FALSE(init_stdout_fallback(LoggingSettings{}));

  // release() comes before the read so that the line is in the file by then. It also ends file
  // output for good, which the error record below relies on.
  guard->release();
  const std::string plain =
      "2026-03-01T08:05:09.000000Z  INFO brenvo_daemon: bootstrap: control ledger opened "
      "path=\"/data/brenvo.db\"\n";
  // The name carries the pinned clock's date, and the content has no colour codes although colour
  // is on for the console.
  EXPECT_EQ(read_file(logs / "brenvo.log.2026-03-01"), plain);

  BRENVO_LOG_ERROR("brenvo_daemon", "bootstrap: after the guard");
  EXPECT_EQ(read_file(logs / "brenvo.log.2026-03-01"), plain);
  // A line logged after the release goes to the console only and is not counted as dropped.
  EXPECT_EQ(dropped_file_lines(), 0u);

  std::lock_guard lock(console->mutex);
  ASSERT_EQ(console->lines.size(), 2u);
  // The padding sits inside the green colour codes, so the coloured text is " INFO" with its
  // leading space.
  EXPECT_NE(console->lines[0].find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_TRUE(console->lines[0].ends_with("bootstrap: control ledger opened path=\"/data/brenvo.db\"\n"));
  EXPECT_TRUE(console->lines[1].ends_with("bootstrap: after the guard\n"));
}

}  // namespace
}  // namespace brenvo::logging
