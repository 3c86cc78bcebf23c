// Route matching (literal segments before parameters, with backtracking), the 404/405 answers,
// and the CORS layer that wraps every request.
#include "daemon/mgmt/core/router.hpp"

#include <map>
#include <stdexcept>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/mgmt/core/request_readers.hpp"

namespace brenvo::mgmt {

namespace {

// Keeps routes in a tree with one level per path segment, and answers requests by walking it.
// `add` grows the tree and `match` searches it, collecting raw parameter values that are decoded
// once the method is known. `handle` applies the origin and body-type checks first, then matches,
// checks the query, and awaits the guard or the handler. `admit_body` asks the same `match` about
// a request's head alone. Routes must be added before requests run, because a match holds pointers
// into the tree's method lists.
struct MethodEntry {
  Method method;
  Handler handler;
  Middleware guard;
};

// The pieces are views into `path`, so they last no longer than its characters. An empty path
// would make `substr(1)` throw; both callers check for the leading "/" first.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}. A path must start with "/".
  std::size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// -1 marks a character that is no hex digit, so callers must test the sign before combining two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts tab and the ASCII range from blank up; bytes above 0x7F are refused, so a UTF-8 name
// fails. An empty value passes.
bool visible_header_value(std::string_view v, bool allow_del) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20) return false;
    if (c == 0x7F && !allow_del) return false;
    if (c > 0x7F) return false;
  }
  return true;
}

}  // namespace

// A node with no `methods` is only a step on the way to longer patterns and counts as no route.
// `std::less<>` lets `literals` be searched with a string_view without building a string.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;  // ":name"
  std::string param_name;
  std::unique_ptr<Node> rest;  // "*name", terminal
  std::string rest_name;
  std::vector<MethodEntry> methods;  // registration order
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying or replacing `root_` needs the complete `Node`, which the header
// only declares. A moved-from router has no root, so it must be assigned again before use.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(Method method, std::string_view pattern, Handler handler, Middleware guard) {
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("route pattern must start with /");
  Node* node = root_.get();
  const auto segments = split_segments(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto seg = segments[i];
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) throw std::logic_error("route parameter without a name");
      // One node has a single parameter child, shared by the patterns that pass through it, so
      // they must agree on the name: after "/a/:id", adding "/a/:key/x" throws.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1));
      } else if (node->param_name != seg.substr(1)) {
        throw std::logic_error("conflicting parameter names in route patterns");
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (seg.size() == 1 || i + 1 != segments.size()) throw std::logic_error("malformed rest parameter");
      if (!node->rest) {
        node->rest = std::make_unique<Node>();
        node->rest_name = std::string(seg.substr(1));
      }
      node = node->rest.get();
    } else {
      auto& child = node->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  for (const auto& m : node->methods) {
    if (m.method == method) throw std::logic_error("method registered twice on one path");
  }
  // Counts distinct paths, not methods: GET and PUT on "/a" raise `registrations_` by one but add
  // two entries to `routes_`.
  if (node->methods.empty()) ++registrations_;
  node->methods.push_back({method, std::move(handler), std::move(guard)});
  routes_.emplace_back(method, std::string(pattern));
  return *this;
}

std::size_t Router::registrations() const { return registrations_; }

void Router::set_body_gate(BodyGate gate) { body_gate_ = std::move(gate); }

// A parameter that does not decode is not refused here; it goes on to the gate like a found route,
// and `handle` answers it later. Without a gate, the body may be read.
std::optional<Response> Router::admit_body(const Request& head) const {
  const auto m = match(head.method, head.path());
  if (m.kind == Match::Kind::NotFound) return empty_response(404);
  if (m.kind == Match::Kind::NotAllowed) {
    Response r = empty_response(405);
    r.set_header("allow", m.allow);
    return r;
  }
  if (body_gate_) return body_gate_(head);
  return std::nullopt;
}

