// Value sealing: an independent reconstruction of one stored value, bit-exact round trips, and
// the decryption checks with their texts and their order.
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/telemetry_store/sealing.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using crypto::Bytes;
using test::kT0;

// Adds the bytes with no length and no terminator, so a caller must add its own separator or
// length wherever the boundary between two fields matters.
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
// Big-endian: the top byte goes first and the cast keeps only the low eight bits of each shift.
// The value 1 becomes seven 00 bytes and then 01.
void append_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The whole construction from the primitives, written out step by step.
std::string reference_seal(std::string_view key_material, std::string_view gw, std::int64_t seq,
                           std::string_view dev, std::string_view point, std::int64_t ts,
                           double value) {
  // The input keying material is the gateway id, one zero byte and the key material. The same key
  // material serves again as the salt below.
  Bytes ikm;
  append(ikm, gw);
  ikm.push_back(0x00);
  append(ikm, key_material);
  // Both keys come from the same salt and input, and the label alone sets them apart. A change to
  // either label makes every stored value unreadable.
  const auto ck = crypto::hkdf_sha256(crypto::as_bytes(key_material), ikm,
                                      crypto::as_bytes("brenvo.telemetry.enc.v1"), 32);
  const auto mk = crypto::hkdf_sha256(crypto::as_bytes(key_material), ikm,
                                      crypto::as_bytes("brenvo.telemetry.mac.v1"), 32);
  EXPECT_TRUE(ck && mk);

  Bytes nonce_input;
  append(nonce_input, gw);
  append_be64(nonce_input, static_cast<std::uint64_t>(seq));
  append(nonce_input, dev);
  // The separator marks where the device ends. Without it "ab" with "c" and "a" with "bc" would
  // hash to the same nonce.
  nonce_input.push_back(0x1F);
  append(nonce_input, point);
  append_be64(nonce_input, static_cast<std::uint64_t>(ts));
  const auto digest = crypto::sha256(nonce_input);
  // The nonce is the first 12 of the 32 digest bytes, so the same row identity gives the same
  // nonce on every run.
  const Bytes nonce(digest.begin(), digest.begin() + 12);

  // Numbers take eight bytes each and strings carry their length in front, so no separator is
  // needed here. The gateway id is absent: it takes part through the keys and the nonce.
  Bytes aad;
  append_be64(aad, static_cast<std::uint64_t>(seq));
  append_be64(aad, static_cast<std::uint64_t>(ts));
  append_be64(aad, dev.size());
  append(aad, dev);
  append_be64(aad, point.size());
  append(aad, point);

  // Twelve nonce bytes and four zero bytes make a 16-byte input. One HMAC gives 32 bytes of
  // keystream, of which the eight-byte value uses the first eight.
  Bytes ks_input = nonce;
  ks_input.insert(ks_input.end(), 4, 0x00);
  const auto ks = crypto::hmac_sha256(*ck, ks_input);

  const auto bits = std::bit_cast<std::uint64_t>(value);
  Bytes ct;
  // The value goes in least significant byte first, unlike the big-endian fields above. For 21.5,
  // whose bits are 0x4035800000000000, the bytes before the XOR are five 00, then 80, 35, 40.
  for (int i = 0; i < 8; ++i) ct.push_back(static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF) ^ ks[i]);

  // The tag is taken over the ciphertext, not the plain value, so a reader can check it before
  // deciphering anything.
  Bytes tag_input = nonce;
  tag_input.insert(tag_input.end(), aad.begin(), aad.end());
  tag_input.insert(tag_input.end(), ct.begin(), ct.end());
  const auto mac = crypto::hmac_sha256(*mk, tag_input);

  // 12 nonce bytes, 8 ciphertext bytes and 16 tag bytes make 36, hence the 72 hex characters the
  // other tests expect.
  Bytes blob = nonce;
  blob.insert(blob.end(), ct.begin(), ct.end());
  blob.insert(blob.end(), mac.begin(), mac.begin() + 16);
  return text::hex_encode(blob);
}

// GoogleTest does not allow TEST and TEST_F under one suite name, so the test that needs a real
// store has a suite apart from Sealing.
class SealingStore : public test::StoreFixture {};

// The value passes through write_batch and is read back from the table, which covers the arguments
// the store hands to the sealer as well as the sealing itself.
TEST_F(SealingStore, StoredValueMatchesConstructionFromThePrimitives) {
  auto store = open(config("test-key-material", "gw-01"));
  ASSERT_TRUE(store);
  const std::int64_t ts = 1'700'000'000'123'456'789LL;
  ASSERT_TRUE(store->write_batch({test::row(42, "plc-1", "temp", ts, 21.5)}));

  const std::string stored = stored_value_enc(42);
  // The reference shares the crypto primitives with the code under test, so a mistake in a
  // primitive would show on neither side. The literal below catches that.
  EXPECT_EQ(stored, reference_seal("test-key-material", "gw-01", 42, "plc-1", "temp", ts, 21.5));
  // The same value computed with another language's standard library, pinning both labels.
  EXPECT_EQ(stored,
            "1060669a0303b4d5ef7619b3c979ebc0ba7f2dd759504a294022c5a91a7e9324a38cc105");
}

