// Sealing of telemetry values: the key schedule, the per-row nonce and associated data, the
// keystream and tag, and the 72-character `value_enc` text with its checked decryption.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/error.hpp"

namespace brenvo::telemetry_store {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
using Tag = std::array<std::uint8_t, 16>;
using Ciphertext = std::array<std::uint8_t, 8>;

// Fixed for every installation: changing either makes every stored value undecryptable.
inline constexpr std::string_view kCipherLabel = "brenvo.telemetry.enc.v1";
inline constexpr std::string_view kMacLabel = "brenvo.telemetry.mac.v1";
static_assert(kCipherLabel.size() == 23 && kMacLabel.size() == 23);

inline constexpr std::size_t kValueEncChars = 72;

// Error texts of decrypt_value.
inline constexpr std::string_view kAuthFailedText =
    "telemetry value failed authentication (wrong key or tampered data)";
inline constexpr std::string_view kNonceMismatchText =
    "telemetry value nonce mismatch (row metadata altered)";

struct TelemetryKeys {
  Key32 cipher_key{};
  Key32 mac_key{};
};

// HKDF-SHA256 with salt = key material, IKM = gateway id || 0x00 || key material, one 32-byte
// block per label.
TelemetryKeys derive_keys(crypto::ByteView key_material, std::string_view gateway_id);
Key32 derive_subkey(const Key32& prk, std::string_view label);

Nonce derive_nonce(crypto::ByteView gateway_id, std::int64_t seq, std::string_view device_id,
                   std::string_view point_key, std::int64_t ts_ns);
std::vector<std::uint8_t> row_aad(std::int64_t seq, std::int64_t ts_ns, std::string_view device_id,
                                  std::string_view point_key);
Key32 keystream(const Key32& cipher_key, const Nonce& nonce);
Tag value_tag(const Key32& mac_key, const Nonce& nonce, crypto::ByteView aad,
              const Ciphertext& ciphertext);

// Seals values under one pair of keys, with each key's HMAC state prepared once: the writer
// seals every row it stores. One thread at a time.
class Sealer {
public:
  Sealer(const TelemetryKeys& keys, std::string gateway_id);

  // The row's value sealed as 72 lowercase hex characters: nonce, ciphertext, tag. The view is
  // valid until the next call.
  std::string_view seal(std::int64_t seq, std::string_view device_id, std::string_view point_key,
                        std::int64_t ts_ns, double value);

private:
  crypto::HmacSha256Key cipher_;
  crypto::HmacSha256Key mac_;
  std::string gateway_id_;
  std::vector<std::uint8_t> message_;  // reused: the tag's input
  std::array<char, kValueEncChars> text_{};
};

// As Sealer::seal, for one value.
std::string seal_value(const TelemetryKeys& keys, std::string_view gateway_id, std::int64_t seq,
                       std::string_view device_id, std::string_view point_key, std::int64_t ts_ns,
                       double value);

// Checks and opens one stored value. The tag is checked before the nonce, so altered row fields
// read as an authentication failure. Errors are StorageError with the texts above or the hex and
// length texts.
Result<double> decrypt_value(const TelemetryKeys& keys, std::string_view gateway_id, std::int64_t seq,
                             std::string_view device_id, std::string_view point_key,
                             std::int64_t ts_ns, std::string_view value_enc);

}  // namespace brenvo::telemetry_store
