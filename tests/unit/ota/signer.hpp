// A fresh Ed25519 key pair per test run, made with OpenSSL, and manifests signed with it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/ota/manifest.hpp"

namespace brenvo::test {

// The key pair lives in key_ alone, so signatures match only the public key handed out by the same
// object.
class OtaSigner {
public:
  // A failed keygen returns null, for which unique_ptr does not call the deleter, so the check in
  // the body can throw without freeing anything.
  OtaSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("ed25519 keygen failed");
  }
  std::string public_b64() const {
    std::vector<std::uint8_t> pub(32);
    // OpenSSL reads len as the buffer's capacity and writes back the size used; a raw Ed25519
    // public key is 32 bytes.
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1) throw std::runtime_error("raw key");
    return text::base64_encode(pub);
  }
  crypto::Ed25519PublicKey public_key() const { return ota::parse_signing_key(public_b64()).value(); }
  std::string sign_b64(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    // Ed25519 hashes inside the algorithm, so the digest type stays null and the message must go
    // through the one-shot EVP_DigestSign.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("ed25519 sign failed");
    }
    return text::base64_encode(sig);
  }
  std::string sign_manifest(std::uint64_t version, const std::string& sha256_lower) const {
    return sign_b64(ota::signed_message(version, sha256_lower));
  }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace brenvo::test
