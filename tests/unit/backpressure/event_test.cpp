// The JSON line of every backpressure event kind, the JSON string escape, the bounded event log,
// and the saturating counter arithmetic.
#include "daemon/backpressure/event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "daemon/backpressure/event_log.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/logging/capture.hpp"

namespace brenvo::backpressure {
namespace {

// Follows backpressure events from construction to output. A plain struct for each kind converts
// to BackpressureEvent, which reports its kind and time and renders itself as JSON.
// BackpressureEventLog holds such events until drain() takes them out, and log_events turns a list
// of them into log records whose level depends on the kind. Expected JSON is spelled out in full,
// so a change in key order, spelling or number format fails here.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// States the kind apart from the text, so kind() is checked against an enumerator rather than
// against the JSON under test.
struct JsonCase {
  BackpressureEvent event;
  BackpressureEventKind kind;
  std::string json;
};

TEST(BackpressureEventJson, EveryKindRendersItsTemplateExactly) {
  // The order of a struct's members is not the order of its JSON keys: a reason comes first in the
  // initializer but next to last in the text, just before ts_ns. Numbers are written as quoted
  // decimal strings, which keeps 18446744073709551615 exact for readers that use doubles. Times
  // are signed, hence the cases with -1 and the lowest 64-bit value.
  const std::vector<JsonCase> cases = {
      {HighWaterEntered{32, 320, 32, 1700000000123456789}, BackpressureEventKind::HighWaterEntered,
       R"j({"kind":"HighWaterEntered","rows":"32","bytes":"320","high_water_rows":"32","ts_ns":"1700000000123456789"})j"},
      {HighWaterCleared{3, 40, 7}, BackpressureEventKind::HighWaterCleared,
       R"j({"kind":"HighWaterCleared","rows":"3","bytes":"40","ts_ns":"7"})j"},
      {OverflowRejected{"full", 9, 64, kU64Max, 64, 1}, BackpressureEventKind::OverflowRejected,
       R"j({"kind":"OverflowRejected","batch_seq":"9","rows":"64","bytes":"18446744073709551615","limit":"64","reason":"full","ts_ns":"1"})j"},
      {DegradedToDisk{"disk", 5, 50, 2}, BackpressureEventKind::DegradedToDisk,
       R"j({"kind":"DegradedToDisk","rows":"5","bytes":"50","reason":"disk","ts_ns":"2"})j"},
      {SlowConsumerSpilled{"slow", 40, 32, 1, 3}, BackpressureEventKind::SlowConsumerSpilled,
       R"j({"kind":"SlowConsumerSpilled","pending":"40","high_water":"32","spilled":"1","reason":"slow","ts_ns":"3"})j"},
      {SpillFailedAdmitted{"kept", 40, 4}, BackpressureEventKind::SpillFailedAdmitted,
       R"j({"kind":"SpillFailedAdmitted","pending":"40","reason":"kept","ts_ns":"4"})j"},
      {SamplingReduced{33, 2000, 3, 500, 5}, BackpressureEventKind::SamplingReduced,
       R"j({"kind":"SamplingReduced","rows":"33","dwell_samples":"3","factor_permille":"500","poll_interval_ms":"2000","ts_ns":"5"})j"},
      {SamplingRestored{33, 2000, 3, 500, 5}, BackpressureEventKind::SamplingRestored,
       R"j({"kind":"SamplingRestored","rows":"33","dwell_samples":"3","factor_permille":"500","poll_interval_ms":"2000","ts_ns":"5"})j"},
      {AcquisitionAlarm{"stuck", 70, 32, kU32Max, -1}, BackpressureEventKind::AcquisitionAlarm,
       R"j({"kind":"AcquisitionAlarm","rows":"70","high_water_rows":"32","factor_permille":"4294967295","reason":"stuck","ts_ns":"-1"})j"},
      {HighWaterCleared{0, 0, kI64Min}, BackpressureEventKind::HighWaterCleared,
       R"j({"kind":"HighWaterCleared","rows":"0","bytes":"0","ts_ns":"-9223372036854775808"})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json(), c.json);
    EXPECT_EQ(c.event.kind(), c.kind) << c.json;
    EXPECT_EQ(c.event.kind_name(), event_kind_name(c.kind));
    // Keeps an event to a single line of output. A newline that arrives inside a reason is covered
    // by the escape test below.
    EXPECT_EQ(c.json.find('\n'), std::string::npos);
  }
}

TEST(BackpressureEventJson, KindCodesFollowTheDeclaredOrder) {
  const std::vector<std::string> names = {
      "HighWaterEntered",    "HighWaterCleared",    "OverflowRejected",
      "DegradedToDisk",      "SlowConsumerSpilled", "SpillFailedAdmitted",
      "SamplingReduced",     "SamplingRestored",    "AcquisitionAlarm"};
  // The names are listed by numeric code, 0 to 8, so moving or inserting an enumerator among them
  // fails here even if each event still renders correctly.
  for (std::size_t code = 0; code < names.size(); ++code) {
    EXPECT_EQ(event_kind_name(static_cast<BackpressureEventKind>(code)), names[code]);
  }
  // The length covers exactly the name's characters, 5 + 6 + 8 for "SpillFailedAdmitted", with no
  // terminator counted.
  EXPECT_EQ(BackpressureEvent(SpillFailedAdmitted{}).kind_name().size(), 19u);
  EXPECT_EQ(BackpressureEvent(AcquisitionAlarm{"", 0, 0, 0, 42}).ts_ns(), 42);
}

TEST(BackpressureEventJson, ReasonsAreEscapedInsideTheirQuotes) {
  const BackpressureEvent e = SpillFailedAdmitted{"a\"b\\c\nd\x1f" "e", 1, 2};
  EXPECT_EQ(e.to_json(),
            R"j({"kind":"SpillFailedAdmitted","pending":"1","reason":"a\"b\\c\nd\u001fe","ts_ns":"2"})j");
}

TEST(EscapeJsonStr, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Tab, newline and carriage return have short escapes; the other control bytes tested use four
  // lowercase hex digits, including 0x08 and 0x0c, for which JSON also has \b and \f. Byte 0x7f,
  // the slash and UTF-8 sequences pass through unchanged. The NUL case gives its length
  // explicitly, since a string built from the bare literal would end at the NUL and be empty.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x08\x0b\x0c\x1b\x1f", "\\u0001\\u0008\\u000b\\u000c\\u001b\\u001f"},
      {" ~\x7f", " ~\x7f"},
      {"温度 \xc3\xa9 \xf0\x9f\x99\x82", "温度 \xc3\xa9 \xf0\x9f\x99\x82"},
      {"/'<>", "/'<>"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_str(c.in), c.out) << c.in;
}

TEST(BackpressureEventLog, DrainsOldestFirstAndEmpties) {
  BackpressureEventLog log;
  log.push(HighWaterEntered{32, 0, 32, 1});
  log.push(HighWaterCleared{31, 0, 2});
  const auto events = log.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], BackpressureEvent(HighWaterEntered{32, 0, 32, 1}));
  EXPECT_EQ(events[1], BackpressureEvent(HighWaterCleared{31, 0, 2}));
  // Draining removes the events but leaves the counters alone: total() still says 2 afterwards,
  // and an event taken out by drain() is not counted as dropped.
  EXPECT_TRUE(log.drain().empty());
  EXPECT_EQ(log.total(), 2u);
  EXPECT_EQ(log.dropped(), 0u);
}