namespace {

using RawParams = std::vector<std::pair<std::string_view, std::string_view>>;

template <typename NodeT>
const NodeT* find_node(const NodeT* node, const std::vector<std::string_view>& segs, std::size_t i,
                       RawParams& params) {
  // Stepping stones without methods give null, which sends the search back to the caller's next
  // alternative.
  if (i == segs.size()) return node->methods.empty() ? nullptr : node;
  const auto seg = segs[i];
  // A literal that fits here may still fail deeper down. With "/a/b/c" and "/:x/b/d", the path
  // "/a/b/d" first follows "a", fails at "d", then returns and matches with x = "a". Segments are
  // compared as written, before percent-decoding.
  if (auto it = node->literals.find(seg); it != node->literals.end()) {
    if (const auto* found = find_node(it->second.get(), segs, i + 1, params)) return found;
  }
  // An empty segment never fills a parameter, so "/a/" does not match "/a/:id".
  if (node->param && !seg.empty()) {
    params.emplace_back(node->param_name, seg);
    if (const auto* found = find_node(node->param.get(), segs, i + 1, params)) return found;
    // Undoes this level's entry, so a failed branch leaves no parameter behind for the next
    // alternative.
    params.pop_back();
  }
  if (node->rest && !node->rest->methods.empty()) {
    // One or more non-empty segments: the rest of the path as it stands.
    bool all_present = true;
    for (std::size_t k = i; k < segs.size(); ++k) all_present = all_present && !segs[k].empty();
    if (all_present) {
      const char* begin = segs[i].data();
      const char* end = segs.back().data() + segs.back().size();
      params.emplace_back(node->rest_name, std::string_view(begin, static_cast<std::size_t>(end - begin)));
      return node->rest.get();
    }
  }
  return nullptr;
}

}  // namespace

Router::Match Router::match(Method method, std::string_view path) const {
  Match out;
  if (path.empty() || path.front() != '/') return out;
  const auto segs = split_segments(path);
  RawParams raw;
  // The path alone picks the node. If "/a" has only GET and "/:x" has PUT, then PUT "/a" is
  // answered as not allowed and does not fall back to "/:x".
  const Node* node = find_node(root_.get(), segs, 0, raw);
  if (node == nullptr) return out;
  // HEAD is served by the GET handler, which is why the `allow` text lists HEAD beside GET.
  const Method wanted = method == Method::Head ? Method::Get : method;
  for (const auto& m : node->methods) {
    if (m.method == wanted) {
      // Decoding comes after splitting, so "%2F" inside a segment becomes a slash in the value
      // without adding a segment. It also comes after the method test, so a wrong method yields
      // 405 even when a parameter is malformed.
      for (const auto& [name, value] : raw) {
        auto decoded = percent_decode(value);
        if (!decoded) {
          out.kind = Match::Kind::BadParam;
          out.bad_param = std::string(name);
          return out;
        }
        out.params.emplace_back(std::string(name), std::move(*decoded));
      }
      out.kind = Match::Kind::Found;
      out.handler = &m.handler;
      out.guard = m.guard ? &m.guard : nullptr;
      return out;
    }
  }
  out.kind = Match::Kind::NotAllowed;
  for (const auto& m : node->methods) {
    if (!out.allow.empty()) out.allow += ',';
    out.allow += method_text(m.method);
    if (m.method == Method::Get) out.allow += ",HEAD";
  }
  return out;
}

namespace {

// A path or query that does not decode to text never reaches a handler; the refusal is the HTTP
// server's own, in plain text like its other rejections of malformed requests.
constexpr std::string_view kInvalidUrlPrefix = "Invalid URL: ";

// A query whose escapes do not decode to text is refused before any handler reads it.
bool query_decodes(std::string_view query) {
  std::size_t start = 0;
  // `<=` lets an empty query or a trailing "&" give one last empty piece, which decodes to empty
  // text and passes.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = piece.find('=');
    // Without "=", `eq` is npos and the whole piece is checked as a name.
    if (!percent_decode(piece.substr(0, eq), true)) return false;
    if (eq != std::string_view::npos && !percent_decode(piece.substr(eq + 1), true)) return false;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return true;
}

}  // namespace

namespace {

bool changes_state(Method method) {
  return method == Method::Post || method == Method::Put || method == Method::Patch || method == Method::Delete;
}

// The server's own origin as a browser names it: the scheme and the Host the request was sent to.
bool is_own_origin(std::string_view origin, const std::string* host) {
  if (host == nullptr || host->empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme) && text::eq_ignore_ascii_case(origin.substr(scheme.size()), *host)) return true;
  }
  return false;
}

