// Request and response values of the management server.
#include "daemon/mgmt/core/http.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "daemon/common/json/writer.hpp"

namespace brenvo::mgmt {

// Supplies the plain values that handlers work with: method names, peer addresses, lookups in a
// request, and ready-made responses. Method names match in capitals only, and a text not listed
// becomes Other, which method_text writes as OTHER, so the original word cannot be recovered from
// it. The request lookups return views or pointers into the request itself, valid only while it
// lives unchanged. Header lookups compare names exactly, so both the stored and the requested name
// must be in lower case.
Method method_from_text(std::string_view text) {
  if (text == "GET") return Method::Get;
  if (text == "HEAD") return Method::Head;
  if (text == "POST") return Method::Post;
  if (text == "PUT") return Method::Put;
  if (text == "PATCH") return Method::Patch;
  if (text == "DELETE") return Method::Delete;
  if (text == "OPTIONS") return Method::Options;
  return Method::Other;
}

std::string_view method_text(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "OTHER";
}

std::string Peer::to_string() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

boost::asio::ip::address counted_address(const boost::asio::ip::address& address) {
  // An IPv4 peer can appear in IPv6 form on a socket that serves both; unwrapping it makes the two
  // forms compare equal.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a question mark find gives npos, and substr then returns the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // A target ending in the question mark gives an empty query, which differs from no query at all.
  // Later question marks belong to the query: /a?b?c gives b?c.
  return t.substr(q + 1);
}

const std::string* Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    // The first match wins when a name occurs more than once.
    if (name == lower_name) return &value;
  }
  return nullptr;
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

void Response::set_header(std::string_view lower_name, std::string value) {
  // Removes each earlier entry of that name, so exactly one is left, at the end of the list.
  std::erase_if(headers, [&](const auto& h) { return h.first == lower_name; });
  headers.emplace_back(std::string(lower_name), std::move(value));
}

const std::string* Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response json_response(unsigned status, const nlohmann::json& value) { return json_text_response(status, json::dump(value)); }

// The body is taken as it is and labelled as JSON, so it must already be serialized.
Response json_text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace brenvo::mgmt
