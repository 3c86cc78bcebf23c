// Static console files. The relative path is checked as text first (no "..", no leading "/"),
// then both the root and the file are resolved to canonical paths and compared component by
// component, so a symbolic link that leads out of the web root is refused; the file itself is
// opened without following a link, so the checked path is the one read.
#include "daemon/mgmt/core/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt {

namespace asio = boost::asio;

namespace {

enum class StaticOutcome { Found, NotFound, Escapes, TooLarge };

// Far above any console bundle; a larger file (a log or an image dropped into the web root) is not
// read into memory for a reply, once per request.
constexpr std::uint64_t kMaxStaticBytes = 16 * 1024 * 1024;

struct StaticRead {
  StaticOutcome outcome = StaticOutcome::NotFound;
  std::filesystem::path resolved;
  std::string bytes;
};

bool within(const std::filesystem::path& root, const std::filesystem::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

StaticRead read_static(const std::filesystem::path& root, const std::filesystem::path& target) {
  StaticRead out;
  if (root.empty()) return out;
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return out;
  const auto real_target = std::filesystem::canonical(target, ec);
  if (ec) return out;
  if (!within(real_root, real_target)) {
    out.outcome = StaticOutcome::Escapes;
    return out;
  }
  const int fd = ::open(real_target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStaticBytes) {
    ::close(fd);
    out.outcome = StaticOutcome::TooLarge;
    return out;
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  out.outcome = StaticOutcome::Found;
  out.resolved = real_target;
  out.bytes = std::move(bytes);
  return out;
}

// A relative path that can only name something below the root: no leading "/", no "..".
// A backslash is an ordinary character of a file name here, never a separator.
bool plain_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    const auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Built outside the coroutine: g++ 12 mis-destroys captures of lambdas made inside one.
std::function<StaticRead()> static_job(std::filesystem::path root, std::filesystem::path target) {
  return [root = std::move(root), target = std::move(target)] { return read_static(root, target); };
}

}  // namespace

std::filesystem::path web_root() {
  if (const char* v = std::getenv("BRENVO_WEB_DIST"); v != nullptr && text::is_valid_utf8(v)) {
    return std::filesystem::path(v);
  }
  return std::filesystem::path("./web-dist");
}

std::string_view content_type_for(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = text::to_ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext == "js") return "application/javascript; charset=utf-8";
  if (ext == "htm" || ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

Response static_error_response(int kind, std::string_view message) {
  static constexpr unsigned kStatus[] = {400, 404, 403, 500};
  const unsigned status = kind >= 0 && kind < 4 ? kStatus[kind] : 500;
  return json_response(status, nlohmann::json{{"error", message}});
}

asio::awaitable<Response> serve_static_from(std::filesystem::path root, std::string rel) {
  if (!plain_relative(rel)) co_return static_error_response(2, fmt::format("rejected path {}", Excerpt{rel}));
  auto job = static_job(root, root / rel);
  auto read = co_await async::spawn_blocking(std::move(job),
                                             async::JoinFailure::task(ErrorKind::StorageError, "static file"));
  if (!read || read->outcome == StaticOutcome::NotFound) {
    co_return static_error_response(1, fmt::format("no such file: {}", text_excerpt(rel)));
  }
  if (read->outcome == StaticOutcome::Escapes) {
    co_return static_error_response(2, fmt::format("path escapes web root: {}", text_excerpt(rel)));
  }
  if (read->outcome == StaticOutcome::TooLarge) {
    co_return static_error_response(
        3, fmt::format("file too large to serve: {} (over {} bytes)", text_excerpt(rel), kMaxStaticBytes));
  }
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", std::string(content_type_for(read->resolved)));
  r.body = std::move(read->bytes);
  co_return r;
}

asio::awaitable<Response> get_index(std::shared_ptr<MgmtState>, Request&) {
  // Named arguments: g++ 12 destroys temporaries passed to a coroutine inside co_await twice.
  std::filesystem::path root = web_root();
  std::string rel = "index.html";
  auto reply = co_await serve_static_from(std::move(root), std::move(rel));
  co_return reply;
}

asio::awaitable<Response> get_asset(std::shared_ptr<MgmtState>, Request& request) {
  const std::string* path = request.param("path");
  std::filesystem::path root = web_root();
  std::string rel = "assets/" + (path ? *path : std::string());
  auto reply = co_await serve_static_from(std::move(root), std::move(rel));
  co_return reply;
}

}  // namespace brenvo::mgmt
