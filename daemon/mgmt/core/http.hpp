// The management server's own view of an HTTP exchange: requests and responses as plain values,
// so that handlers, the router and their tests never see the HTTP library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

namespace brenvo::mgmt {

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options, Other };

Method method_from_text(std::string_view text);
std::string_view method_text(Method method);

// The remote end of the connection a request came in on.
struct Peer {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  // "127.0.0.1:50514", "[::1]:50514".
  std::string to_string() const;
};

// The address a peer is counted under by limits per address: an IPv4 client of a dual-stack
// listener counts as its IPv4 address.
boost::asio::ip::address counted_address(const boost::asio::ip::address& address);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::Get;
  std::string target;  // as received: path and query
  Headers headers;     // names in lower case, in arrival order
  std::string body;
  std::optional<Peer> peer;
  // Path parameters of the matched route, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;

  std::string_view path() const;
  // The text after "?", or nothing when the target has none.
  std::optional<std::string_view> query() const;
  // The first header of that (lower-case) name.
  const std::string* header(std::string_view lower_name) const;
  const std::string* param(std::string_view name) const;
};

// Writes the frames of an event stream; false once the client has gone.
class StreamSink {
public:
  virtual ~StreamSink() = default;
  virtual boost::asio::awaitable<bool> write(std::string frame) = 0;
};
using StreamBody = std::function<boost::asio::awaitable<void>(StreamSink&)>;

struct Response {
  unsigned status = 200;
  Headers headers;  // names in lower case
  std::string body;
  // For event streams: the producer runs after the headers are sent (never for HEAD).
  StreamBody stream;
  // An event stream that needed no token: the server holds such streams within caps of their own,
  // overall and per peer, below its connection cap.
  bool anonymous_stream = false;
  // An event stream opened with a token: the account it belongs to, whose streams the server holds
  // within a cap of their own. Every stream counts under the server's cap of streams.
  std::optional<std::string> stream_account;
  // The configuration version a write committed; for callers, never sent.
  std::optional<std::uint64_t> config_version;

  // Replaces every header of that name.
  void set_header(std::string_view lower_name, std::string value);
  const std::string* header(std::string_view lower_name) const;
};

// Status and an empty body, without a content type.
Response empty_response(unsigned status);
// A JSON reply: the value written compactly (objects in ascending member order).
Response json_response(unsigned status, const nlohmann::json& value);
// A JSON reply whose text the caller wrote.
Response json_text_response(unsigned status, std::string body);

// The current wall time in ms since the epoch, 0 before it.
std::uint64_t now_unix_ms();

}  // namespace brenvo::mgmt
