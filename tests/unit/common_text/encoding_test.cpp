/*
 * Checks the Base64 and hex codecs in both directions: known texts, malformed input and generated
 * bytes. Decoders give either a value or a DecodeError with a kind and, where it applies, an
 * offset and the offending byte, so the tables compare whole errors and not just failure. The
 * tests share no state beyond the small conversion helper and can run in any order. Message texts
 * are compared literally, so rewording one in the codec breaks these tests.
 */
#include "daemon/common/text/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brenvo::text {
namespace {

using K = DecodeError::Kind;

// Copies the characters of a text into unsigned bytes, so that a plain string can be compared with
// the byte vector a decoder gives.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TextBase64, Rfc4648Vectors) {
  // The lengths 0 to 6 go through each remainder modulo 3 twice, and with it each amount of
  // padding: none, two signs, one sign.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(base64_encode(plain), enc);
    EXPECT_EQ(base64_decode(enc), bytes(plain));
    EXPECT_EQ(base64_decode_string(enc), std::string(plain));
  }
}

TEST(TextBase64, Variants) {
  // The bits 11111011 11111111 split into 62, 63 and, after two zero bits are added, 60. In the
  // standard alphabet that is "+/8", so these two bytes hit both symbols in which the URL alphabet
  // differs.
  const std::vector<std::uint8_t> b = {0xFB, 0xFF};
  EXPECT_EQ(base64_encode(b), "+/8=");
  EXPECT_EQ(base64_encode(b, kBase64StandardNoPad), "+/8");
  EXPECT_EQ(base64url_encode(b), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), b);
  EXPECT_EQ(base64_decode("+/8", kBase64StandardNoPad), b);
  EXPECT_EQ(base64url_encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})")),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
}

struct BadCase {
  // Fields that a row leaves out of its error keep their defaults and are compared too, so a
  // padding error must not carry an offset.
  std::string_view in;
  Base64Variant variant;
  DecodeError error;
};

TEST(TextBase64, Refused) {
  // Where several faults meet, the rows fix which one is reported. "Z===" is a length error
  // counting the one symbol before the padding, not a padding error. In "Zh==" the h stands for
  // 33, binary 100001, whose low four bits belong to no byte and must be zero; g, which is 32,
  // passes.
  const BadCase cases[] = {
      {"Zg", kBase64Standard, {K::InvalidPadding}},  // padding missing
      {"Zm8", kBase64Standard, {K::InvalidPadding}},
      {"Zg=", kBase64Standard, {K::InvalidPadding}},    // padding short
      {"Zg===", kBase64Standard, {K::InvalidPadding}},  // padding too long
      {"Zm9v=", kBase64Standard, {K::InvalidPadding}},  // padding where none is due
      {"====", kBase64Standard, {K::InvalidPadding}},
      {"Z===", kBase64Standard, {K::InvalidLength, 1}},  // one symbol left over
      {"Zm9vY", kBase64StandardNoPad, {K::InvalidLength, 5}},
      {"Zh==", kBase64Standard, {K::InvalidLastSymbol, 1, 'h'}},  // non-zero trailing bits
      {"Zm9=", kBase64Standard, {K::InvalidLastSymbol, 2, '9'}},
      {"Zm 9v", kBase64Standard, {K::InvalidByte, 2, ' '}},  // no white space anywhere
      {"Zm9v\n", kBase64Standard, {K::InvalidByte, 4, '\n'}},
      {" Zm9v", kBase64Standard, {K::InvalidByte, 0, ' '}},
      {"Zm9v\r\nZm9v", kBase64Standard, {K::InvalidByte, 4, '\r'}},
      {"Zg==Zg==", kBase64Standard, {K::InvalidByte, 2, '='}},  // padding inside
      {"Z=g=", kBase64Standard, {K::InvalidByte, 1, '='}},
      {"-_8=", kBase64Standard, {K::InvalidByte, 0, '-'}},  // URL alphabet in standard text
      {"+/8", kBase64Url, {K::InvalidByte, 0, '+'}},        // standard alphabet in URL text
      {"Zg==", kBase64Url, {K::InvalidPadding}},            // no "=" at all in Base64url
      {"Zm8=", kBase64Url, {K::InvalidPadding}},
      {"Z", kBase64Url, {K::InvalidLength, 1}},
      {"Zh", kBase64Url, {K::InvalidLastSymbol, 1, 'h'}},
      {"Zm9", kBase64Url, {K::InvalidLastSymbol, 2, '9'}},
      {"Zm\xC3\xA9", kBase64Url, {K::InvalidByte, 2, 0xC3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    // Comparing with std::unexpected also fails when decoding succeeds, so no separate check for a
    // missing value is needed.
    EXPECT_EQ(base64_decode(c.in, c.variant), std::unexpected(c.error));
  }
  // Empty input is a valid encoding of no bytes, not an error.
  EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base64url_decode(""), std::vector<std::uint8_t>{});
}

TEST(TextBase64, ErrorTexts) {
  // The offending byte appears as its decimal value, so a line feed reads as 10 and cannot break
  // the message.
  EXPECT_EQ(DecodeError({K::InvalidByte, 4, '\n'}).to_string(), "Invalid symbol 10, offset 4.");
  EXPECT_EQ(DecodeError({K::InvalidLength, 5}).to_string(), "Invalid input length: 5");
  EXPECT_EQ(DecodeError({K::InvalidLastSymbol, 1, 'h'}).to_string(),
            "Invalid last symbol 104, offset 1.");
  EXPECT_EQ(DecodeError({K::InvalidPadding}).to_string(), "Invalid padding");
  EXPECT_EQ(fmt::format("header base64: {}", DecodeError{K::InvalidPadding}),
            "header base64: Invalid padding");
}

TEST(TextBase64, RoundTripEveryLength) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n <= 64; ++n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    for (const auto v : {kBase64Standard, kBase64StandardNoPad, kBase64Url}) {
      const std::string enc = base64_encode(b, v);
      // With padding, each started group of 3 bytes takes 4 symbols; without it, the bit count is
      // divided by 6 and rounded up. For n = 4 that is 8 against 6.
      EXPECT_EQ(enc.size(), v.padded ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
      EXPECT_EQ(base64_decode(enc, v), b) << enc;
    }
  }
}

