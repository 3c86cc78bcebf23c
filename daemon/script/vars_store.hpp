// Script variables: device id → name → JSON value, one store per process, kept in memory only.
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

class VarsStore {
public:
  enum class Error : std::uint8_t {
    Poisoned,  // "vars store poisoned"
    Full,      // the device's variables would exceed kVarsCapBytes serialised
  };

  // Serialised size one variable counts against its device's cap: name and compact JSON text.
  static std::size_t entry_bytes(std::string_view name, std::size_t value_bytes);

  std::expected<std::optional<nlohmann::json>, Error> get(std::string_view scope, const std::string& name);
  // `value_bytes` is the compact JSON text's length of `value`. On an error the store is unchanged.
  std::expected<void, Error> set(std::string_view scope, const std::string& name, nlohmann::json value,
                                 std::size_t value_bytes);
  std::expected<bool, Error> has(std::string_view scope, const std::string& name);
  std::expected<std::vector<std::string>, Error> keys(std::string_view scope);
  std::expected<bool, Error> erase(std::string_view scope, const std::string& name);

  // Bytes the device's variables hold, serialised.
  std::size_t scope_bytes(std::string_view scope);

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

  Scope* find_locked(std::string_view scope);

  std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, Scope, Hash, std::equal_to<>> scopes_;
};

std::string_view vars_error_text(VarsStore::Error error);

}  // namespace brenvo::script
