// Argon2 password hashes in PHC string form on libargon2, and the PHC shape check.
#include <argon2.h>
#include <openssl/crypto.h>

#include <cstring>
#include <optional>

#include "daemon/common/crypto/crypto.hpp"

namespace brenvo::crypto {
namespace {

// Any other prefix, upper-case spellings included, gives nullopt, which argon2_verify turns into
// false without calling the library.
std::optional<argon2_type> variant_of(std::string_view phc) {
  // The closing "$" keeps "$argon2i" from matching argon2id strings.
  if (phc.starts_with("$argon2id$")) return Argon2_id;
  if (phc.starts_with("$argon2i$")) return Argon2_i;
  if (phc.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

// An empty string fails here, unlike with plain std::all_of, so a segment tested this way needs at
// least one character: both "$" and "$a$$" are refused by is_phc_string.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '/' || c == '+';
}

// Takes one name=value item per round, splitting at its first "=". "m=1," fails because the
// trailing comma leaves an empty item without "=", and "a=b=c" fails because value_char does not
// admit "=".
bool valid_params(std::string_view seg) {
  while (true) {
    const auto comma = seg.find(',');
    const std::string_view item = seg.substr(0, comma);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = item.substr(0, eq);
    if (name.size() > 32 || !all_of(name, id_char) || !all_of(item.substr(eq + 1), value_char)) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    seg.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<std::string> argon2id_hash(std::string_view password, const Argon2Params& p) {
  auto salt = random_bytes(p.salt_len);
  if (!salt) return std::unexpected(salt.error());
  // The computed length includes the terminating NUL. Both library calls take passes before
  // memory, the reverse of the field order in Argon2Params.
  std::string encoded(
      argon2_encodedlen(p.passes, p.memory_kib, p.lanes, static_cast<std::uint32_t>(p.salt_len),
                        static_cast<std::uint32_t>(p.hash_len), Argon2_id),
      '\0');
  const int rc =
      argon2id_hash_encoded(p.passes, p.memory_kib, p.lanes, password.data(), password.size(),
                            salt->data(), salt->size(), p.hash_len, encoded.data(), encoded.size());
  OPENSSL_cleanse(salt->data(), salt->size());
  if (rc != ARGON2_OK) {
    return fail(ErrorKind::SecurityError, fmt::format("argon2: {}", argon2_error_message(rc)));
  }
  // Cuts the terminating NUL off the string; left in, it would make argon2_verify refuse the hash.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool argon2_verify(std::string_view password, std::string_view phc) {
  const auto type = variant_of(phc);
  // An embedded NUL would end the C string early, and the library would then judge only the part
  // before it.
  if (!type || phc.find('\0') != std::string_view::npos) return false;
  const std::string encoded(phc);  // libargon2 reads a NUL-terminated string
  return ::argon2_verify(encoded.c_str(), password.data(), password.size(), *type) == ARGON2_OK;
}

bool is_phc_string(std::string_view text) {
  if (!text.starts_with('$')) return false;
  text.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto next = text.find('$', pos);
    // When no "$" is left, the count is npos and the rest of the text is taken. At least one part
    // is pushed even for empty text, so parts[0] exists.
    parts.push_back(text.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  // i moves past each segment that is present and accepted.
  // "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA" splits into five parts and i ends at 5.
  std::size_t i = 0;
  if (parts[i].size() > 32 || !all_of(parts[i], id_char)) return false;
  ++i;
  if (i < parts.size() && parts[i].starts_with("v=")) {
    if (!all_of(parts[i].substr(2), digit)) return false;
    ++i;
  }
  // The "=" tells parameters from a salt, since value_char excludes it. A part starting with "v="
  // right after the id has already been taken as the version, so "v=1,m=2" there fails on its
  // comma.
  if (i < parts.size() && parts[i].find('=') != std::string_view::npos) {
    if (!valid_params(parts[i])) return false;
    ++i;
  }
  if (i < parts.size()) {
    if (!all_of(parts[i], value_char)) return false;  // salt
    ++i;
  }
  if (i < parts.size()) {
    if (!all_of(parts[i], b64_char)) return false;  // hash
    ++i;
  }
  // A part left over, as "x" in "$a$s$h$x", makes the text invalid.
  return i == parts.size();
}

}  // namespace brenvo::crypto
