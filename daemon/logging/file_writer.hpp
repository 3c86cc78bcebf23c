// The daily log file behind a non-blocking, bounded line queue with one dedicated writer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "daemon/logging/logging.hpp"

namespace brenvo::logging {

// "brenvo.log.YYYY-MM-DD" for the UTC calendar day of the time.
std::string daily_file_name(std::chrono::system_clock::time_point time);

class DailyFileWriter {
public:
  // Creates the directory (with its parents), opens today's file for appending and starts the
  // writer thread. The error is the operating system's.
  static std::expected<std::shared_ptr<DailyFileWriter>, std::error_code> start(
      const std::filesystem::path& dir, Clock clock,
      std::size_t queue_capacity = kDefaultFileQueueCapacity);

  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;
  ~DailyFileWriter();

  // Queues one formatted line and returns at once. False when the queue is full (the line is
  // dropped and counted) or the writer has stopped.
  bool write(std::string line);

  // Waits until every line queued before the call has been handed to the file. False on timeout.
  bool flush(std::chrono::milliseconds timeout);

  // Writes out what is queued, stops the thread and joins it; gives up waiting after the timeout
  // (the thread then finishes on its own). True when the thread has finished. Idempotent.
  bool shutdown(std::chrono::milliseconds timeout);

  std::uint64_t dropped() const;

  struct State;

private:
  explicit DailyFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::mutex stop_mutex_;
  std::thread thread_;
};

}  // namespace brenvo::logging
