// Telemetry value sealing on the crypto facade: SHA-256 for the nonce, HMAC-SHA256 for the key
// schedule, the keystream block and the tag.
#include "daemon/telemetry_store/sealing.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "daemon/common/text/encoding.hpp"

namespace brenvo::telemetry_store {

namespace {

// Inputs of one hash or MAC, gathered on the stack when they fit: sealing runs for every row.
class Message {
public:
  // Bytes stay in inline_ while the total is at most 256. The first part that would pass that
  // moves everything to heap_, and a non-empty heap_ then sends each later part there. With 250
  // bytes held, a 10-byte part would make 260, so the 250 are copied over and the 10 appended
  // behind them.
  Message& add(crypto::ByteView part) {
    if (heap_.empty() && size_ + part.size() <= inline_.size()) {
      std::copy(part.begin(), part.end(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    } else {
      if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
      heap_.insert(heap_.end(), part.begin(), part.end());
    }
    size_ += part.size();
    return *this;
  }
  Message& add(std::string_view text) { return add(crypto::as_bytes(text)); }
  // The view of the parameter is enough, because add copies the byte before returning.
  Message& add_byte(std::uint8_t b) { return add(crypto::ByteView(&b, 1)); }
  // Most significant byte first, whatever the host's byte order: 258 becomes 00 00 00 00 00 00 01
  // 02.
  Message& add_be64(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return add(b);
  }
  // Points into this object, so it must be used before the next add and while the Message lives.
  crypto::ByteView view() const {
    return heap_.empty() ? crypto::ByteView(inline_.data(), size_) : crypto::ByteView(heap_);
  }

private:
  std::array<std::uint8_t, 256> inline_{};
  std::vector<std::uint8_t> heap_;
  std::size_t size_ = 0;
};

Key32 to_key(const crypto::Sha256Digest& d) {
  Key32 k{};
  std::copy(d.begin(), d.end(), k.begin());
  return k;
}

DaemonError seal_error(std::string message) { return DaemonError::storage(std::move(message)); }

}  // namespace

// The 0x01 is HKDF's counter for its first output block. A subkey is exactly one HMAC output long,
// so no second block follows.
Key32 derive_subkey(const Key32& prk, std::string_view label) {
  Message m;
  m.add(label).add_byte(0x01);
  return to_key(crypto::hmac_sha256(prk, m.view()));
}

// The gateway id goes into the extracted key, so the same key material under another id gives two
// other subkeys.
TelemetryKeys derive_keys(crypto::ByteView key_material, std::string_view gateway_id) {
  Message m;
  m.add(gateway_id).add_byte(0x00).add(key_material);
  const Key32 prk = to_key(crypto::hmac_sha256(key_material, m.view()));
  return {derive_subkey(prk, kCipherLabel), derive_subkey(prk, kMacLabel)};
}

// The nonce comes from the row's identity and not its value, which lets decrypt_value recompute
// it. Each row therefore needs its own field combination: two values sealed under identical fields
// would share a keystream. The 0x1F keeps ("ab", "c") apart from ("a", "bc").
Nonce derive_nonce(crypto::ByteView gateway_id, std::int64_t seq, std::string_view device_id,
                   std::string_view point_key, std::int64_t ts_ns) {
  Message m;
  m.add(gateway_id)
      .add_be64(static_cast<std::uint64_t>(seq))
      .add(device_id)
      .add_byte(0x1F)
      .add(point_key)
      .add_be64(static_cast<std::uint64_t>(ts_ns));
  const auto digest = crypto::sha256(m.view());
  Nonce n{};
  std::copy_n(digest.begin(), n.size(), n.begin());
  return n;
}

namespace {

// Appends the row's associated data to `out` (the one layout both sealing paths use).
void append_row_aad(std::vector<std::uint8_t>& out, std::int64_t seq, std::int64_t ts_ns,
                    std::string_view device_id, std::string_view point_key) {
  auto be64 = [&out](std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    out.insert(out.end(), b.begin(), b.end());
  };
  // The lengths fix where each text ends. For device "ab" and point "c" the layout is 8 + 8 + 8 +
  // 2 + 8 + 1 = 35 bytes. Changing the order or widths makes stored tags fail.
  be64(static_cast<std::uint64_t>(seq));
  be64(static_cast<std::uint64_t>(ts_ns));
  be64(device_id.size());
  out.insert(out.end(), device_id.begin(), device_id.end());
  be64(point_key.size());
  out.insert(out.end(), point_key.begin(), point_key.end());
}

// The keystream's HMAC input: the nonce and a zero block counter.
std::array<std::uint8_t, 16> keystream_block(const Nonce& nonce) {
  // Zeroed first, so bytes 12 to 15 remain the counter once the nonce fills 0 to 11.
  std::array<std::uint8_t, 16> block{};
  std::copy(nonce.begin(), nonce.end(), block.begin());
  return block;
}

}  // namespace

std::vector<std::uint8_t> row_aad(std::int64_t seq, std::int64_t ts_ns, std::string_view device_id,
                                  std::string_view point_key) {
  std::vector<std::uint8_t> out;
  // 32 is the four 8-byte integers, so the appends need no regrowth.
  out.reserve(32 + device_id.size() + point_key.size());
  append_row_aad(out, seq, ts_ns, device_id, point_key);
  return out;
}

// One 32-byte block covers the 8-byte value, so the counter never has to advance.
Key32 keystream(const Key32& cipher_key, const Nonce& nonce) {
  return to_key(crypto::hmac_sha256(cipher_key, keystream_block(nonce)));
}

// Must take its parts in the order Sealer::seal uses. Nonce and ciphertext have fixed sizes, so
// they need no length fields.
Tag value_tag(const Key32& mac_key, const Nonce& nonce, crypto::ByteView aad,
              const Ciphertext& ciphertext) {
  Message m;
  m.add(nonce).add(aad).add(ciphertext);
  const auto mac = crypto::hmac_sha256(mac_key, m.view());
  Tag t{};
  std::copy_n(mac.begin(), t.size(), t.begin());
  return t;
}

Sealer::Sealer(const TelemetryKeys& keys, std::string gateway_id)
    : cipher_(keys.cipher_key), mac_(keys.mac_key), gateway_id_(std::move(gateway_id)) {}

// Does with prepared HMAC states what derive_nonce, keystream and value_tag do separately;
// decrypt_value relies on both giving the same bytes.
std::string_view Sealer::seal(std::int64_t seq, std::string_view device_id, std::string_view point_key,
                              std::int64_t ts_ns, double value) {
  const Nonce nonce = derive_nonce(crypto::as_bytes(gateway_id_), seq, device_id, point_key, ts_ns);
  const auto ks = cipher_.mac(keystream_block(nonce));
  const auto bits = std::bit_cast<std::uint64_t>(value);
  Ciphertext ct{};
  for (std::size_t i = 0; i < ct.size(); ++i) {
    // The least significant byte goes first. For 1.0, with bits 0x3FF0000000000000, ct[0] is 0x00
    // ^ ks[0] and ct[7] is 0x3F ^ ks[7]. decrypt_value reassembles in the same order.
    ct[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(bits >> (8 * i)) ^ ks[i]);
  }

  // The tag's input: nonce, associated data, ciphertext.
  message_.assign(nonce.begin(), nonce.end());
  append_row_aad(message_, seq, ts_ns, device_id, point_key);
  message_.insert(message_.end(), ct.begin(), ct.end());
  const auto mac = mac_.mac(message_);

  // Nonce in bytes 0 to 11, ciphertext in 12 to 19, tag in 20 to 35; two digits a byte give the 72
  // characters of text_.
  std::array<std::uint8_t, 36> blob{};
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  std::copy(ct.begin(), ct.end(), blob.begin() + 12);
  std::copy_n(mac.begin(), 16, blob.begin() + 20);
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::size_t i = 0; i < blob.size(); ++i) {
    text_[2 * i] = kDigits[blob[i] >> 4];
    text_[2 * i + 1] = kDigits[blob[i] & 0x0F];
  }
  return {text_.data(), text_.size()};
}

std::string seal_value(const TelemetryKeys& keys, std::string_view gateway_id, std::int64_t seq,
                       std::string_view device_id, std::string_view point_key, std::int64_t ts_ns,
                       double value) {
  Sealer sealer(keys, std::string(gateway_id));
  // Copied into a string because the view points into the local sealer.
  return std::string(sealer.seal(seq, device_id, point_key, ts_ns, value));
}

Result<double> decrypt_value(const TelemetryKeys& keys, std::string_view gateway_id, std::int64_t seq,
                             std::string_view device_id, std::string_view point_key,
                             std::int64_t ts_ns, std::string_view value_enc) {
  const Nonce expected_nonce =
      derive_nonce(crypto::as_bytes(gateway_id), seq, device_id, point_key, ts_ns);
  const auto aad = row_aad(seq, ts_ns, device_id, point_key);

  auto blob = text::hex_decode(value_enc);
  if (!blob) {
    return std::unexpected(seal_error(fmt::format("telemetry value_enc is not valid hex: {}", blob.error())));
  }
  // 72 characters are 36 decoded bytes, so the fixed offsets below stay in range.
  if (value_enc.size() != kValueEncChars) {
    return std::unexpected(seal_error(fmt::format(
        "telemetry value_enc has unexpected length {} (expected {} hex chars)", value_enc.size(),
        kValueEncChars)));
  }

  Nonce stored_nonce{};
  Ciphertext ct{};
  std::copy_n(blob->begin(), 12, stored_nonce.begin());
  std::copy_n(blob->begin() + 12, 8, ct.begin());
  const crypto::ByteView stored_tag(blob->data() + 20, 16);

  // Uses the stored nonce but associated data rebuilt from the caller's fields.
  const Tag tag = value_tag(keys.mac_key, stored_nonce, aad, ct);
  if (!crypto::constant_time_equal(tag, stored_tag)) {
    return std::unexpected(seal_error(std::string(kAuthFailedText)));
  }
  // The gateway id enters the nonce but not the associated data, so an id that differs from the
  // sealing one, under the same keys, shows up here.
  if (!crypto::constant_time_equal(stored_nonce, expected_nonce)) {
    return std::unexpected(seal_error(std::string(kNonceMismatchText)));
  }

  // Reached only after both checks, so no unauthenticated number is returned.
  const Key32 ks = keystream(keys.cipher_key, stored_nonce);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < ct.size(); ++i) {
    bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(ct[i] ^ ks[i])) << (8 * i);
  }
  return std::bit_cast<double>(bits);
}

}  // namespace brenvo::telemetry_store
