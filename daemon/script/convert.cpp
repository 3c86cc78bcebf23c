// Texts and values between the engine and the daemon: the engine's CESU-8 strings to UTF-8 and
// back, and JavaScript values to JSON and back, with the limits that keep a script from growing a
// conversion beyond its heap.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/script/host.hpp"

namespace brenvo::script::engine {

namespace {

// A unit from surrogate_at below kLowFirst is a high surrogate (D800..DBFF); from kLowFirst to
// kLowLast it is a low one.
constexpr char32_t kHighFirst = 0xD800;
constexpr char32_t kLowFirst = 0xDC00;
constexpr char32_t kLowLast = 0xDFFF;

// A surrogate code unit written as three bytes (ED A0..BF 80..BF), or 0.
char32_t surrogate_at(std::string_view s, std::size_t pos) {
  // pos may lie at or past the end, since cesu_to_utf8 also asks about pos + 3. 0 can stand for
  // "none" because a real surrogate is at least 0xD800.
  if (pos + 3 > s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  const auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (b0 != 0xED || (b1 & 0xE0U) != 0xA0U || (b2 & 0xC0U) != 0x80U) return 0;
  // ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D. The mask test above leaves ED 80..9F, ordinary
  // characters up to U+D7FF, to the UTF-8 decoder.
  return 0xD000U | ((b1 & 0x3FU) << 6U) | (b2 & 0x3FU);
}

// Takes units from 0x0800 to 0xFFFF, surrogates included; a smaller one would come out overlong.
// 0xD83D becomes ED A0 BD, the reverse of surrogate_at.
void append_unit3(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(0xE0U | (unit >> 12U)));
  out.push_back(static_cast<char>(0x80U | ((unit >> 6U) & 0x3FU)));
  out.push_back(static_cast<char>(0x80U | (unit & 0x3FU)));
}

bool all_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_view_key(std::string_view key) {
  return key == "length" || key == "byteLength" || key == "byteOffset" || key == "BYTES_PER_ELEMENT";
}

// One conversion's running state. bytes estimates the JSON text as it grows and is never lowered,
// so the limit ends a walk while the result is still being built. full_message is a view and must
// outlive the conversion.
struct ToJson {
  duk_context* ctx;
  std::size_t max_bytes;
  std::string_view full_message;
  std::size_t bytes = 0;

  void add(std::size_t n) {
    bytes += n;
    if (bytes > max_bytes) throw_type_error(ctx, full_message);
  }

  // Whole numbers become JSON integers, so 5 is dumped as 5 and not 5.0. NaN and the infinities,
  // which JSON cannot write, become null. Each finite number is charged a flat 24 bytes, whatever
  // its digits.
  nlohmann::json number(double v) {
    if (!std::isfinite(v)) {
      add(4);
      return nullptr;
    }
    add(24);
    constexpr double kTwo63 = 9223372036854775808.0;
    // The range test precedes the casts, which are undefined for a double that does not fit. -2^63
    // fits int64 exactly; +2^63 is stored one lower, as 9223372036854775807. Negative zero is not
    // below 0 and becomes plain 0.
    if (v == std::trunc(v) && std::fabs(v) <= kTwo63) {
      if (v < 0) return static_cast<std::int64_t>(v);
      if (v == kTwo63) return std::uint64_t{9223372036854775807ULL};
      return static_cast<std::uint64_t>(v);
    }
    return v;
  }

  nlohmann::json convert(duk_idx_t idx, int depth) {
    // Callers pass -1, which would mean another slot after the next push, so the index is made
    // absolute first.
    idx = duk_normalize_index(ctx, idx);
    duk_require_stack(ctx, 8);
    // Objects that contain themselves end here too. Scalars count as a level: an element of an
    // array at the deepest permitted level is already too deep.
    if (depth > kMaxConvertedDepth) {
      throw_type_error(ctx, fmt::format("JSON conversion nests deeper than {} levels", kMaxConvertedDepth));
    }
    switch (duk_get_type(ctx, idx)) {
      case DUK_TYPE_BOOLEAN:
        add(5);
        return duk_get_boolean(ctx, idx) != 0;
      case DUK_TYPE_NUMBER: return number(duk_get_number(ctx, idx));
      case DUK_TYPE_STRING: {
        // The engine reports symbols as strings, so they have to be turned away before the text is
        // read.
        if (duk_is_symbol(ctx, idx)) throw_type_error(ctx, "unsupported value type for JSON conversion");
        std::string s = string_at(ctx, idx);
        // The 2 stands for the quotes; escapes are not counted, so the dumped text can be longer
        // than the estimate.
        add(s.size() + 2);
        return s;
      }
      case DUK_TYPE_OBJECT:
        if (duk_is_array(ctx, idx)) return array(idx, depth);
        return object(idx, depth);
      case DUK_TYPE_BUFFER:
      case DUK_TYPE_LIGHTFUNC:
        // A plain buffer is a typed array and a light function a function: neither has own
        // properties that convert.
        add(2);
        return nlohmann::json::object();
      default:
        add(4);
        return nullptr;
    }
  }

