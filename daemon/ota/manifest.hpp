// The update manifest: where it is asked for, how its reply reads, and the Ed25519 signature that
// binds a package's version to its SHA-256 digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::ota {

// Opens every signed message; the signing side uses the same 14 bytes.
inline constexpr std::string_view kSignatureDomain = "brenvo-ota-v1|";
static_assert(kSignatureDomain.size() == 14);

struct OtaManifest {
  std::string ts_ns;
  std::string payload_sha256;  // lower-case hex, 64 characters
  std::vector<std::uint8_t> payload;
  std::string sig_b64;
  std::string package_type = "exe";
  std::optional<std::string> download_url;
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  bool operator==(const OtaManifest&) const = default;
};

struct ManifestUpdate {
  OtaManifest manifest;
};
struct ManifestNotNewer {
  std::uint64_t offered = 0;
  std::uint64_t running = 0;
};
struct ManifestOtherPlatform {
  std::string package_type;
  std::uint64_t offered = 0;
};
using ManifestCheck = std::variant<ManifestUpdate, ManifestNotNewer, ManifestOtherPlatform>;
// "available" false, with the server's reason (possibly empty).
struct ManifestUnavailable {
  std::string reason;
};
// The endpoint's whole reply: nothing available, or the verdict on what it offers.
using ManifestReply = std::variant<ManifestUnavailable, ManifestUpdate, ManifestNotNewer, ManifestOtherPlatform>;

// White space trimmed, then every trailing "/"; none when nothing is left.
std::optional<std::string> trim_url(std::string_view url);
std::optional<std::string> manifest_endpoint(const config::OtaSection& ota);

// An optional "+" and one or more ASCII digits that fit in 64 bits; nothing else.
std::optional<std::uint64_t> parse_version_u64(std::string_view text);

Result<crypto::Ed25519PublicKey> parse_signing_key(std::string_view text);

Result<bool> parse_manifest_response(std::string_view body);
std::string response_reason(std::string_view body);
Result<OtaManifest> parse_manifest(std::string_view body);

// The exact bytes the signature covers.
std::string signed_message(std::uint64_t version, std::string_view sha256_lower);
Result<void> verify_manifest_signature(const OtaManifest& manifest,
                                       const crypto::Ed25519PublicKey& key);
Result<ManifestCheck> parse_and_verify_manifest(std::uint64_t running_version,
                                                const crypto::Ed25519PublicKey& key,
                                                std::string_view body);
// The reply read once: parse_manifest_response's failure, response_reason when nothing is
// available, else what parse_and_verify_manifest answers.
Result<ManifestReply> read_manifest_reply(std::uint64_t running_version, const crypto::Ed25519PublicKey& key,
                                          std::string_view body);
// read_manifest_reply on the blocking pool: a reply of up to 64 MiB, an inline package in it, must
// not hold an io thread while it is parsed, decoded, hashed and its signature checked.
boost::asio::awaitable<Result<ManifestReply>> checked_manifest_reply(std::uint64_t running_version,
                                                                     crypto::Ed25519PublicKey key, std::string body);

}  // namespace brenvo::ota