// The body types a browser sends from any page without asking the server first (a form, a
// beacon): no route of ours reads them, so a state change carried in one is refused.
bool browser_simple_body(const Request& request) {
  const std::string* header = request.header("content-type");
  // Without a content type the request passes, so a DELETE with no body is not refused here.
  if (header == nullptr) return false;
  const std::string mime = text::to_ascii_lower(text::trim(std::string_view(*header).substr(0, header->find(';'))));
  return mime == "text/plain" || mime == "application/x-www-form-urlencoded" || mime == "multipart/form-data";
}

}  // namespace

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  std::optional<std::string> origin;
  if (const auto* o = request.header("origin"); o && visible_header_value(*o, false)) origin = *o;
  const bool allowed = origin && is_allowed_origin(*origin);
  // Answered before matching, so an unknown path gets 204 too; an origin that is not allowed gets
  // it without CORS headers.
  if (request.method == Method::Options) {
    Response r = empty_response(204);
    if (allowed) apply_cors_headers(r, *origin, true);
    co_return r;
  }
  if (changes_state(request.method)) {
    // A page of another site, open in a browser on the gateway or beside it, must not change it.
    if (const auto* o = request.header("origin"); o && !allowed && !is_own_origin(*o, request.header("host"))) {
      co_return json_response(403, nlohmann::json{{"error", "forbidden"},
                                                  {"message", "cross-site request refused: origin not allowed"}});
    }
    if (browser_simple_body(request)) co_return plain_text_response(415, std::string(kWrongContentType));
  }
  Response response;
  auto m = match(request.method, request.path());
  switch (m.kind) {
    case Match::Kind::NotFound:
      response = empty_response(404);
      break;
    case Match::Kind::NotAllowed:
      response = empty_response(405);
      response.set_header("allow", m.allow);
      break;
    case Match::Kind::BadParam:
      response = plain_text_response(
          400, fmt::format("{}path parameter `{}` is not valid percent-encoded UTF-8", kInvalidUrlPrefix, m.bad_param));
      break;
    case Match::Kind::Found: {
      const auto query = request.query();
      if (query && !query_decodes(*query)) {
        response = plain_text_response(400, fmt::format("{}not valid percent-encoded UTF-8", kQueryPrefix));
        break;
      }
      // Set before the guard runs, since guard and handler receive this same request.
      request.params = std::move(m.params);
      if (m.guard != nullptr) {
        response = co_await (*m.guard)(request, *m.handler);
      } else {
        response = co_await (*m.handler)(request);
      }
      break;
    }
  }
  // Error replies from the switch get the headers as well, so a page of an allowed origin can read
  // a 404 or 405.
  if (allowed) apply_cors_headers(response, *origin, false);
  co_return response;
}

bool is_allowed_origin(std::string_view origin) {
  for (std::string_view base : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (origin == base) return true;
    if (origin.size() > base.size() && origin.starts_with(base) && origin[base.size()] == ':') return true;
  }
  // A scheme that does not fit gives an empty view, which cannot equal the non-empty shell host.
  const auto host_of = [&](std::string_view scheme) {
    return origin.starts_with(scheme) ? origin.substr(scheme.size()) : std::string_view{};
  };
  return host_of("http://") == kDesktopShellHost || host_of("https://") == kDesktopShellHost;
}

void apply_cors_headers(Response& response, std::string_view origin, bool preflight) {
  if (!visible_header_value(origin, false)) return;
  response.set_header("access-control-allow-origin", std::string(origin));
  // Tells caches that the reply depends on the Origin header, so one origin's copy is not served
  // to another.
  response.set_header("vary", "Origin");
  if (!preflight) return;
  response.set_header("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  response.set_header("access-control-allow-headers", "Authorization, Content-Type");
  response.set_header("access-control-max-age", "600");
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" ends too early and gives nothing.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the finished text because one character may span several escapes: "%C3%A9" is valid
  // together, while "%C3" alone is refused.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> query_token(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = piece.find('=');
    // The first `token` with "=" wins. "?token=" gives an empty string rather than nothing, and a
    // bare "token" is passed over.
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace brenvo::mgmt