// The writer keeps one Sealer for every row: a row must not see what the row before it left in
// the sealer's buffers, whatever the lengths of the identities.
TEST(Sealing, OneSealerForManyRowsGivesEachRowItsOwnValue) {
  struct Case {
    std::int64_t seq;
    std::string_view device;
    std::string_view point;
    double value;
  };
  // The lengths run long, short, empty, long. Bytes left over from row 1 would show in rows 2 and
  // 3, and row 4 makes the buffers grow again.
  const Case cases[] = {{1, "a-long-device-identifier-0123456789", "temperature.inlet.north", 21.5},
                        {2, "d", "p", -3.25},
                        {3, "", "", 0.0},
                        {4, "plc-7", "a-long-point-key-that-needs-a-second-hash-block-of-input", 1e300}};
  const auto keys = derive_keys(crypto::as_bytes("test-key-material"), "gw-01");
  Sealer sealer(keys, "gw-01");
  for (const auto& c : cases) {
    EXPECT_EQ(sealer.seal(c.seq, c.device, c.point, kT0 + c.seq, c.value),
              reference_seal("test-key-material", "gw-01", c.seq, c.device, c.point, kT0 + c.seq, c.value))
        << c.seq;
  }
}

// The sequence number 1 and time 2 come first, then length 2 with "d1" (6431) and length 1 with
// "t" (74). Mind the argument order: row_aad takes the time second, derive_nonce takes it last.
TEST(Sealing, AssociatedDataLayout) {
  EXPECT_EQ(text::hex_encode(row_aad(1, 2, "d1", "t")),
            "0000000000000001" "0000000000000002" "0000000000000002" "6431" "0000000000000001" "74");
}

TEST(Sealing, SeparatorAndLengthPrefixesKeepNeighbouringIdentitiesApart) {
  const auto gw = crypto::as_bytes("gw");
  // Joined plainly, both pairs read "abc". The nonce tells them apart by its separator, the
  // associated data by its lengths.
  EXPECT_NE(derive_nonce(gw, 1, "ab", "c", 5), derive_nonce(gw, 1, "a", "bc", 5));
  EXPECT_NE(row_aad(1, 5, "ab", "c"), row_aad(1, 5, "a", "bc"));
}

