// The JSON error replies that every management handler shares.
#include "daemon/mgmt/core/errors.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::mgmt {

// Builds the JSON error replies and shortens the input they would otherwise repeat. Messages
// written by other modules are cut in two ways: cut_echoes and cut_body_echoes search for values
// that are known, while cut_quotes needs no value and goes by the quotation marks. These,
// json_excerpt and the Excerpt formatter share the same excerpt function. The reply builders
// shorten nothing themselves, so a caller has to cut a text before passing it in.
std::string text_excerpt(std::string_view text) { return text::excerpt(text); }

std::string cut_echoes(std::string message, std::string_view value) {
  const std::string cut = text_excerpt(value);
  // A value that its excerpt does not shorten leaves the message alone. This also covers the empty
  // value, which find would match at every position.
  if (cut.size() >= value.size()) return message;
  const std::string quoted = text::quote(value);
  const std::string cut_quoted = text::quote(cut);
  // The quoted form without its quotes: how a message that quotes the value shows it.
  const std::pair<std::string_view, std::string_view> forms[] = {
      {value, cut},
      {std::string_view(quoted).substr(1, quoted.size() - 2),
       std::string_view(cut_quoted).substr(1, cut_quoted.size() - 2)}};
  // The second form matters when quoting changes the text, for example when the value itself holds
  // a quotation mark.
  for (const auto& [whole, excerpt] : forms) {
    // The search goes on behind the inserted excerpt, so text just put in is not matched again and
    // the loop comes to an end.
    for (auto at = message.find(whole); at != std::string::npos; at = message.find(whole, at + excerpt.size())) {
      message.replace(at, whole.size(), excerpt);
    }
  }
  return message;
}

namespace {

// The collected views point into the tree, which must outlive `out`. Numbers, booleans and null
// are passed over.
void long_texts(const json::Node& node, std::vector<std::string_view>& out) {
  const auto keep = [&](std::string_view text) {
    // A text never has more scalars than bytes, so the size test spares short texts the count.
    // With a limit of 32, a text of 20 two-byte characters has 40 bytes, passes the first test and
    // is dropped by the second.
    if (text.size() > text::kExcerptScalars && text::count_scalars(text) > text::kExcerptScalars) out.push_back(text);
  };
  if (node.is_string()) {
    keep(node.string());
  } else if (node.is_array()) {
    for (const auto& item : node.array()) long_texts(item, out);
  } else if (node.is_object()) {
    for (const auto& [key, value] : node.object()) {
      keep(key);
      long_texts(value, out);
    }
  }
}

}  // namespace

std::string cut_body_echoes(std::string message, std::string_view body) {
  const auto tree = json::parse(body);
  // A body that does not parse gives no texts to look for, and the message comes back unchanged.
  if (!tree) return message;
  std::vector<std::string_view> texts;
  long_texts(*tree, texts);
  // The longest first: a shorter text may be part of a longer one.
  std::sort(texts.begin(), texts.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const auto text : texts) message = cut_echoes(std::move(message), text);
  return message;
}

std::string cut_quotes(std::string_view message, std::span<const std::string_view> kept) {
  std::string out;
  out.reserve(message.size());
  std::size_t pos = 0;
  while (pos < message.size()) {
    const auto open = message.find_first_of("\"`", pos);
    if (open == std::string_view::npos) break;
    const char mark = message[open];
    // The closing mark; in the quoted form a backslash escapes the character after it.
    std::size_t close = open + 1;
    while (close < message.size() && message[close] != mark) close += mark == '"' && message[close] == '\\' ? 2 : 1;
    // No partner for this mark: the loop ends and the rest is copied as it stands. The test is >=
    // because a backslash as the last character steps past the end.
    if (close >= message.size()) break;
    const std::string_view inner = message.substr(open + 1, close - open - 1);
    out.append(message.substr(pos, open + 1 - pos));
    // `inner` is compared as it stands in the message, escapes included, so an entry of `kept`
    // must be written in that form.
    if (std::find(kept.begin(), kept.end(), inner) != kept.end()) {
      out += inner;
    } else {
      out += text::excerpt(inner);
    }
    out += mark;
    pos = close + 1;
  }
  // Adds what follows the last closed pair, which is the whole message when there was none.
  out.append(message.substr(std::min(pos, message.size())));
  return out;
}

std::string json_excerpt(const nlohmann::json& value) {
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  // A string is dumped with its quotes, so the opening quote counts towards the length of the
  // excerpt.
  return text_excerpt(json::dump(value));
}

Response internal_error_response(std::string_view message) {
  return json_response(500, nlohmann::json{{"error", "internal"}, {"message", message}});
}

Response not_found_response(std::string_view message) {
  return json_response(404, nlohmann::json{{"error", "not_found"}, {"message", message}});
}

Response validation_failed_response(std::string_view field, std::string_view reason,
                                    std::string_view allowed) {
  return json_response(400, nlohmann::json{{"allowed", allowed},
                                           {"error", "validation_failed"},
                                           {"field", field},
                                           {"reason", reason}});
}

}  // namespace brenvo::mgmt

// Cuts first and quotes afterwards, so the cut cannot split an escape or lose the closing quote.
fmt::format_context::iterator fmt::formatter<brenvo::mgmt::Excerpt>::format(const brenvo::mgmt::Excerpt& e,
                                                                            fmt::format_context& ctx) const {
  return brenvo::text::write_quoted(ctx.out(), brenvo::mgmt::text_excerpt(e.text));
}

namespace brenvo::mgmt::rbac {

std::string AuthRejection::to_string() const {
  return fmt::format("{}: {}", kind == Kind::Unauthorized ? "Unauthorized" : "Forbidden", message);
}

mgmt::Response auth_error_response(const AuthRejection& rejection) {
  // One flag picks both the status and the error code, which keeps the two in agreement.
  const bool unauthorized = rejection.kind == AuthRejection::Kind::Unauthorized;
  return mgmt::json_response(
      unauthorized ? 401 : 403,
      nlohmann::json{{"error", unauthorized ? "unauthorized" : "forbidden"}, {"message", rejection.message}});
}

}  // namespace brenvo::mgmt::rbac
