// Quoted and character-literal forms: runs of characters that need no escape are copied whole.
#include "daemon/common/text/quote.hpp"

#include "daemon/common/text/unicode.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::text {

namespace {

// Writes quoted strings and character literals through one set of templates that work on either of
// two sinks, a std::string or an fmt output iterator. quote_into scans the text, holds back a run
// of plain bytes and flushes it before each escape or replacement; char_literal_into handles a
// single character. Both share the escape helpers, so the two output kinds cannot drift apart. The
// public functions at the end merely choose the sink.
struct StringSink {
  std::string& s;
  void put(std::string_view v) { s.append(v); }
  void put(char c) { s.push_back(c); }
};

struct FmtSink {
  fmt::appender it;
  void put(std::string_view v) { it = fmt::format_to(it, "{}", v); }
  void put(char c) { *it++ = c; }
};

// Writes \u{hex}: lower-case hex digits, no leading zeros.
template <typename Sink>
void put_unicode_escape(Sink& out, char32_t c) {
  // Filled from the end, as the digits come out lowest first. Eight hex digits and the four
  // framing characters need 12 bytes at most.
  char buf[16];
  char* p = buf + sizeof buf;
  *--p = '}';
  std::uint32_t v = c;
  // The body runs at least once, so zero still yields a digit.
  do {
    *--p = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  *--p = '{';
  *--p = 'u';
  *--p = '\\';
  out.put(std::string_view(p, static_cast<std::size_t>(buf + sizeof buf - p)));
}

enum class Quote { Double, Single };

// The escape of an ASCII character, or nothing when it stands for itself.
inline std::string_view ascii_escape(char c, Quote q) {
  switch (c) {
    case '\0': return "\\0";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    case '\\': return "\\\\";
    // A quote mark is escaped only when it is also the delimiter.
    case '"': return q == Quote::Double ? "\\\"" : std::string_view();
    case '\'': return q == Quote::Single ? "\\'" : std::string_view();
    default: return {};
  }
}

// Writes one character in escaped or plain form; `raw` is its UTF-8 form when it has one.
template <typename Sink>
void put_char(Sink& out, char32_t c, Quote q, std::string_view raw) {
  if (c < 0x80) {
    const std::string_view esc = ascii_escape(static_cast<char>(c), q);
    if (!esc.empty()) {
      out.put(esc);
    } else if (c < 0x20 || c == 0x7F) {
      put_unicode_escape(out, c);
    } else {
      out.put(static_cast<char>(c));
    }
    return;
  }
  if (is_grapheme_extend(c) || !is_printable(c)) {
    put_unicode_escape(out, c);
  } else {
    out.put(raw);
  }
}

template <typename Sink>
void quote_into(Sink& out, std::string_view text) {
  out.put('"');
  std::size_t run = 0;  // start of the pending run of bytes that stand for themselves
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      ++pos;
      continue;
    }
    if (b < 0x80) {
      // The pending run must go out before the escape to keep the order. For a, tab, b: "a" is
      // flushed at the tab, the escape follows, run becomes 2, and "b" is written after the loop.
      out.put(text.substr(run, pos - run));
      put_char(out, b, Quote::Double, {});
      run = ++pos;
      continue;
    }
    const Decoded d = decode_utf8(text, pos);
    if (d.ok && !is_grapheme_extend(d.scalar) && is_printable(d.scalar)) {
      pos += d.length;  // printable non-ASCII joins the run
      continue;
    }
    out.put(text.substr(run, pos - run));
    if (d.ok) {
      put_unicode_escape(out, d.scalar);
    } else {
      out.put("\xEF\xBF\xBD");  // U+FFFD, printable
    }
    // For ill-formed input the length is that of the rejected part, at least 1, so the scan moves
    // on.
    pos += d.length;
    run = pos;
  }
  out.put(text.substr(run));
  out.put('"');
}

template <typename Sink>
void char_literal_into(Sink& out, char32_t c) {
  out.put('\'');
  // These values have no UTF-8 form, and append_utf8 would turn them into U+FFFD and hide the
  // number.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    put_unicode_escape(out, c);
  } else {
    std::string raw;
    if (c >= 0x80) append_utf8(raw, c);
    put_char(out, c, Quote::Single, raw);
  }
  out.put('\'');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // Room for the text and both delimiters; escapes can still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  StringSink sink{out};
  quote_into(sink, text);
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_char_literal(std::string& out, char32_t c) {
  StringSink sink{out};
  char_literal_into(sink, c);
}

std::string char_literal(char32_t c) {
  std::string out;
  append_char_literal(out, c);
  return out;
}

fmt::appender write_quoted(fmt::appender out, std::string_view text) {
  FmtSink sink{out};
  quote_into(sink, text);
  return sink.it;
}

fmt::appender write_char_literal(fmt::appender out, char32_t c) {
  FmtSink sink{out};
  char_literal_into(sink, c);
  return sink.it;
}

}  // namespace brenvo::text
