// Base64 and hex through 256-entry look-up tables; outputs are sized once, then filled.
#include "daemon/common/text/encoding.hpp"

#include <array>

#include "daemon/common/text/quote.hpp"

namespace brenvo::text {

// Turns bytes into base64 or hex text and back, and words decode failures for people. Base64
// decoding runs in two passes: check_base64 validates the whole text and works out the exact
// output size, then decode_base64_into fills the buffer without checking again, so the order
// matters. Hex decoding validates and writes in one loop and drops the partial result on failure.
// Both public decoders of each format, vector and string, share one template. Encoding appends to
// the caller's string, and the tables built at compile time are the only shared data.
std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::OddLength: return "Odd number of digits";
    case Kind::InvalidHexChar:
      return fmt::format("Invalid character {} at position {}", CharLiteral{byte}, offset);
    case Kind::InvalidByte: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    // For this kind, offset holds the count of symbols before any padding, not a position.
    case Kind::InvalidLength: return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid padding";
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Outside both value ranges (0-63 for base64, 0-15 for hex), so it cannot be mistaken for a
// decoded symbol.
constexpr std::uint8_t kBad = 0xFF;

// Inverts an alphabet: the entry at a character's code is its 6-bit value. With the standard
// alphabet 'A' gives 0 and '/' gives 63; '=' stays kBad, which is how the scan finds where the
// data ends.
constexpr std::array<std::uint8_t, 256> make_table(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& x : t) x = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

constexpr std::array<std::uint8_t, 256> make_hex_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& x : t) x = kBad;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::uint8_t>(10 + i);
    t['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}
constexpr auto kHexTable = make_hex_table();

// The span borrows the characters of s and is valid only as long as they are.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Checks the text and returns the number of decoded bytes; the symbols are text[0, data_len).
std::expected<std::size_t, DecodeError> check_base64(std::string_view text, Base64Variant v,
                                                     std::size_t& data_len) {
  using K = DecodeError::Kind;
  const auto& table = v.url_alphabet ? kUrlTable : kStdTable;
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (table[b] != kBad) continue;
    // An unknown character is reported before length or padding is looked at, so it takes
    // precedence over those errors.
    if (b != '=') return std::unexpected(DecodeError{K::InvalidByte, i, b});
    break;
  }
  data_len = i;
  // From the first "=" on only "=" may follow, and only where padding is allowed.
  for (std::size_t k = i; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    // The error names the first "=", not the character that follows it: "AB=C" reports symbol 61
    // at offset 2.
    if (b != '=') return std::unexpected(DecodeError{K::InvalidByte, i, '='});
  }
  const std::size_t pad = n - data_len;
  // One leftover symbol carries only 6 bits, too few for a byte. Checked ahead of the padding, so
  // "A===" is a length error; it also means the padding needed below is 0, 1 or 2.
  if (data_len % 4 == 1) return std::unexpected(DecodeError{K::InvalidLength, data_len, 0});
  if (v.padded) {
    // Padding must complete the last group of four: 6 symbols need 2, 8 need none.
    const std::size_t need = (4 - data_len % 4) % 4;
    if (pad != need) return std::unexpected(DecodeError{K::InvalidPadding});
  } else if (pad != 0) {
    return std::unexpected(DecodeError{K::InvalidPadding});
  }
  // The last symbol of a 2- or 3-symbol group carries bits that must be zero.
  const std::size_t rest = data_len % 4;
  if (rest != 0) {
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    // Two symbols hold 12 bits for one byte, leaving 4 spare; three hold 18 for two bytes, leaving
    // 2. "QQ==" passes because Q is 16 (010000), while "QR==" fails because R is 17 (010001). This
    // keeps one accepted spelling per byte sequence.
    const std::uint8_t mask = rest == 2 ? 0x0F : 0x03;
    if ((table[last] & mask) != 0) {
      return std::unexpected(DecodeError{K::InvalidLastSymbol, data_len - 1, last});
    }
  }
  // A tail of 2 symbols adds 1 byte and a tail of 3 adds 2, so 6 symbols give 3 + 1 = 4 bytes.
  return data_len / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Decodes checked symbols into out (sized by check_base64).
void decode_base64_into(std::string_view text, std::size_t data_len, Base64Variant v,
                        std::uint8_t* out) {
  // Must be the table the text was checked with; a kBad entry here would be merged into the output
  // as if it were data.
  const auto& t = v.url_alphabet ? kUrlTable : kStdTable;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const std::uint32_t w = (std::uint32_t{t[s[i]]} << 18) | (std::uint32_t{t[s[i + 1]]} << 12) |
                            (std::uint32_t{t[s[i + 2]]} << 6) | t[s[i + 3]];
    *out++ = static_cast<std::uint8_t>(w >> 16);
    *out++ = static_cast<std::uint8_t>(w >> 8);
    *out++ = static_cast<std::uint8_t>(w);
  }
  const std::size_t rest = data_len - i;
  // After the check, rest is 0, 2 or 3. The tail is placed at the top of the 24-bit word, so the
  // same shifts as above extract its bytes.
  if (rest >= 2) {
    std::uint32_t w = (std::uint32_t{t[s[i]]} << 18) | (std::uint32_t{t[s[i + 1]]} << 12);
    if (rest == 3) w |= std::uint32_t{t[s[i + 2]]} << 6;
    *out++ = static_cast<std::uint8_t>(w >> 16);
    if (rest == 3) *out++ = static_cast<std::uint8_t>(w >> 8);
  }
}

