// Manifest reply parsing and signature checks of the update module.
#include "daemon/ota/manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/ota/http.hpp"

namespace brenvo::ota {

namespace {

// One error serves a body that is no object, a missing member and a member of another type.
// Numbers have to travel as strings: "version": "7" is read, while "version": 7 ends here.
std::unexpected<DaemonError> manifest_field_error(std::string_view name) {
  return fail(ErrorKind::ProtocolError,
              fmt::format("ota manifest field \"{}\" must be a JSON string (big-number red line)", name));
}

// The member as a string, or the field error: a body that is no object fails on its first field.
Result<std::string> string_field(const nlohmann::json& doc, std::string_view name) {
  if (!doc.is_object()) return manifest_field_error(name);
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return manifest_field_error(name);
  return it->get<std::string>();
}

// One parse of the endpoint's reply serves the "available" test, the reason and the manifest.
Result<nlohmann::json> parse_response(std::string_view body) {
  auto doc = json::parse_value(body);
  if (!doc) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("ota manifest response json parse: {}", doc.error().to_string()));
  }
  return std::move(*doc);
}

// Only a JSON boolean counts. A missing member, the string "true" and a body that is no object all
// end in the same ProtocolError, so an unclear reply is not taken for "no update".
Result<bool> available_of(const nlohmann::json& doc) {
  if (doc.is_object()) {
    const auto it = doc.find("available");
    if (it != doc.end() && it->is_boolean()) return it->get<bool>();
  }
  return fail(ErrorKind::ProtocolError, "ota manifest response missing boolean field \"available\"");
}

// The reason is only a notice, so a missing one or one that is not a string reads as empty text
// and does not fail the reply.
std::string reason_of(const nlohmann::json& doc) {
  if (!doc.is_object()) return {};
  const auto it = doc.find("reason");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Reads the fields in a fixed order and returns the first failure. A manifest that comes out has
// either a download_url and an empty payload, or a payload that passed check_payload. The
// signature is not looked at here; verdict_of does that.
Result<OtaManifest> manifest_of(const nlohmann::json& doc) {
  OtaManifest m;

  auto version = string_field(doc, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  const auto v = parse_version_u64(*version);
  if (!v) return fail(ErrorKind::ProtocolError, "ota manifest version is not a valid u64");
  m.version = *v;

  auto ts = string_field(doc, "ts_ns");
  if (!ts) return std::unexpected(std::move(ts.error()));
  m.ts_ns = std::move(*ts);

  auto size = string_field(doc, "size");
  if (!size) return std::unexpected(std::move(size.error()));
  // The size goes through the version parser, so it follows the same rule: decimal digits that fit
  // in 64 bits, sent as a string.
  const auto s = parse_version_u64(*size);
  if (!s) return fail(ErrorKind::ProtocolError, "ota manifest size is not a valid usize");
  m.size = *s;

  auto digest = string_field(doc, "payload_sha256");
  if (!digest) return std::unexpected(std::move(digest.error()));
  // Lower-cased before the hex test below, which accepts only 0-9 and a-f, and before
  // signed_message, which puts this text into the signed bytes. An upper-case digest would
  // otherwise fail both.
  m.payload_sha256 = text::to_ascii_lower(*digest);

  auto sig = string_field(doc, "sig_b64");
  if (!sig) return std::unexpected(std::move(sig.error()));
  m.sig_b64 = std::move(*sig);

  // Optional, unlike the fields above: when it is absent, not a string or blank, the default "exe"
  // stays. Calling find is fine here because string_field has already refused a body that is no
  // object.
  if (const auto it = doc.find("package_type"); it != doc.end() && it->is_string()) {
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    if (!t.empty()) m.package_type = std::string(t);
  }
  // A blank URL leaves download_url unset, so the package is then expected inline in payload_b64.
  if (const auto it = doc.find("download_url"); it != doc.end() && it->is_string()) {
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    if (!t.empty()) m.download_url = std::string(t);
  }

  const bool hex = m.payload_sha256.size() == 64 &&
                   m.payload_sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("ota manifest payload_sha256 must be 64 hex chars, got {}",
                            m.payload_sha256.size()));
  }

  // The URL wins: with both a URL and payload_b64 in the reply, the inline text is not read and
  // payload stays empty. Without a URL, payload_b64 is required.
  if (!m.download_url) {
    auto inline_b64 = string_field(doc, "payload_b64");
    if (!inline_b64) return std::unexpected(std::move(inline_b64.error()));
    auto decoded = text::base64_decode(*inline_b64);
    if (!decoded) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("ota manifest payload_b64 decode: {}", decoded.error().to_string()));
    }
    // Size and digest are compared on the decoded bytes, so a package that does not match what the
    // manifest declares is refused before it is stored in the manifest.
    if (auto ok = check_payload(*decoded, m.size, m.payload_sha256); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    m.payload = std::move(*decoded);
  }
  return m;
}

