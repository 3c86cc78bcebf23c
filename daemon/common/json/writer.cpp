// JSON writer: our own serializer, because nlohmann's dump formats floats ("1e-07") and escapes
// differently from the texts the system fixes.
#include "daemon/common/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

namespace brenvo::json {

namespace {

// The shortest decimal digits that read back to |value|: value = 0.d1d2...dn × 10^kk.
struct Shortest {
  char digits[24];
  int length = 0;
  int kk = 0;  // 10^(kk-1) <= |value| < 10^kk
  bool negative = false;
};

Shortest shortest(double value) {
  char buf[40];
  // Scientific shortest form, e.g. "-1.5e+300", "1e-07", "0e+00".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // cannot fail: the buffer holds any double
  Shortest s;
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  while (p != end && *p != 'e') {
    if (*p != '.') s.digits[s.length++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
  }
  s.kk = exponent + 1;
  return s;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

void append_int(std::string& out, int n) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

template <class T>
void append_integer(std::string& out, T n) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

// When two shortest digit strings are equally close to the value (the exact value ends in a 5
// just past them), std::to_chars takes the even one; the plain form
// takes the one of larger magnitude: 1059438285926254.25 is "1059438285926254.3". Such ties need
// 16 or more digits, so only long results are checked against the exact expansion.
void round_ties_up(Shortest& s, double value) {
  if (s.length < 15) return;
  char exact[800];  // every double's exact expansion has at most 767 significant digits
  const auto [end, ec] =
      std::to_chars(exact, exact + sizeof exact, value, std::chars_format::scientific, 780);
  if (ec != std::errc()) return;
  const char* p = exact;
  if (*p == '-') ++p;
  char digits[800];
  int n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  while (n > 0 && digits[n - 1] == '0') --n;
  // A tie: the exact value has one digit more than the shortest form, and that digit is a 5.
  if (n != s.length + 1 || digits[n - 1] != '5') return;
  int exponent = 0;
  if (p != end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);
  // Round the exact digits up at the last shortest digit.
  int i = s.length - 1;
  while (i >= 0 && digits[i] == '9') digits[i--] = '0';
  if (i < 0) {
    // 99…95 rounds to 100…0: one digit, one decade higher.
    s.digits[0] = '1';
    s.length = 1;
    s.kk = exponent + 2;
    return;
  }
  ++digits[i];
  std::memcpy(s.digits, digits, static_cast<std::size_t>(s.length));
  while (s.length > 1 && s.digits[s.length - 1] == '0') --s.length;
  s.kk = exponent + 1;
}

void append_f64_plain(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  Shortest s = shortest(value);
  round_ties_up(s, value);
  if (s.negative) out.push_back('-');
  const std::string_view digits(s.digits, static_cast<std::size_t>(s.length));
  if (s.kk >= s.length) {
    out.append(digits);
    append_zeros(out, s.kk - s.length);
  } else if (s.kk > 0) {
    out.append(digits.substr(0, static_cast<std::size_t>(s.kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(s.kk)));
  } else {
    out.append("0.");
    append_zeros(out, -s.kk);
    out.append(digits);
  }
}

constexpr char kHex[] = "0123456789abcdef";

class Writer {
public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  template <class J>
  void value(const J& v, int level) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_.append("null");
        return;
      case nlohmann::detail::value_t::boolean:
        out_.append(v.template get<bool>() ? "true" : "false");
        return;
      case nlohmann::detail::value_t::number_integer:
        append_integer(out_, v.template get<std::int64_t>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        append_integer(out_, v.template get<std::uint64_t>());
        return;
      case nlohmann::detail::value_t::number_float:
        append_f64(out_, v.template get<double>());
        return;
      case nlohmann::detail::value_t::string:
        append_quoted(out_, v.template get_ref<const typename J::string_t&>());
        return;
      case nlohmann::detail::value_t::binary: {
        // Not produced by this project; written as an array of byte values.
        J bytes = J::array();
        for (const auto b : v.get_binary()) bytes.push_back(b);
        value(bytes, level);
        return;
      }
      case nlohmann::detail::value_t::array: {
        const auto& items = v.template get_ref<const typename J::array_t&>();
        if (items.empty()) {
          out_.append("[]");
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : items) {
          if (!first) out_.push_back(',');
          first = false;
          newline(level + 1);
          value(item, level + 1);
        }
        newline(level);
        out_.push_back(']');
        return;
      }
      case nlohmann::detail::value_t::object: {
        const auto& members = v.template get_ref<const typename J::object_t&>();
        if (members.empty()) {
          out_.append("{}");
          return;
        }
        out_.push_back('{');
        bool first = true;
        // std::map iterates in ascending byte order (char_traits compares as unsigned char);
        // ordered_map in insertion order.
        for (const auto& [key, member] : members) {
          if (!first) out_.push_back(',');
          first = false;
          newline(level + 1);
          append_quoted(out_, key);
          out_.append(pretty_ ? ": " : ":");
          value(member, level + 1);
        }
        newline(level);
        out_.push_back('}');
        return;
      }
    }
  }

private:
  void newline(int level) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
};

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* span = p;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(span, p);
    span = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(span, end);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const Shortest s = shortest(value);
  if (s.negative) out.push_back('-');
  const std::string_view digits(s.digits, static_cast<std::size_t>(s.length));
  const int k = s.kk - s.length;  // value = digits × 10^k
  if (k >= 0 && s.kk <= 16) {
    // 1234e7 -> 12340000000.0
    out.append(digits);
    append_zeros(out, k);
    out.append(".0");
  } else if (s.kk > 0 && s.kk <= 16) {
    // 1234e-2 -> 12.34
    out.append(digits.substr(0, static_cast<std::size_t>(s.kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(s.kk)));
  } else if (s.kk > -5 && s.kk <= 0) {
    // 1234e-6 -> 0.001234
    out.append("0.");
    append_zeros(out, -s.kk);
    out.append(digits);
  } else {
    // 1e30, 1234e30 -> 1.234e33
    out.push_back(digits[0]);
    if (s.length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    append_int(out, s.kk - 1);
  }
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f64_plain(double value) {
  std::string out;
  append_f64_plain(out, value);
  return out;
}

void append_dump(std::string& out, const nlohmann::json& value, Format format, int level) {
  Writer(out, format == Format::Pretty).value(value, level);
}

void append_dump(std::string& out, const nlohmann::ordered_json& value, Format format,
                 int level) {
  Writer(out, format == Format::Pretty).value(value, level);
}

std::string dump(const nlohmann::json& value, Format format) {
  std::string out;
  append_dump(out, value, format, 0);
  return out;
}

std::string dump(const nlohmann::ordered_json& value, Format format) {
  std::string out;
  append_dump(out, value, format, 0);
  return out;
}

}  // namespace brenvo::json
