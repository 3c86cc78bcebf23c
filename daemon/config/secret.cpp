// The one rule for secret setting names.
#include "daemon/config/secret.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace brenvo::config {

bool is_secret_key(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  static constexpr std::array<std::string_view, 3> kMarks{"password", "secret", "token"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

}  // namespace brenvo::config
