// Strict JSON reader. Its error texts and positions follow the widely used strict reader the
// system's texts come from: the reason, then " at line L column C", where C is the 1-based byte
// column of the last character consumed when the failure was detected ("peek" failures count the
// character looked at as consumed).
#include "daemon/common/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/text/utf8.hpp"

namespace brenvo::json {

std::string Error::to_string() const {
  return fmt::format("{} at line {} column {}", reason, pos.line, pos.column);
}

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that need no attention inside a string: printable ASCII other than '"' and '\\'.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0 when it is not one.
// Same acceptance as a standard UTF-8 validator: no overlong forms, no surrogates, <= U+10FFFF.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A BigInt's text as the float nearest to it.
double nearest_double(std::string_view integer) {
  double d = 0.0;
  std::from_chars(integer.data(), integer.data() + integer.size(), d);
  return d;
}

// Builds the position-carrying tree.
struct NodeSink {
  using Value = Node;
  using ArrayT = Node::Array;
  using ObjectT = Node::Object;
  static constexpr bool kPositions = true;
  static constexpr bool kBigInts = true;

  static void set_null(Value& v) { v.value.emplace<Null>(); }
  static void set_bool(Value& v, bool b) { v.value.emplace<bool>(b); }
  static void set_u64(Value& v, std::uint64_t n) { v.value.emplace<std::uint64_t>(n); }
  static void set_i64(Value& v, std::int64_t n) { v.value.emplace<std::int64_t>(n); }
  static void set_f64(Value& v, double d) { v.value.emplace<double>(d); }
  static void set_big(Value& v, std::string_view text) { v.value.emplace<BigInt>(BigInt{std::string(text)}); }
  static std::string& make_string(Value& v) { return v.value.emplace<std::string>(); }
  static ArrayT& make_array(Value& v) { return v.value.emplace<ArrayT>(); }
  static ObjectT& make_object(Value& v) { return v.value.emplace<ObjectT>(); }
  static Value& push(ArrayT& a) { return a.emplace_back(); }
  // Duplicates are kept for the record decoders.
  static Value* add_member(Value& parent, ObjectT& o, std::string& key, Position key_end) {
    parent.key_ends.push_back(key_end);
    return &o.emplace_back(std::move(key), Node{}).second;
  }
  static void set_span(Value& v, Position start, Position end) {
    v.start = start;
    v.end = end;
  }
};

// Builds a generic value directly and refuses duplicate members.
struct ValueSink {
  using Value = nlohmann::json;
  using ArrayT = nlohmann::json::array_t;
  using ObjectT = nlohmann::json::object_t;
  static constexpr bool kPositions = false;

  static void set_null(Value& v) { v = nullptr; }
  static void set_bool(Value& v, bool b) { v = b; }
  static void set_u64(Value& v, std::uint64_t n) { v = n; }
  static void set_i64(Value& v, std::int64_t n) { v = n; }
  static void set_f64(Value& v, double d) { v = d; }
  // A generic value has no place for a BigInt: never asked to keep one (kBigInts), it would hold
  // the nearest float.
  static constexpr bool kBigInts = false;
  static void set_big(Value& v, std::string_view text) { v = nearest_double(text); }
  static std::string& make_string(Value& v) {
    v = nlohmann::json::string_t();
    return v.get_ref<nlohmann::json::string_t&>();
  }
  static ArrayT& make_array(Value& v) {
    v = nlohmann::json::array();
    return v.get_ref<ArrayT&>();
  }
  static ObjectT& make_object(Value& v) {
    v = nlohmann::json::object();
    return v.get_ref<ObjectT&>();
  }
  static Value& push(ArrayT& a) { return a.emplace_back(); }
  // nullptr for a key already present; try_emplace leaves `key` intact then.
  static Value* add_member(Value&, ObjectT& o, std::string& key, Position) {
    auto [it, inserted] = o.try_emplace(std::move(key));
    return inserted ? &it->second : nullptr;
  }
  static void set_span(Value&, Position, Position) {}
};

template <class Sink>
class Parser {
public:
  using Value = typename Sink::Value;

