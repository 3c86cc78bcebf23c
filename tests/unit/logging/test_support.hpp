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

namespace brenvo::logging::testing {

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvo-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

class ManualClock {
public:
  explicit ManualClock(std::chrono::system_clock::time_point start)
      : now_(std::make_shared<std::atomic<std::int64_t>>(start.time_since_epoch().count())) {}
  void set(std::chrono::system_clock::time_point t) { now_->store(t.time_since_epoch().count()); }
  Clock clock() const {
    return [now = now_] {
      return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now->load()));
    };
  }

private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace brenvo::logging::testing