TEST(TextHex, EncodeDecode) {
  const std::vector<std::uint8_t> b = {0x00, 0x1A, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(b), "001aabff");
  EXPECT_EQ(hex_encode(b, true), "001AABFF");
  EXPECT_EQ(hex_encode(std::string_view("AB")), "4142");
  // The typed empty span selects the byte overload.
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>{}), "");
  EXPECT_EQ(hex_decode("001aABfF"), b);
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(hex_decode_string("4142"), "AB");
  std::string out = "x";
  // Appending must keep what the string already holds, here the x.
  append_hex(out, b);
  EXPECT_EQ(out, "x001aabff");
}

TEST(TextHex, Refused) {
  EXPECT_EQ(hex_decode("abc"), std::unexpected(DecodeError{K::OddLength}));
  EXPECT_EQ(hex_decode("abc").error().to_string(), "Odd number of digits");
  EXPECT_EQ(hex_decode("gg").error().to_string(), "Invalid character 'g' at position 0");
  // The first bad byte wins, by its position counted from 0; an odd length is found first.
  std::string t(72, '0');
  t[5] = 'g';
  t[9] = 'z';
  EXPECT_EQ(hex_decode(t).error().to_string(), "Invalid character 'g' at position 5");
  // The length is now 73, so the two bad bytes are no longer what gets reported.
  t.push_back('0');
  EXPECT_EQ(hex_decode(t).error().to_string(), "Odd number of digits");
  // The byte 0xE4 is shown as the character U+00E4, not copied raw, which would leave the message
  // ill-formed UTF-8.
  EXPECT_EQ(hex_decode("0\xE4").error().to_string(), "Invalid character '\u00e4' at position 1");
  EXPECT_EQ(hex_decode("0\n").error().to_string(), "Invalid character '\\n' at position 1");
  EXPECT_EQ(hex_decode("'0").error().to_string(), "Invalid character '\\'' at position 0");
  // Three characters are an odd number, so this outranks the leading space; with two characters
  // the space itself is reported.
  EXPECT_EQ(hex_decode(" 00").error().kind, K::OddLength);
  EXPECT_EQ(hex_decode(" 0").error().to_string(), "Invalid character ' ' at position 0");
}

}  // namespace
}  // namespace brenvo::text