  explicit Parser(std::string_view text, Overflow overflow = Overflow::refused)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        line_start_(text.data()), overflow_(overflow) {}

  bool document(Value& out) {
    if (!value(out, 0)) return false;
    skip_ws();
    if (p_ != end_) return peek_fail(kTrailingCharacters);
    return true;
  }

  Error error() { return Error{std::move(reason_), position_of(error_index_)}; }

private:
  // --- positions ---------------------------------------------------------------------------

  // Position after `index` bytes have been consumed: the line and 1-based column of the last
  // consumed byte, a consumed line feed counting as column 0 of the next line.
  Position position_of(std::size_t index) const {
    const char* at = begin_ + index;
    const char* line_start = begin_;
    std::uint32_t line = 1;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return Position{line, static_cast<std::uint32_t>(at - line_start)};
  }

  // Position of the character at `ch`, which lies on the current line (only white space outside
  // strings may hold a line feed, and skip_ws keeps the line count).
  Position here(const char* ch) const {
    return Position{line_, static_cast<std::uint32_t>(ch - line_start_ + 1)};
  }

  // --- failures ----------------------------------------------------------------------------

  // Failure after the characters up to p_ were consumed.
  bool fail(std::string_view reason) {
    reason_.assign(reason);
    error_index_ = static_cast<std::size_t>(p_ - begin_);
    return false;
  }
  // Failure on the character looked at (p_) without consuming it; at the end of the text, the
  // last character.
  bool peek_fail(std::string_view reason) {
    reason_.assign(reason);
    error_index_ = std::min(static_cast<std::size_t>(p_ - begin_) + 1,
                            static_cast<std::size_t>(end_ - begin_));
    return false;
  }

  // --- scanning ----------------------------------------------------------------------------

  void skip_ws() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool value(Value& out, int depth) {
    skip_ws();
    if (p_ == end_) return peek_fail(kEofValue);
    Position start{};
    if constexpr (Sink::kPositions) start = here(p_);
    switch (*p_) {
      case 'n':
        ++p_;
        if (!ident("ull")) return false;
        Sink::set_null(out);
        break;
      case 't':
        ++p_;
        if (!ident("rue")) return false;
        Sink::set_bool(out, true);
        break;
      case 'f':
        ++p_;
        if (!ident("alse")) return false;
        Sink::set_bool(out, false);
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!number(out)) return false;
        break;
      case '"':
        ++p_;
        if (!string(Sink::make_string(out))) return false;
        break;
      case '[':
        if (depth + 1 > kMaxDepth) return peek_fail(kRecursionLimit);
        ++p_;
        if (!array(out, depth + 1)) return false;
        break;
      case '{':
        if (depth + 1 > kMaxDepth) return peek_fail(kRecursionLimit);
        ++p_;
        if (!object(out, depth + 1)) return false;
        break;
      default:
        return peek_fail(kExpectedValue);
    }
    if constexpr (Sink::kPositions) Sink::set_span(out, start, here(p_ - 1));
    return true;
  }

  bool ident(std::string_view rest) {
    for (const char expected : rest) {
      if (p_ == end_) return fail(kEofValue);
      if (*p_++ != expected) return fail(kExpectedIdent);
    }
    return true;
  }

  bool number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail(kEofValue);
    const char first = *p_++;
    std::uint64_t significand = 0;
    bool overflow = false;   // more integer digits than a u64 holds: the value becomes a float
    bool nonzero = false;    // some digit of the significand is not 0
    std::int64_t int_digits = 0;       // integer digits (when the integer part is not 0)
    std::int64_t leading_frac_zeros = 0;  // zeros after '.' before the first nonzero digit
    if (first == '0') {
      if (p_ != end_ && is_digit(*p_)) return peek_fail(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      nonzero = true;
      int_digits = 1;
      while (p_ != end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (!overflow) {
          if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
          } else {
            significand = significand * 10 + digit;
          }
        }
        ++int_digits;
        ++p_;
      }
    } else {
      return fail(kInvalidNumber);
    }

