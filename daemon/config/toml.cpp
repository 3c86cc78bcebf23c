// TOML text to the position-carrying tree, and the configuration document read from it. The only
// translation unit that includes the TOML reader.
#include "daemon/config/toml.hpp"

#include <algorithm>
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

json::Node convert(const toml::node& in);

json::Node convert_table(const toml::table& table) {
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
    object.emplace_back(std::string(key->str()), convert(*value));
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

json::Node convert(const toml::node& in) {
  json::Node out;
  if (const auto* t = in.as_table()) {
    out = convert_table(*t);
  } else if (const auto* a = in.as_array()) {
    auto& items = out.value.emplace<json::Node::Array>();
    items.reserve(a->size());
    for (const auto& item : *a) items.push_back(convert(item));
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
  try {
    const toml::table root = toml::parse(text);
    json::Node out = convert_table(root);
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
