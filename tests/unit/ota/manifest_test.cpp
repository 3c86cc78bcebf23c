// Manifest replies, the signed message and the update verdict.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "daemon/common/text/ascii.hpp"

#include "daemon/common/text/encoding.hpp"
#include "daemon/ota/manifest.hpp"
#include "tests/unit/ota/signer.hpp"

namespace brenvo::ota {
namespace {

// Checks how an update manifest gets from reply text to a verdict: first the endpoint, version and
// key helpers, then the availability reply, then the parsed manifest, and last the verdict for a
// given running version. The manifest tests start from a valid signed manifest and alter it, so an
// expected error points at the alteration. They share one signer, built on first use, which is why
// signatures made by the manifest helper verify under the public key the tests pass in.
const test::OtaSigner& signer() {
  static const test::OtaSigner s;
  return s;
}

std::string sha_hex(const std::string& bytes) { return text::hex_encode(crypto::sha256(bytes)); }

// A valid inline manifest of `payload` at `version`, signed with the test key.
nlohmann::json inline_manifest(std::uint64_t version, const std::string& payload) {
  const std::string digest = sha_hex(payload);
  // Numbers travel as strings because the parser refuses JSON numbers. A ts_ns of
  // 1700000000000000000 lies above 2^53, so a reader that keeps numbers as doubles could round it.
  // The signature covers the version and the digest text, not the payload bytes themselves.
  return {{"available", true},
          {"version", std::to_string(version)},
          {"ts_ns", "1700000000000000000"},
          {"size", std::to_string(payload.size())},
          {"payload_sha256", digest},
          {"sig_b64", signer().sign_manifest(version, digest)},
          {"payload_b64", text::base64_encode(payload)}};
}

TEST(OtaManifestTest, EndpointVersionAndKeyRules) {
  config::OtaSection ota;
  EXPECT_EQ(manifest_endpoint(ota), std::nullopt);
  ota.manifest_url = "  http://h/m///  ";
  EXPECT_EQ(manifest_endpoint(ota), "http://h/m");
  // Trimming leaves "//" and dropping the trailing slashes leaves nothing, which counts as no
  // endpoint.
  ota.manifest_url = " // ";
  EXPECT_EQ(manifest_endpoint(ota), std::nullopt);

  EXPECT_EQ(parse_version_u64("+007"), 7u);
  EXPECT_EQ(parse_version_u64("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is 2^64, one past the largest u64, and must fail instead of wrapping to
  // 0. Blanks are not trimmed here, unlike in the endpoint and the key.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "18446744073709551616", "1a"}) {
    EXPECT_EQ(parse_version_u64(bad), std::nullopt) << bad;
  }

  EXPECT_TRUE(parse_signing_key("  " + signer().public_b64() + "\n").has_value());
  // Four base64 characters without padding decode to three bytes, so this input passes the decoder
  // and stops at the length check.
  EXPECT_EQ(parse_signing_key("AAAA").error(),
            DaemonError::config("ota signing_key_b64 must decode to 32 bytes, got 3"));
  EXPECT_TRUE(parse_signing_key("@@@@").error().message().starts_with(
      "ota signing_key_b64 is not valid base64: "));
  // The identity point has small order: no signature under it proves anything.
  std::string identity(32, '\0');
  // Ed25519 stores a point as its y coordinate in little-endian order, so a 1 followed by 31 zero
  // bytes is y = 1. The 32 bytes pass the length check, which leaves the refusal to the point
  // check.
  identity[0] = 1;
  EXPECT_TRUE(parse_signing_key(text::base64_encode(identity)).error().message().starts_with(
      "ota signing_key_b64 is not a valid Ed25519 public key: "));
}

TEST(OtaManifestTest, ResponseAvailableAndReason) {
  // A reply without an update is a successful result holding false, not an error.
  EXPECT_EQ(parse_manifest_response(R"({"available":false,"reason":"up to date"})"), false);
  EXPECT_EQ(response_reason(R"({"available":false,"reason":"up to date"})"), "up to date");
  // A reason of another type, or a body that does not parse, gives an empty text instead of an
  // error, so callers can log it without a second failure path.
  EXPECT_EQ(response_reason(R"({"available":false,"reason":7})"), "");
  EXPECT_EQ(response_reason("nope"), "");
  const DaemonError missing =
      DaemonError::protocol("ota manifest response missing boolean field \"available\"");
  // A string "true", an absent field and a body that is not an object share one error; there is no
  // coercion to boolean.
  for (const char* body : {R"({"available":"true"})", "{}", "[true]"}) {
    EXPECT_EQ(parse_manifest_response(body).error(), missing) << body;
  }
  EXPECT_TRUE(parse_manifest_response("{").error().message().starts_with(
      "ota manifest response json parse: "));
}

TEST(OtaManifestTest, MalformedManifestsFailWithTheirOwnError) {
  const auto field = [](const char* name) {
    return DaemonError::protocol(fmt::format(
        "ota manifest field \"{}\" must be a JSON string (big-number red line)", name));
  };
  struct Case {
    std::function<void(nlohmann::json&)> change;
    DaemonError error;
  };
  // parse_manifest does not check the signature, so the edits need no new one. The "abd" payload
  // keeps the declared size of 3 and therefore gets past the size check to the digest check.
  // Ending 63 letters with "g" gives the right length but a non-hex character, hence the message
  // "got 64". A blank download_url counts as absent, so payload_b64 is still demanded.
  const std::vector<Case> cases = {
      {[](auto& m) { m["version"] = 5; }, field("version")},
      {[](auto& m) { m.erase("ts_ns"); }, field("ts_ns")},
      {[](auto& m) { m["size"] = 3; }, field("size")},
      {[](auto& m) { m["payload_sha256"] = nullptr; }, field("payload_sha256")},
      {[](auto& m) { m.erase("sig_b64"); }, field("sig_b64")},
      {[](auto& m) { m.erase("payload_b64"); }, field("payload_b64")},
      {[](auto& m) { m.erase("payload_b64"); m["download_url"] = "  "; }, field("payload_b64")},
      {[](auto& m) { m["version"] = "-1"; }, DaemonError::protocol("ota manifest version is not a valid u64")},
      {[](auto& m) { m["version"] = "18446744073709551616"; }, DaemonError::protocol("ota manifest version is not a valid u64")},
      {[](auto& m) { m["size"] = ""; }, DaemonError::protocol("ota manifest size is not a valid usize")},
      {[](auto& m) { m["payload_sha256"] = std::string(63, 'a'); },
       DaemonError::protocol("ota manifest payload_sha256 must be 64 hex chars, got 63")},
      {[](auto& m) { m["payload_sha256"] = std::string(63, 'a') + "g"; },
       DaemonError::protocol("ota manifest payload_sha256 must be 64 hex chars, got 64")},
      {[](auto& m) { m["size"] = "2"; },
       DaemonError::security("ota payload size mismatch: declared 2, actual 3")},
      {[](auto& m) { m["payload_b64"] = text::base64_encode(std::string("abd")); },
       DaemonError::security(fmt::format("ota payload sha256 mismatch: declared {}, actual {}",
                                         sha_hex("abc"), sha_hex("abd")))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh manifest for each case keeps one edit from leaking into the next.
    nlohmann::json m = inline_manifest(9, "abc");
    cases[i].change(m);
    const auto got = parse_manifest(m.dump());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), cases[i].error);
  }
  // An array has no fields, so the error names version, the first one looked up.
  EXPECT_EQ(parse_manifest("[1]").error(), field("version"));
  EXPECT_TRUE(parse_manifest("{").error().message().starts_with("ota manifest json parse: "));
  nlohmann::json bad_b64 = inline_manifest(9, "abc");
  // "YWJj" is already the complete encoding of "abc"; the extra "=" makes five characters, which
  // is not valid base64.
  bad_b64["payload_b64"] = "YWJj=";
  EXPECT_TRUE(parse_manifest(bad_b64.dump()).error().message().starts_with(
      "ota manifest payload_b64 decode: "));
}

TEST(OtaManifestTest, ParsesFieldsAndDefaults) {
  nlohmann::json m = inline_manifest(42, "abc");
  // The signature was made for the number 42, so the check further down passes only if the message
  // is rebuilt from the parsed version and not from the text "+42".
  m["version"] = "+42";
  m["payload_sha256"] = text::to_ascii_upper(m["payload_sha256"].get<std::string>());
  m["package_type"] = "   ";
  const auto got = parse_manifest(m.dump());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->version, 42u);
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(got->payload_sha256, sha_hex("abc"));
  EXPECT_EQ(got->package_type, "exe");
  EXPECT_EQ(got->payload, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(got->download_url, std::nullopt);
  // An upper-case digest is signed over its lower-case form.
  EXPECT_TRUE(verify_manifest_signature(*got, signer().public_key()).has_value());

  nlohmann::json remote = inline_manifest(3, "abc");
  // With a download_url in place of inline bytes, the payload stays empty and the declared size of
  // 3 is not held against it.
  remote.erase("payload_b64");
  remote["download_url"] = " pkg.exe ";
  const auto r = parse_manifest(remote.dump());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->download_url, "pkg.exe");
  EXPECT_TRUE(r->payload.empty());
  // Each value is preceded by its length, "42" and "ab" both being 2 characters, so the boundary
  // between fields is part of what gets signed.
  EXPECT_EQ(signed_message(42, "ab"), "brenvo-ota-v1|ver=2:42|sha256=2:ab|");
}

TEST(OtaManifestTest, VerdictAndSignatureChecks) {
  const auto key = signer().public_key();
  {
    // The offered version equals the running one, and the verdict comes back despite the unusable
    // signature: the version is compared before the signature is looked at.
    nlohmann::json m = inline_manifest(5, "abc");
    m["sig_b64"] = "garbage";
    const auto got = parse_and_verify_manifest(5, key, m.dump());
    ASSERT_TRUE(got.has_value());
    const auto& nn = std::get<ManifestNotNewer>(*got);
    EXPECT_EQ(nn.offered, 5u);
    EXPECT_EQ(nn.running, 5u);
  }
  {
    nlohmann::json m = inline_manifest(6, "abc");
    // The package type is matched with its case, so "EXE" is not "exe". This verdict, too, comes
    // before the signature check, and it reports the type as it was written.
    m["package_type"] = "EXE";
    m["sig_b64"] = "garbage";
    const auto got = parse_and_verify_manifest(5, key, m.dump());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<ManifestOtherPlatform>(*got).package_type, "EXE");
  }
  {
    const auto got = parse_and_verify_manifest(5, key, inline_manifest(6, "abc").dump());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::get<ManifestUpdate>(*got).manifest.version, 6u);
  }
  const DaemonError failed = DaemonError::security(
      "ota manifest signature verification failed: ed25519: signature verification failed");
  const std::string digest = sha_hex("abc");
  // These signatures are well formed but belong to another message or key, so they share one
  // error. The substr(14) cuts off "brenvo-ota-v1|", showing that a signature made under another
  // label does not count for a manifest.
  const std::vector<std::string> wrong_sigs = {
      signer().sign_manifest(7, digest),                // another version
      signer().sign_manifest(6, sha_hex("abd")),        // another digest
      signer().sign_b64("other-label-v1" + signed_message(6, digest).substr(14)),
      test::OtaSigner().sign_manifest(6, digest),       // another key
  };
  for (const std::string& sig : wrong_sigs) {
    nlohmann::json m = inline_manifest(6, "abc");
    m["sig_b64"] = sig;
    EXPECT_EQ(parse_and_verify_manifest(5, key, m.dump()).error(), failed);
  }
  nlohmann::json short_sig = inline_manifest(6, "abc");
  // 63 bytes decode properly, so the length check has to answer before verification starts.
  short_sig["sig_b64"] = text::base64_encode(std::string(63, 'x'));
  EXPECT_EQ(parse_and_verify_manifest(5, key, short_sig.dump()).error(),
            DaemonError::security("ota manifest signature length 63 != 64"));
  short_sig["sig_b64"] = "not base64";
  EXPECT_TRUE(parse_and_verify_manifest(5, key, short_sig.dump()).error().message().starts_with(
      "ota manifest sig is not valid base64: "));
}

}  // namespace
}  // namespace brenvo::ota
