// The one rule for secret setting names. Runs for every custom key of every northbound payload, so
// it compares in place instead of building a lower-cased copy.
#include "daemon/config/secret.hpp"

#include <algorithm>
#include <array>

namespace brenvo::config {

namespace {

char fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// `mark` is lower case.
bool contains_folded(std::string_view name, std::string_view mark) {
  return std::search(name.begin(), name.end(), mark.begin(), mark.end(),
                     [](char a, char b) { return fold(a) == b; }) != name.end();
}

}  // namespace

bool is_secret_key(std::string_view name) {
  // "passwd" and "pwd" cover the short spellings of a password; "private_key" and "api_key" /
  // "apikey" the credentials a device or broker takes instead of one.
  static constexpr std::array<std::string_view, 10> kMarks{
      "password", "secret", "token", "header", "authorization", "passwd", "pwd", "private_key", "api_key",
      "apikey"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return contains_folded(name, mark); });
}

}  // namespace brenvo::config
