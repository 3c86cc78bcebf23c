// The daemon's only door to cryptographic libraries: hashing, MACs, key derivation, randomness,
// UUIDs, Ed25519 verification and Argon2 password hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Text is hashed and keyed as its bytes; this views a string without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sets the crypto library up once: the library, its default context and the algorithms this
// facade fetches. Cheap and idempotent after the first call. Its exit-time cleanup, registered by
// that set-up, must run after every thread that used the library has ended and freed its
// per-thread state (else that state leaks), so this runs while the process starts, before any
// thread of ours exists: the threads of the blocking pool and the script workers, which end during
// exit, are then always gone before the cleanup runs. Done lazily on a pool thread instead, the
// set-up leaves per-thread state behind that the cleanup no longer frees.
void init();

// Hashing and MACs cannot fail for valid inputs; an allocation failure inside the library throws
// std::bad_alloc like any other allocation.
Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

// Incremental SHA-256 for data that arrives in parts. finish() returns the digest and starts over.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view data) { return update(as_bytes(data)); }
  Sha256Digest finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256 (RFC 2104); a key longer than 64 bytes is first hashed, as HMAC prescribes.
Sha256Digest hmac_sha256(ByteView key, ByteView message);
inline Sha256Digest hmac_sha256(ByteView key, std::string_view message) {
  return hmac_sha256(key, as_bytes(message));
}

// HMAC-SHA256 under one key for many messages: the key's padded blocks are hashed once, so a
// message costs only its own blocks. Used by one thread at a time.
class HmacSha256Key {
public:
  explicit HmacSha256Key(ByteView key);
  ~HmacSha256Key();
  HmacSha256Key(HmacSha256Key&&) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&&) noexcept;

  Sha256Digest mac(ByteView message);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HKDF-SHA256 (RFC 5869). An empty salt stands for 32 zero bytes. The output is at most
// 255 * 32 = 8160 bytes; a longer request is a SecurityError.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
Result<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);
Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// Fills `out` from the operating system's secure random source. A failure is reported, never
// papered over: callers that need secrets must not continue with predictable bytes.
Result<void> random_bytes(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

// Equality of two byte strings in time that depends only on their lengths. Strings of different
// lengths are unequal; lengths are not treated as secret.
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

// A random (version 4, RFC 4122 variant) UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Result<Uuid> random_v4();
  // Lower-case hyphenated form, 8-4-4-4-12 hexadecimal digits.
  std::string to_string() const;
};

// An Ed25519 public key that has passed the point check: a canonical encoding of a point of the
// prime-order subgroup. Small-order keys are refused, because a signature under them proves
// nothing.
class Ed25519PublicKey {
public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // SecurityError "ed25519: public key must be 32 bytes, got {}" or
  // "ed25519: public key is not a valid curve point".
  static Result<Ed25519PublicKey> from_bytes(ByteView bytes);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  // Standard RFC 8032 verification with a canonical signature scalar. SecurityError
  // "ed25519: signature must be 64 bytes, got {}" or "ed25519: signature verification failed".
  Result<void> verify(ByteView message, ByteView signature) const;

private:
  Ed25519PublicKey() = default;  // only from_bytes makes keys, so every key has been checked
  std::array<std::uint8_t, kSize> bytes_{};
};

// Argon2 parameters. The defaults are the account hashes' shape: Argon2id version 19, 19456 KiB,
// 2 passes, 1 lane, 16-byte salt, 32-byte hash.
struct Argon2Params {
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
  std::size_t salt_len = 16;
  std::size_t hash_len = 32;
};

// Argon2id PHC string ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") with a fresh random salt.
// SecurityError from the random source, or "argon2: {}" when hashing fails.
Result<std::string> argon2id_hash(std::string_view password, const Argon2Params& params = {});

// Checks a password against an Argon2 PHC string of the variant, version (19, or 16) and
// parameters the string names (argon2id, argon2i, argon2d), comparing in constant time. Fails
// closed: a string that does not parse, names another algorithm or does not match gives false.
bool argon2_verify(std::string_view password, std::string_view phc);

// Whether a text has the shape of a PHC string: "$" id, then optionally "$v=" decimal version,
// "$" name=value parameters separated by ",", "$" salt and "$" hash (Base64 without padding).
// Says nothing about the algorithm; argon2_verify decides whether it can check it.
bool is_phc_string(std::string_view text);

}  // namespace brenvo::crypto
