// Declarative record decoding: one field table per record reads it from a position-carrying
// json::Node (JSON text, or TOML converted to the same tree) and writes it in declaration order.
//
//   const record::Table<Outlet>& record_table(std::type_identity<Outlet>) {   // found by ADL
//     static const record::Table<Outlet> t{"Outlet", {
//         record::field<&Outlet::name>("name").required(),
//         record::field<&Outlet::qos>("qos"),                       // default: Outlet{}.qos
//         record::field<&Outlet::filter>("device_filter").null_if_absent(),
//         record::field<&Outlet::alpn>("alpn").omit_if(record::is_empty<&Outlet::alpn>)}};
//     return t;
//   }
//   auto outlet = record::decode<Outlet>(node);        // std::expected<Outlet, json::Error>
//   nlohmann::ordered_json j = record::encode(outlet);
//
// Defaults are the record's default-constructed value: decoding starts from R{} and an absent
// field keeps its value there, so per-field constants are member initialisers and per-record
// defaults (values computed at decode time) are initialisers that call a function.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/json/node.hpp"
#include "daemon/common/json/reader.hpp"

namespace brenvo::record {

using json::Error;
using json::Node;
using Json = nlohmann::ordered_json;
using Status = std::expected<void, Error>;

// Where a tree came from: only the texts of found floats differ, and positional records ignore
// extra elements in TOML while JSON refuses them.
enum class Source : std::uint8_t { Json, Toml };

struct Context {
  Source source = Source::Json;
};

// ---- Texts of decoding errors ------------------------------------------------------------------

// What was found, as errors name it: "integer `5`", "floating point `1.5`", "boolean `true`",
// "string \"x\"", "map", "sequence", "null".
std::string found(const Node& node, Source source);
std::string found(const nlohmann::json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "invalid type: {found}, expected {expected}" at the value's end.
Error invalid_type(const Node& node, const Context& ctx, std::string_view expected);
// "invalid value: {found}, expected {expected}" at the value's end.
Error invalid_value(const Node& node, const Context& ctx, std::string_view expected);
// Any other reason, at the value's end.
Error custom(const Node& node, std::string reason);

// ---- Value codecs ------------------------------------------------------------------------------

// Codec<T>: static Status read(const Node&, const Context&, T& out); static Json write(const T&).
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Status read(const Node& n, const Context& c, std::string& out);
  static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static Status read(const Node& n, const Context& c, bool& out);
  static Json write(bool v) { return v; }
};

template <>
struct Codec<double> {
  static Status read(const Node& n, const Context& c, double& out);
  static Json write(double v) { return v; }
};

template <>
struct Codec<std::filesystem::path> {
  static Status read(const Node& n, const Context& c, std::filesystem::path& out);
  static Json write(const std::filesystem::path& v) { return v.string(); }
};

// Any JSON value, kept as a generic value (for members whose shape a later rule checks).
template <>
struct Codec<nlohmann::json> {
  static Status read(const Node& n, const Context& c, nlohmann::json& out);
  static Json write(const nlohmann::json& v) { return Json(v); }
};

namespace detail {
// Reads an integer node into [min, max]; `name` is the width ("u8", "u32", "u64", "i64").
Status read_int(const Node& n, const Context& c, std::string_view name, std::int64_t min,
                std::uint64_t max, std::uint64_t& bits);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static Status read(const Node& n, const Context& c, T& out) {
    std::uint64_t bits = 0;
    auto s = detail::read_int(n, c, detail::int_name<T>(), std::numeric_limits<T>::min(),
                              static_cast<std::uint64_t>(std::numeric_limits<T>::max()), bits);
    if (s) out = static_cast<T>(bits);
    return s;
  }
  static Json write(T v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  // JSON null leaves the value absent; anything else is read as T.
  static Status read(const Node& n, const Context& c, std::optional<T>& out) {
    if (n.is_null()) {
      out.reset();
      return {};
    }
    return Codec<T>::read(n, c, out.emplace());
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Node& n, const Context& c, std::vector<T>& out) {
    if (!n.is_array()) return std::unexpected(invalid_type(n, c, "a sequence"));
    const auto& items = n.array();
    out.clear();
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto s = Codec<T>::read(items[i], c, out[i]); !s) return s;
    }
    return {};
  }
  static Json write(const std::vector<T>& v) {
    Json a = Json::array();
    a.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& item : v) a.push_back(Codec<T>::write(item));
    return a;
  }
};

