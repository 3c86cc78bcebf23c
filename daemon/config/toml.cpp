// TOML text to the position-carrying tree, and the configuration document read from it. The only
// translation unit that includes the TOML reader.
#include "daemon/config/toml.hpp"

#include <algorithm>
#include <optional>
#include <vector>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "daemon/config/codec.hpp"
#include "daemon/config/env.hpp"

namespace brenvo::config {

namespace {

json::Position position(const toml::source_position& p) {
  return json::Position{p.line, p.column};
}

// ---- Nesting bound ----------------------------------------------------------------------------
//
// The reader recurses once per nesting level while parsing and again while freeing its tree, so
// `a.a.a.…a = 1` with some thousands of segments overflows the stack. The text is scanned first
// for an upper bound of the depth each statement reaches (the root table counts as level 1, like
// the outermost object of JSON): a header of n keys reaches at most 1 + 2n levels (each key may
// name an array of tables), a dotted key adds a level per dot, and every inline table or array
// one more. The conversion then checks the exact depth.

std::string depth_reason() { return fmt::format("nesting deeper than {} levels", json::kMaxDepth); }

class NestingScan {
public:
  explicit NestingScan(std::string_view text) : s_(text) {}

  std::optional<json::Error> run() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        bump();
      } else if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        if (auto e = header()) return e;
      } else if (auto e = key_value()) {
        return e;
      }
    }
    return std::nullopt;
  }

private:
  struct Frame {
    int depth;       // the level of this container
    bool table;      // an inline table (or the statement's table): its keys may be dotted
    bool in_key;     // between the start of a member and its '='
    int key_dots;    // dots of the current member's key
  };

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  json::Position here() const { return json::Position{line_, column_}; }

  void bump() {
    const char c = s_[i_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;  // columns count characters, not the bytes of one
    }
  }

  void skip_comment() {
    while (!at_end() && peek() != '\n') bump();
  }

  // A string of any of the four kinds, from its opening quote to past its closing one.
  void skip_string() {
    const char q = peek();
    const bool basic = q == '"';
    if (peek(1) == q && peek(2) == q) {
      for (int k = 0; k < 3; ++k) bump();
      while (!at_end()) {
        if (basic && peek() == '\\') {
          bump();
          if (!at_end()) bump();
        } else if (peek() == q && peek(1) == q && peek(2) == q) {
          for (int k = 0; k < 3; ++k) bump();
          for (int k = 0; k < 2 && peek() == q; ++k) bump();  // quotes ending the content
          return;
        } else {
          bump();
        }
      }
      return;
    }
    bump();
    while (!at_end() && peek() != '\n') {
      const char c = peek();
      bump();
      if (c == q) return;
      if (basic && c == '\\' && !at_end() && peek() != '\n') bump();
    }
  }

  std::optional<json::Error> too_deep(json::Position at) const {
    return json::Error{depth_reason(), at};
  }

  std::optional<json::Error> header() {
    const json::Position at = here();
    bump();
    const bool array = peek() == '[';
    if (array) bump();
    int segments = 1;
    while (!at_end() && peek() != ']' && peek() != '\n') {
      if (peek() == '"' || peek() == '\'') {
        skip_string();
        continue;
      }
      if (peek() == '.') ++segments;
      bump();
    }
    header_depth_ = 1 + 2 * segments - (array ? 0 : 1);
    if (header_depth_ > json::kMaxDepth) return too_deep(at);
    return std::nullopt;
  }

  std::optional<json::Error> key_value() {
    std::vector<Frame> frames{{header_depth_, true, true, 0}};
    while (!at_end()) {
      const char c = peek();
      Frame& top = frames.back();
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (c == '\n' && frames.size() == 1) break;  // the statement ends with its line
      const json::Position at = here();
      bump();
      if (c == '.' && top.table && top.in_key) {
        if (top.depth + ++top.key_dots > json::kMaxDepth) return too_deep(at);
      } else if (c == '=' && top.table && top.in_key) {
        top.in_key = false;
      } else if (c == ',' && top.table) {
        top.in_key = true;
        top.key_dots = 0;
      } else if (c == '{' || c == '[') {
        const int depth = top.depth + (top.table ? top.key_dots : 0) + 1;
        if (depth > json::kMaxDepth) return too_deep(at);
        frames.push_back({depth, c == '{', c == '{', 0});
      } else if ((c == '}' || c == ']') && frames.size() > 1) {
        frames.pop_back();
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  int header_depth_ = 1;
};

// ---- Conversion ---------------------------------------------------------------------------------

json::Node convert(const toml::node& in, int depth, std::optional<json::Error>& error);

// `depth` is the table's own level.
json::Node convert_table(const toml::table& table, int depth, std::optional<json::Error>& error) {
  // The reader keeps keys sorted; the first error must be the first one in the text.
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  members.reserve(table.size());
  for (const auto& [key, value] : table) members.emplace_back(&key, &value);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin < b.first->source().begin;
  });
  json::Node out;
  auto& object = out.value.emplace<json::Node::Object>();
  object.reserve(members.size());
  out.key_ends.reserve(members.size());
  for (const auto& [key, value] : members) {
    if (error) break;
    object.emplace_back(std::string(key->str()), convert(*value, depth + 1, error));
    out.key_ends.push_back(position(key->source().begin));
  }
  return out;
}

