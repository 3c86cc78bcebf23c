// Known-answer and behaviour tests of the crypto facade.
#include "daemon/common/crypto/crypto.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <set>

namespace brenvo::crypto {
namespace {

std::string hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 0x0F]);
  }
  return s;
}

Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input;
}

TEST(Sha256, IncrementalMatchesOneShotAndRestartsAfterFinish) {
  const std::string_view text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  h.update(text.substr(0, 1)).update(text.substr(1, 30)).update("").update(text.substr(31));
  EXPECT_EQ(h.finish(), sha256(text));
  h.update("abc");
  EXPECT_EQ(hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
  struct Case {
    Bytes key;
    std::string_view data;
    std::string_view mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key must not fall back to the key of a previous call.
      {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
    // The prepared key gives the same MAC, and again for a second message.
    HmacSha256Key keyed(c.key);
    EXPECT_EQ(hex(keyed.mac(as_bytes(c.data))), c.mac) << c.data;
    EXPECT_EQ(keyed.mac(as_bytes("second")), hmac_sha256(c.key, std::string_view("second"))) << c.data;
  }
}

TEST(HkdfSha256, Rfc5869Cases1And3) {
  struct Case {
    Bytes salt;
    Bytes info;
    std::string_view prk;
    std::string_view okm;
  };
  const Case cases[] = {
      {unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Bytes{}, Bytes{}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  const Bytes ikm(22, 0x0b);
  for (const auto& c : cases) {
    const auto prk = hkdf_sha256_extract(c.salt, ikm);
    EXPECT_EQ(hex(prk), c.prk);
    auto okm = hkdf_sha256(c.salt, ikm, c.info, 42);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hex(*okm), c.okm);
    auto expanded = hkdf_sha256_expand(prk, c.info, 42);
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(*expanded, *okm);
  }
}

TEST(HkdfSha256, OutputLengthLimit) {
  const Bytes ikm(22, 0x0b);
  auto max = hkdf_sha256({}, ikm, {}, 255 * 32);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 255u * 32);
  auto over = hkdf_sha256({}, ikm, {}, 255 * 32 + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ErrorKind::SecurityError);
  EXPECT_EQ(over.error().message(), "crypto: hkdf output of 8161 bytes exceeds 8160");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"abcd", "abcd", true},  {"abcd", "abce", false}, {"abc", "abcd", false},
      {"abcd", "abc", false},  {"", "", true},          {"", "a", false},
      {"xbcd", "abcd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(RandomBytes, FillsFreshBytes) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto none = random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Uuid, RandomV4FormVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = Uuid::random_v4();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->bytes[6] >> 4, 4);
    EXPECT_EQ(id->bytes[8] & 0xC0, 0x80);
    const std::string s = id->to_string();
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-') << s;
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    EXPECT_EQ(s.substr(0, 8), hex(ByteView(id->bytes).first(4)));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Ed25519Vector {
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};
const Ed25519Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, VerifiesRfc8032AndRejectsTampering) {
  for (const auto& v : kRfc8032) {
    auto key = Ed25519PublicKey::from_bytes(unhex(v.public_key));
    ASSERT_TRUE(key.has_value()) << key.error().message();
    const Bytes message = unhex(v.message);
    const Bytes sig = unhex(v.signature);
    EXPECT_TRUE(key->verify(message, sig).has_value());

    Bytes other_message = message;
    if (other_message.empty()) {
      other_message.push_back(0x00);
    } else {
      other_message[0] ^= 0x01;
    }
    auto r = key->verify(other_message, sig);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::SecurityError);
    EXPECT_EQ(r.error().message(), "ed25519: signature verification failed");

    Bytes bad_sig = sig;
    bad_sig[10] ^= 0x40;
    EXPECT_FALSE(key->verify(message, bad_sig).has_value());
  }
}

TEST(Ed25519, RejectsNonCanonicalScalarAndWrongSignatureLength) {
  auto key = Ed25519PublicKey::from_bytes(unhex(kRfc8032[0].public_key));
  ASSERT_TRUE(key.has_value());
  // Test 1's signature with S replaced by S + L: the same point equation holds, but S is not
  // canonical, so a strict verifier refuses it.
  const Bytes malleated = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf2"
      "9380d25bf5f0595bbe24655141438e7a101b");
  EXPECT_FALSE(key->verify({}, malleated).has_value());

  auto short_sig = key->verify({}, Bytes(63, 0));
  ASSERT_FALSE(short_sig.has_value());
  EXPECT_EQ(short_sig.error().message(), "ed25519: signature must be 64 bytes, got 63");
}