// A map from text keys; a key given twice keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static Status read(const Node& n, const Context& c, std::map<std::string, V>& out) {
    if (!n.is_object()) return std::unexpected(invalid_type(n, c, "a map"));
    out.clear();
    for (const auto& [key, value] : n.object()) {
      V v{};
      if (auto s = Codec<V>::read(value, c, v); !s) return s;
      out.insert_or_assign(key, std::move(v));
    }
    return {};
  }
  static Json write(const std::map<std::string, V>& v) {
    Json o = Json::object();
    for (const auto& [key, value] : v) o.get_ref<Json::object_t&>().emplace_back(key, Codec<V>::write(value));
    return o;
  }
};

// ---- Enumerations ------------------------------------------------------------------------------

// An enumeration read from and written as one of its texts; the value is the text's index.
// Declare `const record::EnumNames& enum_names(std::type_identity<E>)` beside E (found by ADL).
struct EnumNames {
  std::string_view type_name;             // "PayloadEncoding"
  std::vector<std::string_view> names;    // in value order
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  { enum_names(std::type_identity<E>{}) } -> std::same_as<const EnumNames&>;
};

namespace detail {
Status read_enum(const Node& n, const Context& c, const EnumNames& names, std::size_t& index);
}

template <NamedEnum E>
struct Codec<E> {
  static Status read(const Node& n, const Context& c, E& out) {
    std::size_t index = 0;
    auto s = detail::read_enum(n, c, enum_names(std::type_identity<E>{}), index);
    if (s) out = static_cast<E>(index);
    return s;
  }
  static Json write(E v) {
    return std::string(enum_names(std::type_identity<E>{}).names.at(static_cast<std::size_t>(v)));
  }
};

// ---- Records -----------------------------------------------------------------------------------

// Members that a record does not declare: skipped with their value (configuration records) or
// refused with "unknown field `x`, expected …" (strict request bodies).
enum class Unknown : std::uint8_t { Skip, Refuse };

// Positional form: Lenient lets an array end early (missing fields take their defaults or stay
// absent; only required ones fail) and, in JSON, refuses extra values as trailing characters.
// Exact needs one value per field and refuses extra ones with "invalid length N, expected fewer
// elements in array" (request bodies whose array form is fixed).
enum class Positional : std::uint8_t { Lenient, Exact };

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // a second key name that fills the same field; empty for none
  bool is_required = false;
  Status (*read)(R&, const Node&, const Context&) = nullptr;
  Json (*write)(const R&) = nullptr;
  bool (*omit)(const R&) = nullptr;  // true: the member is left out of the written object

  // Absent on reading fails the record ("missing field", or "invalid length" positionally).
  constexpr Field required() const { auto f = *this; f.is_required = true; return f; }
  constexpr Field with_alias(std::string_view name) const { auto f = *this; f.alias = name; return f; }
  // Written even when absent, as null.
  constexpr Field null_if_absent() const { auto f = *this; f.omit = nullptr; return f; }
  constexpr Field omit_if(bool (*pred)(const R&)) const { auto f = *this; f.omit = pred; return f; }
};

namespace detail {
template <auto M>
struct MemberOf;
template <class R, class V, V R::*M>
struct MemberOf<M> {
  using Record = R;
  using Value = V;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The field of member M under `key`. An optional member is left out when absent; every other
// member is always written.
template <auto M>
constexpr Field<typename detail::MemberOf<M>::Record> field(std::string_view key) {
  using R = typename detail::MemberOf<M>::Record;
  using V = typename detail::MemberOf<M>::Value;
  Field<R> f;
  f.key = key;
  f.read = [](R& r, const Node& n, const Context& c) { return Codec<V>::read(n, c, r.*M); };
  f.write = [](const R& r) { return Codec<V>::write(r.*M); };
  if constexpr (detail::IsOptional<V>::value) {
    f.omit = [](const R& r) { return !(r.*M).has_value(); };
  }
  return f;
}

// Omission predicate: the member (a list, a map or a text) is empty.
template <auto M>
bool is_empty(const typename detail::MemberOf<M>::Record& r) {
  return (r.*M).empty();
}

template <class R>
class Table {
public:
  Table(std::string_view name, std::vector<Field<R>> fields, Unknown unknown = Unknown::Skip,
        Positional positional = Positional::Lenient)
      : name_(name),
        expected_("struct " + std::string(name)),
        expected_len_(expected_ + " with " + std::to_string(fields.size()) + " elements"),
        fields_(std::move(fields)),
        unknown_(unknown),
        positional_(positional) {
    if (fields_.size() > 64) throw std::logic_error("record table with more than 64 fields");
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      index_.emplace(fields_[i].key, i);
      if (!fields_[i].alias.empty()) index_.emplace(fields_[i].alias, i);
      names_.push_back(fields_[i].key);
    }
  }

