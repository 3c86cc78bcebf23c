// The process-wide slot of a store kept in brenvo.db: the path the start-up registers before first
// use, else brenvo.db in the data directory, and the one store opened there on first use.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/config/model.hpp"

namespace brenvo::config {

namespace detail {
// The release of every slot in use, so that the process can close their stores itself before an
// exit that skips static destructors.
inline std::mutex process_slots_mutex;
inline std::vector<std::function<void()>> process_slot_releases;
}  // namespace detail

// Drops every process-wide store; each closes its connection once no caller holds it any more.
inline void release_process_stores() {
  std::vector<std::function<void()>> releases;
  {
    std::lock_guard lock(detail::process_slots_mutex);
    releases = detail::process_slot_releases;
  }
  for (const auto& release : releases) release();
}

// Store is any type with `static std::shared_ptr<Store> open(const std::filesystem::path&)`.
template <typename Store>
class ProcessStoreSlot {
 public:
  static ProcessStoreSlot& instance() {
    static ProcessStoreSlot slot;
    static const bool listed = [] {
      std::lock_guard lock(detail::process_slots_mutex);
      detail::process_slot_releases.emplace_back([] { instance().release(); });
      return true;
    }();
    (void)listed;
    return slot;
  }

  // Refused (false) once a path is registered or the store exists.
  bool register_path(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    if (path_ || store_) return false;
    path_ = std::move(path);
    return true;
  }

  std::shared_ptr<Store> store() {
    std::lock_guard lock(mutex_);
    if (!store_) store_ = Store::open(path_ ? *path_ : data_dir() / "brenvo.db");
    return store_;
  }

  // The store is dropped (its path stays); a later store() would open it again.
  void release() {
    std::shared_ptr<Store> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(store_);
  }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<Store> store_;
};

}  // namespace brenvo::config