TEST(Ed25519, PublicKeyChecks) {
  struct Case {
    Bytes key;
    std::string_view message;
  };
  Bytes identity(32, 0);
  identity[0] = 0x01;  // the neutral element: small order
  const Case cases[] = {
      {Bytes(31, 0x11), "ed25519: public key must be 32 bytes, got 31"},
      {Bytes(33, 0x11), "ed25519: public key must be 32 bytes, got 33"},
      {identity, "ed25519: public key is not a valid curve point"},
      {Bytes(32, 0xff), "ed25519: public key is not a valid curve point"},
  };
  for (const auto& c : cases) {
    auto key = Ed25519PublicKey::from_bytes(c.key);
    ASSERT_FALSE(key.has_value()) << c.message;
    EXPECT_EQ(key.error().kind(), ErrorKind::SecurityError);
    EXPECT_EQ(key.error().message(), c.message);
  }
}

TEST(Argon2, HashesToAccountShapeAndVerifies) {
  auto phc = argon2id_hash("s3cret pass");
  ASSERT_TRUE(phc.has_value()) << phc.error().message();
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(phc->starts_with(prefix)) << *phc;
  const std::string rest = phc->substr(prefix.size());
  const auto dollar = rest.find('$');
  ASSERT_NE(dollar, std::string::npos);
  EXPECT_EQ(dollar, 22u);                    // 16-byte salt
  EXPECT_EQ(rest.size() - dollar - 1, 43u);  // 32-byte hash
  EXPECT_TRUE(is_phc_string(*phc));

  EXPECT_TRUE(argon2_verify("s3cret pass", *phc));
  EXPECT_FALSE(argon2_verify("s3cret pasS", *phc));
  EXPECT_FALSE(argon2_verify("", *phc));

  auto again = argon2id_hash("s3cret pass");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *phc);  // fresh salt each time
}

TEST(Argon2, VerifiesEveryVariantAndVersion) {
  // Reference strings of the Argon2 authors' test suite (password "password", salt "somesalt").
  const std::string_view reference[] = {
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
      "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA",
      "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ",
  };
  for (auto phc : reference) {
    EXPECT_TRUE(argon2_verify("password", phc)) << phc;
    EXPECT_FALSE(argon2_verify("passwore", phc)) << phc;
  }
  char encoded[128] = {};
  const std::string_view salt = "saltsaltsalt";
  ASSERT_EQ(argon2d_hash_encoded(1, 64, 1, "pw", 2, salt.data(), salt.size(), 32, encoded,
                                 sizeof encoded),
            ARGON2_OK);
  EXPECT_TRUE(std::string_view(encoded).starts_with("$argon2d$v=19$m=64,t=1,p=1$"));
  EXPECT_TRUE(argon2_verify("pw", encoded));
  EXPECT_FALSE(argon2_verify("px", encoded));
}

TEST(Argon2, MalformedOrForeignStringsNeverVerify) {
  const std::string_view bad[] = {
      "",
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ",  // no hash
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPP",
      "$argon2x$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
      "$scrypt$ln=15,r=8,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
      "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",
  };
  for (auto phc : bad) EXPECT_FALSE(argon2_verify("password", phc)) << phc;
}

TEST(Argon2, PhcShape) {
  struct Case {
    std::string_view text;
    bool phc;
  };
  const Case cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
       true},
      {"$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ", true},
      {"$scrypt$ln=15,r=8,p=1$c29tZXNhbHQ$aGFzaA", true},
      {"$argon2id", true},
      {"$argon2id$v=19$m=1,t=1,p=1$c2FsdA", true},
      {"", false},
      {"argon2id$v=19", false},
      {"$", false},
      {"$Argon2id", false},
      {"$argon2id$", false},
      {"$argon2id$v=x$m=1$c2FsdA$aGFzaA", false},
      {"$argon2id$m=,t=1$c2FsdA$aGFzaA", false},
      {"$argon2id$v=19$m=1$c2FsdA$aGFzaA$extra", false},
      {"$argon2id$v=19$m=1$c2FsdA$aGFzaA==", false},
      {"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_phc_string(c.text), c.phc) << c.text;
}

}  // namespace
}  // namespace brenvo::crypto
