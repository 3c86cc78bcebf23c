// The daemon's one structured logger: levels, module-path targets behind a directive filter,
// structured fields beside the message, plain or JSON lines on standard output and an optional daily file.
//
// Logging from any thread (the level check runs before any argument is evaluated or formatted):
//
//   BRENVO_LOG_INFO("daemon::config_store", "config_store: {} devices loaded", n);
//   BRENVO_LOG_WARN("daemon::config_store")
//       .field("section", name)
//       .field("retries", 3)
//       .msg("config_store: unknown section, skipping");
//
// One macro per level takes the target (a string literal or a constant that outlives the statement)
// and either the message directly, or nothing; then fields are chained and `.msg(...)` ends the line.
// The message is an fmt format string checked at compile time: pass run-time text as ("{}", text).
// Field values: text (anything convertible to std::string_view, std::filesystem::path), integers,
// floating-point numbers, bools; any other fmt-formattable value (DaemonError, for instance) is
// stored as its text. A repeated key replaces the earlier value. Messages and values are never
// secrets: name the variable, never its content.
//
// Start-up: `auto s = logging::settings_from_env(); auto guard = logging::init(s);` and keep the
// guard until the very end; releasing it writes out the queued file lines (bounded wait).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace brenvo::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// A filter threshold: a line passes when its level is at least the threshold; Off passes nothing.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string key;
  FieldValue value;
  bool operator==(const Field&) const = default;
};

// Source of the time stamped on each line and of the log file's date; tests pin it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kDefaultFileQueueCapacity = 128'000;

namespace detail {

// Threshold below which no sink wants anything: the cheap first half of the level check.
extern std::atomic<std::uint8_t> g_threshold;

bool enabled_slow(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) noexcept;

template <typename T>
FieldValue to_field_value(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return value;
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<D, std::string>) {
    return std::string(std::forward<T>(value));
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    return value.string();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    static_assert(fmt::is_formattable<D>::value,
                  "a log field value must be text, a number, a bool or fmt-formattable");
    return fmt::format("{}", value);
  }
}

void set_field(std::vector<Field>& fields, std::string_view key, FieldValue value);

}  // namespace detail

// True when a line of this level and target would be written anywhere. Cheap when the level is
// below every directive: one relaxed atomic load.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < detail::g_threshold.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::enabled_slow(level, target);
}

// The most verbose level the active filter lets through for some target; a bridge for a
// library's own log callback sets its mask from this.
LevelFilter max_level() noexcept;

// Entry point for records of other logging interfaces (a C library's log callback): filtered and
// written like any other line, without fields.
void log(Level level, std::string_view target, std::string_view message) noexcept;

// One line being built. Created by the BRENVO_LOG_* macros only after the level check passed.
class Line {
public:
  [[nodiscard]] Line(Level level, std::string_view target) noexcept
      : level_(level), target_(target) {}

  template <typename T>
  [[nodiscard]] Line& field(std::string_view key, T&& value) {
    detail::set_field(fields_, key, detail::to_field_value(std::forward<T>(value)));
    return *this;
  }

  // Formats the message and writes the line. Never throws into the caller.
  template <typename... Args>
  void msg(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
      const std::string text = fmt::format(format, std::forward<Args>(args)...);
      detail::emit(level_, target_, text, fields_);
    } catch (...) {
      // A line that cannot be built is lost; the caller's work goes on.
    }
  }

private:
  Level level_;
  std::string_view target_;
  std::vector<Field> fields_;
};

namespace detail {
struct Gate {
  Gate(Level l, std::string_view t) noexcept : level(l), target(t), open(enabled(l, t)) {}
  Level level;
  std::string_view target;
  bool open;
};
}  // namespace detail

// ---- Start-up -------------------------------------------------------------------------------

struct LoggingSettings {
  // Filter text in the directive syntax: comma-separated directives, each a level name ("trace",
  // "debug", "info", "warn", "error", "off", any letter case) for every target, or
  // "target=level" for the targets under that module path. The most specific match decides.
  std::string level = "info";
  // Directory of the daily file "brenvo.log.YYYY-MM-DD"; none writes standard output only.
  std::optional<std::filesystem::path> log_dir;
  bool json = false;
};

class LoggingInitError {
public:
  enum class Kind { InvalidFilter, Io, Install };

