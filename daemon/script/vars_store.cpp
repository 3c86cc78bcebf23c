// The process's script variables. An update that fails half-way (memory ran out under the lock)
// poisons the store, so that no script ever reads a half-made state.
#include "daemon/script/vars_store.hpp"

#include <fmt/format.h>

#include "daemon/script/types.hpp"

namespace brenvo::script {

// The text spells kVarsCapBytes out as 1048576 (1024 * 1024), so the two must change together.
std::string_view vars_error_text(VarsStore::Error error) {
  switch (error) {
    case VarsStore::Error::Poisoned: return "vars store poisoned";
    case VarsStore::Error::Full: break;
  }
  return "vars.set: the device's variables would exceed 1048576 bytes of JSON";
}

// The name "count" with the value 42 costs 5 + 3 + 2 + 1 = 11 bytes: 3 for two quotes and the
// colon, 1 for the separator.
std::size_t VarsStore::entry_bytes(std::string_view name, std::size_t value_bytes) {
  // "name":value, as one member of the device's object.
  return name.size() + 3 + value_bytes + 1;
}

// The caller must hold mutex_, and the pointer must not outlive the lock, since erasing the scope
// leaves it dangling. A probe is found by name alone; a device also needs its identity, and an
// unknown identity gives null even when the device is there.
VarsStore::Scope* VarsStore::find_locked(const VarsScope& scope) {
  Scopes* scopes = &probe_scopes_;
  std::string_view key = scope.name;
  if (!scope.probe) {
    const auto device = device_scopes_.find(scope.name);
    if (device == device_scopes_.end()) return nullptr;
    scopes = &device->second;
    key = scope.identity;
  }
  const auto it = scopes->find(key);
  return it == scopes->end() ? nullptr : &it->second;
}

// The caller holds mutex_. A throw between the two insertions can leave a device entry with no
// scope in it; the catch in set then poisons the store.
VarsStore::Scope& VarsStore::make_locked(const VarsScope& scope, bool& made) {
  if (scope.probe) {
    auto [it, inserted] = probe_scopes_.try_emplace(std::string(scope.name));
    made = inserted;
    return it->second;
  }
  auto device = device_scopes_.find(scope.name);
  if (device == device_scopes_.end()) device = device_scopes_.try_emplace(std::string(scope.name)).first;
  auto [it, inserted] = device->second.try_emplace(std::string(scope.identity));
  made = inserted;
  return it->second;
}

bool VarsStore::told_locked(const VarsScope& scope) const {
  // A probe's scope counts as told, so making one sends no signal: keep_devices, which the signal
  // is for, leaves probes alone.
  if (scope.probe) return true;
  if (!live_) return false;
  const auto it = live_->find(std::string(scope.name));
  return it != live_->end() && it->second == scope.identity;
}

std::expected<std::optional<nlohmann::json>, VarsStore::Error> VarsStore::get(const VarsScope& scope,
                                                                             const std::string& name) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(Error::Poisoned);
  try {
    const Scope* s = find_locked(scope);
    if (s == nullptr) return std::optional<nlohmann::json>{};
    const auto it = s->vars.find(name);
    if (it == s->vars.end()) return std::optional<nlohmann::json>{};
    // Copied under the lock, so a later set or erase cannot change what the caller holds.
    return std::optional<nlohmann::json>(it->second.value);
  } catch (...) {
    // A copy that failed changed nothing in the store.
    return std::unexpected(Error::Poisoned);
  }
}

