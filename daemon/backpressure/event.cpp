// Rendering of backpressure events as single JSON lines, byte for byte as the audit log shows them.
#include "daemon/backpressure/event.hpp"

#include <fmt/format.h>

#include <iterator>

namespace brenvo::backpressure {

// The switch lists the enumerators and has no default, so a compiler that warns about unhandled
// enum values can point out a new kind without a name. The views point at string literals and stay
// valid for the whole run.
std::string_view event_kind_name(BackpressureEventKind kind) {
  switch (kind) {
    case BackpressureEventKind::HighWaterEntered: return "HighWaterEntered";
    case BackpressureEventKind::HighWaterCleared: return "HighWaterCleared";
    case BackpressureEventKind::OverflowRejected: return "OverflowRejected";
    case BackpressureEventKind::DegradedToDisk: return "DegradedToDisk";
    case BackpressureEventKind::SlowConsumerSpilled: return "SlowConsumerSpilled";
    case BackpressureEventKind::SpillFailedAdmitted: return "SpillFailedAdmitted";
    case BackpressureEventKind::SamplingReduced: return "SamplingReduced";
    case BackpressureEventKind::SamplingRestored: return "SamplingRestored";
    case BackpressureEventKind::AcquisitionAlarm: return "AcquisitionAlarm";
  }
  // Reached by a value outside the enumerators. BackpressureEvent::kind() casts the variant's
  // index, so a variant left valueless by an exception gives 255 and ends here.
  return "Unknown";
}

namespace {

// Byte-wise is enough: every byte of a multi-byte UTF-8 sequence is >= 0x80 and passes as is.
template <typename Out>
Out write_json_escaped(Out out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Plain char may be signed: the UTF-8 lead byte 0xC3 would then be -61, pass the test for less
    // than 0x20 and be escaped as a control character. As unsigned it is 195 and goes out
    // unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    const char* escape = nullptr;
    switch (ch) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      default: break;
    }
    // Each short escape above is exactly two characters, a backslash and a letter or sign, so two
    // writes cover it.
    if (escape != nullptr) {
      *out++ = escape[0];
      *out++ = escape[1];
    } else if (byte < 0x20) {
      for (const char c : {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]}) *out++ = c;
    } else {
      *out++ = ch;
    }
  }
  // The advanced iterator matters to the fmt formatter below, which hands it back so that
  // formatting goes on after the escaped text.
  return out;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  write_json_escaped(std::back_inserter(out), text);
}

std::string escape_json_str(std::string_view text) {
  std::string out;
  // Escaping never shortens text, so its size is a lower bound; the string grows further only when
  // something is escaped.
  out.reserve(text.size());
  append_json_escaped(out, text);
  return out;
}

std::int64_t BackpressureEvent::ts_ns() const {
  // Compiles only while every alternative has a ts_ns of the same type, since std::visit needs one
  // return type.
  return std::visit([](const auto& e) { return e.ts_ns; }, value_);
}

namespace {

// Reasons go through the JSON escape; every other value is a number or the kind name, which
// need none.
struct Escaped {
  // Borrows the reason without copying it, so an Escaped must not outlive its event; to_json uses
  // it only as a temporary inside the format call.
  std::string_view text;
};

}  // namespace
}  // namespace brenvo::backpressure

// The specialization must stand outside brenvo::backpressure and before to_json, which formats
// Escaped values; hence the namespace is closed here and reopened after it.
template <>
struct fmt::formatter<brenvo::backpressure::Escaped> {
  // Takes no format options: only a plain {} works for Escaped.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const brenvo::backpressure::Escaped& e, fmt::format_context& ctx) const {
    return brenvo::backpressure::write_json_escaped(ctx.out(), e.text);
  }
};

namespace brenvo::backpressure {

std::string BackpressureEvent::to_json() const {
  const std::string_view kind = kind_name();
  return std::visit(
      [kind](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The branches must be `if constexpr`: each names fields that other alternatives lack, and
        // only discarded branches escape being compiled for those types.
        if constexpr (std::is_same_v<E, HighWaterEntered>) {
          // In the format string {{ and }} stand for single braces. Numbers are quoted so that
          // 64-bit values survive JSON readers that keep numbers as doubles, which are exact only
          // up to 2^53.
          return fmt::format(
              R"({{"kind":"{}","rows":"{}","bytes":"{}","high_water_rows":"{}","ts_ns":"{}"}})",
              kind, e.rows, e.bytes, e.high_water_rows, e.ts_ns);
        } else if constexpr (std::is_same_v<E, HighWaterCleared>) {
          return fmt::format(R"({{"kind":"{}","rows":"{}","bytes":"{}","ts_ns":"{}"}})", kind,
                             e.rows, e.bytes, e.ts_ns);
        } else if constexpr (std::is_same_v<E, OverflowRejected>) {
          return fmt::format(
              R"({{"kind":"{}","batch_seq":"{}","rows":"{}","bytes":"{}","limit":"{}","reason":"{}","ts_ns":"{}"}})",
              kind, e.batch_seq, e.rows, e.bytes, e.limit, Escaped{e.reason}, e.ts_ns);
        } else if constexpr (std::is_same_v<E, DegradedToDisk>) {
          return fmt::format(
              R"({{"kind":"{}","rows":"{}","bytes":"{}","reason":"{}","ts_ns":"{}"}})", kind,
              e.rows, e.bytes, Escaped{e.reason}, e.ts_ns);
        } else if constexpr (std::is_same_v<E, SlowConsumerSpilled>) {
          return fmt::format(
              R"({{"kind":"{}","pending":"{}","high_water":"{}","spilled":"{}","reason":"{}","ts_ns":"{}"}})",
              kind, e.pending, e.high_water, e.spilled, Escaped{e.reason}, e.ts_ns);
        } else if constexpr (std::is_same_v<E, SpillFailedAdmitted>) {
          return fmt::format(R"({{"kind":"{}","pending":"{}","reason":"{}","ts_ns":"{}"}})", kind,
                             e.pending, Escaped{e.reason}, e.ts_ns);
        } else if constexpr (std::is_same_v<E, SamplingReduced> ||
                             std::is_same_v<E, SamplingRestored>) {
          return fmt::format(
              R"({{"kind":"{}","rows":"{}","dwell_samples":"{}","factor_permille":"{}","poll_interval_ms":"{}","ts_ns":"{}"}})",
              kind, e.rows, e.dwell_samples, e.factor_permille, e.poll_interval_ms, e.ts_ns);
        } else {
          // A new alternative without its own branch stops the build here instead of being written
          // out as an alarm.
          static_assert(std::is_same_v<E, AcquisitionAlarm>);
          return fmt::format(
              R"({{"kind":"{}","rows":"{}","high_water_rows":"{}","factor_permille":"{}","reason":"{}","ts_ns":"{}"}})",
              kind, e.rows, e.high_water_rows, e.factor_permille, Escaped{e.reason}, e.ts_ns);
        }
      },
      value_);
}

}  // namespace brenvo::backpressure