template <class T>
std::string text_of(const T& value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// `depth` is the level `in` takes when it is a container (dates and times become maps).
json::Node convert(const toml::node& in, int depth, std::optional<json::Error>& error) {
  json::Node out;
  const bool container = !in.is_string() && !in.is_integer() && !in.is_floating_point() &&
                         !in.is_boolean();
  if (container && depth > json::kMaxDepth) {
    error = json::Error{depth_reason(), position(in.source().begin)};
    return out;
  }
  if (const auto* t = in.as_table()) {
    out = convert_table(*t, depth, error);
  } else if (const auto* a = in.as_array()) {
    auto& items = out.value.emplace<json::Node::Array>();
    items.reserve(a->size());
    for (const auto& item : *a) {
      if (error) break;
      items.push_back(convert(item, depth + 1, error));
    }
  } else if (const auto* s = in.as_string()) {
    out.value = s->get();
  } else if (const auto* i = in.as_integer()) {
    const std::int64_t v = i->get();
    if (v >= 0) {
      out.value = static_cast<std::uint64_t>(v);
    } else {
      out.value = v;
    }
  } else if (const auto* f = in.as_floating_point()) {
    out.value = f->get();
  } else if (const auto* b = in.as_boolean()) {
    out.value = b->get();
  } else {
    std::string when;
    if (const auto* d = in.as_date()) when = text_of(d->get());
    if (const auto* t = in.as_time()) when = text_of(t->get());
    if (const auto* dt = in.as_date_time()) when = text_of(dt->get());
    json::Node text;
    text.value = std::move(when);
    text.start = text.end = position(in.source().begin);
    auto& object = out.value.emplace<json::Node::Object>();
    object.emplace_back("$__toml_private_datetime", std::move(text));
    out.key_ends.push_back(position(in.source().begin));
  }
  out.start = out.end = position(in.source().begin);
  return out;
}

}  // namespace

std::string toml_error_text(const json::Error& error) {
  return fmt::format("line {}, column {}: {}", error.pos.line, error.pos.column, error.reason);
}

std::expected<json::Node, json::Error> toml_tree(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (auto deep = NestingScan(text).run()) return std::unexpected(std::move(*deep));
  try {
    const toml::table root = toml::parse(text);
    std::optional<json::Error> error;
    json::Node out = convert_table(root, 1, error);
    if (error) return std::unexpected(std::move(*error));
    out.start = out.end = json::Position{1, 1};
    return out;
  } catch (const toml::parse_error& e) {
    return std::unexpected(json::Error{std::string(e.description()), position(e.source().begin)});
  }
}

Result<GatewayConfig> parse_toml(std::string_view text) {
  auto tree = toml_tree(text);
  if (!tree) return fail(ErrorKind::ConfigError, "toml parse: " + toml_error_text(tree.error()));
  auto config = from_node<GatewayConfig>(*tree, Form::Toml);
  if (!config) return fail(ErrorKind::ConfigError, "toml parse: " + toml_error_text(config.error()));
  return apply_env_overrides(std::move(*config));
}

}  // namespace brenvo::config
