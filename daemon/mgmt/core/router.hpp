// Route table of the management server: path patterns with parameters, per-path methods, the
// 404/405 answers, route-level middleware, and the CORS layer around everything.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Runs before a route's handler; answers itself or calls `next`.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds one method to a path pattern: literal segments, ":name" for one segment, "*name" (last
  // only) for one or more. A method registered twice on one path, or a malformed pattern, is a
  // programming fault and throws std::logic_error.
  Router& add(Method method, std::string_view pattern, Handler handler, Middleware guard = {});

  // What matching a path and method gives, for the server and for tests.
  struct Match {
    enum class Kind { NotFound, NotAllowed, BadParam, Found };
    Kind kind = Kind::NotFound;
    std::string allow;  // for NotAllowed: "GET,HEAD,PUT"
    std::string bad_param;
    const Handler* handler = nullptr;
    const Middleware* guard = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };
  Match match(Method method, std::string_view path) const;

  // The whole road of a request: CORS, matching, the route's guard, its handler.
  boost::asio::awaitable<Response> handle(Request& request) const;

  // Judges a request from its head alone, before a large body is read: nothing when the body may
  // be read, else the refusal (no such route or method, or what the body gate answers).
  using BodyGate = std::function<std::optional<Response>(const Request& head)>;
  void set_body_gate(BodyGate gate);
  std::optional<Response> admit_body(const Request& head) const;

  std::size_t registrations() const;
  // Every method and pattern added, in the order they were added.
  const std::vector<std::pair<Method, std::string>>& routes() const { return routes_; }

private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::size_t registrations_ = 0;
  BodyGate body_gate_;
  std::vector<std::pair<Method, std::string>> routes_;
};

// ---- CORS ----
bool is_allowed_origin(std::string_view origin);
void apply_cors_headers(Response& response, std::string_view origin, bool preflight);
// The desktop shell's host name, admitted as "http://" and "https://" origin without a port.
inline constexpr std::string_view kDesktopShellHost = "brenvo-console.local";

// Percent-decoding of one path segment to UTF-8 text; nothing when it does not decode.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);
// The `token` query parameter as written (not decoded), or nothing.
std::optional<std::string> query_token(std::string_view target);

}  // namespace brenvo::mgmt
