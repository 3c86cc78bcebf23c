// In-memory sink for tests: while a ScopedCapture lives, every log line of the process goes to it
// instead of the installed logger, so a test can assert on what a module logged.
//
//   logging::ScopedCapture capture;                       // filter "trace" by default
//   store.open(...);
//   ASSERT_EQ(capture.records().size(), 1u);
//   EXPECT_EQ(capture.records()[0].message, "config_store: unknown section, skipping");
//   EXPECT_EQ(capture.records()[0].text("section"), "legacy");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/logging/logging.hpp"

namespace brenvo::logging {

struct CapturedRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  const FieldValue* field(std::string_view key) const;
  // The field's value when it is text.
  std::optional<std::string> text(std::string_view key) const;
};

struct CaptureOptions {
  std::string filter = "trace";  // directive syntax; an invalid filter throws std::invalid_argument
  Clock clock;                   // default: the system clock
  bool json = false;             // layout of lines()
};

class ScopedCapture {
public:
  ScopedCapture();
  // Lines that pass the filter (directive syntax).
  explicit ScopedCapture(std::string_view filter);
  explicit ScopedCapture(CaptureOptions options);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Each record in the chosen layout, without colours and without the final line break.
  std::vector<std::string> lines() const;
  // Whether some message contains the text.
  bool contains(std::string_view text) const;
  void clear();

  struct State;

private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> previous_;
};

}  // namespace brenvo::logging