  nlohmann::json array(duk_idx_t idx, int depth) {
    duk_get_prop_string(ctx, idx, "length");
    const double claimed = duk_to_number(ctx, -1);
    duk_pop(ctx);
    const double length = std::isnan(claimed) || claimed < 0 ? 0 : std::trunc(claimed);
    // Compared as a double, before the cast and before anything is reserved. Lengths that are NaN
    // or negative have become 0 by now, and 2.7 has become 2.
    if (length > static_cast<double>(kMaxConvertedArray)) {
      throw_type_error(ctx, fmt::format("JSON conversion: array length {} exceeds {}",
                                        text::format_f64_plain(length), kMaxConvertedArray));
    }
    const auto n = static_cast<std::size_t>(length);
    nlohmann::json out = nlohmann::json::array();
    // A script can claim a long array without filling it, so the first reservation stops at 4096
    // elements and the rest grows as elements are counted.
    out.get_ref<nlohmann::json::array_t&>().reserve(std::min<std::size_t>(n, 4096));
    add(2);
    for (std::size_t i = 0; i < n; ++i) {
      // A hole reads as undefined and converts to null, so it still costs 4 bytes plus 1 for the
      // comma.
      duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));
      out.push_back(convert(-1, depth + 1));
      duk_pop(ctx);
      add(1);
    }
    return out;
  }

  nlohmann::json object(duk_idx_t idx, int depth) {
    nlohmann::json out = nlohmann::json::object();
    add(2);
    // A typed array's length and offsets are the engine's own properties of the view; elsewhere
    // they live on the prototype, which is not converted.
    const bool view = duk_is_buffer_data(ctx, idx) != 0;
    // Non-enumerable own properties are included, unlike in JSON.stringify, so the message of an
    // Error survives. Symbol keys are not enumerated.
    duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE);
    while (duk_next(ctx, -1, 1) != 0) {
      // [... enum key value]
      if (!duk_is_undefined(ctx, -1)) {
        std::string key = string_at(ctx, -2);
        // Index keys are dropped, which leaves out the elements of typed arrays. Undefined members
        // are dropped as well, whereas undefined inside an array becomes null.
        if (!is_array_index_key(key) && !(view && is_view_key(key))) {
          add(key.size() + 4);
          nlohmann::json value = convert(-1, depth + 1);
          // Keys that differ in the engine can meet here: two different lone surrogates both turn
          // into the replacement character, and the later member wins.
          out[std::move(key)] = std::move(value);
        }
      }
      duk_pop_2(ctx);
    }
    duk_pop(ctx);
    return out;
  }
};

}  // namespace

// Accepts canonical decimal text from 0 to 4294967294: "7" is an index, "07" and "4294967295" are
// not. The limit of 10 characters keeps v far from overflowing.
bool is_array_index_key(std::string_view key) {
  if (key.empty() || key.size() > 10) return false;
  if (key.size() > 1 && key[0] == '0') return false;
  std::uint64_t v = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v < 4294967295ULL;
}

std::string cesu_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    if (const char32_t unit = surrogate_at(s, pos); unit != 0) {
      if (unit < kLowFirst) {
        // ED A0 BD ED B8 80 holds D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600. With
        // too few bytes left, low is 0 and the pair fails.
        const char32_t low = surrogate_at(s, pos + 3);
        if (low >= kLowFirst && low <= kLowLast) {
          text::append_utf8(out, 0x10000 + ((unit - kHighFirst) << 10U) + (low - kLowFirst));
          pos += 6;
          continue;
        }
      }
      // A lone surrogate costs just its own three bytes, so a high one followed by a proper pair
      // is replaced and the pair still decodes.
      text::append_utf8(out, text::kReplacementChar);
      pos += 3;
      continue;
    }
    const text::Decoded d = text::decode_utf8(s, pos);
    text::append_utf8(out, d.ok ? d.scalar : text::kReplacementChar);
    // The loop ends only if a failed decode also reports a length of at least 1.
    pos += d.length;
  }
  return out;
}

