// Dedicated operating-system threads with a name and a fixed stack size, for the store writers and
// other long-lived workers that must not run on the io threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace brenvo::thread {

// Stack of every dedicated thread: 2 MiB, unless BRENVO_MIN_THREAD_STACK holds another decimal
// number of bytes (read once per process; raised to the platform minimum when below it).
inline constexpr std::size_t kDefaultStackBytes = 2 * 1024 * 1024;
std::size_t default_stack_bytes();

// The name shown in diagnostics, and the one given to the operating system, which allows at most
// 15 bytes on Linux.
struct ThreadName {
  std::string full;
  std::string os;  // empty: derived from `full`

  // A name that fits is used as it is.
  static ThreadName of(std::string full, std::string os = {});
};

// `name` cut to 15 bytes at a UTF-8 character boundary.
std::string os_thread_name(std::string_view name);

class NamedThread {
public:
  // Starts `body` on a new thread. The error is the operating system's when it refuses the thread.
  static std::expected<NamedThread, std::error_code> start(
      ThreadName name, std::move_only_function<void()> body,
      std::size_t stack_bytes = default_stack_bytes());

  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Joins a thread that was neither joined nor detached.
  ~NamedThread();

  const std::string& name() const;
  const std::string& os_name() const;

  // The body has not returned yet. An exception escaping the body ends the thread quietly.
  bool is_alive() const;

  bool joinable() const;
  void join();
  void detach();

private:
  struct Shared;
  static void* run(void* arg);
  NamedThread() = default;
  std::shared_ptr<Shared> shared_;
  bool joinable_ = false;
};

}  // namespace brenvo::thread
