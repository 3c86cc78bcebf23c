// SHA-256, HMAC-SHA256 and HKDF-SHA256 on OpenSSL, plus the constant-time comparison.
//
// SHA-256 itself runs on OpenSSL's low-level functions, which OpenSSL 3 marks deprecated: they
// call the same accelerated block function as the EVP interface, without the provider dispatch
// and the context allocations that cost more than the hashing of a short message. The history
// seals every row it stores with three of them, and a read opens every row with three more.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>

#include "daemon/common/crypto/crypto.hpp"

namespace brenvo::crypto {

namespace {

// With fixed, valid algorithms OpenSSL only fails when it cannot allocate.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

// The low-level SHA-256 calls (see the top of the file), in one place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void sha_init(SHA256_CTX& c) { check(SHA256_Init(&c)); }
void sha_update(SHA256_CTX& c, ByteView data) { check(SHA256_Update(&c, data.data(), data.size())); }
void sha_final(SHA256_CTX& c, Sha256Digest& out) { check(SHA256_Final(out.data(), &c)); }
#pragma GCC diagnostic pop

const EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::bad_alloc();
  return mac;
}

// One HMAC context per thread with its digest set once; each call only installs its key.
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  MacCtx() {
    ctx = EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmac_mac()));
    if (ctx == nullptr) throw std::bad_alloc();
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    check(EVP_MAC_CTX_set_params(ctx, params));
  }
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
  MacCtx(const MacCtx&) = delete;
  MacCtx& operator=(const MacCtx&) = delete;
};

}  // namespace

void init() {
  // The library and its default context, with the algorithms this facade fetches once.
  static const bool initialised = [] {
    if (OPENSSL_init_crypto(0, nullptr) != 1) throw std::bad_alloc();
    (void)hmac_mac();
    return true;
  }();
  (void)initialised;
}

namespace {

// Before main, hence before any thread of ours: see init().
[[maybe_unused]] const bool kHashLibraryInitialised = (init(), true);

}  // namespace

Sha256Digest sha256(ByteView data) {
  SHA256_CTX c;
  Sha256Digest out{};
  sha_init(c);
  sha_update(c, data);
  sha_final(c, out);
  return out;
}

// A hash dropped before finish() (an exception while a credential was hashed) leaves the last
// block of its input in the state: wiped on the way out, as the key's pad states below are.
struct Sha256::Impl {
  SHA256_CTX c{};
  ~Impl() { OPENSSL_cleanse(&c, sizeof c); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { sha_init(impl_->c); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  sha_update(impl_->c, data);
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  sha_final(impl_->c, out);
  sha_init(impl_->c);
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
  thread_local MacCtx m;
  // A null key would make OpenSSL reuse the previous call's key; an empty key must stay empty.
  static const std::uint8_t no_key = 0;
  const std::uint8_t* key_ptr = key.empty() ? &no_key : key.data();
  Sha256Digest out{};
  std::size_t out_len = 0;
  check(EVP_MAC_init(m.ctx, key_ptr, key.size(), nullptr));
  check(EVP_MAC_update(m.ctx, message.data(), message.size()));
  check(EVP_MAC_final(m.ctx, out.data(), &out_len, out.size()));
  return out;
}

// The SHA-256 states after the key's inner and outer pad blocks: a message starts from a copy.
struct HmacSha256Key::Impl {
  SHA256_CTX inner{};
  SHA256_CTX outer{};
  ~Impl() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

HmacSha256Key::HmacSha256Key(ByteView key) : impl_(std::make_unique<Impl>()) {
  std::array<std::uint8_t, 64> block{};
  if (key.size() > block.size()) {
    const auto digest = sha256(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, 64> pad{};
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  sha_init(impl_->inner);
  sha_update(impl_->inner, pad);
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  sha_init(impl_->outer);
  sha_update(impl_->outer, pad);
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}
HmacSha256Key::~HmacSha256Key() = default;
HmacSha256Key::HmacSha256Key(HmacSha256Key&&) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&&) noexcept = default;

Sha256Digest HmacSha256Key::mac(ByteView message) {
  Sha256Digest inner{};
  Sha256Digest out{};
  SHA256_CTX work = impl_->inner;
  sha_update(work, message);
  sha_final(work, inner);
  work = impl_->outer;
  sha_update(work, inner);
  sha_final(work, out);
  OPENSSL_cleanse(&work, sizeof work);
  return out;
}

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  // HMAC pads its key with zeros, so an empty salt already acts as 32 zero bytes.
  return hmac_sha256(salt, ikm);
}

Result<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
  constexpr std::size_t kMax = 255 * kSha256Size;
  if (length > kMax) {
    return fail(ErrorKind::SecurityError,
                fmt::format("crypto: hkdf output of {} bytes exceeds {}", length, kMax));
  }
  Bytes out;
  out.reserve(length);
  Bytes block;
  block.reserve(kSha256Size + info.size() + 1);
  Sha256Digest t{};
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    block.clear();
    if (counter > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    t = hmac_sha256(prk, block);
    const std::size_t take = std::min(kSha256Size, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  Sha256Digest prk = hkdf_sha256_extract(salt, ikm);
  auto out = hkdf_sha256_expand(prk, info, length);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brenvo::crypto
