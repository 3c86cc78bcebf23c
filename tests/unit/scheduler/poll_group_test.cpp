// Poll-group checks with their exact texts, the whole-list checks, and the reload comparison.
#include "daemon/scheduler/poll_group.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "daemon/scheduler/scheduler.hpp"

namespace brenvo::scheduler {
namespace {

using namespace std::chrono_literals;

// The baseline passes validation, so a case that changes one thing can fail for that thing only.
// The name is the one part that callers vary.
PollGroup valid_group(std::string name = "dev1") {
  return PollGroup{std::move(name), {"40001", "40002"}, "modbus-tcp", 1000ms, 1000ms, true};
}

struct GroupCase {
  const char* what;
  std::function<void(PollGroup&)> change;
  const char* message;  // empty: the group passes
};

TEST(PollGroupValidation, ChecksInOrderWithExactTexts) {
  // The order pinned is name, interval, then points, and the first fault found is the only one
  // reported. Blank means white space of any width here: the name case includes U+3000, the
  // ideographic space. Indices in the messages count from zero, so `{"a", "b", "a"}` reports index
  // 2.
  const GroupCase cases[] = {
      {"valid", [](PollGroup&) {}, ""},
      {"blank name", [](PollGroup& g) { g.name = " \t\u3000"; }, "group config: name must not be empty"},
      {"blank name is reported before a zero interval",
       [](PollGroup& g) {
         // Two faults at once: only the text shows which check came first, as both give the same
         // error kind.
         g.name = "";
         g.interval = 0ms;
       },
       "group config: name must not be empty"},
      {"zero interval", [](PollGroup& g) { g.interval = 0ms; },
       "group config dev1: interval must be greater than zero"},
      {"zero interval before missing points",
       [](PollGroup& g) {
         // The missing points must stay unreported while the interval is wrong.
         g.interval = 0ms;
         g.point_ids.clear();
       },
       "group config dev1: interval must be greater than zero"},
      {"no point", [](PollGroup& g) { g.point_ids.clear(); },
       "group config dev1: point_ids must contain at least one point"},
      {"blank point id", [](PollGroup& g) { g.point_ids = {"a", " ", "a"}; },
       "group config dev1: point_ids[1] must not be empty"},
      {"repeated id names the second index", [](PollGroup& g) { g.point_ids = {"a", "b", "a"}; },
       "group config dev1: duplicated point id \"a\" at index 2"},
      {"repeated id is shown in quoted form",
       [](PollGroup& g) { g.point_ids = {"x\"y\\", "x\"y\\"}; },
       "group config dev1: duplicated point id \"x\\\"y\\\\\" at index 1"},
      {"ids differing only by white space are distinct",
       [](PollGroup& g) { g.point_ids = {"a", " a", "a "}; }, ""},
      {"protocol, timeout and enabled are not checked",
       [](PollGroup& g) {
         // All three are changed in one case, so a new check on any of them makes it fail.
         g.protocol = "";
         g.poll_timeout.reset();
         g.enabled = false;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh group per case, so that no change carries over to the next.
    PollGroup g = valid_group();
    c.change(g);
    const auto r = validate_group_config(g);
    if (std::string_view(c.message).empty()) {
      // The streamed part is evaluated only when the expectation fails, which matters because
      // error() may not be called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(PollGroupValidation, WholeListIsRefusedWhenEmptyInvalidOrNamedTwice) {
  const auto empty = Scheduler::validate_groups({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "ConfigError: scheduler: at least one group is required");

  // The repeated name stands first and last, so comparing neighbours alone would miss it. Its
  // inner quote shows that the name is escaped in the message.
  const std::vector<PollGroup> twice = {valid_group("a\"b"), valid_group("c"), valid_group("a\"b")};
  const auto dup = Scheduler::validate_groups(twice);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "ConfigError: scheduler: duplicated group name \"a\\\"b\"");

  // A group's own check comes before the name check, and its error is passed on as it is.
  auto broken = valid_group("c");
  broken.point_ids.clear();
  // Both faults sit in the second group, which repeats the name `c` and has no points.
  const std::vector<PollGroup> invalid = {valid_group("c"), broken};
  const auto bad = Scheduler::validate_groups(invalid);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "group config c: point_ids must contain at least one point");

  const std::vector<PollGroup> fine = {valid_group("a"), valid_group("b")};
  EXPECT_TRUE(Scheduler::validate_groups(fine).has_value());
}

TEST(GroupsDiffer, AnyFieldCountsButListOrderDoesNot) {
  // Swapping the two groups is no difference, but swapping two point ids inside one group is:
  // groups are matched regardless of position, whereas point order belongs to a group's content.
  const std::vector<PollGroup> current = {valid_group("a"), valid_group("b")};
  struct DiffCase {
    const char* what;
    std::function<void(std::vector<PollGroup>&)> change;
    bool differs;
  };
  const DiffCase cases[] = {
      {"same groups", [](auto&) {}, false},
      {"same groups in another order", [](auto& l) { std::swap(l[0], l[1]); }, false},
      {"a group more", [](auto& l) { l.push_back(valid_group("c")); }, true},
      {"a group renamed", [](auto& l) { l[1].name = "c"; }, true},
      {"interval", [](auto& l) { l[0].interval = 999ms; }, true},
      {"timeout dropped", [](auto& l) { l[0].poll_timeout.reset(); }, true},
      {"point order", [](auto& l) { std::swap(l[1].point_ids[0], l[1].point_ids[1]); }, true},
      {"a point more", [](auto& l) { l[1].point_ids.push_back("40003"); }, true},
      // Without these two, disabling or re-enabling a device waited for a restart.
      {"device disabled", [](auto& l) { l[1].enabled = false; }, true},
      {"protocol", [](auto& l) { l[0].protocol = "s7"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto next = current;
    c.change(next);
    EXPECT_EQ(groups_differ(current, next), c.differs);
    // The comparison must be symmetric. Reversed, the case with a group more becomes one with a
    // group less, which a check that only looked up the current groups in the next list would
    // miss.
    EXPECT_EQ(groups_differ(next, current), c.differs);
  }
}

// A device's polls over time (seconds from its first failure), with a period of one minute: the
// line each gives, "" for none.
TEST(FailureLog, FirstFailureAtOnceThenALineAPeriodAndOneOnRecoveryAlsoWhenFlapping) {
  struct Step {
    int at_s;
    bool failed;
    const char* line;
  };
  // A further failure line needs a period since the last one: 61 is 61 s after 0, and 130 is 69 s
  // after 61. Its count covers the failures since that line, across recoveries, hence 64, 66 and
  // 130. A recovery line counts its own run only: 0, 1, 30 and 61 make four. The recovery at 65
  // stays silent because its one failure, at 64, gave no line.
  const Step steps[] = {
      {0, true, "failed"},
      {1, true, ""},
      {30, true, ""},
      {61, true, "still failing: 3 in 61s"},  // the polls at 1, 30 and 61 s
      {62, false, "recovered: 4 in 62s"},
      {63, false, ""},
      // Failing and answering again within a period of the last failure line: counted only.
      {64, true, ""},
      {65, false, ""},
      {66, true, ""},
      {130, true, "still failing: 3 in 69s"},  // 64, 66 and 130 s
      {131, false, "recovered: 2 in 65s"},     // the run from 66 s
      // After a long healthy time a failure is a first failure again.
      {500, true, "failed"},
  };
  // Turns a line into text so that the table can hold plain strings. A `failed` line with a count
  // other than 1 gets a text that no step expects, so a wrong count shows up as a mismatch.
  const auto shown = [](const std::optional<FailureLog::Line>& line) -> std::string {
    if (!line) return "";
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(line->span).count();
    switch (line->kind) {
      case FailureLog::Line::Kind::failed: return line->failures == 1 ? "failed" : "failed, not first";
      case FailureLog::Line::Kind::still_failing: return fmt::format("still failing: {} in {}s", line->failures, s);
      case FailureLog::Line::Kind::recovered: return fmt::format("recovered: {} in {}s", line->failures, s);
    }
    return "?";
  };
  // One log runs through all steps, so each expected line depends on the steps before it and they
  // must stay in time order.
  FailureLog log(60s);
  // Times are passed in, not read from a clock, so the 500 seconds pass without waiting.
  const FailureLog::Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_s);
    const auto now = start + std::chrono::seconds(step.at_s);
    EXPECT_EQ(shown(step.failed ? log.failed(now) : log.succeeded(now)), step.line);
  }
  // A period of zero: every failed poll gets a first failure's line.
  FailureLog every(0s);
  // Both calls use the same instant: zero elapsed time already completes a period of zero, so the
  // second failure is not held back.
  EXPECT_EQ(shown(every.failed(start)), "failed");
  EXPECT_EQ(shown(every.failed(start)), "failed");
}

TEST(RenderNames, ListNotationWithQuotedNames) {
  const std::vector<std::string> names = {"a", "b\"c"};
  EXPECT_EQ(render_names(names), "[\"a\", \"b\\\"c\"]");
  // No names still give the brackets, not an empty text.
  EXPECT_EQ(render_names({}), "[]");
}

}  // namespace
}  // namespace brenvo::scheduler