TEST(BackpressureEventLog, AFullLogDropsItsOldestEventAndCountsTheDrop) {
  BackpressureEventLog log;
  ASSERT_EQ(log.capacity(), 4096u);
  // Pushes one event more than fits, using the time as a serial number. Event 1 is lost, so the
  // drained list runs from 2 to 4097, while total() counts all 4097 pushes.
  for (std::int64_t i = 1; i <= 4097; ++i) log.push(HighWaterCleared{0, 0, i});
  EXPECT_EQ(log.total(), 4097u);
  EXPECT_EQ(log.dropped(), 1u);
  const auto events = log.drain();
  ASSERT_EQ(events.size(), 4096u);
  EXPECT_EQ(events.front().ts_ns(), 2);
  EXPECT_EQ(events.back().ts_ns(), 4097);

  // Without room for even one, the newest event is still the one kept.
  BackpressureEventLog tiny(0);
  tiny.push(HighWaterCleared{0, 0, 1});
  tiny.push(HighWaterCleared{0, 0, 2});
  const auto kept = tiny.drain();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ts_ns(), 2);
  // A capacity of 0 acts like 1: the first push fits without a drop, and the second displaces it.
  EXPECT_EQ(tiny.dropped(), 1u);
}

// An operator filtering the log by level sees the batches that were kept in memory past the spill
// or handed back; the rest of the flow control is information.
TEST(BackpressureAuditLines, HeldAndHandedBackBatchesAreWarningsEachLineCarryingItsEvent) {
  // Holds one event of each of the nine kinds, so the level of each is pinned. AcquisitionAlarm
  // stays at Info despite its name.
  const std::vector<std::pair<BackpressureEvent, logging::Level>> cases = {
      {HighWaterEntered{32, 0, 32, 1}, logging::Level::Info},
      {HighWaterCleared{3, 0, 2}, logging::Level::Info},
      {OverflowRejected{"full", 9, 64, 0, 64, 3}, logging::Level::Warn},
      {DegradedToDisk{"disk", 5, 50, 4}, logging::Level::Info},
      {SlowConsumerSpilled{"slow", 40, 32, 1, 5}, logging::Level::Info},
      {SpillFailedAdmitted{"kept", 40, 6}, logging::Level::Warn},
      {SamplingReduced{33, 2000, 3, 500, 7}, logging::Level::Info},
      {SamplingRestored{33, 1000, 3, 1000, 8}, logging::Level::Info},
      {AcquisitionAlarm{"stuck", 70, 32, 100, 9}, logging::Level::Info},
  };
  std::vector<BackpressureEvent> events;
  for (const auto& c : cases) events.push_back(c.first);
  // Must be in place before log_events runs, because it collects the records that call emits.
  logging::ScopedCapture capture;
  log_events("daemon::bootstrap", events);
  const auto records = capture.records();
  // Fatal on purpose: the loop below indexes records by case, so a shorter list would be read past
  // its end. Equal sizes also show that each event gives exactly one record, in the order passed
  // in.
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string json = cases[i].first.to_json();
    EXPECT_EQ(records[i].level, cases[i].second) << json;
    EXPECT_EQ(records[i].target, "daemon::bootstrap");
    // The JSON appears twice in a record, after a fixed prefix in the message and alone in the
    // "audit" field, so a consumer of the field needn't cut the prefix off.
    EXPECT_EQ(records[i].message, "north backpressure audit: " + json);
    EXPECT_EQ(records[i].text("audit"), json);
  }
}

TEST(SaturatingCounters, StopAtTheirBoundsInsteadOfWrapping) {
  // Covers results that land exactly on the limit as well as ones past it. The maximum less 5,
  // plus 10, would wrap round to 4, and 3 - 5 would wrap to a huge number; they must give the
  // maximum and 0. The 32-bit cases show that the limit follows the type argument, since the same
  // sums would fit in 64 bits.
  EXPECT_EQ(saturating_add<std::uint64_t>(kU64Max, 1), kU64Max);
  EXPECT_EQ(saturating_add<std::uint64_t>(kU64Max - 1, 1), kU64Max);
  EXPECT_EQ(saturating_add<std::uint64_t>(kU64Max - 5, 10), kU64Max);
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_add<std::uint32_t>(kU32Max, 1), kU32Max);
  EXPECT_EQ(saturating_add<std::uint32_t>(kU32Max - 1, 1), kU32Max);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(5, 5), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(kU64Max, 1), kU64Max - 1);
}

}  // namespace
}  // namespace brenvo::backpressure
