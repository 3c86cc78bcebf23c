// Process-wide dispatch: the installed logger (set once, kept until the process ends), the test
// capture that may stand in for it, the environment settings and the one-time set-up.
#include "daemon/logging/logging.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include <cerrno>

#include "daemon/logging/capture.hpp"
#include "daemon/logging/file_writer.hpp"
#include "daemon/logging/filter.hpp"
#include "daemon/logging/format.hpp"

namespace brenvo::logging {

namespace detail {
// Routes a log line from the level check to its sink. A caller passes the numeric threshold here
// first, then enabled_slow() and emit(), which prefer an active capture over the installed logger.
// init() parses the filter, starts the optional file writer and hands both to install(), which
// publishes one immutable Installed object. Installing a logger and starting or ending a capture
// both recompute the threshold, so it follows whichever sink is active. It starts at Off, so lines
// logged before any sink exists stop at the first comparison.
std::atomic<std::uint8_t> g_threshold{static_cast<std::uint8_t>(LevelFilter::Off)};
}  // namespace detail

namespace {

// Upper bound handed to the file writer wherever it is stopped: guard release, shutdown() and a
// refused second install.
constexpr auto kStopTimeout = std::chrono::seconds(5);

Clock system_clock_source() {
  return [] { return std::chrono::system_clock::now(); };
}

// Writes the whole line even when the descriptor takes it in pieces: if 60 of 100 bytes are
// accepted, the view moves on by 60 and the next pass offers the remaining 40.
void write_stdout(std::string_view line) {
  // One write per line under a lock keeps lines from different threads whole.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  while (!line.empty()) {
    const auto n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are offered again. Any other error
      // drops the rest of the line, since there is nowhere to report it.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Filled in by install() before it is published and not changed afterwards, which lets threads
// read it without a lock. write() takes no lock either, so `out` has to cope with concurrent
// calls; write_stdout does this with its own mutex.
struct Installed {
  Filter filter;
  bool json = false;
  bool colour = false;
  Clock clock;
  std::function<void(std::string_view)> out;
  std::shared_ptr<DailyFileWriter> file;

  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) const {
    const Record record{clock(), level, target, message, fields};
    if (json) {
      auto line = format_json(record);
      out(line);
      // The string is moved into the file writer, so this must come after out(), which only views
      // it.
      if (file) file->write(std::move(line));
      return;
    }
    // The uncoloured text is built in either case because the file must stay free of colour codes;
    // a coloured terminal line costs a second formatting pass.
    auto plain = format_plain(record, false);
    if (colour) {
      out(format_plain(record, true));
    } else {
      out(plain);
    }
    if (file) file->write(std::move(plain));
  }
};

// Never freed: threads may log until the very end of the process.
std::atomic<Installed*> g_installed{nullptr};
// Makes the "already installed?" test and the store in install() one step, so two racing calls
// cannot both succeed. install() takes g_capture_mutex while holding this one; keep that order.
std::mutex g_install_mutex;

}  // namespace

// Shared between the ScopedCapture and threads that are in the middle of logging. Filter, json and
// clock are set before the state becomes visible and are then only read; the mutex guards the
// records.
struct ScopedCapture::State {
  Filter filter;
  bool json = false;
  Clock clock;
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

namespace {

std::mutex g_capture_mutex;
std::shared_ptr<ScopedCapture::State> g_capture;  // guarded by g_capture_mutex
std::atomic<bool> g_capture_active{false};

// Returns a shared owner, so a thread still writing a record keeps the state alive even if the
// ScopedCapture is destroyed meanwhile. The atomic flag spares normal logging the global lock when
// no capture is running.
std::shared_ptr<ScopedCapture::State> active_capture() {
  if (!g_capture_active.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_capture_mutex);
  return g_capture;
}

// Called with g_capture_mutex held or during install, after the active sink changed.
void update_threshold_locked() {
  // A capture replaces the installed logger's level rather than merging with it. Level and
  // LevelFilter number their values alike, so the result compares directly: with Info (2) stored,
  // a Debug line (1) is rejected without looking at its target.
  LevelFilter level = LevelFilter::Off;
  if (g_capture) {
    level = g_capture->filter.max_level();
  } else if (const auto* installed = g_installed.load(std::memory_order_acquire)) {
    level = installed->filter.max_level();
  }
  detail::g_threshold.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

// Unicode White_Space at either end, as an operator's editor or shell may leave it.
std::size_t space_prefix(std::string_view s) {
  // The function returns the byte length of one leading white-space character, or 0 for none,
  // which ends the loop in trim_unicode(). Lengths differ: a plain space gives 1, U+00A0 gives 2
  // and U+2003 gives 3.
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
      "\u202F", "\u205F", "\u3000"};
  // front() is undefined on an empty view, and trimming an all-blank value does reach this state.
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (auto ws : kMultiByte) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Mirror of space_prefix() for the end of the text. It compares whole byte sequences, so the input
// should be valid UTF-8; settings_from_values() checks that before trimming.
std::size_t space_suffix(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
      "\u202F", "\u205F", "\u3000"};
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) return 1;
  for (auto ws : kMultiByte) {
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

// Strips one character per pass, so mixed runs go too: a space, "info" and U+00A0 lose 1 byte in
// front and 2 behind, leaving "info". The result views the caller's text and owns nothing.
std::string_view trim_unicode(std::string_view s) {
  while (const auto n = space_prefix(s)) s.remove_prefix(n);
  while (const auto n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string. The view points into
// the process environment, so copy it before anything changes that variable.
std::optional<std::string_view> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::expected<LogGuard, LoggingInitError> install(Filter filter, bool json,
                                                  std::shared_ptr<DailyFileWriter> file,
                                                  InitOptions options) {
  auto installed = std::make_unique<Installed>();
  installed->filter = std::move(filter);
  installed->json = json;
  // Fallbacks are filled in here, so write() can call clock and out without testing them for being
  // empty.
  installed->clock = options.clock ? std::move(options.clock) : system_clock_source();
  installed->out = options.stdout_writer ? std::move(options.stdout_writer)
                                         : std::function<void(std::string_view)>(write_stdout);
  // JSON lines are never coloured. For plain lines an explicit stdout_colour wins over the
  // NO_COLOR and terminal check.
  installed->colour =
      !json && options.stdout_colour.value_or(
                   colour_allowed(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1));
  installed->file = file;

  std::lock_guard lock(g_install_mutex);
  if (g_installed.load(std::memory_order_acquire) != nullptr) {
    // init() has already started this writer, so a refused install must stop it before dropping
    // it.
    if (file) file->shutdown(kStopTimeout);
    return std::unexpected(
        LoggingInitError::install("a process-wide logger has already been installed"));
  }
  // Ownership passes to the global pointer for good. The release store pairs with the acquire
  // loads, so a thread that sees the pointer also sees the filled-in fields.
  g_installed.store(installed.release(), std::memory_order_release);
  {
    // The threshold is raised only after the pointer is published, so lines let through find a
    // logger. If a capture is running, its level stays in force.
    std::lock_guard capture_lock(g_capture_mutex);
    update_threshold_locked();
  }
  return LogGuard(std::move(file));
}

}  // namespace

// ---- logging calls ---------------------------------------------------------------------------

namespace detail {

// The capture's answer is final: a line it rejects is not offered to the installed logger.
bool enabled_slow(Level level, std::string_view target) noexcept {
  if (auto capture = active_capture()) return capture->filter.enabled(level, target);
  const auto* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr && installed->filter.enabled(level, target);
}

// Does no filtering itself; callers check enabled() first, as log() and the macros do. A captured
// line goes to the capture alone and reaches neither standard output nor the file.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) noexcept {
  try {
    if (auto capture = active_capture()) {
      // The views belong to the caller and may die after this call, so the record copies them. It
      // is built before the lock is taken to keep the locked part short.
      CapturedRecord record{capture->clock(), level, std::string(target), std::string(message),
                            std::vector<Field>(fields.begin(), fields.end())};
      std::lock_guard lock(capture->mutex);
      capture->records.push_back(std::move(record));
      return;
    }
    if (const auto* installed = g_installed.load(std::memory_order_acquire)) {
      installed->write(level, target, message, fields);
    }
  } catch (...) {
    // A line that cannot be written is lost; logging never fails its caller.
  }
}

// A repeated key keeps its first position: section=a, retries=3, then section=b gives section=b,
// retries=3. The linear search relies on lines having few fields.
void set_field(std::vector<Field>& fields, std::string_view key, FieldValue value) {
  for (auto& f : fields) {
    if (f.key == key) {
      f.value = std::move(value);
      return;
    }
  }
  fields.push_back(Field{std::string(key), std::move(value)});
}

}  // namespace detail

LevelFilter max_level() noexcept {
  return static_cast<LevelFilter>(detail::g_threshold.load(std::memory_order_relaxed));
}

void log(Level level, std::string_view target, std::string_view message) noexcept {
  if (enabled(level, target)) detail::emit(level, target, message, {});
}

// ---- capture ---------------------------------------------------------------------------------

const FieldValue* CapturedRecord::field(std::string_view key) const {
  // The returned pointer refers into this record, so it lasts only as long as the record and its
  // field list stay unchanged.
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// nullopt means either that the key is absent or that its value is not text: a field stored from
// the integer 3 is not converted to "3".
std::optional<std::string> CapturedRecord::text(std::string_view key) const {
  const auto* value = field(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  return std::nullopt;
}

ScopedCapture::ScopedCapture() : ScopedCapture(CaptureOptions{}) {}

ScopedCapture::ScopedCapture(std::string_view filter)
    : ScopedCapture([&] {
        CaptureOptions options;
        options.filter = std::string(filter);
        return options;
      }()) {}

ScopedCapture::ScopedCapture(CaptureOptions options) : state_(std::make_shared<State>()) {
  // Parsing comes before any global is touched, so a throw here leaves the previous capture and
  // threshold as they were.
  auto filter = Filter::parse(options.filter);
  if (!filter) throw std::invalid_argument("invalid capture filter: " + options.filter);
  state_->filter = std::move(*filter);
  state_->json = options.json;
  state_->clock = options.clock ? std::move(options.clock) : system_clock_source();
  std::lock_guard lock(g_capture_mutex);
  // Nested captures form a chain through previous_. The destructor puts previous_ back without
  // checking what is current, so captures must end in the reverse order of their creation.
  previous_ = g_capture;
  g_capture = state_;
  g_capture_active.store(true, std::memory_order_release);
  update_threshold_locked();
}

// Hands logging back to the outer capture if there is one, otherwise to the installed logger, or
// to Off when neither exists.
ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = previous_;
  g_capture_active.store(g_capture != nullptr, std::memory_order_release);
  update_threshold_locked();
}

// Returns a copy taken under the lock, so the caller can walk it while other threads keep logging.
std::vector<CapturedRecord> ScopedCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Formats when asked, not when logged, using the capture's json setting and never colour.
std::vector<std::string> ScopedCapture::lines() const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  out.reserve(state_->records.size());
  for (const auto& r : state_->records) {
    const Record record{r.time, r.level, r.target, r.message, r.fields};
    auto line = state_->json ? format_json(record) : format_plain(record, false);
    // Formatted text carries its own line end, since Installed::write() passes it on without
    // adding one; tests get the line without it.
    line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

// Searches message text only, not targets or fields. The match is case-sensitive, and an empty
// text matches as soon as one record exists.
bool ScopedCapture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void ScopedCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

// ---- set-up ----------------------------------------------------------------------------------

LoggingInitError LoggingInitError::invalid_filter(std::string level_text) {
  return {Kind::InvalidFilter, std::move(level_text), {}};
}

// Keeps both the message for people and the code itself, so callers can still compare io_error().
LoggingInitError LoggingInitError::io(std::error_code error) {
  return {Kind::Io, error.message(), error};
}

LoggingInitError LoggingInitError::install(std::string reason) {
  return {Kind::Install, std::move(reason), {}};
}

std::string LoggingInitError::to_string() const {
  switch (kind_) {
    case Kind::InvalidFilter: return fmt::format("invalid log level filter `{}`", detail_);
    case Kind::Io: return fmt::format("logging io failure: {}", detail_);
    case Kind::Install: return fmt::format("subscriber install failed: {}", detail_);
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return detail_;
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  // Without this test, assigning a guard to itself would stop its own writer. Otherwise the old
  // writer is drained before the new one is taken over.
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void LogGuard::release() noexcept {
  // Moving the pointer out first leaves the guard empty, so a second release, or the destructor
  // after an explicit one, does nothing.
  if (auto writer = std::move(writer_)) writer->shutdown(kStopTimeout);
}

LoggingSettings settings_from_values(std::optional<std::string_view> level_var,
                                     std::optional<std::string_view> json_var) {
  LoggingSettings settings;
  // A value that is unset, not valid UTF-8 or blank leaves the default "info". Filter syntax is
  // not checked here; a bad directive surfaces in init().
  if (level_var && is_valid_utf8(*level_var)) {
    const auto trimmed = trim_unicode(*level_var);
    if (!trimmed.empty()) settings.level = std::string(trimmed);
  }
  if (json_var && is_valid_utf8(*json_var)) {
    std::string value(trim_unicode(*json_var));
    for (auto& c : value) {
      // Lowers ASCII letters only, independent of locale: 'T' (84) becomes 't' (116), so " TRUE "
      // ends up as "true". Text outside the four accepted words turns JSON off.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    settings.json = value == "1" || value == "on" || value == "yes" || value == "true";
  }
  return settings;
}

LoggingSettings settings_from_env() {
  return settings_from_values(read_env("BRENVO_LOG_LEVEL"), read_env("BRENVO_LOG_JSON"));
}

bool colour_allowed(const char* no_color_var, bool stdout_is_terminal) {
  // The content does not matter, only that there is some: NO_COLOR=0 disables colour as well.
  const bool no_color = no_color_var != nullptr && no_color_var[0] != '\0';
  return !no_color && stdout_is_terminal;
}

std::expected<LogGuard, LoggingInitError> init(const LoggingSettings& settings,
                                               InitOptions options) {
  // The filter is checked before the writer starts, so a bad filter leaves no thread or file
  // behind.
  auto filter = Filter::parse(settings.level);
  if (!filter) return std::unexpected(LoggingInitError::invalid_filter(settings.level));

  std::shared_ptr<DailyFileWriter> file;
  if (settings.log_dir) {
    // Copied, not moved, because install() still needs options.clock. Sharing one clock keeps the
    // file's date in step with the time stamps on the lines.
    const Clock clock = options.clock ? options.clock : system_clock_source();
    auto started = DailyFileWriter::start(*settings.log_dir, clock, options.file_queue_capacity);
    if (!started) return std::unexpected(LoggingInitError::io(started.error()));
    file = std::move(*started);
  }
  return install(std::move(*filter), settings.json, std::move(file), std::move(options));
}

bool init_stdout_fallback(const LoggingSettings& settings, InitOptions options) {
  auto filter = Filter::parse(settings.level);
  if (!filter) filter = Filter::parse("info");
  // The returned guard is discarded at once, which is harmless because no file writer was passed
  // in.
  return install(std::move(*filter), settings.json, nullptr, std::move(options)).has_value();
}

void shutdown() noexcept {
  if (const auto* installed = g_installed.load(std::memory_order_acquire)) {
    // The pointer is left in place, as other threads may be reading it without a lock.
    if (installed->file) installed->file->shutdown(kStopTimeout);
  }
}

std::uint64_t dropped_file_lines() noexcept {
  const auto* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr && installed->file ? installed->file->dropped() : 0;
}

}  // namespace brenvo::logging
