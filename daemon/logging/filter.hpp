// The level filter: comma-separated directives, each a level for every target or for the targets
// under one module path; the most specific matching directive decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/logging/logging.hpp"

namespace brenvo::logging {

// "trace", "debug", "info", "warn", "error", "off" in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

class Filter {
public:
  // Nothing passes.
  Filter() = default;

  // nullopt when a directive does not parse. Blanks around directives are ignored, and so are
  // empty directives (a trailing comma). Among directives for the same target the last one counts.
  static std::optional<Filter> parse(std::string_view text);

  // The threshold for a target: the directive with the longest module path that contains the
  // target, else the bare level, else Off.
  LevelFilter level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return static_cast<int>(level) >= static_cast<int>(level_for(target));
  }
  // The most verbose threshold of any directive (Off when there is none).
  LevelFilter max_level() const;

private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  std::vector<Directive> directives_;  // longest target first
  std::optional<LevelFilter> default_;
};

}  // namespace brenvo::logging
