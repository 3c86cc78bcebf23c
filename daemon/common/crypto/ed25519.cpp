// Ed25519 public-key checks and signature verification on libsodium.
#include <sodium.h>

#include "daemon/common/crypto/crypto.hpp"

namespace brenvo::crypto {
namespace {

// The static runs sodium_init once, even with concurrent first callers, and keeps its result, so a
// failure is reported again on each later call. A positive result means already initialised and
// counts as success.
Result<void> sodium_ready() {
  static const int rc = sodium_init();
  if (rc < 0) return fail(ErrorKind::SecurityError, "ed25519: libsodium failed to initialise");
  return {};
}

}  // namespace

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(ByteView bytes) {
  // The length must be checked first: the point check takes a bare pointer and reads 32 bytes from
  // it.
  if (bytes.size() != kSize) {
    return fail(ErrorKind::SecurityError,
                fmt::format("ed25519: public key must be {} bytes, got {}", kSize, bytes.size()));
  }
  if (auto r = sodium_ready(); !r) return std::unexpected(r.error());
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return fail(ErrorKind::SecurityError, "ed25519: public key is not a valid curve point");
  }
  Ed25519PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

Result<void> Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  // As with the key, the library gets no signature length and reads 64 bytes, so a shorter one
  // must be stopped here.
  if (signature.size() != kSignatureSize) {
    return fail(ErrorKind::SecurityError, fmt::format("ed25519: signature must be {} bytes, got {}",
                                                      kSignatureSize, signature.size()));
  }
  if (auto r = sodium_ready(); !r) return r;
  // libsodium refuses a non-canonical scalar S and a small-order R besides checking the equation.
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  bytes_.data()) != 0) {
    return fail(ErrorKind::SecurityError, "ed25519: signature verification failed");
  }
  return {};
}

}  // namespace brenvo::crypto
