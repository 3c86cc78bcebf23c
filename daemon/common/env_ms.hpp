// A period the environment sets for a test seam (BRENVO_*_MS): whole milliseconds, no less than
// `least`; none when unset or not such a number, so the daemon keeps its own period.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>

namespace brenvo {

inline std::optional<std::chrono::milliseconds> env_ms(const char* name, long long least = 1) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(raw, &end, 10);
  if (end == raw || *end != '\0' || ms < least) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace brenvo
