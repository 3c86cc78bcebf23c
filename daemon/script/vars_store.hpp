// Script variables: scope → name → JSON value, one store per process, kept in memory only.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenvo::script {

// Whose variables a job reaches: a device's, by its id, or those of the scripts a device probe
// brought with its request, by the probe's script identity. The two kinds never meet, whatever the
// names: what a device's scripts keep (a session its pre script got with the stored token, the
// request's headers) is never read by a script the caller wrote.
struct VarsScope {
  std::string_view name;
  bool probe = false;
};

class VarsStore {
public:
  enum class Error : std::uint8_t {
    Poisoned,  // "vars store poisoned"
    Full,      // the device's variables would exceed kVarsCapBytes serialised
  };

  // Serialised size one variable counts against its device's cap: name and compact JSON text.
  static std::size_t entry_bytes(std::string_view name, std::size_t value_bytes);

  std::expected<std::optional<nlohmann::json>, Error> get(const VarsScope& scope, const std::string& name);
  // `value_bytes` is the compact JSON text's length of `value`. On an error the store is unchanged.
  std::expected<void, Error> set(const VarsScope& scope, const std::string& name, nlohmann::json value,
                                 std::size_t value_bytes);
  std::expected<bool, Error> has(const VarsScope& scope, const std::string& name);
  std::expected<std::vector<std::string>, Error> keys(const VarsScope& scope);
  std::expected<bool, Error> erase(const VarsScope& scope, const std::string& name);

  // The scope and all its variables gone: a probe's, once the probe is over.
  void drop(const VarsScope& scope);

  // Bytes the device's variables hold, serialised.
  std::size_t scope_bytes(const VarsScope& scope);

private:
  struct Entry {
    nlohmann::json value;
    std::size_t bytes = 0;
  };
  struct Scope {
    std::map<std::string, Entry, std::less<>> vars;  // ascending byte order of the names
    std::size_t bytes = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  using Scopes = std::unordered_map<std::string, Scope, Hash, std::equal_to<>>;

  Scopes& scopes_of(const VarsScope& scope) { return scope.probe ? probe_scopes_ : device_scopes_; }
  Scope* find_locked(const VarsScope& scope);

  std::mutex mutex_;
  bool poisoned_ = false;
  Scopes device_scopes_;
  Scopes probe_scopes_;
};

std::string_view vars_error_text(VarsStore::Error error);

}  // namespace brenvo::script
