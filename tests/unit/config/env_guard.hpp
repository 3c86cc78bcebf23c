// Sets or clears environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class EnvGuard {
public:
  // Clears every variable the configuration reads, so the machine's environment cannot leak in.
  EnvGuard() {
    for (const char* name : {"BRENVO_DATA_DIR", "BRENVO_OTA_ENABLED", "BRENVO_OTA_MANIFEST_URL",
                             "BRENVO_OTA_SIGNING_KEY_B64", "BRENVO_OTA_CURRENT_VERSION"}) {
      set(name, std::nullopt);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
