// Directive parsing and per-target level decisions of the log filter.
#include "daemon/logging/filter.hpp"

#include <gtest/gtest.h>

#include "daemon/logging/logging.hpp"

namespace brenvo::logging {
namespace {

// Parses filter texts and checks which records they let through. A text is a comma-separated list
// of bare levels and path=level entries, and one malformed entry refuses the whole text. Level
// names ignore case, and blanks around entries and equals signs don't count. The parsed filter
// then decides per level and target in enabled(), while max_level() sums up its most verbose
// entry.
TEST(LogFilter, AcceptsAndRefusesDirectives) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"info", true},
      {"DEBUG", true},
      {"Off", true},
      {"daemon::dataplane=debug,info", true},
      {" info , daemon::mgmt = TRACE ", true},
      {"info,", true},
      {"brenvo_daemon=warn", true},
      {"daemon=verbose", false},
      {"verbose", false},
      {"warning", false},
      {"daemon", false},
      {"=debug", false},
      {"daemon::x=", false},
      {"a=b=c", false},
      {"info,daemon::x=loud", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(LogFilter, MostSpecificModulePathDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
  };
  // The longest path that equals the target or is a parent of it decides alone, even when a
  // shorter one would allow more: with daemon=warn,daemon::mgmt=off an error from daemon::mgmt is
  // dropped. A path matches only up to a :: boundary, and a bare level applies where no path
  // matches. A directive admits its own level and the more severe ones, so debug passes Info but
  // not Trace.
  const Case cases[] = {
      // A target directive beside a bare level.
      {"daemon::dataplane=debug,info", Level::Debug, "daemon::dataplane", true},
      {"daemon::dataplane=debug,info", Level::Debug, "daemon::dataplane::rules", true},
      {"daemon::dataplane=debug,info", Level::Trace, "daemon::dataplane", false},
      {"daemon::dataplane=debug,info", Level::Debug, "daemon::bootstrap", false},
      {"daemon::dataplane=debug,info", Level::Info, "daemon::bootstrap", true},
      // Module-path prefixes, not text prefixes.
      {"daemon::mgmt=debug,warn", Level::Debug, "daemon::mgmtx", false},
      {"daemon::mgmt=debug,warn", Level::Debug, "daemon::mgmt::auth_login", true},
      // The longest matching path wins in either order of writing.
      {"daemon::mgmt::auth_login=error,daemon::mgmt=debug", Level::Warn, "daemon::mgmt::auth_login", false},
      {"daemon::mgmt=debug,daemon::mgmt::auth_login=error", Level::Warn, "daemon::mgmt::auth_login", false},
      {"daemon::mgmt=debug,daemon::mgmt::auth_login=error", Level::Debug, "daemon::mgmt::server", true},
      {"daemon=warn,daemon::mgmt=off", Level::Error, "daemon::mgmt", false},
      {"daemon=warn,daemon::mgmt=off", Level::Warn, "daemon::audit", true},
      // Without a bare level, other targets get nothing.
      {"daemon::x=trace", Level::Error, "daemon::y", false},
      // The last of repeated directives counts.
      {"info,warn", Level::Info, "daemon::x", false},
      {"daemon::x=error,daemon::x=debug", Level::Debug, "daemon::x", true},
      {"off", Level::Error, "daemon::x", false},
      {"ERROR", Level::Error, "brenvo_daemon", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    // The filter is dereferenced below, so a text that fails to parse must end the test here.
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << c.filter << " / " << level_name(c.level) << " / " << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  // The result is an upper bound over all targets. Trace is reported here although just daemon::x
  // gets it, so a record within the bound still has to pass enabled().
  EXPECT_EQ(Filter::parse("info,daemon::x=trace")->max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("warn")->max_level(), LevelFilter::Warn);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::Off);
  // Empty text is accepted and yields a filter without directives. Nothing can pass it, which
  // makes its maximum Off.
  EXPECT_EQ(Filter::parse("")->max_level(), LevelFilter::Off);
}

}  // namespace
}  // namespace brenvo::logging
