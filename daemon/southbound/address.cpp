// The point-address grammar: Modbus registers and coils, S7 data block, memory, process image,
// counter, timer and peripheral forms, and MC devices.
#include "daemon/southbound/address.hpp"

#include <expected>
#include <string>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::southbound {

namespace {

// The inner message of a refusal; the entry points wrap it with the caller's text.
using Inner = std::expected<PointAddress, std::string>;

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// A bit address at this limit is 2097151 * 8 + 7 = 16777215, the largest 24-bit value.
constexpr std::uint32_t kMaxByte = PointAddressParser::kMaxByteOffset;

// Compares directly because std::isdigit must not be given a negative char, which bytes of
// non-ASCII text can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, and callers rely on it: a missing number fails here, and those that read
// u[0] afterwards know that it exists.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// One or more ASCII digits, fitting 32 bits.
std::optional<std::uint32_t> digits_u32(std::string_view s) {
  // Needed before parse_int, which would accept a leading '+'.
  if (!all_digits(s)) return std::nullopt;
  const auto v = text::parse_int<std::uint32_t>(s);
  return v ? std::optional(*v) : std::nullopt;
}

// An optional single '+' then digits, fitting T.
template <typename T>
std::optional<T> plus_decimal(std::string_view s) {
  const auto v = text::parse_int<T>(s);
  return v ? std::optional(*v) : std::nullopt;
}

std::string byte_limit_message(std::uint32_t value) {
  return fmt::format("byte offset {} out of range (max {})", value, kMaxByte);
}

std::expected<std::uint8_t, std::string> bit_rule(std::string_view bit_text) {
  const auto bit = plus_decimal<std::uint8_t>(bit_text);
  // A text that does not fit 8 bits, such as "x" or "300", is quoted as written; one that parses,
  // such as "9", is refused below by its value.
  if (!bit) return refuse(fmt::format("bit index must be 0-7, got {}", bit_text));
  if (*bit > 7) return refuse(fmt::format("bit index must be 0-7, got {}", *bit));
  return *bit;
}

// Byte offset text of the strict forms: digits only, 32 bits, then the byte-offset limit.
std::expected<std::uint32_t, std::string> strict_byte_offset(std::string_view s) {
  // Three refusals with their own messages: "+5" is not all digits, "4294967296" does not fit 32
  // bits, and "2097152" is one above the limit.
  if (!all_digits(s)) return refuse(fmt::format("invalid byte offset {}", s));
  const auto v = digits_u32(s);
  if (!v) return refuse(fmt::format("byte offset out of range: {}", s));
  if (*v > kMaxByte) return refuse(byte_limit_message(*v));
  return *v;
}

// Builds the result of every form. Only the DBX form passes no area. With `bit` false, bit_index
// is 0 except for process-image bytes, words and dwords, which keep their width in it.
PointAddress make(std::optional<char32_t> area, std::uint32_t db, std::uint32_t start, bool bit,
                  std::uint8_t bit_index) {
  return PointAddress{.db = db, .area = area, .start = start, .bit = bit,
                      .bit_index = bit_index, .tag = std::nullopt};
}

// "40001" splits into area '4' and "0001", giving start 1. The number stays 1-based in the result,
// so whoever uses it must allow for that. "465536" is the last holding register accepted.
Inner parse_modbus_register(std::string_view u) {
  if (!all_digits(u)) return refuse(fmt::format("invalid modbus address {} (digits only expected)", u));
  const char area = u[0];
  if (area == '0' || area == '1') {
    return refuse(fmt::format(
        "coil/discrete input area {}xxxx (FC01/FC02) out of task 9 scope (registers 4xxxx/3xxxx only)",
        area));
  }
  if (area != '3' && area != '4') {
    return refuse(fmt::format(
        "unsupported modbus area {}xxxx (expected 4xxxx holding or 3xxxx input)", area));
  }
  const std::string_view rest = u.substr(1);
  const auto n = digits_u32(rest);
  // A lone "4" leaves an empty rest, which fails here.
  if (!n) return refuse(fmt::format("invalid modbus register number {}", rest));
  if (*n == 0) return refuse("modbus register number must be 1-based (e.g. 40001, not 40000)");
  if (*n > PointAddressParser::kMaxModbusNumber) {
    return refuse(fmt::format("modbus register number {} out of range (1..={})", *n,
                              PointAddressParser::kMaxModbusNumber));
  }
  return make(static_cast<char32_t>(area), 0, *n, false, 0);
}

// The caller has matched "DB", so the scan starts at 2. For "DB10.DBW4" it stops at 4, leaving the
// number 10 and the rest ".DBW4", which gives area 'W', db 10, start 4.
Inner parse_data_block(std::string_view u) {
  std::size_t end = 2;
  while (end < u.size() && is_digit(u[end])) ++end;
  const std::string_view run = u.substr(2, end - 2);
  if (run.empty()) return refuse("missing DB number (expected e.g. DB1.DBX0.0)");
  const auto db = digits_u32(run);
  if (!db) return refuse("DB number out of range");
  const std::string_view r = u.substr(end);
  constexpr std::string_view kSpecMessage =
      "expected .DB access spec or .<byte> (e.g. DB1.DBX0.0 or DB1.0)";
  if (r.empty()) return refuse(std::string(kSpecMessage));

  if (r.starts_with(".DB")) {
    if (r.size() == 3) return refuse("missing access type after .DB (expected e.g. DB1.DBX0.0)");
    // Decodes a whole character rather than one byte, so that the refusal of an unknown access
    // type does not quote half of a multi-byte character.
    const text::Decoded t = text::decode_utf8(r, 3);
    const std::string_view t_text = r.substr(3, t.length);
    const std::string_view o = r.substr(3 + t.length);
    if (t_text == "B" || t_text == "W" || t_text == "D") {
      if (o.empty()) return refuse(fmt::format("missing byte offset after DB{}", t_text));
      if (o.find('.') != std::string_view::npos) {
        return refuse(
            fmt::format("DB{} byte/word/dword address must not have bit suffix (got {})", t_text, o));
      }
      const auto offset = strict_byte_offset(o);
      if (!offset) return refuse(offset.error());
      return make(static_cast<char32_t>(t_text[0]), *db, *offset, false, 0);
    }
    if (t_text == "X") {
      // Splits at the first dot: "DB1.DBX10.3" gives byte 10 and bit 3. In "DBX0.1.2" the bit text
      // is "1.2", which bit_rule refuses.
      const std::size_t dot = o.find('.');
      if (dot == std::string_view::npos) {
        return refuse("DBX requires bit suffix .<bit> 0-7 (expected e.g. DB1.DBX0.0)");
      }
      const std::string_view byte_text = o.substr(0, dot);
      // No byte-offset limit here: the S7 driver applies its own.
      const auto offset = plus_decimal<std::uint32_t>(byte_text);
      if (!offset) return refuse(fmt::format("invalid byte offset {}", byte_text));
      const auto bit = bit_rule(o.substr(dot + 1));
      if (!bit) return refuse(bit.error());
      return make(std::nullopt, *db, *offset, true, *bit);
    }
    return refuse(fmt::format("unknown S7 access type {} (expected DBX/DBB/DBW/DBD)", t_text));
  }

  if (r[0] != '.') return refuse(std::string(kSpecMessage));
  const std::string_view o = r.substr(1);
  if (o.empty()) return refuse("missing byte offset after DB<n>. (expected e.g. DB1.0)");
  if (o.find('.') != std::string_view::npos) {
    return refuse("DB byte access must be DBn.<byte> (e.g. DB1.0), no bit suffix");
  }
  const auto offset = strict_byte_offset(o);
  if (!offset) return refuse(offset.error());
  // The short form equals DBB: "DB1.5" and "DB1.DBB5" give the same address.
  return make(U'B', *db, *offset, false, 0);
}

// V memory (R = U[1..]) and special memory (R = U[2..]).
Inner parse_memory(std::string_view r, bool v_form) {
  const std::size_t dot = r.find('.');
  std::uint8_t bit = 0;
  std::string_view byte_text = r;
  if (dot == std::string_view::npos) {
    if (r.empty()) {
      return refuse(v_form ? "missing byte offset for V address (e.g. V0 or V0.1)"
                           : "missing byte offset for SM address (e.g. SM0 or SM0.0)");
    }
  } else {
    // The bit is checked before the byte, so a text wrong in both reports the bit.
    const auto b = bit_rule(r.substr(dot + 1));
    if (!b) return refuse(b.error());
    bit = *b;
    byte_text = r.substr(0, dot);
  }
  const auto offset = plus_decimal<std::uint32_t>(byte_text);
  if (!offset) return refuse(fmt::format("invalid byte offset {}", byte_text));
  if (*offset > kMaxByte) return refuse(byte_limit_message(*offset));
  const bool is_bit = dot != std::string_view::npos;
  // V memory is expressed as data block 1: "V100.3" gives area 'V', db 1, start 100, bit 3. SM
  // uses area 'S' and db 0. Without a dot, `bit` is false and the index 0.
  return v_form ? make(U'V', 1, *offset, is_bit, bit) : make(U'S', 0, *offset, is_bit, bit);
}

Inner parse_mc_address(std::string_view u) {
  // Decoded as a character so that the message can show it whole. The text must not be empty; run
  // and parse_marker both ensure that.
  const text::Decoded l = text::decode_utf8(u, 0);
  const std::string_view l_text = u.substr(0, l.length);
  if (l_text != "D" && l_text != "M" && l_text != "X" && l_text != "Y") {
    return refuse(fmt::format("unsupported address area {} (expected MC D/M/X/Y)",
                              text::CharLiteral{l.scalar}));
  }
  // Skipping one byte is right here, because only the four ASCII letters get this far.
  const std::string_view rest = u.substr(1);
  if (rest.empty()) return refuse(fmt::format("missing device number for area {}", l_text));
  if (!all_digits(rest)) return refuse(fmt::format("invalid device number {}", rest));
  const auto n = digits_u32(rest);
  if (!n) return refuse(fmt::format("device number out of range: {}", rest));
  // D is a word device, so `bit` is false; M, X and Y are bit devices and set it. "D100" gives
  // area 'D', start 100.
  return make(static_cast<char32_t>(l_text[0]), 0, *n, l_text != "D", 0);
}

Inner parse_marker(std::string_view u) {
  // The marker form runs in a lambda so that its refusal can be kept while the MC form is tried.
  // "M0.9" fails both ways, and the caller then reads about the bit index rather than about an
  // invalid device number.
  const auto marker = [&]() -> Inner {
    const std::string_view r = u.substr(1);
    const std::size_t dot = r.find('.');
    if (dot == std::string_view::npos) {
      return refuse("M marker requires <byte>.<bit> (e.g. M0.0); MB/MW/MD not yet supported");
    }
    const std::string_view byte_text = r.substr(0, dot);
    if (byte_text.empty()) return refuse("missing byte offset for M address");
    const auto offset = strict_byte_offset(byte_text);
    if (!offset) return refuse(offset.error());
    const std::string_view bit_text = r.substr(dot + 1);
    if (bit_text.empty()) return refuse("missing bit index for M address");
    const auto bit = bit_rule(bit_text);
    if (!bit) return refuse(bit.error());
    return make(U'M', 0, *offset, true, *bit);
  }();
  if (marker) return marker;
  // "M100" is MC relay 100; a text that is neither form reports the marker's own problem.
  if (auto mc = parse_mc_address(u)) return mc;
  return marker;
}

Inner parse_process_image(std::string_view u) {
  const char l = u[0];
  const auto needs_form = [l] {
    return fmt::format("{} access requires <byte>.<bit> (e.g. {}0.1) or {}B/W/D<byte>", l, l, l);
  };
  // Without this check a lone "I" or "Q" would be read past its end on the next line.
  if (u.size() == 1) return refuse(needs_form());
  const char w = u[1];
  if (w == 'B' || w == 'W' || w == 'D') {
    const std::string_view r = u.substr(2);
    if (!all_digits(r)) return refuse(fmt::format("invalid byte offset {} for {}{}", r, l, w));
    const auto offset = digits_u32(r);
    if (!offset) return refuse(fmt::format("byte offset out of range: {}", r));
    if (*offset > kMaxByte) return refuse(byte_limit_message(*offset));
    // The width travels in bit_index while `bit` is false: "IB64" gives 0, "IW64" gives 1 and
    // "ID64" gives 2. A reader must look at `bit` first, since "I64.1" has index 1 as well.
    const std::uint8_t width = w == 'B' ? 0 : w == 'W' ? 1 : 2;
    return make(static_cast<char32_t>(l), 0, *offset, false, width);
  }
  const std::string_view r = u.substr(1);
  const std::size_t dot = r.find('.');
  if (dot == std::string_view::npos) return refuse(needs_form());
  const std::string_view byte_text = r.substr(0, dot);
  if (byte_text.empty()) return refuse(fmt::format("missing byte offset for {} address", l));
  const auto offset = strict_byte_offset(byte_text);
  if (!offset) return refuse(offset.error());
  const std::string_view bit_text = r.substr(dot + 1);
  if (bit_text.empty()) return refuse(fmt::format("missing bit index for {} address", l));
  const auto bit = bit_rule(bit_text);
  if (!bit) return refuse(bit.error());
  return make(static_cast<char32_t>(l), 0, *offset, true, *bit);
}

// Counters 'C', timers 'T' and peripheral words 'P'.
Inner parse_numbered_area(std::string_view x, char letter) {
  // Also refuses a bare letter such as "C", whose number is empty.
  if (!all_digits(x)) return refuse(fmt::format("invalid {} number {}", letter, x));
  const auto n = digits_u32(x);
  if (!n) return refuse(fmt::format("{} number out of range: {}", letter, x));
  if (*n > kMaxByte) {
    return refuse(fmt::format("{} number {} out of range (max {})", letter, *n, kMaxByte));
  }
  return make(static_cast<char32_t>(letter), 0, *n, false, 0);
}

// The order matters. "DB" must come before the MC fallback, which would take its D for a device
// letter, and M goes to parse_marker, which tries MC itself. The fallback serves D, X and Y and
// words the refusal for any unknown letter. The text must not be empty.
Inner parse_normalised(std::string_view u) {
  if (is_digit(u[0])) return parse_modbus_register(u);
  if (u.starts_with("DB")) return parse_data_block(u);
  if (u[0] == 'V') return parse_memory(u.substr(1), true);
  if (u.starts_with("SM")) return parse_memory(u.substr(2), false);
  if (u[0] == 'M') return parse_marker(u);
  if (u[0] == 'C') return parse_numbered_area(u.substr(1), 'C');
  if (u[0] == 'T') return parse_numbered_area(u.substr(1), 'T');
  if (u[0] == 'I' || u[0] == 'Q') return parse_process_image(u);
  // The four prefixes share area 'P': "PIW256" and "AIW256" both give start 256.
  if (u.starts_with("PIW") || u.starts_with("PQW") || u.starts_with("AIW") ||
      u.starts_with("AQW")) {
    return parse_numbered_area(u.substr(3), 'P');
  }
  return parse_mc_address(u);
}

// "00001" gives area '0', start 1 with `bit` set. Unlike the register form, it does not check the
// leading digit.
Inner parse_coil_normalised(std::string_view u) {
  if (!all_digits(u)) {
    return refuse(fmt::format("invalid modbus coil address {} (digits only expected)", u));
  }
  const std::string_view rest = u.substr(1);
  const auto n = digits_u32(rest);
  if (!n) return refuse(fmt::format("invalid modbus coil number {}", rest));
  if (*n == 0) return refuse("modbus coil number must be 1-based (e.g. 00001, not 00000)");
  if (*n > PointAddressParser::kMaxModbusNumber) {
    return refuse(fmt::format("modbus coil number {} out of range (1..={})", *n,
                              PointAddressParser::kMaxModbusNumber));
  }
  return make(static_cast<char32_t>(u[0]), 0, *n, true, 0);
}

Result<PointAddress> run(std::string_view text, std::string_view outer, Inner (*grammar)(std::string_view)) {
  const std::string_view trimmed = text::trim(text);
  // The grammars see trimmed upper-case text, so "db1.dbx0.0" and " DB1.DBX0.0 " parse alike. The
  // upper-case copy lives only for this statement, so a grammar's result must not keep a view into
  // it; messages are built as strings of their own.
  Inner inner = trimmed.empty() ? refuse("empty address") : grammar(text::to_ascii_upper(trimmed));
  if (inner) return std::move(*inner);
  // Quotes the caller's text untouched, while the inner message may quote the upper-case form.
  return fail(ErrorKind::ProtocolError,
              fmt::format("invalid {} address {}: {}", outer, text, inner.error()));
}

}  // namespace

Result<PointAddress> PointAddressParser::parse(std::string_view text) {
  return run(text, "point", parse_normalised);
}

Result<PointAddress> PointAddressParser::parse_coil(std::string_view text) {
  return run(text, "coil", parse_coil_normalised);
}

}  // namespace brenvo::southbound