void push_text(duk_context* ctx, std::string_view bytes) {
  if (all_ascii(bytes)) {
    duk_push_lstring(ctx, bytes.data(), bytes.size());
    return;
  }
  std::string internal;
  internal.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const text::Decoded d = text::decode_utf8(bytes, pos);
    pos += d.length;
    const char32_t c = d.ok ? d.scalar : text::kReplacementChar;
    if (c >= 0x10000) {
      // The reverse of the pairing in cesu_to_utf8: U+1F600 less 0x10000 is 0xF600, whose upper
      // ten bits give D83D and lower ten DE00. Four bytes become six.
      append_unit3(internal, kHighFirst + ((c - 0x10000) >> 10U));
      append_unit3(internal, kLowFirst + ((c - 0x10000) & 0x3FFU));
    } else {
      text::append_utf8(internal, c);
    }
  }
  duk_push_lstring(ctx, internal.data(), internal.size());
}

std::string string_at(duk_context* ctx, duk_idx_t idx) {
  duk_size_t len = 0;
  // Reads without converting: a value that is not a string gives empty text. The pointer belongs
  // to the engine's string, hence the copy.
  const char* p = duk_get_lstring(ctx, idx, &len);
  if (p == nullptr) return {};
  return cesu_to_utf8(std::string_view(p, len));
}

std::string value_to_string(duk_context* ctx, duk_idx_t idx) {
  // The engine converts in place, so a copy is converted and the caller's value keeps its type.
  // For an object this can run the script's own toString, which may throw.
  duk_dup(ctx, idx);
  duk_size_t len = 0;
  const char* p = duk_to_lstring(ctx, -1, &len);
  std::string out = cesu_to_utf8(std::string_view(p, len));
  duk_pop(ctx);
  return out;
}

void throw_type_error(duk_context* ctx, std::string_view message) {
  // The error starts with an empty message and gets the real one as a property, so that the text
  // passes through push_text and a percent sign in it is never read as a format.
  duk_push_error_object(ctx, DUK_ERR_TYPE_ERROR, "%s", "");
  push_text(ctx, message);
  duk_put_prop_string(ctx, -2, "message");
  (void)duk_throw(ctx);
  __builtin_unreachable();
}

nlohmann::json js_to_json(duk_context* ctx, duk_idx_t idx, std::size_t max_bytes,
                          std::string_view full_message, std::size_t& bytes) {
  // bytes is written on success alone; a conversion that throws leaves the caller's value as it
  // was.
  ToJson state{ctx, max_bytes, full_message};
  nlohmann::json out = state.convert(idx, 0);
  bytes = state.bytes;
  return out;
}

void json_to_js(duk_context* ctx, const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  // Pushes exactly one value. Each level of nesting asks for its own slots, since a container, a
  // key and a member are on the stack together.
  duk_require_stack(ctx, 4);
  switch (value.type()) {
    case Kind::boolean: duk_push_boolean(ctx, value.get<bool>() ? 1 : 0); return;
    case Kind::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v < (1ULL << 31U)) {
        duk_push_int(ctx, static_cast<duk_int_t>(v));
      } else {
        // Beyond 2^53 a double cannot hold every integer: 9007199254740993 reaches the script as
        // 9007199254740992.
        duk_push_number(ctx, static_cast<double>(v));
      }
      return;
    }
    case Kind::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
        duk_push_int(ctx, static_cast<duk_int_t>(v));
      } else {
        duk_push_number(ctx, static_cast<double>(v));
      }
      return;
    }
    case Kind::number_float: duk_push_number(ctx, value.get<double>()); return;
    case Kind::string: push_text(ctx, value.get_ref<const std::string&>()); return;
    case Kind::array: {
      duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const auto& item : value) {
        json_to_js(ctx, item);
        duk_put_prop_index(ctx, -2, i++);
      }
      return;
    }
    case Kind::object: {
      duk_push_object(ctx);
      for (const auto& [key, item] : value.items()) {
        push_text(ctx, key);
        json_to_js(ctx, item);
        // Defined, not assigned: a member named __proto__ is data, not the prototype.
        duk_def_prop(ctx, -3,
                     DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                         DUK_DEFPROP_SET_CONFIGURABLE);
      }
      return;
    }
    default: duk_push_null(ctx); return;
  }
}

}  // namespace brenvo::script::engine
