// Clocks: the wall clock in ns/ms since the Unix epoch, a monotonic clock, and the injectable
// Clock interface with a system and a manual (test) implementation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace brenvo::clock {

// Wall clock at full precision, nanoseconds since the Unix epoch; a time before 1970 reads as 0
// and a value beyond the signed 64-bit range as its largest value (the stores' rule).
std::int64_t wall_ns();
// The same in milliseconds and in whole seconds (fraction cut off).
inline std::int64_t wall_ms() { return wall_ns() / 1'000'000; }
inline std::int64_t wall_secs() { return wall_ns() / 1'000'000'000; }

// Monotonic clock in nanoseconds from an arbitrary fixed origin; never goes back. For elapsed
// time, timeouts and rates, never for stored timestamps.
std::int64_t mono_ns();

// The time source handed to code that tests must pin. Implementations are thread-safe.
class Clock {
public:
  virtual ~Clock() = default;
  // Wall time, nanoseconds since the Unix epoch (0 before 1970, saturating).
  virtual std::int64_t now_ns() const = 0;
  // Monotonic time, nanoseconds from the clock's own origin.
  virtual std::int64_t mono_ns() const = 0;

  std::int64_t now_ms() const { return now_ns() / 1'000'000; }
  std::int64_t now_secs() const { return now_ns() / 1'000'000'000; }
};

// The operating system's clocks (wall_ns and mono_ns).
class SystemClock final : public Clock {
public:
  std::int64_t now_ns() const override { return wall_ns(); }
  std::int64_t mono_ns() const override { return clock::mono_ns(); }
};

// One shared system clock, the default wherever a Clock is injected.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to. advance moves wall and monotonic time together; set_*
// moves wall time alone (as a wall-clock step would, monotonic time is unaffected).
class ManualClock final : public Clock {
public:
  explicit ManualClock(std::int64_t wall_ns = 0, std::int64_t mono_ns = 0)
      : wall_(wall_ns), mono_(mono_ns) {}

  std::int64_t now_ns() const override { return wall_.load(std::memory_order_acquire); }
  std::int64_t mono_ns() const override { return mono_.load(std::memory_order_acquire); }

  void set_ns(std::int64_t ns) { wall_.store(ns, std::memory_order_release); }
  void set_ms(std::int64_t ms) { set_ns(ms * 1'000'000); }
  void advance(std::chrono::nanoseconds d) {
    wall_.fetch_add(d.count(), std::memory_order_acq_rel);
    mono_.fetch_add(d.count(), std::memory_order_acq_rel);
  }
  void advance_ns(std::int64_t ns) { advance(std::chrono::nanoseconds(ns)); }
  void advance_ms(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }

private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_;
};

}  // namespace brenvo::clock
