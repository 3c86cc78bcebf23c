// The web console's static files: GET / and GET /assets/*path, confined to the web root and read
// on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {

class MgmtState;

// BRENVO_WEB_DIST as set (also empty), else "./web-dist"; read on every call.
std::filesystem::path web_root();
// The Content-Type for the extension of the path's file name (ASCII case ignored).
std::string_view content_type_for(const std::filesystem::path& path);
// {"error": message} with 400, 404, 403 or 500 for kind 0 to 3.
Response static_error_response(int kind, std::string_view message);

// Serves `rel` below `root`: refuses paths that name a parent or start at the root (403), files
// that resolve outside the root through a symbolic link (403), and answers 404 for anything that
// cannot be read as a file.
boost::asio::awaitable<Response> serve_static_from(std::filesystem::path root, std::string rel);

boost::asio::awaitable<Response> get_index(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_asset(std::shared_ptr<MgmtState> state, Request& request);

}  // namespace brenvo::mgmt