    bool is_float = overflow;
    const char* integer_end = p_;  // a fraction or an exponent follows when p_ moves on
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return peek_fail(kEofValue);
      if (!is_digit(*p_)) return peek_fail(kInvalidNumber);
      while (p_ != end_ && is_digit(*p_)) {
        if (*p_ != '0') {
          nonzero = true;
        } else if (!nonzero) {
          ++leading_frac_zeros;
        }
        ++p_;
      }
      is_float = true;
    }
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool exponent_negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        exponent_negative = *p_ == '-';
        ++p_;
      }
      if (p_ == end_) return fail(kEofValue);
      const char e0 = *p_++;
      if (!is_digit(e0)) return fail(kInvalidNumber);
      exponent = e0 - '0';
      while (p_ != end_ && is_digit(*p_)) {
        exponent = exponent * 10 + (*p_++ - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          // An exponent beyond 32 bits: infinity is refused where the digit is found; a zero
          // significand or a negative exponent gives zero.
          if (nonzero && !exponent_negative && overflow_ == Overflow::refused) return fail(kNumberOutOfRange);
          while (p_ != end_ && is_digit(*p_)) ++p_;
          break;
        }
      }
      if (exponent_negative) exponent = -exponent;
      is_float = true;
    }

    // A device's answer keeps an integer beyond 64 bits by its digits (Node BigInt): whether a
    // reading would round it can only be told from them.
    const bool keeps_big = Sink::kBigInts && overflow_ == Overflow::infinite && p_ == integer_end;
    if (!is_float) {
      if (!negative) {
        Sink::set_u64(out, significand);
      } else if (significand == 0) {
        Sink::set_f64(out, -0.0);  // "-0" is the float -0.0: only a fraction-free non-negative text is unsigned
      } else if (significand <= std::uint64_t{1} << 63) {
        Sink::set_i64(out, static_cast<std::int64_t>(0 - significand));
      } else if (keeps_big) {
        Sink::set_big(out, std::string_view(start, p_));
      } else {
        Sink::set_f64(out, -static_cast<double>(significand));
      }
      return true;
    }

    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Overflow or underflow: tell them apart by the decimal magnitude of the first digit.
      const std::int64_t magnitude =
          (int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1)) + exponent;
      if (magnitude >= 0) {
        if (overflow_ == Overflow::refused) return fail(kNumberOutOfRange);
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      } else {
        d = negative ? -0.0 : 0.0;
      }
    } else if (ec != std::errc() || ptr != p_) {
      return fail(kInvalidNumber);  // not reached: the grammar was checked above
    } else if (keeps_big) {
      Sink::set_big(out, std::string_view(start, p_));
      return true;
    }
    Sink::set_f64(out, d);
    return true;
  }

  // p_ is just after the opening quote; on success just after the closing quote.
  bool string(std::string& out) {
    bool bad_utf8 = false;
    const char* span = p_;
    for (;;) {
      while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return fail(kEofString);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(span, p_);
        ++p_;
        // Invalid UTF-8 is reported once the string is complete, at its closing quote.
        if (bad_utf8) return fail(kInvalidUnicode);
        return true;
      }
      if (c == '\\') {
        out.append(span, p_);
        ++p_;
        if (!escape(out)) return false;
        span = p_;
        continue;
      }
      if (c < 0x20) {
        ++p_;
        return fail(kControlCharacter);
      }
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        bad_utf8 = true;
        ++p_;
      } else {
        p_ += n;
      }
    }
  }

  // p_ is just after the backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return fail(kEofString);
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return unicode_escape(out);
      default: return fail(kInvalidEscape);
    }
  }

  bool hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail(kEofString);
    }
    n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      ok = ok && h >= 0;
      n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    p_ += 4;
    return ok ? true : fail(kInvalidEscape);
  }

  // p_ is just after "\u".
  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (p_ == end_) return fail(kEofString);
    if (*p_ != '\\') {
      ++p_;
      return fail(kUnexpectedEndOfHexEscape);
    }
    ++p_;
    if (p_ == end_) return fail(kEofString);
    if (*p_ != 'u') {
      ++p_;
      return fail(kUnexpectedEndOfHexEscape);
    }
    ++p_;
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneLeadingSurrogate);
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // p_ is just after '['; on success just after ']'.
  bool array(Value& out, int depth) {
    auto& items = Sink::make_array(out);
    bool first = true;
    for (;;) {
      skip_ws();
      if (p_ == end_) return peek_fail(kEofList);
      if (*p_ == ']') break;
      if (first) {
        first = false;
      } else if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return peek_fail(kEofValue);
        if (*p_ == ']') return peek_fail(kTrailingComma);
      } else {
        return peek_fail(kExpectedListCommaOrEnd);
      }
      if (!value(Sink::push(items), depth)) return false;
    }
    ++p_;
    return true;
  }

  // p_ is just after '{'; on success just after '}'.
  bool object(Value& out, int depth) {
    auto& members = Sink::make_object(out);
    bool first = true;
    for (;;) {
      skip_ws();
      if (p_ == end_) return peek_fail(kEofObject);
      if (*p_ == '}') break;
      if (*p_ == ',' && !first) {
        ++p_;
        skip_ws();
        if (p_ == end_) return peek_fail(kEofValue);
      } else if (first) {
        first = false;
      } else {
        return peek_fail(kExpectedObjectCommaOrEnd);
      }
      if (*p_ == '}') return peek_fail(kTrailingComma);
      if (*p_ != '"') return peek_fail(kKeyMustBeString);
      ++p_;
      std::string key;
      if (!string(key)) return false;
      const Position key_end = Sink::kPositions ? here(p_ - 1) : Position{};
      Value* member = Sink::add_member(out, members, key, key_end);
      if (member == nullptr) {
        reason_ = fmt::format("duplicate field `{}`", text::excerpt(key));
        error_index_ = static_cast<std::size_t>(p_ - begin_);
        return false;
      }
      skip_ws();
      if (p_ == end_) return peek_fail(kEofObject);
      if (*p_ != ':') return peek_fail(kExpectedColon);
      ++p_;
      if (!value(*member, depth)) return false;
    }
    ++p_;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint32_t line_ = 1;
  const char* line_start_;
  Overflow overflow_;
  std::string reason_;
  std::size_t error_index_ = 0;
};

}  // namespace

std::expected<Node, Error> parse(std::string_view text, Overflow overflow) {
  Parser<NodeSink> parser(text, overflow);
  Node root;
  if (!parser.document(root)) return std::unexpected(parser.error());
  return root;
}

std::expected<nlohmann::json, Error> parse_value(std::string_view text) {
  Parser<ValueSink> parser(text);
  nlohmann::json root;
  if (!parser.document(root)) return std::unexpected(parser.error());
  return root;
}

nlohmann::json to_value(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return std::get<bool>(node.value);
    case Node::Kind::U64: return std::get<std::uint64_t>(node.value);
    case Node::Kind::I64: return std::get<std::int64_t>(node.value);
    case Node::Kind::F64: return std::get<double>(node.value);
    case Node::Kind::BigInt: return nearest_double(std::get<BigInt>(node.value).text);
    case Node::Kind::String: return node.string();
    case Node::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(node.array().size());
      for (const auto& item : node.array()) items.push_back(to_value(item));
      return out;
    }
    case Node::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (const auto& [key, member] : node.object()) members.insert_or_assign(key, to_value(member));
      return out;
    }
  }
  return nullptr;
}

}  // namespace brenvo::json
