// The audit chain's keying and hashing: deployment key material, chain key, fingerprint and the
// entry-hash message.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "daemon/audit/audit.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::audit {
namespace {

// Fixed for every installation: a chain written under other labels does not verify.
constexpr std::string_view kChainLabel = "audit/chainkey/hkdf/v1";
constexpr std::string_view kFingerprintLabel = "audit/keyfingerprint/v1";
constexpr std::string_view kEntryLabel = "audit/entries/v1";
// The lengths are pinned so that an edit which adds or drops a character stops the build instead
// of changing the derived values.
static_assert(kChainLabel.size() == 22);
static_assert(kFingerprintLabel.size() == 23);
static_assert(kEntryLabel.size() == 16);

constexpr char kUnitSeparator = '\x1F';

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Gives nullopt for a missing value, for invalid UTF-8 and for one that is empty once trimmed, so
// a blank variable counts as unset.
std::optional<Bytes> secret_from_value(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // An even run of hex digits is taken as encoded bytes: "0a1f" becomes two bytes, while "0a1" has
  // an odd length and stays three text bytes.
  if (trimmed.size() % 2 == 0 && std::ranges::all_of(trimmed, is_hex_digit)) {
    if (auto decoded = text::hex_decode(trimmed)) return std::move(*decoded);
  }
  return Bytes(trimmed.begin(), trimmed.end());
}

std::optional<Bytes> deployment_secret() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(kSecretVar).c_str());
  if (value == nullptr) return std::nullopt;
  return secret_from_value(std::string_view(value));
}

ChainKey hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return crypto::hmac_sha256(key, message);
}

ChainKey derive_chain_key(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // HKDF with one output block: T(1) = HMAC(PRK, info || 0x01).
  crypto::Sha256Digest prk = crypto::hkdf_sha256_extract(salt, ikm);
  std::string info(kChainLabel);
  info.push_back('\x01');
  ChainKey key = crypto::hmac_sha256(prk, crypto::as_bytes(info));
  prk.fill(0);
  return key;
}

// Keyed by the material alone, without the salt. AuditLog::open stores the result on first use and
// compares it at later starts, refusing appends when it differs.
std::string ikm_fingerprint(std::span<const std::uint8_t> ikm) {
  return text::hex_encode(crypto::hmac_sha256(ikm, crypto::as_bytes(kFingerprintLabel)));
}

// Covering prev_hash ties each entry to the one before it, so changing an earlier hash breaks
// every later link. Field order and separators are part of the format: altering them invalidates
// stored hashes.
std::string entry_hash(const ChainKey& key, std::uint64_t seq, std::uint64_t ts_ns,
                       std::string_view actor, std::string_view event, std::string_view outcome,
                       std::string_view detail, std::string_view prev_hash) {
  std::string message;
  // Two 64-bit numbers take up to 20 digits each and there are seven separators: 47 bytes, within
  // the 48.
  message.reserve(kEntryLabel.size() + 48 + actor.size() + event.size() + outcome.size() +
                  detail.size() + prev_hash.size());
  message.append(kEntryLabel);
  message.push_back(kUnitSeparator);
  fmt::format_to(std::back_inserter(message), "{}{}{}{}", seq, kUnitSeparator, ts_ns,
                 kUnitSeparator);
  for (std::string_view part : {actor, event, outcome, detail}) {
    message.append(part);
    message.push_back(kUnitSeparator);
  }
  message.append(prev_hash);
  return text::hex_encode(crypto::hmac_sha256(key, crypto::as_bytes(message)));
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  return text::prefix_scalars(text, max_chars);
}

}  // namespace brenvo::audit
