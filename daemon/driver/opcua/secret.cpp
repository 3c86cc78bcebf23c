// User-name password protection with OpenSSL: the one place of the OPC UA client that needs RSA.
#include "daemon/driver/opcua/secret.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace brenvo::driver::opcua {

namespace {

// Protects a login password the way the server's offered token policies allow. protect_password
// sorts each offered policy through protection_of, then either copies the password as it is or
// builds a length-prefixed secret and hands it to rsa_oaep_encrypt with the server's certificate.
// The digest chosen from the policy has to agree in two places, the OAEP set-up and the algorithm
// URI returned with the secret. Nothing is kept between calls.
constexpr std::string_view kOaepSha1 = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

enum class Protection { none, oaep_sha1, oaep_sha256, unsupported };

// Only the part after the last '#' is compared; a URI without one is compared whole. An empty URI
// counts as no protection, just as "None" does, while an unknown name is unsupported, so it can't
// slip into the plain case.
Protection protection_of(std::string_view policy_uri) {
  const auto hash = policy_uri.rfind('#');
  const std::string_view name = hash == std::string_view::npos ? policy_uri : policy_uri.substr(hash + 1);
  if (policy_uri.empty() || name == "None") return Protection::none;
  if (name == "Basic256" || name == "Basic256Sha256" || name == "Aes128_Sha256_RsaOaep") {
    return Protection::oaep_sha1;
  }
  if (name == "Aes256_Sha256_RsaPss") return Protection::oaep_sha256;
  return Protection::unsupported;
}

}  // namespace

Outcome<Bytes> rsa_oaep_encrypt(std::span<const std::uint8_t> certificate_der,
                                std::span<const std::uint8_t> plain, bool sha256) {
  // d2i_X509 advances the pointer it is given, so it gets this local copy.
  const unsigned char* p = certificate_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())), X509_free);
  if (!cert) return failure(0x80120000 /* BadCertificateInvalid */, "server certificate does not parse");
  // The key is borrowed from the certificate, so cert must stay alive until the last encryption.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return failure(0x80120000, "server certificate holds no RSA key");
  }
  const auto block = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  // OAEP takes twice the digest length plus 2 from each block: 2 * 20 + 2 = 42 for SHA-1, 2 * 32 +
  // 2 = 66 for SHA-256. A 2048-bit key has 256-byte blocks and so carries 214 or 190 bytes in
  // each.
  const std::size_t overhead = sha256 ? 66 : 42;
  // Without this check the unsigned subtraction below could wrap, or give a room of 0 with which
  // the loop would never advance.
  if (block <= overhead) return failure(0x80120000, "server key too small");
  const std::size_t room = block - overhead;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), sha256 ? EVP_sha256() : EVP_sha1()) <= 0) {
    return failure(status::BadUnexpectedError, "RSA-OAEP set-up failed");
  }
  Bytes out;
  // With a room of 214, 300 bytes go out as 214 and 86, giving two blocks and 512 bytes. Empty
  // input gives empty output.
  for (std::size_t at = 0; at < plain.size(); at += room) {
    const std::size_t n = std::min(room, plain.size() - at);
    // In and out parameter: the space available before the call, the bytes produced after it.
    std::size_t written = block;
    const std::size_t start = out.size();
    out.resize(start + block);
    if (EVP_PKEY_encrypt(ctx.get(), out.data() + start, &written, plain.data() + at, n) <= 0) {
      return failure(status::BadUnexpectedError, "RSA-OAEP encryption failed");
    }
    out.resize(start + written);
  }
  return out;
}

Outcome<ProtectedSecret> protect_password(std::span<const UserTokenPolicy* const> offered,
                                          std::string_view password,
                                          std::span<const std::uint8_t> server_nonce,
                                          std::span<const std::uint8_t> certificate_der) {
  const UserTokenPolicy* encrypted = nullptr;
  const UserTokenPolicy* plain = nullptr;
  for (const UserTokenPolicy* p : offered) {
    const Protection how = protection_of(p->security_policy_uri);
    if (how == Protection::none && plain == nullptr) plain = p;
    if ((how == Protection::oaep_sha1 || how == Protection::oaep_sha256) && encrypted == nullptr) {
      encrypted = p;
    }
  }
  if (encrypted == nullptr) {
    if (plain == nullptr) {
      return failure(status::BadSecurityPolicyRejected,
                     "no user-name token policy this client can protect a password for");
    }
    // The empty algorithm tells the caller that the bytes are the bare password; nonce and
    // certificate play no part here.
    return ProtectedSecret{plain->policy_id, Bytes(password.begin(), password.end()), {}};
  }
  // Length of password and nonce, then both: the server checks its own nonce after decrypting.
  Bytes secret;
  Writer w(secret);
  // The count leaves out its own four bytes: a password of 8 and a nonce of 32 give 40, in a
  // secret of 44 bytes.
  w.u32(static_cast<std::uint32_t>(password.size() + server_nonce.size()));
  secret.insert(secret.end(), password.begin(), password.end());
  secret.insert(secret.end(), server_nonce.begin(), server_nonce.end());
  const bool sha256 = protection_of(encrypted->security_policy_uri) == Protection::oaep_sha256;
  auto sealed = rsa_oaep_encrypt(certificate_der, secret, sha256);
  std::fill(secret.begin(), secret.end(), 0);
  if (!sealed) return std::unexpected(sealed.error());
  return ProtectedSecret{encrypted->policy_id, std::move(*sealed),
                         std::string(sha256 ? kOaepSha256 : kOaepSha1)};
}

}  // namespace brenvo::driver::opcua
