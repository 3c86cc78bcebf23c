// The process's script variables. An update that fails half-way (memory ran out under the lock)
// poisons the store, so that no script ever reads a half-made state.
#include "daemon/script/vars_store.hpp"

#include <fmt/format.h>

#include "daemon/script/types.hpp"

namespace brenvo::script {

std::string_view vars_error_text(VarsStore::Error error) {
  switch (error) {
    case VarsStore::Error::Poisoned: return "vars store poisoned";
    case VarsStore::Error::Full: break;
  }
  return "vars.set: the device's variables would exceed 1048576 bytes of JSON";
}

std::size_t VarsStore::entry_bytes(std::string_view name, std::size_t value_bytes) {
  // "name":value, as one member of the device's object.
  return name.size() + 3 + value_bytes + 1;
}

VarsStore::Scope* VarsStore::find_locked(const VarsScope& scope) {
  Scopes& scopes = scopes_of(scope);
  const auto it = scopes.find(scope.name);
  return it == scopes.end() ? nullptr : &it->second;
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
    return std::optional<nlohmann::json>(it->second.value);
  } catch (...) {
    // A copy that failed changed nothing in the store.
    return std::unexpected(Error::Poisoned);
  }
}

std::expected<void, VarsStore::Error> VarsStore::set(const VarsScope& scope, const std::string& name,
                                                     nlohmann::json value, std::size_t value_bytes) {
  const std::size_t bytes = entry_bytes(name, value_bytes);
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
    if (held - replaced + bytes > kVarsCapBytes) return std::unexpected(Error::Full);
    if (s == nullptr) s = &scopes_of(scope)[std::string(scope.name)];
    auto [it, inserted] = s->vars.try_emplace(name);
    // From here the update must finish: nothing below allocates.
    it->second.value = std::move(value);
    it->second.bytes = bytes;
    s->bytes = s->bytes - replaced + bytes;
    (void)inserted;
    return {};
  } catch (...) {
    poisoned_ = true;
    return std::unexpected(Error::Poisoned);
  }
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
  s->bytes -= it->second.bytes;
  s->vars.erase(it);
  return true;
}

void VarsStore::drop(const VarsScope& scope) {
  std::lock_guard lock(mutex_);
  Scopes& scopes = scopes_of(scope);
  if (const auto it = scopes.find(scope.name); it != scopes.end()) scopes.erase(it);
}

std::size_t VarsStore::scope_bytes(const VarsScope& scope) {
  std::lock_guard lock(mutex_);
  const Scope* s = find_locked(scope);
  return s == nullptr ? 0 : s->bytes;
}

}  // namespace brenvo::script
