// SHA-256, HMAC-SHA256 and HKDF-SHA256 on OpenSSL, plus the constant-time comparison.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

#include "daemon/common/crypto/crypto.hpp"

namespace brenvo::crypto {

namespace {

// With fixed, valid algorithms OpenSSL only fails when it cannot allocate.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

const EVP_MD* sha256_md() {
  // Fetched once: an implicit fetch on every call costs a lock and a lookup per hash.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

const EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::bad_alloc();
  return mac;
}

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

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
    (void)sha256_md();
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
  thread_local DigestCtx d;
  if (d.ctx == nullptr) throw std::bad_alloc();
  Sha256Digest out{};
  check(EVP_DigestInit_ex(d.ctx, sha256_md(), nullptr));
  check(EVP_DigestUpdate(d.ctx, data.data(), data.size()));
  check(EVP_DigestFinal_ex(d.ctx, out.data(), nullptr));
  return out;
}

struct Sha256::Impl {
  DigestCtx d;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->d.ctx == nullptr) throw std::bad_alloc();
  check(EVP_DigestInit_ex(impl_->d.ctx, sha256_md(), nullptr));
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  check(EVP_DigestUpdate(impl_->d.ctx, data.data(), data.size()));
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  check(EVP_DigestFinal_ex(impl_->d.ctx, out.data(), nullptr));
  check(EVP_DigestInit_ex(impl_->d.ctx, sha256_md(), nullptr));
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

struct HmacSha256Key::Impl {
  DigestCtx inner;  // SHA-256 state after the key's inner pad block
  DigestCtx outer;  // and after its outer pad block
  DigestCtx work;
};

HmacSha256Key::HmacSha256Key(ByteView key) : impl_(std::make_unique<Impl>()) {
  if (impl_->inner.ctx == nullptr || impl_->outer.ctx == nullptr || impl_->work.ctx == nullptr) {
    throw std::bad_alloc();
  }
  std::array<std::uint8_t, 64> block{};
  if (key.size() > block.size()) {
    const auto digest = sha256(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, 64> pad{};
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  check(EVP_DigestInit_ex(impl_->inner.ctx, sha256_md(), nullptr));
  check(EVP_DigestUpdate(impl_->inner.ctx, pad.data(), pad.size()));
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  check(EVP_DigestInit_ex(impl_->outer.ctx, sha256_md(), nullptr));
  check(EVP_DigestUpdate(impl_->outer.ctx, pad.data(), pad.size()));
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}
HmacSha256Key::~HmacSha256Key() = default;
HmacSha256Key::HmacSha256Key(HmacSha256Key&&) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&&) noexcept = default;

Sha256Digest HmacSha256Key::mac(ByteView message) {
  Sha256Digest inner{};
  Sha256Digest out{};
  check(EVP_MD_CTX_copy_ex(impl_->work.ctx, impl_->inner.ctx));
  check(EVP_DigestUpdate(impl_->work.ctx, message.data(), message.size()));
  check(EVP_DigestFinal_ex(impl_->work.ctx, inner.data(), nullptr));
  check(EVP_MD_CTX_copy_ex(impl_->work.ctx, impl_->outer.ctx));
  check(EVP_DigestUpdate(impl_->work.ctx, inner.data(), inner.size()));
  check(EVP_DigestFinal_ex(impl_->work.ctx, out.data(), nullptr));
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
