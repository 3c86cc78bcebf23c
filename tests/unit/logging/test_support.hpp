// Helpers shared by the logging tests: a temporary directory and a clock the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "daemon/logging/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::logging::testing {

using ::brenvo::test::TempDir;

class ManualClock {
public:
  // The time is kept as a raw tick count in system_clock's own duration, because a time_point
  // itself cannot go into a plain integer atomic.
  explicit ManualClock(std::chrono::system_clock::time_point start)
      : now_(std::make_shared<std::atomic<std::int64_t>>(start.time_since_epoch().count())) {}
  void set(std::chrono::system_clock::time_point t) { now_->store(t.time_since_epoch().count()); }
  // The closure holds its own reference to the counter: it sees every later set() and stays valid
  // after the ManualClock is gone.
  Clock clock() const {
    return [now = now_] {
      return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now->load()));
    };
  }

private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// Binary mode keeps line endings untouched. A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace brenvo::logging::testing