// An offered manifest against this gateway: not newer, for another platform, or signed by the key.
Result<ManifestCheck> verdict_of(std::uint64_t running_version, const crypto::Ed25519PublicKey& key,
                                 OtaManifest manifest) {
  // An equal version is not newer: with 5 running, offers of 5 and 4 both end here. This answer
  // and the next come before the signature check, so only ManifestUpdate tells the caller that the
  // signature matched.
  if (manifest.version <= running_version) {
    return ManifestCheck{ManifestNotNewer{manifest.version, running_version}};
  }
  if (manifest.package_type != "exe") {
    return ManifestCheck{ManifestOtherPlatform{manifest.package_type, manifest.version}};
  }
  if (auto ok = verify_manifest_signature(manifest, key); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return ManifestCheck{ManifestUpdate{std::move(manifest)}};
}

}  // namespace

// For example " host/path// " gives "host/path", and "//" gives none.
std::optional<std::string> trim_url(std::string_view url) {
  std::string_view t = text::trim(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An unset URL and one that trims to nothing give the same answer, so a caller has one case for
// "no endpoint configured".
std::optional<std::string> manifest_endpoint(const config::OtaSection& ota) {
  if (!ota.manifest_url) return std::nullopt;
  return trim_url(*ota.manifest_url);
}

// The parser's own error is dropped, and the caller names the field instead. The largest value
// accepted is 18446744073709551615; one more gives none.
std::optional<std::uint64_t> parse_version_u64(std::string_view text) {
  const auto v = text::parse_int<std::uint64_t>(text, 10);
  if (!v) return std::nullopt;
  return *v;
}

// Three steps, each with its own ConfigError: the base64 text, the length, then the key itself.
// White space around the configured text is ignored.
Result<crypto::Ed25519PublicKey> parse_signing_key(std::string_view text) {
  const auto decoded = text::base64_decode(text::trim(text));
  if (!decoded) {
    return fail(ErrorKind::ConfigError, fmt::format("ota signing_key_b64 is not valid base64: {}",
                                                    decoded.error().to_string()));
  }
  // Tested before from_bytes so that the message can give the length found; 32 bytes are 44
  // characters of padded base64.
  if (decoded->size() != crypto::Ed25519PublicKey::kSize) {
    return fail(ErrorKind::ConfigError,
                fmt::format("ota signing_key_b64 must decode to 32 bytes, got {}", decoded->size()));
  }
  auto key = crypto::Ed25519PublicKey::from_bytes(*decoded);
  if (!key) {
    return fail(ErrorKind::ConfigError,
                fmt::format("ota signing_key_b64 is not a valid Ed25519 public key: {}",
                            key.error().message()));
  }
  return std::move(*key);
}

// Answers only the "available" question and throws the parsed document away. A caller that also
// wants the manifest parses the body again, which read_manifest_reply avoids.
Result<bool> parse_manifest_response(std::string_view body) {
  const auto doc = parse_response(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return available_of(*doc);
}

// A body that does not parse gives empty text, just like a reply without a reason; the parse error
// has to come from parse_manifest_response.
std::string response_reason(std::string_view body) {
  const auto doc = json::parse_value(body);
  if (!doc) return {};
  return reason_of(*doc);
}

// Does not look at "available": the body is read as a manifest whatever that member says.
Result<OtaManifest> parse_manifest(std::string_view body) {
  const auto parsed = json::parse_value(body);
  if (!parsed) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("ota manifest json parse: {}", parsed.error().to_string()));
  }
  return manifest_of(*parsed);
}

// The domain already ends in "|", and each value follows its own length, which marks where it
// ends. Version 12 gives "brenvo-ota-v1|ver=2:12|sha256=64:", then the 64 digits and "|", 98 bytes
// in all. The signer must build the same bytes, so any change here makes existing signatures fail.
std::string signed_message(std::uint64_t version, std::string_view sha256_lower) {
  const std::string ver = std::to_string(version);
  return fmt::format("{}ver={}:{}|sha256={}:{}|", kSignatureDomain, ver.size(), ver,
                     sha256_lower.size(), sha256_lower);
}

// Expects payload_sha256 in lower case, as manifest_of leaves it. Only the version and the digest
// are signed; the package bytes are tied in through the digest. Failures here are SecurityError,
// whereas malformed fields are ProtocolError.
Result<void> verify_manifest_signature(const OtaManifest& manifest,
                                       const crypto::Ed25519PublicKey& key) {
  const auto sig = text::base64_decode(manifest.sig_b64);
  if (!sig) {
    return fail(ErrorKind::SecurityError,
                fmt::format("ota manifest sig is not valid base64: {}", sig.error().to_string()));
  }
  if (sig->size() != crypto::Ed25519PublicKey::kSignatureSize) {
    return fail(ErrorKind::SecurityError,
                fmt::format("ota manifest signature length {} != {}", sig->size(),
                            crypto::Ed25519PublicKey::kSignatureSize));
  }
  const std::string message = signed_message(manifest.version, manifest.payload_sha256);
  if (auto ok = key.verify(crypto::as_bytes(message), *sig); !ok) {
    return fail(ErrorKind::SecurityError,
                fmt::format("ota manifest signature verification failed: {}", ok.error().message()));
  }
  return {};
}

// For a body known to hold a manifest; it skips the "available" test that read_manifest_reply
// makes first.
Result<ManifestCheck> parse_and_verify_manifest(std::uint64_t running_version,
                                                const crypto::Ed25519PublicKey& key,
                                                std::string_view body) {
  auto manifest = parse_manifest(body);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return verdict_of(running_version, key, std::move(*manifest));
}

Result<ManifestReply> read_manifest_reply(std::uint64_t running_version, const crypto::Ed25519PublicKey& key,
                                          std::string_view body) {
  const auto doc = parse_response(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto available = available_of(*doc);
  if (!available) return std::unexpected(std::move(available.error()));
  // Decided before any manifest field is read, so {"available": false} is a complete reply.
  if (!*available) return ManifestReply{ManifestUnavailable{reason_of(*doc)}};
  auto manifest = manifest_of(*doc);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto verdict = verdict_of(running_version, key, std::move(*manifest));
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // Each alternative of ManifestCheck is also one of ManifestReply, so the held value moves
  // straight into the wider variant. A type added to ManifestCheck alone would no longer compile
  // here.
  return std::visit([](auto&& v) { return ManifestReply{std::move(v)}; }, std::move(*verdict));
}

namespace {
// Built outside the coroutine (g++ 12 and lambdas with captures made inside one).
auto manifest_reply_job(std::uint64_t running_version, crypto::Ed25519PublicKey key, std::string body) {
  // The lambda owns the body, because read_manifest_reply takes only a view and the text must live
  // until the pool thread is done with it.
  return [running_version, key, body = std::move(body)] { return read_manifest_reply(running_version, key, body); };
}
}  // namespace

boost::asio::awaitable<Result<ManifestReply>> checked_manifest_reply(std::uint64_t running_version,
                                                                     crypto::Ed25519PublicKey key, std::string body) {
  auto job = manifest_reply_job(running_version, key, std::move(body));
  auto joined = co_await async::spawn_blocking(std::move(job),
                                               async::JoinFailure::task(ErrorKind::ProtocolError, "ota manifest check"));
  // Two layers of failure: joined fails when the job itself could not deliver, and the Result
  // inside it carries what read_manifest_reply answered.
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(*joined);
}

}  // namespace brenvo::ota