std::expected<void, VarsStore::Error> VarsStore::set(const VarsScope& scope, const std::string& name,
                                                     nlohmann::json value, std::size_t value_bytes) {
  const std::size_t bytes = entry_bytes(name, value_bytes);
  std::uint64_t untold = 0;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(Error::Poisoned);
    try {
      Scope* s = find_locked(scope);
      const std::size_t held = s == nullptr ? 0 : s->bytes;
      std::size_t replaced = 0;
      if (s != nullptr) {
        const auto it = s->vars.find(name);
        if (it != s->vars.end()) replaced = it->second.bytes;
      }
      // Checked before a scope is made, so a refusal leaves no empty scope behind. With 1048500
      // bytes held and an old entry of 100, a new entry of 150 gives 1048550 and fits, while one
      // of 200 gives 1048600 and is Full. The subtraction cannot wrap, because held includes the
      // replaced entry.
      if (held - replaced + bytes > kVarsCapBytes) return std::unexpected(Error::Full);
      if (s == nullptr) {
        bool made = false;
        s = &make_locked(scope, made);
        // The count is raised before it is taken, so the first signal is 1 and 0 is left to mean
        // that there is nothing to tell.
        if (made && !told_locked(scope)) untold = ++untold_count_;
      }
      auto [it, inserted] = s->vars.try_emplace(name);
      // From here the update must finish: nothing below allocates.
      it->second.value = std::move(value);
      it->second.bytes = bytes;
      s->bytes = s->bytes - replaced + bytes;
      (void)inserted;
    } catch (...) {
      // No method here clears the flag. From now on get, set, has, keys and erase refuse, while
      // drop, keep_devices and the two size queries still work.
      poisoned_ = true;
      return std::unexpected(Error::Poisoned);
    }
  }
  // Told after the store's lock is released: the follower takes it to keep the devices again.
  if (untold != 0) untold_.send(untold);
  return {};
}

std::expected<bool, VarsStore::Error> VarsStore::has(const VarsScope& scope, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(Error::Poisoned);
  const Scope* s = find_locked(scope);
  return s != nullptr && s->vars.contains(name);
}

std::expected<std::vector<std::string>, VarsStore::Error> VarsStore::keys(const VarsScope& scope) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(Error::Poisoned);
  std::vector<std::string> out;
  try {
    if (const Scope* s = find_locked(scope)) {
      out.reserve(s->vars.size());
      for (const auto& [name, entry] : s->vars) out.push_back(name);
    }
  } catch (...) {
    // Only the list being built is lost, so the flag stays unset and a later call can succeed.
    return std::unexpected(Error::Poisoned);
  }
  return out;
}

std::expected<bool, VarsStore::Error> VarsStore::erase(const VarsScope& scope, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(Error::Poisoned);
  Scope* s = find_locked(scope);
  if (s == nullptr) return false;
  const auto it = s->vars.find(name);
  if (it == s->vars.end()) return false;
  // Subtracted first, because the entry's size is gone once it is erased. The scope itself stays,
  // even with no variables left.
  s->bytes -= it->second.bytes;
  s->vars.erase(it);
  return true;
}

void VarsStore::drop(const VarsScope& scope) {
  std::lock_guard lock(mutex_);
  if (scope.probe) {
    if (const auto it = probe_scopes_.find(scope.name); it != probe_scopes_.end()) probe_scopes_.erase(it);
    return;
  }
  const auto device = device_scopes_.find(scope.name);
  if (device == device_scopes_.end()) return;
  if (const auto it = device->second.find(scope.identity); it != device->second.end()) device->second.erase(it);
  if (device->second.empty()) device_scopes_.erase(device);
}

void VarsStore::keep_devices(LiveDevices live) {
  std::lock_guard lock(mutex_);
  for (auto device = device_scopes_.begin(); device != device_scopes_.end();) {
    const auto in_force = live.find(device->first);
    if (in_force != live.end()) {
      // If a device holds identities A and B and the configuration names B, A goes and B stays. If
      // it holds only A, its map ends up empty and the next condition removes the device.
      std::erase_if(device->second, [&](const auto& scope) { return scope.first != in_force->second; });
    }
    if (in_force == live.end() || device->second.empty()) {
      device = device_scopes_.erase(device);
    } else {
      ++device;
    }
  }
  // Stored under the same lock as the sweep, so a scope made by set is either judged by the loop
  // above or checked against this new list by told_locked.
  live_ = std::move(live);
}

std::size_t VarsStore::scope_bytes(const VarsScope& scope) {
  std::lock_guard lock(mutex_);
  const Scope* s = find_locked(scope);
  return s == nullptr ? 0 : s->bytes;
}

VarsStore::Figures VarsStore::figures() {
  std::lock_guard lock(mutex_);
  Figures out;
  for (const auto& [id, scopes] : device_scopes_) {
    for (const auto& [identity, scope] : scopes) {
      // Counts scopes, not devices: a device holding two identities adds 2.
      ++out.device_scopes;
      out.device_bytes += scope.bytes;
    }
  }
  return out;
}

const std::shared_ptr<VarsStore>& process_vars_store() {
  static const std::shared_ptr<VarsStore> store = std::make_shared<VarsStore>();
  return store;
}

}  // namespace brenvo::script
