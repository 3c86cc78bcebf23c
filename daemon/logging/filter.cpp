// Directive parsing and target matching of the level filter.
#include "daemon/logging/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brenvo::logging {
namespace {

// Turns filter text into a default level plus per-module directives, then answers which level
// applies to a target. Filter::parse trims and splits the text, keeps one entry per target and
// sorts the entries longest first. level_for depends on that order, because it returns the first
// entry whose path contains the target.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// The size check must come first, since std::equal reads as many characters from b as a has.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Module-path containment: "daemon::mgmt" holds "daemon::mgmt" and "daemon::mgmt::auth_login",
// not "daemon::mgmtx".
bool module_path_contains(std::string_view path, std::string_view target) {
  if (!target.starts_with(path)) return false;
  const auto rest = target.substr(path.size());
  // A path that itself ends in "::" needs no further separator: "daemon::" holds "daemon::mgmt",
  // where rest is "mgmt".
  return rest.empty() || rest.starts_with("::") || path.ends_with("::");
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"off", LevelFilter::Off},
  }};
  for (const auto& [name, level] : kNames) {
    if (equals_ignore_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto piece = trim_ascii(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Skipping empty pieces means that empty text parses successfully into a filter that lets
    // nothing pass.
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level_filter(piece);
        if (!level) return std::nullopt;
        filter.default_ = *level;
      } else {
        const auto target = trim_ascii(piece.substr(0, eq));
        // Only the first '=' splits the piece, so "a=b=info" leaves "b=info" as the level and the
        // whole parse fails.
        const auto level = parse_level_filter(trim_ascii(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          same->level = *level;
        } else {
          filter.directives_.push_back({std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Two different targets of equal length cannot both be a prefix of one target, so ties never
  // affect the result.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LevelFilter Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (module_path_contains(d.target, target)) return d.level;
  }
  return default_.value_or(LevelFilter::Off);
}

LevelFilter Filter::max_level() const {
  auto most = default_.value_or(LevelFilter::Off);
  // Lower values are more verbose, so the minimum wins: "info,db=trace" gives Trace.
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

}  // namespace brenvo::logging