template <typename Out>
std::expected<Out, DecodeError> base64_decode_as(std::string_view text, Base64Variant v) {
  std::size_t data_len = 0;
  const auto size = check_base64(text, v, data_len);
  if (!size) return std::unexpected(size.error());
  // Parentheses select the count-and-fill constructor, giving *size zero elements for both the
  // vector and the string.
  Out out(*size, 0);
  decode_base64_into(text, data_len, v, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

template <typename Out>
std::expected<Out, DecodeError> hex_decode_as(std::string_view text) {
  using K = DecodeError::Kind;
  // Guarantees that text[i + 1] exists in the loop; empty text passes and decodes to an empty
  // result.
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{K::OddLength});
  Out out(text.size() / 2, 0);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    const std::uint8_t ha = kHexTable[a];
    if (ha == kBad) return std::unexpected(DecodeError{K::InvalidHexChar, i, a});
    const std::uint8_t hb = kHexTable[b];
    if (hb == kBad) return std::unexpected(DecodeError{K::InvalidHexChar, i + 1, b});
    // The first digit is the high half: "4f" gives (4 << 4) | 15 = 79.
    out[i / 2] = static_cast<typename Out::value_type>((ha << 4) | hb);
  }
  return out;
}

}  // namespace

// Existing content of out is kept. The bytes must not point into out, because the resize may move
// its storage.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes, Base64Variant v) {
  const char* alphabet = v.url_alphabet ? kUrl : kStd;
  const std::size_t n = bytes.size();
  const std::size_t full = n / 3;
  const std::size_t rest = n % 3;
  std::size_t len = full * 4;
  // Must match exactly what the code below writes. Four bytes make one full group and a tail of 1:
  // 8 characters padded, 6 unpadded.
  if (rest != 0) len += v.padded ? 4 : rest + 1;
  const std::size_t start = out.size();
  out.resize(start + len);
  char* p = out.data() + start;
  const std::uint8_t* s = bytes.data();
  for (std::size_t g = 0; g < full; ++g, s += 3) {
    const std::uint32_t w = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
    *p++ = alphabet[(w >> 18) & 0x3F];
    *p++ = alphabet[(w >> 12) & 0x3F];
    *p++ = alphabet[(w >> 6) & 0x3F];
    *p++ = alphabet[w & 0x3F];
  }
  // Missing bytes count as zero, which gives the zero spare bits check_base64 insists on. One byte
  // yields 2 symbols and, if padded, two "="; two bytes yield 3 symbols and one "=".
  if (rest != 0) {
    std::uint32_t w = std::uint32_t{s[0]} << 16;
    if (rest == 2) w |= std::uint32_t{s[1]} << 8;
    *p++ = alphabet[(w >> 18) & 0x3F];
    *p++ = alphabet[(w >> 12) & 0x3F];
    if (rest == 2) {
      *p++ = alphabet[(w >> 6) & 0x3F];
    } else if (v.padded) {
      *p++ = '=';
    }
    if (v.padded) *p++ = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant v) {
  std::string out;
  append_base64(out, bytes, v);
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Variant v) {
  return base64_encode(as_bytes(bytes), v);
}

std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(std::string_view text,
                                                                    Base64Variant v) {
  return base64_decode_as<std::vector<std::uint8_t>>(text, v);
}

std::expected<std::string, DecodeError> base64_decode_string(std::string_view text,
                                                             Base64Variant v) {
  return base64_decode_as<std::string>(text, v);
}

// Appends two digits per byte, high half first, after what out already holds; as with
// append_base64, bytes must not point into out.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  char* p = out.data() + start;
  for (const std::uint8_t b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 0x0F];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes, bool upper) {
  std::string out;
  append_hex(out, bytes, upper);
  return out;
}

std::string hex_encode(std::string_view bytes, bool upper) {
  return hex_encode(as_bytes(bytes), upper);
}

std::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text) {
  return hex_decode_as<std::vector<std::uint8_t>>(text);
}

// The result may hold any byte values, including NUL, so rely on its size rather than on a
// terminator.
std::expected<std::string, DecodeError> hex_decode_string(std::string_view text) {
  return hex_decode_as<std::string>(text);
}

}  // namespace brenvo::text