TEST(Sealing, ValuesComeBackBitForBit) {
  const auto keys = derive_keys(crypto::as_bytes("k"), "gw");
  // All exponent bits set with a non-zero fraction is a NaN. Its low bits must survive too, so a
  // path that replaced it with a standard NaN would fail.
  const double nan_payload = std::bit_cast<double>(0x7FF0'0000'0000'1234ULL);
  const double values[] = {-0.0,
                           0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           nan_payload,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           -123.456};
  // Each value gets its own sequence number and so its own nonce under the shared key.
  std::int64_t seq = 1;
  for (double v : values) {
    const std::string enc = seal_value(keys, "gw", seq, "dev", "pt", kT0, v);
    EXPECT_EQ(enc.size(), 72u);
    EXPECT_EQ(enc, seal_value(keys, "gw", seq, "dev", "pt", kT0, v)) << "sealing is deterministic";
    auto back = decrypt_value(keys, "gw", seq, "dev", "pt", kT0, enc);
    ASSERT_TRUE(back) << back.error().to_string();
    // Compared as bits, because NaN never equals itself and -0.0 equals 0.0 when compared as
    // doubles.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v));
    ++seq;
  }
}

TEST(Sealing, MalformedValueEncTexts) {
  const auto keys = derive_keys(crypto::as_bytes("k"), "gw");
  const std::string good = seal_value(keys, "gw", 7, "dev", "pt", kT0, 1.25);
  std::string g_at_5 = good;
  g_at_5[5] = 'g';
  std::string two_bad = good;
  two_bad[3] = 'z';
  // The later position is spoiled first, yet the error must name position 1, the leftmost bad
  // character, with the newline written as an escape.
  two_bad[1] = '\n';
  struct Case {
    std::string value_enc;
    std::string message;
  };
  // The 71-character text is both odd and of the wrong length, and the hex error wins: decoding
  // comes before the length check. The 74-character text is valid hex, so only its length is
  // reported.
  const Case cases[] = {
      {"", "StorageError: telemetry value_enc has unexpected length 0 (expected 72 hex chars)"},
      {good.substr(0, 71), "StorageError: telemetry value_enc is not valid hex: Odd number of digits"},
      {good + "ab", "StorageError: telemetry value_enc has unexpected length 74 (expected 72 hex chars)"},
      {g_at_5, "StorageError: telemetry value_enc is not valid hex: Invalid character 'g' at position 5"},
      {two_bad, "StorageError: telemetry value_enc is not valid hex: Invalid character '\\n' at position 1"},
      {good.substr(0, 71) + "q", "StorageError: telemetry value_enc is not valid hex: Invalid character 'q' at position 71"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_value(keys, "gw", 7, "dev", "pt", kT0, c.value_enc);
    ASSERT_FALSE(r) << c.value_enc;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(Sealing, UppercaseHexDecrypts) {
  const auto keys = derive_keys(crypto::as_bytes("k"), "gw");
  std::string enc = seal_value(keys, "gw", 7, "dev", "pt", kT0, 9.5);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The tag covers the decoded bytes, so letter case has no effect on it.
  for (auto& ch : enc) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = decrypt_value(keys, "gw", 7, "dev", "pt", kT0, enc);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 9.5);
}

TEST(Sealing, AlteredIdentityKeysOrGatewayFailAuthenticationBeforeTheNonceCheck) {
  const auto keys = derive_keys(crypto::as_bytes("k"), "gw");
  const std::string enc = seal_value(keys, "gw", 7, "dev", "pt", kT0, 3.0);
  const std::string auth = std::string("StorageError: ") + std::string(kAuthFailedText);
  struct Case {
    const char* what;
    TelemetryKeys keys;
    std::string gw;
    std::int64_t seq;
    std::string dev, pt;
    std::int64_t ts;
  };
  // Each case changes one input. In the first four the nonce would no longer match either, so the
  // authentication text proves that the tag is checked first. In the two key cases the nonce still
  // matches and the tag alone fails.
  const Case cases[] = {
      {"seq", keys, "gw", 8, "dev", "pt", kT0},
      {"ts_ns", keys, "gw", 7, "dev", "pt", kT0 + 1},
      {"device_id", keys, "gw", 7, "dev2", "pt", kT0},
      {"point_key", keys, "gw", 7, "dev", "pt2", kT0},
      {"key material", derive_keys(crypto::as_bytes("k2"), "gw"), "gw", 7, "dev", "pt", kT0},
      {"gateway id in the keys", derive_keys(crypto::as_bytes("k"), "gw2"), "gw", 7, "dev", "pt", kT0},
  };
  for (const auto& c : cases) {
    auto r = decrypt_value(c.keys, c.gw, c.seq, c.dev, c.pt, c.ts, enc);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), auth) << c.what;
  }
  // A blob under the right MAC key whose nonce is not the row's passes the tag and fails next.
  auto forged_nonce = derive_nonce(crypto::as_bytes("gw"), 99, "dev", "pt", kT0);
  // The associated data belongs to the real row, seq 7, while the nonce was derived for seq 99.
  // That is the single mismatch in this blob.
  const auto aad = row_aad(7, kT0, "dev", "pt");
  // All zeros will do: the tag is computed over whatever ciphertext is given.
  Ciphertext ct{};
  const auto tag = value_tag(keys.mac_key, forged_nonce, aad, ct);
  Bytes blob(forged_nonce.begin(), forged_nonce.end());
  blob.insert(blob.end(), ct.begin(), ct.end());
  blob.insert(blob.end(), tag.begin(), tag.end());
  auto r = decrypt_value(keys, "gw", 7, "dev", "pt", kT0, text::hex_encode(blob));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), std::string("StorageError: ") + std::string(kNonceMismatchText));
}

TEST(Sealing, KeyScheduleIsHkdfWithTheKeyMaterialAsSalt) {
  const std::string km(100, 'x');  // longer than an HMAC block: hashed first, as HMAC prescribes
  const auto keys = derive_keys(crypto::as_bytes(km), "gw-9");
  Bytes ikm;
  append(ikm, "gw-9");
  ikm.push_back(0);
  append(ikm, km);
  // Uses the header's label constants, so this test follows a change of label. The literal in
  // StoredValueMatchesConstructionFromThePrimitives is what pins their text.
  auto ck = crypto::hkdf_sha256(crypto::as_bytes(km), ikm, crypto::as_bytes(kCipherLabel), 32);
  auto mk = crypto::hkdf_sha256(crypto::as_bytes(km), ikm, crypto::as_bytes(kMacLabel), 32);
  ASSERT_TRUE(ck && mk);
  EXPECT_EQ(Bytes(keys.cipher_key.begin(), keys.cipher_key.end()), *ck);
  EXPECT_EQ(Bytes(keys.mac_key.begin(), keys.mac_key.end()), *mk);
  // Equal keys would mean that the labels no longer take part in the derivation.
  EXPECT_NE(keys.cipher_key, keys.mac_key);
}

}  // namespace
}  // namespace brenvo::telemetry_store
