// The process-wide slot of a store kept in brenvo.db: the path the start-up registers before first
// use, else brenvo.db in the data directory, and the one store opened there on first use.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/config/model.hpp"

namespace brenvo::config {

// Store is any type with `static std::shared_ptr<Store> open(const std::filesystem::path&)`.
template <typename Store>
class ProcessStoreSlot {
 public:
  static ProcessStoreSlot& instance() {
    static ProcessStoreSlot slot;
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

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<Store> store_;
};

}  // namespace brenvo::config
