// Script variables: scope → name → JSON value, one store per process, kept in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/async/watch.hpp"

namespace brenvo::script {

// Whose variables a job reaches: a device's, by its id and the identity of the configuration its
// scripts run under, or those of the scripts a device probe brought with its request, by the
// probe's script identity. The kinds never meet, whatever the names: what a device's scripts keep
// (a session its pre script got with the stored token, the request's headers) is never read by a
// script the caller wrote, nor by the scripts of the device once its configuration changed.
struct VarsScope {
  std::string_view name;
  bool probe = false;
  // A device's: what made its variables (southbound::script_vars_identity: where the device is
  // reached, its scripts, the hosts they reach, its secrets and their binding). A device made anew,
  // or whose scripts, endpoint or secrets changed, starts with none.
  std::string_view identity = {};
};

class VarsStore {
public:
  enum class Error : std::uint8_t {
    Poisoned,  // "vars store poisoned"
    Full,      // the device's variables would exceed kVarsCapBytes serialised
  };

  // Device id → the identity its scripts run under in the configuration in force.
  using LiveDevices = std::unordered_map<std::string, std::string>;

  // What the store holds of devices (not of probes).
  struct Figures {
    std::size_t device_scopes = 0;
    std::size_t device_bytes = 0;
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

  // The devices of the configuration in force: every device scope that is not one of them under
  // the identity it has there is dropped, now and whenever subscribe_untold tells of one made since.
  void keep_devices(LiveDevices live);
  // Changes when a job made a device scope that the last keep_devices did not name (before the
  // first, any): a job of a configuration no longer in force, which the next keep_devices drops,
  // or one of a configuration committed since, which it keeps.
  async::WatchReceiver<std::uint64_t> subscribe_untold() const { return untold_.subscribe(); }

  // Bytes the device's variables hold, serialised.
  std::size_t scope_bytes(const VarsScope& scope);
  Figures figures();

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
  // A device's scopes by identity: one, but for a moment two while a configuration changes.
  using DeviceScopes = std::unordered_map<std::string, Scopes, Hash, std::equal_to<>>;

  Scope* find_locked(const VarsScope& scope);
  // The scope, made when missing; `made` tells whether it was.
  Scope& make_locked(const VarsScope& scope, bool& made);
  bool told_locked(const VarsScope& scope) const;

  std::mutex mutex_;
  bool poisoned_ = false;
  DeviceScopes device_scopes_;
  Scopes probe_scopes_;
  std::optional<LiveDevices> live_;
  std::uint64_t untold_count_ = 0;
  async::Watch<std::uint64_t> untold_{0};
};

std::string_view vars_error_text(VarsStore::Error error);

// The process's store, which the script workers of acquisition and probes share.
const std::shared_ptr<VarsStore>& process_vars_store();

}  // namespace brenvo::script