  static LoggingInitError invalid_filter(std::string level_text);
  static LoggingInitError io(std::error_code error);
  static LoggingInitError install(std::string reason);

  Kind kind() const { return kind_; }
  // The filter text, the operating-system message or the install reason.
  const std::string& detail() const { return detail_; }
  std::error_code io_error() const { return io_error_; }
  // "invalid log level filter `…`", "logging io failure: …", "subscriber install failed: …".
  std::string to_string() const;

private:
  LoggingInitError(Kind kind, std::string detail, std::error_code ec)
      : kind_(kind), detail_(std::move(detail)), io_error_(ec) {}
  Kind kind_;
  std::string detail_;
  std::error_code io_error_;
};

class DailyFileWriter;

// Holds the log file's writer thread (empty without a log file). Releasing it writes out the
// queued lines and stops the thread, waiting a bounded time.
class LogGuard {
public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard() { release(); }

  bool has_file_writer() const { return writer_ != nullptr; }
  void release() noexcept;

private:
  std::shared_ptr<DailyFileWriter> writer_;
};

// Reads BRENVO_LOG_LEVEL and BRENVO_LOG_JSON; never sets a log directory.
LoggingSettings settings_from_env();
// The same rule on given values (nullopt: variable unset).
LoggingSettings settings_from_values(std::optional<std::string_view> level_var,
                                     std::optional<std::string_view> json_var);

// Whether plain lines on standard output carry colours: only when NO_COLOR is unset or empty and
// standard output is a terminal.
bool colour_allowed(const char* no_color_var, bool stdout_is_terminal);

struct InitOptions {
  Clock clock;                                           // default: the system clock
  std::size_t file_queue_capacity = kDefaultFileQueueCapacity;
  std::function<void(std::string_view)> stdout_writer;  // default: standard output
  std::optional<bool> stdout_colour;                     // default: colour_allowed(NO_COLOR, isatty)
};

// Installs the process-wide logger once. Errors install nothing.
std::expected<LogGuard, LoggingInitError> init(const LoggingSettings& settings,
                                               InitOptions options = {});

// After a failed init: installs a standard-output logger when none is installed, with the
// settings' filter when it parses, "info" otherwise. Returns whether it installed one.
bool init_stdout_fallback(const LoggingSettings& settings, InitOptions options = {});

// Writes out the installed logger's queued file lines and stops its writer (bounded wait).
// Standard output keeps working; later lines no longer reach the file. Idempotent.
void shutdown() noexcept;

// File lines dropped because the writer's queue was full.
std::uint64_t dropped_file_lines() noexcept;

}  // namespace brenvo::logging

template <>
struct fmt::formatter<brenvo::logging::LoggingInitError> : fmt::formatter<std::string_view> {
  auto format(const brenvo::logging::LoggingInitError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

// The statement form keeps `if (c) BRENVO_LOG_INFO(...); else ...` unambiguous and evaluates
// nothing of the line when the level check fails.
#define BRENVO_LOG_AT(brenvo_level, brenvo_target, ...)                               \
  for (::brenvo::logging::detail::Gate brenvo_log_gate_{(brenvo_level), (brenvo_target)}; \
       brenvo_log_gate_.open; brenvo_log_gate_.open = false)                          \
  ::brenvo::logging::Line(brenvo_log_gate_.level, brenvo_log_gate_.target)            \
      __VA_OPT__(.msg(__VA_ARGS__))

#define BRENVO_LOG_TRACE(target, ...) \
  BRENVO_LOG_AT(::brenvo::logging::Level::Trace, target __VA_OPT__(, ) __VA_ARGS__)
#define BRENVO_LOG_DEBUG(target, ...) \
  BRENVO_LOG_AT(::brenvo::logging::Level::Debug, target __VA_OPT__(, ) __VA_ARGS__)
#define BRENVO_LOG_INFO(target, ...) \
  BRENVO_LOG_AT(::brenvo::logging::Level::Info, target __VA_OPT__(, ) __VA_ARGS__)
#define BRENVO_LOG_WARN(target, ...) \
  BRENVO_LOG_AT(::brenvo::logging::Level::Warn, target __VA_OPT__(, ) __VA_ARGS__)
#define BRENVO_LOG_ERROR(target, ...) \
  BRENVO_LOG_AT(::brenvo::logging::Level::Error, target __VA_OPT__(, ) __VA_ARGS__)
