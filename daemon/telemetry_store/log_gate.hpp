// The gate the history's reads pass through, which the writer shuts while it restarts the
// write-ahead log.
//
// A read keeps the snapshot it began on until it ends, and the log can start again from its
// beginning only once every frame has been copied into the file and no read still holds an older
// snapshot. Reads that follow each other without a pause (clients paging through a long history)
// would keep that moment from ever coming, and the log would grow without end. So once the log
// passes half its room the writer shuts the gate: reads not yet begun wait in front of it, the
// reads in progress run on, and the last of them to leave wakes the writer, which copies the log
// into the file and opens the gate again. A long read goes in steps and yields between two of them
// (a device's history page); should the log near its room before the reads in progress are done
// (a long single query on a busy machine), the writer cuts them short: they wait at the gate with
// the others and begin again once the log has started afresh. The writer never waits for a read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace brenvo::telemetry_store {

class LogGate {
public:
  // Reader side: waits while the gate is shut, then counts the read in. false once the gate is
  // stopped: the store is closing and the read is not to begin.
  bool enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !shut_ || stopped_; });
    if (stopped_) return false;
    ++reading_;
    return true;
  }

  // Counts the read out; true when it was cut short meanwhile (its outcome is to be dropped and
  // the read begun again). The last read out of a shut gate calls the wake set with on_drained,
  // on this thread.
  bool leave() {
    std::function<void()> wake;
    bool cut = false;
    {
      std::lock_guard lock(mutex_);
      cut = cut_.load();
      if (--reading_ == 0 && shut_ && !stopped_) wake = wake_;
    }
    if (wake) wake();
    return cut;
  }

  // Whether the reads in progress are to end now: polled by them while they run.
  bool cutting() const { return cut_.load(std::memory_order_relaxed); }

  // Whether the writer waits for the reads in progress: a read that goes in steps yields between
  // two of them (leaves, and enters again).
  bool is_shut() const {
    std::lock_guard lock(mutex_);
    return shut_;
  }

  // Writer side: shuts the gate; true when no read is in progress (else the last one out wakes
  // the writer).
  bool shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
    return reading_ == 0;
  }

  // Cuts the reads in progress short; only while the gate is shut, so that no read begins
  // until it is open again.
  void cut() {
    std::lock_guard lock(mutex_);
    if (shut_) cut_ = true;
  }

  void open() {
    {
      std::lock_guard lock(mutex_);
      shut_ = false;
      cut_ = false;
    }
    changed_.notify_all();
  }

  // Set once, before any read can begin.
  void on_drained(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

  // Turns away every read that has not begun, those waiting at the gate included; nobody is
  // woken any more.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      wake_ = nullptr;
    }
    changed_.notify_all();
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reading_ = 0;
  bool shut_ = false;
  bool stopped_ = false;
  std::atomic<bool> cut_{false};
  std::function<void()> wake_;
};

}  // namespace brenvo::telemetry_store
