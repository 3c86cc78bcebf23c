// Error texts and scalar codecs of the record decoding framework.
#include "daemon/common/record/record.hpp"

#include <cmath>

#include <fmt/format.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::record {

namespace {

// Floats found in TOML are shown in plain decimal with a point; in JSON in the writer's form.
std::string float_text(double v, Source source) {
  // Infinity and NaN skip the JSON writer and take the plain form below, whatever the source.
  if (source == Source::Json && std::isfinite(v)) return json::format_f64(v);
  std::string s = text::format_f64_plain(v);
  // Keeps a whole number recognisable as a float: a plain `3` becomes `3.0`. Infinity and NaN get
  // no suffix.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Gives the middle part of "invalid type: ..., expected ...". Scalars show their value, while
// arrays and objects show only their kind, so a message does not grow with their contents.
std::string found(const Node& node, Source source) {
  switch (node.kind()) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return std::get<bool>(node.value) ? "boolean `true`" : "boolean `false`";
    case Node::Kind::U64: return fmt::format("integer `{}`", std::get<std::uint64_t>(node.value));
    case Node::Kind::I64: return fmt::format("integer `{}`", std::get<std::int64_t>(node.value));
    case Node::Kind::BigInt: return fmt::format("integer `{}`", std::get<json::BigInt>(node.value).text);
    case Node::Kind::F64:
      return fmt::format("floating point `{}`", float_text(std::get<double>(node.value), source));
    // Cut to an excerpt before quoting, so the closing quote is kept.
    case Node::Kind::String: return "string " + text::quote(text::excerpt(node.string()));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "unknown";
}

// The same wording for a value already held as nlohmann::json. There is no Context here, so floats
// always take the JSON form.
std::string found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>(), Source::Json));
    case nlohmann::json::value_t::string:
      return "string " + text::quote(text::excerpt(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Covers binary and discarded values, which have no wording of their own.
    default: return "unknown";
  }
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`. An empty list
// would leave a bare "one of ", so unknown_field handles that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

// For a node of the wrong kind, whereas invalid_value is for the right kind with a value out of
// range. Both point at the node's end.
Error invalid_type(const Node& node, const Context& ctx, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", found(node, ctx.source), expected), node.end};
}

Error invalid_value(const Node& node, const Context& ctx, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", found(node, ctx.source), expected),
               node.end};
}

Error custom(const Node& node, std::string reason) { return Error{std::move(reason), node.end}; }

Status Codec<std::string>::read(const Node& n, const Context& c, std::string& out) {
  // As in the other scalar codecs, `out` is written only on success, so a failed read leaves the
  // caller's value as it was.
  if (!n.is_string()) return std::unexpected(invalid_type(n, c, "a string"));
  out = n.string();
  return {};
}

Status Codec<bool>::read(const Node& n, const Context& c, bool& out) {
  if (n.kind() != Node::Kind::Bool) return std::unexpected(invalid_type(n, c, "a boolean"));
  out = std::get<bool>(n.value);
  return {};
}

Status Codec<double>::read(const Node& n, const Context& c, double& out) {
  switch (n.kind()) {
    case Node::Kind::F64: out = std::get<double>(n.value); return {};
    // Integers are accepted where a float is expected, so `5` reads as 5.0. Beyond 2^53 the
    // conversion may round to the nearest double. A BigInt is refused as the wrong type.
    case Node::Kind::U64: out = static_cast<double>(std::get<std::uint64_t>(n.value)); return {};
    case Node::Kind::I64: out = static_cast<double>(std::get<std::int64_t>(n.value)); return {};
    default: return std::unexpected(invalid_type(n, c, "f64"));
  }
}

Status Codec<std::filesystem::path>::read(const Node& n, const Context& c,
                                          std::filesystem::path& out) {
  if (!n.is_string()) return std::unexpected(invalid_type(n, c, "path string"));
  out = n.string();
  return {};
}

Status Codec<nlohmann::json>::read(const Node& n, const Context&, nlohmann::json& out) {
  // Accepts a node of any kind and leaves judging it to whoever uses the value.
  out = json::to_value(n);
  return {};
}

namespace detail {

// One range check for integers of different widths: the caller passes the limits and the name for
// messages, and gets the value as 64 raw bits. A negative number arrives in two's complement, so
// -1 is all ones and has to be converted back to a signed type.
Status read_int(const Node& n, const Context& c, std::string_view name, std::int64_t min,
                std::uint64_t max, std::uint64_t& bits) {
  if (n.kind() == Node::Kind::U64) {
    const auto v = std::get<std::uint64_t>(n.value);
    // An unsigned value is not compared with `min`, which therefore has to be zero or negative for
    // the check to be complete.
    if (v > max) return std::unexpected(invalid_value(n, c, name));
    bits = v;
    return {};
  }
  if (n.kind() == Node::Kind::I64) {
    const auto v = std::get<std::int64_t>(n.value);
    // The test for v > 0 keeps negative values out of the cast, which would make them huge. With
    // limits -128 and 127, -129 fails the first test, 200 fails the second and -5 passes both.
    if (v < min || (v > 0 && static_cast<std::uint64_t>(v) > max)) {
      return std::unexpected(invalid_value(n, c, name));
    }
    bits = static_cast<std::uint64_t>(v);
    return {};
  }
  // Floats end here too, so `3.0` is not taken as an integer, and neither is a BigInt.
  return std::unexpected(invalid_type(n, c, name));
}

Status read_enum(const Node& n, const Context& c, const EnumNames& names, std::size_t& index) {
  if (!n.is_string()) return std::unexpected(invalid_type(n, c, fmt::format("enum {}", names.type_name)));
  const std::string& s = n.string();
  for (std::size_t i = 0; i < names.names.size(); ++i) {
    // The match is exact, including case. `index` is the position in `names.names`, so the order
    // of that list has to agree with what the caller maps it to.
    if (names.names[i] == s) {
      index = i;
      return {};
    }
  }
  return std::unexpected(
      custom(n, fmt::format("unknown variant `{}`, expected {}", text::excerpt(s), one_of(names.names))));
}

namespace {
json::Position key_position(const Node& object, std::size_t member) {
  // `key_ends` runs parallel to the object's members. If it has no entry for this one, the error
  // points at the start of the object.
  return member < object.key_ends.size() ? object.key_ends[member] : object.start;
}
}  // namespace

Error duplicate_field(const Node& object, std::size_t member, std::string_view key) {
  return Error{fmt::format("duplicate field `{}`", text::excerpt(key)), key_position(object, member)};
}

Error unknown_field(const Node& object, std::size_t member, std::string_view key,
                    std::span<const std::string_view> names) {
  // A record without fields gets its own wording, since one_of has nothing to list.
  std::string reason = names.empty()
                           ? fmt::format("unknown field `{}`, there are no fields", text::excerpt(key))
                           : fmt::format("unknown field `{}`, expected {}", text::excerpt(key), one_of(names));
  return Error{std::move(reason), key_position(object, member)};
}

Error missing_field(const Node& object, std::string_view key) {
  // An absent key has no position of its own, so the error points to the end of the object, where
  // the search for it was over.
  return Error{fmt::format("missing field `{}`", key), object.end};
}

Error invalid_length(const Node& array, std::size_t count, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", count, expected), array.end};
}

// Points at the start of the surplus value, unlike the errors that point at an end.
Error trailing_characters(const Node& extra) { return Error{"trailing characters", extra.start}; }

}  // namespace detail

}  // namespace brenvo::record
