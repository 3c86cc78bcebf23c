// Plain and JSON line layouts; the JSON escaping is local so the logger depends on nothing it logs for.
#include "daemon/logging/format.hpp"

#include <cmath>
#include <cstdint>
#include <variant>

namespace brenvo::logging {
namespace {

// Renders a log record as one plain or JSON line. Both layouts share the timestamp, the level
// names and append_value, which sends text through append_json_string. That escaper relies on
// utf8_sequence_length to tell valid sequences from stray bytes, and substitutes this constant,
// U+FFFD in UTF-8, for each stray one.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned char {
    // Reading past the end yields 0, which is not a continuation byte, so a sequence cut off by
    // the end of the text counts as invalid without a separate length check.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  // The lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of
  // ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return is_continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char c1 = at(1);
    const bool first_ok = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)   // no overlong forms
                          : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)   // no surrogates
                                        : is_continuation(c1);
    return first_ok && is_continuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char c1 = at(1);
    const bool first_ok = (c == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
                          : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)   // at most U+10FFFF
                                        : is_continuation(c1);
    return first_ok && is_continuation(at(2)) && is_continuation(at(3)) ? 4 : 0;
  }
  // Reached by a continuation byte with no lead before it, by 0xC0 and 0xC1, and by 0xF5 and
  // above.
  return 0;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append_double(std::string& out, double v, bool quote_non_finite) {
  if (std::isfinite(v)) {
    fmt::format_to(std::back_inserter(out), "{}", v);
    return;
  }
  const std::string_view text = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  // JSON has no literal for NaN or infinity, so a bare nan would make the whole line unparseable.
  if (quote_non_finite) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    out.append(text);
  }
}

// Text values go through the JSON escaper in both layouts: one rule for quoting everywhere.
void append_value(std::string& out, const FieldValue& value, bool json) {
  // The branch is picked at compile time for each alternative of the variant; whatever is not
  // text, bool or double falls to the plain "{}" formatting.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          append_double(out, v, json);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Uses the same sequence check as append_json_string, so text accepted here is never altered by a
// replacement there. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto n = utf8_sequence_length(text, i);
      if (n == 0) {
        out.append(kReplacement);
        // Advancing by a single byte lets the next one be judged afresh: for E2 28 the E2 is
        // replaced and the 28 survives as "(".
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, unlike a duration cast, so times before 1970 stay on the right
  // day: one microsecond before the epoch gives 1969-12-31T23:59:59.999999Z, and us - day is never
  // negative.
  const auto us = floor<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string format_plain(const Record& record, bool colour) {
  std::string out;
  out.reserve(48 + record.target.size() + record.message.size() + 24 * record.fields.size());
  const auto ts = format_timestamp(record.time);
  // Padding happens before the colour codes are added; otherwise their invisible characters would
  // count towards the width of 5.
  const auto level = fmt::format("{:>5}", level_name(record.level));
  if (colour) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}{} {}{}:{} ", kDim, ts, kReset,
                   level_colour(record.level), level, kReset, kDim, record.target, kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} {}: ", ts, level, record.target);
  }
  out.append(record.message);
  for (const auto& f : record.fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    append_value(out, f.value, false);
  }
  // The line carries its own break because DailyFileWriter joins queued lines without adding a
  // separator.
  out.push_back('\n');
  return out;
}

std::string format_json(const Record& record) {
  std::string out;
  out.reserve(96 + record.target.size() + record.message.size() + 24 * record.fields.size());
  out.append("{\"timestamp\":\"");
  // The timestamp and level name go in unescaped, since they hold only digits, fixed punctuation
  // and fixed names. Target, message, keys and text values can hold arbitrary bytes and must pass
  // through append_json_string.
  out.append(format_timestamp(record.time));
  out.append("\",\"level\":\"");
  out.append(level_name(record.level));
  out.append("\",\"target\":");
  append_json_string(out, record.target);
  out.append(",\"message\":");
  append_json_string(out, record.message);
  out.append(",\"fields\":{");
  bool first = true;
  for (const auto& f : record.fields) {
    // The comma goes before every field but the first, so a record without fields still closes as
    // a valid empty object.
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, f.key);
    out.push_back(':');
    append_value(out, f.value, true);
  }
  out.append("}}\n");
  return out;
}

}  // namespace brenvo::logging
