// Secure random bytes from OpenSSL's generator and random version-4 UUIDs built on them.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "daemon/common/crypto/crypto.hpp"

namespace brenvo::crypto {
namespace {

// Before main, hence before any thread of ours: see init().
[[maybe_unused]] const bool kRandomLibraryInitialised = (init(), true);

}  // namespace

Result<void> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger request is filled in several rounds. An
    // empty span succeeds without a call. If a later round fails, the earlier chunks are already
    // written and the buffer must not be used.
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      char reason[256] = "unknown error";
      if (const unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
      }
      // ERR_get_error took only the oldest entry; the rest of this thread's queue is dropped so
      // that a later OpenSSL call is not blamed for it.
      ERR_clear_error();
      return fail(ErrorKind::SecurityError,
                  fmt::format("crypto: secure random source failed: {}", reason));
    }
    out = out.subspan(chunk);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto r = random_bytes(std::span<std::uint8_t>(out)); !r) return std::unexpected(r.error());
  return out;
}

Result<Uuid> Uuid::random_v4() {
  Uuid id;
  if (auto r = random_bytes(id.bytes); !r) return std::unexpected(r.error());
  // Keeps the low four random bits: 0xAB becomes 0x4B, so the third group of the text starts with
  // 4.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens, the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return s;
}

}  // namespace brenvo::crypto