  std::string_view name() const { return name_; }
  const std::string& expected() const { return expected_; }              // "struct X"
  const std::string& expected_length() const { return expected_len_; }   // "struct X with N elements"
  const std::vector<Field<R>>& fields() const { return fields_; }
  Unknown unknown() const { return unknown_; }
  Positional positional() const { return positional_; }
  std::span<const std::string_view> names() const { return names_; }
  const Field<R>* find(std::string_view key, std::size_t& index) const {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    index = it->second;
    return &fields_[index];
  }

private:
  std::string_view name_;
  std::string expected_;
  std::string expected_len_;
  std::vector<Field<R>> fields_;
  Unknown unknown_;
  Positional positional_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::string_view> names_;
};

template <class R>
concept HasTable = requires {
  { record_table(std::type_identity<R>{}) } -> std::same_as<const Table<R>&>;
};

namespace detail {
// Shared, non-template parts of record decoding.
Error duplicate_field(const Node& object, std::size_t member, std::string_view key);
Error unknown_field(const Node& object, std::size_t member, std::string_view key,
                    std::span<const std::string_view> names);
Error missing_field(const Node& object, std::string_view key);
Error invalid_length(const Node& array, std::size_t count, std::string_view expected);
Error trailing_characters(const Node& extra);
}  // namespace detail

template <class R>
Status read_record(const Table<R>& t, const Node& n, const Context& c, R& out) {
  const auto& fields = t.fields();
  out = R{};
  if (n.is_object()) {
    const auto& members = n.object();
    std::uint64_t seen = 0;  // tables hold at most 64 fields
    for (std::size_t m = 0; m < members.size(); ++m) {
      std::size_t i = 0;
      const Field<R>* f = t.find(members[m].first, i);
      if (f == nullptr) {
        if (t.unknown() == Unknown::Refuse) {
          return std::unexpected(detail::unknown_field(n, m, members[m].first, t.names()));
        }
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((seen & bit) != 0) return std::unexpected(detail::duplicate_field(n, m, f->key));
      seen |= bit;
      if (auto s = f->read(out, members[m].second, c); !s) return s;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((seen & (std::uint64_t{1} << i)) == 0 && fields[i].is_required) {
        return std::unexpected(detail::missing_field(n, fields[i].key));
      }
    }
    return {};
  }
  if (n.is_array()) {
    const auto& items = n.array();
    const std::size_t given = std::min(items.size(), fields.size());
    for (std::size_t i = 0; i < given; ++i) {
      if (auto s = fields[i].read(out, items[i], c); !s) return s;
    }
    const bool exact = t.positional() == Positional::Exact;
    for (std::size_t i = given; i < fields.size(); ++i) {
      if (fields[i].is_required || exact) {
        return std::unexpected(detail::invalid_length(n, items.size(), t.expected_length()));
      }
    }
    if (items.size() > fields.size()) {
      if (exact) {
        return std::unexpected(detail::invalid_length(n, items.size(), "fewer elements in array"));
      }
      if (c.source == Source::Json) {
        return std::unexpected(detail::trailing_characters(items[fields.size()]));
      }
    }
    return {};
  }
  return std::unexpected(invalid_type(n, c, t.expected()));
}

template <class R>
Json write_record(const Table<R>& t, const R& r) {
  Json o = Json::object();
  auto& members = o.get_ref<Json::object_t&>();
  members.reserve(t.fields().size());
  for (const auto& f : t.fields()) {
    if (f.omit == nullptr || !f.omit(r)) members.emplace_back(std::string(f.key), f.write(r));
  }
  return o;
}

template <HasTable R>
struct Codec<R> {
  static Status read(const Node& n, const Context& c, R& out) {
    return read_record(record_table(std::type_identity<R>{}), n, c, out);
  }
  static Json write(const R& r) { return write_record(record_table(std::type_identity<R>{}), r); }
};

// ---- Entry points ------------------------------------------------------------------------------

template <class T>
std::expected<T, Error> decode(const Node& node, Context ctx = {}) {
  T out{};
  if (auto s = Codec<T>::read(node, ctx, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads one JSON document (nothing but white space after it) and decodes it.
template <class T>
std::expected<T, Error> decode_json(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return decode<T>(*node);
}

template <class T>
Json encode(const T& value) {
  return Codec<T>::write(value);
}

}  // namespace brenvo::record
