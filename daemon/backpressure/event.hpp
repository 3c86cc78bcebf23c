// Backpressure events: the noteworthy moments of northbound flow control (water-mark crossings,
// spills, refusals, sampling changes) as values, and their one-line JSON form for the audit log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brenvo::backpressure {

// The kinds in their code order (0 to 8).
enum class BackpressureEventKind : std::uint8_t {
  HighWaterEntered,
  HighWaterCleared,
  OverflowRejected,
  DegradedToDisk,
  SlowConsumerSpilled,
  SpillFailedAdmitted,
  SamplingReduced,
  SamplingRestored,
  AcquisitionAlarm,
};

// The kind's name exactly as the JSON line writes it ("SpillFailedAdmitted" is one name).
std::string_view event_kind_name(BackpressureEventKind kind);

// Every kind carries ts_ns: nanoseconds since the Unix epoch from the outlet's clock, read when
// the event is built. Depths (rows, pending) count batches; bytes count payload bytes.
struct HighWaterEntered {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t high_water_rows = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const HighWaterEntered&) const = default;
};

struct HighWaterCleared {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const HighWaterCleared&) const = default;
};

struct OverflowRejected {
  std::string reason;
  std::uint64_t batch_seq = 0;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;  // the hard limit in batches
  std::int64_t ts_ns = 0;
  bool operator==(const OverflowRejected&) const = default;
};

// Part of the type and of the rendering; nothing produces it today.
struct DegradedToDisk {
  std::string reason;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const DegradedToDisk&) const = default;
};

struct SlowConsumerSpilled {
  std::string reason;
  std::uint64_t pending = 0;
  std::uint64_t high_water = 0;
  std::uint64_t spilled = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const SlowConsumerSpilled&) const = default;
};

struct SpillFailedAdmitted {
  std::string reason;
  std::uint64_t pending = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const SpillFailedAdmitted&) const = default;
};

// The adaptive-sampling kinds: the factor moved down or up; poll_interval_ms is the interval
// after the move, dwell_samples the dwell count that triggered it.
struct SamplingReduced {
  std::uint64_t rows = 0;
  std::uint64_t poll_interval_ms = 0;
  std::uint32_t dwell_samples = 0;
  std::uint32_t factor_permille = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const SamplingReduced&) const = default;
};

struct SamplingRestored {
  std::uint64_t rows = 0;
  std::uint64_t poll_interval_ms = 0;
  std::uint32_t dwell_samples = 0;
  std::uint32_t factor_permille = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const SamplingRestored&) const = default;
};

// Pressure persists while the sampling factor is already at its floor.
struct AcquisitionAlarm {
  std::string reason;
  std::uint64_t rows = 0;
  std::uint64_t high_water_rows = 0;
  std::uint32_t factor_permille = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const AcquisitionAlarm&) const = default;
};

class BackpressureEvent {
public:
  // The alternatives in kind-code order: index() is the code.
  using Value = std::variant<HighWaterEntered, HighWaterCleared, OverflowRejected, DegradedToDisk,
                             SlowConsumerSpilled, SpillFailedAdmitted, SamplingReduced,
                             SamplingRestored, AcquisitionAlarm>;

  template <typename E>
    requires std::is_constructible_v<Value, E&&>
  BackpressureEvent(E&& event) : value_(std::forward<E>(event)) {}  // NOLINT: implicit by design

  BackpressureEventKind kind() const { return static_cast<BackpressureEventKind>(value_.index()); }
  std::string_view kind_name() const { return event_kind_name(kind()); }
  std::int64_t ts_ns() const;
  const Value& value() const { return value_; }

  template <typename E>
  const E* get_if() const {
    return std::get_if<E>(&value_);
  }

  // One line holding one JSON object: a fixed key order per kind, every value a JSON string,
  // no blanks between tokens, no line break.
  std::string to_json() const;

  bool operator==(const BackpressureEvent&) const = default;

private:
  Value value_;
};

// The text escaped for use between double quotes in JSON: `"` `\` tab LF CR as \" \\ \t \n \r,
// other characters below U+0020 as \u00xx (lower-case hex), everything else (U+007F and all
// non-ASCII UTF-8) unchanged.
std::string escape_json_str(std::string_view text);
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace brenvo::backpressure
